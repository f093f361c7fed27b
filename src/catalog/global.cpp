#include "catalog/global.hpp"

#include <memory>

#include "catalog/json_parser.hpp"

std::string dbDirectoryPath = "./db";
std::string tableDirectory = "./db/tables";
std::string currentDatabase;

std::mutex dbMutex;

namespace {
std::mutex tableLocksGuard;
std::unordered_map<std::string, std::unique_ptr<std::mutex>> tableLocks;
}  // namespace

std::mutex& tableLock(const std::string& tableName) {
    std::lock_guard<std::mutex> guard(tableLocksGuard);
    auto& slot = tableLocks[tableName];
    if (!slot) slot = std::make_unique<std::mutex>();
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
