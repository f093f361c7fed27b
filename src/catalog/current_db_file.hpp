#pragma once
// The current-database file, db/current_db.meta: one line
// {"current_db":"<name>"} naming the database statements work in ("" for
// none). This module is the file's only reader and writer.
//
// It is read two ways, which differ on a malformed file and stay apart:
//   - readAtStart(): start-up. Only the first line counts; the name is the
//     quoted text after the first "current_db" key and its colon, found by a
//     plain scan, so a line that is not JSON may still name a database.
//   - refresh(): before every statement. The whole file goes through the
//     JSON reader; a file that is not JSON fails the statement, and any other
//     JSON value than an object with a string "current_db" names nothing and
//     changes nothing. A missing file is created holding "test".
//
// Every write is a whole-file replacement (DurableFile) and is counted in
// currentDbFileWrites, so that no cached read outlives it.

#include <optional>
#include <string>

// The file as start-up and USE name it; messages show it this way.
extern std::string currentDbPath;  // "./db/current_db.meta"

namespace CurrentDbFile {

// The same file as the per-statement refresh names it, in its messages.
inline constexpr const char* kStatementPath = "db/current_db.meta";

// The one line naming `name`, without a line feed.
std::string line(const std::string& name);

// Start-up read of `path`. Throws std::runtime_error "Unable to open meta
// file", "Key 'current_db' not found" or "Invalid format in meta file".
std::string readAtStart(const std::string& path);

// Per-statement read of `path`. When the file names a database, sets
// currentDatabase to it and answers the name. A missing file is created
// holding {"current_db":"test"} and a line feed; currentDatabase becomes
// "test" but nothing is answered, so the statement that created the file
// still has no database. A file that is not JSON prints "Error parsing JSON:
// <reason>" on stderr and throws "Failed to parse current_db.meta JSON.".
// An unchanged file is not read again (see current_db_file.cpp).
std::optional<std::string> refresh(const std::string& path);

// Makes `name` current on disk (currentDbPath, whose folder must exist).
// Throws "Error: Could not open file ./db/current_db.meta" when it cannot be
// opened, "Error creating directory: <reason>" or DurableFile's description
// of a later failed step.
void write(const std::string& name);

// Writes the file of a database tree being built at `path` (naming no
// database), synced; the tree's rename makes it visible. False on failure,
// errno set.
bool writeIntoNewTree(const std::string& path);

}  // namespace CurrentDbFile
