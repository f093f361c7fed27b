#pragma once
// What each exchange stream statement is doing, for FETCH STREAMS and FETCH
// ORDER_BOOK: one StreamStatus per running trade, kline or depth stream.
//
// Who touches what:
// - The registry (which status is the newest of a slot) belongs to the
//   statement thread: the stream statements replace entries, FETCH STREAMS
//   and FETCH ORDER_BOOK read them.
// - A status's counters and state are atomics written by its task (the pool
//   worker and, for depth, its stream thread) and read by statements. A
//   reader may see one counter a message ahead of another; each is exact.
// - A status is shared: the registry and the task each hold it, so it
//   outlives whichever lets go first.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "tick/slot.hpp"

namespace ExchangeStreams {

enum class Kind : uint8_t { Trade, Kline, Depth };

// trade and kline: Connecting (no connection yet, or between a failure and
// the next connection) then Live. depth: Syncing (no snapshot applied yet,
// or resynchronising after a gap or a reconnect), Live, Stopped (the
// statement gave up: too many gaps in one outage).
enum class State : uint8_t { Connecting, Syncing, Live, Stopped };

const char* kindName(Kind kind);
const char* stateName(State state);

struct StreamStatus {
    StreamStatus(int64_t slot, Kind kind, std::string symbol);

    // Constant after construction.
    const int64_t slot;
    const Kind kind;
    const std::string symbol;  // the exchange symbol as the statement gave it
    // Requested when a newer statement replaces this one on its slot.
    std::stop_source stop;
    // tradePackets::refusedBySlot of the slot when the stream started.
    const uint64_t refusedBefore;

    std::atomic<State> state;
    std::atomic<uint64_t> messages{0};    // frames read from the stream
    std::atomic<uint64_t> malformed{0};   // of those, refused as malformed
    std::atomic<uint64_t> reconnects{0};  // new connections after a failure or gap (counted as the pause starts)
    std::atomic<uint64_t> gaps{0};        // depth: update id gaps seen

    // Depth only: the "u" of the newest event applied to the book (the
    // snapshot's lastUpdateId until an event follows it) and when it was
    // applied (steady clock, nanoseconds); `appliedAt` 0: nothing yet.
    std::atomic<uint64_t> lastUpdateId{0};
    std::atomic<int64_t> appliedAt{0};
    void markApplied(uint64_t updateId);
};

// The steady clock in nanoseconds, as `appliedAt` holds it.
int64_t steadyNowNs();

// Registers `status` as the newest stream of its kind group on its slot
// (trade and kline share one place per slot, depth has its own) and requests
// the stop of the one it replaces, which it answers. Statement thread only.
std::shared_ptr<StreamStatus> replace(const std::shared_ptr<StreamStatus>& status);

// The slot's depth status, or null. Statement thread only.
std::shared_ptr<StreamStatus> depthOf(int64_t slot);

// Every registered status, by slot, the trade or kline stream before the
// depth one. Statement thread only.
std::vector<std::shared_ptr<StreamStatus>> allStreams();

// FETCH STREAMS' text for these statuses; any thread (their fields are
// atomics or constant).
std::string streamsJson(const std::vector<std::shared_ptr<StreamStatus>>& streams);

// FETCH STREAMS: {"streams":[{"slot":3,"kind":"trade","symbol":"BtcUsdt",
// "state":"live","messages":12,"malformed":0,"reconnects":1,"gaps":0},...]},
// by slot, the trade or kline stream before the depth one, then the slot's
// running replay (tick/live_replay.hpp). Statement thread only.
std::string fetchStreams();

}  // namespace ExchangeStreams
