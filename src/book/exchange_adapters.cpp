// The exchange adapters: one raw depth message in, price-level messages out
// through the adapter's callback, synchronously and without allocating.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "book/market_data.hpp"

namespace Book {

namespace {

uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// value x 1e8 + 0.5, truncated. A value outside the signed 64-bit range (or
// not a number) has no integer to truncate to and reads as 0, like a text
// that does not parse.
int64_t scaled(double value) {
    const double v = value * 1e8 + 0.5;
    if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return 0;
    return static_cast<int64_t>(v);
}

// ---------------------------------------------------------------- Binance

constexpr std::size_t kNumberBuffer = 32;

// The text between `begin` and `end` in a zero-filled buffer, at most 31
// characters, read by strtod (0 when it does not parse).
double read_number(const char* begin, const char* end) {
    char buffer[kNumberBuffer] = {};
    std::size_t n = static_cast<std::size_t>(end - begin);
    if (n > kNumberBuffer - 1) n = kNumberBuffer - 1;
    std::memcpy(buffer, begin, n);
    return std::strtod(buffer, nullptr);
}

const char* find_char(const char* p, const char* end, char c) {
    const void* hit = p < end ? std::memchr(p, c, static_cast<std::size_t>(end - p)) : nullptr;
    return hit == nullptr ? end : static_cast<const char*>(hit);
}

// The decimal digits after optional white space; saturates at the largest
// value like strtoull.
uint64_t read_unsigned(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')) ++p;
    uint64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

void emit_binance_level(const ExchangeAdapter& adapter, const char* price_begin, const char* price_end,
                        const char* quantity_begin, const char* quantity_end, Side side, uint64_t sequence) {
    MarketDataMsg msg;
    msg.msg_type = 1;
    msg.side = side;
    msg.price = scaled(read_number(price_begin, price_end));
    msg.quantity = scaled(read_number(quantity_begin, quantity_end));
    msg.timestamp = now_ns();
    msg.sequence = sequence;
    msg.exchange = Exchange::Binance;
    msg.symbol = adapter.symbol;
    if (adapter.callback) adapter.callback(msg);
}

// One side's array: each `[` opens a level whose first two quoted texts are
// its price and quantity; a `]` outside a level ends the side. A level cut
// off before its quantity's closing quote is not emitted.
void parse_side(const ExchangeAdapter& adapter, std::string_view text, std::string_view key, Side side,
                uint64_t sequence) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return;
    const char* end = text.data() + text.size();
    const char* p = text.data() + at + key.size();
    while (p < end) {
        if (*p == ']') return;
        if (*p != '[') {
            ++p;
            continue;
        }
        const char* price_open = find_char(p + 1, end, '"');
        const char* price_close = find_char(price_open + 1, end, '"');
        const char* quantity_open = find_char(price_close + 1, end, '"');
        const char* quantity_close = find_char(quantity_open + 1, end, '"');
        if (quantity_close >= end) return;
        emit_binance_level(adapter, price_open + 1, price_close, quantity_open + 1, quantity_close, side, sequence);
        p = find_char(quantity_close + 1, end, ']') + 1;
    }
}

// ---------------------------------------------------------------- Zerodha

constexpr std::size_t kZerodhaMinimum = 68;
constexpr std::size_t kZerodhaHeader = 44;
constexpr std::size_t kZerodhaEntry = 12;
constexpr std::size_t kZerodhaMaxLevels = 20;

int32_t read_be32(const unsigned char* p) {
    const uint32_t u = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    return static_cast<int32_t>(u);
}

void emit_zerodha_entries(const ExchangeAdapter& adapter, const unsigned char* entries, std::size_t count, Side side,
                          uint64_t sequence) {
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* e = entries + i * kZerodhaEntry;
        const int32_t quantity = read_be32(e);
        const int32_t hundredths = read_be32(e + 4);
        if (quantity == 0 && hundredths == 0) continue;  // an unused entry
        MarketDataMsg msg;
        msg.msg_type = 1;
        msg.side = side;
        msg.price = int64_t{hundredths} * 1000000;
        msg.quantity = static_cast<int64_t>(static_cast<double>(quantity) * 1e8 + 0.5);
        msg.timestamp = now_ns();
        msg.sequence = sequence;
        msg.exchange = Exchange::Zerodha;
        msg.symbol = adapter.symbol;
        if (adapter.callback) adapter.callback(msg);
    }
}

}  // namespace

void BinanceAdapter::on_message(const char* data, std::size_t length) {
    message_count += 1;
    uint64_t sequence = message_count;
    const std::string_view text(data, length);
    constexpr std::string_view kUpdateId = "\"u\":";
    const std::size_t at = text.find(kUpdateId);
    if (at != std::string_view::npos && at + kUpdateId.size() < length) {
        sequence = read_unsigned(data + at + kUpdateId.size(), data + length);
    }
    parse_side(*this, text, "\"b\":[", Side::Buy, sequence);
    parse_side(*this, text, "\"a\":[", Side::Sell, sequence);
}

void ZerodhaAdapter::on_message(const char* data, std::size_t length) {
    if (length < kZerodhaMinimum) return;
    message_count += 1;
    const std::size_t payload = length - kZerodhaHeader;
    // Beyond 503 bytes the message holds the full 20 levels a side and
    // anything after the 40th entry is not read.
    const std::size_t n = payload > 503 ? kZerodhaMaxLevels : payload / (2 * kZerodhaEntry);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const std::size_t asks_at = kZerodhaHeader + kZerodhaEntry * n;
    emit_zerodha_entries(*this, bytes + kZerodhaHeader, n, Side::Buy, message_count);
    if (asks_at + kZerodhaEntry * n <= length) {
        emit_zerodha_entries(*this, bytes + asks_at, n, Side::Sell, message_count);
    }
}

}  // namespace Book
