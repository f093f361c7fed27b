#pragma once
// The index layer's message texts: what the index build and STATISTICS fail
// with, and the lines the build writes to standard output and standard
// error. Every text is part of the interface, kept byte for byte, odd
// spacing included. Storage raises the same texts where it meets the same
// failure.

#include <cstddef>
#include <cstdint>
#include <string>

namespace IndexMessages {

// ---------------------------------------------------------------------------
// Index build: the table files it reads.
inline constexpr const char* kTableDoesNotExist = "the table does not exist";
inline constexpr const char* kReadIndexFileFailed = "Failed to read primary key  from index file";
inline constexpr const char* kReadDataFileFailed = "Failed to read data   from dataFile file";

inline std::string uniqueKeyNotInTable(const std::string& column, const std::string& folder) {
    return "unique key " + column + " does not exist in table " + folder;
}

// Standard error: a build that failed after its statement had succeeded.
inline std::string rebuildFailed(const std::string& table, const std::string& reason) {
    return "index rebuild of " + table + ": " + reason;
}

// Standard error, each followed by a value and the end of the line.
inline constexpr const char* kUnsupportedPrimaryKeyType = "Unsupported primary key type: ";  // + type
inline constexpr const char* kForColumn = " for column: ";                                   // + column

// Standard output while a build runs, each followed by a value.
inline constexpr const char* kUniqueColumn = "for unique columns ";  // + name, then 1 or 0
inline constexpr const char* kIndexFileSize = "index file size is ";
inline constexpr const char* kRowCount = "Total No Of rows ";

// ---------------------------------------------------------------------------
// Table files, for the index build and every reader in storage.
// A live record whose values lie outside the table's data file: the file
// was cut short (or the index damaged). Every reader refuses it.
inline std::string damagedRecord(const std::string& dataPath, size_t record, int64_t start, int64_t end,
                                 int64_t size) {
    return "table file " + dataPath + " is damaged: record " + std::to_string(record) +
           " has its values at bytes " + std::to_string(start) + ".." + std::to_string(end) +
           " but the file holds " + std::to_string(size) + " bytes";
}

// ---------------------------------------------------------------------------
// STATISTICS.
inline constexpr const char* kMeanOnStrings = "MEAN is not supported on string columns";
inline constexpr const char* kMaxOnStrings = "MAX is not supported on string columns";
inline constexpr const char* kMinOnStrings = "MIN is not supported on string columns";

inline std::string noIndexForColumn(const std::string& column, const std::string& table) {
    return "No index found for column '" + column + "' in table '" + table +
           "'. Column must have a PRIMARY KEY or UNIQUE index.";
}
// MEAN, MAX and MIN of an INT column read every value as an integer.
inline std::string notAnInteger(const std::string& column, const std::string& value) {
    return "Column '" + column + "' holds a value that is not an integer: '" + value + "'";
}
inline std::string treeIsNull(const std::string& column) { return "B-tree is null for column '" + column + "'"; }

}  // namespace IndexMessages
