// UPDATE and DELETE: the table's records (all of them, or the ones an index
// names for the WHERE) filtered by WHERE in record order. DELETE flags records;
// UPDATE flags the old record and appends the changed row with a new row ID.
// Both keep every index tree (integer and string keyed) to live rows only.
//
// Both work on an in-memory copy of the table. They evaluate the WHERE over
// every candidate, and UPDATE builds every new record and checks every UNIQUE
// value, before the first write; the changes then go out in a few large
// writes. A statement that fails leaves the table files as they were.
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
#include <exception>
#include <iostream>
#include <optional>
#include <cstdint>
#include <stdexcept>

#include "base/messages.hpp"
#include "catalog/global.hpp"
#include "catalog/statement_effect.hpp"
#include "index/index_registry.hpp"
#include "index/messages.hpp"
#include "storage/command_runner.hpp"
#include "storage/messages.hpp"
#include "storage/pager_handler.hpp"
#include "storage/table_files.hpp"
#include "storage/table_scan.hpp"

namespace {

// The table's index trees, each with the column it is keyed on, held for the
// whole statement through BPlusTree::Batch: thousands of key changes pay for
// the tree lock once. Every tree access of the statement goes through here
// (a plain find() on a held tree would wait for itself).
class TableIndexes {
public:
    TableIndexes(const std::string& database, const std::string& table, const TableSnapshot& snapshot)
        REQUIRES_SHARED(statementThread)
        : snapshot_(snapshot) {
        auto db = dbBtrees.find(database);
        if (db == dbBtrees.end()) return;
        auto t = db->second.find(table);
        if (t == db->second.end()) return;
        for (auto& [column, entry] : t->second) {
            Tree tree;
            tree.integerColumn = entry.integerColumn;
            if (!snapshot.layout.primaryKey.empty() && column == snapshot.layout.primaryKey) tree.slot = kPrimaryKey;
            const auto& stored = snapshot.layout.storedColumns;
            for (size_t i = 0; i < stored.size(); ++i)
                if (stored[i] == column) tree.slot = static_cast<int>(i);
            if (auto* ints = std::get_if<std::shared_ptr<IntIndexTree>>(&entry.tree)) {
                if (*ints) tree.ints = std::make_unique<IntIndexTree::Batch>(**ints);
            } else if (auto& strings = std::get<std::shared_ptr<StringIndexTree>>(entry.tree)) {
                tree.strings = std::make_unique<StringIndexTree::Batch>(*strings);
            }
            trees_.push_back(std::move(tree));
        }
    }

    // Removes record r's keys, but only where a key still locates record r.
    // Stored columns marked in `keep` are left alone (an UPDATE re-points
    // their unchanged keys at the new record instead).
    void removeRow(size_t r, const std::vector<bool>* keep = nullptr) {
        const int64_t recordOffset = static_cast<int64_t>(r * snapshot_.layout.recordLength());
        auto locatesThisRecord = [recordOffset](const IndexNode& node) {
            return node.record_offset == recordOffset;
        };
        for (Tree& tree : trees_) {
            if (keep && tree.slot >= 0 && (*keep)[static_cast<size_t>(tree.slot)]) continue;
            if (tree.slot == kPrimaryKey && tree.ints) {
                tree.ints->remove_if(snapshot_.rowId(r), locatesThisRecord);
                continue;
            }
            std::string key;
            if (tree.slot == kPrimaryKey) key = std::to_string(snapshot_.rowId(r));
            else if (tree.slot == kMissing) key = "0";
            else key = std::string(snapshot_.value(r, static_cast<size_t>(tree.slot)));
            if (tree.ints) tree.ints->remove_if(parseIntKeyOrZero(key), locatesThisRecord);
            else if (tree.strings) tree.strings->remove_if(indexKeyOf(tree.integerColumn, key), locatesThisRecord);
        }
    }

    // True when stored column i has a tree holding the key of `text`.
    bool holds(size_t i, const std::string& text) const {
        for (const Tree& tree : trees_) {
            if (tree.slot != static_cast<int>(i)) continue;
            if (tree.ints) return tree.ints->find(parseIntKeyOrZero(text));
            if (tree.strings) return tree.strings->find(indexKeyOf(tree.integerColumn, text));
        }
        return false;
    }

    // True when the two texts are one key of stored column i's tree.
    bool sameKey(size_t i, std::string_view a, std::string_view b) const {
        if (a == b) return true;
        for (const Tree& tree : trees_)
            if (tree.slot == static_cast<int>(i))
                return tree.ints ? parseIntKeyOrZero(std::string(a)) == parseIntKeyOrZero(std::string(b))
                                 : indexKeyOf(tree.integerColumn, a) == indexKeyOf(tree.integerColumn, b);
        return false;
    }

    // Enters a new record: its row ID in the primary-key tree, its unique
    // columns' values in theirs.
    void insertRow(int64_t rowId, const std::vector<std::string_view>& values, const IndexNode& node) {
        for (Tree& tree : trees_) {
            if (tree.slot == kPrimaryKey) {
                if (tree.ints) tree.ints->insert(rowId, node);
                else if (tree.strings) tree.strings->insert(std::to_string(rowId), node);
            } else if (tree.slot >= 0 && snapshot_.layout.storedUnique[static_cast<size_t>(tree.slot)]) {
                const std::string text(values[static_cast<size_t>(tree.slot)]);
                if (tree.ints) tree.ints->insert(parseIntKeyOrZero(text), node);
                else if (tree.strings) tree.strings->insert(indexKeyOf(tree.integerColumn, text), node);
            }
        }
    }

private:
    static constexpr int kPrimaryKey = -1;
    static constexpr int kMissing = -2;
    struct Tree {
        int slot = kMissing;
        bool integerColumn = false;  // see IndexEntry::integerColumn
        std::unique_ptr<IntIndexTree::Batch> ints;
        std::unique_ptr<StringIndexTree::Batch> strings;
    };
    const TableSnapshot& snapshot_;
    std::vector<Tree> trees_;
};

// Writes the delete bytes of records [first, last] as `flags` (a copy of the
// snapshot's bytes from its flagsBase on) holds them.
bool writeFlags(int deleteFd, const TableSnapshot& snapshot, const std::string& flags, size_t first,
                size_t last) {
    if (first > last) return true;
    if (first < snapshot.flagsBase) return false;  // never read: nothing to write from
    return TableFiles::writeAt(deleteFd, static_cast<int64_t>(first), flags.data() + (first - snapshot.flagsBase),
                               last - first + 1);
}

// After a write failed part-way the trees no longer match the files: build
// the table's trees again from what is on disk.
void rebuildTrees(const std::string& table) {
    try {
        initializePrimaryIndexBtrees(table, false);
    } catch (const std::exception& e) {
        std::cerr << IndexMessages::rebuildFailed(table, e.what()) << '\n';
    }
}

// The live records among the visited ones that the WHERE selects, in record
// order. The WHERE's failure on any record is raised here, before the
// statement has changed anything.
std::vector<size_t> matchingRecords(const TableSnapshot& snapshot, const RecordVisit& visit, const Expression* where,
                                    const CompiledWhere& compiledWhere) {
    std::vector<size_t> matched;
    for (size_t i = 0, n = visit.count(snapshot); i < n; ++i) {
        const size_t r = visit.at(i);
        if (snapshot.deleted(r)) continue;
        if (where && !compiledWhere.matches(r)) continue;
        matched.push_back(r);
    }
    return matched;
}

const Expression* whereOf(const std::unique_ptr<WhereClause>& where) {
    return where && where->expression ? where->expression.get() : nullptr;
}

}  // namespace

void CommandRunner::handleDelete(const std::unique_ptr<DeleteStatement>& statement) {
    statementThread.assertHeld();
    const std::string& table = statement->tableName;
    MutexLock lock(tableLock(table));
    const std::string database = currentDatabase;
    const std::string base = tableBasePath(database, table);
    const TableCacheEntry* cached = findCachedTable(database, table);
    if (cached && isTickTable(*cached)) throw std::runtime_error(StorageMessages::tickTableRefused(table));

    const int dataFd = TableFiles::open(base + ".data");
    if (dataFd < 0) throw std::runtime_error(StorageMessages::kOpenDataFileFailed);
    const int indexFd = TableFiles::open(base + ".index");
    if (indexFd < 0) throw std::runtime_error(StorageMessages::kOpenIndexFileFailed);
    const int deleteFd = TableFiles::open(base + ".delete");
    if (deleteFd < 0) throw std::runtime_error(StorageMessages::kOpenDeleteFileFailed);
    if (!cached) throw std::runtime_error(StorageMessages::tableNotFound(table));

    TableSnapshot snapshot;
    snapshot.layout = layoutOf(cached->second);
    snapshot.dataPath = base + ".data";
    const Expression* where = whereOf(statement->where);
    RecordVisit visit;
    if (!openTable(database, table, where, indexFd, dataFd, deleteFd, snapshot, visit))
        throw std::runtime_error(StorageMessages::kReadTableFilesFailed);
    const CompiledWhere compiledWhere(snapshot, where);

    // The WHERE runs over every candidate before anything changes: a row on
    // which it raises fails the statement with the table as it was.
    const std::vector<size_t> matched = matchingRecords(snapshot, visit, where, compiledWhere);
    if (matched.empty()) return;
    {
        TableIndexes indexes(database, table, snapshot);
        for (size_t r : matched) {
            snapshot.setDeleted(r);
            indexes.removeRow(r);
        }
    }
    StatementEffect::beforeRowChange(StatementEffect::Kind::Deletes, database, table,
                                     static_cast<int64_t>(snapshot.layout.recordLength()),
                                     snapshot.rowId(matched.front()));
    if (!writeFlags(deleteFd, snapshot, snapshot.deleteFlags, matched.front(), matched.back())) {
        rebuildTrees(table);
        throw std::runtime_error(StorageMessages::kWriteDeleteFileFailed);
    }
}

namespace {

// The rows an UPDATE has changed so far, written out together.
struct PendingUpdate {
    std::vector<std::pair<int64_t, int64_t>> pairs;  // (old record, new row ID)
    std::string data;                                // new values, appended at dataStart
    std::string index;                               // new records, appended at indexStart
    size_t firstOld = SIZE_MAX, lastOld = 0;
};

// Writes an UPDATE's rows: intent, new records (data before index), old
// records flagged, intent removed. When a write fails, the statement's rows
// are put back as they were (appends cut off, flags restored, intent
// removed) and the failure is raised; only if even the flags cannot be
// restored is the intent left for the next start to complete the rows.
void writeUpdate(const std::string& base, int indexFd, int dataFd, int deleteFd, int64_t indexStart,
                 int64_t dataStart, TableSnapshot& snapshot, const PendingUpdate& pending) {
    if (pending.pairs.empty()) return;
    const std::string intentPath = base + kUpdateIntentSuffix;
    std::string intent;
    for (const auto& [oldRecord, newRowId] : pending.pairs) {
        appendInt64(intent, oldRecord);
        appendInt64(intent, newRowId);
    }
    snapshot.coverFlags(pending.lastOld);
    const std::string original = snapshot.deleteFlags;
    auto undo = [&](bool flagsTouched, const char* message) {
        if (flagsTouched && !writeFlags(deleteFd, snapshot, original, pending.firstOld, pending.lastOld))
            throw std::runtime_error(message);
        if (::ftruncate(indexFd, indexStart) == 0 && ::ftruncate(dataFd, dataStart) == 0)
            ::unlink(intentPath.c_str());
        throw std::runtime_error(message);
    };

    const int intentFd = ::open(intentPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const bool intentWritten = intentFd >= 0 && TableFiles::writeAt(intentFd, 0, intent.data(), intent.size());
    if (intentFd >= 0) ::close(intentFd);
    if (!intentWritten) undo(false, StorageMessages::kOpenTableFilesFailed);

    // The new rows' delete bytes, at their records' numbers as every append
    // writes them.
    const int64_t firstNewRecord = indexStart / static_cast<int64_t>(snapshot.layout.recordLength());
    const std::string live(pending.pairs.size(), '\0');
    if (!TableFiles::writeAt(deleteFd, firstNewRecord, live.data(), live.size()))
        undo(false, StorageMessages::kWriteDeleteFileFailed);
    if (!TableFiles::writeAt(dataFd, dataStart, pending.data.data(), pending.data.size()))
        undo(false, StorageMessages::kWriteColumnDataFailed);
    if (!TableFiles::writeAt(indexFd, indexStart, pending.index.data(), pending.index.size()))
        undo(false, StorageMessages::kWriteIndexEntryFailed);
    for (const auto& pair : pending.pairs) snapshot.setDeleted(static_cast<size_t>(pair.first));
    if (!writeFlags(deleteFd, snapshot, snapshot.deleteFlags, pending.firstOld, pending.lastOld))
        undo(true, StorageMessages::kWriteDeleteFileFailed);
    // A leftover intent would be harmless (replaying it flags records that
    // are flagged already), but a failure is reported, never passed over:
    // undone, the next start finds no new record and discards the intent.
    if (::unlink(intentPath.c_str()) != 0) undo(true, StorageMessages::kRemoveUpdateIntentFailed);
}

}  // namespace

void CommandRunner::handleUpdate(const std::unique_ptr<UpdateStatement>& statement) {
    statementThread.assertHeld();
    const std::string& table = statement->tableName;
    MutexLock lock(tableLock(table));
    const std::string database = currentDatabase;
    if (database.empty()) throw std::runtime_error(StorageMessages::kNoDatabaseSelected);

    const TableCacheEntry* cached = findCachedTable(database, table);
    if (cached && isTickTable(*cached)) throw std::runtime_error(StorageMessages::tickTableRefused(table));
    std::string primaryKey;
    if (cached)
        for (const auto& column : cached->second)
            if (column->primaryKey) {
                primaryKey = column->name;
                break;
            }
    for (const auto& [column, value] : statement->assignments)
        if (!primaryKey.empty() && column == primaryKey)
            throw std::runtime_error(StorageMessages::kUpdateOfPrimaryKey);

    const std::string base = tableBasePath(database, table);
    const int indexFd = TableFiles::open(base + ".index");
    const int dataFd = TableFiles::open(base + ".data");
    const int deleteFd = TableFiles::open(base + ".delete");
    if (indexFd < 0 || dataFd < 0 || deleteFd < 0) throw std::runtime_error(StorageMessages::kOpenTableFilesFailed);
    if (!cached) throw std::runtime_error(StorageMessages::tableNotFound(table));

    TableSnapshot snapshot;
    snapshot.layout = layoutOf(cached->second);
    snapshot.dataPath = base + ".data";
    const Expression* where = whereOf(statement->where);
    RecordVisit visit;
    if (!openTable(database, table, where, indexFd, dataFd, deleteFd, snapshot, visit, /*forAppend=*/true))
        throw std::runtime_error(StorageMessages::kReadTableFilesFailed);
    const TableLayout& layout = snapshot.layout;
    const size_t k = layout.storedColumns.size();
    const int64_t recordLength = static_cast<int64_t>(layout.recordLength());

    // A record cut short by a crash is not a row: the new records start on a
    // record boundary (the partial record is cut off just before they are
    // written).
    const int64_t indexStart = static_cast<int64_t>(snapshot.records) * recordLength;
    const int64_t dataStart = snapshot.dataSize;

    // What each assignment does to a stored column (the last one wins).
    std::vector<const std::string*> assigned(k, nullptr);
    for (const auto& [column, value] : statement->assignments) {
        bool known = false;
        for (size_t i = 0; i < k; ++i)
            if (layout.storedColumns[i] == column) {
                assigned[i] = &value;
                known = true;
            }
        if (!known) throw std::runtime_error(BaseMessages::unknownColumn(column));
    }

    const CompiledWhere compiledWhere(snapshot, where);
    // The WHERE runs over every candidate first: a row on which it raises
    // fails the statement before anything changes.
    const std::vector<size_t> matched = matchingRecords(snapshot, visit, where, compiledWhere);
    if (matched.empty()) return;
    PendingUpdate pending;
    std::optional<TableIndexes> indexes(std::in_place, database, table, snapshot);
    int64_t nextRowId = snapshot.records > 0 ? snapshot.rowId(snapshot.records - 1) + 1 : 1;

    // Every UNIQUE value is checked before anything changes. A value set is
    // the same for every row, so it breaks the column when some row that
    // does not hold it yet takes it while another live row holds it, or when
    // two rows take it. (A row's own value, however written -- "07" for 7 in
    // an INT column -- is not another row's.)
    for (size_t i = 0; i < k; ++i) {
        if (!layout.storedUnique[i] || !assigned[i]) continue;
        size_t taking = 0;
        for (size_t r : matched)
            if (!indexes->sameKey(i, *assigned[i], snapshot.value(r, i)) && ++taking == 2) break;
        if (taking >= 2 || (taking == 1 && indexes->holds(i, *assigned[i])))
            throw std::runtime_error(StorageMessages::duplicateUniqueValue(layout.storedColumns[i]));
    }

    // Then every row's new record is built and its keys moved in the trees,
    // and only then is anything written.
    try {
        // Views into the mapped data file or the statement's literals: no copy
        // per row.
        std::vector<std::string_view> values(k);
        std::vector<bool> unchangedUnique(k, false);
        for (size_t r : matched) {
            for (size_t i = 0; i < k; ++i)
                values[i] = assigned[i] ? std::string_view(*assigned[i]) : snapshot.value(r, i);
            for (size_t i = 0; i < k; ++i)
                unchangedUnique[i] = layout.storedUnique[i] && values[i] == snapshot.value(r, i);
            indexes->removeRow(r, &unchangedUnique);
            const int64_t rowId = nextRowId++;
            const int64_t recordOffset = indexStart + static_cast<int64_t>(pending.index.size());
            const IndexNode node = IndexNode::forRecord(recordOffset, recordLength);
            appendInt64(pending.index, rowId);
            int64_t offset = dataStart + static_cast<int64_t>(pending.data.size());
            for (size_t i = 0; i < k; ++i) {
                pending.data += values[i];
                appendInt64(pending.index, offset);
                offset += static_cast<int64_t>(values[i].size());
                appendInt64(pending.index, offset);
            }
            indexes->insertRow(rowId, values, node);
            pending.pairs.emplace_back(static_cast<int64_t>(r), rowId);
            pending.firstOld = std::min(pending.firstOld, r);
            pending.lastOld = std::max(pending.lastOld, r);
        }
    } catch (...) {
        // Only running out of memory gets here: the trees, changed for the
        // rows before, are built again from the untouched files.
        indexes.reset();
        rebuildTrees(table);
        throw;
    }
    indexes.reset();  // lets go of the trees
    try {
        if (!pending.pairs.empty())
            StatementEffect::beforeRowChange(StatementEffect::Kind::Appends, database, table, recordLength,
                                             pending.pairs.front().second);
        if (snapshot.indexSize != indexStart && ::ftruncate(indexFd, indexStart) != 0)
            throw std::runtime_error(StorageMessages::kWriteRowIdFailed);
        writeUpdate(base, indexFd, dataFd, deleteFd, indexStart, dataStart, snapshot, pending);
    } catch (...) {
        rebuildTrees(table);
        throw;
    }
}
