// Book::decimal_units against the shared table of decimal texts.

#include "book/decimal_units.hpp"

#include <gtest/gtest.h>

#include "decimal_cases.hpp"

namespace {

TEST(DecimalUnits, ExactUnitsOrRefused) {
    for (const DecimalCase& c : decimalCases()) {
        SCOPED_TRACE("'" + c.text + "'");
        int64_t units = -7;
        const bool read = Book::decimal_units(c.text, units);
        EXPECT_EQ(read, c.units.has_value());
        EXPECT_EQ(units, c.units.value_or(-7));  // untouched when refused
    }
}

TEST(DecimalUnits, ReadsOnlyTheBytesGiven) {
    // The digits after the view's end are not part of the number.
    const char text[] = "1.2345678999";
    int64_t units = 0;
    ASSERT_TRUE(Book::decimal_units(std::string_view(text, 4), units));
    EXPECT_EQ(units, 123000000);
}

}  // namespace
