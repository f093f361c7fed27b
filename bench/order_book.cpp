// Order book benchmarks, compiled by bench/run_bench.py with -O2 against
// src/book/*.cpp. Each mode prints one JSON line.
//
//   order_book_bench b1 OPS SEED   replay of OPS book operations: the engine's
//                                  book beside a naive std::map/std::list/
//                                  std::unordered_map book doing the same matching
//   order_book_bench b2 MESSAGES   Binance depth messages (20 levels a side)
//                                  through MarketDataHandler::feed, beside
//                                  nlohmann::json + std::map, and the bare scan
//   order_book_bench b3 ORDERS     virtual and resident bytes of a handler
//                                  without books, and of one book
//
// Inputs are generated before any clock starts.

#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "book/market_data.hpp"
#include "book/order_book.hpp"

namespace {

using Book::Exchange;
using Book::OrderBook;
using Book::OrderType;
using Book::Side;
using Clock = std::chrono::steady_clock;

// Wall seconds from t0 on the steady clock; every timing in the file reads this one clock, apart
// from the rdtsc latency passes.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The steady clock's epoch is unspecified, so these stamps only compare with one another; the
// naive book stamps each incoming order with one.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- the naive book

// The same rules for limit orders (price-time priority, trades at the resting
// price, a remainder rests), written the usual way: a std::map of levels,
// each a std::list queue, and a std::unordered_map from id to the order.
class NaiveBook {
public:
    // remaining counts down as the order is filled, while price and timestamp stay as given at
    // add.
    struct Order {
        uint64_t id;
        Side side;
        int64_t price, remaining;
        int64_t timestamp;
    };
    // total is kept equal to the sum of remaining over the queue by match, rest and unlink;
    // generate_b1 reads it to size its crossing orders.
    struct Level {
        int64_t total = 0;
        std::list<Order> queue;
    };
    // side picks the map and price the level; it is a std::list iterator, which stays valid while
    // other orders of the same level are added or erased, so cancel can unlink in constant time.
    struct Where {
        Side side;
        int64_t price;
        std::list<Order>::iterator it;
    };

    // Bids sort descending and asks ascending, so begin() is the best level on either side.
    std::map<int64_t, Level, std::greater<int64_t>> bids;
    std::map<int64_t, Level> asks;
    // Holds only resting orders: an order leaves when fully filled or cancelled, and a fully
    // filled incoming order never enters.
    std::unordered_map<uint64_t, Where> index;
    // Ids are pre-incremented, so the first order is 1; generate_b1 predicts the next id as
    // next_id + 1.
    uint64_t next_id = 0, next_trade = 0;

    // Reserving this many buckets up front keeps the index from rehashing until it holds that many
    // resting orders.
    NaiveBook() { index.reserve(262144); }

    // Matches against the opposite side, then rests any remainder. Example: a buy of 10 at 100
    // against asks 99x4, 100x3, 101x5 trades 4 at 99 and 3 at 100, stops at 101, and rests 3 as a
    // bid at 100.
    std::vector<Book::Trade> add(Side side, int64_t price, int64_t quantity) {
        std::vector<Book::Trade> trades;
        Order in{++next_id, side, price, quantity, now_ns()};
        // A buy crosses when its price is at or above the ask level; a sell crosses when the bid
        // level is at or above its price.
        if (side == Side::Buy) match(asks, in, trades, [](int64_t lv, int64_t p) { return p >= lv; });
        else match(bids, in, trades, [](int64_t lv, int64_t p) { return lv >= p; });
        if (in.remaining > 0) {
            if (side == Side::Buy) rest(bids, in);
            else rest(asks, in);
        }
        return trades;
    }

    // Returns false for any id not resting, including one already filled or cancelled, so a second
    // cancel of the same id does nothing.
    bool cancel(uint64_t id) {
        auto w = index.find(id);
        if (w == index.end()) return false;
        if (w->second.side == Side::Buy) unlink(bids, w->second);
        else unlink(asks, w->second);
        index.erase(w);
        return true;
    }

private:
    // Levels are taken from begin(), best first, and orders within a level in arrival order; since
    // the map is ordered, the first level that does not cross ends the search.
    template <typename Map, typename Crosses>
    void match(Map& side, Order& in, std::vector<Book::Trade>& trades, Crosses crosses) {
        while (in.remaining > 0 && !side.empty()) {
            auto lv = side.begin();
            if (!crosses(lv->first, in.price)) break;
            auto& queue = lv->second.queue;
            while (in.remaining > 0 && !queue.empty()) {
                Order& r = queue.front();
                const int64_t q = std::min(r.remaining, in.remaining);
                // Reserving only on the first trade keeps an add that matches nothing free of
                // allocation.
                if (trades.empty()) trades.reserve(8);
                // Each trade is priced at the resting order's price and carries the incoming
                // order's timestamp and side.
                trades.push_back({++next_trade, r.id, in.id, r.price, q, in.timestamp, in.side});
                r.remaining -= q;
                in.remaining -= q;
                lv->second.total -= q;
                // The id is erased from the index before pop_front, because r refers to the list
                // element and is invalid once it is popped.
                if (r.remaining == 0) {
                    index.erase(r.id);
                    queue.pop_front();
                }
            }
            // An emptied level is erased so that begin() always names a level with orders; a level
            // left partly filled when the incoming order runs out stays.
            if (queue.empty()) side.erase(lv);
        }
    }

    template <typename Map>
    void rest(Map& side, const Order& in) {
        // operator[] creates the level on the first order at this price.
        Level& level = side[in.price];
        level.total += in.remaining;
        level.queue.push_back(in);
        // The iterator to the just-pushed back element is what cancel later hands to unlink.
        index.emplace(in.id, Where{in.side, in.price, std::prev(level.queue.end())});
    }

    template <typename Map>
    void unlink(Map& side, const Where& w) {
        auto lv = side.find(w.price);
        // The level total is reduced before the erase, since erasing invalidates w.it; the level
        // is assumed to exist because the index only names resting orders.
        lv->second.total -= w.it->remaining;
        lv->second.queue.erase(w.it);
        if (lv->second.queue.empty()) side.erase(lv);
    }
};

// ---------------------------------------------------------------- B1

struct Op {
    uint8_t kind;  // 0 add, 1 cancel
    Side side;
    int64_t price;
    int64_t quantity;
    // Set only for cancels: the id as the naive book numbered the order, which the engine replay
    // passes to cancel_order unchanged.
    uint64_t id;
};

// 70% limit adds near the touch around a random-walk reference price (never
// crossing the other side), 25% cancels of a live order picked at random, 5%
// crossing limit orders sized to take out the best levels. Generated by
// running a naive book alongside, so that every cancel names a live order.
std::vector<Op> generate_b1(std::size_t count, uint64_t seed, std::size_t* peak_live) {
    // A fixed seed gives the same operation list on every run.
    std::mt19937_64 rng(seed);
    NaiveBook book;
    // The vector gives a uniform random pick and pos gives constant-time removal by swapping with
    // the last element.
    std::vector<uint64_t> live;  // unordered; position of each id in `pos`
    std::unordered_map<uint64_t, std::size_t> pos;
    // Example: live [5, 8, 9], drop 5: live[0] becomes 9, pos[9] becomes 0, the back is popped
    // giving [9, 8], and 5 leaves pos; an id not in pos is ignored.
    auto drop = [&](uint64_t id) {
        auto it = pos.find(id);
        if (it == pos.end()) return;
        const std::size_t i = it->second;
        live[i] = live.back();
        pos[live[i]] = i;
        live.pop_back();
        // This erase must follow the reassignment: when id is the last element, live[i] is id
        // itself and the assignment recreates its entry.
        pos.erase(id);
    };
    std::vector<Op> ops;
    ops.reserve(count);
    int64_t ref = 1'000'000;
    *peak_live = 0;
    for (std::size_t n = 0; n < count; ++n) {
        // One draw in eight moves the reference price up or down by one tick.
        if (rng() % 8 == 0) ref += (rng() & 1) ? 1 : -1;
        // Below 25 cancels, 25 to 94 adds passively, 95 and up crosses; a cancel roll with nothing
        // live falls through to a passive add.
        const unsigned roll = static_cast<unsigned>(rng() % 100);
        const Side side = (rng() & 1) ? Side::Sell : Side::Buy;
        Op op{0, side, 0, 0, 0};
        if (roll < 25 && !live.empty()) {
            op.kind = 1;
            op.id = live[rng() % live.size()];
            // The cancel is applied to the naive book at once so later draws see the book as the
            // replay will.
            book.cancel(op.id);
            drop(op.id);
        } else {
            if (roll < 95) {
                // Offset 1 to 12 ticks from the reference, quantity 1 to 100.
                const int64_t offset = 1 + static_cast<int64_t>(rng() % 12);
                op.quantity = 1 + static_cast<int64_t>(rng() % 100);
                if (side == Side::Buy) {
                    op.price = ref - offset;
                    // Clamped one tick inside the best ask so a passive buy never crosses:
                    // reference 1,000,000 and offset 3 give 999,997, but with a best ask of
                    // 999,995 the price becomes 999,994.
                    if (!book.asks.empty()) op.price = std::min(op.price, book.asks.begin()->first - 1);
                } else {
                    op.price = ref + offset;
                    if (!book.bids.empty()) op.price = std::max(op.price, book.bids.begin()->first + 1);
                }
            } else {
                // Through the touch: the whole of the best one to three levels.
                const int levels = 1 + static_cast<int>(rng() % 3);
                // With the opposite side empty, the price stays one tick past the reference and
                // the quantity stays 0.
                int64_t quantity = 0, price = side == Side::Buy ? ref + 1 : ref - 1;
                int taken = 0;
                if (side == Side::Buy) {
                    // Sums the totals of up to `levels` best asks, leaving price at the worst one
                    // taken: asks 100x5 and 101x7 with two levels give a buy of 12 at 101, which
                    // clears both.
                    for (auto it = book.asks.begin(); it != book.asks.end() && taken < levels; ++it, ++taken) {
                        quantity += it->second.total;
                        price = it->first;
                    }
                } else {
                    for (auto it = book.bids.begin(); it != book.bids.end() && taken < levels; ++it, ++taken) {
                        quantity += it->second.total;
                        price = it->first;
                    }
                }
                op.price = price;
                // A zero total, from an empty opposite side, becomes one lot, which then rests.
                op.quantity = quantity > 0 ? quantity : 1;
            }
            // Read before add, since add pre-increments next_id.
            const uint64_t id = book.next_id + 1;
            for (const auto& t : book.add(side, op.price, op.quantity)) {
                // A resting order absent from the index after matching was fully filled and leaves
                // live; one partly filled is still indexed and stays.
                if (book.index.find(t.resting_order_id) == book.index.end()) drop(t.resting_order_id);
            }
            // The new order joins live only if a remainder rested.
            if (book.index.count(id)) {
                pos[id] = live.size();
                live.push_back(id);
            }
        }
        *peak_live = std::max(*peak_live, live.size());
        ops.push_back(op);
    }
    return ops;
}

// A checksum over every trade, so that both books are seen to do the same matching.
struct Sum {
    // value is an order-sensitive hash that wraps on unsigned overflow; both books agree only when
    // they produce the same trades, with the same ids, in the same order.
    uint64_t trades = 0, value = 0;
    void add(const Book::Trade& t) {
        trades += 1;
        value = value * 31 + t.trade_id * 7 + t.resting_order_id * 3 + t.incoming_order_id +
                static_cast<uint64_t>(t.price) * 11 + static_cast<uint64_t>(t.quantity);
    }
};

inline uint64_t ticks() {
    // The fences keep rdtsc from running before earlier instructions finish or after later ones
    // start, so the reading brackets the operation.
    _mm_lfence();
    const uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
}

struct Pass {
    double seconds = 0;
    Sum sum;
};

// Throughput: the whole replay under one pair of clock readings.
template <typename Run>
Pass timed_pass(Run&& run) {
    // The each passed in just runs the operation; returning the checksum keeps the matching's
    // results in use.
    Pass p;
    const auto t0 = Clock::now();
    p.sum = run([](auto&& op) { op(); });
    p.seconds = seconds_since(t0);
    return p;
}

// Latency: the replay again on a fresh book, each operation between two
// fenced rdtsc readings, cycles kept in a preallocated array.
template <typename Run>
std::vector<uint32_t> latency_pass(Run&& run, std::size_t count) {
    std::vector<uint32_t> cycles;
    // Reserving for every operation keeps the push_back from reallocating during the replay.
    cycles.reserve(count);
    run([&cycles](auto&& op) {
        const uint64_t a = ticks();
        op();
        const uint64_t b = ticks();
        // Clamped to 32 bits: a gap over about 4.29e9 cycles, such as a long preemption, is
        // recorded as UINT32_MAX.
        cycles.push_back(static_cast<uint32_t>(std::min<uint64_t>(b - a, UINT32_MAX)));
    });
    return cycles;
}

// k = floor(q * (n - 1)): q = 1.0 picks the maximum, q = 0.5 over 10 values picks the fifth
// smallest. nth_element reorders v, and v must not be empty.
double percentile(std::vector<uint32_t>& v, double q) {
    const std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// rdtsc ticks per nanosecond, measured against the steady clock.
double ticks_per_ns() {
    const auto t0 = Clock::now();
    const uint64_t c0 = ticks();
    // Busy-waits 0.2 s, then divides the tick delta by the elapsed nanoseconds.
    while (seconds_since(t0) < 0.2) {
    }
    const uint64_t c1 = ticks();
    return static_cast<double>(c1 - c0) / (seconds_since(t0) * 1e9);
}

// The empty pair of readings, subtracted from nothing: reported beside.
double empty_cycles() {
    // The median over 100,000 back-to-back pairs of readings.
    std::vector<uint32_t> v(100000);
    for (auto& x : v) {
        const uint64_t a = ticks();
        const uint64_t b = ticks();
        x = static_cast<uint32_t>(b - a);
    }
    return percentile(v, 0.5);
}

int run_b1(std::size_t count, uint64_t seed) {
    std::size_t peak = 0;
    // Generation, which runs its own naive book, is timed apart from the replays.
    const auto g0 = Clock::now();
    const std::vector<Op> ops = generate_b1(count, seed, &peak);
    const double generate_s = seconds_since(g0);

    // Each call builds a fresh book, so every pass replays the same ops from empty; only adds
    // yield trades for the checksum.
    auto engine_run = [&](auto&& each) {
        auto book = std::make_unique<OrderBook>(Book::Symbol("b1"), nullptr);
        Sum sum;
        for (const Op& op : ops) {
            each([&] {
                if (op.kind == 1) {
                    book->cancel_order(op.id);
                } else {
                    for (const auto& t : book->add_order(op.side, OrderType::Limit, op.price, op.quantity,
                                                         Exchange::Binance).trades)
                        sum.add(t);
                }
            });
        }
        return sum;
    };
    auto naive_run = [&](auto&& each) {
        auto book = std::make_unique<NaiveBook>();
        Sum sum;
        for (const Op& op : ops) {
            each([&] {
                if (op.kind == 1) {
                    book->cancel(op.id);
                } else {
                    for (const auto& t : book->add(op.side, op.price, op.quantity)) sum.add(t);
                }
            });
        }
        return sum;
    };

    // Throughput passes first, then latency passes, each on a fresh book.
    const Pass engine = timed_pass(engine_run);
    const Pass naive = timed_pass(naive_run);
    // The latency passes rerun the same lambdas with each operation between two tick readings.
    std::vector<uint32_t> engine_cycles = latency_pass(engine_run, count);
    std::vector<uint32_t> naive_cycles = latency_pass(naive_run, count);
    // Measured after the passes; cycles are converted to nanoseconds by dividing by it.
    const double tpn = ticks_per_ns();
    // Reported beside the percentiles, not subtracted from them.
    const double overhead = empty_cycles() / tpn;

    // same_trades is true only when both the trade counts and the hashes match; the percentile
    // calls reorder the cycle vectors, which nothing after needs in order.
    std::printf(
        "{\"ops\": %zu, \"seed\": %" PRIu64 ", \"peak_live\": %zu, \"generate_s\": %.3f, "
        "\"engine_s\": %.6f, \"naive_s\": %.6f, \"trades\": %" PRIu64 ", \"same_trades\": %s, "
        "\"engine_p50_ns\": %.1f, \"engine_p99_ns\": %.1f, \"engine_p999_ns\": %.1f, \"engine_max_ns\": %.1f, "
        "\"naive_p50_ns\": %.1f, \"naive_p99_ns\": %.1f, \"naive_p999_ns\": %.1f, "
        "\"ticks_per_ns\": %.4f, \"timer_overhead_ns\": %.1f}\n",
        count, seed, peak, generate_s, engine.seconds, naive.seconds, engine.sum.trades,
        engine.sum.trades == naive.sum.trades && engine.sum.value == naive.sum.value ? "true" : "false",
        percentile(engine_cycles, 0.5) / tpn, percentile(engine_cycles, 0.99) / tpn,
        percentile(engine_cycles, 0.999) / tpn, percentile(engine_cycles, 1.0) / tpn,
        percentile(naive_cycles, 0.5) / tpn, percentile(naive_cycles, 0.99) / tpn,
        percentile(naive_cycles, 0.999) / tpn, tpn, overhead);
    return 0;
}

// ---------------------------------------------------------------- B2

constexpr int kLevelsPerSide = 20;

// Depth updates as Binance sends them: 20 bids below and 20 asks above a
// drifting mid, prices with two decimals, quantities with eight; one level
// in ten is a removal (quantity 0.00000000).
std::vector<std::string> generate_b2(std::size_t count, uint64_t seed) {
    // run_b2 passes a fixed seed, so every run feeds the same messages.
    std::mt19937_64 rng(seed);
    std::vector<std::string> out;
    out.reserve(count);
    // Example: 2,712,345 hundredths prints as 27123.45.
    int64_t mid = 2'712'345;  // hundredths
    uint64_t update = 1000;
    char number[64];
    for (std::size_t n = 0; n < count; ++n) {
        // The mid moves by -1, 0 or +1 hundredth per message.
        mid += static_cast<int64_t>(rng() % 3) - 1;
        // U and u span 40 update ids and update then advances by 40, so each message's U is one
        // past the previous u.
        std::string m = "{\"e\":\"depthUpdate\",\"E\":1700000000000,\"s\":\"BTCUSDT\",\"U\":" +
                        std::to_string(update + 1) + ",\"u\":" + std::to_string(update + 40) + ",\"b\":[";
        update += 40;
        for (int side = 0; side < 2; ++side) {
            for (int i = 0; i < kLevelsPerSide; ++i) {
                // Offsets of 1 to 60 hundredths, so a message can name the same price more than
                // once.
                const int64_t offset = 1 + static_cast<int64_t>(rng() % 60);
                const int64_t price = side == 0 ? mid - offset : mid + offset;
                const bool removal = rng() % 10 == 0;
                // Quantities in units of 1e-8: 1 to 500,000,000, that is up to 5.00000000; a
                // removal is 0.
                const uint64_t qty = removal ? 0 : 1 + rng() % 500'000'000;
                // Example: price 2,712,340 and quantity 123,456,789 print as
                // ["27123.40","1.23456789"], with a leading comma after the first level.
                std::snprintf(number, sizeof number, "%s[\"%" PRId64 ".%02" PRId64 "\",\"%" PRIu64 ".%08" PRIu64 "\"]",
                              i ? "," : "", price / 100, price % 100, qty / 100000000, qty % 100000000);
                m += number;
            }
            // After the bids the array closes and the asks open; after the asks the object closes.
            m += side == 0 ? "],\"a\":[" : "]}";
        }
        out.push_back(std::move(m));
    }
    return out;
}

int run_b2(std::size_t count) {
    const std::vector<std::string> messages = generate_b2(count, 42);
    std::size_t bytes = 0;
    for (const auto& m : messages) bytes += m.size();
    const Book::Symbol symbol("btcusdt");

    // Engine: feed through the handler into the book (set_level per level).
    auto engine_pass = [&]() {
        Book::MarketDataHandler handler;
        auto adapter = std::make_unique<Book::BinanceAdapter>();
        adapter->symbol = symbol;
        handler.register_adapter(std::move(adapter), symbol);
        // Creates the book and reads it once so that creation falls outside the timed loop.
        handler.get_or_create_book(Exchange::Binance, symbol)->bid_depth(1);  // touch before timing
        const auto t0 = Clock::now();
        for (const auto& m : messages) handler.feed(Exchange::Binance, symbol, m.data(), m.size());
        const double s = seconds_since(t0);
        const OrderBook* book = handler.find_book(Exchange::Binance, symbol);
        // The count of levels left in the book, compared with the baseline's count for same_book.
        return std::make_pair(s, book->bid_depth(1000).size() + book->ask_depth(1000).size());
    };

    // Baseline: nlohmann::json parse, then each level set or erased in a
    // std::map<price, quantity> per side.
    auto json_pass = [&]() {
        std::map<int64_t, int64_t, std::greater<int64_t>> bids;
        std::map<int64_t, int64_t> asks;
        auto apply = [](auto& side, const nlohmann::json& levels) {
            for (const auto& level : levels) {
                // Prices and quantities are scaled by 1e8 and rounded to nearest; a zero quantity
                // erases the level.
                const auto price = static_cast<int64_t>(std::strtod(level[0].get_ref<const std::string&>().c_str(),
                                                                    nullptr) * 1e8 + 0.5);
                const auto qty = static_cast<int64_t>(std::strtod(level[1].get_ref<const std::string&>().c_str(),
                                                                  nullptr) * 1e8 + 0.5);
                if (qty == 0) side.erase(price);
                else side[price] = qty;
            }
        };
        const auto t0 = Clock::now();
        for (const auto& m : messages) {
            const nlohmann::json j = nlohmann::json::parse(m);
            apply(bids, j["b"]);
            apply(asks, j["a"]);
        }
        const double s = seconds_since(t0);
        return std::make_pair(s, bids.size() + asks.size());
    };

    // The adapter's JSON read alone, its callback only counting.
    auto scan_pass = [&]() {
        Book::BinanceAdapter adapter;
        std::size_t levels = 0;
        // The callback counts one per level message, giving scan_levels.
        adapter.callback = [&levels](const Book::MarketDataMsg&) { ++levels; };
        const auto t0 = Clock::now();
        for (const auto& m : messages) adapter.on_message(m.data(), m.size());
        return std::make_pair(seconds_since(t0), levels);
    };

    // One untimed run of each before the timed pair.
    engine_pass();  // warm-up
    json_pass();
    const auto engine = engine_pass();
    const auto json = json_pass();
    const auto scan = scan_pass();
    // levels is count times 40 by construction, not counted.
    std::printf("{\"messages\": %zu, \"levels\": %zu, \"bytes\": %zu, \"engine_s\": %.6f, \"json_s\": %.6f, "
                "\"scan_s\": %.6f, \"scan_levels\": %zu, \"same_book\": %s}\n",
                count, count * 2 * kLevelsPerSide, bytes, engine.first, json.first, scan.first, scan.second,
                engine.second == json.second ? "true" : "false");
    return 0;
}

// ---------------------------------------------------------------- B3

// VmSize and VmRSS of this process, in bytes.
std::pair<long, long> memory() {
    // Lines read like "VmRSS:   12345 kB": atol skips the spaces and stops at " kB", and the kB
    // figure is multiplied by 1024.
    std::ifstream in("/proc/self/status");
    std::string line;
    long size = 0, rss = 0;
    while (std::getline(in, line)) {
        // rfind at position 0 tests for the prefix only.
        if (line.rfind("VmSize:", 0) == 0) size = std::atol(line.c_str() + 7) * 1024;
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6) * 1024;
    }
    return {size, rss};
}

int run_b3(std::size_t orders) {
    // A snapshot at each step: start, handler made, book made, filled, cleared, destroyed.
    const auto start = memory();
    auto handler = std::make_unique<Book::MarketDataHandler>();
    const auto with_handler = memory();
    // True when a new handler holds no book for this pair before one is asked for.
    const bool no_book = handler->find_book(Exchange::Binance, Book::Symbol("btcusdt")) == nullptr;

    // The book is built standalone, outside the handler.
    auto book = std::make_unique<OrderBook>(Book::Symbol("btcusdt"), nullptr);
    const auto built = memory();
    std::mt19937_64 rng(3);
    for (std::size_t i = 0; i < orders; ++i) {
        // Even i buy at 99,800 to 99,999 and odd i sell at 100,001 to 100,200, so no order crosses
        // and every one rests.
        const bool buy = (i & 1) == 0;
        const int64_t offset = 1 + static_cast<int64_t>(rng() % 200);
        book->add_order(buy ? Side::Buy : Side::Sell, OrderType::Limit, buy ? 100000 - offset : 100000 + offset,
                        1 + static_cast<int64_t>(rng() % 100), Exchange::Binance);
    }
    const auto filled = memory();
    // Live orders as the pool's size less its free slots.
    const std::size_t live = OrderBook::kPoolSize - book->free_slot_count();
    book->clear();
    const auto cleared = memory();
    book.reset();
    const auto destroyed = memory();

    std::printf("{\"orders\": %zu, \"live\": %zu, \"no_book\": %s, \"order_bytes\": %zu, "
                "\"start_size\": %ld, \"start_rss\": %ld, \"handler_size\": %ld, \"handler_rss\": %ld, "
                "\"built_size\": %ld, \"built_rss\": %ld, \"filled_size\": %ld, \"filled_rss\": %ld, "
                "\"cleared_size\": %ld, \"cleared_rss\": %ld, \"destroyed_size\": %ld, \"destroyed_rss\": %ld}\n",
                orders, live, no_book ? "true" : "false", sizeof(Book::Order), start.first, start.second,
                with_handler.first, with_handler.second, built.first, built.second, filled.first, filled.second,
                cleared.first, cleared.second, destroyed.first, destroyed.second);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef NDEBUG
    // A warning on stderr when the build leaves assertions enabled.
    std::fprintf(stderr, "WARNING: assertions are enabled\n");
#endif
    const std::string mode = argc > 1 ? argv[1] : "";
    // Missing arguments take the fallback; a non-numeric one parses as 0.
    const auto arg = [&](int i, uint64_t fallback) { return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback; };
    if (mode == "b1") return run_b1(arg(2, 10'000'000), arg(3, 1));
    if (mode == "b2") return run_b2(arg(2, 100'000));
    if (mode == "b3") return run_b3(arg(2, 100'000));
    // Any other mode prints usage and exits with 2.
    std::fprintf(stderr, "usage: %s b1 [OPS [SEED]] | b2 [MESSAGES] | b3 [ORDERS]\n", argv[0]);
    return 2;
}
