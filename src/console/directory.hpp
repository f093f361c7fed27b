#pragma once
// What the console shows of the slots' names: the table, database and columns
// bound to each slot, its indicators and strategies by position, its order
// book's exchange symbol and the exchange streams' statuses.
//
// Those names belong to the statement thread (the slot bindings, the name
// maps, the stream registry). The statement thread therefore copies them
// into an immutable Directory after every statement that may change them
// (and at the end of init()), and publishes it under `directoryMutex`; the
// console's thread takes the newest copy, so it reads no structure a
// statement writes. The slots' hot fields are read separately, through the
// tick layer's torn-row-free copies.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "book/market_data.hpp"
#include "exchange/stream_registry.hpp"

namespace Console {

struct SlotEntry {
    int64_t slot = 0;
    std::string database;
    std::string table;
    std::vector<std::string> columns;
    bool top = false;
    // (position, name), by position.
    std::vector<std::pair<int64_t, std::string>> indicators;
    std::vector<std::pair<int64_t, std::string>> strategies;
    Book::Symbol bookSymbol;  // empty: no order book
    std::shared_ptr<ExchangeStreams::StreamStatus> depth;
};

struct Directory {
    std::vector<SlotEntry> slots;  // the slots holding a table, by number
    std::vector<std::shared_ptr<ExchangeStreams::StreamStatus>> streams;
    const SlotEntry* find(int64_t slot) const;
};

// Statement thread: copies the names and publishes them. Costs nothing while
// the console is off.
void publishDirectory();
// Any thread: the newest copy (never null).
std::shared_ptr<const Directory> currentDirectory();

// Whether publishDirectory copies anything; set by init() when the console
// is on, before the first publication.
void setDirectoryEnabled(bool on);

}  // namespace Console
