#pragma once
// Appends rows to a relational table's files; compacts them (vacuum).

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "catalog/global.hpp"
#include "base/ast.hpp"

// A row INSERT appends: for each stored column in ascending name order,
// (name, (storage text, has a unique index)).
using InsertedRow = std::vector<std::pair<std::string, std::pair<std::string, bool>>>;

class PagerHandler {
public:
    // Serialise appends of all tables; always index first, then data, both
    // after the table's lock (lock order in catalog/global.hpp).
    static Mutex tableIndexMutex ACQUIRED_AFTER(dbMutex);
    static Mutex tableDataMutex ACQUIRED_AFTER(tableIndexMutex);

    // REQUIRES: the table's tableLock held by the caller. Not checked: the
    // analysis cannot name tableLock(tableName), a lock a function returns.
    static void insertRow(const std::string& primaryKeyColumn, const InsertedRow& row,
                          const std::string& tableName)
        REQUIRES_SHARED(statementThread) EXCLUDES(tableIndexMutex, tableDataMutex);

    // One table's pass, under dbMutex (runVacuum holds it); takes the table's
    // lock itself.
    static void vacuumTable(std::string database, std::string table)
        REQUIRES(dbMutex) REQUIRES_SHARED(statementThread);
};

// Vacuums every relational table of the cached catalogs; takes dbMutex. Runs
// as the statement thread (start-up) and states it on entry.
void runVacuum() EXCLUDES(dbMutex);
