// A replay's private slots against the live path: the same packets through
// NetFeed::process_packet on a live slot and through a ReplaySandbox give
// the same verdicts in the same order and the same indicator values, on a
// table with top-of-book words, indicators and strategies sampling every few
// ticks, and more packets than a column's ring holds.

#include <endian.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tick/feed.hpp"
#include "tick/replay_sandbox.hpp"
#include "tick/slot.hpp"
#include "tick/slot_attach.hpp"
#include "tick/tick_statements.hpp"

namespace {

constexpr int kSymbol = 13;
constexpr int kColumns = 2;

}  // namespace

TEST(ReplaySandbox, GivesTheLiveSlotsVerdictsAndValues) {
    statementThread.assertHeld();
    const HFT::Attachments attachments{
        {{"sma", {"7"}, 1, 2}},
        {{"basic", {"1000"}, 1}, {"again", {"1004"}, 3}},
    };

    // The live slot, configured and attached as the statements do.
    HFT::TableColumn& slot = HFT::symbolAccessArray[kSymbol];
    slot.columnCount.store(kColumns);
    slot.hasTop.store(1);
    for (int64_t& word : slot.topOfBook) word = -1;
    slot.symbol.store(kSymbol);
    IndicatorHandler::Registry indicators;
    StrategyHandler::Registry strategies;
    IndicatorHandler::registerAllIndicators(indicators);
    StrategyHandler::registerAllStrategy(strategies);
    for (HFT::IndicatorSetting setting : attachments.indicators)
        HFT::attachIndicator(slot, setting.name, indicators, HFT::symbolAccessArray, setting.ticks, setting.column, setting.args);
    for (HFT::StrategySetting setting : attachments.strategies)
        HFT::attachStrategy(slot, setting.name, setting.name, strategies, HFT::symbolAccessArray, setting.ticks, setting.args);

    // A random walk around the thresholds, with top-of-book words.
    constexpr int64_t kPackets = 3000;
    std::vector<std::vector<int64_t>> columns(kColumns + HFT::kTopWords, std::vector<int64_t>(kPackets));
    uint64_t state = 12345;
    int64_t bid = 1000;
    std::vector<std::pair<int64_t, int32_t>> live;
    std::vector<int64_t> liveValues;
    for (int64_t i = 0; i < kPackets; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        bid += static_cast<int64_t>(state >> 61) - 3;
        // The datagram (big-endian words: symbol, 2 values, 4 top-of-book
        // words) and the same record column-wise, as the batch file holds it.
        const int64_t words[] = {kSymbol, bid - 2, bid, bid - 3, 5, bid + 3, 6};
        HFTStorage::Packet packet{};
        for (size_t w = 0; w < std::size(words); ++w) {
            const uint64_t big = htobe64(static_cast<uint64_t>(words[w]));
            std::memcpy(packet.data + 8 * w, &big, sizeof big);
            if (w > 0) columns[w - 1][static_cast<size_t>(i)] = words[w];
        }
        packet.length = static_cast<int64_t>(sizeof words);
        NetFeed::process_packet(packet, static_cast<long>(packet.length));
        liveValues.push_back(slot.indicators[0].lastResult);
        StrategySignal signal{};
        while (HFTStorage::webSocketsPacketParser.pop(signal))
            if (signal.fired) live.emplace_back(i, static_cast<int32_t>(signal.strategyPosition));
    }

    HFT::RecordedColumns records;
    for (const std::vector<int64_t>& column : columns) records.words.push_back(column.data());
    records.count = kPackets;
    HFT::ReplaySandbox sandbox(kColumns, true, {attachments}, true, true);
    sandbox.run(records, 0);
    const HFT::CombinationResult& result = sandbox.results().at(0);

    std::vector<std::pair<int64_t, int32_t>> replayed;
    for (size_t k = 0; k < result.signalRecords.size(); ++k)
        replayed.emplace_back(result.signalRecords[k], result.signalStrategies[k]);
    ASSERT_GT(live.size(), 100u);
    EXPECT_EQ(replayed, live);
    EXPECT_EQ(std::vector<int64_t>(result.values.begin(), result.values.end()), liveValues);
    EXPECT_EQ(result.finalValues, std::vector<int64_t>{slot.indicators[0].lastResult});
    EXPECT_EQ(result.fired[0] + result.fired[1], static_cast<int64_t>(live.size()));
}
