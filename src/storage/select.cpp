// SELECT: the table's records (all of them, or the ones an index names for
// the WHERE), filtered by WHERE in record order, written as a JSON array of
// objects. Every value is written as a JSON string with quotes,
// backslashes and control characters escaped, so stored data can never change
// the shape of the result.

#include <algorithm>
#include <stdexcept>

#include "base/messages.hpp"
#include "catalog/global.hpp"
#include "catalog/json_text.hpp"
#include "index/messages.hpp"
#include "storage/messages.hpp"
#include "storage/select_query_handler.hpp"
#include "storage/table_files.hpp"
#include "storage/table_scan.hpp"

namespace {

// Where a selected column's value comes from.
struct OutputColumn {
    std::string name;
    int slot;  // stored column index, or -1 for the primary key
};

}  // namespace

// Holds the table's lock for the whole statement, checks the cached layout, opens the three table
// files, maps each selected name to a slot, lets openTable choose which records to visit, then
// filters them by WHERE and writes them as JSON.
std::string SelectQueryHandler::handle(const std::unique_ptr<SelectStatement>& statement) {
    statementThread.assertHeld();
    const std::string& table = statement->tableName;
    MutexLock lock(tableLock(table));
    const std::string base = tableBasePath(currentDatabase, table);

    const TableCacheEntry* cached = findCachedTable(currentDatabase, table);
    // Tick tables are refused before any file is opened.
    if (cached && isTickTable(*cached)) throw std::runtime_error(StorageMessages::tickTableRefused(table));
    TableSnapshot snapshot;
    snapshot.dataPath = base + ".data";
    if (cached) {
        // Every column entry is checked for null before layoutOf reads it.
        for (const auto& column : cached->second)
            if (!column) throw std::runtime_error(StorageMessages::kNullColumnMetadata);
        snapshot.layout = layoutOf(cached->second);
    }

    // Selected columns, sorted by name.
    std::vector<std::string> names;
    // "*" counts only as the first item, and expands to the catalog's columns.
    if (!statement->columns.empty() && statement->columns.front() == "*") {
        if (cached)
            for (const auto& column : cached->second) names.push_back(column->name);
    } else {
        names = statement->columns;
    }
    // Members come out in name order whatever order was asked: SELECT b, a gives {"a":…,"b":…}.
    std::sort(names.begin(), names.end());

    const int indexFd = TableFiles::open(base + ".index");
    if (indexFd < 0) throw std::runtime_error(IndexMessages::kReadIndexFileFailed);
    const int dataFd = TableFiles::open(base + ".data");
    if (dataFd < 0) throw std::runtime_error(StorageMessages::kReadDataFailed);
    const int deleteFd = TableFiles::open(base + ".delete");
    if (deleteFd < 0) throw std::runtime_error(StorageMessages::kOpenDeleteFileFailed);
    // The files are opened before this check, so an uncached table with a missing file reports the
    // file error instead.
    if (!cached) throw std::runtime_error(StorageMessages::tableNotFound(table));

    std::vector<OutputColumn> output;
    for (const auto& name : names) {
        // -2 means not found; a stored column with the primary key's name overrides the -1, since
        // the loop runs after it.
        int slot = -2;
        if (!snapshot.layout.primaryKey.empty() && name == snapshot.layout.primaryKey) slot = -1;
        const auto& stored = snapshot.layout.storedColumns;
        for (size_t i = 0; i < stored.size(); ++i)
            if (stored[i] == name) slot = static_cast<int>(i);
        if (slot == -2) throw std::runtime_error(BaseMessages::unknownColumn(name));
        output.push_back({name, slot});
    }

    const Expression* where =
        statement->where && statement->where->expression ? statement->where->expression.get() : nullptr;
    const bool hasLimit = statement->limit != nullptr;
    // A negative LIMIT is passed to openTable as 0 wanted; any limit of 0 or less yields "[]",
    // because the break at the top of the loop fires before the first row.
    const int64_t limit = hasLimit ? statement->limit->count : 0;
    RecordVisit visit;
    if (!openTable(currentDatabase, table, where, indexFd, dataFd, deleteFd, snapshot, visit, false,
                   hasLimit ? static_cast<size_t>(std::max<int64_t>(limit, 0)) : kAllMatches))
        throw std::runtime_error(StorageMessages::kReadDataFailed);
    // Built after openTable, which fills the snapshot the compiled WHERE reads.
    const CompiledWhere compiledWhere(snapshot, where);

    std::string result = "[";
    int64_t written = 0;
    std::string idText;
    for (size_t i = 0, n = visit.count(snapshot); i < n; ++i) {
        const size_t r = visit.at(i);
        // The limit is checked before deleted or non-matching records are skipped, so the loop
        // stops as soon as enough rows are written.
        if (hasLimit && written >= limit) break;
        if (snapshot.deleted(r)) continue;
        if (where) {
            if (!compiledWhere.matches(r)) continue;
        }
        if (written++ > 0) result.push_back(',');
        result.push_back('{');
        bool firstMember = true;
        for (const auto& column : output) {
            if (!firstMember) result.push_back(',');
            firstMember = false;
            result.push_back('"');
            result += column.name;
            result += "\":";
            if (column.slot == -1) {
                // The primary key is written as the row ID's text in quotes: row ID 7 becomes "7".
                idText = std::to_string(snapshot.rowId(r));
                appendJsonString(result, idText, OtherControlCharacters::Unicode);
            } else {
                appendJsonString(result, snapshot.value(r, static_cast<size_t>(column.slot)), OtherControlCharacters::Unicode);
            }
        }
        result.push_back('}');
    }
    result.push_back(']');
    return result;
}
