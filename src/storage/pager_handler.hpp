#pragma once
// Appends rows to a relational table's files; compacts them (vacuum).

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "query/ast.hpp"

class PagerHandler {
public:
    // Serialise appends of all tables; always index first, then data.
    static std::mutex tableIndexMutex;
    static std::mutex tableDataMutex;

    // row: for each stored column in ascending name order,
    // (name, (storage text, has a unique index)).
    // REQUIRES: the table's tableLock held by the caller.
    static void insertRow(std::string primaryKeyColumn,
                          std::vector<std::pair<std::string, std::pair<std::string, bool>>> row,
                          std::string tableName);

    static void vacuumTable(std::string database, std::string table);
};

void runVacuum();
