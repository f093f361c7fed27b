#pragma once
// Executors of the SET BINANCE statements, and the API-key store.
#include <memory>
#include <string>
#include <unordered_map>

#include "base/ast.hpp"

// Process-wide map from key name to key value; only added to or overwritten.
// No lock: the statement thread alone touches it.
extern std::unordered_map<std::string, std::string> API;

class ExchangeHelper {
public:
    // Writes `key` to ./keys/<name> (crash-safe, folder and file readable by
    // the owner only) and into API[name]. Answers true or throws; the key
    // never appears in any message.
    static bool update_api_keys(std::string name, std::string key);
    // Fills API from the regular files of ./keys (created owner-only when
    // missing), spaces and tabs removed. Unreadable files are reported on the
    // error stream and skipped. Start-up does not call it.
    static void load_api_keys();
    // Removes the temporaries (each holding a key) that a process killed in
    // the middle of update_api_keys left in ./keys. Start-up calls it; a
    // missing folder is left missing.
    static void removeInterruptedKeyWrites();
};

// Each stream handler checks the slot (0..99, with a table), the exchange
// symbol ([A-Za-z0-9]{1,23}) and, for trades and klines, the table's shape (6
// or 9 columns, no TOP) and the interval ([0-9]{1,3} then one of s m h d w
// M), then registers the stream (ExchangeStreams::replace: a newer statement
// on the slot replaces the running one), queues its task on HFTStorage::pool
// and returns. A failed check throws before anything is queued or changed.
class BinanceExchangeHandler {
public:
    static void handle_binance_order_book_parsing(
        const std::unique_ptr<BinanceOrderBookStatement>& statement);
    static void handle_binance_ohlc(const std::unique_ptr<Binance_LIVE_OHLC_STATEMENT>& statement);
    static void handle_binance_live_orders(
        const std::unique_ptr<Binance_LIVE_Orders_Statement>& statement);
};
