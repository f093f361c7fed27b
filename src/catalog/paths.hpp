#pragma once
// Where each thing lives under the database directory. Every path the engine
// forms goes through these; the roots are the settings in catalog/global.hpp.
//
//   ./db/current_db.meta              the current database (current_db_file)
//   ./db/<database>.tovel.db          the catalog document of a database
//   ./db/tables/<database>/<table>.*  a table's files (index/table_format.hpp)

#include <string>

#include "catalog/global.hpp"

inline constexpr const char* kCatalogDocumentSuffix = ".tovel.db";

// "./db/" + database + ".tovel.db".
inline std::string catalogDocumentPath(const std::string& database) {
    return dbDirectoryPath + "/" + database + kCatalogDocumentSuffix;
}

// "./db/tables/" + database: the folder of a database's table files.
inline std::string tableFolderPath(const std::string& database) {
    return tableDirectory + "/" + database;
}

// The folder path + "/" + table; a table's files append their suffixes.
inline std::string tableBasePath(const std::string& database, const std::string& table) {
    return tableFolderPath(database) + "/" + table;
}
