#pragma once
// The WHERE evaluator, written once over any row representation. A row source
// answers the value of an Identifier node, or nullopt when the row has no
// such column. Table scans use a view of the record's bytes; STATISTICS and
// AstParser use a Row map. Both follow the same comparison rules.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ast.hpp"
#include "base/messages.hpp"
#include "base/numeric_text.hpp"
#include "base/value.hpp"

// Alternatives as in Value: 0 integer, 1 string, 2 boolean.
using ValueView = std::variant<int64_t, std::string_view, bool>;

namespace where_detail {

inline bool isNumericText(std::string_view text) { return numericTextValue(text).has_value(); }

// Steps over parentheses: a group has the value of what it encloses.
inline const Expression* unparenthesized(const Expression* expression) {
    while (expression && expression->getType() == NodeType::ParenthesizedExpression)
        expression = static_cast<const ParenthesizedExpression*>(expression)->inner.get();
    return expression;
}

// A stack whose first `Inline` entries live in the object itself, so that
// ordinary expressions are evaluated without allocating.
template <typename T, size_t Inline>
class SmallStack {
public:
    bool empty() const { return size_ == 0; }
    void push(const T& value) {
        if (size_ < Inline)
            inline_[size_] = value;
        else
            overflow_.push_back(value);
        ++size_;
    }
    T& top() { return size_ <= Inline ? inline_[size_ - 1] : overflow_.back(); }
    void pop() {
        --size_;
        if (size_ >= Inline) overflow_.pop_back();
    }

private:
    std::array<T, Inline> inline_;
    std::vector<T> overflow_;
    size_t size_ = 0;
};

template <typename T>
bool relate(const T& a, const T& b, ComparisonOperator op) {
    switch (op) {
        case EQUAL_OP: return a == b;
        case NOT_EQUAL_OP: return a != b;
        case GREATER_OP: return a > b;
        case LESS_OP: return a < b;
        case GREATER_EQUAL_OP: return a >= b;
        case LESS_EQUAL_OP: return a <= b;
    }
    throw std::runtime_error(BaseMessages::kUnsupportedComparison);
}

}  // namespace where_detail

inline bool compareValueViews(const ValueView& left, const ValueView& right, ComparisonOperator op) {
    using namespace where_detail;
    if (static_cast<int>(op) < 0 || static_cast<int>(op) > 5)
        throw std::runtime_error(BaseMessages::kUnsupportedComparison);
    const size_t l = left.index(), r = right.index();
    if (l == ValueKind::Boolean && r == ValueKind::Boolean) {
        const bool a = std::get<bool>(left), b = std::get<bool>(right);
        if (op == EQUAL_OP) return a == b;
        if (op == NOT_EQUAL_OP) return a != b;
        throw std::runtime_error(BaseMessages::kInvalidBoolOperator);
    }
    if (l == ValueKind::Boolean || r == ValueKind::Boolean) throw std::runtime_error(BaseMessages::kTypeMismatch);
    if (l == ValueKind::Text && r == ValueKind::Text) {
        const std::string_view a = std::get<std::string_view>(left), b = std::get<std::string_view>(right);
        const std::optional<int64_t> x = numericTextValue(a);
        const std::optional<int64_t> y = x ? numericTextValue(b) : std::nullopt;
        if (x && y) return relate(*x, *y, op);
        return relate(a, b, op);  // byte-wise, as unsigned chars
    }
    auto asInteger = [](const ValueView& v) -> int64_t {
        if (v.index() == ValueKind::Integer) return std::get<int64_t>(v);
        const std::optional<int64_t> number = numericTextValue(std::get<std::string_view>(v));
        if (!number) throw std::runtime_error(BaseMessages::kInvalidNumericComparison);
        return *number;
    };
    const int64_t a = asInteger(left);
    const int64_t b = asInteger(right);
    return relate(a, b, op);
}

// The value of the OR run `any` stands for, for the column's value `value`:
// true when some literal equals it under compareValueViews' rules; raises
// what the first term (in written order) that fails would raise.
inline bool equalsAny(const EqualsAnyExpression& any, const ValueView& value) {
    size_t failingTerm = EqualsAnyExpression::kNone;
    const char* failure = nullptr;
    auto fails = [&](size_t term, const char* message) {
        if (term < failingTerm) {
            failingTerm = term;
            failure = message;
        }
    };
    std::optional<int64_t> number;
    switch (value.index()) {
        case ValueKind::Boolean:
            fails(std::min({any.firstInteger, any.firstNumericText, any.firstOtherText}), BaseMessages::kTypeMismatch);
            break;
        case ValueKind::Text:
            fails(any.firstBool, BaseMessages::kTypeMismatch);
            number = where_detail::numericTextValue(std::get<std::string_view>(value));
            if (!number) fails(any.firstInteger, BaseMessages::kInvalidNumericComparison);
            break;
        default:
            fails(any.firstBool, BaseMessages::kTypeMismatch);
            fails(any.firstOtherText, BaseMessages::kInvalidNumericComparison);
            number = std::get<int64_t>(value);
            break;
    }
    if (failure) throw std::runtime_error(failure);
    if (value.index() == ValueKind::Boolean) return std::get<bool>(value) ? any.anyTrue : any.anyFalse;
    // A number equals only integers and numeric texts; any other text only
    // the same bytes (numeric text never has the bytes of other text).
    if (number) return std::binary_search(any.numbers.begin(), any.numbers.end(), *number);
    const std::string_view text = std::get<std::string_view>(value);
    const auto found = std::lower_bound(any.texts.begin(), any.texts.end(), text,
                                        [&](const auto& entry, std::string_view t) { return any.text(entry) < t; });
    return found != any.texts.end() && any.text(*found) == text;
}

// RowSource: std::optional<ValueView> operator()(const Identifier&) const.
template <typename RowSource>
ValueView valueOf(const Expression* expression, const RowSource& row) {
    expression = where_detail::unparenthesized(expression);
    if (!expression) throw std::runtime_error(BaseMessages::kNullExpression);
    switch (expression->getType()) {
        case NodeType::Identifier: {
            const auto& id = static_cast<const Identifier&>(*expression);
            std::optional<ValueView> value = row(id);
            if (!value) throw std::runtime_error(BaseMessages::unknownColumn(id.name));
            return *value;
        }
        case NodeType::IntLiteral: return static_cast<int64_t>(static_cast<const IntLiteral&>(*expression).value);
        case NodeType::StringLiteral: return std::string_view(static_cast<const StringLiteral&>(*expression).value);
        case NodeType::BoolLiteral: return static_cast<const BoolLiteral&>(*expression).value;
        default: throw std::runtime_error(BaseMessages::kInvalidOperand);
    }
}

namespace where_detail {

// Any expression but AND / OR, parentheses already stepped over.
template <typename RowSource>
bool evaluateTerm(const Expression* expression, const RowSource& row) {
    if (!expression) return false;
    switch (expression->getType()) {
        case NodeType::Identifier:
        case NodeType::IntLiteral:
        case NodeType::StringLiteral:
        case NodeType::BoolLiteral: {
            const ValueView value = valueOf(expression, row);
            if (value.index() != ValueKind::Boolean) throw std::runtime_error(BaseMessages::kNonBooleanWhere);
            return std::get<bool>(value);
        }
        case NodeType::ComparisonExpression: {
            const auto& comparison = static_cast<const ComparisonExpression&>(*expression);
            const ValueView left = valueOf(comparison.left.get(), row);
            const ValueView right = valueOf(comparison.right.get(), row);
            return compareValueViews(left, right, comparison.op);
        }
        case NodeType::EqualsAnyExpression: {
            const auto& any = static_cast<const EqualsAnyExpression&>(*expression);
            return equalsAny(any, valueOf(&any.column, row));
        }
        default:
            throw std::runtime_error(BaseMessages::kUnsupportedExpression);
    }
}

}  // namespace where_detail

// Evaluates AND / OR without one nested call per operator: a chain of
// 100,000 terms is a tree that deep. Terms run left to right, and both sides
// of every operator always run, so an error on the right is raised even when
// the left side already decides.
template <typename RowSource>
bool evaluateOn(const Expression* expression, const RowSource& row) {
    using namespace where_detail;
    struct Operator {
        const LogicalExpression* node;
        bool leftDone;
        bool left;
    };
    SmallStack<Operator, 16> open;  // operators whose right side has not finished
    const Expression* next = expression;
    for (;;) {
        // Down the left side to the first term, noting every operator passed.
        next = unparenthesized(next);
        while (next && next->getType() == NodeType::LogicalExpression) {
            const auto* logical = static_cast<const LogicalExpression*>(next);
            open.push({logical, false, false});
            next = unparenthesized(logical->left.get());
        }
        bool value = evaluateTerm(next, row);
        // Up again: combine every operator whose two sides are done, and go
        // down the right side of the first whose left side just finished.
        for (;;) {
            if (open.empty()) return value;
            Operator& top = open.top();
            if (!top.leftDone) {
                top.leftDone = true;
                top.left = value;
                next = top.node->right.get();
                break;
            }
            value = top.node->op == 1 ? (top.left || value) : (top.left && value);
            open.pop();
        }
    }
}
