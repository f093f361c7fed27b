// CREATE HFT TABLE, slot restoration and the freeing of dropped tables'
// slots (see hft_table.hpp for the slot's life).
//
// Changing a slot that packets may be reaching: the slot is first marked
// free and the packet parser's packet in flight on it, if any, is waited
// out, so the parser neither applies a packet nor writes a batch record
// while the shape or the writer changes. The writer of a table that loses
// the slot is closed; the shape (column count, top-of-book flag, precisions,
// top-of-book words) is written; the new table's writer is in place before
// the interval is set; and `symbol` is published last with release ordering.
// Rings, indicators, strategies and the batch counter stay as they were.

#include "tick/hft_table.hpp"

#include <array>
#include <iostream>
#include <stdexcept>

#include "catalog/catalog_events.hpp"
#include "catalog/json_parser.hpp"
#include "catalog/paths.hpp"
#include "storage/command_runner.hpp"
#include "tick/batch_writer.hpp"
#include "tick/messages.hpp"
#include "tick/slot.hpp"
#include "tick/tick_statements.hpp"

namespace {

using JSONValue = JSONParser::JSONValue;
using JSONObject = JSONParser::JSONObject;
using JSONArray = JSONParser::JSONArray;

std::array<std::vector<std::string>, HFT::kSlotCount> columnNames GUARDED_BY(statementThread);

// The table each slot is bound to; empty names for a free slot.
struct SlotOwner {
    std::string database;
    std::string table;
    bool operator==(const SlotOwner&) const = default;
};
std::array<SlotOwner, HFT::kSlotCount> owners GUARDED_BY(statementThread);

struct SlotShape {
    std::vector<std::string> names;
    std::vector<int64_t> precisions;
    bool top = false;
    // Batch records start with their receive time.
    bool timestamps = false;
};

// Binds slot `symbol` to `owner` with `shape`. A slot held by another table
// loses that table's writer first. With `ticks` > 0 the owner's writer is
// opened (kept when the slot already had it) before the interval is set; a
// writer that cannot be opened is reported and leaves batch writing off.
void bindSlot(int64_t symbol, const SlotOwner& owner, const SlotShape& shape, int32_t ticks)
    REQUIRES(statementThread) {
    HFT::TableColumn& slot = HFT::symbolAccessArray[symbol];
    slot.markFreeAndWaitIdle();
    slot.batchTicks.store(-1, std::memory_order_relaxed);
    if (!(owners[symbol] == owner)) BatchWriter::closeWriter(symbol);
    owners[symbol] = owner;

    slot.columnCount.store(static_cast<int32_t>(shape.names.size()), std::memory_order_relaxed);
    slot.hasTop.store(shape.top ? 1 : 0, std::memory_order_relaxed);
    for (int i = 0; i < HFT::kMaxColumns; ++i)
        slot.precision[i] = i < static_cast<int>(shape.precisions.size()) ? shape.precisions[i] : 0;
    for (int64_t& word : slot.topOfBook) HFT::storeRelaxed(word, -1);
    slot.batchTimestamps.store(shape.timestamps, std::memory_order_relaxed);
    columnNames[symbol] = shape.names;

    if (ticks > 0) {
        const std::string dataPath = tableBasePath(owner.database, owner.table) + ".data";
        try {
            BatchWriter::openWriter(symbol, dataPath,
                                    batchRecordLengthFor(shape.names.size(), shape.top, shape.timestamps),
                                    owner.table);
            slot.batchTicks.store(ticks, std::memory_order_release);
        } catch (const std::exception& e) {
            std::cerr << TickMessages::writerNotOpened(owner.table, dataPath, e.what()) << std::endl;
        }
    }
    slot.symbol.store(static_cast<int32_t>(symbol), std::memory_order_release);
}

// DROP TABLE, DROP DATABASE: the slot is free, its writer closed.
void freeSlot(int64_t symbol) REQUIRES(statementThread) {
    HFT::TableColumn& slot = HFT::symbolAccessArray[symbol];
    slot.markFreeAndWaitIdle();
    slot.batchTicks.store(-1, std::memory_order_relaxed);
    BatchWriter::closeWriter(symbol);
    owners[symbol] = SlotOwner{};
    columnNames[symbol].clear();
}

// Start-up and USE: the catalog load reports each tick table.
void restoreSlot(const CatalogEvents::TickTableLoaded& table) REQUIRES(statementThread) {
    if (!HFT::isSlotNumber(table.symbol) || table.columns.size() > HFT::kMaxColumns) {
        std::cerr << TickMessages::slotNotRestored(table.table, table.symbol, table.columns.size()) << '\n';
        return;
    }
    SlotShape shape;
    shape.top = table.top;
    shape.timestamps = table.timestamps;
    for (const auto& column : table.columns) {
        shape.names.push_back(column->name);
        shape.precisions.push_back(column->precision);
    }
    bindSlot(table.symbol, SlotOwner{table.database, table.table}, shape, table.ticks);
}

const bool followsTheCatalog = [] {
    CatalogEvents::onTickTableLoaded(
        [](const CatalogEvents::TickTableLoaded& table) REQUIRES(statementThread) { restoreSlot(table); });
    CatalogEvents::onTableDropped(
        [](const std::string& database, const std::string& table) REQUIRES(statementThread) {
            for (int64_t symbol = 0; symbol < HFT::kSlotCount; ++symbol)
                if (owners[symbol] == SlotOwner{database, table}) freeSlot(symbol);
        });
    CatalogEvents::onDatabaseDropped([](const std::string& database) REQUIRES(statementThread) {
        for (int64_t symbol = 0; symbol < HFT::kSlotCount; ++symbol)
            if (!owners[symbol].table.empty() && owners[symbol].database == database) freeSlot(symbol);
    });
    return true;
}();

}  // namespace

namespace HFT {

const std::vector<std::string>& slotColumnNames(int64_t symbol) { return columnNames[symbol]; }

std::pair<std::string, std::string> slotOwner(int64_t symbol) {
    return {owners[symbol].database, owners[symbol].table};
}

bool slotHeldBy(int64_t symbol, const std::string& database, const std::string& table) {
    return isSlotNumber(symbol) && !symbolAccessArray[symbol].isFree() &&
           owners[symbol] == SlotOwner{database, table};
}

}  // namespace HFT

void TickTables::generateHFTCreateStatement(const std::unique_ptr<CreateStatement>& statement) {
    statementThread.assertHeld();
    // Checked before anything is touched: no memory outside the slot array
    // is ever addressed, and a slot holds 16 columns.
    if (!HFT::isSlotNumber(statement->symbol))
        throw std::runtime_error(TickMessages::symbolTooHigh(HFT::kSlotCount - 1));
    if (statement->columns.size() > HFT::kMaxColumns) throw std::runtime_error(TickMessages::kTooManyColumns);

    MutexLock catalogLock(dbMutex);
    const std::string database = currentDatabase;
    const std::string& table = statement->name;

    SlotShape shape;
    shape.top = statement->top;
    TableColumnList descriptors;
    JSONArray columnRecords;
    for (const ColumnDefinition& definition : statement->columns) {
        auto descriptor = std::make_shared<TableGlobalColumnNode>();
        descriptor->name = definition.name;
        descriptor->type = definition.type;
        descriptor->precision = definition.precision;
        JSONObject record;
        record["name"] = JSONValue(definition.name);
        record["type"] = JSONValue(definition.type);
        record["precision"] = JSONValue(static_cast<int32_t>(definition.precision));
        record["constraints"] = JSONValue(JSONArray{});
        columnRecords.push_back(JSONValue(std::move(record)));
        descriptors.push_back(std::move(descriptor));
        shape.names.push_back(definition.name);
        shape.precisions.push_back(definition.precision);
    }

    refuseExistingTable(database, table);

    JSONObject tableRecord;
    tableRecord["name"] = JSONValue(table);
    tableRecord["symbol"] = JSONValue(statement->symbol);
    // An integer, 0 or 1: the load reads the flag from its first digit.
    tableRecord["top"] = JSONValue(static_cast<int32_t>(statement->top ? 1 : 0));
    tableRecord["columns"] = JSONValue(std::move(columnRecords));
    // Taking over a slot keeps its batch interval: the new table's record
    // carries it, so that a restart binds the slot the same way.
    const HFT::TableColumn& slot = HFT::symbolAccessArray[statement->symbol];
    const int32_t ticks = slot.isFree() ? -1 : slot.batchTicks.load(std::memory_order_relaxed);
    if (ticks > 0) tableRecord["ticks"] = JSONValue(ticks);
    // And its record layout with it: the new table's file starts empty.
    shape.timestamps = ticks > 0 && slot.batchTimestamps.load(std::memory_order_relaxed);
    if (shape.timestamps) tableRecord[CatalogEvents::kBatchTimestampsKey] = JSONValue(int32_t{1});
    commitNewTable(database, table, std::move(tableRecord));

    globalTableCache[database][table] = TableCacheEntry(std::to_string(statement->symbol), std::move(descriptors));
    bindSlot(statement->symbol, SlotOwner{database, table}, shape, ticks);
}
