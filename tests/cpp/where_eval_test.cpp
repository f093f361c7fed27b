// The WHERE evaluator and the syntax tree on AND / OR chains as deep as they
// are long: a million terms are evaluated and destroyed without one nested
// call per operator, whichever side the chain grows on.

#include "storage/where_eval.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "query/ast.hpp"

namespace {

constexpr int64_t kTerms = 1'000'000;

// `id = i` (OR chains) or `id <> i` (AND chains).
std::unique_ptr<Expression> term(int64_t i, int32_t op) {
    auto comparison = std::make_unique<ComparisonExpression>();
    comparison->left = std::make_unique<Identifier>("id");
    comparison->op = op == 1 ? EQUAL_OP : NOT_EQUAL_OP;
    comparison->right = std::make_unique<IntLiteral>(static_cast<int32_t>(i));
    return comparison;
}

// Terms 0 .. count-1 joined by `op`: left-deep as the parser builds chains,
// or right-deep as a parenthesized tail would nest.
std::unique_ptr<Expression> chain(int64_t count, int32_t op, bool rightDeep) {
    std::unique_ptr<Expression> tree = term(rightDeep ? count - 1 : 0, op);
    for (int64_t k = 1; k < count; ++k) {
        auto logical = std::make_unique<LogicalExpression>();
        logical->op = op;
        if (rightDeep) {
            logical->left = term(count - 1 - k, op);
            logical->right = std::move(tree);
        } else {
            logical->left = std::move(tree);
            logical->right = term(k, op);
        }
        tree = std::move(logical);
    }
    return tree;
}

struct IdRow {
    int64_t id;
    std::optional<ValueView> operator()(const Identifier& identifier) const {
        if (identifier.name != "id") return std::nullopt;
        return ValueView(id);
    }
};

struct ChainCase {
    std::string name;
    int32_t op;  // 0 AND, 1 OR
    bool rightDeep;
    int64_t id;
    bool expected;
};

class ChainTest : public testing::TestWithParam<ChainCase> {};

TEST_P(ChainTest, EvaluatesAndIsDestroyed) {
    const ChainCase& c = GetParam();
    std::unique_ptr<Expression> tree = chain(kTerms, c.op, c.rightDeep);
    EXPECT_EQ(evaluateOn(tree.get(), IdRow{c.id}), c.expected);
    tree.reset();  // must come back, not overflow the stack
}

const ChainCase kChainCases[] = {
    {"OrLeftDeepOnlyLastTermTrue", 1, false, kTerms - 1, true},
    {"OrLeftDeepOnlyFirstTermTrue", 1, false, 0, true},
    {"OrLeftDeepNoTermTrue", 1, false, kTerms, false},
    {"AndLeftDeepAllTermsTrue", 0, false, kTerms, true},
    {"AndLeftDeepLastTermFalse", 0, false, kTerms - 1, false},
    {"OrRightDeepOnlyLastTermTrue", 1, true, kTerms - 1, true},
    {"OrRightDeepNoTermTrue", 1, true, kTerms, false},
    {"AndRightDeepAllTermsTrue", 0, true, kTerms, true},
    {"AndRightDeepFirstTermFalse", 0, true, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Chains, ChainTest, testing::ValuesIn(kChainCases),
                         [](const auto& info) { return info.param.name; });

// Both sides always run: the error of the last term is raised although the
// first term already decides, and the first error in left-to-right order wins.
TEST(ChainErrors, EveryTermRunsAndTheLeftmostErrorWins) {
    for (const bool rightDeep : {false, true}) {
        SCOPED_TRACE(rightDeep ? "right-deep" : "left-deep");
        std::unique_ptr<Expression> tree = chain(kTerms, 1, rightDeep);
        auto withLast = std::make_unique<LogicalExpression>();
        withLast->op = 1;
        withLast->left = std::move(tree);
        withLast->right = std::make_unique<Identifier>("last");
        try {
            evaluateOn(withLast.get(), IdRow{0});
            FAIL() << "the last term was not evaluated";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown column: last");
        }
        auto withFirst = std::make_unique<LogicalExpression>();
        withFirst->op = 1;
        withFirst->left = std::make_unique<Identifier>("first");
        withFirst->right = std::move(withLast);
        try {
            evaluateOn(withFirst.get(), IdRow{0});
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown column: first");
        }
    }
}

}  // namespace
