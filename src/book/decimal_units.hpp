#pragma once
// Exchange decimal texts as scaled integers: units of 1e-8, read digit by
// digit, never through a double. The trade, kline and depth paths all read
// prices and quantities here, so a trade at 0.29 and a book level at 0.29
// hold the same 29000000.

#include <cstdint>
#include <string_view>

namespace Book {

inline constexpr int64_t kUnitsPerWhole = 100000000;  // 1e8

// Reads `text` as [-]digits[.digits] into units of 1e-8: "0.29" is 29000000,
// "123.456789019" is 12345678901 (fraction digits beyond the eighth are
// dropped: truncation toward zero). False, with `units` untouched, for
// anything else (empty, "+1", "1e5", "NaN", " 1", ".5", "5.", "1.2.3") and
// for a value outside the signed 64-bit range of units (about 9.2e10 whole).
bool decimal_units(std::string_view text, int64_t& units);

}  // namespace Book
