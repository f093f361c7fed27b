// Indicator and strategy kinds, their pools and factories, the per-slot
// record limit and the start-up scans of the definition folders.
//
// Instances are driven the way the packet parser drives them: a value is
// written into the slot's ring, then the indicator's run (and the strategy's
// result) is called. Slots and pools are process-wide; each test resets the
// slot it uses, and only the pool test takes instances from the built-in
// pools (the others use pools of their own).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalog/durable_file.hpp"
#include "tick/indicators.hpp"
#include "tick/slot.hpp"
#include "tick/tick_statements.hpp"

namespace fs = std::filesystem;
using FastIndicators::SMA;
using FastStrategy::AGAIN;
using FastStrategy::BASIC;

namespace {

constexpr int kTestSymbol = 42;

template <typename Fn>
std::string errorOf(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Slot kTestSymbol as a fresh table of `columns` columns: empty rings, no
// records, no names.
HFT::TableColumn& freshSlot(int columns = 3) {
    HFT::TableColumn& slot = HFT::symbolAccessArray[kTestSymbol];
    slot.symbol.store(-1);
    slot.indicatorCount.store(0);
    slot.strategyCount.store(0);
    for (auto& entry : slot.indicators) entry = FastIndicators::IndicatorEntry{};
    for (auto& entry : slot.strategies) entry = FastStrategy::StrategyEntry{};
    for (auto& ring : slot.rings) ring = HFT::ColumnRing{};
    slot.indicatorPositions.clear();
    slot.strategyPositions.clear();
    slot.strategyNames.clear();
    slot.columnCount.store(columns);
    slot.symbol.store(kTestSymbol);
    return slot;
}

SMA smaOn(HFT::TableColumn& slot, long column, long ticks, std::vector<std::string> args) {
    return SMA::prepare(HFT::symbolAccessArray, ticks, slot, column, args);
}

// One packet for column `column`: the value into its ring, then the indicator.
void feed(HFT::TableColumn& slot, int column, int64_t value, SMA& sma) {
    slot.rings[column].write(value);
    SMA::run(&sma);
}

// ---------------------------------------------------------------------------
// SMA

struct SmaCase {
    const char* name;
    long window;
    long ticks;
    long column;
    std::vector<int64_t> values;
    std::vector<int64_t> results;  // after each value
};

const SmaCase kSmaCases[] = {
    {"window 3 over 10..40", 3, 1, 0, {10, 20, 30, 40}, {10, 15, 20, 30}},
    {"truncates toward zero", 2, 1, 1, {-3, -4, 5}, {-3, -3, 0}},
    // Every second update is sampled; in between the result stays. The value
    // removed is the one `window` ring positions back (40 at the last step),
    // not the oldest sample.
    {"ticks 2 samples every second update", 2, 2, 0, {10, 20, 30, 40, 50, 60}, {0, 20, 20, 30, 30, 40}},
    {"ticks 0 never samples", 1, 0, 0, {10, 20}, {0, 0}},
    // Column 16 (or a negative one) has no ring: nothing is ever sampled.
    {"column 16 has no ring", 1, 1, 16, {10, 20}, {0, 0}},
    {"column -1 has no ring", 1, 1, -1, {10, 20}, {0, 0}},
};

TEST(SmaTest, ResultsAfterEachUpdate) {
    for (const SmaCase& c : kSmaCases) {
        SCOPED_TRACE(c.name);
        HFT::TableColumn& slot = freshSlot();
        SMA sma = smaOn(slot, c.column, c.ticks, {std::to_string(c.window)});
        const int written = c.column >= 0 && c.column < HFT::kMaxColumns ? static_cast<int>(c.column) : 0;
        std::vector<int64_t> results;
        for (int64_t value : c.values) {
            feed(slot, written, value, sma);
            results.push_back(SMA::get_result(&sma));
        }
        EXPECT_EQ(results, c.results);
    }
}

TEST(SmaTest, WindowOfTheRingSizeWrapsOntoTheNewestValue) {
    // With a window of 256 the value "256 positions back" is the slot just
    // overwritten: the 257th value adds and removes itself.
    HFT::TableColumn& slot = freshSlot();
    SMA sma = smaOn(slot, 0, 1, {"256"});
    for (int64_t v = 1; v <= 256; ++v) feed(slot, 0, v, sma);
    EXPECT_EQ(SMA::get_result(&sma), 32896 / 256);  // 1 + ... + 256 = 32896
    feed(slot, 0, 257, sma);
    EXPECT_EQ(SMA::get_result(&sma), 32896 / 256);
    EXPECT_EQ(sma.filled, 256);
}

TEST(SmaTest, ArgumentTable) {
    HFT::TableColumn& slot = freshSlot();
    struct Case {
        std::vector<std::string> args;
        int64_t window;  // 0: "Invalid SMA parameter"
    };
    const Case cases[] = {
        {{"12abc"}, 12}, {{"5", "x"}, 5}, {{"1"}, 1},
        {{"0"}, 0}, {{"-5"}, 0}, {{"abc"}, 0}, {{}, 0}, {{""}, 0},
        {{"9223372036854775808"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "<no argument>" : c.args[0]);
        if (c.window == 0) {
            EXPECT_EQ(errorOf([&] { smaOn(slot, 0, 1, c.args); }), "Invalid SMA parameter");
        } else {
            const SMA sma = smaOn(slot, 0, 1, c.args);
            EXPECT_EQ(sma.window, c.window);
            EXPECT_EQ(sma.ring, &slot.rings[0]);
        }
    }
}

// ---------------------------------------------------------------------------
// BASIC and AGAIN

// The slot's first indicator: an SMA of window 1 on column 0 (its result is
// the newest value).
struct SlotWithSma {
    HFT::TableColumn& slot = freshSlot();
    SMA sma = smaOn(slot, 0, 1, {"1"});

    SlotWithSma() {
        slot.indicators[0] = {1, &sma, &SMA::run, &SMA::get_result, -1, 0};
        slot.indicatorCount.store(1);
    }
    void packet(int64_t value) { feed(slot, 0, value, sma); }
};

template <typename Kind>
class ThresholdStrategyTest : public ::testing::Test {};
using StrategyKinds = ::testing::Types<BASIC, AGAIN>;
TYPED_TEST_SUITE(ThresholdStrategyTest, StrategyKinds);

TYPED_TEST(ThresholdStrategyTest, FiresAboveTheThresholdOnly) {
    SlotWithSma s;
    TypeParam strategy = TypeParam::prepare(HFT::symbolAccessArray, 1, s.slot, {"15"});
    EXPECT_EQ(strategy.threshold, 15);
    const std::pair<int64_t, bool> cases[] = {{15, false}, {16, true}, {14, false}, {-20, false}, {1000, true}};
    for (const auto& [value, fired] : cases) {
        s.packet(value);
        EXPECT_EQ(TypeParam::get_result(&strategy), fired) << value;
    }
}

TYPED_TEST(ThresholdStrategyTest, DecidesOnEveryTicksThUpdate) {
    SlotWithSma s;
    TypeParam strategy = TypeParam::prepare(HFT::symbolAccessArray, 3, s.slot, {"10"});
    std::vector<bool> verdicts;
    for (int i = 0; i < 6; ++i) {
        s.packet(100);
        verdicts.push_back(TypeParam::get_result(&strategy));
    }
    EXPECT_EQ(verdicts, (std::vector<bool>{false, false, true, false, false, true}));
}

TYPED_TEST(ThresholdStrategyTest, SlotWithoutIndicatorNeverFires) {
    HFT::TableColumn& slot = freshSlot();
    TypeParam strategy = TypeParam::prepare(HFT::symbolAccessArray, 1, slot, {"1"});
    for (int i = 0; i < 3; ++i) {
        slot.rings[0].write(100);
        EXPECT_FALSE(TypeParam::get_result(&strategy));
    }
}

TYPED_TEST(ThresholdStrategyTest, ReadsOnlyTheFirstIndicator) {
    SlotWithSma s;
    SMA second = smaOn(s.slot, 1, 1, {"1"});
    s.slot.indicators[1] = {1, &second, &SMA::run, &SMA::get_result, -1, 0};
    s.slot.indicatorCount.store(2);
    TypeParam strategy = TypeParam::prepare(HFT::symbolAccessArray, 1, s.slot, {"50"});
    s.slot.rings[1].write(1000);
    SMA::run(&second);
    s.packet(10);
    EXPECT_FALSE(TypeParam::get_result(&strategy));
}

TYPED_TEST(ThresholdStrategyTest, ThresholdArgumentsAreCheckedLikeTheSmaWindow) {
    HFT::TableColumn& slot = freshSlot();
    const std::vector<std::vector<std::string>> refused = {{}, {"0"}, {"-1"}, {"x"}};
    for (const std::vector<std::string>& args : refused)
        EXPECT_EQ(errorOf([&] { TypeParam::prepare(HFT::symbolAccessArray, 1, slot, args); }),
                  "Invalid SMA parameter");
    EXPECT_EQ(TypeParam::prepare(HFT::symbolAccessArray, 1, slot, {"7days"}).threshold, 7);
}

// ---------------------------------------------------------------------------
// Pools and factories: the built-in registrations and their pools of 100.

TEST(PoolTest, HundredInstancesPerKindAndFailedCreationsTakeNone) {
    HFT::TableColumn& slot = freshSlot();
    IndicatorHandler::Registry indicators;
    IndicatorHandler::registerAllIndicators(indicators);
    StrategyHandler::Registry strategies;
    StrategyHandler::registerAllStrategy(strategies);
    ASSERT_EQ(indicators.size(), 1u);
    ASSERT_EQ(strategies.size(), 2u);

    std::vector<std::string> bad{"0"}, good{"3"};
    auto makeSma = [&](std::vector<std::string>& args) {
        return indicators.at("sma")(HFT::symbolAccessArray, 1, slot, 0, args);
    };
    struct Kind {
        std::string name;
        std::function<void(std::vector<std::string>&)> create;
        std::function<size_t()> handedOut;
    };
    const std::vector<Kind> kinds = {
        {"sma", [&](auto& args) { makeSma(args); }, [] { return FastIndicators::smaPool.handedOut(); }},
        {"basic", [&](auto& args) { strategies.at("basic")(HFT::symbolAccessArray, 1, slot, args); },
         [] { return FastStrategy::basicPool.handedOut(); }},
        {"again", [&](auto& args) { strategies.at("again")(HFT::symbolAccessArray, 1, slot, args); },
         [] { return FastStrategy::againPool.handedOut(); }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const size_t before = kind.handedOut();
        for (int i = 0; i < 5; ++i) EXPECT_EQ(errorOf([&] { kind.create(bad); }), "Invalid SMA parameter");
        EXPECT_EQ(kind.handedOut(), before);
        for (size_t i = before; i < 100; ++i) kind.create(good);
        EXPECT_EQ(kind.handedOut(), 100u);
        const std::string refusal = errorOf([&] { kind.create(good); });
        EXPECT_EQ(refusal, "cannot create another " + kind.name + ": all 100 of its instances are in use");
        EXPECT_EQ(kind.handedOut(), 100u);
        // Arguments are still checked first.
        EXPECT_EQ(errorOf([&] { kind.create(bad); }), "Invalid SMA parameter");
    }
}

TEST(PoolTest, FactoryRecordPointsIntoItsPool) {
    HFT::TableColumn& slot = freshSlot();
    static HFT::InstancePool<SMA, 2> pool;
    IndicatorHandler::Registry registry;
    IndicatorHandler::registerIndicator(registry, "avg", pool);
    std::vector<std::string> args{"4"};
    const FastIndicators::IndicatorEntry first = registry.at("avg")(HFT::symbolAccessArray, 2, slot, 1, args);
    const FastIndicators::IndicatorEntry second = registry.at("avg")(HFT::symbolAccessArray, 2, slot, 1, args);
    EXPECT_EQ(first.state, 1);
    EXPECT_EQ(first.tag, -1);
    EXPECT_EQ(first.run, &SMA::run);
    EXPECT_EQ(first.result, &SMA::get_result);
    EXPECT_NE(first.instance, second.instance);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.instance) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second.instance) % 64, 0u);
    const SMA& sma = *static_cast<SMA*>(first.instance);
    EXPECT_EQ(sma.window, 4);
    EXPECT_EQ(sma.ticks, 2);
    EXPECT_EQ(sma.ring, &slot.rings[1]);
    EXPECT_EQ(errorOf([&] { registry.at("avg")(HFT::symbolAccessArray, 2, slot, 1, args); }),
              "cannot create another avg: all 2 of its instances are in use");
}

}  // namespace
