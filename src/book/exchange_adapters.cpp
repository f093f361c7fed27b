// The exchange adapters: one raw depth message in, price-level messages out
// through the adapter's callback, synchronously and (once warm) without
// allocating.

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "book/market_data.hpp"

namespace Book {

namespace {

uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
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

// The event is read whole first (depth_event.cpp): a malformed one applies
// nothing, not even the levels before the fault.
void BinanceAdapter::on_message(const char* data, std::size_t length) {
    message_count += 1;
    last_fault = read_depth_event(data, length, event);
    if (last_fault != DepthEventFault::None) {
        malformed_count += 1;
        return;
    }
    if (!callback) return;
    MarketDataMsg msg;
    msg.msg_type = 1;
    msg.timestamp = now_ns();
    msg.sequence = event.has_final ? event.final : message_count;
    msg.exchange = Exchange::Binance;
    msg.symbol = symbol;
    for (const LevelUpdate& level : event.levels) {
        msg.side = level.side;
        msg.price = level.price;
        msg.quantity = level.quantity;
        callback(msg);
    }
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
