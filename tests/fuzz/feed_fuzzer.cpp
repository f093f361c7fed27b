// One datagram in: NetFeed::process_packet, as the packet parser calls it on
// whatever the receiver or the trade handler queued. The input is the
// datagram's bytes (at most a Packet's 1024); the length handed over is the
// input's, multiple of 8 or not, since process_packet is where a length that
// does not fit the slot must be refused.
//
// The slots are set up once, the way the engine sets them up: the catalog
// load's tick-table event (which configures the slot and opens its batch
// writer) and the indicator and strategy factories ADD INDICATOR and ENABLE
// STRATEGY call.
//   slot 0: 1 column, no top-of-book
//   slot 1: 3 columns with top-of-book, an SMA(4) on column 2, a BASIC
//           strategy over it, batch records every 64 updates
//   slot 2: 16 columns (the most a slot holds) with top-of-book, an SMA(300)
//           whose window wraps the 256-value ring, SMAs on a column past the
//           table's last (a slot has 16 rings) and on column 15, and an AGAIN
//           strategy
// Every other slot is free. The packet parser's consumer, the strategy
// parser, is not running: the signals each packet queues are taken off after
// it, so the queue never fills (a full queue holds the parser back).
// The batch records go to a file in a private directory removed at exit; a
// record every 64 updates of slot 1 is a few megabytes in a minute.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog_events.hpp"
#include "catalog/global.hpp"
#include "catalog/paths.hpp"
#include "tick/feed.hpp"
#include "tick/hft_table.hpp"
#include "tick/slot.hpp"
#include "tick/tick_statements.hpp"

namespace fs = std::filesystem;

namespace {

fs::path privateRoot;

void removePrivateRoot() {
    std::error_code ignored;
    fs::current_path("/", ignored);
    fs::remove_all(privateRoot, ignored);
}

void loadTickTable(const std::string& table, int64_t symbol, int columns, bool top, int32_t ticks) {
    const std::string database = "fuzz";
    TableColumnList list;
    for (int i = 0; i < columns; ++i) {
        auto column = std::make_shared<TableGlobalColumnNode>();
        column->type = "INT";
        column->name = "c" + std::to_string(i);
        column->precision = i % 3;
        list.push_back(column);
    }
    fs::create_directories(tableFolderPath(database));
    CatalogEvents::tickTableLoaded({database, table, symbol, top, ticks, list});
    // slotColumnNames also links in the listener (tick/hft_table.cpp).
    if (HFT::symbolAccessArray[symbol].isFree() || HFT::slotColumnNames(symbol).size() != list.size()) {
        std::fprintf(stderr, "slot %lld was not configured\n", static_cast<long long>(symbol));
        std::abort();
    }
}

void addIndicator(int64_t symbol, long ticks, long column, const std::string& window) {
    HFT::TableColumn& slot = HFT::symbolAccessArray[symbol];
    std::vector<std::string> args{window};
    FastIndicators::IndicatorEntry entry =
        IndicatorHandler::indicatorRegistry.at("sma")(HFT::symbolAccessArray, ticks, slot, column, args);
    entry.lastResult = entry.result(entry.instance);
    const int64_t position = slot.indicatorCount.load();
    slot.indicators[position] = entry;
    slot.indicatorCount.store(position + 1, std::memory_order_release);
}

void addStrategy(int64_t symbol, const std::string& kind, long ticks, const std::string& threshold) {
    HFT::TableColumn& slot = HFT::symbolAccessArray[symbol];
    std::vector<std::string> args{threshold};
    const FastStrategy::StrategyEntry entry =
        StrategyHandler::strategyRegistry.at(kind)(HFT::symbolAccessArray, ticks, slot, args);
    const int64_t position = slot.strategyCount.load();
    slot.strategies[position] = entry;
    slot.strategyCount.store(position + 1, std::memory_order_release);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = fs::temp_directory_path().string() + "/krune-feed-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    privateRoot = pattern;
    std::atexit(removePrivateRoot);
    fs::current_path(privateRoot);

    IndicatorHandler::registerBuiltins();
    StrategyHandler::registerBuiltins();
    loadTickTable("one", 0, 1, false, -1);
    loadTickTable("three", 1, 3, true, 64);
    loadTickTable("wide", 2, HFT::kMaxColumns, true, -1);
    addIndicator(1, 1, 2, "4");
    addStrategy(1, "basic", 1, "10");
    addIndicator(2, 1, 0, "300");
    addIndicator(2, 2, HFT::kMaxColumns, "3");
    addIndicator(2, 1, HFT::kMaxColumns - 1, "1");
    addStrategy(2, "again", 3, "1");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HFTStorage::Packet packet{};
    const size_t length = size < HFTStorage::kLongestPacket ? size : HFTStorage::kLongestPacket;
    std::memcpy(packet.data, data, length);
    packet.length = static_cast<int64_t>(length);
    NetFeed::process_packet(packet, static_cast<long>(packet.length));

    StrategySignal signal;
    while (HFTStorage::webSocketsPacketParser.pop(signal)) {
        if (signal.symbol < 0 || signal.symbol >= HFT::kSlotCount || signal.strategyPosition < 0 ||
            signal.strategyPosition >= HFT::symbolAccessArray[signal.symbol].strategyCount.load()) {
            std::fprintf(stderr, "signal for slot %lld strategy %lld, which does not exist\n",
                         static_cast<long long>(signal.symbol), static_cast<long long>(signal.strategyPosition));
            std::abort();
        }
    }
    return 0;
}
