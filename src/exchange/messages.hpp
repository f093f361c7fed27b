#pragma once
// The exchange layer's message texts. Every text is part of the interface,
// kept byte for byte.

#include <cstdint>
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
// SET BINANCE ORDER_BOOK: its depth synchronisation is not built yet.
inline constexpr const char* kOrderBookNotBuilt =
    "order book synchronisation is not implemented yet";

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
