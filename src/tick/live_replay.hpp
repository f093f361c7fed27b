#pragma once
// Paced replay into a live slot: REPLAY TABLE t INTO SYMBOL n [SPEED x] feeds
// the batch records of tick table t, as feed packets for slot n, into the
// packet queue the UDP receiver and the trade handler fill, so they take the
// live road: the same counters, indicators, strategies, WebSocket clients and
// batch writer as packets from the network.
//
// Pace: a table written WITH TIMESTAMPS is replayed at its recorded pace
// times x (the gaps between receive times divided by x); SPEED 0 (the only
// speed a table without receive times has) sends as fast as the packet parser
// takes them. A replay never drops a packet: when the packet queue is full it
// waits for room, so with SPEED 0 the replay runs at the parser's pace.
//
// Who owns what:
// - Each replay is one task on HFTStorage::pool, holding its worker until it
//   ends; the task owns its open data file. Its status (ReplayStatus) is
//   shared by the task, which writes the counters and the state, and the
//   registry, which the statement thread alone reads and replaces (REPLAY,
//   STOP REPLAY, FETCH STREAMS, a DROP).
// - Stop: STOP REPLAY, a DROP of the source table or of the slot's table, and
//   the engine's exit (the pool's stop token) each end the task at its next
//   packet or within 10 ms of a pacing wait. STOP REPLAY and a DROP return
//   once the task has pushed its last packet (waited for at most 5 s).
// - The records replayed are those in the file when the replay starts; the
//   file is read a chunk at a time, so a replay into the table's own slot
//   (whose writer appends to that file) still ends.
// - Each replay ends with one line on standard output ("replay of t into
//   symbol n finished: ..." or "... stopped: ..."), or on the error stream
//   when the file cannot be read.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/ast.hpp"
#include "catalog/global.hpp"

namespace LiveReplay {

enum class State : uint8_t { Running, Finished, Stopped, Failed };

struct ReplayStatus {
    ReplayStatus(std::string database, std::string table, int64_t slot, double speed, uint64_t total);

    // Constant after construction.
    const std::string database;
    const std::string table;  // the source table
    const int64_t slot;       // the slot its packets go to
    const double speed;
    const uint64_t total;     // records in the file when the replay started
    std::stop_source stop;

    std::atomic<State> state{State::Running};
    std::atomic<uint64_t> sent{0};  // packets pushed into the packet queue
};

// REPLAY TABLE: checks the table (a tick table of the current database), the
// slot (holding a table of the same shape, no replay running) and the speed,
// then queues the replay. Raises the check's failure; nothing is queued then.
// Called by the dispatcher; states the statement-thread role on entry.
void start(const ReplayTableStatement& statement);

// STOP REPLAY ON SYMBOL n: ends the slot's running replay and waits until it
// has pushed its last packet. Raises when the slot runs none. Called by the
// dispatcher; states the statement-thread role on entry.
void stop(const StopReplayStatement& statement);

// FETCH STREAMS: appends one JSON object per running replay of slot `slot`
// to `out`, a comma before each one when `first` is false (and clears it):
// {"slot":7,"kind":"replay","table":"quotes","state":"running","speed":10,
// "sent":120,"total":400}.
void appendRunning(std::string& out, int64_t slot, bool& first) REQUIRES(statementThread);

}  // namespace LiveReplay
