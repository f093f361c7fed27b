/*
 * Adapts the storage Row map to the shared WHERE evaluator: each entry point wraps the row in
 * MapRow, which the evaluator calls for each identifier to get a borrowed ValueView. Conversions
 * between owning Value and ValueView go by variant index.
 */
#include "storage/ast_parser.hpp"

#include "storage/where_eval.hpp"

namespace {

struct MapRow {
    const Row& row;
    // Returns nullopt for a column the row lacks; a string view borrows the row's own text, so it
    // is valid only while the row is.
    std::optional<ValueView> operator()(const Identifier& id) const {
        auto found = row.find(id.name);
        if (found == row.end()) return std::nullopt;
        const Value& v = found->second;
        switch (v.index()) {
            case 0: return ValueView(std::get<int64_t>(v));
            case 1: return ValueView(std::string_view(std::get<std::string>(v)));
            default: return ValueView(std::get<bool>(v));
        }
    }
};

// Index 0 is an integer, 1 a string, any other index a bool; the string is copied, so the result
// outlives the row.
Value toValue(const ValueView& v) {
    switch (v.index()) {
        case 0: return std::get<int64_t>(v);
        case 1: return std::string(std::get<std::string_view>(v));
        default: return std::get<bool>(v);
    }
}

ValueView toView(const Value& v) {
    switch (v.index()) {
        case 0: return std::get<int64_t>(v);
        case 1: return std::string_view(std::get<std::string>(v));
        default: return std::get<bool>(v);
    }
}

}  // namespace

bool AstParser::evaluateWhere(const WhereClause* clause, const Row& row) {
    // No clause, or a clause without an expression, matches every row.
    if (!clause || !clause->expression) return true;
    return evaluateExpression(clause->expression.get(), row);
}

bool AstParser::evaluateExpression(const Expression* expression, const Row& row) {
    return evaluateOn(expression, MapRow{row});
}

Value AstParser::getValueFromRow(const Expression* expression, const Row& row) {
    return toValue(valueOf(expression, MapRow{row}));
}

bool AstParser::compareValues(Value left, Value right, ComparisonOperator op) {
    // The views borrow the by-value parameters, which live until the comparison returns.
    return compareValueViews(toView(left), toView(right), op);
}
