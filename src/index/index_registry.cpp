// The index registry and the build of the trees from the table files.
// The build reads each index and data file in one piece and walks the copy;
// it indexes every whole record (the start-up vacuum has already dropped the
// deleted ones).

#include "index/index_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "catalog/catalog_events.hpp"
#include "catalog/durable_file.hpp"
#include "catalog/file_watch.hpp"
#include "catalog/global.hpp"
#include "catalog/my_utility.hpp"
#include "index/messages.hpp"
#include "index/table_format.hpp"
#include "base/where_eval.hpp"

std::unordered_map<std::string,
                   std::unordered_map<std::string, std::unordered_map<std::string, IndexEntry>>>
    dbBtrees;

namespace {

// Where the build writes its progress lines and diagnostics: standard output
// and error, except while a statement rebuilds trees that went stale, which
// must not add lines to that statement's output.
std::ostream* gBuildOutput GUARDED_BY(statementThread) = &std::cout;
std::ostream* gBuildErrors GUARDED_BY(statementThread) = &std::cerr;

std::ostream& buildOutput() REQUIRES_SHARED(statementThread) { return *gBuildOutput; }
std::ostream& buildErrors() REQUIRES_SHARED(statementThread) { return *gBuildErrors; }

// The catalog load leaves empty placeholder trees; without a rebuild
// STATISTICS would see no keys and UNIQUE would check nothing until the next
// start. A table whose files cannot be read keeps its placeholders: USE
// itself has succeeded by then, so the failure is only reported.
void rebuildIndexesAfterUse(const std::string& database) REQUIRES(statementThread) {
    auto tables = globalTableCache.find(database);
    if (tables == globalTableCache.end()) return;
    std::vector<std::string> names;
    for (const auto& [table, entry] : tables->second) names.push_back(table);
    for (const std::string& table : names) {
        try {
            initializePrimaryIndexBtrees(table, false);
        } catch (const std::exception& e) {
            std::cerr << IndexMessages::rebuildFailed(table, e.what()) << '\n';
        }
    }
}

// The catalog reports its key columns, its resets and USE; the registry
// follows.
const bool kFollowsCatalog = [] {
    CatalogEvents::onKeyColumnLoaded(
        [](const std::string& database, const std::string& table, const TableGlobalColumnNode& column)
            REQUIRES(statementThread) {
            // Placeholder only: the build after the load replaces it with
            // the real tree of the right key type.
            IndexTreeRef placeholder = std::make_shared<StringIndexTree>();
            if (column.primaryKey) placeholder = std::make_shared<IntIndexTree>();
            dbBtrees[database][table][column.name] = IndexEntry{placeholder, 0, false};
        });
    CatalogEvents::onCachesCleared([]() REQUIRES(statementThread) { dbBtrees.clear(); });
    CatalogEvents::onDatabaseSwitched(rebuildIndexesAfterUse);
    return true;
}();

}  // namespace

namespace {

// The last table stamped, kept while FileWatch sees no change at all: a
// run of statements on one table asks FileWatch nothing more.
struct LastStamp {
    std::string database;
    std::string table;
    uint64_t changes = 0;  // FileWatch::changes() when it was taken
    uint64_t stamp = 0;
};
LastStamp gLastStamp GUARDED_BY(statementThread);

// What FileWatch last saw of the table's three files.
uint64_t tableFilesStamp(const std::string& database, const std::string& table) REQUIRES(statementThread) {
    const uint64_t changes = FileWatch::changes();
    LastStamp& last = gLastStamp;
    if (last.changes == changes && last.table == table && last.database == database) return last.stamp;
    const std::string base = tableBasePath(database, table);
    uint64_t stamp = 0;
    for (const char* suffix : kTableFileSuffixes) stamp = std::max(stamp, FileWatch::changesOf(base + suffix));
    last = LastStamp{database, table, changes, stamp};
    return stamp;
}

// Called before a build reads the table's files, so that any change after
// the read moves the stamp.
void watchTableFiles(const std::string& database, const std::string& table) {
    const std::string base = tableBasePath(database, table);
    for (const char* suffix : kTableFileSuffixes) FileWatch::watch(base + suffix, FileWatch::Writes::InPlace);
}

}  // namespace

bool indexMatchesFiles(const IndexEntry& entry, const std::string& database, const std::string& table) {
    return entry.filesStamp == tableFilesStamp(database, table);
}

void rebuildTreesIfStale(const std::string& database, const std::string& table) {
    auto db = dbBtrees.find(database);
    if (db == dbBtrees.end()) return;
    auto entries = db->second.find(table);
    if (entries == db->second.end()) return;
    const uint64_t stamp = tableFilesStamp(database, table);
    bool stale = false;
    for (const auto& [column, entry] : entries->second) stale = stale || entry.filesStamp != stamp;
    // Without inotify every look is a change: building the trees again at
    // every statement would make each one cost a full read of the table.
    // They are then trusted as they are, and lookups through them scan.
    if (!stale || !FileWatch::available()) return;
    // Quietly: the lines the build prints belong to start-up, USE and
    // CREATE TABLE, not to the statement that found the trees stale.
    std::ostringstream discarded;
    gBuildOutput = &discarded;
    gBuildErrors = &discarded;
    try {
        initializePrimaryIndexBtrees(table, false);
    } catch (const std::exception&) {
        // The entries left behind are not exact: statements scan.
    }
    gBuildOutput = &std::cout;
    gBuildErrors = &std::cerr;
}

void forgetTableTrees(const std::string& database, const std::string& table) {
    auto db = dbBtrees.find(database);
    if (db != dbBtrees.end()) db->second.erase(table);
}

IndexEntry* findIndexEntry(const std::string& database, const std::string& table,
                           const std::string& column) {
    auto db = dbBtrees.find(database);
    if (db == dbBtrees.end()) return nullptr;
    auto t = db->second.find(table);
    if (t == db->second.end()) return nullptr;
    auto c = t->second.find(column);
    return c == t->second.end() ? nullptr : &c->second;
}

int64_t parseIntKeyOrZero(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return 0;
    return value;
}

std::string indexKeyOf(bool integerColumn, std::string_view text) {
    if (integerColumn)
        if (const std::optional<int64_t> number = where_detail::numericTextValue(text)) return std::to_string(*number);
    return std::string(text);
}

bool indexHoldsValue(const IndexEntry& entry, const std::string& text) {
    if (auto* ints = std::get_if<std::shared_ptr<IntIndexTree>>(&entry.tree))
        return *ints && (*ints)->find(parseIntKeyOrZero(text));
    const auto& strings = std::get<std::shared_ptr<StringIndexTree>>(entry.tree);
    if (!strings) return false;
    // A text that is its own key is looked up as it is: a value may be
    // megabytes long.
    return entry.integerColumn ? strings->find(indexKeyOf(true, text)) : strings->find(text);
}

void indexInsertValue(IndexEntry& entry, const std::string& text, const IndexNode& node) {
    if (auto* ints = std::get_if<std::shared_ptr<IntIndexTree>>(&entry.tree)) {
        if (*ints) (*ints)->insert(parseIntKeyOrZero(text), node);
    } else if (auto& strings = std::get<std::shared_ptr<StringIndexTree>>(entry.tree)) {
        if (entry.integerColumn) strings->insert(indexKeyOf(true, text), node);
        else strings->insert(text, node);
    }
}

void indexInsertRowId(IndexEntry& entry, int64_t rowId, const IndexNode& node) {
    if (auto* ints = std::get_if<std::shared_ptr<IntIndexTree>>(&entry.tree)) {
        if (*ints) (*ints)->insert(rowId, node);
    } else if (auto& strings = std::get<std::shared_ptr<StringIndexTree>>(entry.tree)) {
        strings->insert(std::to_string(rowId), node);
    }
}

namespace {

// Fills one tree under a single hold of its lock (a start-up build enters
// every row of the table). Integer keys go into a string tree as their
// decimal text and string keys into an integer tree parsed; with the tree
// kinds the build chooses neither happens.
class TreeFiller {
public:
    explicit TreeFiller(IndexTreeRef& tree) {
        if (auto* ints = std::get_if<std::shared_ptr<IntIndexTree>>(&tree)) ints_.emplace(**ints);
        else strings_.emplace(*std::get<std::shared_ptr<StringIndexTree>>(tree));
    }
    void insert(int64_t key, const IndexNode& node) {
        ++inserted_;
        if (ints_) ints_->insert(key, node);
        else strings_->insert(std::to_string(key), node);
    }
    void insert(const std::string& key, const IndexNode& node) {
        ++inserted_;
        if (strings_) strings_->insert(key, node);
        else ints_->insert(std::stoll(key), node);
    }

    // True when every insert added a key (none replaced another row's).
    // REQUIRES: the filler is done; it lets go of the tree to count it.
    bool finishAndCheckDistinct(const IndexTreeRef& tree) {
        ints_.reset();
        strings_.reset();
        const size_t held = std::visit([](const auto& t) { return t ? t->size() : size_t{0}; }, tree);
        return held == inserted_;
    }

private:
    std::optional<IntIndexTree::Batch> ints_;
    std::optional<StringIndexTree::Batch> strings_;
    size_t inserted_ = 0;
};

// The trees hold live rows only. Right after the start-up vacuum no record
// is flagged, but a build at USE, or after a failed statement, meets flagged
// records; a missing delete file flags nothing.
std::string deleteFlagsOf(const std::string& base) {
    std::string flags;
    if (!DurableFile::readWhole(base + ".delete", flags)) flags.clear();
    return flags;
}

bool isDeleted(const std::string& flags, int64_t record) {
    return record < static_cast<int64_t>(flags.size()) && flags[static_cast<size_t>(record)] == 1;
}

}  // namespace

void initializePrimaryIndexBtrees(std::string tableName, bool allTables) {
    statementThread.assertHeld();  // entered from Kestrune::init, among others
    for (auto& [database, tables] : globalTableCache) {
        for (auto& [table, entry] : tables) {
            if (!allTables && table != tableName) continue;
            if (entry.first != "-1") continue;
            const TableColumnList& columns = entry.second;
            // The stamp is taken before the files are read: a change while
            // they are read, or after, moves it. What the engine itself did
            // to them before (CREATE TABLE, the start-up vacuum) is looked
            // at first, so it does not count.
            watchTableFiles(database, table);
            FileWatch::lookAgain();
            const uint64_t filesStamp = tableFilesStamp(database, table);
            // An entry counts as exact only once its whole build succeeded.
            std::vector<std::string> sortedNames;
            for (const auto& column : columns) sortedNames.push_back(column->name);
            std::sort(sortedNames.begin(), sortedNames.end());
            const int64_t columnCount = static_cast<int64_t>(columns.size());

            for (const auto& column : columns) {
                if (column->primaryKey) {
                    if (column->type != "int") {
                        buildErrors() << IndexMessages::kUnsupportedPrimaryKeyType << column->type
                                  << IndexMessages::kForColumn << column->name << std::endl;
                        continue;
                    }
                    IndexTreeRef tree = std::make_shared<IntIndexTree>();
                    IndexEntry& built = dbBtrees[database][table][column->name] = IndexEntry{tree, columnCount, false, filesStamp};
                    loadAllNodesOfBtreeForPrimaryKey(tree, database, columnCount, table, &built.exact);
                } else if (column->unique) {
                    buildOutput() << IndexMessages::kUniqueColumn << column->name << column->unique << std::endl;
                    // A string tree, INT columns too: values are stored as
                    // given, and texts that are not one number ("1.5" and
                    // "1.7", "12" and "12abc") are never one value.
                    // STATISTICS reads an INT column's keys as integers.
                    if (column->type != "int" && column->type != "varchar") continue;
                    IndexTreeRef tree = std::make_shared<StringIndexTree>();
                    IndexEntry& built = dbBtrees[database][table][column->name] = IndexEntry{tree, columnCount, false, filesStamp};
                    built.integerColumn = column->type == "int";
                    try {
                        loadAllNodesOfBtreeForUniqueKey(tree, database, columnCount, table, column->name,
                                                        sortedNames, column->type, &built.exact);
                    } catch (const DamagedTable& e) {
                        // The entry stays inexact, so statements scan and
                        // report the damage; the other tables still load.
                        buildErrors() << e.what() << std::endl;
                    }
                }
            }
        }
    }
}

void loadAllNodesOfBtreeForPrimaryKey(IndexTreeRef& entryTree, std::string database,
                                      int64_t columnCount, std::string table, bool* distinct) {
    const std::string path = tableBasePath(database, table) + ".index";
    if (!MyUtility::checkIfFileExist(path)) throw std::runtime_error(IndexMessages::kTableDoesNotExist);
    std::string index;
    if (!DurableFile::readWhole(path, index)) throw std::runtime_error(IndexMessages::kReadIndexFileFailed);
    const int64_t size = static_cast<int64_t>(index.size());
    const TableCacheEntry* cached = findCachedTable(database, table);
    if (!cached) throw std::runtime_error(IndexMessages::kTableDoesNotExist);
    const int64_t recordLength = static_cast<int64_t>(layoutOf(cached->second).recordLength());
    (void)columnCount;
    const int64_t rows = recordLength > 0 ? size / recordLength : 0;
    buildOutput() << IndexMessages::kIndexFileSize << size << "\n";
    buildOutput() << IndexMessages::kRowCount << rows << std::endl;
    const std::string deleted = deleteFlagsOf(tableBasePath(database, table));
    TreeFiller filler(entryTree);
    for (int64_t r = 0; r < rows; ++r) {
        if (isDeleted(deleted, r)) continue;
        const int64_t p = r * recordLength;
        filler.insert(readInt64(index.data() + p), IndexNode::forRecord(p, recordLength));
    }
    const bool allDistinct = filler.finishAndCheckDistinct(entryTree);
    if (distinct) *distinct = allDistinct;
}

void loadAllNodesOfBtreeForUniqueKey(IndexTreeRef& entryTree, std::string database,
                                     int64_t columnCount, std::string table, std::string column,
                                     const std::vector<std::string>& sortedColumnNames,
                                     const std::string& columnType, bool* distinct) {
    const std::string base = tableBasePath(database, table);
    buildOutput() << "\n";
    if (std::find(sortedColumnNames.begin(), sortedColumnNames.end(), column) == sortedColumnNames.end())
        throw std::runtime_error(IndexMessages::uniqueKeyNotInTable(column, tableDirectory));
    if (!MyUtility::checkIfFileExist(base + ".index")) throw std::runtime_error(IndexMessages::kTableDoesNotExist);
    std::string index, data;
    if (!DurableFile::readWhole(base + ".index", index))
        throw std::runtime_error(IndexMessages::kReadIndexFileFailed);
    if (!DurableFile::readWhole(base + ".data", data))
        throw std::runtime_error(IndexMessages::kReadDataFileFailed);

    std::vector<std::string> stored;
    if (const TableCacheEntry* cached = findCachedTable(database, table)) {
        stored = layoutOf(cached->second).storedColumns;
    } else {
        stored = sortedColumnNames;
    }
    const size_t k = static_cast<size_t>(std::find(stored.begin(), stored.end(), column) - stored.begin());
    const int64_t recordLength = static_cast<int64_t>(recordLengthFor(stored.size()));
    const int64_t rows = static_cast<int64_t>(index.size()) / recordLength;
    (void)columnCount;
    const std::string deleted = deleteFlagsOf(base);
    TreeFiller filler(entryTree);
    for (int64_t r = 0; r < rows; ++r) {
        if (isDeleted(deleted, r)) continue;
        const int64_t p = r * recordLength;
        const int64_t size = static_cast<int64_t>(data.size());
        int64_t start = 0, end = 0;
        if (!valueWithin(index.data() + p, k, size, start, end))
            throw DamagedTable(
                IndexMessages::damagedRecord(base + ".data", static_cast<size_t>(r), start, end, size));
        std::string text = data.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
        filler.insert(indexKeyOf(columnType == "int", text), IndexNode::forRecord(p, recordLength));
    }
    const bool allDistinct = filler.finishAndCheckDistinct(entryTree);
    if (distinct) *distinct = allDistinct;
}
