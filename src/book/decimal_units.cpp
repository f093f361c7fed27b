/*
 * Parses signed decimal text into fixed-point units of 1e-8 with integer arithmetic only, checking
 * the whole part against kMaxWhole digit by digit and the final magnitude against the signed
 * 64-bit range.
 */
#include "book/decimal_units.hpp"

namespace Book {
namespace {

constexpr int kFractionDigits = 8;
// The largest whole part any value in range has: 9223372036854775807 units.
constexpr uint64_t kMaxWhole = static_cast<uint64_t>(INT64_MAX) / kUnitsPerWhole;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool decimal_units(std::string_view text, int64_t& units) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (p == end || !is_digit(*p)) return false;

    // Bounded by kMaxWhole, so the product below never overflows.
    uint64_t whole = 0;
    for (; p < end && is_digit(*p); ++p) {
        whole = whole * 10 + static_cast<uint64_t>(*p - '0');
        if (whole > kMaxWhole) return false;
    }
    uint64_t fraction = 0;
    int digits = 0;
    if (p < end && *p == '.') {
        ++p;
        if (p == end) return false;
        for (; p < end && is_digit(*p); ++p) {
            // Digits past the eighth are still checked but not added, which truncates toward zero.
            if (digits < kFractionDigits) {
                fraction = fraction * 10 + static_cast<uint64_t>(*p - '0');
                ++digits;
            }
        }
        if (digits == 0) return false;
    }
    if (p != end) return false;
    // Pads short fractions: "0.29" gives fraction 29 with 2 digits, times 10 six times is
    // 29000000.
    for (; digits < kFractionDigits; ++digits) fraction *= 10;

    const uint64_t magnitude = whole * static_cast<uint64_t>(kUnitsPerWhole) + fraction;
    // A negative value may reach INT64_MAX+1, the magnitude of INT64_MIN; unsigned 0 - magnitude
    // wraps to that value.
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
    if (magnitude > limit) return false;
    units = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

}  // namespace Book
