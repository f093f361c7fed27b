#include "catalog/catalog_load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "catalog/catalog_events.hpp"
#include "catalog/current_db_file.hpp"
#include "catalog/database_directory.hpp"
#include "catalog/global.hpp"
#include "catalog/paths.hpp"
#include "catalog/json_parser.hpp"
#include "catalog/messages.hpp"
#include "catalog/my_utility.hpp"

// Runs on the thread that calls Kestrune::init before any worker exists, or
// inside USE with dbMutex held. Adds to the caches, never removes from them.

namespace {

using JSONValue = JSONParser::JSONValue;

// The member `key` of `record`, or nullptr when the record is not an object
// or has no such member. Table and column records are read leniently: a
// missing name or type reads as "", a missing precision as 0.
const JSONValue* member(const JSONValue& record, const std::string& key) {
    if (record.index() != JSONParser::kObject) return nullptr;
    const auto& object = std::get<JSONParser::JSONObject>(record.value);
    auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

std::string stringMember(const JSONValue& record, const std::string& key) {
    const JSONValue* value = member(record, key);
    return value && value->index() == JSONParser::kString ? std::get<std::string>(value->value) : std::string();
}

// Decimal text of an integer member, "0" for anything else.
std::string integerText(const JSONValue& record, const std::string& key) {
    const JSONValue* value = member(record, key);
    return value && value->index() == JSONParser::kInt ? std::to_string(std::get<int32_t>(value->value)) : "0";
}

// The symbol's decimal text: an integer as it is, text read in base 10
// (ENABLE BATCH WRITING reads it by the same rule), "0" for anything else.
std::string symbolText(const JSONValue& record) {
    const JSONValue* value = member(record, "symbol");
    if (value && value->index() == JSONParser::kString)
        return std::to_string(symbolFromText(std::get<std::string>(value->value)));
    return integerText(record, "symbol");
}

const JSONParser::JSONArray& arrayMember(const JSONValue& record, const std::string& key) {
    const JSONValue* value = member(record, key);
    if (!value || value->index() != JSONParser::kArray) throw std::runtime_error(CatalogMessages::kNotAnArray);
    return std::get<JSONParser::JSONArray>(value->value);
}

std::shared_ptr<TableGlobalColumnNode> loadColumn(const JSONValue& record,
                                                  const std::string& database,
                                                  const std::string& table)
    REQUIRES(statementThread) {
    auto column = std::make_shared<TableGlobalColumnNode>();
    column->name = stringMember(record, "name");
    column->type = stringMember(record, "type");

    for (const JSONValue& entry : arrayMember(record, "constraints")) {
        if (entry.index() != JSONParser::kString) continue;
        const std::string& constraint = std::get<std::string>(entry.value);
        column->constraints.push_back(constraint);
        if (constraint == "unique") column->unique = true;
        else if (constraint == "create_index") column->createIndex = true;
        else if (constraint == "auto_increment") column->autoIncrement = true;
        else if (constraint == "primary_key") column->primaryKey = true;
    }

    if (const JSONValue* precision = member(record, "precision"); precision && precision->index() == JSONParser::kInt)
        column->precision = std::get<int32_t>(precision->value);

    if (const JSONValue* length = member(record, "length")) {
        if (length->index() != JSONParser::kInt) throw std::runtime_error(CatalogMessages::kNotAnInt);
        column->length = std::get<int32_t>(length->value);
    }

    // The index layer keeps a placeholder tree for each key column until its
    // build after the load replaces it with the real tree.
    if (column->unique || column->primaryKey) CatalogEvents::keyColumnLoaded(database, table, *column);
    return column;
}

// The table's data file must exist after the load even if it was deleted.
// One that cannot be created or opened is reported and the load goes on: the
// other tables load, and this one's statements report what they cannot do.
void touchDataFile(const std::string& table, const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::cerr << CatalogMessages::dataFileNotOpened(table, path, std::strerror(errno)) << std::endl;
        return;
    }
    ::close(fd);
}

void loadTable(const JSONValue& record, const std::string& database) REQUIRES(statementThread) {
    const std::string table = stringMember(record, "name");
    // No statement creates such a name; a catalog edited by hand may hold
    // one. Its files cannot exist, so it is left out, and the rest loads.
    if (table.find('/') != std::string::npos) {
        std::cerr << CatalogMessages::tableNameUnusable(table, catalogDocumentPath(database)) << std::endl;
        return;
    }

    // Every table's data file exists after the load; a tick table whose
    // batch writing is on then gets its writer (tick layer).
    touchDataFile(table, tableBasePath(database, table) + ".data");

    const std::string symbol = symbolText(record);
    const std::string top = integerText(record, "top");
    const bool tickTable = !symbol.empty() && symbol != "-1";
    const bool topOfBook = !top.empty() && top[0] == '1';

    TableColumnList columns;
    for (const JSONValue& columnRecord : arrayMember(record, "columns"))
        columns.push_back(loadColumn(columnRecord, database, table));

    int32_t ticks = -1;
    if (const JSONValue* value = member(record, "ticks"))
        ticks = value->index() == JSONParser::kInt ? std::get<int32_t>(value->value) : 0;
    const JSONValue* stamped = member(record, CatalogEvents::kBatchTimestampsKey);
    const bool timestamps =
        stamped != nullptr && stamped->index() == JSONParser::kInt && std::get<int32_t>(stamped->value) == 1;

    globalTableCache[database][table] = TableCacheEntry(symbol, std::move(columns));
    ++catalogGeneration;

    if (tickTable) {
        const TableColumnList& loaded = globalTableCache[database][table].second;
        CatalogEvents::tickTableLoaded(
            {database, table, std::stoll(symbol), topOfBook, ticks, loaded, timestamps});
    }
}

}  // namespace

int64_t symbolFromText(const std::string& text) {
    const char* at = text.data();
    const char* end = at + text.size();
    while (at != end && std::isspace(static_cast<unsigned char>(*at))) ++at;
    if (at != end && *at == '+') ++at;
    int64_t number = 0;
    const auto [stop, error] = std::from_chars(at, end, number, 10);
    if (error != std::errc()) throw std::runtime_error(CatalogMessages::invalidSymbolText(text));
    return number;
}

void clearCatalogCaches() {
    globalJsonCache.clear();
    globalTableCache.clear();
    ++catalogGeneration;
    CatalogEvents::cachesCleared();
}

void useDatabase(const std::string& name) {
    statementThread.assertHeld();  // entered from the USE parser
    MutexLock catalogLock(dbMutex);
    if (!MyUtility::checkIfFileExist(catalogDocumentPath(name)))
        throw std::runtime_error(CatalogMessages::databaseDoesNotExist(name));
    clearCatalogCaches();
    currentDatabase = name;
    MyUtility::changeCurrentDb(name);
    initialDatabseLoad();
    CatalogEvents::databaseSwitched(name);
}

void initialDatabseLoad() {
    statementThread.assertHeld();  // entered from Kestrune::init and USE

    // The current-database file is only created together with the folder: a
    // folder without it is an error below, not a first start.
    createDatabaseDirectoryIfMissing();

    const std::string name = CurrentDbFile::readAtStart(currentDbPath);
    if (name.empty()) return;

    currentDatabase = name;
    const std::string path = catalogDocumentPath(name);
    if (!MyUtility::checkIfFileExist(path)) return;

    auto document = std::make_shared<PythonLikeJSONParser>();
    globalJsonCache[name] = document;
    ++catalogGeneration;
    if (!document->loadFromFile(path)) throw std::runtime_error(CatalogMessages::failedToLoadFile(path));

    // A table that cannot be read ends the walk; the tables before it stay
    // loaded and the load itself succeeds.
    try {
        const JSONValue root = (*document)[0];
        for (const JSONValue& record : arrayMember(root, "tables")) loadTable(record, name);
    } catch (const std::exception& e) {
        std::cerr << CatalogMessages::errorAccessingTables(path, e.what()) << '\n';
    }
}
