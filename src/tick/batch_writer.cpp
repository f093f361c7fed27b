#include "tick/batch_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>

#include "catalog/catalog_events.hpp"
#include "catalog/catalog_load.hpp"
#include "catalog/json_parser.hpp"
#include "catalog/messages.hpp"
#include "catalog/paths.hpp"
#include "tick/hft_table.hpp"
#include "tick/messages.hpp"

std::array<std::atomic<IoUringQueue*>, HFT::kSlotCount> batchWriterFileMap{};

namespace {

using JSONValue = JSONParser::JSONValue;
using JSONObject = JSONParser::JSONObject;
using JSONArray = JSONParser::JSONArray;

// A symbol that names no slot (a floating-point symbol out of range).
constexpr int64_t kNoSlot = std::numeric_limits<int64_t>::min();

// A table record's symbol: an integer as it is, a string read as a base-10
// number (leading blanks and sign, trailing text ignored), a floating-point
// number truncated, missing or null -1.
int64_t recordSymbol(const JSONObject& record) {
    auto found = record.find("symbol");
    if (found == record.end()) return -1;
    const JSONValue& value = found->second;
    switch (value.index()) {
        case JSONParser::kNull: return -1;
        case JSONParser::kInt: return std::get<int32_t>(value.value);
        case JSONParser::kDouble: {
            const double number = std::trunc(std::get<double>(value.value));
            if (!(number >= -9.2e18 && number <= 9.2e18)) return kNoSlot;
            return static_cast<int64_t>(number);
        }
        case JSONParser::kString: return symbolFromText(std::get<std::string>(value.value));
        default: throw std::runtime_error(TickMessages::kInvalidSymbolType);
    }
}

bool hasName(const JSONObject& record, const std::string& name) {
    auto found = record.find("name");
    return found != record.end() && found->second.index() == JSONParser::kString &&
           std::get<std::string>(found->second.value) == name;
}

// Creates and registers the writer of `symbol` unless it has one. Only the
// statement thread stores entries, so its own relaxed read is current.
void ensureWriter(int64_t symbol, const std::string& dataPath, size_t recordLength, const std::string& table,
                  bool announce) REQUIRES(statementThread) {
    std::atomic<IoUringQueue*>& entry = batchWriterFileMap[symbol];
    if (entry.load(std::memory_order_relaxed) != nullptr) return;
    if (announce) {
        std::cout << TickMessages::writerOpeningLine(dataPath, symbol);
        std::cout.flush();
    }
    auto writer = std::make_unique<IoUringQueue>(dataPath, recordLength);
    writer->table = table;
    entry.store(writer.release(), std::memory_order_release);
}

// Keeps a slot free and idle (no packet applied to it, no record written)
// for the life of the scope, then publishes it again.
class SlotHeldIdle {
public:
    SlotHeldIdle(HFT::TableColumn& slot, int64_t symbol) REQUIRES(statementThread)
        : slot_(slot), symbol_(static_cast<int32_t>(symbol)) {
        slot_.markFreeAndWaitIdle();
    }
    ~SlotHeldIdle() { slot_.symbol.store(symbol_, std::memory_order_release); }
    SlotHeldIdle(const SlotHeldIdle&) = delete;
    SlotHeldIdle& operator=(const SlotHeldIdle&) = delete;

private:
    HFT::TableColumn& slot_;
    int32_t symbol_;
};

// True when `path` exists and is not empty.
bool fileHoldsBytes(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && status.st_size > 0;
}

}  // namespace

void BatchWriter::openWriter(int64_t symbol, const std::string& dataPath, size_t recordLength,
                             const std::string& table) {
    if (!HFT::isSlotNumber(symbol)) throw std::runtime_error(TickMessages::noSuchSlot(symbol));
    ensureWriter(symbol, dataPath, recordLength, table, false);
}

void BatchWriter::closeWriter(int64_t symbol) {
    if (!HFT::isSlotNumber(symbol)) return;
    // The destructor waits for the data sync in flight, then closes the file.
    delete batchWriterFileMap[symbol].exchange(nullptr, std::memory_order_acq_rel);
}

void BatchWriter::parseEnableBatchStatement(const std::unique_ptr<EnableStatement>& statement) {
    statementThread.assertHeld();
    // The slot keeps the interval in 32 bits, the catalog as a 32-bit integer.
    const int64_t ticks = statement->ticks;
    if (ticks < std::numeric_limits<int32_t>::min() || ticks > std::numeric_limits<int32_t>::max())
        throw std::runtime_error(TickMessages::ticksOutOfRange(ticks));
    const std::string& table = statement->tableName;

    MutexLock catalogLock(dbMutex);
    const std::string database = currentDatabase;
    const std::string path = catalogDocumentPath(database);
    std::cout << path << '\n';
    std::cout.flush();

    struct stat status;
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error(TickMessages::catalogFileMissing(path));
    JSONParser document;
    if (!document.loadFromFile(path, false)) {
        std::cerr << CatalogMessages::failedToLoadFile(path) << std::endl;
        throw std::runtime_error(CatalogMessages::failedToLoadFile(path));
    }

    // The first table record of that name (byte-wise) gets "ticks".
    bool found = false;
    int64_t symbol = -1;
    if (!document.values.empty() && document.values[0].index() == JSONParser::kObject) {
        JSONObject& root = std::get<JSONObject>(document.values[0].value);
        auto tables = root.find("tables");
        if (tables != root.end() && tables->second.index() == JSONParser::kArray) {
            for (JSONValue& record : std::get<JSONArray>(tables->second.value)) {
                if (record.index() != JSONParser::kObject) continue;
                JSONObject& object = std::get<JSONObject>(record.value);
                const int64_t recordsSymbol = recordSymbol(object);
                if (!hasName(object, table)) continue;
                object["ticks"] = JSONValue(static_cast<int32_t>(ticks));
                if (statement->timestamps)
                    object[CatalogEvents::kBatchTimestampsKey] = JSONValue(int32_t{1});
                else
                    object.erase(CatalogEvents::kBatchTimestampsKey);
                symbol = recordsSymbol;
                found = true;
                break;
            }
        }
    }

    // A name that is no table fails before anything is written: answering
    // success would tell the caller that batch writing is on.
    if (!found) throw std::runtime_error(TickMessages::batchTableMissing(table, database));

    // A tick table's writer is in place before its interval is published;
    // the interval is set only once the catalog holds it.
    const bool tickTable = found && HFT::isSlotNumber(symbol);
    // Batch writing follows the slot's table: a table whose slot another
    // table took over would write nothing, so it is refused.
    if (tickTable && !HFT::slotHeldBy(symbol, database, table))
        throw std::runtime_error(TickMessages::slotHeldByAnother(table, symbol));
    if (!tickTable) {
        ++catalogGeneration;
        if (!document.saveToFile(path)) throw std::runtime_error(TickMessages::catalogNotSaved(path));
        return;
    }

    std::cout << TickMessages::batchIntervalLine(symbol, ticks);
    std::cout.flush();
    HFT::TableColumn& slot = HFT::symbolAccessArray[symbol];
    const std::string dataPath = tableBasePath(database, table) + ".data";
    const bool wasStamped = slot.batchTimestamps.load(std::memory_order_relaxed);
    // A new record layout: the parser is kept off the slot while the layout
    // changes, and a file that already holds records keeps the layout they
    // have, since records of two lengths in one file could not be read.
    std::optional<SlotHeldIdle> idle;
    if (wasStamped != statement->timestamps) {
        idle.emplace(slot, symbol);
        if (fileHoldsBytes(dataPath))
            throw std::runtime_error(TickMessages::batchLayoutFixed(table, dataPath, wasStamped));
        slot.batchTimestamps.store(statement->timestamps, std::memory_order_relaxed);
    }
    try {
        const BatchRecordLayout layout{static_cast<size_t>(slot.columnCount.load(std::memory_order_relaxed)),
                                       slot.hasTop.load(std::memory_order_relaxed) == 1, statement->timestamps};
        ensureWriter(symbol, dataPath, layout.length(), table, true);
        ++catalogGeneration;
        if (!document.saveToFile(path)) throw std::runtime_error(TickMessages::catalogNotSaved(path));
    } catch (...) {
        slot.batchTimestamps.store(wasStamped, std::memory_order_relaxed);
        throw;
    }
    slot.batchTicks.store(static_cast<int32_t>(ticks), std::memory_order_release);
}

bool BatchWriter::writeHFTDataToIndexFile(int symbol, int64_t receivedAt) {
    if (!HFT::isSlotNumber(symbol)) return false;
    HFT::TableColumn& slot = HFT::symbolAccessArray[symbol];
    // Counted on every call; held at the top instead of overflowing while
    // batch writing is off.
    if (slot.batchCounter < std::numeric_limits<int32_t>::max()) ++slot.batchCounter;

    // A data sync that finished since the last call is reaped here, and the
    // next one started when records were written after it.
    if (IoUringQueue* writer = batchWriterFileMap[symbol].load(std::memory_order_acquire))
        writer->pollCompletions();

    const int32_t ticks = slot.batchTicks.load(std::memory_order_acquire);
    if (ticks <= 0 || slot.batchCounter < ticks) return false;
    slot.batchCounter = 0;
    IoUringQueue* writer = batchWriterFileMap[symbol].load(std::memory_order_acquire);
    if (writer == nullptr) return false;

    const int32_t columns = slot.columnCount.load(std::memory_order_relaxed);
    const BatchRecordLayout layout{static_cast<size_t>(std::clamp<int32_t>(columns, 0, HFT::kMaxColumns)),
                                   slot.hasTop.load(std::memory_order_relaxed) == 1,
                                   slot.batchTimestamps.load(std::memory_order_relaxed)};
    int64_t record[1 + HFT::kMaxColumns + HFT::kTopWords];
    size_t words = 0;
    if (layout.timestamps) record[words++] = receivedAt;
    for (size_t i = 0; i < layout.columns; ++i) record[words++] = slot.rings[i].newest();
    if (layout.top)
        for (int j = 0; j < HFT::kTopWords; ++j) record[words++] = HFT::loadRelaxed(slot.topOfBook[j]);
    // A table without columns or top-of-book has nothing to record.
    if (layout.columns == 0 && !layout.top) return true;

    try {
        writer->reopenIfRemoved();
        writer->appendRecord(record, layout.length());
    } catch (const std::exception& e) {
        // The line on the error stream names the table and its file.
        throw std::runtime_error(TickMessages::batchRecordLost(writer->table, writer->path, e.what()));
    }
    return true;
}
