#pragma once
// Reading a slot back while the packet parser writes it: FETCH TICKS,
// FETCH VALUES and FETCH FEED. Executors: they run as the statement thread
// and state it on entry.

#include <memory>
#include <string>

#include "catalog/global.hpp"
#include "base/ast.hpp"

class TickReader {
public:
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
