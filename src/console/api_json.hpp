#pragma once
// The console's JSON answers (GET /api/... and the /api/live updates). They
// read the slots through the tick layer's torn-row-free copies, the books
// under their lock and the names from the published Directory; they run on
// the WebSocket server's thread and never touch a statement's structures.

#include <cstdint>
#include <string>

#include "console/directory.hpp"
#include "console/signal_marks.hpp"

namespace Console {

// {"slots":[{"slot":3,"database":"d","table":"t","columns":["p","q"],
//  "top":false,"indicators":["sma"],"strategies":["basic"],"book":"BTCUSDT"},...]}
// ("book" null when the slot has none; names by position).
std::string slotsJson(const Directory& directory);

// {"slot":3,"applied":A,"columns":[...],"ticks":[[n,v1,v2,...],...],
//  "last":["v1","v2",...]}: the ticks applied after the `after`-th packet
// (at most the ring's 256), oldest first, each with its packet number n
// (1 = the slot's first packet); "last" is the newest row as decimal text,
// exact where a JavaScript number is not (absent when there is none).
// `applied`, when given, receives A.
std::string ticksJson(const SlotEntry& entry, int64_t after, int64_t* applied = nullptr);

// {"sma":"12","ema":"-3"}: FETCH VALUES' names and values, the values as
// decimal text.
std::string valuesJson(const SlotEntry& entry);

// [{"strategy":"basic","position":0,"at":n},...]: the signals of the slot
// after mark `after`, oldest first, each at the packet the slot had applied
// when the server took the signal.
std::string marksJson(const SlotEntry& entry, const SignalMarks& marks, uint64_t after, uint64_t& newest);

// FETCH ORDER_BOOK's text with `levels` levels a side, or "null".
std::string bookJson(const SlotEntry& entry, int levels);

// The console's own counters: {"connections":N,"live":N,"refused":N}.
std::string consoleCountersJson();

}  // namespace Console
