#pragma once
// The language's scalar and a row as the WHERE evaluator sees it.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>

// Alternatives in this order; code tests value.index() against the names.
using Value = std::variant<int64_t, std::string, bool>;
namespace ValueKind {
inline constexpr size_t Integer = 0;
inline constexpr size_t Text = 1;
inline constexpr size_t Boolean = 2;
}  // namespace ValueKind
using Row = std::unordered_map<std::string, Value>;
