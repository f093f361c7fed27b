// Order book: operation sequences against the trades, results, callbacks,
// depth and counters they must give; the slot stack and the pool's limit;
// and a randomized run against a plain std::map + std::deque model.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "book/order_book.hpp"
#include "book/order_index.hpp"

namespace {

using Book::AddResult;
using Book::Exchange;
using Book::OrderBook;
using Book::OrderStatus;
using Book::OrderType;
using Book::Side;

// Largest int64 price. The cases expect a market buy to be registered at this price, and they also
// use it as a legal limit price at the very top of the range.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The model refuses any type above 3, so this value is used to check that the book refuses an
// out-of-range order type without giving it an id or letting it match.
constexpr auto kBadType = static_cast<OrderType>(4);

const char* sideName(Side s) { return s == Side::Buy ? "B" : "S"; }

// Maps each status to the short word the expected callback strings use; "?" covers values outside
// the four enumerators.
const char* statusName(OrderStatus s) {
    switch (s) {
        case OrderStatus::New: return "New";
        case OrderStatus::PartiallyFilled: return "Partial";
        case OrderStatus::Filled: return "Filled";
        case OrderStatus::Cancelled: return "Cancelled";
    }
    return "?";
}

// Every callback as one line, in call order.
class Recorder : public Book::OrderBookCallbacks {
public:
    // The parameterized test clears this before each operation, so after a scenario it holds only
    // the callbacks of the final operation.
    std::vector<std::string> events;

    // Each trade renders as "trade <id> r<resting id> i<incoming id> <price>x<quantity> <aggressor
    // side>", which is how the expected strings spell it.
    void on_trade(const Book::Trade& t) override {
        events.push_back("trade " + std::to_string(t.trade_id) + " r" + std::to_string(t.resting_order_id) + " i" +
                         std::to_string(t.incoming_order_id) + " " + std::to_string(t.price) + "x" +
                         std::to_string(t.quantity) + " " + sideName(t.aggressor_side));
    }
    // Best bid and best ask as price x quantity. An empty side renders as 0x0, as in "bbo
    // 0x0|99x2".
    void on_bbo_update(const Book::BBO& b) override {
        events.push_back("bbo " + std::to_string(b.bid_price) + "x" + std::to_string(b.bid_quantity) + "|" +
                         std::to_string(b.ask_price) + "x" + std::to_string(b.ask_quantity));
    }
    void on_order_added(const Book::Order& o) override { events.push_back("added " + order(o)); }
    void on_order_cancelled(const Book::Order& o) override { events.push_back("cancelled " + order(o)); }
    void on_order_filled(const Book::Order& o) override { events.push_back("filled " + order(o)); }

private:
    // Shared format for the added, cancelled and filled callbacks: id, side, price, remaining
    // quantity and status. This shows whether an order left partly or fully filled.
    static std::string order(const Book::Order& o) {
        return std::to_string(o.id) + " " + sideName(o.side) + " " + std::to_string(o.price) + " rem" +
               std::to_string(o.remaining) + " " + statusName(o.status);
    }
};

std::string render(const AddResult& r) {
    // A refusal must come with order id 0 and no trades. Anything else renders as "refused?!", so
    // a refused result that still carries an id or trades fails the string comparison.
    if (!r.accepted) return r.order_id == 0 && r.trades.empty() ? "refused" : "refused?!";
    // An accepted result renders as "id=N" followed by one token per trade, in the order the book
    // reported them, for example " t1:r1/i3@99x3B".
    std::string out = "id=" + std::to_string(r.order_id);
    for (const auto& t : r.trades) {
        out += " t" + std::to_string(t.trade_id) + ":r" + std::to_string(t.resting_order_id) + "/i" +
               std::to_string(t.incoming_order_id) + "@" + std::to_string(t.price) + "x" +
               std::to_string(t.quantity) + sideName(t.aggressor_side);
    }
    return out;
}

// Each level becomes " <price>x<quantity>(<order count>)". An empty side gives an empty string, so
// the depth line reads "bids | asks" when both sides are empty.
std::string renderSide(const std::vector<OrderBook::DepthLevel>& levels) {
    std::string out;
    for (const auto& l : levels) {
        out += " " + std::to_string(l.price) + "x" + std::to_string(l.quantity) + "(" +
               std::to_string(l.order_count) + ")";
    }
    return out;
}

std::string renderDepth(const OrderBook& book) {
    // Asks up to 100 levels per side, far more than any scenario builds, so the string shows the
    // whole book.
    return "bids" + renderSide(book.bid_depth(100)) + " | asks" + renderSide(book.ask_depth(100));
}

// Writes every counter in a fixed order, so one string comparison checks all of them.
// next_order_id and next_trade_id hold the last ids handed out, and are 0 on a fresh or cleared
// book.
std::string renderCounters(const OrderBook& book) {
    const auto& c = book.counters();
    std::ostringstream out;
    out << "ids=" << c.next_order_id << " trade_ids=" << c.next_trade_id << " added=" << c.orders_added
        << " cancelled=" << c.orders_cancelled << " filled=" << c.orders_filled << " trades=" << c.trade_count
        << " volume=" << c.traded_volume;
    return out.str();
}

// One operation of a scenario.
struct Op {
    // The kind picks which book call apply makes; the other fields are read only by the kinds that
    // need them.
    enum Kind { Add, Cancel, Modify, SetLevel, Clear } kind;
    Side side = Side::Buy;
    OrderType type = OrderType::Limit;
    int64_t price = 0;
    int64_t quantity = 0;
    uint64_t id = 0;
};

// Adds carry no id; the book assigns one and the result string shows it.
Op add(Side s, OrderType t, int64_t p, int64_t q) { return {Op::Add, s, t, p, q, 0}; }
Op buy(int64_t p, int64_t q) { return add(Side::Buy, OrderType::Limit, p, q); }
Op sell(int64_t p, int64_t q) { return add(Side::Sell, OrderType::Limit, p, q); }
// Cancel uses only the id; the side, type, price and quantity fields are ignored.
Op cancel(uint64_t id) { return {Op::Cancel, Side::Buy, OrderType::Limit, 0, 0, id}; }
// The side field is ignored. The book keeps the order's own side, which the model mirrors by
// re-adding with the old side and type.
Op modify(uint64_t id, int64_t p, int64_t q) { return {Op::Modify, Side::Buy, OrderType::Limit, p, q, id}; }
Op level(Side s, int64_t p, int64_t q) { return {Op::SetLevel, s, OrderType::Limit, p, q, 0}; }
// Clear leaves every other field at its default.
Op clearBook() { return {Op::Clear}; }

// Turns one operation into the string a case expects: a rendered AddResult for add and modify,
// "true"/"false" for cancel and set_level, and "-" for clear. Every add and level uses the same
// exchange value.
std::string apply(OrderBook& book, const Op& op) {
    switch (op.kind) {
        case Op::Add: return render(book.add_order(op.side, op.type, op.price, op.quantity, Exchange::Binance));
        case Op::Cancel: return book.cancel_order(op.id) ? "true" : "false";
        case Op::Modify: return render(book.modify_order(op.id, op.price, op.quantity));
        // set_level places its quantity as one resting limit order and never matches, even when
        // the price crosses the other side (see SetLevelDoesNotMatchWhenItCrosses).
        case Op::SetLevel: return book.set_level(op.side, op.price, op.quantity, Exchange::Binance) ? "true" : "false";
        case Op::Clear: book.clear(); return "-";
    }
    return "?";
}

// One scenario: a list of operations, with the outcome of each and the state of the book after the
// last one.
struct BookCase {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::string> results;      // one per operation
    std::vector<std::string> lastEvents;   // callbacks of the last operation
    std::string depth;                     // after the last operation
    std::string counters;                  // after the last operation
};

class BookCases : public testing::TestWithParam<BookCase> {};

// Runs the operations in order, collecting one result string per operation and leaving the
// recorder with only the final operation's callbacks. Then it compares results, those callbacks,
// full depth and all counters.
TEST_P(BookCases, ResultsCallbacksDepthAndCounters) {
    const BookCase& c = GetParam();
    Recorder recorder;
    // The recorder is declared before the book, so it is destroyed after it and outlives every
    // callback the book can make.
    OrderBook book(Book::Symbol("btcusdt"), &recorder);
    std::vector<std::string> results;
    for (const Op& op : c.ops) {
        recorder.events.clear();
        results.push_back(apply(book, op));
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(recorder.events, c.lastEvents);
    EXPECT_EQ(renderDepth(book), c.depth);
    EXPECT_EQ(renderCounters(book), c.counters);
}

// Short names for sides inside the case table.
const Side B = Side::Buy;
const Side S = Side::Sell;

// Callback order shown by the cases: each resting order that fills reports "filled" just before
// its trade. A partial resting fill reports only the trade. The incoming order then reports filled
// or added, and one bbo follows. Cancels each report their own bbo at once. Example: sells 99x3
// (id 1) and 99x4 (id 2), then buy 100x5 (id 3). Id 1 fills first for 3 at 99, id 2 gives the
// other 2 at 99, and the book is left with asks 99x2.
const BookCase kBookCases[] = {
    {"PriceTimePriorityAtOneLevel",
     {sell(99, 3), sell(99, 4), buy(100, 5)},
     {"id=1", "id=2", "id=3 t1:r1/i3@99x3B t2:r2/i3@99x2B"},
     {"filled 1 S 99 rem0 Filled", "trade 1 r1 i3 99x3 B", "trade 2 r2 i3 99x2 B", "filled 3 B 100 rem0 Filled",
      "bbo 0x0|99x2"},
     "bids | asks 99x2(1)",
     "ids=3 trade_ids=2 added=3 cancelled=0 filled=2 trades=2 volume=5"},
    {"SellSweepsBidsBestFirstAtRestingPrices",
     {buy(99, 4), buy(100, 3), sell(98, 5)},
     {"id=1", "id=2", "id=3 t1:r2/i3@100x3S t2:r1/i3@99x2S"},
     {"filled 2 B 100 rem0 Filled", "trade 1 r2 i3 100x3 S", "trade 2 r1 i3 99x2 S", "filled 3 S 98 rem0 Filled",
      "bbo 99x2|0x0"},
     "bids 99x2(1) | asks",
     "ids=3 trade_ids=2 added=3 cancelled=0 filled=2 trades=2 volume=5"},
    {"NotCrossingRestsThenReportsBbo",
     {sell(101, 3), buy(100, 5)},
     {"id=1", "id=2"},
     {"added 2 B 100 rem5 New", "bbo 100x5|101x3"},
     "bids 100x5(1) | asks 101x3(1)",
     "ids=2 trade_ids=0 added=2 cancelled=0 filled=0 trades=0 volume=0"},
    {"PartlyFilledLimitRestsItsRemainder",
     {sell(99, 4), sell(101, 3), buy(100, 10)},
     {"id=1", "id=2", "id=3 t1:r1/i3@99x4B"},
     {"filled 1 S 99 rem0 Filled", "trade 1 r1 i3 99x4 B", "added 3 B 100 rem6 Partial", "bbo 100x6|101x3"},
     "bids 100x6(1) | asks 101x3(1)",
     "ids=3 trade_ids=1 added=3 cancelled=0 filled=1 trades=1 volume=4"},
    {"RestingOrderPartlyFilledKeepsItsPlace",
     {sell(99, 10), sell(99, 2), buy(99, 4)},
     {"id=1", "id=2", "id=3 t1:r1/i3@99x4B"},
     {"trade 1 r1 i3 99x4 B", "filled 3 B 99 rem0 Filled", "bbo 0x0|99x8"},
     "bids | asks 99x8(2)",
     "ids=3 trade_ids=1 added=3 cancelled=0 filled=1 trades=1 volume=4"},
    {"RefusedInputsConsumeNoId",
     {buy(0, 5), buy(-1, 5), buy(100, 0), sell(100, -3), add(B, OrderType::Market, 0, 0),
      add(B, kBadType, 100, 5), add(B, static_cast<OrderType>(255), 100, 5), buy(100, 5)},
     {"refused", "refused", "refused", "refused", "refused", "refused", "refused", "id=1"},
     {"added 1 B 100 rem5 New", "bbo 100x5|0x0"},
     "bids 100x5(1) | asks",
     "ids=1 trade_ids=0 added=1 cancelled=0 filled=0 trades=0 volume=0"},
    {"TypeFourDoesNotMatchACrossingOrder",
     {sell(99, 5), add(B, kBadType, 100, 5), buy(98, 1)},
     {"id=1", "refused", "id=2"},
     {"added 2 B 98 rem1 New", "bbo 98x1|99x5"},
     "bids 98x1(1) | asks 99x5(1)",
     "ids=2 trade_ids=0 added=2 cancelled=0 filled=0 trades=0 volume=0"},
    {"FillOrKillShortfallRefusedAndItsIdSkipped",
     {sell(99, 4), sell(100, 5), sell(101, 50), add(B, OrderType::FillOrKill, 100, 10), buy(90, 1)},
     {"id=1", "id=2", "id=3", "refused", "id=5"},
     {"added 5 B 90 rem1 New", "bbo 90x1|99x4"},
     "bids 90x1(1) | asks 99x4(1) 100x5(1) 101x50(1)",
     "ids=5 trade_ids=0 added=4 cancelled=0 filled=0 trades=0 volume=0"},
    {"FillOrKillCoveredFillsAcrossLevels",
     {sell(99, 4), sell(100, 5), add(B, OrderType::FillOrKill, 100, 9)},
     {"id=1", "id=2", "id=3 t1:r1/i3@99x4B t2:r2/i3@100x5B"},
     {"filled 1 S 99 rem0 Filled", "trade 1 r1 i3 99x4 B", "filled 2 S 100 rem0 Filled", "trade 2 r2 i3 100x5 B",
      "filled 3 B 100 rem0 Filled", "bbo 0x0|0x0"},
     "bids | asks",
     "ids=3 trade_ids=2 added=3 cancelled=0 filled=3 trades=2 volume=9"},
    {"FillOrKillSellCountsOnlyBidsAtOrAboveItsPrice",
     {buy(100, 5), buy(98, 5), add(S, OrderType::FillOrKill, 99, 6)},
     {"id=1", "id=2", "refused"},
     {},
     "bids 100x5(1) 98x5(1) | asks",
     "ids=3 trade_ids=0 added=2 cancelled=0 filled=0 trades=0 volume=0"},
    {"ImmediateOrCancelRemainderLapsesWithoutCancelCallback",
     {sell(99, 4), add(B, OrderType::ImmediateOrCancel, 100, 10)},
     {"id=1", "id=2 t1:r1/i2@99x4B"},
     {"filled 1 S 99 rem0 Filled", "trade 1 r1 i2 99x4 B", "bbo 0x0|0x0"},
     "bids | asks",
     "ids=2 trade_ids=1 added=2 cancelled=0 filled=1 trades=1 volume=4"},
    {"ImmediateOrCancelWithNothingToTradeLeavesNothing",
     {buy(100, 1), add(S, OrderType::ImmediateOrCancel, 101, 3)},
     {"id=1", "id=2"},
     {"bbo 100x1|0x0"},
     "bids 100x1(1) | asks",
     "ids=2 trade_ids=0 added=2 cancelled=0 filled=0 trades=0 volume=0"},
    {"MarketBuyOnEmptyAsksRegisteredWithoutReport",
     {add(B, OrderType::Market, 0, 5)},
     {"id=1"},
     {},
     "bids | asks",
     "ids=1 trade_ids=0 added=1 cancelled=0 filled=0 trades=0 volume=0"},
    {"MarketBuyThenCancelled",
     {add(B, OrderType::Market, 0, 5), cancel(1)},
     {"id=1", "true"},
     {"cancelled 1 B " + std::to_string(kMax) + " rem5 Cancelled", "bbo 0x0|0x0"},
     "bids | asks",
     "ids=1 trade_ids=0 added=1 cancelled=1 filled=0 trades=0 volume=0"},
    {"MarketBuyPartlyFilledStaysRegisteredAndDoesNotMatchLaterAsks",
     {sell(99, 3), add(B, OrderType::Market, 0, 5), sell(98, 2)},
     {"id=1", "id=2 t1:r1/i2@99x3B", "id=3"},
     {"added 3 S 98 rem2 New", "bbo 0x0|98x2"},
     "bids | asks 98x2(1)",
     "ids=3 trade_ids=1 added=3 cancelled=0 filled=1 trades=1 volume=3"},
    {"MarketSellSweepsEveryBidLevel",
     {buy(1, 2), buy(kMax, 3), add(S, OrderType::Market, 0, 5)},
     {"id=1", "id=2", "id=3 t1:r2/i3@" + std::to_string(kMax) + "x3S t2:r1/i3@1x2S"},
     {"filled 2 B " + std::to_string(kMax) + " rem0 Filled", "trade 1 r2 i3 " + std::to_string(kMax) + "x3 S",
      "filled 1 B 1 rem0 Filled", "trade 2 r1 i3 1x2 S", "filled 3 S " +
      std::to_string(std::numeric_limits<int64_t>::min()) + " rem0 Filled", "bbo 0x0|0x0"},
     "bids | asks",
     "ids=3 trade_ids=2 added=3 cancelled=0 filled=3 trades=2 volume=5"},
    {"CancelTwiceTrueThenFalse",
     {buy(100, 5), buy(100, 2), cancel(1), cancel(1)},
     {"id=1", "id=2", "true", "false"},
     {},
     "bids 100x2(1) | asks",
     "ids=2 trade_ids=0 added=2 cancelled=1 filled=0 trades=0 volume=0"},
    {"CancelReportsTheLevelThatRemains",
     {buy(100, 5), buy(100, 2), buy(99, 1), cancel(1)},
     {"id=1", "id=2", "id=3", "true"},
     {"cancelled 1 B 100 rem5 Cancelled", "bbo 100x2|0x0"},
     "bids 100x2(1) 99x1(1) | asks",
     "ids=3 trade_ids=0 added=3 cancelled=1 filled=0 trades=0 volume=0"},
    {"CancelUnknownAndFilledIds",
     {sell(99, 1), buy(99, 1), cancel(1), cancel(2), cancel(0), cancel(77)},
     {"id=1", "id=2 t1:r1/i2@99x1B", "false", "false", "false", "false"},
     {},
     "bids | asks",
     "ids=2 trade_ids=1 added=2 cancelled=0 filled=2 trades=1 volume=1"},
    {"ClearResetsIdsCountersAndBbo",
     {buy(100, 5), sell(101, 3), sell(100, 1), clearBook()},
     {"id=1", "id=2", "id=3 t1:r1/i3@100x1S", "-"},
     {"bbo 0x0|0x0"},
     "bids | asks",
     "ids=0 trade_ids=0 added=0 cancelled=0 filled=0 trades=0 volume=0"},
    {"AfterClearIdsStartAtOne",
     {buy(100, 5), add(B, OrderType::Market, 0, 1), clearBook(), cancel(1), cancel(2), sell(105, 2)},
     {"id=1", "id=2", "-", "false", "false", "id=1"},
     {"added 1 S 105 rem2 New", "bbo 0x0|105x2"},
     "bids | asks 105x2(1)",
     "ids=1 trade_ids=0 added=1 cancelled=0 filled=0 trades=0 volume=0"},
    {"ModifyGetsANewIdAndLosesPriority",
     {buy(100, 5), buy(100, 3), modify(1, 100, 5), sell(100, 4)},
     {"id=1", "id=2", "id=3", "id=4 t1:r2/i4@100x3S t2:r3/i4@100x1S"},
     {"filled 2 B 100 rem0 Filled", "trade 1 r2 i4 100x3 S", "trade 2 r3 i4 100x1 S", "filled 4 S 100 rem0 Filled",
      "bbo 100x4|0x0"},
     "bids 100x4(1) | asks",
     "ids=4 trade_ids=2 added=4 cancelled=1 filled=2 trades=2 volume=4"},
    {"ModifyIntoACrossingPriceTrades",
     {buy(100, 5), sell(101, 2), modify(1, 101, 5)},
     {"id=1", "id=2", "id=3 t1:r2/i3@101x2B"},
     {"cancelled 1 B 100 rem5 Cancelled", "bbo 0x0|101x2", "filled 2 S 101 rem0 Filled", "trade 1 r2 i3 101x2 B",
      "added 3 B 101 rem3 Partial", "bbo 101x3|0x0"},
     "bids 101x3(1) | asks",
     "ids=3 trade_ids=1 added=3 cancelled=1 filled=1 trades=1 volume=2"},
    {"ModifyUnknownIdIsRefused",
     {buy(100, 5), modify(9, 100, 5)},
     {"id=1", "refused"},
     {},
     "bids 100x5(1) | asks",
     "ids=1 trade_ids=0 added=1 cancelled=0 filled=0 trades=0 volume=0"},
    {"ModifyToAnInvalidQuantityCancelsAndRefuses",
     {buy(100, 5), modify(1, 100, 0)},
     {"id=1", "refused"},
     {"cancelled 1 B 100 rem5 Cancelled", "bbo 0x0|0x0"},
     "bids | asks",
     "ids=1 trade_ids=0 added=1 cancelled=1 filled=0 trades=0 volume=0"},
    {"SetLevelReplacesAMultiOrderLevel",
     {buy(100, 3), buy(100, 4), buy(99, 1), level(B, 100, 10)},
     {"id=1", "id=2", "id=3", "true"},
     {"cancelled 1 B 100 rem3 Cancelled", "bbo 100x4|0x0", "cancelled 2 B 100 rem4 Cancelled", "bbo 99x1|0x0",
      "added 4 B 100 rem10 New", "bbo 100x10|0x0"},
     "bids 100x10(1) 99x1(1) | asks",
     "ids=4 trade_ids=0 added=4 cancelled=2 filled=0 trades=0 volume=0"},
    {"SetLevelZeroRemovesTheLevel",
     {level(S, 101, 7), level(S, 102, 1), level(S, 101, 0)},
     {"true", "true", "true"},
     {"cancelled 1 S 101 rem7 Cancelled", "bbo 0x0|102x1"},
     "bids | asks 102x1(1)",
     "ids=2 trade_ids=0 added=2 cancelled=1 filled=0 trades=0 volume=0"},
    {"SetLevelZeroOnAnAbsentLevelChangesNothing",
     {level(B, 100, 5), level(B, 99, 0), level(S, 100, 0)},
     {"true", "true", "true"},
     {},
     "bids 100x5(1) | asks",
     "ids=1 trade_ids=0 added=1 cancelled=0 filled=0 trades=0 volume=0"},
    {"SetLevelDoesNotMatchWhenItCrosses",
     {sell(100, 5), level(B, 101, 3)},
     {"id=1", "true"},
     {"added 2 B 101 rem3 New", "bbo 101x3|100x5"},
     "bids 101x3(1) | asks 100x5(1)",
     "ids=2 trade_ids=0 added=2 cancelled=0 filled=0 trades=0 volume=0"},
    {"SetLevelRefusesBadInput",
     {level(B, 100, 5), level(B, 0, 5), level(B, -100, 5), level(B, 100, -1), level(S, 0, 0)},
     {"true", "false", "false", "false", "false"},
     {},
     "bids 100x5(1) | asks",
     "ids=1 trade_ids=0 added=1 cancelled=0 filled=0 trades=0 volume=0"},
    {"LimitBuyAtTheLargestPriceSurvivesCancellingAMarketBuy",
     {buy(kMax, 2), sell(kMax, 1), add(B, OrderType::Market, 0, 4), cancel(3)},
     {"id=1", "id=2 t1:r1/i2@" + std::to_string(kMax) + "x1S", "id=3", "true"},
     {"cancelled 3 B " + std::to_string(kMax) + " rem4 Cancelled", "bbo " + std::to_string(kMax) + "x1|0x0"},
     "bids " + std::to_string(kMax) + "x1(1) | asks",
     "ids=3 trade_ids=1 added=3 cancelled=1 filled=1 trades=1 volume=1"},
};

// Each case's name becomes the test name, so names must be unique and usable as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(OrderBook, BookCases, testing::ValuesIn(kBookCases),
                         [](const testing::TestParamInfo<BookCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- depth

TEST(OrderBookDepth, CountsOrderAndNegativeCount) {
    // A null callback pointer is accepted; this book runs with no callbacks at all.
    OrderBook book(Book::Symbol("x"), nullptr);
    book.add_order(Side::Buy, OrderType::Limit, 100, 5, Exchange::Binance);
    book.add_order(Side::Buy, OrderType::Limit, 102, 1, Exchange::Binance);
    // A second order at 100 joins the existing level, which then shows quantity 7 from 2 orders.
    book.add_order(Side::Buy, OrderType::Limit, 100, 2, Exchange::Binance);
    book.add_order(Side::Sell, OrderType::Limit, 105, 3, Exchange::Binance);
    book.add_order(Side::Sell, OrderType::Limit, 103, 4, Exchange::Binance);

    // Bids come best first (highest price), asks lowest first. The count caps how many levels are
    // returned.
    EXPECT_EQ(renderSide(book.bid_depth(3)), " 102x1(1) 100x7(2)");
    EXPECT_EQ(renderSide(book.bid_depth(1)), " 102x1(1)");
    // A count of zero returns no levels rather than failing.
    EXPECT_EQ(renderSide(book.bid_depth(0)), "");
    EXPECT_EQ(renderSide(book.ask_depth(2)), " 103x4(1) 105x3(1)");
    // A negative count is expected to throw std::length_error rather than return an empty list.
    EXPECT_THROW(book.bid_depth(-1), std::length_error);
    EXPECT_THROW(book.ask_depth(-5), std::length_error);
}

// ---------------------------------------------------------------- orders and slots

TEST(OrderBookOrders, FindOrderShowsQueueLinksAndStatus) {
    // The symbol is longer than 23 characters; both the order and the book are expected to keep
    // only its first 23.
    OrderBook book(Book::Symbol("a-symbol-longer-than-23-chars"), nullptr);
    for (int i = 0; i < 3; ++i) book.add_order(Side::Sell, OrderType::Limit, 100, 5, Exchange::Zerodha);
    // Three sell orders at 100 queue in arrival order. The middle order's prev_id and next_id name
    // its neighbours in the queue.
    const Book::Order* middle = book.find_order(2);
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(middle->prev_id, 1u);
    EXPECT_EQ(middle->next_id, 3u);
    EXPECT_EQ(middle->exchange, Exchange::Zerodha);
    EXPECT_EQ(middle->symbol.view(), "a-symbol-longer-than-23");
    EXPECT_EQ(book.symbol().view(), "a-symbol-longer-than-23");

    // Cancelling the middle order removes it from the id lookup and links order 1 directly to
    // order 3.
    ASSERT_TRUE(book.cancel_order(2));
    EXPECT_EQ(book.find_order(2), nullptr);
    EXPECT_EQ(book.find_order(1)->next_id, 3u);
    EXPECT_EQ(book.find_order(3)->prev_id, 1u);

    // The head goes by a fill: the survivor is partly filled and first.
    book.add_order(Side::Buy, OrderType::Limit, 100, 7, Exchange::Binance);
    // The buy of 7 takes all 5 of order 1 and then 2 of order 3's 5, which leaves order 3 with 3
    // remaining.
    EXPECT_EQ(book.find_order(1), nullptr);
    const Book::Order* last = book.find_order(3);
    ASSERT_NE(last, nullptr);
    // A prev_id of 0 marks the head of the queue; order 3 is now first at its level.
    EXPECT_EQ(last->prev_id, 0u);
    EXPECT_EQ(last->remaining, 3);
    EXPECT_EQ(last->quantity, 5);
    EXPECT_EQ(last->status, OrderStatus::PartiallyFilled);
    EXPECT_EQ(renderSide(book.ask_depth(5)), " 100x3(1)");

    // A market order is findable while registered, at the extreme price.
    const uint64_t market = book.add_order(Side::Sell, OrderType::Market, 0, 4, Exchange::Binance).order_id;
    ASSERT_NE(book.find_order(market), nullptr);
    // A market sell is registered at the lowest int64, the mirror of the market buy's kMax.
    EXPECT_EQ(book.find_order(market)->price, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(book.find_order(market)->type, OrderType::Market);
}

TEST(OrderBookSlots, FreshBookHandsOutTheTopSlotFirstAndReusesTheLastReleased) {
    OrderBook book(Book::Symbol("x"), nullptr);
    // A fresh book has every slot of the pool free.
    EXPECT_EQ(book.free_slot_count(), OrderBook::kPoolSize);
    const uint64_t a = book.add_order(Side::Buy, OrderType::Limit, 100, 1, Exchange::Binance).order_id;
    const uint64_t b = book.add_order(Side::Buy, OrderType::Limit, 101, 1, Exchange::Binance).order_id;
    const Book::Order* slotA = book.find_order(a);
    const Book::Order* slotB = book.find_order(b);
    EXPECT_EQ(book.free_slot_count(), OrderBook::kPoolSize - 2);
    // Slots are handed out from the top of the stack: 2^20-1, then 2^20-2.
    const auto gap = reinterpret_cast<const char*>(slotA) - reinterpret_cast<const char*>(slotB);
    // The two slots are adjacent, with the first order's slot one Order above the second's, which
    // matches hand-out from the top of the stack. Alignment padding is allowed for by checking a
    // range rather than an exact size.
    EXPECT_GE(gap, static_cast<std::ptrdiff_t>(sizeof(Book::Order)));
    EXPECT_LT(gap, static_cast<std::ptrdiff_t>(2 * sizeof(Book::Order)));

    // Releasing b and then a puts a's slot back on top, so the next add receives it.
    book.cancel_order(b);
    book.cancel_order(a);
    EXPECT_EQ(book.free_slot_count(), OrderBook::kPoolSize);
    // Last released, first reused: a's slot, then b's.
    const uint64_t c = book.add_order(Side::Buy, OrderType::Limit, 100, 1, Exchange::Binance).order_id;
    const uint64_t d = book.add_order(Side::Buy, OrderType::Limit, 100, 1, Exchange::Binance).order_id;
    // c and d get exactly the slots a and b held, which shows freed slots are reused in last-in,
    // first-out order.
    EXPECT_EQ(book.find_order(c), slotA);
    EXPECT_EQ(book.find_order(d), slotB);

    // A refused fill-or-kill gives its slot straight back.
    EXPECT_FALSE(book.add_order(Side::Sell, OrderType::FillOrKill, 100, 50, Exchange::Binance).accepted);
    const uint64_t e = book.add_order(Side::Sell, OrderType::Limit, 200, 1, Exchange::Binance).order_id;
    // Ids run a=1, b=2, c=3, d=4. The refused fill-or-kill still consumed 5, so e is 6.
    EXPECT_EQ(e, 6u);
    // Only c, d and e hold slots. The refused order's slot went back to the stack.
    EXPECT_EQ(book.free_slot_count(), OrderBook::kPoolSize - 3);
    const uint64_t f = book.add_order(Side::Sell, OrderType::Limit, 201, 1, Exchange::Binance).order_id;
    const auto gapEF =
        reinterpret_cast<const char*>(book.find_order(e)) - reinterpret_cast<const char*>(book.find_order(f));
    // e took the slot the refused order briefly held, and f took the next one down. So e and f sit
    // exactly as far apart as a and b did.
    EXPECT_EQ(gapEF, gap);

    // clear frees every slot, drops all orders and resets ids. The next order gets id 1 and the
    // first slot again, as on a fresh book.
    book.clear();
    EXPECT_EQ(book.free_slot_count(), OrderBook::kPoolSize);
    EXPECT_EQ(book.find_order(c), nullptr);
    const uint64_t g = book.add_order(Side::Buy, OrderType::Limit, 100, 1, Exchange::Binance).order_id;
    EXPECT_EQ(g, 1u);
    EXPECT_EQ(book.find_order(g), slotA);
}

TEST(OrderBookSlots, FullPoolRefusesNewOrdersButSetLevelCanReplace) {
    OrderBook book(Book::Symbol("x"), nullptr);
    // Three one-lot bids at 1000 form the level that set_level later replaces.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(book.add_order(Side::Buy, OrderType::Limit, 1000, 1, Exchange::Binance).accepted);
    // The rest of the pool: market buys with no ask to trade, each registered
    // and holding its slot without touching a level.
    while (book.free_slot_count() > 0) {
        // Each accepted market buy takes one id and one slot. The loop therefore ends with every
        // slot in use.
        ASSERT_TRUE(book.add_order(Side::Buy, OrderType::Market, 0, 1, Exchange::Binance).accepted);
    }
    // No add was refused, so ids 1 through kPoolSize were each handed out once, and the last one
    // is still live.
    EXPECT_EQ(book.counters().next_order_id, OrderBook::kPoolSize);
    EXPECT_NE(book.find_order(OrderBook::kPoolSize), nullptr);

    // With no free slot, every order type is refused, and so is a set_level that needs a new
    // order.
    EXPECT_FALSE(book.add_order(Side::Sell, OrderType::Limit, 5000, 1, Exchange::Binance).accepted);
    EXPECT_FALSE(book.add_order(Side::Sell, OrderType::FillOrKill, 1, 1, Exchange::Binance).accepted);
    EXPECT_FALSE(book.add_order(Side::Sell, OrderType::Market, 0, 1, Exchange::Binance).accepted);
    EXPECT_FALSE(book.set_level(Side::Sell, 5000, 1, Exchange::Binance));
    EXPECT_EQ(book.counters().next_order_id, OrderBook::kPoolSize);  // no id consumed
    EXPECT_TRUE(book.ask_depth(1).empty());
    // Removing a level needs no slot.
    EXPECT_TRUE(book.set_level(Side::Sell, 5000, 0, Exchange::Binance));

    // A level that holds orders frees their slots first.
    EXPECT_TRUE(book.set_level(Side::Buy, 1000, 9, Exchange::Binance));
    EXPECT_EQ(renderSide(book.bid_depth(5)), " 1000x9(1)");
    // 3 slots freed by the cancels minus 1 taken by the new level order leaves 2 free.
    EXPECT_EQ(book.free_slot_count(), 2u);
    // A crossing sell trades with the resting level only: the registered
    // market buys do not rest.
    const AddResult r = book.add_order(Side::Sell, OrderType::Limit, 1000, 9, Exchange::Binance);
    ASSERT_EQ(r.trades.size(), 1u);
    // The level order got id kPoolSize+1, because none of the refused calls above consumed an id.
    EXPECT_EQ(r.trades[0].resting_order_id, OrderBook::kPoolSize + 1);
    // The incoming sell takes a slot and fills completely, and the level order fills too; both
    // slots are freed, so 2 + 1 = 3.
    EXPECT_EQ(book.free_slot_count(), 3u);  // both orders of the trade are gone
}

// ---------------------------------------------------------------- id index

// The index reads each entry's id from the pool; a pool of bare ids will do.
struct FakeSlot {
    // The index reaches an id through slot.order.id, so this anonymous member gives FakeSlot that
    // shape and nothing more.
    struct {
        uint64_t id;
    } order;
};
using FakePool = std::vector<FakeSlot>;
using Index = Book::detail::ProbingIndex<FakePool>;

TEST(OrderBookIndex, ProbingCollisionsAcrossTheTableEndStayFindableThroughInsertsAndErases) {
    // Ids whose home bucket is one of the last two or first two: their runs
    // collide and wrap around the end of the table, where erasing must shift
    // entries back across the wrap.
    std::vector<uint64_t> ids;
    // Collects the first 40 ids whose home bucket is kMask-1, kMask, 0 or 1, so their probe runs
    // crowd the two ends of the table and wrap across them.
    for (uint64_t id = 1; ids.size() < 40; ++id) {
        const uint32_t h = Index::home(id);
        if (h >= Index::kMask - 1 || h <= 1) ids.push_back(id);
    }
    // Slot i holds ids[i], so a correct find for a present id must return exactly i.
    FakePool pool(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) pool[i].order.id = ids[i];
    Index index(pool);
    std::set<std::size_t> present;
    // A fixed seed keeps the insert/erase sequence the same on every run.
    std::mt19937 rng(7);
    for (int step = 0; step < 3000; ++step) {
        // Each step flips one id: it is erased if present, inserted otherwise.
        const std::size_t i = rng() % ids.size();
        if (present.count(i)) {
            index.erase(ids[i]);
            present.erase(i);
        } else {
            index.insert(ids[i], static_cast<uint32_t>(i));
            present.insert(i);
        }
        // After every step, every id is checked: present ids must map to their slot and absent
        // ones to kNoSlot. A broken backward shift after an erase shows up immediately.
        for (std::size_t j = 0; j < ids.size(); ++j) {
            const uint32_t want = present.count(j) ? static_cast<uint32_t>(j) : Book::detail::kNoSlot;
            ASSERT_EQ(index.find(ids[j]), want) << "step " << step << ", id " << ids[j];
        }
    }
    // After clear, no id may still be found.
    index.clear();
    for (uint64_t id : ids) EXPECT_EQ(index.find(id), Book::detail::kNoSlot);
}

TEST(OrderBookIndex, IdsSharingADirectBucketAreAllFindable) {
    // Ids 2^21 apart share a direct bucket; the older ones move to the
    // probing table as newer ones arrive, and come back out on erase.
    constexpr uint64_t kStride = uint64_t{1} << 21;
    // Three groups of six ids each: 5, 6 and kStride-1, plus multiples of kStride. For example 5,
    // 5+2^21, 5+2·2^21 and so on. Within a group all ids fall in one direct bucket, so 18 ids in
    // all.
    std::vector<uint64_t> ids;
    for (uint64_t k = 0; k < 6; ++k) {
        for (uint64_t base : {uint64_t{5}, uint64_t{6}, kStride - 1}) ids.push_back(base + k * kStride);
    }
    FakePool pool(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) pool[i].order.id = ids[i];
    Book::detail::OrderIndex<FakePool> index(pool);
    std::set<std::size_t> present;
    std::mt19937 rng(11);
    // Ids arrive in increasing order, as the book hands them out, and any
    // live one may go.
    std::size_t next = 0;
    // Ids are inserted in ascending order, matching how the book issues them, with slot numbers
    // kept as their original positions.
    std::vector<std::size_t> order(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    // Stops after 400 steps, or earlier once every id has been inserted and erased again.
    for (int step = 0; step < 400 && (next < ids.size() || !present.empty()); ++step) {
        // Inserts the next id when any remain, always if nothing is live and otherwise with a
        // two-in-three chance. Else it erases a randomly chosen live id.
        if (next < ids.size() && (present.empty() || rng() % 3 != 0)) {
            index.insert(ids[order[next]], static_cast<uint32_t>(order[next]));
            present.insert(order[next++]);
        } else {
            auto it = present.begin();
            std::advance(it, static_cast<long>(rng() % present.size()));
            index.erase(ids[*it]);
            present.erase(it);
        }
        for (std::size_t j = 0; j < ids.size(); ++j) {
            const uint32_t want = present.count(j) ? static_cast<uint32_t>(j) : Book::detail::kNoSlot;
            ASSERT_EQ(index.find(ids[j]), want) << "step " << step << ", id " << ids[j];
        }
    }
    // Checks that 400 steps were enough to insert all 18 ids, so every id took part.
    EXPECT_EQ(next, ids.size());
    index.clear();
    for (uint64_t id : ids) EXPECT_EQ(index.find(id), Book::detail::kNoSlot);
}

// ---------------------------------------------------------------- randomized against a model

// The book's rules written as plainly as possible: std::map levels of
// std::deque queues, a std::map of registered orders.
class ModelBook {
public:
    // A model order. price is the extreme value for market orders, and status follows the same
    // New/PartiallyFilled/Filled steps as the book.
    struct MOrder {
        Side side;
        OrderType type;
        int64_t price, quantity, remaining;
        OrderStatus status;
    };
    struct MTrade {
        uint64_t id, resting, incoming;
        int64_t price, quantity;
        Side aggressor;
        // The defaulted equality lets a whole trade list be compared with the book's in one
        // assertion.
        bool operator==(const MTrade&) const = default;
    };
    struct MResult {
        uint64_t id = 0;
        bool accepted = false;
        std::vector<MTrade> trades;
    };

    // Both sides are ascending maps, so the best bid is the last bid entry and the best ask is the
    // first ask entry. Each deque holds order ids in arrival order.
    std::map<int64_t, std::deque<uint64_t>> levels[2];  // [0] bids, [1] asks, by price
    // Holds every live order, including registered market orders that sit in no level. Its size is
    // therefore the number of slots the book should have in use.
    std::map<uint64_t, MOrder> registered;
    // Kept in the book's own Counters type so sameCounters can compare them field by field.
    OrderBook::Counters c;

    MResult add(Side side, OrderType type, int64_t price, int64_t quantity) {
        MResult r;
        // Refusals made before an id is taken: a type above 3, a non-positive quantity, a limit
        // order with a non-positive price, or a full pool. Only limit orders have their price
        // checked here.
        if (static_cast<int>(type) > 3 || quantity <= 0 || (type == OrderType::Limit && price <= 0) ||
            registered.size() == OrderBook::kPoolSize)
            return r;
        // Pre-increment makes the first id 1, and leaves next_order_id holding the last id issued,
        // as the book's counter does.
        const uint64_t id = ++c.next_order_id;
        // A market order gets the extreme price for its side, so every opposite level crosses it
        // and it can rest in no real level.
        if (type == OrderType::Market)
            price = side == Side::Buy ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        const int opp = side == Side::Buy ? 1 : 0;
        // Fill-or-kill sums the remaining quantity at every opposite level its price reaches. If
        // that falls short, it is refused after its id was taken, which is why the book skips that
        // id.
        if (type == OrderType::FillOrKill) {
            int64_t available = 0;
            for (auto& [p, q] : levels[opp]) {
                if (!(side == Side::Buy ? p <= price : p >= price)) continue;
                for (uint64_t rid : q) available += registered.at(rid).remaining;
            }
            if (available < quantity) return r;
        }
        MOrder o{side, type, price, quantity, quantity, OrderStatus::New};
        r.id = id;
        r.accepted = true;
        // Counted for every accepted order, including immediate-or-cancel and fill-or-kill orders
        // that never rest.
        c.orders_added++;
        while (o.remaining > 0 && !levels[opp].empty()) {
            // A buy meets the lowest ask first and a sell the highest bid. The loop stops at the
            // first level whose price no longer crosses.
            auto it = side == Side::Buy ? levels[opp].begin() : std::prev(levels[opp].end());
            if (side == Side::Buy ? price < it->first : it->first < price) break;
            auto& queue = it->second;
            // Within a level, orders fill front to back, and each trade is at the resting level's
            // price for the smaller of the two remaining quantities.
            while (o.remaining > 0 && !queue.empty()) {
                MOrder& rest = registered.at(queue.front());
                const int64_t q = std::min(rest.remaining, o.remaining);
                r.trades.push_back({++c.next_trade_id, queue.front(), id, it->first, q, side});
                rest.remaining -= q;
                o.remaining -= q;
                c.trade_count++;
                c.traded_volume += q;
                // A fully filled resting order leaves both the register and its queue. A partly
                // filled one keeps its place at the front.
                if (rest.remaining == 0) {
                    registered.erase(queue.front());
                    queue.pop_front();
                    c.orders_filled++;
                } else {
                    rest.status = OrderStatus::PartiallyFilled;
                }
                o.status = o.remaining == 0 ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
            }
            // An emptied level is erased, so begin() and prev(end()) always name a level that
            // still holds orders.
            if (queue.empty()) levels[opp].erase(it);
        }
        // A fully filled incoming order counts as filled. Otherwise a limit remainder rests, and a
        // market remainder stays registered without joining any level. Immediate-or-cancel
        // remainders simply disappear, with no cancel counted.
        if (o.remaining == 0) {
            c.orders_filled++;
        } else if (type == OrderType::Limit) {
            registered[id] = o;
            levels[side == Side::Buy ? 0 : 1][price].push_back(id);
        } else if (type == OrderType::Market) {
            registered[id] = o;
        }
        return r;
    }

    // Unknown or already finished ids return false. Market orders have no level, so for them only
    // the register entry goes.
    bool cancel(uint64_t id) {
        auto it = registered.find(id);
        if (it == registered.end()) return false;
        if (it->second.type == OrderType::Limit) {
            auto& side = levels[it->second.side == Side::Buy ? 0 : 1];
            auto& queue = side.at(it->second.price);
            queue.erase(std::find(queue.begin(), queue.end(), id));
            if (queue.empty()) side.erase(it->second.price);
        }
        registered.erase(it);
        c.orders_cancelled++;
        return true;
    }

    // Modify is a cancel followed by a fresh add with the order's own side and type. The order
    // therefore gets a new id and goes to the back of its queue. If the new quantity is invalid,
    // the old order stays cancelled and the result is a refusal.
    MResult modify(uint64_t id, int64_t price, int64_t quantity) {
        auto it = registered.find(id);
        if (it == registered.end()) return {};
        const MOrder o = it->second;
        cancel(id);
        return add(o.side, o.type, price, quantity);
    }

    // Refuses a non-positive price or a negative quantity. Otherwise it cancels every order at
    // that level, each counted as a cancel, and places one new order of the given quantity without
    // matching. A quantity of zero only removes the level.
    bool setLevel(Side side, int64_t price, int64_t quantity) {
        if (price <= 0 || quantity < 0) return false;
        auto& lv = levels[side == Side::Buy ? 0 : 1];
        if (auto it = lv.find(price); it != lv.end()) {
            // A copy is taken because each cancel erases from this deque and may erase the level
            // itself.
            const std::deque<uint64_t> ids = it->second;
            for (uint64_t id : ids) cancel(id);
        }
        if (quantity > 0) {
            const uint64_t id = ++c.next_order_id;
            registered[id] = MOrder{side, OrderType::Limit, price, quantity, quantity, OrderStatus::New};
            lv[price].push_back(id);
            c.orders_added++;
        }
        return true;
    }

    // Resetting the counters also resets ids, so the next order issued is 1 again.
    void clear() {
        levels[0].clear();
        levels[1].clear();
        registered.clear();
        c = OrderBook::Counters{};
    }

    // Bids are walked from the highest price and asks from the lowest. Each level reports the
    // summed remaining quantity of its orders and how many orders it holds, up to n levels.
    std::vector<OrderBook::DepthLevel> depth(int side, std::size_t n) const {
        std::vector<OrderBook::DepthLevel> out;
        auto emit = [&](const auto& entry) {
            int64_t total = 0;
            for (uint64_t id : entry.second) total += registered.at(id).remaining;
            out.push_back({entry.first, total, static_cast<int32_t>(entry.second.size())});
        };
        if (side == 0) {
            for (auto it = levels[0].rbegin(); it != levels[0].rend() && out.size() < n; ++it) emit(*it);
        } else {
            for (auto it = levels[1].begin(); it != levels[1].end() && out.size() < n; ++it) emit(*it);
        }
        return out;
    }
};

// Compares price, quantity and order count level by level, in order.
bool sameDepth(const std::vector<OrderBook::DepthLevel>& a, const std::vector<OrderBook::DepthLevel>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].price != b[i].price || a[i].quantity != b[i].quantity || a[i].order_count != b[i].order_count)
            return false;
    }
    return true;
}

// Converts the book's trades to the model's type so the two lists can be compared with its
// defaulted equality.
std::vector<ModelBook::MTrade> tradesOf(const AddResult& r) {
    std::vector<ModelBook::MTrade> out;
    for (const auto& t : r.trades)
        out.push_back({t.trade_id, t.resting_order_id, t.incoming_order_id, t.price, t.quantity, t.aggressor_side});
    return out;
}

// Every counter must match, including the two id counters and the traded volume.
bool sameCounters(const OrderBook::Counters& a, const OrderBook::Counters& b) {
    return a.next_order_id == b.next_order_id && a.next_trade_id == b.next_trade_id &&
           a.orders_added == b.orders_added && a.orders_cancelled == b.orders_cancelled &&
           a.orders_filled == b.orders_filled && a.trade_count == b.trade_count && a.traded_volume == b.traded_volume;
}

TEST(OrderBookRandomized, AgreesWithTheModelAfterEveryStep) {
    constexpr uint32_t kSeed = 20260514;
    constexpr int kSteps = 200000;
    std::mt19937_64 rng(kSeed);
    OrderBook book(Book::Symbol("rnd"), nullptr);
    ModelBook model;
    // A mid price that walks randomly. It is kept at 100 or above so every limit price generated
    // below stays positive.
    int64_t mid = 10000;
    std::vector<uint64_t> ids;  // ids handed out, live or not
    auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };

    for (int step = 0; step < kSteps; ++step) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + ", step " + std::to_string(step));
        // Each step moves the mid by -1, 0 or +1.
        mid += static_cast<int64_t>(pick(0, 2)) - 1;
        if (mid < 100) mid = 100;
        const Side side = pick(0, 1) ? Side::Sell : Side::Buy;
        // Limit prices around the mid, the buy side a little below it.
        const int64_t price = mid + (side == Side::Buy ? -1 : 1) * (static_cast<int64_t>(pick(0, 40)) - 5);
        const int64_t quantity = static_cast<int64_t>(pick(1, 20));
        // Split of the roll: below 450 or exactly 999 adds an order, 450–749 cancels, 750–849
        // modifies, 850–997 sets a level, and 998 clears, but only on steps divisible by 7.
        const uint64_t roll = pick(0, 999);
        std::string what;
        // Among adds, 999 uses the out-of-range type, 430–449 market, 400–429 fill-or-kill,
        // 360–399 immediate-or-cancel, and the rest limit.
        if (roll < 450 || roll >= 999) {
            OrderType type = OrderType::Limit;
            if (roll >= 999) type = kBadType;
            else if (roll >= 430) type = OrderType::Market;
            else if (roll >= 400) type = OrderType::FillOrKill;
            else if (roll >= 360) type = OrderType::ImmediateOrCancel;
            // Rolls divisible by 97 use quantity 0, -1 or -2 to exercise refusal. For example roll
            // 194 gives 194 % 3 = 2, so the quantity is -2.
            const int64_t q = roll % 97 == 0 ? -static_cast<int64_t>(roll % 3) : quantity;
            const AddResult got = book.add_order(side, type, price, q, Exchange::Binance);
            const ModelBook::MResult want = model.add(side, type, price, q);
            ASSERT_EQ(got.order_id, want.id);
            ASSERT_EQ(got.accepted, want.accepted);
            ASSERT_TRUE(tradesOf(got) == want.trades);
            if (got.accepted) ids.push_back(got.order_id);
        } else if (roll < 750) {
            // Usually picks an id already handed out, which may be dead by now. When there are
            // none, or one time in fifty by roll, it tries a small id from 0 to 5 so that false
            // results get exercised too.
            const uint64_t id = ids.empty() || roll % 50 == 0 ? pick(0, 5) : ids[pick(0, ids.size() - 1)];
            ASSERT_EQ(book.cancel_order(id), model.cancel(id)) << "cancel " << id;
        } else if (roll < 850) {
            // Restricting the pick to the last 200 ids issued makes a live target more likely.
            const uint64_t id = ids.empty() ? 1 : ids[pick(ids.size() > 200 ? ids.size() - 200 : 0, ids.size() - 1)];
            const AddResult got = book.modify_order(id, price, quantity);
            const ModelBook::MResult want = model.modify(id, price, quantity);
            ASSERT_EQ(got.order_id, want.id) << "modify " << id;
            ASSERT_TRUE(tradesOf(got) == want.trades);
            if (got.accepted) ids.push_back(got.order_id);
        } else if (roll < 998) {
            const int64_t q = roll % 4 == 0 ? 0 : quantity;
            ASSERT_EQ(book.set_level(side, price, q, Exchange::Binance), model.setLevel(side, price, q));
            // For a positive quantity, next_order_id is the id that set_level just issued, so it
            // joins the pool of ids to cancel or modify.
            if (q > 0) ids.push_back(book.counters().next_order_id);
        } else if (step % 7 == 0) {
            book.clear();
            model.clear();
            ids.clear();
        }
        // Drops the oldest 2048 ids once the list passes 4096, which keeps picks biased toward
        // recent and more likely live orders.
        if (ids.size() > 4096) ids.erase(ids.begin(), ids.begin() + 2048);

        ASSERT_TRUE(sameDepth(book.bid_depth(5), model.depth(0, 5))) << "bids";
        ASSERT_TRUE(sameDepth(book.ask_depth(5), model.depth(1, 5))) << "asks";
        ASSERT_TRUE(sameCounters(book.counters(), model.c));
        // The model's register includes registered market orders, so its size must equal the
        // number of slots the book has in use.
        ASSERT_EQ(book.free_slot_count(), OrderBook::kPoolSize - model.registered.size());
        // Every 1000 steps, the whole depth of both sides and each registered order's remaining,
        // status and price are checked too.
        if (step % 1000 == 0) {
            ASSERT_TRUE(sameDepth(book.bid_depth(100000), model.depth(0, 100000))) << "all bids";
            ASSERT_TRUE(sameDepth(book.ask_depth(100000), model.depth(1, 100000))) << "all asks";
            for (const auto& [id, o] : model.registered) {
                const Book::Order* got = book.find_order(id);
                ASSERT_NE(got, nullptr) << "order " << id;
                ASSERT_EQ(got->remaining, o.remaining) << "order " << id;
                ASSERT_EQ(got->status, o.status) << "order " << id;
                ASSERT_EQ(got->price, o.price) << "order " << id;
            }
        }
    }
}

}  // namespace
