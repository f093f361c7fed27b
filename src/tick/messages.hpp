#pragma once
// The tick layer's message texts. Every text is part of the interface, kept
// byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>

namespace TickMessages {

// The failure of every executor that is still a stand-in (the ws and
// exchange layers' for now).
inline constexpr const char* kNotImplemented = "not implemented yet";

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
inline std::string invalidSymbolText(const std::string& text) {
    return "Invalid symbol text in JSON: '" + text + "'";
}
inline std::string ticksOutOfRange(int64_t ticks) {
    return "TICKS " + std::to_string(ticks) + " is outside -2147483648..2147483647";
}
inline std::string catalogNotSaved(const std::string& path) { return "Failed to save file: " + path; }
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

}  // namespace TickMessages
