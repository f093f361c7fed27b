// Row appends. What a crash leaves behind, at each write of insertRow:
//   after the delete byte:  one extra 0 byte in .delete; readers ignore bytes
//                           past the last record.
//   after the data append:  orphan bytes at the end of .data that no record
//                           points to; vacuum drops them.
//   during the index write: a partial record at the end of .index. The next
//                           append (and vacuum, and the index build) cut it
//                           back to whole records, so row IDs stay right.

#include "storage/pager_handler.hpp"
#include "storage/messages.hpp"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <unordered_map>

#include "catalog/global.hpp"
#include "catalog/statement_effect.hpp"
#include "index/index_registry.hpp"
#include "storage/command_runner.hpp"
#include "storage/table_files.hpp"
#include "index/table_format.hpp"

Mutex PagerHandler::tableIndexMutex;
Mutex PagerHandler::tableDataMutex;


std::string CommandRunner::valueToStorageString(const Value& value) {
    switch (value.index()) {
        case ValueKind::Integer: return std::to_string(std::get<int64_t>(value));
        case ValueKind::Text: return std::get<std::string>(value);
        default: return std::get<bool>(value) ? "1" : "0";
    }
}

namespace {

// Where the next row of the table appended to last goes, so that a run of
// INSERTs into one table asks its files nothing: the open descriptors, the
// lengths of .index and .data (whole records: the cursor's own appends made
// them), and the next row ID. Valid while TableFiles::generation() is what
// it was right after that append: any other write to a table file, any
// descriptor opened, closed or forgotten (CREATE, DROP, vacuum, a reopen), a
// change of working directory and any change made behind the engine's back
// move it. Guarded by the table mutexes.
struct AppendCursor {
    bool valid = false;
    uint64_t generation = 0;
    std::string database;
    std::string table;
    int64_t recordLength = 0;
    int indexFd = -1;
    int dataFd = -1;
    int deleteFd = -1;
    int64_t indexSize = 0;
    int64_t dataSize = 0;
    int64_t nextId = 1;
};

AppendCursor gCursor;

}  // namespace

void PagerHandler::insertRow(const std::string& primaryKeyColumn, const InsertedRow& row,
                             const std::string& tableName) {
    if (row.empty()) throw std::runtime_error(StorageMessages::kEmptyRow);
    const std::string database = currentDatabase;
    const int64_t recordLength = static_cast<int64_t>(recordLengthFor(row.size()));

    MutexLock indexLock(tableIndexMutex);
    MutexLock dataLock(tableDataMutex);
    AppendCursor& cursor = gCursor;
    const bool known = cursor.valid && cursor.generation == TableFiles::generation() &&
                       cursor.recordLength == recordLength && cursor.table == tableName &&
                       cursor.database == database;

    int indexFd = cursor.indexFd, dataFd = cursor.dataFd, deleteFd = cursor.deleteFd;
    int64_t indexSize = cursor.indexSize, dataStart = cursor.dataSize, id = cursor.nextId;
    std::string base;
    if (!known) {
        base = tableBasePath(database, tableName);
        const std::string indexPath = base + ".index";
        const std::string dataPath = base + ".data";
        indexFd = TableFiles::open(indexPath, &indexSize);
        if (indexFd < 0 && errno == ENOENT)
            throw std::runtime_error(StorageMessages::tableFilesMissing(tableName));
        dataFd = TableFiles::open(dataPath, &dataStart);
        if (dataFd < 0 && errno == ENOENT)
            throw std::runtime_error(StorageMessages::dataFileMissing(tableName));
        if (indexFd < 0) throw std::runtime_error(StorageMessages::openIndexFileFailed(indexPath));
        if (dataFd < 0) throw std::runtime_error(StorageMessages::openDataFileFailed(dataPath));
    }

    // A unique column keeps one live row per value: refuse the row before
    // anything is written, instead of re-pointing the index at the new row.
    for (const auto& [column, valueAndIndexed] : row) {
        if (!valueAndIndexed.second) continue;
        const IndexEntry* entry = findIndexEntry(database, tableName, column);
        if (entry && indexHoldsValue(*entry, valueAndIndexed.first))
            throw std::runtime_error(StorageMessages::duplicateUniqueValue(column));
    }

    // From here on the files change; the cursor is good again only once the
    // whole row is written.
    cursor.valid = false;
    if (!known) {
        // A record cut short by a crash is not a row: drop it before
        // appending, so the new record starts on a record boundary and the
        // last whole record gives the right next row ID.
        if (indexSize % recordLength != 0) {
            indexSize -= indexSize % recordLength;
            if (::ftruncate(indexFd, indexSize) != 0)
                throw std::runtime_error(StorageMessages::kWriteRowIdFailed);
        }

        id = 1;
        if (indexSize > 0) {
            std::string last;
            if (!TableFiles::readAt(indexFd, indexSize - recordLength, 8, last) || last.size() != 8)
                throw std::runtime_error(StorageMessages::kReadLastRowIdFailed);
            id = readInt64(last.data()) + 1;
        }

        // A missing delete file is made again: its bytes only say which rows
        // are deleted, and a byte that is missing reads as live.
        const std::string deletePath = base + ".delete";
        deleteFd = TableFiles::open(deletePath);
        if (deleteFd < 0 && errno == ENOENT) {
            const int created = ::open(deletePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (created >= 0) ::close(created);
            deleteFd = TableFiles::open(deletePath);
        }
        if (deleteFd < 0) throw std::runtime_error(StorageMessages::openDeleteFileFailed(deletePath));
    }

    StatementEffect::beforeRowChange(StatementEffect::Kind::Appends, database, tableName, recordLength, id);
    // The delete byte at the new record's number: after a vacuum has removed
    // rows that is below id - 1, and .delete stays one byte per record.
    const char live = 0;
    if (!TableFiles::writeAt(deleteFd, indexSize / recordLength, &live, 1))
        throw std::runtime_error(StorageMessages::kWriteDeleteFileFailed);

    // Data first, then the index record in one write: a record never points at
    // bytes that are not on disk yet. Short values go out in one write from a
    // buffer that keeps its room between rows (the table mutexes guard it);
    // a long one is written from where it is, never copied.
    constexpr size_t kCopiedValues = 64 * 1024;
    static std::string record;
    static std::string values;
    record.clear();
    values.clear();
    appendInt64(record, id);
    int64_t offset = dataStart;
    size_t total = 0;
    for (const auto& entry : row) total += entry.second.first.size();
    for (const auto& entry : row) {
        const std::string& text = entry.second.first;
        if (total <= kCopiedValues) values += text;
        else if (!TableFiles::writeAt(dataFd, offset, text.data(), text.size()))
            throw std::runtime_error(StorageMessages::kWriteColumnDataFailed);
        appendInt64(record, offset);
        offset += static_cast<int64_t>(text.size());
        appendInt64(record, offset);
    }
    if (total <= kCopiedValues && !TableFiles::writeAt(dataFd, dataStart, values.data(), values.size()))
        throw std::runtime_error(StorageMessages::kWriteColumnDataFailed);
    if (!TableFiles::writeAt(indexFd, indexSize, record.data(), record.size()))
        throw std::runtime_error(StorageMessages::kWriteRowIdFailed);

    if (!known) {
        cursor.database = database;
        cursor.table = tableName;
        cursor.recordLength = recordLength;
        cursor.indexFd = indexFd;
        cursor.dataFd = dataFd;
        cursor.deleteFd = deleteFd;
    }
    cursor.indexSize = indexSize + recordLength;
    cursor.dataSize = offset;
    cursor.nextId = id + 1;
    cursor.generation = TableFiles::generation();
    cursor.valid = true;

    const IndexNode node = IndexNode::forRecord(indexSize, recordLength);
    if (!primaryKeyColumn.empty())
        if (IndexEntry* entry = findIndexEntry(database, tableName, primaryKeyColumn))
            indexInsertRowId(*entry, id, node);
    for (const auto& [column, valueAndIndexed] : row) {
        if (!valueAndIndexed.second) continue;
        if (IndexEntry* entry = findIndexEntry(database, tableName, column))
            indexInsertValue(*entry, valueAndIndexed.first, node);
    }
}
