#include "catalog/catalog_load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "catalog/current_db_file.hpp"
#include "catalog/database_directory.hpp"
#include "catalog/global.hpp"
#include "catalog/json_parser.hpp"
#include "catalog/my_utility.hpp"
#include "index/index_registry.hpp"

// Runs on the thread that calls Kestrune::init before any worker exists, or
// inside USE with dbMutex held. Adds to the caches, never removes from them.

namespace {

using JSONValue = JSONParser::JSONValue;

// The member `key` of `record`, or nullptr when the record is not an object
// or has no such member. Table and column records are read leniently: a
// missing name or type reads as "", a missing precision as 0.
const JSONValue* member(const JSONValue& record, const std::string& key) {
    if (record.index() != 6) return nullptr;
    const auto& object = std::get<JSONParser::JSONObject>(record.value);
    auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

std::string stringMember(const JSONValue& record, const std::string& key) {
    const JSONValue* value = member(record, key);
    return value && value->index() == 4 ? std::get<std::string>(value->value) : std::string();
}

// Decimal text of an integer member, "0" for anything else.
std::string integerText(const JSONValue& record, const std::string& key) {
    const JSONValue* value = member(record, key);
    return value && value->index() == 2 ? std::to_string(std::get<int32_t>(value->value)) : "0";
}

const JSONParser::JSONArray& arrayMember(const JSONValue& record, const std::string& key) {
    const JSONValue* value = member(record, key);
    if (!value || value->index() != 5) throw std::runtime_error("Value is not an array");
    return std::get<JSONParser::JSONArray>(value->value);
}

std::shared_ptr<TableGlobalColumnNode> loadColumn(const JSONValue& record,
                                                  const std::string& database,
                                                  const std::string& table) {
    auto column = std::make_shared<TableGlobalColumnNode>();
    column->name = stringMember(record, "name");
    column->type = stringMember(record, "type");

    for (const JSONValue& entry : arrayMember(record, "constraints")) {
        if (entry.index() != 4) continue;
        const std::string& constraint = std::get<std::string>(entry.value);
        column->constraints.push_back(constraint);
        if (constraint == "unique") column->unique = true;
        else if (constraint == "create_index") column->createIndex = true;
        else if (constraint == "auto_increment") column->autoIncrement = true;
        else if (constraint == "primary_key") column->primaryKey = true;
    }

    if (const JSONValue* precision = member(record, "precision"); precision && precision->index() == 2)
        column->precision = std::get<int32_t>(precision->value);

    if (const JSONValue* length = member(record, "length")) {
        if (length->index() != 2) throw std::runtime_error("Cannot convert to int");
        column->length = std::get<int32_t>(length->value);
    }

    // Placeholder only: the index build after the load replaces it with the
    // real tree of the right key type.
    if (column->unique || column->primaryKey) {
        dbBtrees[database][table][column->name] =
            IndexEntry(IndexTreeRef(std::make_shared<IntIndexTree>()), 0);
    }
    return column;
}

// The table's data file must exist after the load even if it was deleted.
// Tick tables keep a batch writer on this file; relational tables only need
// it created.
void touchDataFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) throw std::runtime_error("open failed");
    ::close(fd);
}

void loadTable(const JSONValue& record, const std::string& database) {
    const std::string table = stringMember(record, "name");

    // HOOK(batch writer): tick tables get a long-lived batch writer here
    // (256-entry io_uring queue, data file opened for appending) instead of
    // the plain create-and-close below.
    touchDataFile(tableDirectory + "/" + database + "/" + table + ".data");

    const std::string symbol = integerText(record, "symbol");
    const std::string top = integerText(record, "top");
    const bool tickTable = !symbol.empty() && symbol != "-1";
    const bool topOfBook = !top.empty() && top[0] == '1';

    TableColumnList columns;
    for (const JSONValue& columnRecord : arrayMember(record, "columns"))
        columns.push_back(loadColumn(columnRecord, database, table));

    int32_t ticks = -1;
    if (const JSONValue* value = member(record, "ticks"))
        ticks = value->index() == 2 ? std::get<int32_t>(value->value) : 0;

    globalTableCache[database][table] = TableCacheEntry(symbol, std::move(columns));
    ++catalogGeneration;

    if (tickTable) {
        // HOOK(tick slot restore): configure HFT::symbolAccessArray[symbol]
        // from the symbol, the column count, topOfBook, the column precisions
        // and, when ticks > 0, the batch interval; then register the batch
        // writer in batchWriterFileMap under the symbol unless one is there
        // already (in which case this one is closed).
        (void)topOfBook;
        (void)ticks;
    }
}

}  // namespace

void clearCatalogCaches() {
    globalJsonCache.clear();
    globalTableCache.clear();
    dbBtrees.clear();
    ++catalogGeneration;
}

void initialDatabseLoad() {

    // The current-database file is only created together with the folder: a
    // folder without it is an error below, not a first start.
    createDatabaseDirectoryIfMissing();

    const std::string name = CurrentDbFile::readAtStart(currentDbPath);
    if (name.empty()) return;

    currentDatabase = name;
    const std::string path = dbDirectoryPath + "/" + name + ".tovel.db";
    if (!MyUtility::checkIfFileExist(path)) return;

    auto document = std::make_shared<PythonLikeJSONParser>();
    globalJsonCache[name] = document;
    ++catalogGeneration;
    if (!document->loadFromFile(path)) throw std::runtime_error("Failed to load file: " + path);

    // A table that cannot be read ends the walk; the tables before it stay
    // loaded and the load itself succeeds.
    try {
        const JSONValue root = (*document)[0];
        for (const JSONValue& record : arrayMember(root, "tables")) loadTable(record, name);
    } catch (const std::exception& e) {
        std::cerr << "Error accessing 'tables' in " << path << ": " << e.what() << '\n';
    }
}
