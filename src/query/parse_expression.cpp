// WHERE expressions: AND and OR share one precedence and group from the left;
// a comparison compares exactly two primaries. Parentheses nest at most
// Parser::kMaxExpressionNesting deep.

#include <stdexcept>
#include <string>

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

std::unique_ptr<Expression> Parser::parseLogical() {
    std::unique_ptr<Expression> left = parseComparison();
    while (check(AND) || check(OR)) {
        const bool isOr = consume()->type == OR;
        auto combined = std::make_unique<LogicalExpression>();
        combined->left = std::move(left);
        combined->op = isOr ? 1 : 0;
        combined->right = parseComparison();
        left = std::move(combined);
    }
    return left;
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
            return std::make_unique<Identifier>(token->value);
        case NUMBER: {
            const int32_t value = toInt32(token->value);
            consume();
            return std::make_unique<IntLiteral>(value);
        }
        case STRING:
            consume();
            // Taken out of the consumed token: a literal may be megabytes long.
            return std::make_unique<StringLiteral>(std::move(token->value));
        default:
            throw std::runtime_error(QueryMessages::kUnexpectedTokenInExpression);
    }
}
