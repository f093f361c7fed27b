#pragma once
// The tick layer's message texts. Every text is part of the interface, kept
// byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>

namespace TickMessages {

// CREATE HFT TABLE (also raised by its parser).
inline std::string symbolTooHigh(int highest) {
    return "the symbol value is not more than " + std::to_string(highest) + "\n";
}
inline constexpr const char* kTooManyColumns = "a tick table has at most 16 columns";

// Start-up and USE: a tick table whose catalog record cannot name a slot.
inline std::string slotNotRestored(const std::string& table, int64_t symbol, size_t columns) {
    return "tick table '" + table + "' not restored: symbol " + std::to_string(symbol) + " with " +
           std::to_string(columns) + " columns does not fit a slot (symbols 0-99, at most 16 columns)";
}

// FETCH TICKS, FETCH VALUES.
inline std::string noSuchSlot(int64_t symbol) {
    return "no tick table has symbol " + std::to_string(symbol);
}

// Batch writing: ENABLE BATCH WRITING and the writers of the data files.
inline constexpr const char* kQueueInitFailed = "io_uring_queue_init failed";
inline constexpr const char* kLseekFailed = "lseek failed";
inline constexpr const char* kSubmitFailed = "submit failed";
inline constexpr const char* kWaitCqeFailed = "wait_cqe failed";
inline constexpr const char* kWriteFailed = "write failed";
inline constexpr const char* kPartialWrite = "partial write detected";
inline constexpr const char* kInvalidSymbolType = "Invalid type for symbol in JSON";
inline std::string chunkTooLarge(size_t bytes) {
    return "a chunk of " + std::to_string(bytes) + " bytes is larger than one write carries";
}
inline std::string catalogFileMissing(const std::string& path) { return "the file " + path + " does not exist"; }
inline std::string ticksOutOfRange(int64_t ticks) {
    return "TICKS " + std::to_string(ticks) + " is outside -2147483648..2147483647";
}
inline std::string catalogNotSaved(const std::string& path) { return "Failed to save file: " + path; }
// ENABLE BATCH WRITING naming no table of the current database.
inline std::string batchTableMissing(const std::string& table, const std::string& database) {
    return "no table named " + table + " in database " + database;
}
// ENABLE BATCH WRITING asking for the other record layout than the one of
// the records already in the table's file.
inline std::string batchLayoutFixed(const std::string& table, const std::string& path, bool stamped) {
    return "table " + table + " already holds batch records " + (stamped ? "with" : "without") +
           " receive times in " + path + ": ENABLE BATCH WRITING on it " +
           (stamped ? "needs WITH TIMESTAMPS" : "cannot add WITH TIMESTAMPS");
}
// The packet parser: a batch record that could not be written.
inline std::string batchRecordLost(const std::string& table, const std::string& path, const std::string& reason) {
    return "batch record of table " + table + " not written to " + path + ": " + reason;
}
// Start-up, USE and CREATE HFT TABLE: a writer that cannot be opened.
inline std::string writerNotOpened(const std::string& table, const std::string& path, const std::string& reason) {
    return "batch writing of table " + table + " is off: its file " + path + " could not be opened for writing (" +
           reason + "); ENABLE BATCH WRITING turns it on again";
}
// ENABLE BATCH WRITING on a tick table whose slot another table took over.
inline std::string slotHeldByAnother(const std::string& table, int64_t symbol) {
    return "table " + table + " no longer holds symbol " + std::to_string(symbol) +
           ": another table took that slot over";
}
inline std::string dataSyncFailed(const std::string& path, const std::string& reason) {
    return "data sync of " + path + " failed: " + reason;
}
// Standard output lines of ENABLE BATCH WRITING (each ends with a line feed).
inline std::string batchIntervalLine(int64_t symbol, int64_t ticks) {
    return "storage symbol and ticks is " + std::to_string(symbol) + " " + std::to_string(ticks) + "\n";
}
inline std::string writerOpeningLine(const std::string& path, int64_t symbol) {
    return "[BATCH_WRITER] Initializing IoUringQueue for " + path + " (Symbol " + std::to_string(symbol) + ")\n";
}

// REPLAY TABLE and STOP REPLAY.
inline std::string replayNotATickTable(const std::string& table) {
    return "table " + table + " is a relational table: only a tick table's batch records replay";
}
inline std::string replayNeedsTimestamps(const std::string& table) {
    return "table " + table + " has no receive times: only SPEED 0 replays it";
}
inline std::string replayShapeMismatch(const std::string& table, size_t columns, bool top, int64_t symbol,
                                       int64_t slotColumns, bool slotTop) {
    return "table " + table + " (" + std::to_string(columns) + " columns, " + (top ? "" : "no ") +
           "top-of-book) does not fit the table of symbol " + std::to_string(symbol) + " (" +
           std::to_string(slotColumns) + " columns, " + (slotTop ? "" : "no ") + "top-of-book)";
}
inline std::string replayRunning(int64_t symbol, const std::string& table) {
    return "symbol " + std::to_string(symbol) + " is already replaying table " + table + ": STOP REPLAY ON SYMBOL " +
           std::to_string(symbol) + " ends it";
}
inline std::string noReplay(int64_t symbol) { return "no replay is running on symbol " + std::to_string(symbol); }
inline std::string replayFileUnreadable(const std::string& path, const std::string& reason) {
    return "cannot read " + path + ": " + reason;
}
// The one line a replay ends with.
inline std::string replayEnded(const std::string& table, int64_t symbol, bool finished, uint64_t sent,
                               uint64_t total) {
    return "replay of " + table + " into symbol " + std::to_string(symbol) + (finished ? " finished: " : " stopped: ") +
           std::to_string(sent) + " of " + std::to_string(total) + " records sent";
}
inline std::string replayFailed(const std::string& table, int64_t symbol, const std::string& reason) {
    return "replay of " + table + " into symbol " + std::to_string(symbol) + " failed: " + reason;
}

// Indicator and strategy kinds (their factories).
inline constexpr const char* kInvalidSmaParameter = "Invalid SMA parameter";
inline std::string smaWindowTooLarge(int64_t window, int64_t most) {
    return "SMA window " + std::to_string(window) + " is larger than the " + std::to_string(most) +
           " samples an SMA can hold";
}
// Printed by both strategy kinds when one is created.
inline std::string strategyThresholdSet(int64_t threshold) {
    return "basic strategy window Window set to: " + std::to_string(threshold) + "\n";
}
inline std::string poolExhausted(const std::string& kind, size_t capacity) {
    return "cannot create another " + kind + ": all " + std::to_string(capacity) +
           " of its instances are in use";
}

// ADD HFT INDICATOR FROM FILE, ADD STRATEGY FROM FILE.
inline std::string fileNotExist(const std::string& path) { return "the file " + path + " not exist "; }
inline std::string errorOpeningFile(const std::string& path) {
    return "error while opening the  file " + path + "  ";
}
inline std::string indicatorBaseNameExists(const std::string& base) {
    return "indicator with base name  " + base + "  already exist ";
}
inline std::string strategyBaseNameExists(const std::string& base) {
    return "strategy with base name  " + base + "  already exist ";
}
inline constexpr const char* kFailedToSaveIndicator = "Failed to save the indicator  try again ";
inline constexpr const char* kFailedToSaveStrategy = "Failed to save the strategy  try again ";
inline std::string unusableBaseName(const std::string& path) {
    return "the file path " + path + " does not end in a file name to store the definition under";
}

// ADD INDICATOR, ENABLE STRATEGY.
inline std::string indicatorNotExist(const std::string& name) {
    return "the indicator with name " + name + " does not exist";
}
inline std::string strategyNotExist(const std::string& name) {
    return "the strategy with name " + name + " does not exist";
}
inline constexpr const char* kNoTableWithSymbol = "no table with this symbol exist\n";
inline std::string tooFewColumns(int64_t columns, int64_t column) {
    return "there is only " + std::to_string(columns) + " columns but you give the no " +
           std::to_string(column);
}
// For strategies too.
inline std::string alreadyAttached(const std::string& name) {
    return "the indiator with name " + name + " already exist";
}
// For strategies too.
inline constexpr const char* kRecordLimit = "no of indicator exceeds the limit";
inline std::string indicatorNotRegistered(const std::string& name) {
    return "Indicator not registered: " + name;
}
inline std::string strategyNotRegistered(const std::string& name) {
    return "strategy not registered: " + name;
}

// A replay handed records of another shape than its slots'.
inline constexpr const char* kReplayRecordShape = "replay records do not match the replayed slot's columns";

// FETCH INDICATOR.
inline std::string symbolAboveLimit(int64_t symbol) {
    return "the symbol " + std::to_string(symbol) + " is greater than the max limit \n";
}
inline std::string noTableRegisteredWithSymbol(int64_t symbol) {
    return "there is no table registerd with symbol " + std::to_string(symbol) + " \n";
}

// Start-up: a definition folder that cannot be read to the end.
inline std::string definitionFolderUnreadable(const std::string& folder, const std::string& reason) {
    return "definitions in " + folder + " not all loaded: " + reason;
}

}  // namespace TickMessages
