#pragma once
// Reading a slot back while the packet parser writes it: FETCH TICKS,
// FETCH VALUES and FETCH FEED. Executors: they run as the statement thread
// and state it on entry.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalog/global.hpp"
#include "base/ast.hpp"
#include "tick/slot.hpp"

class TickReader {
public:
    // The copies FETCH TICKS and FETCH VALUES format, for any thread (the
    // console reads them on the WebSocket server's thread): each taken
    // between two packets of the slot, never torn. They read no name map.
    using TickRow = std::array<int64_t, HFT::kMaxColumns + HFT::kTopWords>;
    struct TickCopy {
        int64_t applied = 0;        // packets applied to the slot when copied
        std::vector<TickRow> rows;  // newest first: `columns` values, then the top-of-book words
    };
    // At most `limit` (clamped to 0..256) of the newest rows, never more than
    // were applied.
    static TickCopy copyTicks(int64_t symbol, int columns, int64_t limit);
    // Each position's current result, in the order given.
    static std::vector<int64_t> copyValues(int64_t symbol, const std::vector<int64_t>& positions);

    // JSON array, newest first, of at most `limit` rows (at most 256, never
    // more than the packets applied to the slot): each row maps the table's
    // column names to integers, plus "top" when the table has top-of-book.
    static std::string fetchTicks(const std::unique_ptr<FetchTicksStatement>& statement);
    // JSON object: each attached indicator's name -> its current result.
    static std::string fetchValues(const std::unique_ptr<FetchValuesStatement>& statement);
    // {"packets":N,"dropped":N,"invalid":N,"signals":N,"signals_dropped":N,
    //  "clients":N,"clients_dropped":N,"batch_write_failures":N}
    static std::string fetchFeed();
};
