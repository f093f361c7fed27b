#pragma once
// The exchange layer's message texts. Every text is part of the interface,
// kept byte for byte.

#include <cstdint>
#include <cstdio>
#include <string>

namespace ExchangeMessages {

// Slot checks of the three SET BINANCE stream statements, before anything is
// queued or changed.
inline constexpr const char* kSlotBelowZero = "the symbol cannot be less than 0";
inline std::string slotAboveHighest(int64_t slot, int highest) {
    return "the symbol " + std::to_string(slot) + " is more than " + std::to_string(highest);
}
inline std::string noTableForSlot(int64_t slot) {
    return "no table with symbol " + std::to_string(slot) + " exist";
}
inline std::string invalidExchangeSymbol(const std::string& symbol) {
    return "invalid exchange symbol '" + symbol + "': 1 to 23 letters and digits";
}
inline std::string invalidKlineInterval(const std::string& interval) {
    return "invalid kline interval '" + interval + "': 1 to 3 digits and one of s m h d w M";
}
// A trade stream fills 6 columns of its slot's table, a kline stream 9; a
// table of another shape would ignore every message.
inline std::string streamTableShape(const std::string& kind, int64_t slot, int needed, int columns, bool top) {
    return "a " + kind + " stream needs a table of " + std::to_string(needed) +
           " columns without TOP; the table on symbol " + std::to_string(slot) + " has " + std::to_string(columns) +
           (top ? " columns and TOP" : " columns");
}
// Depth synchronisation. A synchronisation that ends by itself writes one
// line to standard error saying why (orderBookSyncEnded).
inline constexpr const char* kMaxResyncAttempts = "Max resync attempts exceeded.";
inline constexpr const char* kSyncTaskError = "some error occured ";
inline constexpr const char* kDepthStreamFailed = "the depth stream failed: ";
inline constexpr const char* kSnapshotFailed = "the depth snapshot failed: ";
inline constexpr const char* kTlsSetupFailed = "the TLS client could not be set up";
inline constexpr const char* kDepthEventNotObject = "a depth event is not a JSON object";
inline constexpr const char* kDepthEventWithoutIds = "a depth event lacks an unsigned \"U\" or \"u\"";
inline constexpr const char* kSnapshotWithoutId = "the snapshot has no unsigned \"lastUpdateId\"";
inline std::string snapshotLevelInvalid(const std::string& side) {
    return "a level of \"" + side + "\" is not an array of a price and a quantity text";
}
inline std::string snapshotNumberInvalid(const std::string& text) {
    return "the snapshot number '" + text.substr(0, 64) + (text.size() > 64 ? "...'" : "'") +
           " is not a decimal number of the book's range";
}
// One line on standard error for each failure of a stream that is then
// connected again, after `delay`.
inline std::string streamFailed(const std::string& what, const std::string& symbol, int64_t slot,
                                const std::string& why, double delaySeconds) {
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.2f", delaySeconds);
    return what + " of " + symbol + " on symbol " + std::to_string(slot) + " failed: " + why + "; reconnecting in " +
           delay + " s\n";
}
inline constexpr const char* kTradeStream = "binance trade stream";
inline constexpr const char* kKlineStream = "binance kline stream";
inline constexpr const char* kOrderBookSync = "order book synchronisation";
inline std::string streamIdle(int seconds) {
    return "no frame for " + std::to_string(seconds) + " s";
}
inline constexpr const char* kStreamClosed = "the exchange closed the stream";
inline std::string depthUpdateGap(uint64_t expected, uint64_t first) {
    return "update id gap: expected " + std::to_string(expected) + ", the next event starts at " +
           std::to_string(first);
}
inline std::string orderBookSyncEnded(const std::string& symbol, int64_t slot, const std::string& why) {
    return "order book synchronisation of " + symbol + " on symbol " + std::to_string(slot) + " ended: " + why +
           "\n";
}

// FETCH ORDER_BOOK.
inline std::string noOrderBook(int64_t slot) {
    return "no order book on symbol " + std::to_string(slot);
}

// API keys. The key itself never appears in any of these.
inline std::string keyFileFailed(const std::string& database, const std::string& name,
                                 const std::string& reason) {
    return "some error occurred while opening the file: " + database + "/keys/" + name + " (" + reason + ")";
}
inline std::string keyFolderFailed(const std::string& reason) { return "Failed to create folder: " + reason; }
// Standard error line for a key file that cannot be read; `quotedPath` comes
// with its double quotes.
inline std::string keyFileUnreadable(const std::string& quotedPath) { return "Failed to open: " + quotedPath + "\n"; }

// Standard error lines of the trade handler (the error's text follows).
inline constexpr const char* kTradeParseError = "[ERROR] handle_trade_packet Trade parse error: ";
inline constexpr const char* kOhlcParseError = "[ERROR] handle_trade_packet OHLC parse error: ";

}  // namespace ExchangeMessages
