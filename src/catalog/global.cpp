#include "catalog/global.hpp"

#include <memory>

#include "catalog/json_parser.hpp"

ThreadRole statementThread;

std::string dbDirectoryPath = "./db";
std::string tableDirectory = "./db/tables";
std::string currentDatabase;

Mutex dbMutex;

namespace {
// Held only inside tableLock(), which may be called with any other lock held.
Mutex tableLocksGuard ACQUIRED_AFTER(dbMutex);
// Entries are never removed, so a returned lock outlives the guard's hold.
std::unordered_map<std::string, std::unique_ptr<Mutex>> tableLocks GUARDED_BY(tableLocksGuard);
}  // namespace

Mutex& tableLock(const std::string& tableName) {
    MutexLock guard(tableLocksGuard);
    auto& slot = tableLocks[tableName];
    if (!slot) slot = std::make_unique<Mutex>();
    return *slot;
}

std::unordered_map<std::string, std::unordered_map<std::string, TableCacheEntry>> globalTableCache;
std::unordered_map<std::string, std::shared_ptr<PythonLikeJSONParser>> globalJsonCache;

const TableCacheEntry* findCachedTable(const std::string& database, const std::string& table) {
    auto db = globalTableCache.find(database);
    if (db == globalTableCache.end()) return nullptr;
    auto entry = db->second.find(table);
    return entry == db->second.end() ? nullptr : &entry->second;
}

uint64_t catalogGeneration = 0;
uint64_t currentDbFileWrites = 0;
