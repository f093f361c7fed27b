#pragma once
// The base layer's message texts: what the WHERE evaluator (where_eval.hpp)
// fails with, in storage's executors and in STATISTICS alike. Every text is
// part of the interface, kept byte for byte. Header only and free of other
// layers' headers, as everything in base is.

#include <string>

namespace BaseMessages {

// ---------------------------------------------------------------------------
// WHERE evaluation, in both evaluators.
inline constexpr const char* kUnsupportedComparison = "Unsupported comparison type";
inline constexpr const char* kInvalidBoolOperator = "Invalid operator for bool";
inline constexpr const char* kTypeMismatch = "Type mismatch in comparison";
inline constexpr const char* kInvalidNumericComparison = "Invalid numeric comparison";
inline constexpr const char* kNullExpression = "Null expression";
inline constexpr const char* kInvalidOperand = "Invalid expression in getValueFromRow";
inline constexpr const char* kNonBooleanWhere = "Non-boolean expression in WHERE clause";
inline constexpr const char* kUnsupportedExpression = "Unsupported expression type in evaluateExpression";

inline std::string unknownColumn(const std::string& name) { return "Unknown column: " + name; }

}  // namespace BaseMessages
