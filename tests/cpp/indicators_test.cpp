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
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "catalog/durable_file.hpp"
#include "tick/indicators.hpp"
#include "tick/slot.hpp"
#include "tick/slot_pipeline.hpp"
#include "tick/tick_statements.hpp"

namespace fs = std::filesystem;
using FastIndicators::SMA;
using FastStrategy::AGAIN;
using FastStrategy::BASIC;

using test_support::errorOf;

namespace {

// Every test here uses this one entry of the process-wide symbolAccessArray; freshSlot resets it,
// and the statements in DefinitionsTest reach it through their symbol field.
constexpr int kTestSymbol = 42;


// Slot kTestSymbol as a fresh table of `columns` columns: empty rings, no
// records, no names.
HFT::TableColumn& freshSlot(int columns = 3) {
    // The slot is shared process state, so each test must call this first or it sees the records,
    // rings and name maps an earlier test left.
    HFT::TableColumn& slot = HFT::symbolAccessArray[kTestSymbol];
    // The symbol goes to -1 before anything is cleared and back to kTestSymbol only after the
    // column count is set, so the slot names its symbol again only once its contents are fresh.
    slot.symbol.store(-1);
    slot.indicatorCount.store(0);
    slot.strategyCount.store(0);
    for (auto& entry : slot.indicators) entry = FastIndicators::IndicatorEntry{};
    for (auto& entry : slot.strategies) entry = FastStrategy::StrategyEntry{};
    for (auto& ring : slot.rings) ring = HFT::ColumnRing{};
    // The name maps are cleared too; a name left from an earlier test would make the next add
    // under that name look like a second instance on the slot.
    slot.indicatorPositions.clear();
    slot.strategyPositions.clear();
    slot.strategyNames.clear();
    // DefinitionsTest asks for 2 columns so that columnNo 1 in its statements is a valid column.
    slot.columnCount.store(columns);
    slot.symbol.store(kTestSymbol);
    return slot;
}

// The window comes from args[0] and is checked by SMA::prepare, which throws on a bad one; errorOf
// turns that into its message. args is taken by value so callers can pass a braced list.
SMA smaOn(HFT::TableColumn& slot, long column, long ticks, std::vector<std::string> args) {
    return SMA::prepare(HFT::symbolAccessArray, ticks, slot, column, args);
}

// One packet for column `column`: the value into its ring, then the indicator.
void feed(HFT::TableColumn& slot, int column, int64_t value, SMA& sma) {
    // The value must be in the ring before run, because run samples the ring; the other order
    // would make the SMA see the previous packet's value.
    slot.rings[column].write(value);
    SMA::run(&sma);
}

// ---------------------------------------------------------------------------
// SMA

struct SmaCase {
    const char* name;
    long window;
    // How many updates make one sample: the SMA samples on every ticks-th update, and 0 never
    // samples.
    long ticks;
    // May lie outside 0..kMaxColumns-1 to show an SMA with no ring.
    long column;
    std::vector<int64_t> values;
    std::vector<int64_t> results;  // after each value
};

// First case traced: 10 gives 10/1, then 30/2 = 15, 60/3 = 20, then 10 leaves the window and 90/3
// = 30, so a window not yet full divides by the samples it holds. Second case: -7/2 gives -3 (a
// floor would give -4), then -3 leaves and (-4 + 5)/2 = 0.
const SmaCase kSmaCases[] = {
    {"window 3 over 10..40", 3, 1, 0, {10, 20, 30, 40}, {10, 15, 20, 30}},
    {"truncates toward zero", 2, 1, 1, {-3, -4, 5}, {-3, -3, 0}},
    // Every second update is sampled; in between the result stays. The value
    // removed is the oldest sample of the window (20 at the last step).
    {"ticks 2 samples every second update", 2, 2, 0, {10, 20, 30, 40, 50, 60}, {0, 20, 20, 30, 30, 50}},
    {"ticks 2 over 1..10", 2, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 2, 2, 3, 3, 5, 5, 7, 7, 9}},
    {"ticks 3, window 1", 1, 3, 0, {5, 6, 7, 8, 9, 10}, {0, 0, 7, 7, 7, 10}},
    {"ticks 0 never samples", 1, 0, 0, {10, 20}, {0, 0}},
    // Column 16 (or a negative one) has no ring: nothing is ever sampled.
    {"column 16 has no ring", 1, 1, 16, {10, 20}, {0, 0}},
    {"column -1 has no ring", 1, 1, -1, {10, 20}, {0, 0}},
};

// Each case gets a fresh slot and its own SMA, and the result is read after every single update
// rather than only at the end.
TEST(SmaTest, ResultsAfterEachUpdate) {
    for (const SmaCase& c : kSmaCases) {
        SCOPED_TRACE(c.name);
        HFT::TableColumn& slot = freshSlot();
        SMA sma = smaOn(slot, c.column, c.ticks, {std::to_string(c.window)});
        // An SMA on a column without a ring still gets its packets written into column 0, so its
        // zeros come from having no ring, not from an empty one.
        const int written = c.column >= 0 && c.column < HFT::kMaxColumns ? static_cast<int>(c.column) : 0;
        std::vector<int64_t> results;
        for (int64_t value : c.values) {
            feed(slot, written, value, sma);
            results.push_back(SMA::get_result(&sma));
        }
        EXPECT_EQ(results, c.results);
    }
}

// Long runs of one value, then the result: windows at and far beyond the
// 256 values a column's ring keeps.
struct SmaRunCase {
    const char* name;
    long window;
    long ticks;
    std::vector<std::pair<int64_t, int64_t>> runs;  // (value, how many updates)
    int64_t result;
};

// Traces: 128 zeros over window 256 leave 128 x 1000 = 128000, and 128000/256 = 500. Window 300
// ends with one 7 and 299 ones, 306/300 = 1, which works only because the SMA keeps its own
// samples beyond the 256 the ring holds. With ticks 4, 4000 nines give 1000 samples and 3996 ones
// give 999, so the window holds one 9 and 999 ones, 1008/1000 = 1. The last case sums 2500 x 10 +
// 2500 x 20 = 75000 over 5000 samples, giving 15.
const SmaRunCase kSmaRunCases[] = {
    {"window 256: 256 x 1000 then 300 x 0", 256, 1, {{1000, 256}, {0, 300}}, 0},
    {"window 256: 256 x 1000 then 128 x 0", 256, 1, {{1000, 256}, {0, 128}}, 500},
    {"window 300: 300 x 7 then 299 x 1", 300, 1, {{7, 300}, {1, 299}}, (7 + 299) / 300},
    {"window 100000: 100000 x 5 then 99999 x 1", 100000, 1, {{5, 100000}, {1, 99999}}, (5 + 99999) / 100000},
    {"window 100000: 100000 x 5 then 100000 x 2", 100000, 1, {{5, 100000}, {2, 100000}}, 2},
    {"window 1000, ticks 4: 4000 x 9 then 3996 x 1", 1000, 4, {{9, 4000}, {1, 3996}}, (9 + 999) / 1000},
    {"window 5000 half filled", 5000, 1, {{10, 2500}, {20, 2500}}, 15},
};

TEST(SmaTest, WindowsBeyondTheRing) {
    for (const SmaRunCase& c : kSmaRunCases) {
        SCOPED_TRACE(c.name);
        HFT::TableColumn& slot = freshSlot();
        SMA sma = smaOn(slot, 0, c.ticks, {std::to_string(c.window)});
        for (const auto& [value, count] : c.runs)
            for (int64_t i = 0; i < count; ++i) feed(slot, 0, value, sma);
        EXPECT_EQ(SMA::get_result(&sma), c.result);
    }
}

// 100000 itself is accepted. INT64_MAX parses as a number and so gets the size message, not
// "Invalid SMA parameter".
TEST(SmaTest, WindowOverTheLimitIsRefused) {
    HFT::TableColumn& slot = freshSlot();
    EXPECT_EQ(smaOn(slot, 0, 1, {"100000"}).window, 100000);
    EXPECT_EQ(errorOf([&] { smaOn(slot, 0, 1, {"100001"}); }),
              "SMA window 100001 is larger than the 100000 samples an SMA can hold");
    EXPECT_EQ(errorOf([&] { smaOn(slot, 0, 1, {"9223372036854775807"}); }),
              "SMA window 9223372036854775807 is larger than the 100000 samples an SMA can hold");
}

// Leading digits are read and the rest of the text ignored ("12abc" gives 12), arguments after the
// first are ignored, and zero, negative, non-numeric, empty, missing and 2^63 (one past INT64_MAX,
// so it cannot be parsed) are all refused with the same message.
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
            // prepare binds the SMA to the slot's ring for the given column, here column 0.
            EXPECT_EQ(sma.ring, &slot.rings[0]);
        }
    }
}

// ---------------------------------------------------------------------------
// BASIC and AGAIN

// The slot's first indicator: an SMA of window 1 on column 0 (its result is
// the newest value).
struct SlotWithSma {
    // Members are initialised in declaration order, so slot must stay above sma: smaOn reads the
    // slot.
    HFT::TableColumn& slot = freshSlot();
    SMA sma = smaOn(slot, 0, 1, {"1"});

    SlotWithSma() {
        // The same values the factory's record carries in PoolTest, state 1 and tag -1 with the
        // instance and its two functions, installed by hand as the slot's only record.
        slot.indicators[0] = {1, &sma, &SMA::run, &SMA::get_result, -1, 0};
        // Without a count of 1 the strategy and applyPacketValues would find no indicator record
        // at all.
        slot.indicatorCount.store(1);
    }
    // As the packet parser applies one: the ring, the SMA's run, and its
    // result published in the record, which the strategy reads.
    void packet(int64_t value) { HFT::applyPacketValues(slot, 1, false, [&](int32_t) { return value; }); }
};

template <typename Kind>
class ThresholdStrategyTest : public ::testing::Test {};
using StrategyKinds = ::testing::Types<BASIC, AGAIN>;
// Every test below runs once for BASIC and once for AGAIN.
TYPED_TEST_SUITE(ThresholdStrategyTest, StrategyKinds);

// With an SMA of window 1 the indicator result is the packet's value, so the cases show the
// threshold is strict: 15 does not fire and 16 does, and a later value below it stops firing
// again.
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

// With ticks 3 a verdict is reached only on the 3rd and 6th updates; on the updates between, the
// result is false, not the last verdict held over.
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

// indicatorCount stays 0 here, so values written straight into the ring are never looked at and
// nothing fires.
TYPED_TEST(ThresholdStrategyTest, SlotWithoutIndicatorNeverFires) {
    HFT::TableColumn& slot = freshSlot();
    TypeParam strategy = TypeParam::prepare(HFT::symbolAccessArray, 1, slot, {"1"});
    for (int i = 0; i < 3; ++i) {
        slot.rings[0].write(100);
        EXPECT_FALSE(TypeParam::get_result(&strategy));
    }
}

// The second record's result is 1000, well above 50, but the first's is 10, and no firing shows
// the strategy looks only at record 0.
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

// Thresholds are parsed the same way as SMA windows, leading digits and the same refusal text
// included.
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
    // Only this test creates from the built-in pools, but the pools live for the whole process, so
    // the count is taken relative to what they had already handed out.
    HFT::TableColumn& slot = freshSlot();
    IndicatorHandler::Registry indicators;
    IndicatorHandler::registerAllIndicators(indicators);
    StrategyHandler::Registry strategies;
    StrategyHandler::registerAllStrategy(strategies);
    // The built-in registration gives one indicator kind and two strategy kinds; the names used
    // below must be among them or at() throws.
    ASSERT_EQ(indicators.size(), 1u);
    ASSERT_EQ(strategies.size(), 2u);

    // "0" is always refused, "3" always accepted, so creation outcomes depend only on the pool.
    std::vector<std::string> bad{"0"}, good{"3"};
    auto makeSma = [&](std::vector<std::string>& args) {
        // Ticks 1 and column 0; the factory returns the slot record, which is discarded here since
        // only the pool count is checked.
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
        // Fills the pool up to exactly 100 from wherever earlier creations left it.
        for (size_t i = before; i < 100; ++i) kind.create(good);
        EXPECT_EQ(kind.handedOut(), 100u);
        // The 101st creation is refused with the kind's name in the text and takes nothing from
        // the pool.
        const std::string refusal = errorOf([&] { kind.create(good); });
        EXPECT_EQ(refusal, "cannot create another " + kind.name + ": all 100 of its instances are in use");
        EXPECT_EQ(kind.handedOut(), 100u);
        // Arguments are still checked first.
        EXPECT_EQ(errorOf([&] { kind.create(bad); }), "Invalid SMA parameter");
    }
}

// A pool of 2 registered under a name of the test's own shows that the registry binds a name to a
// pool: both records come from it, and the third creation is refused with "avg" and a count of 2
// in the text.
TEST(PoolTest, FactoryRecordPointsIntoItsPool) {
    HFT::TableColumn& slot = freshSlot();
    // Static gives the pool process lifetime, so the records the factory hands out stay valid
    // after they are copied out of the registry call.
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
    // Each instance starts on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.instance) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second.instance) % 64, 0u);
    const SMA& sma = *static_cast<SMA*>(first.instance);
    EXPECT_EQ(sma.window, 4);
    // The ticks argument of the factory call (2) is what the instance keeps, and column 1 binds it
    // to ring 1.
    EXPECT_EQ(sma.ticks, 2);
    EXPECT_EQ(sma.ring, &slot.rings[1]);
    EXPECT_EQ(errorOf([&] { registry.at("avg")(HFT::symbolAccessArray, 2, slot, 1, args); }),
              "cannot create another avg: all 2 of its instances are in use");
}

// ---------------------------------------------------------------------------
// Definition folders and the per-slot limit of 127 records, which the
// built-in kinds alone cannot reach (one instance of a name per slot).

class DefinitionsTest : public ::testing::Test {
protected:
    // The scans read the folders fastindicator and faststrategy relative to the working directory,
    // so each test moves into an empty temporary directory of its own.
    void SetUp() override {
        previousDir_ = fs::current_path();
        char pattern[] = "/tmp/krune_indicators_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        workDir_ = pattern;
        fs::current_path(workDir_);
    }
    void TearDown() override {
        fs::current_path(previousDir_);
        std::error_code ec;
        fs::remove_all(workDir_, ec);
        // The scans fill these process-wide maps; clearing them keeps one test's definitions out
        // of the next.
        HFT::InitalStorage::Indicators.clear();
        HFT::InitalStorage::Strategy.clear();
    }
    // Creates any missing parent folders, then a one-byte file.
    static void touch(const fs::path& path) {
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }

    fs::path previousDir_;
    fs::path workDir_;
};

// Only regular files count, each known by its stem: the folder named folder.cpp and the dangling
// link are skipped, strategies come from .hpp files, paths are absolute, and the two ordinals are
// 0 and 1 in either order.
TEST_F(DefinitionsTest, ScanKnowsRegularFilesByStem) {
    touch("fastindicator/sma.cpp");
    touch("fastindicator/ema.cpp");
    touch("fastindicator/old.cpp" + std::string(DurableFile::kTemporarySuffix));
    fs::create_directories("fastindicator/folder.cpp");
    fs::create_symlink("nowhere", "fastindicator/dangling.cpp");
    touch("faststrategy/basic.hpp");

    EXPECT_TRUE(HFT::InitalStorage::initialIndicatorLoad());
    EXPECT_TRUE(HFT::InitalStorage::initialStrategyLoad());
    const auto& known = HFT::InitalStorage::Indicators;
    ASSERT_EQ(known.size(), 2u);
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(known.at("sma").path, (cwd / "fastindicator/sma.cpp").string());
    EXPECT_EQ(known.at("ema").path, (cwd / "fastindicator/ema.cpp").string());
    EXPECT_EQ((std::set<int64_t>{known.at("sma").ordinal, known.at("ema").ordinal}), (std::set<int64_t>{0, 1}));
    ASSERT_EQ(HFT::InitalStorage::Strategy.size(), 1u);
    EXPECT_EQ(HFT::InitalStorage::Strategy.at("basic").path, (cwd / "faststrategy/basic.hpp").string());
    // The interrupted replacement's temporary is gone.
    EXPECT_FALSE(fs::exists("fastindicator/old.cpp" + std::string(DurableFile::kTemporarySuffix)));
}

// fastindicator is a plain file and faststrategy is absent; both loads report false, and the stale
// entry made before the scan is gone afterwards.
TEST_F(DefinitionsTest, MissingFolderKnowsNothing) {
    HFT::InitalStorage::Indicators["stale"] = {"/x", 0};
    touch("fastindicator");  // a file, not a folder
    EXPECT_FALSE(HFT::InitalStorage::initialIndicatorLoad());
    EXPECT_FALSE(HFT::InitalStorage::initialStrategyLoad());
    EXPECT_TRUE(HFT::InitalStorage::Indicators.empty());
    EXPECT_TRUE(HFT::InitalStorage::Strategy.empty());
}

// Pools of 128 and 128 registered names ensure that the slot's limit, not a pool or a missing
// definition, is what stops the 128th record.
TEST_F(DefinitionsTest, SlotHoldsAtMost127IndicatorsAnd127Strategies) {
    static HFT::InstancePool<SMA, 128> smas;
    static HFT::InstancePool<BASIC, 128> basics;
    HFT::TableColumn& slot = freshSlot(2);
    for (int i = 0; i < 128; ++i) {
        const std::string name = "k" + std::to_string(i);
        touch("fastindicator/" + name + ".cpp");
        touch("faststrategy/" + name + ".hpp");
        IndicatorHandler::registerIndicator(IndicatorHandler::indicatorRegistry, name, smas);
        StrategyHandler::registerStrategy(StrategyHandler::strategyRegistry, name, basics);
    }
    ASSERT_TRUE(HFT::InitalStorage::initialIndicatorLoad());
    ASSERT_TRUE(HFT::InitalStorage::initialStrategyLoad());

    auto addIndicator = [](int i) {
        auto statement = std::make_unique<AddIndicatorOnTableStatement>();
        statement->indicatorName = "K" + std::to_string(i);  // names are lower-cased
        statement->arguments = {"1"};
        statement->symbol = kTestSymbol;
        statement->columnNo = 1;
        IndicatorHandler::parsingAddIndicator(statement);
    };
    // Strategies need no column; only the symbol names the slot.
    auto enableStrategy = [](int i) {
        auto statement = std::make_unique<AddStrategyOnTableStatement>();
        statement->strategyName = "k" + std::to_string(i);
        statement->arguments = {"1"};
        statement->symbol = kTestSymbol;
        StrategyHandler::parsingAddStrategy(statement);
    };
    for (int i = 0; i < 127; ++i) {
        addIndicator(i);
        enableStrategy(i);
    }
    // The strategy refusal uses the same text as the indicator one.
    EXPECT_EQ(errorOf([&] { addIndicator(127); }), "no of indicator exceeds the limit");
    EXPECT_EQ(errorOf([&] { enableStrategy(127); }), "no of indicator exceeds the limit");
    EXPECT_EQ(slot.indicatorCount.load(), 127);
    EXPECT_EQ(slot.strategyCount.load(), 127);
    // Each refused 128th add takes no instance, so exactly 127 are handed out from each pool.
    EXPECT_EQ(smas.handedOut(), 127u);
    EXPECT_EQ(basics.handedOut(), 127u);
    // Installed in order, each under its name and position.
    EXPECT_EQ(slot.indicatorPositions.at("k126"), 126);
    EXPECT_EQ(slot.strategyPositions.at("k5"), 5);
    EXPECT_EQ(slot.strategyNames.at(5), "k5");
    EXPECT_EQ(static_cast<SMA*>(slot.indicators[126].instance)->ring, &slot.rings[1]);
    // Record 127 is left unused, still at state -1.
    EXPECT_EQ(slot.indicators[127].state, -1);

    // The registrations go into the process-wide registries, so they are erased to keep later
    // tests from finding these names; the pools keep what they handed out.
    for (int i = 0; i < 128; ++i) {
        IndicatorHandler::indicatorRegistry.erase("k" + std::to_string(i));
        StrategyHandler::strategyRegistry.erase("k" + std::to_string(i));
    }
}

// The same statement is used twice: first with a refused argument, then with a good one, so the
// second add shows that the failure left no position or instance behind.
TEST_F(DefinitionsTest, FailedFactoryLeavesTheSlotAsItWas) {
    static HFT::InstancePool<SMA, 4> smas;
    HFT::TableColumn& slot = freshSlot(2);
    touch("fastindicator/avg.cpp");
    ASSERT_TRUE(HFT::InitalStorage::initialIndicatorLoad());
    IndicatorHandler::registerIndicator(IndicatorHandler::indicatorRegistry, "avg", smas);

    auto statement = std::make_unique<AddIndicatorOnTableStatement>();
    statement->indicatorName = "avg";
    statement->arguments = {"0"};
    statement->symbol = kTestSymbol;
    EXPECT_EQ(errorOf([&] { IndicatorHandler::parsingAddIndicator(statement); }), "Invalid SMA parameter");
    EXPECT_EQ(slot.indicatorCount.load(), 0);
    EXPECT_TRUE(slot.indicatorPositions.empty());
    EXPECT_EQ(smas.handedOut(), 0u);

    // The installed record carries the instance's result before any packet.
    statement->arguments = {"2"};
    IndicatorHandler::parsingAddIndicator(statement);
    EXPECT_EQ(slot.indicatorCount.load(), 1);
    // lastResult already holds the SMA's result, 0, before any packet has been applied.
    EXPECT_EQ(slot.indicators[0].lastResult, 0);
    EXPECT_EQ(smas.handedOut(), 1u);
    // Removes "avg" so later tests see only their own registrations.
    IndicatorHandler::indicatorRegistry.erase("avg");
}

}  // namespace
