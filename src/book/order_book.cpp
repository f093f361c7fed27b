// The limit order book: pool, free-slot stack, id index, price levels,
// matching and settlement.
//
// Structures (see docs/architecture.md, "book"):
// - pool: 2^20 slots in an anonymous mapping (untouched pages cost nothing).
//   A slot is the public Order plus the slot numbers of its queue neighbours,
//   so walking and unlinking a queue never goes through the index; the
//   Order's prev_id/next_id are kept in step for find_order's readers.
// - free-slot stack: conceptually 0, 1, ..., 2^20-1 from bottom to top. The
//   part never popped is always the contiguous run 0 .. fresh-1, so it is a
//   counter; only slots released at least once sit in `released`, above it.
// - id index: order_index.hpp.
// - levels: per side a vector sorted by key ascending, the best level last
//   (key = price on the bid side, -price on the ask side). Activity sits at
//   the touch, so inserting or removing a level there moves few entries, and
//   the matching loop works on the vector's back.
//
// Threads: none of this locks; the book's owner serialises every call.

#include "book/order_book.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>

#include "book/mapped_array.hpp"
#include "book/messages.hpp"
#include "book/order_index.hpp"

namespace Book {

namespace {

using detail::kNoSlot;

struct Slot {
    Order order;
    uint32_t prev_slot;  // queue neighbours, kNoSlot for none (valid while resting)
    uint32_t next_slot;
};

struct Level {
    int64_t key;  // price on the bid side, -price on the ask side
    int64_t total_quantity;
    int32_t order_count;
    uint32_t head;  // slots of the oldest and newest order
    uint32_t tail;
};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int side_index(Side side) { return side == Side::Buy ? 0 : 1; }
constexpr int64_t key_of(Side side, int64_t price) { return side == Side::Buy ? price : -price; }
constexpr int64_t price_of(int side, int64_t key) { return side == 0 ? key : -key; }

}  // namespace

struct alignas(64) OrderBook::Impl {
    Impl(const Symbol& symbol, OrderBookCallbacks* callbacks)
        : symbol(symbol), callbacks(callbacks), pool(kPoolSize), released(kPoolSize), index(pool) {
        for (auto& side : levels) side.reserve(256);
    }

    alignas(64) Counters counters;

    Symbol symbol;
    OrderBookCallbacks* callbacks;
    detail::MappedArray<Slot> pool;
    detail::MappedArray<uint32_t> released;
    std::size_t released_count = 0;
    std::size_t fresh = kPoolSize;
    detail::OrderIndex<detail::MappedArray<Slot>> index;
    std::vector<Level> levels[2];

    // ---------------------------------------------------------------- slots

    std::size_t free_count() const { return fresh + released_count; }
    uint32_t take_slot() {
        if (released_count > 0) return released[--released_count];
        return static_cast<uint32_t>(--fresh);
    }
    void release_slot(uint32_t slot) { released[released_count++] = slot; }

    // ---------------------------------------------------------------- levels

    // The first position on `side` whose key is not below `key`. Nearly
    // every lookup is within a few levels of the touch, at a place close to
    // random, so the last 16 levels are counted without branches (no
    // mispredictions, no chain of dependent loads) and only a key below all
    // of them takes the binary search.
    std::size_t lower_position(int side, int64_t key) const {
        static constexpr std::size_t kWindow = 16;
        const std::vector<Level>& v = levels[side];
        const std::size_t n = v.size();
        const std::size_t start = n > kWindow ? n - kWindow : 0;
        std::size_t not_below = 0;
        for (std::size_t i = start; i < n; ++i) not_below += static_cast<std::size_t>(v[i].key >= key);
        if (start == 0 || not_below < n - start) return n - not_below;
        std::size_t lo = 0, hi = start;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (v[mid].key < key) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }

    Level* find_level(int side, int64_t price) {
        const int64_t key = price_of(side, price);  // the negation is its own inverse
        const std::size_t i = lower_position(side, key);
        std::vector<Level>& v = levels[side];
        return i < v.size() && v[i].key == key ? &v[i] : nullptr;
    }

    void remove_level(int side, Level* level) {
        std::vector<Level>& v = levels[side];
        v.erase(v.begin() + (level - v.data()));
    }

    // Appends the order in `slot` at the tail of its price's level, creating
    // the level when absent.
    void rest(uint32_t slot) {
        Order& o = pool[slot].order;
        const int side = side_index(o.side);
        const int64_t key = key_of(o.side, o.price);
        std::vector<Level>& v = levels[side];
        const std::size_t i = lower_position(side, key);
        if (i == v.size() || v[i].key != key) {
            v.insert(v.begin() + i, Level{key, 0, 0, kNoSlot, kNoSlot});
        }
        Level& level = v[i];
        pool[slot].prev_slot = level.tail;
        pool[slot].next_slot = kNoSlot;
        o.next_id = 0;
        if (level.tail == kNoSlot) {
            o.prev_id = 0;
            level.head = slot;
        } else {
            Slot& old_tail = pool[level.tail];
            o.prev_id = old_tail.order.id;
            old_tail.next_slot = slot;
            old_tail.order.next_id = o.id;
        }
        level.tail = slot;
        level.total_quantity += o.remaining;
        level.order_count += 1;
    }

    // Takes the order in `slot` out of `level`'s queue and drops the level
    // when it was the last one. `level` is invalid afterwards.
    void unlink(int side, Level* level, uint32_t slot) {
        Slot& s = pool[slot];
        if (s.prev_slot == kNoSlot) {
            level->head = s.next_slot;
        } else {
            pool[s.prev_slot].next_slot = s.next_slot;
            pool[s.prev_slot].order.next_id = s.order.next_id;
        }
        if (s.next_slot == kNoSlot) {
            level->tail = s.prev_slot;
        } else {
            pool[s.next_slot].prev_slot = s.prev_slot;
            pool[s.next_slot].order.prev_id = s.order.prev_id;
        }
        if (--level->order_count == 0) remove_level(side, level);
    }

    // ---------------------------------------------------------------- reporting

    void report_bbo() {
        if (callbacks == nullptr) return;
        BBO bbo;
        if (!levels[0].empty()) {
            bbo.bid_price = price_of(0, levels[0].back().key);
            bbo.bid_quantity = levels[0].back().total_quantity;
        }
        if (!levels[1].empty()) {
            bbo.ask_price = price_of(1, levels[1].back().key);
            bbo.ask_quantity = levels[1].back().total_quantity;
        }
        bbo.timestamp = now_ns();
        callbacks->on_bbo_update(bbo);
    }

    // ---------------------------------------------------------------- matching

    // True when the opposite side holds at least `quantity` at prices the
    // order accepts.
    bool fill_or_kill_covered(const Order& o) const {
        const int opposite = o.side == Side::Buy ? 1 : 0;
        const std::vector<Level>& v = levels[opposite];
        int64_t sum = 0;
        for (std::size_t i = v.size(); i > 0; --i) {
            const int64_t price = price_of(opposite, v[i - 1].key);
            const bool acceptable = o.side == Side::Buy ? price <= o.price : price >= o.price;
            if (!acceptable) return false;
            // sum < quantity here, so the difference cannot overflow.
            if (v[i - 1].total_quantity >= o.quantity - sum) return true;
            sum += v[i - 1].total_quantity;
        }
        return false;
    }

    // Matches the incoming order in `slot` against the opposite side, best
    // level first and oldest order first within a level.
    void match(uint32_t slot, std::vector<Trade>& trades) {
        Order& in = pool[slot].order;
        const int opposite = in.side == Side::Buy ? 1 : 0;
        std::vector<Level>& v = levels[opposite];
        while (in.remaining > 0 && !v.empty()) {
            const int64_t level_price = price_of(opposite, v.back().key);
            const bool crosses = in.side == Side::Buy ? in.price >= level_price : level_price >= in.price;
            if (!crosses) break;
            uint32_t resting = v.back().head;
            bool level_gone = false;
            while (in.remaining > 0 && resting != kNoSlot && !level_gone) {
                const uint32_t next = pool[resting].next_slot;
                Order& r = pool[resting].order;
                const int64_t qty = r.remaining < in.remaining ? r.remaining : in.remaining;
                level_gone = fill(opposite, resting, in, qty, trades);
                resting = next;
            }
        }
    }

    // One trade between the resting order in `slot` (at the best level of
    // side `side`) and the incoming order. True when the level is gone.
    bool fill(int side, uint32_t slot, Order& in, int64_t qty, std::vector<Trade>& trades) {
        Order& r = pool[slot].order;
        Trade trade;
        trade.trade_id = ++counters.next_trade_id;
        trade.resting_order_id = r.id;
        trade.incoming_order_id = in.id;
        trade.price = r.price;
        trade.quantity = qty;
        // One clock reading per operation: a trade carries the time its
        // incoming order entered, which a sweep of many orders would
        // otherwise pay a reading per fill for.
        trade.timestamp = in.timestamp;
        trade.aggressor_side = in.side;

        r.remaining -= qty;
        in.remaining -= qty;
        counters.trade_count += 1;
        counters.traded_volume += static_cast<uint64_t>(qty);

        bool level_gone = false;
        Level* level = &levels[side].back();
        level->total_quantity -= qty;
        if (r.remaining == 0) {
            level_gone = level->order_count == 1;
            unlink(side, level, slot);
        }

        if (r.remaining > 0) {
            r.status = OrderStatus::PartiallyFilled;
        } else {
            r.status = OrderStatus::Filled;
            index.erase(r.id);
            counters.orders_filled += 1;
            if (callbacks != nullptr) callbacks->on_order_filled(r);
            release_slot(slot);
        }
        in.status = in.remaining == 0 ? OrderStatus::Filled : OrderStatus::PartiallyFilled;

        if (callbacks != nullptr) callbacks->on_trade(trade);
        if (trades.empty()) trades.reserve(8);
        trades.push_back(trade);
        return level_gone;
    }

    // Cancels the live order in `slot` (in the index).
    void cancel(uint32_t slot) {
        Order& o = pool[slot].order;
        // Only limit orders rest; a market order stays registered without a
        // level, and its price (the extreme of the range) could name a limit
        // level it is not queued in.
        if (o.type == OrderType::Limit) {
            const int side = side_index(o.side);
            if (Level* level = find_level(side, o.price)) {
                level->total_quantity -= o.remaining;
                unlink(side, level, slot);
            }
        }
        o.status = OrderStatus::Cancelled;
        index.erase(o.id);
        counters.orders_cancelled += 1;
        if (callbacks != nullptr) callbacks->on_order_cancelled(o);
        release_slot(slot);
        report_bbo();
    }

    // Takes a slot and fills it as a new order with the next id.
    uint32_t new_order(Side side, OrderType type, int64_t price, int64_t quantity, Exchange exchange) {
        const uint32_t slot = take_slot();
        Slot& s = pool[slot];
        s.prev_slot = kNoSlot;
        s.next_slot = kNoSlot;
        Order& o = s.order;
        o.id = ++counters.next_order_id;
        o.price = price;
        o.quantity = quantity;
        o.remaining = quantity;
        o.timestamp = now_ns();
        o.prev_id = 0;
        o.next_id = 0;
        o.side = side;
        o.type = type;
        o.status = OrderStatus::New;
        o.exchange = exchange;
        o.symbol = symbol;
        return slot;
    }
};

OrderBook::OrderBook(const Symbol& symbol, OrderBookCallbacks* callbacks) : impl(new Impl(symbol, callbacks)) {}

OrderBook::~OrderBook() { delete impl; }

AddResult OrderBook::add_order(Side side, OrderType type, int64_t price, int64_t quantity, Exchange exchange) {
    AddResult result;
    Impl& b = *impl;
    switch (type) {
        case OrderType::Limit:
        case OrderType::Market:
        case OrderType::ImmediateOrCancel:
        case OrderType::FillOrKill:
            break;
        default:  // any other value, 4 included, is not an order type
            return result;
    }
    if (quantity <= 0 || (type == OrderType::Limit && price <= 0) || b.free_count() == 0) return result;

    const uint32_t slot = b.new_order(side, type, price, quantity, exchange);
    Order& o = b.pool[slot].order;
    if (type == OrderType::Market) {
        o.price = side == Side::Buy ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    if (type == OrderType::FillOrKill && !b.fill_or_kill_covered(o)) {
        b.release_slot(slot);  // the id stays consumed
        return result;
    }

    b.index.insert(o.id, slot);
    result.order_id = o.id;
    result.accepted = true;
    b.counters.orders_added += 1;

    b.match(slot, result.trades);

    if (o.remaining == 0) {
        o.status = OrderStatus::Filled;
        b.index.erase(o.id);
        b.counters.orders_filled += 1;
        if (b.callbacks != nullptr) b.callbacks->on_order_filled(o);
        b.release_slot(slot);
        b.report_bbo();
    } else if (type == OrderType::ImmediateOrCancel || type == OrderType::FillOrKill) {
        // The rest lapses: no cancel callback, the status stays as matching left it.
        b.index.erase(o.id);
        b.release_slot(slot);
        b.report_bbo();
    } else if (type == OrderType::Market) {
        // Registered but not resting until cancel_order or clear.
    } else {
        b.rest(slot);
        if (b.callbacks != nullptr) b.callbacks->on_order_added(o);
        b.report_bbo();
    }
    return result;
}

bool OrderBook::cancel_order(uint64_t id) {
    const uint32_t slot = impl->index.find(id);
    if (slot == kNoSlot) return false;
    impl->cancel(slot);
    return true;
}

AddResult OrderBook::modify_order(uint64_t id, int64_t new_price, int64_t new_quantity) {
    const uint32_t slot = impl->index.find(id);
    if (slot == kNoSlot) return AddResult{};
    const Order& o = impl->pool[slot].order;
    const Side side = o.side;
    const OrderType type = o.type;
    const Exchange exchange = o.exchange;
    impl->cancel(slot);
    return add_order(side, type, new_price, new_quantity, exchange);
}

bool OrderBook::set_level(Side side, int64_t price, int64_t quantity, Exchange exchange) {
    Impl& b = *impl;
    if (price <= 0 || quantity < 0) return false;
    const int s = side_index(side);
    // Cancelling the level's orders frees their slots, so only an absent
    // level needs a free slot up front.
    if (quantity > 0 && b.free_count() == 0 && b.find_level(s, price) == nullptr) return false;
    while (Level* level = b.find_level(s, price)) b.cancel(level->head);
    if (quantity > 0) {
        const uint32_t slot = b.new_order(side, OrderType::Limit, price, quantity, exchange);
        const Order& o = b.pool[slot].order;
        b.index.insert(o.id, slot);
        b.counters.orders_added += 1;
        b.rest(slot);
        if (b.callbacks != nullptr) b.callbacks->on_order_added(o);
        b.report_bbo();
    }
    return true;
}

namespace {

std::vector<OrderBook::DepthLevel> depth_of(const std::vector<Level>& v, int side, int levels) {
    if (levels < 0) throw std::length_error(BookMessages::kNegativeDepth);
    std::vector<OrderBook::DepthLevel> out;
    const std::size_t n = std::min(v.size(), static_cast<std::size_t>(levels));
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Level& level = v[v.size() - 1 - i];
        out.push_back({price_of(side, level.key), level.total_quantity, level.order_count});
    }
    return out;
}

}  // namespace

std::vector<OrderBook::DepthLevel> OrderBook::bid_depth(int levels) const {
    return depth_of(impl->levels[0], 0, levels);
}

std::vector<OrderBook::DepthLevel> OrderBook::ask_depth(int levels) const {
    return depth_of(impl->levels[1], 1, levels);
}

void OrderBook::clear() {
    Impl& b = *impl;
    b.levels[0].clear();
    b.levels[1].clear();
    b.index.clear();
    b.fresh = kPoolSize;
    b.released_count = 0;
    b.counters = Counters{};
    b.report_bbo();
}

const Symbol& OrderBook::symbol() const { return impl->symbol; }

const OrderBook::Counters& OrderBook::counters() const { return impl->counters; }

const Order* OrderBook::find_order(uint64_t id) const {
    const uint32_t slot = impl->index.find(id);
    return slot == kNoSlot ? nullptr : &impl->pool[slot].order;
}

std::size_t OrderBook::free_slot_count() const { return impl->free_count(); }

}  // namespace Book
