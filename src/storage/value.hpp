#pragma once
// The language's scalar and a row as the WHERE evaluator sees it.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>

// Alternatives in this order: 0 integer, 1 string, 2 boolean.
using Value = std::variant<int64_t, std::string, bool>;
using Row = std::unordered_map<std::string, Value>;
