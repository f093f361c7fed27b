// Vacuum: rewrites each relational table's three files without the records
// flagged deleted. Kept records keep their row IDs and order; data offsets
// are renumbered from 0.
//
// Crash safety of one table's pass:
//  (1) the compacted files are written as <table>.index.new, .data.new and
//      .delete.new and synced before anything else changes;
//  (2) then the marker <table>.vacuum is written and synced: from here on the
//      new set is the table;
//  (3) each .new file is renamed over its old file (an atomic replace, so no
//      instant exists without a file of each suffix), the directory synced;
//  (4) the marker is removed.
// A start that finds the marker finishes step (3) for whatever .new files
// remain and removes the marker; without the marker the old files are whole
// and stray .new files are deleted.
//
// The start-up pass also finishes or discards an UPDATE that a crash
// interrupted (see the intent record in table_format.hpp) before compacting.

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "catalog/durable_file.hpp"
#include "catalog/global.hpp"
#include "storage/pager_handler.hpp"
#include "index/messages.hpp"
#include "storage/messages.hpp"
#include "storage/table_files.hpp"
#include "index/table_format.hpp"

namespace {


bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(StorageMessages::vacuumStepFailed(what, path, std::strerror(errno)));
}

void syncDirectoryOf(const std::string& path) {
    if (!DurableFile::syncParentFolder(path)) fail(StorageMessages::kVacuumCannotSyncFolder, path);
}

void writeSyncedFile(const std::string& path, const std::string& content) {
    const DurableFile::Outcome outcome = DurableFile::writeSynced(path, content);
    if (!outcome) throw std::runtime_error(StorageMessages::kVacuumPrefix + outcome.describe(path));
}

void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(StorageMessages::kVacuumCannotRemove, path);
}

// Completes or discards a vacuum pass that a crash interrupted.
void recoverVacuumPass(const std::string& base) {
    const std::string marker = base + kVacuumMarkerSuffix;
    if (exists(marker)) {
        for (const char* suffix : kTableFileSuffixes) {
            const std::string fresh = base + suffix + kVacuumNewSuffix;
            if (exists(fresh) && ::rename(fresh.c_str(), (base + suffix).c_str()) != 0)
                fail(StorageMessages::kVacuumCannotRename, fresh);
        }
        syncDirectoryOf(base);
        removeFile(marker);
        syncDirectoryOf(base);
    } else {
        for (const char* suffix : kTableFileSuffixes) removeFile(base + suffix + kVacuumNewSuffix);
    }
}

// Finishes or discards the UPDATE rows that a crash interrupted: an old
// record is flagged when its new record reached the index whole.
void recoverUpdateIntent(const std::string& base, const TableLayout& layout) {
    const std::string intentPath = base + kUpdateIntentSuffix;
    std::string intent;
    if (!DurableFile::readWhole(intentPath, intent)) {
        if (errno == ENOENT) return;
        fail(StorageMessages::kVacuumCannotRead, intentPath);
    }
    const size_t pairs = intent.size() / 16;
    std::string index;
    const int64_t length = static_cast<int64_t>(layout.recordLength());
    // Without an index file the table has no rows to finish; any other
    // failure keeps the intent for the next start to replay.
    if (pairs > 0 && !DurableFile::readWhole(base + ".index", index) && errno != ENOENT)
        fail(StorageMessages::kVacuumCannotRead, base + ".index");
    if (pairs > 0 && !index.empty()) {
        const int64_t records = static_cast<int64_t>(index.size()) / length;
        // New records are the last ones appended: look among that many.
        std::vector<int64_t> tailIds;
        for (int64_t r = std::max<int64_t>(0, records - static_cast<int64_t>(pairs)); r < records; ++r)
            tailIds.push_back(readInt64(index.data() + r * length));
        const std::string deletePath = base + ".delete";
        const int fd = ::open(deletePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) fail(StorageMessages::kVacuumCannotOpen, deletePath);
        bool written = true;
        for (size_t p = 0; p < pairs && written; ++p) {
            const int64_t oldRecord = readInt64(intent.data() + 16 * p);
            const int64_t newRowId = readInt64(intent.data() + 16 * p + 8);
            if (newRowId == 0) continue;
            const bool newRecordWhole =
                std::find(tailIds.begin(), tailIds.end(), newRowId) != tailIds.end();
            const char deleted = 1;
            if (newRecordWhole && oldRecord >= 0 && oldRecord < records)
                written = ::pwrite(fd, &deleted, 1, oldRecord) == 1;
        }
        if (written) written = ::fsync(fd) == 0;
        const int error = errno;
        ::close(fd);
        errno = error;
        if (!written) fail(StorageMessages::kVacuumCannotFinishUpdate, deletePath);
    }
    removeFile(intentPath);
}

}  // namespace

void PagerHandler::vacuumTable(std::string database, std::string table) {
    MutexLock lock(tableLock(table));
    const TableCacheEntry* cached = findCachedTable(database, table);
    if (!cached) return;
    const TableLayout layout = layoutOf(cached->second);
    const std::string base = tableBasePath(database, table);
    TableFiles::forget(base + ".");

    recoverVacuumPass(base);
    recoverUpdateIntent(base, layout);

    std::string index, data, deleteFlags;
    if (!DurableFile::readWhole(base + ".index", index) || !DurableFile::readWhole(base + ".data", data) ||
        !DurableFile::readWhole(base + ".delete", deleteFlags))
        return;

    const size_t k = layout.storedColumns.size();
    const size_t length = layout.recordLength();
    const size_t records = index.size() / length;

    std::string newIndex, newData, newDelete;
    newIndex.reserve(index.size());
    newData.reserve(data.size());
    newDelete.reserve(records);
    for (size_t r = 0; r < records; ++r) {
        if (r < deleteFlags.size() && deleteFlags[r] == 1) continue;
        const char* record = index.data() + r * length;
        appendInt64(newIndex, readInt64(record));
        for (size_t i = 0; i < k; ++i) {
            // A record whose values are not on disk is damage: copying it
            // would turn it into a row of empty values for good. The table
            // is left as it is; its statements report the damage.
            const int64_t size = static_cast<int64_t>(data.size());
            int64_t start = 0, end = 0;
            if (!valueWithin(record, i, size, start, end)) {
                std::cerr << StorageMessages::notVacuumed(
                                 table, IndexMessages::damagedRecord(base + ".data", r, start, end, size))
                          << std::endl;
                return;
            }
            appendInt64(newIndex, static_cast<int64_t>(newData.size()));
            newData.append(data, static_cast<size_t>(start), static_cast<size_t>(end - start));
            appendInt64(newIndex, static_cast<int64_t>(newData.size()));
        }
        newDelete.push_back('\0');
    }

    // A table the pass would leave byte for byte as it is needs no rewrite.
    if (newIndex == index && newData == data && newDelete == deleteFlags) return;

    for (size_t s = 0; s < 3; ++s) {
        const std::string& content = s == 0 ? newIndex : s == 1 ? newData : newDelete;
        writeSyncedFile(base + kTableFileSuffixes[s] + kVacuumNewSuffix, content);  // (1)
    }
    writeSyncedFile(base + kVacuumMarkerSuffix, "");  // (2)
    syncDirectoryOf(base);
    for (const char* suffix : kTableFileSuffixes) {  // (3)
        const std::string fresh = base + suffix + kVacuumNewSuffix;
        if (::rename(fresh.c_str(), (base + suffix).c_str()) != 0) fail(StorageMessages::kVacuumCannotRename, fresh);
    }
    syncDirectoryOf(base);
    removeFile(base + kVacuumMarkerSuffix);  // (4)
}

void runVacuum() {
    statementThread.assertHeld();  // entered from Kestrune::init
    MutexLock catalogLock(dbMutex);
    std::vector<std::pair<std::string, std::string>> tables;
    for (const auto& [database, entries] : globalTableCache)
        for (const auto& [table, entry] : entries)
            if (entry.first == "-1") tables.emplace_back(database, table);
    for (const auto& [database, table] : tables) PagerHandler::vacuumTable(database, table);
}
