// DROP TABLE and DROP DATABASE.

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "catalog/global.hpp"
#include "catalog/json_parser.hpp"
#include "catalog/my_utility.hpp"
#include "storage/command_runner.hpp"
#include "storage/table_files.hpp"
#include "storage/table_format.hpp"

namespace {

using JSONValue = JSONParser::JSONValue;
using JSONObject = JSONParser::JSONObject;
using JSONArray = JSONParser::JSONArray;

void removeIfExists(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

void dropTable(const std::string& table) {
    std::lock_guard<std::mutex> lock(tableLock(table));
    const std::string database = currentDatabase;
    if (database.empty()) throw std::runtime_error("No database selected");
    auto db = globalTableCache.find(database);
    if (db == globalTableCache.end()) throw std::runtime_error("Database not found: " + database);
    if (!db->second.count(table)) throw std::runtime_error("Table '" + table + "' does not exist");

    const std::string base = tableBasePath(database, table);
    TableFiles::forget(base + ".");
    for (const char* suffix : {".data", ".index", ".delete", kUpdateIntentSuffix})
        removeIfExists(base + suffix);
    db->second.erase(table);
    ++catalogGeneration;

    const std::string catalogPath = "./db/" + database + ".tovel.db";
    JSONParser document;
    if (!document.loadFromFile(catalogPath, false))
        throw std::runtime_error("Failed to load DB file: " + catalogPath);
    JSONValue root = document.getObject(0);
    JSONWrapper rootAccess(root);
    if (root.index() == 6 && std::get<JSONObject>(root.value).count("tables")) {
        JSONValue tables = rootAccess["tables"];
        if (tables.index() != 5) throw std::runtime_error("Value is not an array");
        auto& records = std::get<JSONArray>(tables.value);
        for (auto it = records.begin(); it != records.end(); ++it) {
            JSONValue name = JSONWrapper(*it)["name"];
            if (name.index() != 4) throw std::runtime_error("Cannot convert to string");
            if (std::get<std::string>(name.value) == table) {
                records.erase(it);
                break;
            }
        }
        std::get<JSONObject>(root.value)["tables"] = std::move(tables);
    } else if (root.index() != 6) {
        throw std::runtime_error("Cannot use string key on non-object type");
    }
    document.values.clear();
    document.values.push_back(std::move(root));
    if (!document.saveToFile(catalogPath)) throw std::runtime_error("Failed to save updated DB metadata");
}

void dropDatabase(const std::string& name) {
    const std::string catalogPath = "./db/" + name + ".tovel.db";
    if (!MyUtility::checkIfFileExist(catalogPath))
        throw std::runtime_error("Database '" + name + "' does not exist.");
    const std::string folder = tableDirectory + "/" + name;
    TableFiles::forget(folder + "/");
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) std::filesystem::remove_all(folder, ec);
    removeIfExists(catalogPath);
    globalTableCache.erase(name);
    ++catalogGeneration;
    if (currentDatabase == name) currentDatabase.clear();
}

}  // namespace

void CommandRunner::generateDropStatement(const std::unique_ptr<DropStatement>& statement) {
    std::lock_guard<std::mutex> catalogLock(dbMutex);
    if (statement->isTable) dropTable(statement->name);
    else dropDatabase(statement->name);
}
