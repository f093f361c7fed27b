#pragma once
// FETCH ORDER_BOOK: a slot's Binance order book, best levels first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/ast.hpp"
#include "book/market_data.hpp"
#include "exchange/stream_registry.hpp"

namespace OrderBookReader {

// {"symbol":"BTCUSDT","bids":[["43250.12000000","0.50000000",1],...],"asks":[...],
//  "state":"live","last_update_id":160,"age_ms":12}:
// at most `limit` levels a side, price and quantity as decimals with 8
// fractional digits, then the level's order count; then the synchronisation's
// state (live, syncing, stopped), the update id the book is at (the last
// applied event's "u", or the snapshot's lastUpdateId) and the milliseconds
// since it was applied (both null before anything was). Throws when the slot
// has no order book (SET BINANCE ORDER_BOOK was never run on it).
std::string fetchOrderBook(const std::unique_ptr<FetchOrderBookStatement>& statement);

// The same text for slot `n`'s book of `symbol` with `status` its depth
// synchronisation (null: none), from any thread: the levels are copied under
// the slot's marketDataMutex. Empty when the slot has no such book.
std::optional<std::string> orderBookJson(int64_t n, const Book::Symbol& symbol,
                                         const std::shared_ptr<ExchangeStreams::StreamStatus>& status, int levels);

// Units of 1e-8 as decimal text with 8 fractional digits: 4325012000000 is
// "43250.12000000".
std::string decimalText(int64_t units);

}  // namespace OrderBookReader
