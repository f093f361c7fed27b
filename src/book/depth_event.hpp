#pragma once
// One Binance depth-update event read as JSON: its update ids and its price
// levels, checked whole before anything is applied. White space, the order
// of the keys, extra keys and the spelling of numbers and strings (escapes
// included) do not matter; only the bytes given are read.
//
//   {"e":"depthUpdate","E":...,"s":"BTCUSDT","U":157,"u":160,
//    "b":[["0.0024","10"],...],"a":[["0.0026","100"],...]}
//
// "b" and "a" are optional (absent: no levels on that side); when present
// each is an array of levels, each level an array of exactly two strings, a
// price and a quantity read by decimal_units, neither negative. A key given
// twice counts with its last value, as in the engine's other JSON readers.
//
// Not thread-safe: a DepthEvent is scratch space owned by one reader at a
// time; its level vector keeps its capacity from event to event, so a steady
// stream reads without allocating.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "book/order_book.hpp"

namespace Book {

// Why an event was refused; nothing of a refused event is applied.
enum class DepthEventFault : uint8_t {
    None,
    NotObject,    // not JSON, or JSON but not an object
    BadBidLevel,  // "b" is not an array of [price text, quantity text] levels
    BadAskLevel,  // likewise "a"
};

struct LevelUpdate {
    Side side;
    int64_t price;     // x 1e8
    int64_t quantity;  // x 1e8; 0 removes the level
};

struct DepthEvent {
    // "U" and "u" when present as unsigned JSON integers.
    bool has_first = false;
    bool has_final = false;
    uint64_t first = 0;
    uint64_t final = 0;
    std::vector<LevelUpdate> levels;  // bids, then asks, each in message order
    std::string scratch;              // an escaped string, decoded
};

// Reads one event into `event` (cleared first). On a fault `event` holds
// nothing to apply.
DepthEventFault read_depth_event(const char* data, std::size_t length, DepthEvent& event);

}  // namespace Book
