// WHERE expressions: AND and OR share one precedence and group from the left;
// a comparison compares exactly two primaries. Parentheses nest at most
// Parser::kMaxExpressionNesting deep.

#include <stdexcept>
#include <string>
#include <vector>

#include "query/messages.hpp"
#include "query/parser.hpp"

namespace {

// Counts one open parenthesis for as long as the group is being parsed.
class NestingLevel {
public:
    explicit NestingLevel(int& depth) : depth_(depth) {
        if (depth_ >= Parser::kMaxExpressionNesting)
            throw std::runtime_error(QueryMessages::expressionNestedTooDeeply(Parser::kMaxExpressionNesting));
        ++depth_;
    }
    ~NestingLevel() { --depth_; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

private:
    int& depth_;
};

}  // namespace

namespace {

// `name = literal`, the one form an OR run may collapse (EqualsAnyExpression).
const Identifier* equalityColumn(const Expression& term) {
    if (term.getType() != NodeType::ComparisonExpression) return nullptr;
    const auto& comparison = static_cast<const ComparisonExpression&>(term);
    if (comparison.op != EQUAL_OP || !comparison.left || !comparison.right ||
        comparison.left->getType() != NodeType::Identifier)
        return nullptr;
    const ASTNodeType right = comparison.right->getType();
    if (right != NodeType::IntLiteral && right != NodeType::StringLiteral && right != NodeType::BoolLiteral)
        return nullptr;
    return static_cast<const Identifier*>(comparison.left.get());
}

// The chain being built, left-deep, with its open run of OR'd equalities of
// one column held apart until it ends. A run shorter than
// EqualsAnyExpression::kMinTerms joins the chain term by term, as any other
// terms do; a longer one joins as one EqualsAnyExpression. OR evaluates both
// sides in order, so `left OR t1 OR ... OR tn` and `left OR (t1 OR ... OR tn)`
// have the same value and raise the same first error.
class Chain {
public:
    void append(std::unique_ptr<Expression> term, bool isOr) {
        const Identifier* column = equalityColumn(*term);
        // A term joined by AND belongs to the operator before it, so only the
        // chain's first term or one joined by OR opens a run.
        const bool opensOrJoins = isOr || (!built_ && runLength() == 0);
        if (column && opensOrJoins && runLength() > 0 && isOr && column->name == runColumn_) {
            addToRun(std::move(term));
            return;
        }
        closeRun();
        if (column && opensOrJoins) {
            runColumn_ = column->name;
            runJoinedByOr_ = isOr;
            addToRun(std::move(term));
            return;
        }
        attach(std::move(term), isOr);
    }

    std::unique_ptr<Expression> finish() {
        closeRun();
        return std::move(built_);
    }

private:
    size_t runLength() const { return collapsed_ ? collapsed_->terms : short_.size(); }

    void addToRun(std::unique_ptr<Expression> term) {
        if (collapsed_) {
            collapsed_->add(*static_cast<ComparisonExpression&>(*term).right);
            return;
        }
        short_.push_back(std::move(term));
        if (short_.size() < EqualsAnyExpression::kMinTerms) return;
        collapsed_ = std::make_unique<EqualsAnyExpression>(runColumn_);
        for (const auto& t : short_) collapsed_->add(*static_cast<ComparisonExpression&>(*t).right);
        short_.clear();
        short_.shrink_to_fit();
    }

    void closeRun() {
        if (collapsed_) {
            collapsed_->seal();
            attach(std::move(collapsed_), runJoinedByOr_);
        }
        for (size_t i = 0; i < short_.size(); ++i) attach(std::move(short_[i]), i > 0 || runJoinedByOr_);
        short_.clear();
    }

    void attach(std::unique_ptr<Expression> term, bool isOr) {
        if (!built_) {
            built_ = std::move(term);
            return;
        }
        auto combined = std::make_unique<LogicalExpression>();
        combined->left = std::move(built_);
        combined->op = isOr ? 1 : 0;
        combined->right = std::move(term);
        built_ = std::move(combined);
    }

    std::unique_ptr<Expression> built_;
    std::string runColumn_;
    bool runJoinedByOr_ = false;
    std::vector<std::unique_ptr<Expression>> short_;
    std::unique_ptr<EqualsAnyExpression> collapsed_;
};

}  // namespace

std::unique_ptr<Expression> Parser::parseLogical() {
    // The tokens of a finished term are let go as the chain grows: a WHERE of
    // millions of terms never holds all its tokens.
    const uint64_t start = current;
    Chain chain;
    chain.append(parseComparison(), false);
    while (check(AND) || check(OR)) {
        const bool isOr = consume()->type == OR;
        chain.append(parseComparison(), isOr);
        tokens.release(start, current);
    }
    return chain.finish();
}

std::unique_ptr<Expression> Parser::parseComparison() {
    std::unique_ptr<Expression> left = parsePrimary();
    const Token* next = peek();
    if (!next) return left;
    ComparisonOperator op;
    switch (next->type) {
        case EQUAL: op = EQUAL_OP; break;
        case NOT_EQUAL: op = NOT_EQUAL_OP; break;
        case GREATER: op = GREATER_OP; break;
        case LESS: op = LESS_OP; break;
        case GREATER_EQUAL: op = GREATER_EQUAL_OP; break;
        case LESS_EQUAL: op = LESS_EQUAL_OP; break;
        default: return left;
    }
    consume();
    auto comparison = std::make_unique<ComparisonExpression>();
    comparison->left = std::move(left);
    comparison->op = op;
    comparison->right = parsePrimary();
    return comparison;
}

std::unique_ptr<Expression> Parser::parsePrimary() {
    Token* token = peek();  // not const: a string literal is moved out of it
    if (!token) throw std::runtime_error(QueryMessages::kUnexpectedTokenInExpression);
    switch (token->type) {
        case OPEN_PAREN: {
            const NestingLevel level(expressionNesting);
            consume();
            auto group = std::make_unique<ParenthesizedExpression>();
            group->inner = parseLogical();
            expect(CLOSE_PAREN, QueryMessages::kExpectedCloseParen);
            return group;
        }
        case IDENTIFIER:
            consume();
            if (token->value == "true") return std::make_unique<BoolLiteral>(true);
            if (token->value == "false") return std::make_unique<BoolLiteral>(false);
            return std::make_unique<Identifier>(std::string(token->value));
        case NUMBER: {
            const int32_t value = toInt32(token->value);
            consume();
            return std::make_unique<IntLiteral>(value);
        }
        case STRING:
            consume();
            return std::make_unique<StringLiteral>(std::string(token->value));
        default:
            throw std::runtime_error(QueryMessages::kUnexpectedTokenInExpression);
    }
}
