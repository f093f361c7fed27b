#pragma once
// The relational statement executors, called by the parsers and the
// dispatcher. Other subsystems' executors live in their own folders: MEMORY
// in memory/, STATISTICS in index/, the tick statements in tick/.

#include <memory>
#include <string>

#include "catalog/global.hpp"
#include "catalog/json_parser.hpp"
#include "base/ast.hpp"
#include "base/value.hpp"

// Each executor runs as the statement thread and states it on entry
// (statementThread.assertHeld()), as the parsers that call it carry no
// annotation.
class CommandRunner {
public:
    // CREATE TABLE and DROP take dbMutex themselves.
    static void generateCreateTableStatement(const std::unique_ptr<CreateStatement>& statement)
        EXCLUDES(dbMutex);
    static void generateInsertTableStatement(const std::unique_ptr<InsertStatement>& statement);
    static void handleDelete(const std::unique_ptr<DeleteStatement>& statement);
    static void handleUpdate(const std::unique_ptr<UpdateStatement>& statement);
    static void generateDropStatement(const std::unique_ptr<DropStatement>& statement)
        EXCLUDES(dbMutex);
    static std::string valueToStorageString(const Value& value);
};

// Raises " Table 'T' already exists in DB 'D'" when the table cache holds T.
void refuseExistingTable(const std::string& database, const std::string& table)
    REQUIRES(statementThread);

// Creates the three empty files of a new table and appends `record` to the
// catalog of `database`; the catalog write is the commit point. Raises the
// CREATE TABLE failures (two columns of one name, catalog not loaded, root not an object, a record of
// that name already listed, catalog not saved). CREATE TABLE and CREATE HFT
// TABLE both end here.
void commitNewTable(const std::string& database, const std::string& table, JSONParser::JSONObject record)
    REQUIRES(dbMutex, statementThread);
