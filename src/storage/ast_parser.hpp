#pragma once
// The WHERE evaluator shared by SELECT, DELETE, UPDATE and STATISTICS.
#include "query/ast.hpp"
#include "storage/value.hpp"

class AstParser {
public:
    static bool evaluateWhere(const WhereClause* clause, const Row& row);
    static bool evaluateExpression(const Expression* expression, const Row& row);
    static Value getValueFromRow(const Expression* expression, const Row& row);
    static bool compareValues(Value left, Value right, ComparisonOperator op);
};
