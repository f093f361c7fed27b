// CREATE HFT TABLE and slot restoration.
//
// Configuring a slot that packets may be reaching: the slot is first marked
// free, so the packet parser ignores its packets while the shape changes;
// the shape (column count, top-of-book flag, precisions, top-of-book words)
// is written; the batch writer is in place before the interval is set; and
// `symbol` is published last with release ordering. The parser reads
// `symbol` first with acquire ordering, so it applies a packet only to a
// completely configured slot. Rings, indicators, strategies and the batch
// counter stay as they were.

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

struct SlotShape {
    std::vector<std::string> names;
    std::vector<int64_t> precisions;
    bool top = false;
};

void configureSlot(int64_t symbol, const SlotShape& shape) REQUIRES(statementThread) {
    HFT::TableColumn& slot = HFT::symbolAccessArray[symbol];
    slot.symbol.store(-1, std::memory_order_release);
    slot.columnCount.store(static_cast<int32_t>(shape.names.size()), std::memory_order_relaxed);
    slot.hasTop.store(shape.top ? 1 : 0, std::memory_order_relaxed);
    for (int i = 0; i < HFT::kMaxColumns; ++i)
        slot.precision[i] = i < static_cast<int>(shape.precisions.size()) ? shape.precisions[i] : 0;
    for (int64_t& word : slot.topOfBook) HFT::storeRelaxed(word, -1);
    columnNames[symbol] = shape.names;
}

void publishSlot(int64_t symbol) {
    HFT::symbolAccessArray[symbol].symbol.store(static_cast<int32_t>(symbol), std::memory_order_release);
}

// Start-up and USE: the catalog load reports each tick table.
void restoreSlot(const CatalogEvents::TickTableLoaded& table) REQUIRES(statementThread) {
    if (!HFT::isSlotNumber(table.symbol) || table.columns.size() > HFT::kMaxColumns) {
        std::cerr << TickMessages::slotNotRestored(table.table, table.symbol, table.columns.size()) << '\n';
        return;
    }
    SlotShape shape;
    shape.top = table.top;
    for (const auto& column : table.columns) {
        shape.names.push_back(column->name);
        shape.precisions.push_back(column->precision);
    }
    // The writer first: its failure leaves the slot as it was.
    BatchWriter::openWriter(table.symbol, tableBasePath(table.database, table.table) + ".data",
                            batchRecordLengthFor(table.columns.size(), table.top));
    configureSlot(table.symbol, shape);
    if (table.ticks > 0)
        HFT::symbolAccessArray[table.symbol].batchTicks.store(table.ticks, std::memory_order_release);
    publishSlot(table.symbol);
}

const bool restoresSlots = [] {
    CatalogEvents::onTickTableLoaded(
        [](const CatalogEvents::TickTableLoaded& table) REQUIRES(statementThread) { restoreSlot(table); });
    return true;
}();

}  // namespace

namespace HFT {

const std::vector<std::string>& slotColumnNames(int64_t symbol) { return columnNames[symbol]; }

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
    commitNewTable(database, table, std::move(tableRecord));

    globalTableCache[database][table] = TableCacheEntry(std::to_string(statement->symbol), std::move(descriptors));
    configureSlot(statement->symbol, shape);
    publishSlot(statement->symbol);
}
