// UPDATE and DELETE: full scans filtered by WHERE. DELETE flags records;
// UPDATE flags the old record and appends the changed row with a new row ID.
// Both keep every index tree (integer and string keyed) to live rows only.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "catalog/global.hpp"
#include "index/index_registry.hpp"
#include "storage/command_runner.hpp"
#include "storage/pager_handler.hpp"
#include "storage/table_files.hpp"
#include "storage/table_scan.hpp"

namespace {

// Removes the old row's keys from the table's trees, but only where the key
// still locates this very record.
void removeRowKeys(const std::string& database, const std::string& table, const Row& row,
                   int64_t recordOffset) {
    auto db = dbBtrees.find(database);
    if (db == dbBtrees.end()) return;
    auto t = db->second.find(table);
    if (t == db->second.end()) return;
    for (auto& [column, entry] : t->second) {
        auto found = row.find(column);
        const std::string key =
            found == row.end() ? std::string("0") : CommandRunner::valueToStorageString(found->second);
        IndexNode node;
        if (auto* tree = std::get_if<std::shared_ptr<IntIndexTree>>(&entry.first)) {
            const int64_t intKey = parseIntKeyOrZero(key);
            if (*tree && (*tree)->find(intKey, &node) && node.record_offset == recordOffset)
                (*tree)->remove(intKey);
        } else if (auto* tree = std::get_if<std::shared_ptr<StringIndexTree>>(&entry.first)) {
            if (*tree && (*tree)->find(key, &node) && node.record_offset == recordOffset)
                (*tree)->remove(key);
        }
    }
}

const TableCacheEntry& requireCachedTable(const std::string& database, const std::string& table) {
    const TableCacheEntry* cached = findCachedTable(database, table);
    if (!cached) throw std::runtime_error("Table not found: " + table);
    return *cached;
}

bool setDeleteFlag(int deleteFd, size_t record) {
    const char deleted = 1;
    return TableFiles::writeAt(deleteFd, static_cast<int64_t>(record), &deleted, 1);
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
    const TableCacheEntry& cached = requireCachedTable(database, table);

    TableSnapshot snapshot;
    snapshot.layout = layoutOf(cached.second);
    if (!readSnapshot(indexFd, dataFd, deleteFd, snapshot)) return;

    const Expression* where =
        statement->where && statement->where->expression ? statement->where->expression.get() : nullptr;
    SnapshotRowSource rowSource(snapshot, where);
    const int64_t recordLength = static_cast<int64_t>(snapshot.layout.recordLength());

    // Flags are gathered in the copy and written in one go, also when the
    // WHERE clause fails part-way: the rows before the failing one stay deleted.
    size_t firstChanged = snapshot.records, lastChanged = 0;
    auto writeFlags = [&] {
        if (firstChanged > lastChanged) return;
        const size_t length = lastChanged - firstChanged + 1;
        std::string flags(length, '\0');
        for (size_t r = firstChanged; r <= lastChanged; ++r)
            flags[r - firstChanged] = r < snapshot.deleteFlags.size() ? snapshot.deleteFlags[r] : 0;
        TableFiles::writeAt(deleteFd, static_cast<int64_t>(firstChanged), flags.data(), flags.size());
    };
    if (snapshot.deleteFlags.size() < snapshot.records) snapshot.deleteFlags.resize(snapshot.records, '\0');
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
            removeRowKeys(database, table, snapshot.row(r), static_cast<int64_t>(r) * recordLength);
        }
    } catch (...) {
        writeFlags();
        throw;
    }
    writeFlags();
}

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
    const int64_t recordLength = static_cast<int64_t>(snapshot.layout.recordLength());

    const Expression* where =
        statement->where && statement->where->expression ? statement->where->expression.get() : nullptr;
    SnapshotRowSource rowSource(snapshot, where);

    const std::string intentPath = base + kUpdateIntentSuffix;
    int intentFd = -1;
    struct IntentCloser {
        int& fd;
        const std::string& path;
        ~IntentCloser() {
            if (fd >= 0) {
                ::close(fd);
                ::unlink(path.c_str());
            }
        }
    } intentCloser{intentFd, intentPath};

    // Only the records present when the statement starts are visited.
    const size_t records = snapshot.records;
    int64_t lastRowId = records > 0 ? snapshot.rowId(records - 1) : 0;
    for (size_t r = 0; r < records; ++r) {
        if (snapshot.deleted(r)) continue;
        if (where) {
            rowSource.setRecord(r);
            if (!evaluateOn(where, rowSource)) continue;
        }
        const Row oldRow = snapshot.row(r);
        Row newRow = oldRow;
        for (const auto& [column, value] : statement->assignments)
            if (newRow.count(column)) newRow[column] = value;

        std::vector<std::pair<std::string, std::pair<std::string, bool>>> entries;
        for (size_t i = 0; i < snapshot.layout.storedColumns.size(); ++i) {
            const std::string& name = snapshot.layout.storedColumns[i];
            entries.push_back({name, {valueToStorageString(newRow.at(name)), snapshot.layout.storedUnique[i]}});
        }
        // A new unique value already held by another live row fails the
        // statement before this row is touched.
        for (const auto& [column, valueAndUnique] : entries) {
            if (!valueAndUnique.second) continue;
            const std::string& oldText = std::get<std::string>(oldRow.at(column));
            if (valueAndUnique.first == oldText) continue;
            IndexEntry* entry = findIndexEntry(database, table, column);
            if (!entry) continue;
            bool taken = false;
            if (auto* tree = std::get_if<std::shared_ptr<IntIndexTree>>(&entry->first)) {
                const int64_t key = parseIntKeyOrZero(valueAndUnique.first);
                taken = *tree && key != parseIntKeyOrZero(oldText) && (*tree)->find(key);
            } else if (auto* tree = std::get_if<std::shared_ptr<StringIndexTree>>(&entry->first)) {
                taken = *tree && (*tree)->find(valueAndUnique.first);
            }
            if (taken) throw std::runtime_error("duplicate value for unique column " + column);
        }

        // Crash-atomic per row: intent, new record, old flag, intent cleared.
        if (intentFd < 0) {
            intentFd = ::open(intentPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (intentFd < 0) throw std::runtime_error("Failed to open table files");
        }
        std::string intent;
        appendInt64(intent, static_cast<int64_t>(r));
        appendInt64(intent, lastRowId + 1);
        if (!TableFiles::writeAt(intentFd, 0, intent.data(), intent.size()))
            throw std::runtime_error("Failed to open table files");

        removeRowKeys(database, table, oldRow, static_cast<int64_t>(r) * recordLength);
        PagerHandler::insertRow(primaryKey, std::move(entries), table);
        ++lastRowId;
        setDeleteFlag(deleteFd, r);
        const std::string cleared(16, '\0');
        TableFiles::writeAt(intentFd, 0, cleared.data(), cleared.size());
    }
}
