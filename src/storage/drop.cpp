// DROP TABLE and DROP DATABASE.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "catalog/catalog_events.hpp"
#include "catalog/catalog_load.hpp"
#include "catalog/durable_file.hpp"
#include "catalog/global.hpp"
#include "catalog/paths.hpp"
#include "catalog/json_parser.hpp"
#include "catalog/messages.hpp"
#include "catalog/my_utility.hpp"
#include "index/index_registry.hpp"
#include "storage/command_runner.hpp"
#include "storage/messages.hpp"
#include "storage/table_files.hpp"
#include "index/table_format.hpp"

namespace {

using JSONValue = JSONParser::JSONValue;
using JSONObject = JSONParser::JSONObject;
using JSONArray = JSONParser::JSONArray;

// Removes `path` if it exists; throws when it exists and cannot be removed.
void removeIfExists(const std::string& path, const std::string& failurePrefix) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    throw std::runtime_error(StorageMessages::removeFailed(failurePrefix, path, std::strerror(errno)));
}

// Removal needs write access to the folder. Checked before the commit point,
// so that the usual failure (a read-only folder) changes nothing at all.
void requireWritableFolder(const std::string& folder) {
    if (::access(folder.c_str(), W_OK | X_OK) == 0 || errno == ENOENT) return;
    throw std::runtime_error(StorageMessages::cannotChangeFolder(folder, std::strerror(errno)));
}

// DROP TABLE: the catalog rewrite without the table's record is the commit
// point. Before it nothing has changed; after it the table is gone, and its
// files are only leftovers that CREATE TABLE of the same name replaces. So a
// kill at any instant leaves the table whole or absent.
void dropTable(const std::string& table)
    REQUIRES(dbMutex, statementThread) EXCLUDES(tableLock(table)) {
    MutexLock lock(tableLock(table));
    const std::string database = currentDatabase;
    if (database.empty()) throw std::runtime_error(StorageMessages::kNoDatabaseSelected);
    auto db = globalTableCache.find(database);
    if (db == globalTableCache.end()) throw std::runtime_error(StorageMessages::databaseNotFound(database));
    if (!db->second.count(table)) throw std::runtime_error(StorageMessages::tableDoesNotExist(table));

    const std::string base = tableBasePath(database, table);
    requireWritableFolder(tableFolderPath(database));

    const std::string catalogPath = catalogDocumentPath(database);
    JSONParser document;
    if (!document.loadFromFile(catalogPath, false))
        throw std::runtime_error(StorageMessages::dropCatalogNotLoaded(catalogPath));
    JSONValue root = document.getObject(0);
    JSONWrapper rootAccess(root);
    if (root.index() == JSONParser::kObject && std::get<JSONObject>(root.value).count("tables")) {
        JSONValue tables = rootAccess["tables"];
        if (tables.index() != JSONParser::kArray) throw std::runtime_error(CatalogMessages::kNotAnArray);
        auto& records = std::get<JSONArray>(tables.value);
        for (auto it = records.begin(); it != records.end(); ++it) {
            JSONValue name = JSONWrapper(*it)["name"];
            if (name.index() != JSONParser::kString) throw std::runtime_error(CatalogMessages::kNotAString);
            if (std::get<std::string>(name.value) == table) {
                records.erase(it);
                break;
            }
        }
        std::get<JSONObject>(root.value)["tables"] = std::move(tables);
    } else if (root.index() != JSONParser::kObject) {
        throw std::runtime_error(CatalogMessages::kStringKeyOnNonObject);
    }
    document.values.clear();
    document.values.push_back(std::move(root));
    ++catalogGeneration;
    if (!document.saveToFile(catalogPath)) throw std::runtime_error(StorageMessages::kDropCatalogNotSaved);

    db->second.erase(table);
    forgetTableTrees(database, table);
    // A dropped tick table's slot is freed and its writer closed before its
    // files go, so no batch record can recreate them.
    CatalogEvents::tableDropped(database, table);
    TableFiles::forget(base + ".");
    for (const std::string& suffix : tableFileSuffixes())
        removeIfExists(base + suffix, StorageMessages::droppedFileNotRemoved(table));
    DurableFile::syncParentFolder(base);
}

// DROP DATABASE: removing the catalog document is the commit point; the
// current database is then cleared, and the table folder removed last. A
// kill leaves the database whole, or absent with at most a leftover folder
// that CREATE DATABASE of the same name removes.
void dropDatabase(const std::string& name) REQUIRES(dbMutex, statementThread) {
    const std::string catalogPath = catalogDocumentPath(name);
    if (!MyUtility::checkIfFileExist(catalogPath))
        throw std::runtime_error(StorageMessages::databaseToDropMissing(name));
    requireWritableFolder(dbDirectoryPath);
    requireWritableFolder(tableDirectory);

    removeIfExists(catalogPath, StorageMessages::kRemoveFailed);
    DurableFile::syncParentFolder(catalogPath);
    ++catalogGeneration;

    // After DROP DATABASE no database is current, whichever was dropped.
    clearCatalogCaches();
    CatalogEvents::databaseDropped(name);
    currentDatabase.clear();
    MyUtility::changeCurrentDb("");

    TableFiles::forget(tableFolderPath(name) + "/");
    removeTableFolder(name);
}

}  // namespace

void CommandRunner::generateDropStatement(const std::unique_ptr<DropStatement>& statement) {
    statementThread.assertHeld();
    MutexLock catalogLock(dbMutex);
    if (statement->isTable) dropTable(statement->name);
    else dropDatabase(statement->name);
}
