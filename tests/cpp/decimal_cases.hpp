#pragma once
// Decimal texts as the exchange sends prices and quantities, with the exact
// units of 1e-8 each must become, or refused. One table for every path that
// reads them: Book::decimal_units itself, the trade and kline conversion
// (trade_handler_test) and depth events (market_data_test).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DecimalCase {
    std::string text;
    std::optional<int64_t> units;  // nullopt: refused
};

inline const std::vector<DecimalCase>& decimalCases() {
    static const std::vector<DecimalCase> cases = {
        {"0.29", 29000000},  // 28999999.999999996 through a double
        {"0.29000000", 29000000},
        {"123.456789019", 12345678901},  // the ninth fraction digit is dropped
        {"0.000000019", 1},
        {"0.000000009", 0},
        {"0.00000001", 1},
        {"43250.12", 4325012000000},
        {"1", 100000000},
        {"00012.50", 1250000000},
        {"0", 0},
        {"0.00000000", 0},
        {"-0.29", -29000000},
        {"92233720368.54775807", INT64_MAX},
        {"-92233720368.54775808", INT64_MIN},
        {"92233720368.54775808", std::nullopt},  // one unit past the range
        {"100000000000", std::nullopt},
        {"1234567890123456789", std::nullopt},  // 19 integer digits
        {"12345678901234567890123", std::nullopt},
        {"1e5", std::nullopt},
        {"1e-8", std::nullopt},
        {"NaN", std::nullopt},
        {"inf", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {".5", std::nullopt},
        {"5.", std::nullopt},
        {"1.2.3", std::nullopt},
        {"0x10", std::nullopt},
        {"1,5", std::nullopt},
        {"12abc", std::nullopt},
    };
    return cases;
}
