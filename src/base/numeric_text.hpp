#pragma once
// Which texts compare as numbers. Header only, in base: the WHERE evaluator
// and the syntax tree's OR-run node both sort texts by this rule.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace where_detail {

// Numeric text: an optional '-', then one or more digits, the whole of it a
// value that fits in a signed 64-bit integer. Such text compares as that
// integer; anything else ("2024-01-15", "555-1234", "-", "1.5", digits beyond
// 64 bits) is text and compares byte-wise, so no stored text can make a
// comparison between two texts fail.
inline std::optional<int64_t> numericTextValue(std::string_view text) {
    const size_t digits = !text.empty() && text.front() == '-' ? 1 : 0;
    if (text.size() == digits) return std::nullopt;
    for (size_t i = digits; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace where_detail
