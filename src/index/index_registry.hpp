#pragma once
// The registry of relational index trees: database -> table -> column ->
// (tree, column count). Written at start-up and by CREATE TABLE (under
// dbMutex); trees carry their own locks. Only statements touch the registry
// itself, so it is GUARDED_BY statementThread like the catalog caches.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/global.hpp"
#include "index/bplus_tree.hpp"
#include "index/index_node.hpp"

using IntIndexTree = BPlusTree<int64_t, IndexNode>;
using StringIndexTree = BPlusTree<std::string, IndexNode>;
using IndexTreeRef = std::variant<std::shared_ptr<IntIndexTree>, std::shared_ptr<StringIndexTree>>;

// One column's tree in the registry.
struct IndexEntry {
    IndexTreeRef tree;
    int64_t columnCount = 0;  // the table's column count when the tree was built
    // False when the build met one key in two live records: the tree then
    // locates only the later one, so a lookup through it would miss a row
    // the scan finds, and statements scan instead.
    bool exact = true;
    // The table files' FileWatch::changesOf when the tree was built from them.
    // A tree only follows the engine's own writes: once the files changed
    // any other way (replaced, written by another process, another working
    // directory), lookups through it could miss rows, and statements scan.
    uint64_t filesStamp = 0;
    // The string tree of a unique INT column. Its keys are the values as
    // the language compares them: numeric text as its number's decimal form
    // ("07" and "7" are one value), any other text as it stands ("1.5" and
    // "1.7", "12" and "12abc" are two). See indexKeyOf.
    bool integerColumn = false;
};

extern std::unordered_map<
    std::string, std::unordered_map<std::string, std::unordered_map<std::string, IndexEntry>>>
    dbBtrees GUARDED_BY(statementThread);

// True when the table's files are still the ones its trees were built from,
// changed only by the engine since.
bool indexMatchesFiles(const IndexEntry& entry, const std::string& database, const std::string& table)
    REQUIRES(statementThread);

// Builds the table's trees again when its files changed outside the engine
// since they were built, so that lookups through them, UNIQUE checks and
// STATISTICS follow the files. A no-op while FileWatch sees no change.
void rebuildTreesIfStale(const std::string& database, const std::string& table) REQUIRES(statementThread);

// Removes every tree of the table: DROP TABLE, and CREATE TABLE before it
// builds the new table's trees, so that no tree of an earlier table of that
// name is ever read or taken for stale.
void forgetTableTrees(const std::string& database, const std::string& table) REQUIRES(statementThread);

// The entry for (database, table, column), or nullptr; adds nothing.
IndexEntry* findIndexEntry(const std::string& database, const std::string& table,
                           const std::string& column) REQUIRES_SHARED(statementThread);

// Builds the trees of one cached table (or all) from its files. `distinct`,
// when given, tells whether every live record brought a key of its own. Runs as the
// statement thread (start-up, CREATE TABLE, USE, a failed UPDATE or DELETE)
// and states it on entry.
void initializePrimaryIndexBtrees(std::string tableName, bool allTables);
void loadAllNodesOfBtreeForPrimaryKey(IndexTreeRef& entryTree, std::string database,
                                      int64_t columnCount, std::string table, bool* distinct = nullptr)
    REQUIRES_SHARED(statementThread);
void loadAllNodesOfBtreeForUniqueKey(IndexTreeRef& entryTree, std::string database,
                                     int64_t columnCount, std::string table, std::string column,
                                     const std::vector<std::string>& sortedColumnNames,
                                     const std::string& columnType, bool* distinct = nullptr)
    REQUIRES_SHARED(statementThread);

// The key of a unique column's value text in its string tree: the text as it
// stands, or for an INT column numeric text as its number's decimal form.
std::string indexKeyOf(bool integerColumn, std::string_view text);

// Key helpers over either tree kind. A unique column's value text is the key
// of a string tree as indexKeyOf makes it, and of an integer tree (a
// placeholder the catalog load left) parsed, 0 when it does not start with a
// number; a primary key's key is the row ID.
bool indexHoldsValue(const IndexEntry& entry, const std::string& text);
void indexInsertValue(IndexEntry& entry, const std::string& text, const IndexNode& node);
void indexInsertRowId(IndexEntry& entry, int64_t rowId, const IndexNode& node);

// Base-10 signed 64-bit parse with leading blanks and a sign, trailing text
// ignored; 0 when no number can be read or it is out of range.
int64_t parseIntKeyOrZero(const std::string& text);
