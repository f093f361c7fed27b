#pragma once
// The catalog's message texts: what its failures say and the diagnostic lines
// it writes to standard error. Every text is part of the interface, kept byte
// for byte, odd spacing included. Texts with a value inserted are built by
// the small functions below. Higher layers that raise the same failure use
// these texts rather than their own copies.

#include <cstddef>
#include <string>

namespace CatalogMessages {

// ---------------------------------------------------------------------------
// JSON reader: a catalog document that does not parse.
inline constexpr const char* kUnexpectedEndOfJson = "Unexpected end of JSON";
inline constexpr const char* kUnterminatedString = "Unterminated string";
inline constexpr const char* kUnexpectedEndOfString = "Unexpected end of string";
inline constexpr const char* kInvalidNumber = "Invalid number";
// Numbers out of range fail as the standard conversions do.
inline constexpr const char* kIntegerOutOfRange = "stoi";
inline constexpr const char* kDoubleOutOfRange = "stod";
inline constexpr const char* kExpectedArraySeparator = "Expected ',' or ']' in array";
inline constexpr const char* kUnexpectedEndOfArray = "Unexpected end of array";
inline constexpr const char* kExpectedQuote = "Expected '\"' at start of string";
inline constexpr const char* kExpectedColon = "Expected ':' after key";
inline constexpr const char* kExpectedObjectSeparator = "Expected ',' or '}' in object";
inline constexpr const char* kUnexpectedEndOfObject = "Unexpected end of object";
inline constexpr const char* kInvalidBoolean = "Invalid boolean value";
inline constexpr const char* kInvalidNull = "Invalid null value";
inline constexpr const char* kInvalidCharacter = "Invalid JSON character: ";  // + the character

// "JSON nesting deeper than <limit> levels".
inline std::string nestedTooDeeply(size_t limit) {
    return "JSON nesting deeper than " + std::to_string(limit) + " levels";
}

// ---------------------------------------------------------------------------
// JSON accessors, and the same failures where a table or column record is
// read member by member.
inline constexpr const char* kIndexOutOfRange = "Index out of range";
inline constexpr const char* kIndexOutOfBounds = "Index out of bounds";
inline constexpr const char* kStringKeyOnNonObject = "Cannot use string key on non-object type";
inline constexpr const char* kArrayIndexOutOfBounds = "Array index out of bounds";
inline constexpr const char* kNotAnArray = "Value is not an array";
inline constexpr const char* kNotAString = "Cannot convert to string";
inline constexpr const char* kNotAnInt = "Cannot convert to int";

inline std::string keyNotFound(const std::string& key) { return "Key '" + key + "' not found in object"; }

// ---------------------------------------------------------------------------
// JSON document files: one line each on standard error, the failure then
// answered as false.
inline constexpr const char* kNoFilePath = "Error: No file path provided.";
inline constexpr const char* kFileDoesNotExist = "Error: File does not exist: ";              // + path
inline constexpr const char* kCannotOpenForReading = "Error: Cannot open file for reading: ";  // + path
inline constexpr const char* kCannotOpenForWriting = "Error: Cannot open file for writing: ";  // + path
inline constexpr const char* kErrorSaving = "Error saving to file: ";                          // + reason
inline constexpr const char* kErrorLoading = "Error loading from file: ";                      // + reason

// ---------------------------------------------------------------------------
// Catalog load and USE.
inline constexpr const char* kOpenFailed = "open failed";  // a table's data file cannot be created

inline std::string databaseDoesNotExist(const std::string& name) { return "Database does not exist: " + name; }
inline std::string failedToLoadFile(const std::string& path) { return "Failed to load file: " + path; }

// A table's data file that the load cannot create or open; the table is
// loaded all the same and its statements report what they cannot do.
inline std::string dataFileNotOpened(const std::string& table, const std::string& path, const std::string& reason) {
    return "table " + table + ": its data file " + path + " cannot be opened: " + reason;
}
// A table record whose name cannot name the table's files (it holds a
// slash): it is left out and the load goes on.
inline std::string tableNameUnusable(const std::string& table, const std::string& path) {
    return "table '" + table + "' in " + path + " not loaded: its name cannot name a file";
}
// A table record's "symbol" held as text that is no base-10 number.
inline std::string invalidSymbolText(const std::string& text) {
    return "Invalid symbol text in JSON: '" + text + "'";
}
// A catalog whose "tables" member is not an array: damage that no statement
// writes over.
inline std::string tablesNotAnArray(const std::string& path) {
    return "the catalog " + path + " is damaged: its \"tables\" member is not an array; it is left as it is";
}

// The standard-error line when the walk over the tables stops early.
inline std::string errorAccessingTables(const std::string& path, const std::string& reason) {
    return "Error accessing 'tables' in " + path + ": " + reason;
}

// ---------------------------------------------------------------------------
// The database directory: creation and the process lock.
inline constexpr const char* kErrorCreatingDirectory = "Error creating directory: ";  // + reason

inline std::string notInsideTree(const std::string& path, const std::string& root) {
    return kErrorCreatingDirectory + path + " is not inside " + root;
}
inline std::string creatingDirectoryFailed(const std::string& path, const std::string& reason) {
    return kErrorCreatingDirectory + path + ": " + reason;
}
inline std::string cannotOpenDirectory(const std::string& path, const std::string& reason) {
    return "Cannot open " + path + ": " + reason;
}
inline std::string cannotLockDirectory(const std::string& path, const std::string& reason) {
    return "Cannot lock " + path + ": " + reason;
}
// "Database directory <path> is in use by another process (pid <n>)",
// without the pid when it cannot be told (0).
inline std::string directoryInUse(const std::string& path, long holder) {
    std::string message = "Database directory " + path + " is in use by another process";
    if (holder > 0) message += " (pid " + std::to_string(holder) + ")";
    return message;
}

// A file that cannot be created where a statement needs a new one.
inline std::string cannotCreateFile(const std::string& path) {
    return "Error: Could not create or open file '" + path + "' for writing";
}

// ---------------------------------------------------------------------------
// Whole-file replacement: the step that failed, then "<path>: <reason>".
inline constexpr const char* kReplaceFailed = "Failed to replace";
inline constexpr const char* kOpenForWritingFailed = "Failed to open for writing";
inline constexpr const char* kWriteFailed = "Failed to write";
inline constexpr const char* kSyncFailed = "Failed to sync";
inline constexpr const char* kRenameFailed = "Failed to rename into place";
inline constexpr const char* kFolderFailed = "Failed to create the folder of";

inline std::string replaceStepFailed(const char* step, const std::string& path, const std::string& reason) {
    return std::string(step) + " " + path + ": " + reason;
}

// ---------------------------------------------------------------------------
// The current-database file, and databases as a whole.
inline constexpr const char* kMetaFileUnopenable = "Unable to open meta file";
inline constexpr const char* kMetaKeyMissing = "Key 'current_db' not found";
inline constexpr const char* kMetaFormat = "Invalid format in meta file";
inline constexpr const char* kMetaJsonUnreadable = "Failed to parse current_db.meta JSON.";
inline std::string cannotCreateMetaFile(const std::string& path) {
    return "Error: Could not create file '" + path + "'";
}
inline std::string cannotOpenMetaFile(const std::string& path) { return "Error: Could not open file " + path; }
inline constexpr const char* kDatabaseExists = "Database already exists";
inline std::string removeFolderFailed(const std::string& folder, const std::string& reason) {
    return "Failed to remove " + folder + ": " + reason;
}

}  // namespace CatalogMessages
