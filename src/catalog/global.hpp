#pragma once
// Process-wide catalog settings, caches and locks shared by several
// subsystems.
//
// Lock order: dbMutex -> tableLock(name) -> PagerHandler::tableIndexMutex ->
// PagerHandler::tableDataMutex; never take an earlier lock while holding a
// later one. The locks are Mutex (base/thread_annotations.hpp), taken
// through MutexLock, so that clang's analysis checks the REQUIRES and
// EXCLUDES below and in the layers above.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.hpp"

class PythonLikeJSONParser;

// The statement thread: whichever thread runs the one statement running now.
// Statements (Kestrune::init, execute, the shell) run one at a time, each
// under the Python interpreter lock; background threads never run them. A
// role, not a lock (ThreadRole): state that only statements touch is
// GUARDED_BY it, so the analysis rejects a touch from code that is not known
// to run as a statement. The executors and start-up steps that the
// dispatcher and Kestrune::init call state the role on entry
// (statementThread.assertHeld()); the functions below them REQUIRE it.
extern ThreadRole statementThread;

extern std::string dbDirectoryPath;  // "./db"
extern std::string tableDirectory;   // "./db/tables"
// "" when none is current. Statement-thread state, like catalogGeneration and
// currentDbFileWrites below, but not GUARDED_BY it yet: some functions that
// touch these three carry no annotation yet (the current-database refresh in
// parser.cpp; the file helpers and CREATE DATABASE in my_utility.cpp).
extern std::string currentDatabase;

// Serialises catalog changes: USE, CREATE TABLE, CREATE HFT TABLE, DROP,
// vacuum, UPDATE parsing.
extern Mutex dbMutex;

// One mutex per table name, held for the whole of a relational statement.
// Keyed by name alone, so same-named tables of different databases share one.
// The analysis knows each as the expression tableLock(name): a function that
// needs the lock of its `table` argument says REQUIRES(tableLock(table)),
// which it can check when `table` is a reference parameter. Their place in
// the lock order (after dbMutex) is not checked: ACQUIRED_AFTER needs a
// declared lock, and these are made on demand.
Mutex& tableLock(const std::string& tableName);

// One column of a cached table.
struct TableGlobalColumnNode {
    std::string type;
    std::string name;
    std::vector<std::string> constraints;
    int32_t precision = 0;
    bool autoIncrement = false;
    bool unique = false;
    bool primaryKey = false;
    bool createIndex = false;
    int32_t length = 2147483647;
};

using TableColumnList = std::vector<std::shared_ptr<TableGlobalColumnNode>>;
// (symbol text, columns in declaration order); symbol "-1" marks a relational table.
using TableCacheEntry = std::pair<std::string, TableColumnList>;
// A tick table's rows live in its symbol slot; its files are not relational.
inline bool isTickTable(const TableCacheEntry& entry) { return !entry.first.empty() && entry.first != "-1"; }

// database -> table -> entry. No lock of its own: only statements touch it,
// one at a time. Writers also hold dbMutex (USE, CREATE TABLE, DROP), except
// the start-up load, which runs before any other thread exists.
extern std::unordered_map<std::string, std::unordered_map<std::string, TableCacheEntry>>
    globalTableCache GUARDED_BY(statementThread);

// database -> loaded catalog document. Kept like globalTableCache.
extern std::unordered_map<std::string, std::shared_ptr<PythonLikeJSONParser>> globalJsonCache
    GUARDED_BY(statementThread);

// Looks a table up without adding entries; nullptr when absent.
const TableCacheEntry* findCachedTable(const std::string& database, const std::string& table)
    REQUIRES_SHARED(statementThread);

// Bumped whenever the table cache or the catalog documents change, so that
// caches derived from them (catalog lookups, open table files) know to refresh.
extern uint64_t catalogGeneration;

// Bumped by every write of the current-database file made by the engine, so
// the per-statement refresh never trusts a stale cached read.
extern uint64_t currentDbFileWrites;
