#pragma once
// A single-instrument limit order book with price-time priority.
//
// Orders live in a preallocated pool of 2^20 slots handed out from a stack of
// free slot numbers, so adding an order never allocates; a price level's queue
// is a doubly linked list threaded through the orders' ids (not pointers),
// resolved through the id index. Every event is reported synchronously to the
// optional callbacks object.
//
// Threads: a book has no lock. Its owner serialises every call (the market
// data handler's owner; see exchange/depth_sync.hpp for who that is).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace Book {

enum class Side : uint8_t { Buy = 0, Sell = 1 };
// 4 has no name and is refused by add_order.
enum class OrderType : uint8_t { Limit = 0, Market = 1, ImmediateOrCancel = 2, FillOrKill = 3 };
enum class OrderStatus : uint8_t { New = 0, PartiallyFilled = 1, Filled = 2, Cancelled = 3 };
enum class Exchange : uint8_t { Binance = 1, Zerodha = 2 };

// An instrument name: at most 23 characters, NUL-terminated, zero-filled.
struct Symbol {
    char text[24] = {};

    Symbol() = default;
    explicit Symbol(std::string_view name) {
        const std::size_t n = name.size() < 23 ? name.size() : 23;
        std::memcpy(text, name.data(), n);
    }
    std::string_view view() const { return std::string_view(text, ::strnlen(text, sizeof(text))); }
    bool operator==(const Symbol& other) const { return std::memcmp(text, other.text, sizeof(text)) == 0; }
};

// Prices and quantities are integers in units of 1e-8.
struct Order {
    uint64_t id = 0;
    int64_t price = 0;
    int64_t quantity = 0;
    int64_t remaining = 0;
    int64_t timestamp = 0;
    uint64_t prev_id = 0;
    uint64_t next_id = 0;
    Side side = Side::Buy;
    OrderType type = OrderType::Limit;
    OrderStatus status = OrderStatus::New;
    Exchange exchange = Exchange::Binance;
    Symbol symbol;
};

struct alignas(64) PriceLevel {
    int64_t price = 0;
    int64_t total_quantity = 0;
    int32_t order_count = 0;
    uint64_t head_id = 0;
    uint64_t tail_id = 0;
};

struct Trade {
    uint64_t trade_id = 0;
    uint64_t resting_order_id = 0;
    uint64_t incoming_order_id = 0;
    int64_t price = 0;
    int64_t quantity = 0;
    int64_t timestamp = 0;
    Side aggressor_side = Side::Buy;
};

struct BBO {
    int64_t bid_price = 0;
    int64_t ask_price = 0;
    int64_t bid_quantity = 0;
    int64_t ask_quantity = 0;
    int64_t timestamp = 0;
};

struct AddResult {
    uint64_t order_id = 0;
    bool accepted = false;
    std::vector<Trade> trades;
};

class OrderBookCallbacks {
public:
    virtual ~OrderBookCallbacks() = default;
    virtual void on_trade(const Trade&) {}
    virtual void on_bbo_update(const BBO&) {}
    virtual void on_order_added(const Order&) {}
    virtual void on_order_cancelled(const Order&) {}
    virtual void on_order_filled(const Order&) {}
};

class OrderBook {
public:
    static constexpr std::size_t kPoolSize = std::size_t{1} << 20;

    struct DepthLevel {
        int64_t price = 0;
        int64_t quantity = 0;
        int32_t order_count = 0;
    };

    // Running counters (ids are the last one given).
    struct Counters {
        uint64_t next_order_id = 0;
        uint64_t next_trade_id = 0;
        uint64_t orders_added = 0;
        uint64_t orders_cancelled = 0;
        uint64_t orders_filled = 0;
        uint64_t trade_count = 0;
        uint64_t traded_volume = 0;
    };

    OrderBook(const Symbol& symbol, OrderBookCallbacks* callbacks);
    ~OrderBook();
    OrderBook(const OrderBook&) = delete;
    OrderBook& operator=(const OrderBook&) = delete;

    AddResult add_order(Side side, OrderType type, int64_t price, int64_t quantity, Exchange exchange);
    bool cancel_order(uint64_t id);
    AddResult modify_order(uint64_t id, int64_t new_price, int64_t new_quantity);

    // Makes the level at `price` on `side` hold exactly `quantity`, as an
    // exchange's depth data states it: every order queued there is cancelled
    // (as cancel_order does), then, when `quantity` is above 0, one limit
    // order of that size rests there without matching. A quantity of 0
    // removes the level. Refused (false, nothing changes) when the price is
    // not above 0, the quantity is negative, or the pool has no free slot for
    // the new order.
    bool set_level(Side side, int64_t price, int64_t quantity, Exchange exchange);

    // At most `levels` levels from the best outward; a negative count throws
    // std::length_error.
    std::vector<DepthLevel> bid_depth(int levels) const;
    std::vector<DepthLevel> ask_depth(int levels) const;

    // Back to the just-built state, keeping the symbol and the callbacks.
    void clear();

    const Symbol& symbol() const;
    const Counters& counters() const;
    // The order of a live id (in the index), or null.
    const Order* find_order(uint64_t id) const;
    std::size_t free_slot_count() const;

private:
    struct Impl;
    // The pool, the levels, the index and the counters (order_book.cpp).
    Impl* impl;
};

}  // namespace Book
