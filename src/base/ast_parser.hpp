/*
 * Adapts the generic evaluator in where_eval.hpp to a Row map. MapRow answers each Identifier
 * lookup with a ValueView that borrows from the map's Value, and toValue and toView convert
 * between owning Values and borrowed views. The static methods only wrap evaluateOn, valueOf and
 * compareValueViews, so a Row map follows the same comparison rules and error messages as table
 * scans. Views from MapRow point into the Row, so the row must outlive each call.
 */
#pragma once
// The WHERE evaluator over a Row map, shared by DELETE, UPDATE and
// STATISTICS. Header only, in base: STATISTICS runs in the index layer,
// below storage.
#include "base/ast.hpp"
#include "base/value.hpp"
#include "base/where_eval.hpp"

class AstParser {
public:
    static bool evaluateWhere(const WhereClause* clause, const Row& row);
    static bool evaluateExpression(const Expression* expression, const Row& row);
    static Value getValueFromRow(const Expression* expression, const Row& row);
    static bool compareValues(Value left, Value right, ComparisonOperator op);
};

namespace ast_parser_detail {

struct MapRow {
    const Row& row;
    // A missing column gives nullopt, which valueOf turns into an "Unknown column" error; any
    // index other than Integer or Text is read as bool.
    std::optional<ValueView> operator()(const Identifier& id) const {
        auto found = row.find(id.name);
        if (found == row.end()) return std::nullopt;
        const Value& v = found->second;
        switch (v.index()) {
            case ValueKind::Integer: return ValueView(std::get<int64_t>(v));
            case ValueKind::Text: return ValueView(std::string_view(std::get<std::string>(v)));
            default: return ValueView(std::get<bool>(v));
        }
    }
};

inline Value toValue(const ValueView& v) {
    switch (v.index()) {
        case ValueKind::Integer: return std::get<int64_t>(v);
        case ValueKind::Text: return std::string(std::get<std::string_view>(v));
        default: return std::get<bool>(v);
    }
}

inline ValueView toView(const Value& v) {
    switch (v.index()) {
        case ValueKind::Integer: return std::get<int64_t>(v);
        case ValueKind::Text: return std::string_view(std::get<std::string>(v));
        default: return std::get<bool>(v);
    }
}

}  // namespace ast_parser_detail

inline bool AstParser::evaluateWhere(const WhereClause* clause, const Row& row) {
    // A missing clause, or a clause with no expression, selects every row.
    if (!clause || !clause->expression) return true;
    return evaluateExpression(clause->expression.get(), row);
}

inline bool AstParser::evaluateExpression(const Expression* expression, const Row& row) {
    return evaluateOn(expression, ast_parser_detail::MapRow{row});
}

inline Value AstParser::getValueFromRow(const Expression* expression, const Row& row) {
    // toValue copies text out of the view into a std::string, so the result stays valid after the
    // Row changes.
    return ast_parser_detail::toValue(valueOf(expression, ast_parser_detail::MapRow{row}));
}

// Taking both Values by value lets toView's views point at these copies, which live until
// compareValueViews returns.
inline bool AstParser::compareValues(Value left, Value right, ComparisonOperator op) {
    return compareValueViews(ast_parser_detail::toView(left), ast_parser_detail::toView(right), op);
}
