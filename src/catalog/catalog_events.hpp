#pragma once
// What the layers above the catalog learn about its caches. The catalog
// cannot call up into them, so a layer that keeps state derived from the
// catalog (the index registry's trees, later the tick slots) registers here
// once, from a static initializer in the file that defines that state.
//
// Listeners run on the thread that changes the catalog, the statement thread,
// with dbMutex held wherever the change holds it (USE, DROP DATABASE; the
// start-up load runs before any worker exists). A listener that touches
// statement-thread state says REQUIRES(statementThread) on its lambda.

#include <cstdint>
#include <functional>
#include <string>

#include "catalog/global.hpp"

namespace CatalogEvents {

// After every catalog-derived cache has been emptied (USE, DROP DATABASE).
void onCachesCleared(std::function<void()> listener);
// For each primary-key or unique column, as the load reads it.
void onKeyColumnLoaded(
    std::function<void(const std::string& database, const std::string& table,
                       const TableGlobalColumnNode& column)> listener);

// The catalog key of a tick table whose batch records start with their
// receive time (ENABLE BATCH WRITING ... WITH TIMESTAMPS): an integer 1, and
// absent otherwise, so catalogs written before it load unchanged.
inline constexpr const char* kBatchTimestampsKey = "timestamps";

// For each tick table, as the load reads it (start-up and USE), after its
// table-cache entry is in place. `ticks` is the catalog's batch interval, -1
// when it has none. The tick layer configures the table's symbol slot and
// opens its batch writer; the symbol is as stored, not yet checked.
struct TickTableLoaded {
    const std::string& database;
    const std::string& table;
    int64_t symbol;
    bool top;
    int32_t ticks;
    const TableColumnList& columns;
    // The records start with their receive time (kBatchTimestampsKey).
    bool timestamps = false;
};
void onTickTableLoaded(std::function<void(const TickTableLoaded&)> listener);

// After a DROP TABLE or DROP DATABASE has committed (the table's record or
// the database's catalog is gone). The tick layer frees the slot of a
// dropped tick table and closes its batch writer.
void onTableDropped(std::function<void(const std::string& database, const std::string& table)> listener);
void onDatabaseDropped(std::function<void(const std::string& database)> listener);

// After USE has loaded the catalog of `database` into the emptied caches.
void onDatabaseSwitched(std::function<void(const std::string& database)> listener);

// Called by the catalog. The start-up load reports key columns without
// dbMutex; resets and USE happen only under it.
void cachesCleared() REQUIRES(dbMutex, statementThread);
void keyColumnLoaded(const std::string& database, const std::string& table,
                     const TableGlobalColumnNode& column) REQUIRES(statementThread);
void databaseSwitched(const std::string& database) REQUIRES(dbMutex, statementThread);
void tickTableLoaded(const TickTableLoaded& table) REQUIRES(statementThread);
void tableDropped(const std::string& database, const std::string& table) REQUIRES(dbMutex, statementThread);
void databaseDropped(const std::string& database) REQUIRES(dbMutex, statementThread);

}  // namespace CatalogEvents
