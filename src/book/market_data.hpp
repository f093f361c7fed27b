#pragma once
// Exchange depth data into order books. An adapter turns one raw exchange
// message into normalised price-level messages; the handler applies each to
// the book of the same exchange and symbol.
//
// Threads: neither the handler nor its books lock anything. Every call on one
// handler (register_adapter, get_or_create_book, feed and, through it,
// apply_delta, and every call on its books) must come from one thread at a
// time; the owner of the handler provides that (see tick/slot.hpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "book/depth_event.hpp"
#include "book/order_book.hpp"

namespace Book {

struct MarketDataMsg {
    uint8_t msg_type = 1;  // a level update
    Side side = Side::Buy;
    int64_t price = 0;     // x 1e8
    int64_t quantity = 0;  // x 1e8
    uint64_t timestamp = 0;
    uint64_t sequence = 0;
    Exchange exchange = Exchange::Binance;
    Symbol symbol;
};

class ExchangeAdapter {
public:
    explicit ExchangeAdapter(Exchange exchange) : exchange(exchange) {}
    virtual ~ExchangeAdapter() = default;
    virtual void on_message(const char* data, std::size_t length) = 0;

    Exchange exchange;
    std::function<void(const MarketDataMsg&)> callback;
    Symbol symbol;
};

// Binance depth-update JSON, read whole by a strict JSON reader
// (depth_event.hpp) before any level is applied. Each level message carries
// the event's "u" as its sequence, or the message count when "u" is absent.
// A malformed event applies nothing: it is counted and its fault kept.
class BinanceAdapter : public ExchangeAdapter {
public:
    BinanceAdapter() : ExchangeAdapter(Exchange::Binance) {}
    void on_message(const char* data, std::size_t length) override;
    uint64_t message_count = 0;
    uint64_t malformed_count = 0;
    DepthEventFault last_fault = DepthEventFault::None;  // of the newest message

private:
    DepthEvent event;  // scratch, reused from message to message
};

// A fixed big-endian binary depth layout. Never started by a statement.
class ZerodhaAdapter : public ExchangeAdapter {
public:
    ZerodhaAdapter() : ExchangeAdapter(Exchange::Zerodha) {}
    void on_message(const char* data, std::size_t length) override;
    uint64_t message_count = 0;
};

class MarketDataHandler : public OrderBookCallbacks {
public:
    struct ExchangeSymbolKey {
        Exchange exchange = Exchange::Binance;
        Symbol symbol;
    };
    struct KeyHash {
        std::size_t operator()(const ExchangeSymbolKey& key) const;
    };
    struct KeyEq {
        bool operator()(const ExchangeSymbolKey& a, const ExchangeSymbolKey& b) const {
            return a.exchange == b.exchange && a.symbol == b.symbol;
        }
    };

    MarketDataHandler() = default;
    ~MarketDataHandler() override;
    MarketDataHandler(const MarketDataHandler&) = delete;
    MarketDataHandler& operator=(const MarketDataHandler&) = delete;

    // The book of (exchange, symbol), built on first use; the pointer stays
    // valid while the handler lives.
    OrderBook* get_or_create_book(Exchange exchange, const Symbol& symbol);
    // The book of (exchange, symbol) if one was built, else null.
    OrderBook* find_book(Exchange exchange, const Symbol& symbol) const;
    // Builds the book of (adapter's exchange, symbol) if absent, wires the
    // adapter's callback to apply_delta and stores the adapter, replacing
    // (and destroying) one stored under the same key.
    void register_adapter(std::unique_ptr<ExchangeAdapter> adapter, const Symbol& symbol);
    // Hands the message to the adapter of (exchange, symbol); none: nothing.
    void feed(Exchange exchange, const Symbol& symbol, const char* data, std::size_t length);
    // Sets the message's level in the book of its (exchange, symbol):
    // OrderBook::set_level. No book: nothing.
    void apply_delta(const MarketDataMsg& message);

    void on_trade(const Trade&) override {}
    void on_bbo_update(const BBO&) override {}
    void on_order_added(const Order&) override {}
    void on_order_cancelled(const Order&) override {}
    void on_order_filled(const Order&) override {}

private:
    // Declared in this order so that the adapters are destroyed first.
    std::unordered_map<ExchangeSymbolKey, std::unique_ptr<OrderBook>, KeyHash, KeyEq> books;
    std::unordered_map<ExchangeSymbolKey, std::unique_ptr<ExchangeAdapter>, KeyHash, KeyEq> adapters;
};

}  // namespace Book
