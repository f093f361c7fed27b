#pragma once
// Storage's message texts: what the relational executors and the vacuum
// fail with. Every text is part of the interface,
// kept byte for byte, odd spacing and line feeds included. Texts with a value
// inserted are built by the small functions below.
//
// Failures that storage meets in the same form as a lower layer (a catalog
// document that cannot be read, an index file that cannot be read, a failed
// index rebuild, a damaged record, a WHERE that cannot be evaluated) use that
// layer's texts.

#include <string>

namespace StorageMessages {

// ---------------------------------------------------------------------------
// The table and database a statement names.
inline constexpr const char* kNoDatabaseSelected = "No database selected";

inline std::string databaseNotFound(const std::string& database) { return "Database not found: " + database; }
inline std::string tableNotFound(const std::string& table) { return "Table not found: " + table; }
// INSERT's forms of the two, ending in a line feed.
inline std::string databaseNotFoundLine(const std::string& database) { return databaseNotFound(database) + "\n"; }
inline std::string tableNotFoundLine(const std::string& table) { return tableNotFound(table) + "\n"; }

// ---------------------------------------------------------------------------
// CREATE TABLE.
inline constexpr const char* kInvalidVarcharLength = "Invalid VARCHAR length";
inline constexpr const char* kCatalogRootNotObject = "Root of DB JSON must be an object";
inline constexpr const char* kCreateCatalogNotSaved = " Failed to save DB JSON file";

inline std::string secondPrimaryKey(const std::string& column) {
    return "A table can have only one PRIMARY KEY column: " + column;
}
inline std::string duplicateColumn(const std::string& column) { return "Duplicate column name: " + column; }
inline std::string tableAlreadyExists(const std::string& table, const std::string& database) {
    return " Table '" + table + "' already exists in DB '" + database + "'";
}
inline std::string createCatalogNotLoaded(const std::string& path) { return " Failed to load DB file: " + path; }
// The start-up vacuum's line for a table it leaves alone.
inline std::string notVacuumed(const std::string& table, const std::string& reason) {
    return "table " + table + " not vacuumed: " + reason;
}

// CREATE TABLE, CREATE HFT TABLE: a name longer than the file system allows
// for the table's files.
inline std::string tableNameTooLong(size_t length, size_t longest) {
    return "table name too long: " + std::to_string(length) + " bytes, at most " + std::to_string(longest) +
           " (the table's file names must fit the file system)";
}
inline std::string leftoverNotRemoved(const std::string& path, const std::string& reason) {
    return "Failed to remove leftover file " + path + ": " + reason;
}
inline std::string folderNotSynced(const std::string& base, const std::string& reason) {
    return "Failed to sync the folder of " + base + ": " + reason;
}

// ---------------------------------------------------------------------------
// DROP TABLE and DROP DATABASE.
inline constexpr const char* kDropCatalogNotSaved = "Failed to save updated DB metadata";
inline constexpr const char* kRemoveFailed = "Failed to remove ";  // + path + ": " + reason

inline std::string dropCatalogNotLoaded(const std::string& path) { return "Failed to load DB file: " + path; }
inline std::string tableDoesNotExist(const std::string& table) { return "Table '" + table + "' does not exist"; }
inline std::string databaseToDropMissing(const std::string& name) {
    return "Database '" + name + "' does not exist.";
}
inline std::string cannotChangeFolder(const std::string& folder, const std::string& reason) {
    return "Cannot change " + folder + ": " + reason;
}
// The start of the failure when the catalog no longer lists the table but
// one of its files stays: + path + ": " + reason.
inline std::string droppedFileNotRemoved(const std::string& table) {
    return "Table '" + table + "' dropped, but a file of it could not be removed: ";
}
inline std::string removeFailed(const std::string& prefix, const std::string& path, const std::string& reason) {
    return prefix + path + ": " + reason;
}

// ---------------------------------------------------------------------------
// INSERT, SELECT, UPDATE and DELETE: the columns named and the table files.
inline constexpr const char* kColumnCountMismatch =
    "the given column size does not match with the actual column size";
inline constexpr const char* kNullColumnMetadata = "Null column metadata in globalTableCache";
inline constexpr const char* kUpdateOfPrimaryKey = "UPDATE of PRIMARY KEY is not allowed";

inline std::string unexpectedColumn(const std::string& given, const std::string& expected) {
    return "error  get column Name " + given + " instead of  " + expected + "\n";
}
// INSERT, SELECT, UPDATE and DELETE refuse a tick table before touching it.
inline std::string tickTableRefused(const std::string& table) { return "Table '" + table + "' is a tick table"; }
inline std::string duplicateUniqueValue(const std::string& column) {
    return "duplicate value for unique column " + column;
}

inline constexpr const char* kOpenDataFileFailed = "Failed to open data file";
inline constexpr const char* kOpenIndexFileFailed = "Failed to open index file";
inline constexpr const char* kOpenDeleteFileFailed = "Failed to open delete file";
inline constexpr const char* kOpenTableFilesFailed = "Failed to open table files";
// SELECT's text when the data file cannot be opened or read.
inline constexpr const char* kReadDataFailed = "Failed to read data from dataFile file";
inline constexpr const char* kReadTableFilesFailed = "Failed to read table files";
inline constexpr const char* kWriteRowIdFailed = "Failed to write row ID to index file";
inline constexpr const char* kWriteColumnDataFailed = "Failed to write column data to data file";
inline constexpr const char* kWriteIndexEntryFailed = "Failed to write index entry";
inline constexpr const char* kWriteDeleteFileFailed = "Failed to write delete file";
inline constexpr const char* kRemoveUpdateIntentFailed = "Failed to remove the update intent file";

// ---------------------------------------------------------------------------
// Vacuum and the recovery of interrupted UPDATEs at start: the step, then
// " <path>: <reason>".
inline constexpr const char* kVacuumPrefix = "vacuum: ";  // + a replacement's own failure text
inline constexpr const char* kVacuumCannotSyncFolder = "vacuum: cannot sync the folder of";
inline constexpr const char* kVacuumCannotRemove = "vacuum: cannot remove";
inline constexpr const char* kVacuumCannotRename = "vacuum: cannot rename";
inline constexpr const char* kVacuumCannotRead = "vacuum: cannot read";
inline constexpr const char* kVacuumCannotOpen = "vacuum: cannot open";
inline constexpr const char* kVacuumCannotFinishUpdate = "vacuum: cannot finish the interrupted UPDATE in";

inline std::string vacuumStepFailed(const std::string& step, const std::string& path, const std::string& reason) {
    return step + " " + path + ": " + reason;
}

// ---------------------------------------------------------------------------
// Appending a row (PagerHandler::insertRow).
inline constexpr const char* kEmptyRow = "Cannot insert empty row data";
inline constexpr const char* kReadLastRowIdFailed = "Failed to read last row ID from index file";
inline std::string tableFilesMissing(const std::string& table) {
    return "Table " + table + " does not exist. Create it first.";
}
inline std::string dataFileMissing(const std::string& table) {
    return "Data file for table " + table + " does not exist.";
}
inline std::string openIndexFileFailed(const std::string& path) { return "Failed to open index file: " + path; }
inline std::string openDataFileFailed(const std::string& path) { return "Failed to open data file: " + path; }
inline std::string openDeleteFileFailed(const std::string& path) { return "Failed to open delete file: " + path; }

}  // namespace StorageMessages
