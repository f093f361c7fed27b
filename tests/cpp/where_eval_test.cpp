// The WHERE evaluator and the syntax tree on AND / OR chains as deep as they
// are long: a million terms are evaluated and destroyed without one nested
// call per operator, whichever side the chain grows on.

#include "base/where_eval.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ast.hpp"

namespace {

// Deep enough that one nested call per operator would overflow the stack:
// sanitizer builds have much larger frames, and a smaller tree keeps them fast.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kTerms = 200'000;
#else
constexpr int64_t kTerms = 1'000'000;
#endif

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
    std::vector<std::pair<int64_t, bool>> idAndExpected;
};

class ChainTest : public testing::TestWithParam<ChainCase> {};

// `left OR right`.
std::unique_ptr<Expression> either(std::unique_ptr<Expression> left, std::unique_ptr<Expression> right) {
    auto logical = std::make_unique<LogicalExpression>();
    logical->op = 1;
    logical->left = std::move(left);
    logical->right = std::move(right);
    return logical;
}

std::string errorOf(const Expression* tree) {
    try {
        evaluateOn(tree, IdRow{0});
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST_P(ChainTest, EvaluatesAndIsDestroyed) {
    const ChainCase& c = GetParam();
    std::unique_ptr<Expression> tree = chain(kTerms, c.op, c.rightDeep);
    for (const auto& [id, expected] : c.idAndExpected)
        EXPECT_EQ(evaluateOn(tree.get(), IdRow{id}), expected) << "id " << id;
    // Both sides always run: a failing term after the chain is reached even
    // where the chain decides; and terms run from the left, so the first
    // failing term is the one reported.
    tree = either(std::move(tree), std::make_unique<Identifier>("last"));
    EXPECT_EQ(errorOf(tree.get()), "Unknown column: last");
    tree = either(std::make_unique<Identifier>("first"), std::move(tree));
    EXPECT_EQ(errorOf(tree.get()), "Unknown column: first");
    tree.reset();  // must come back, not overflow the stack
}

// OR: true when some term names the id (first, last, none). AND: false when
// some term excludes it.
const ChainCase kChainCases[] = {
    {"OrLeftDeep", 1, false, {{0, true}, {kTerms - 1, true}, {kTerms, false}}},
    {"OrRightDeep", 1, true, {{0, true}, {kTerms - 1, true}, {kTerms, false}}},
    {"AndLeftDeep", 0, false, {{0, false}, {kTerms - 1, false}, {kTerms, true}}},
    {"AndRightDeep", 0, true, {{0, false}, {kTerms - 1, false}, {kTerms, true}}},
};

INSTANTIATE_TEST_SUITE_P(Chains, ChainTest, testing::ValuesIn(kChainCases),
                         [](const auto& info) { return info.param.name; });

// Numeric text is an optional '-' and one or more digits that fit in 64 bits;
// two numeric texts compare as integers, any other pair of texts byte-wise,
// and a number against a text that is not numeric text fails.
struct CompareCase {
    const char* name;
    ValueView left;
    ComparisonOperator op;
    ValueView right;
    const char* expected;  // "true", "false", or the failure's message
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class CompareTest : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareTest, FollowsTheNumericTextRule) {
    const CompareCase& c = GetParam();
    std::string got;
    try {
        got = compareValueViews(c.left, c.right, c.op) ? "true" : "false";
    } catch (const std::exception& e) {
        got = e.what();
    }
    EXPECT_EQ(got, c.expected);
}

using namespace std::string_view_literals;

const CompareCase kCompareCases[] = {
    {"DatesAreText", "2024-01-15"sv, EQUAL_OP, "2024-12-31"sv, "false"},
    {"SameDate", "2024-01-15"sv, EQUAL_OP, "2024-01-15"sv, "true"},
    {"DatesInByteOrder", "2024-01-15"sv, LESS_OP, "2024-12-31"sv, "true"},
    {"PhoneNumbersAreText", "555-1234"sv, EQUAL_OP, "555-9999"sv, "false"},
    {"LoneDashIsText", "-"sv, LESS_OP, "5"sv, "true"},
    {"LoneDashEqualsItself", "-"sv, EQUAL_OP, "-"sv, "true"},
    {"TrailingDashIsText", "5-"sv, EQUAL_OP, "5"sv, "false"},
    {"DoubleDashIsText", "--1"sv, EQUAL_OP, "-1"sv, "false"},
    {"LeadingZeros", "007"sv, EQUAL_OP, "7"sv, "true"},
    {"NegativeWithZeros", "-0012"sv, EQUAL_OP, "-12"sv, "true"},
    {"MinusZero", "-0"sv, EQUAL_OP, "0"sv, "true"},
    {"NumbersNotBytes", "10"sv, GREATER_OP, "9"sv, "true"},
    {"Int64Max", "9223372036854775807"sv, GREATER_OP, "-9223372036854775808"sv, "true"},
    {"BeyondInt64IsText", "10000000000000000000"sv, LESS_OP, "9"sv, "true"},
    {"BeyondInt64EqualsItsBytes", "99999999999999999999"sv, EQUAL_OP, "99999999999999999999"sv, "true"},
    {"DecimalIsText", "1.5"sv, EQUAL_OP, "1.50"sv, "false"},
    {"PlusSignIsText", "+3"sv, EQUAL_OP, "3"sv, "false"},
    {"BlankIsText", " 7"sv, EQUAL_OP, "7"sv, "false"},
    {"EmptyIsText", ""sv, LESS_OP, "0"sv, "true"},
    {"NumberAgainstNumericText", int64_t{12}, EQUAL_OP, "012"sv, "true"},
    {"NumberAgainstDate", int64_t{2024}, EQUAL_OP, "2024-01-15"sv, "Invalid numeric comparison"},
    {"NumberAgainstLoneDash", "-"sv, LESS_OP, int64_t{5}, "Invalid numeric comparison"},
    {"NumberAgainstBeyondInt64", int64_t{1}, LESS_OP, "99999999999999999999"sv, "Invalid numeric comparison"},
};

INSTANTIATE_TEST_SUITE_P(NumericText, CompareTest, testing::ValuesIn(kCompareCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
