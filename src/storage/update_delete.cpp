// UPDATE and DELETE: full scans filtered by WHERE. DELETE flags records;
// UPDATE flags the old record and appends the changed row with a new row ID.
// Both keep every index tree (integer and string keyed) to live rows only.
//
// Both work on an in-memory copy of the table and write their changes in a
// few large writes at the end of the statement, also when the statement fails
// part-way: the rows handled before the failing one stay changed.
//
// UPDATE's crash safety, per row: the intent file <table>.update lists every
// (old record, new row ID) pair of the statement and is written first; then
// the new records are appended (data before index), then the old records are
// flagged, then the intent is removed. A start that finds the intent flags
// each old record whose new record made it to the index whole and discards
// the rest, so each row ends up either as before or as updated.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "catalog/global.hpp"
#include "index/index_registry.hpp"
#include "storage/command_runner.hpp"
#include "storage/pager_handler.hpp"
#include "storage/table_files.hpp"
#include "storage/table_scan.hpp"

namespace {

// The table's index trees with the column each one is keyed on, resolved once
// per statement.
class RowKeys {
public:
    RowKeys(const std::string& database, const std::string& table, const TableSnapshot& snapshot)
        : snapshot_(snapshot) {
        auto db = dbBtrees.find(database);
        if (db == dbBtrees.end()) return;
        auto t = db->second.find(table);
        if (t == db->second.end()) return;
        for (auto& [column, entry] : t->second) {
            int slot = kMissing;
            if (!snapshot.layout.primaryKey.empty() && column == snapshot.layout.primaryKey) slot = kPrimaryKey;
            const auto& stored = snapshot.layout.storedColumns;
            for (size_t i = 0; i < stored.size(); ++i)
                if (stored[i] == column) slot = static_cast<int>(i);
            trees_.push_back({column, &entry, slot});
        }
    }

    // Removes record r's keys, but only where a key still locates record r.
    // Stored columns marked in `keep` are left alone (an UPDATE re-points
    // their unchanged keys at the new record instead).
    void remove(size_t r, const std::vector<bool>* keep = nullptr) const {
        const int64_t recordOffset = static_cast<int64_t>(r * snapshot_.layout.recordLength());
        for (const Tree& tree : trees_) {
            if (keep && tree.slot >= 0 && (*keep)[static_cast<size_t>(tree.slot)]) continue;
            if (tree.slot == kPrimaryKey) {
                if (auto* ints = std::get_if<std::shared_ptr<IntIndexTree>>(&tree.entry->first)) {
                    if (*ints)
                        (*ints)->remove_if(snapshot_.rowId(r), [recordOffset](const IndexNode& node) {
                            return node.record_offset == recordOffset;
                        });
                    continue;
                }
            }
            std::string key;
            if (tree.slot == kPrimaryKey) key = std::to_string(snapshot_.rowId(r));
            else if (tree.slot == kMissing) key = "0";
            else key = std::string(snapshot_.value(r, static_cast<size_t>(tree.slot)));
            auto locatesThisRecord = [recordOffset](const IndexNode& node) {
                return node.record_offset == recordOffset;
            };
            if (auto* ints = std::get_if<std::shared_ptr<IntIndexTree>>(&tree.entry->first)) {
                if (*ints) (*ints)->remove_if(parseIntKeyOrZero(key), locatesThisRecord);
            } else if (auto* strings = std::get_if<std::shared_ptr<StringIndexTree>>(&tree.entry->first)) {
                if (*strings) (*strings)->remove_if(key, locatesThisRecord);
            }
        }
    }

private:
    static constexpr int kPrimaryKey = -1;
    static constexpr int kMissing = -2;
    struct Tree {
        std::string column;
        IndexEntry* entry;
        int slot;
    };
    const TableSnapshot& snapshot_;
    std::vector<Tree> trees_;
};

// Writes the delete bytes of records [first, last] as the copy holds them.
void writeFlags(int deleteFd, const TableSnapshot& snapshot, size_t first, size_t last) {
    if (first > last) return;
    TableFiles::writeAt(deleteFd, static_cast<int64_t>(first), snapshot.deleteFlags.data() + first,
                        last - first + 1);
}

const Expression* whereOf(const std::unique_ptr<WhereClause>& where) {
    return where && where->expression ? where->expression.get() : nullptr;
}

}  // namespace

void CommandRunner::handleDelete(const std::unique_ptr<DeleteStatement>& statement) {
    const std::string& table = statement->tableName;
    std::lock_guard<std::mutex> lock(tableLock(table));
    const std::string database = currentDatabase;
    const std::string base = tableBasePath(database, table);

    const int dataFd = TableFiles::open(base + ".data");
    if (dataFd < 0) throw std::runtime_error("Failed to open data file");
    const int indexFd = TableFiles::open(base + ".index");
    if (indexFd < 0) throw std::runtime_error("Failed to open index file");
    const int deleteFd = TableFiles::open(base + ".delete");
    if (deleteFd < 0) throw std::runtime_error("Failed to open delete file");
    const TableCacheEntry* cached = findCachedTable(database, table);
    if (!cached) throw std::runtime_error("Table not found: " + table);

    TableSnapshot snapshot;
    snapshot.layout = layoutOf(cached->second);
    if (!readSnapshot(indexFd, dataFd, deleteFd, snapshot)) return;
    if (snapshot.deleteFlags.size() < snapshot.records) snapshot.deleteFlags.resize(snapshot.records, '\0');

    const Expression* where = whereOf(statement->where);
    SnapshotRowSource rowSource(snapshot, where);
    const RowKeys keys(database, table, snapshot);

    size_t firstChanged = snapshot.records, lastChanged = 0;
    try {
        for (size_t r = 0; r < snapshot.records; ++r) {
            if (snapshot.deleted(r)) continue;
            if (where) {
                rowSource.setRecord(r);
                if (!evaluateOn(where, rowSource)) continue;
            }
            snapshot.deleteFlags[r] = 1;
            firstChanged = std::min(firstChanged, r);
            lastChanged = std::max(lastChanged, r);
            keys.remove(r);
        }
    } catch (...) {
        writeFlags(deleteFd, snapshot, firstChanged, lastChanged);
        throw;
    }
    writeFlags(deleteFd, snapshot, firstChanged, lastChanged);
}

namespace {

// The rows an UPDATE has changed so far, written out together.
struct PendingUpdate {
    std::vector<std::pair<int64_t, int64_t>> pairs;  // (old record, new row ID)
    std::string data;                                // new values, appended at dataStart
    std::string index;                               // new records, appended at indexStart
    size_t firstOld = SIZE_MAX, lastOld = 0;
};

void writeUpdate(const std::string& base, int indexFd, int dataFd, int deleteFd, int64_t indexStart,
                 int64_t dataStart, TableSnapshot& snapshot, const PendingUpdate& pending) {
    if (pending.pairs.empty()) return;
    const std::string intentPath = base + kUpdateIntentSuffix;
    std::string intent;
    for (const auto& [oldRecord, newRowId] : pending.pairs) {
        appendInt64(intent, oldRecord);
        appendInt64(intent, newRowId);
    }
    const int intentFd = ::open(intentPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (intentFd < 0 || !TableFiles::writeAt(intentFd, 0, intent.data(), intent.size())) {
        if (intentFd >= 0) ::close(intentFd);
        ::unlink(intentPath.c_str());
        throw std::runtime_error("Failed to open table files");
    }
    ::close(intentFd);

    // The new rows' delete bytes, at row ID - 1 as every append writes them.
    const int64_t firstNewId = pending.pairs.front().second;
    const std::string live(pending.pairs.size(), '\0');
    TableFiles::writeAt(deleteFd, firstNewId - 1, live.data(), live.size());
    if (!TableFiles::writeAt(dataFd, dataStart, pending.data.data(), pending.data.size()))
        throw std::runtime_error("Failed to write column data to data file");
    if (!TableFiles::writeAt(indexFd, indexStart, pending.index.data(), pending.index.size()))
        throw std::runtime_error("Failed to write index entry");
    for (const auto& pair : pending.pairs) snapshot.deleteFlags[static_cast<size_t>(pair.first)] = 1;
    writeFlags(deleteFd, snapshot, pending.firstOld, pending.lastOld);
    ::unlink(intentPath.c_str());
}

}  // namespace

void CommandRunner::handleUpdate(const std::unique_ptr<UpdateStatement>& statement) {
    const std::string& table = statement->tableName;
    std::lock_guard<std::mutex> lock(tableLock(table));
    const std::string database = currentDatabase;
    if (database.empty()) throw std::runtime_error("No database selected");

    const TableCacheEntry* cached = findCachedTable(database, table);
    std::string primaryKey;
    if (cached)
        for (const auto& column : cached->second)
            if (column->primaryKey) {
                primaryKey = column->name;
                break;
            }
    for (const auto& [column, value] : statement->assignments)
        if (!primaryKey.empty() && column == primaryKey)
            throw std::runtime_error("UPDATE of PRIMARY KEY is not allowed");

    const std::string base = tableBasePath(database, table);
    const int indexFd = TableFiles::open(base + ".index");
    const int dataFd = TableFiles::open(base + ".data");
    const int deleteFd = TableFiles::open(base + ".delete");
    if (indexFd < 0 || dataFd < 0 || deleteFd < 0) throw std::runtime_error("Failed to open table files");
    if (!cached) throw std::runtime_error("Table not found: " + table);

    TableSnapshot snapshot;
    snapshot.layout = layoutOf(cached->second);
    if (!readSnapshot(indexFd, dataFd, deleteFd, snapshot)) return;
    if (snapshot.deleteFlags.size() < snapshot.records) snapshot.deleteFlags.resize(snapshot.records, '\0');
    const TableLayout& layout = snapshot.layout;
    const size_t k = layout.storedColumns.size();
    const int64_t recordLength = static_cast<int64_t>(layout.recordLength());

    // A record cut short by a crash is not a row: the new records start on a
    // record boundary.
    const int64_t indexStart = static_cast<int64_t>(snapshot.records) * recordLength;
    if (static_cast<int64_t>(snapshot.index.size()) != indexStart && ::ftruncate(indexFd, indexStart) != 0)
        throw std::runtime_error("Failed to write row ID to index file");
    const int64_t dataStart = static_cast<int64_t>(snapshot.data.size());

    // What each assignment does to a stored column (the last one wins); an
    // assignment to a name that is not a column changes nothing stored.
    std::vector<const std::string*> assigned(k, nullptr);
    for (const auto& [column, value] : statement->assignments)
        for (size_t i = 0; i < k; ++i)
            if (layout.storedColumns[i] == column) assigned[i] = &value;

    std::vector<IndexEntry*> uniqueIndex(k, nullptr);
    for (size_t i = 0; i < k; ++i)
        if (layout.storedUnique[i]) uniqueIndex[i] = findIndexEntry(database, table, layout.storedColumns[i]);
    IndexEntry* primaryIndex = primaryKey.empty() ? nullptr : findIndexEntry(database, table, primaryKey);

    const Expression* where = whereOf(statement->where);
    SnapshotRowSource rowSource(snapshot, where);
    const RowKeys keys(database, table, snapshot);
    PendingUpdate pending;
    int64_t nextRowId = snapshot.records > 0 ? snapshot.rowId(snapshot.records - 1) + 1 : 1;

    try {
        // Only the records present when the statement starts are visited.
        std::vector<std::string> values(k);
        std::vector<bool> unchangedUnique(k, false);
        for (size_t r = 0; r < snapshot.records; ++r) {
            if (snapshot.deleted(r)) continue;
            if (where) {
                rowSource.setRecord(r);
                if (!evaluateOn(where, rowSource)) continue;
            }
            for (size_t i = 0; i < k; ++i)
                values[i] = assigned[i] ? *assigned[i] : std::string(snapshot.value(r, i));
            // A new unique value already held by another live row fails the
            // statement before this row is touched.
            for (size_t i = 0; i < k; ++i) {
                if (!uniqueIndex[i] || !assigned[i]) continue;
                const std::string_view oldText = snapshot.value(r, i);
                if (values[i] == oldText) continue;
                const bool sameIntKey = std::holds_alternative<std::shared_ptr<IntIndexTree>>(uniqueIndex[i]->first) &&
                                        parseIntKeyOrZero(values[i]) == parseIntKeyOrZero(std::string(oldText));
                if (!sameIntKey && indexHoldsValue(*uniqueIndex[i], values[i]))
                    throw std::runtime_error("duplicate value for unique column " + layout.storedColumns[i]);
            }

            for (size_t i = 0; i < k; ++i)
                unchangedUnique[i] = uniqueIndex[i] && values[i] == snapshot.value(r, i);
            keys.remove(r, &unchangedUnique);
            const int64_t rowId = nextRowId++;
            const int64_t recordOffset = indexStart + static_cast<int64_t>(pending.index.size());
            const IndexNode node{recordOffset, static_cast<uint16_t>((recordOffset + recordLength) & 0xFFFF)};
            appendInt64(pending.index, rowId);
            int64_t offset = dataStart + static_cast<int64_t>(pending.data.size());
            for (size_t i = 0; i < k; ++i) {
                pending.data += values[i];
                appendInt64(pending.index, offset);
                offset += static_cast<int64_t>(values[i].size());
                appendInt64(pending.index, offset);
            }
            if (primaryIndex) indexInsertRowId(*primaryIndex, rowId, node);
            for (size_t i = 0; i < k; ++i)
                if (uniqueIndex[i]) indexInsertValue(*uniqueIndex[i], values[i], node);
            pending.pairs.emplace_back(static_cast<int64_t>(r), rowId);
            pending.firstOld = std::min(pending.firstOld, r);
            pending.lastOld = std::max(pending.lastOld, r);
        }
    } catch (...) {
        writeUpdate(base, indexFd, dataFd, deleteFd, indexStart, dataStart, snapshot, pending);
        throw;
    }
    writeUpdate(base, indexFd, dataFd, deleteFd, indexStart, dataStart, snapshot, pending);
}
