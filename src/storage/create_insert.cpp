// CREATE TABLE and INSERT.

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "catalog/durable_file.hpp"
#include "catalog/global.hpp"
#include "catalog/paths.hpp"
#include "catalog/json_parser.hpp"
#include "catalog/messages.hpp"
#include "catalog/my_utility.hpp"
#include "index/index_registry.hpp"
#include "storage/command_runner.hpp"
#include "storage/messages.hpp"
#include "storage/pager_handler.hpp"
#include "storage/table_files.hpp"
#include "index/table_format.hpp"

namespace {

using JSONValue = JSONParser::JSONValue;
using JSONObject = JSONParser::JSONObject;
using JSONArray = JSONParser::JSONArray;

std::string catalogString(ColumnConstraint constraint) {
    switch (constraint) {
        case NOT_NULL_CONSTRAINT: return "not_null";
        case PRIMARY_KEY_CONSTRAINT: return "primary_key";
        case UNIQUE_CONSTRAINT: return "unique";
        case AUTO_INCREMENT_CONSTRAINT: return "auto_increment";
    }
    return "";
}

// The n of "varchar(n)": optional leading blanks and sign, digits, the rest
// ignored, as a 32-bit integer.
int32_t varcharLength(const std::string& inner) {
    try {
        return std::stoi(inner);
    } catch (const std::exception&) {
        throw std::runtime_error(StorageMessages::kInvalidVarcharLength);
    }
}

bool catalogListsTable(const JSONArray& records, const std::string& table) {
    for (const JSONValue& record : records) {
        if (record.index() != JSONParser::kObject) continue;
        const auto& object = std::get<JSONObject>(record.value);
        auto name = object.find("name");
        if (name != object.end() && name->second.index() == JSONParser::kString &&
            std::get<std::string>(name->second.value) == table)
            return true;
    }
    return false;
}

// A table's longest file name is its name and its longest suffix; a name
// the file system cannot hold is refused before anything is written.
void refuseNameTooLong(const std::string& table) {
    size_t longestSuffix = 0;
    for (const std::string& suffix : tableFileSuffixes()) longestSuffix = std::max(longestSuffix, suffix.size());
    long limit = ::pathconf(tableDirectory.c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = NAME_MAX;
    if (table.size() + longestSuffix > static_cast<size_t>(limit))
        throw std::runtime_error(
            StorageMessages::tableNameTooLong(table.size(), static_cast<size_t>(limit) - longestSuffix));
}

// Empty .index, .data and .delete files for a new table, with whatever an
// earlier table of that name left (files of an interrupted DROP TABLE, an
// UPDATE intent, a vacuum pass's files) removed first, so none of it can be
// replayed into the new table.
void createEmptyTableFiles(const std::string& database, const std::string& table) {
    refuseNameTooLong(table);
    const std::string base = tableBasePath(database, table);
    TableFiles::forget(base + ".");
    DurableFile::createDirectories(tableFolderPath(database));
    for (const std::string& suffix : tableFileSuffixes()) {
        const std::string path = base + suffix;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw std::runtime_error(StorageMessages::leftoverNotRemoved(path, std::strerror(errno)));
    }
    for (const char* suffix : kTableFileSuffixes) {
        const std::string path = base + suffix;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || ::close(fd) != 0)
            throw std::runtime_error(CatalogMessages::cannotCreateFile(path));
    }
    if (!DurableFile::syncParentFolder(base))
        throw std::runtime_error(StorageMessages::folderNotSynced(base, std::strerror(errno)));
}

// A table's columns are found by name: a second column of a name could never
// be read or written apart from the first.
void refuseDuplicateColumns(const JSONObject& tableRecord) {
    auto columns = tableRecord.find("columns");
    if (columns == tableRecord.end() || columns->second.index() != JSONParser::kArray) return;
    std::vector<std::string> names;
    for (const JSONValue& column : std::get<JSONArray>(columns->second.value)) {
        if (column.index() != JSONParser::kObject) continue;
        const auto& object = std::get<JSONObject>(column.value);
        auto name = object.find("name");
        if (name == object.end() || name->second.index() != JSONParser::kString) continue;
        const std::string& text = std::get<std::string>(name->second.value);
        if (std::find(names.begin(), names.end(), text) != names.end())
            throw std::runtime_error(StorageMessages::duplicateColumn(text));
        names.push_back(text);
    }
}

}  // namespace

void refuseExistingTable(const std::string& database, const std::string& table) {
    auto cached = globalTableCache.find(database);
    if (cached != globalTableCache.end() && cached->second.count(table))
        throw std::runtime_error(StorageMessages::tableAlreadyExists(table, database));
}

void commitNewTable(const std::string& database, const std::string& table, JSONObject tableRecord) {
    refuseDuplicateColumns(tableRecord);
    const std::string catalogPath = catalogDocumentPath(database);
    JSONParser document;
    if (!document.loadFromFile(catalogPath, false))
        throw std::runtime_error(StorageMessages::createCatalogNotLoaded(catalogPath));
    JSONValue root = document.getObject(0);
    if (root.index() != JSONParser::kObject) throw std::runtime_error(StorageMessages::kCatalogRootNotObject);
    auto& rootObject = std::get<JSONObject>(root.value);
    auto tables = rootObject.find("tables");
    // A "tables" member of another kind is damage: writing a fresh array
    // over it would lose whatever it holds.
    if (tables != rootObject.end() && tables->second.index() != JSONParser::kArray)
        throw std::runtime_error(CatalogMessages::tablesNotAnArray(catalogPath));
    if (tables != rootObject.end()) {
        auto& records = std::get<JSONArray>(tables->second.value);
        // A record the table cache lacks (a load that stopped at a malformed
        // record earlier) still owns its files: never create over it.
        if (catalogListsTable(records, table))
            throw std::runtime_error(StorageMessages::tableAlreadyExists(table, database));
        records.push_back(JSONValue(std::move(tableRecord)));
    } else {
        rootObject["tables"] = JSONValue(JSONArray{JSONValue(std::move(tableRecord))});
    }
    document.values.clear();
    document.values.push_back(std::move(root));

    // The files come first and the catalog write is the commit point: a kill
    // before it leaves at most empty files of a table nobody lists, which the
    // next CREATE TABLE of that name replaces; after it, the table is whole.
    MutexLock lock(tableLock(table));
    createEmptyTableFiles(database, table);
    ++catalogGeneration;
    if (!document.saveToFile(catalogPath)) throw std::runtime_error(StorageMessages::kCreateCatalogNotSaved);
}

void CommandRunner::generateCreateTableStatement(const std::unique_ptr<CreateStatement>& statement) {
    statementThread.assertHeld();
    MutexLock catalogLock(dbMutex);
    const std::string database = currentDatabase;
    const std::string& table = statement->name;

    TableColumnList descriptors;
    JSONArray columnRecords;
    int primaryKeys = 0;
    for (const ColumnDefinition& definition : statement->columns) {
        auto descriptor = std::make_shared<TableGlobalColumnNode>();
        descriptor->type = definition.type;
        descriptor->name = definition.name;
        descriptor->precision = 0;
        JSONObject record;
        record["name"] = JSONValue(definition.name);
        record["precision"] = JSONValue(definition.precision);
        record["type"] = JSONValue(definition.type);
        const size_t open = definition.type.find("varchar(");
        if (open != std::string::npos) {
            const size_t from = definition.type.find('(', open) + 1;
            const size_t close = definition.type.find(')', from);
            const std::string inner = definition.type.substr(
                from, close == std::string::npos ? std::string::npos : close - from);
            if (!inner.empty()) {
                const int32_t length = varcharLength(inner);
                descriptor->length = length;
                record["length"] = JSONValue(length);
                record["type"] = JSONValue(std::string("varchar"));
                descriptor->type = "varchar";
            }
        }
        JSONArray constraints;
        for (ColumnConstraint constraint : definition.constraints) {
            constraints.push_back(JSONValue(catalogString(constraint)));
            if (constraint == PRIMARY_KEY_CONSTRAINT) descriptor->primaryKey = true;
            if (constraint == UNIQUE_CONSTRAINT) descriptor->unique = true;
            if (constraint == AUTO_INCREMENT_CONSTRAINT) descriptor->autoIncrement = true;
        }
        record["constraints"] = JSONValue(std::move(constraints));
        if (descriptor->primaryKey && ++primaryKeys > 1)
            throw std::runtime_error(StorageMessages::secondPrimaryKey(definition.name));
        columnRecords.push_back(JSONValue(std::move(record)));
        descriptors.push_back(std::move(descriptor));
    }

    refuseExistingTable(database, table);

    JSONObject tableRecord;
    tableRecord["name"] = JSONValue(table);
    tableRecord["symbol"] = JSONValue(statement->symbol);
    tableRecord["top"] = JSONValue(statement->top);
    tableRecord["columns"] = JSONValue(std::move(columnRecords));

    commitNewTable(database, table, std::move(tableRecord));

    globalTableCache[database][table] = TableCacheEntry(std::to_string(statement->symbol), std::move(descriptors));
    forgetTableTrees(database, table);
    initializePrimaryIndexBtrees(table, false);
}

void CommandRunner::generateInsertTableStatement(const std::unique_ptr<InsertStatement>& statement) {
    statementThread.assertHeld();
    const std::string& table = statement->tableName;
    MutexLock lock(tableLock(table));
    const std::string database = currentDatabase;

    // The row and the table's layout are refilled for every INSERT; kept
    // between statements (only the statement thread runs one), their lists
    // keep their room and an ordinary INSERT allocates neither. The row is
    // emptied on the way out, so no value outlives its statement.
    static InsertedRow entries;
    static TableLayout layout;
    struct EmptyOnExit {
        InsertedRow& row;
        ~EmptyOnExit() { row.clear(); }
    } emptyOnExit{entries};
    entries.clear();
    entries.reserve(statement->columns.size());
    // The values are moved, not copied: one may be megabytes long, and the
    // statement is not read again once it has run.
    for (size_t i = 0; i < statement->columns.size(); ++i)
        entries.push_back({statement->columns[i], {std::move(statement->values[i]), false}});
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    auto db = globalTableCache.find(database);
    if (db == globalTableCache.end()) throw std::runtime_error(StorageMessages::databaseNotFoundLine(database));
    // The UNIQUE check and the new keys need trees that describe the files.
    rebuildTreesIfStale(database, table);
    auto cached = db->second.find(table);
    if (cached == db->second.end()) throw std::runtime_error(StorageMessages::tableNotFoundLine(table));
    if (isTickTable(cached->second)) throw std::runtime_error(StorageMessages::tickTableRefused(table));

    // The stored columns, in record order, are exactly what INSERT must name.
    layoutInto(cached->second.second, layout);
    const std::vector<std::string>& expected = layout.storedColumns;
    if (expected.size() != entries.size())
        throw std::runtime_error(StorageMessages::kColumnCountMismatch);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first != expected[i])
            throw std::runtime_error(StorageMessages::unexpectedColumn(entries[i].first, expected[i]));
        if (layout.storedUnique[i]) entries[i].second.second = true;
    }
    PagerHandler::insertRow(layout.primaryKey, entries, table);
}
