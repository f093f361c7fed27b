/*
 * Keeps, for each slot, the newest trade-or-kline status and the newest depth status, and writes
 * them as FETCH STREAMS text. replace installs a status and requests the stop of the one it
 * displaces. depthOf, allStreams and fetchStreams read the two arrays, and all four assert the
 * statement thread that guards them. The statuses themselves hold only atomics and constants, so
 * appendStatus reads them from any thread. For trade and kline streams it adds the trade handler's
 * per-slot refusals since the stream began to the malformed count.
 */
#include "exchange/stream_registry.hpp"

#include "catalog/global.hpp"
#include "base/thread_annotations.hpp"
#include "exchange/trade_packets.hpp"
#include "tick/live_replay.hpp"

namespace ExchangeStreams {
namespace {

// The newest trade or kline stream and the newest depth synchronisation of
// each slot.
std::array<std::shared_ptr<StreamStatus>, HFT::kSlotCount> feedStreams GUARDED_BY(statementThread);
// A separate array lets a depth synchronisation run on a slot alongside its trade or kline stream
// without either replacing the other.
std::array<std::shared_ptr<StreamStatus>, HFT::kSlotCount> depthStreams GUARDED_BY(statementThread);

void appendStatus(std::string& out, const StreamStatus& s) {
    // A trade or kline message the trade handler could not convert counts
    // as malformed too; it keeps those per slot (tradePackets::refusedBySlot).
    uint64_t malformed = s.malformed.load();
    // refusedBySlot counts every refusal on the slot since start-up; subtracting refusedBefore,
    // captured at construction, keeps only this stream's share: 7 before it started and 10 now
    // adds 3.
    if (s.kind != Kind::Depth)
        malformed += tradePackets::refusedBySlot[static_cast<size_t>(s.slot)].load() - s.refusedBefore;
    out += "{\"slot\":" + std::to_string(s.slot) + ",\"kind\":\"" + kindName(s.kind) + "\",\"symbol\":\"" + s.symbol +
           "\",\"state\":\"" + stateName(s.state.load()) + "\",\"messages\":" + std::to_string(s.messages.load()) +
           ",\"malformed\":" + std::to_string(malformed) + ",\"reconnects\":" + std::to_string(s.reconnects.load()) +
           ",\"gaps\":" + std::to_string(s.gaps.load()) + "}";
}

}  // namespace

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Trade: return "trade";
        case Kind::Kline: return "kline";
        case Kind::Depth: return "depth";
    }
    // Reached only for a value outside the listed enumerators, which then prints as empty text.
    return "";
}

const char* stateName(State state) {
    switch (state) {
        case State::Connecting: return "connecting";
        case State::Syncing: return "syncing";
        case State::Live: return "live";
        case State::Stopped: return "stopped";
    }
    return "";
}

// The steady clock does not follow wall-clock changes, so an age computed from two readings cannot
// jump when the system time is set.
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Depth starts in Syncing because it needs a snapshot before it is live; trade and kline start
// Connecting. Depth's refusedBefore is 0 because appendStatus never subtracts it for depth.
StreamStatus::StreamStatus(int64_t slot, Kind kind, std::string symbol)
    : slot(slot), kind(kind), symbol(std::move(symbol)),
      refusedBefore(kind == Kind::Depth ? 0 : tradePackets::refusedBySlot[static_cast<size_t>(slot)].load()),
      state(kind == Kind::Depth ? State::Syncing : State::Connecting) {}

void StreamStatus::markApplied(uint64_t updateId) {
    lastUpdateId.store(updateId);
    appliedAt.store(steadyNowNs());
}

std::shared_ptr<StreamStatus> replace(const std::shared_ptr<StreamStatus>& status) {
    statementThread.assertHeld();
    // Trade and kline share feedStreams, so a kline statement on a slot replaces that slot's trade
    // stream and the reverse.
    auto& place = (status->kind == Kind::Depth ? depthStreams : feedStreams)[static_cast<size_t>(status->slot)];
    // The old status is moved out before the slot is overwritten; its stop is requested and it is
    // returned to the caller, while the task's own reference keeps it alive.
    std::shared_ptr<StreamStatus> previous = std::move(place);
    if (previous) previous->stop.request_stop();
    place = status;
    return previous;
}

std::shared_ptr<StreamStatus> depthOf(int64_t slot) {
    statementThread.assertHeld();
    // An out-of-range slot answers null instead of indexing past the array.
    return HFT::isSlotNumber(slot) ? depthStreams[static_cast<size_t>(slot)] : nullptr;
}

std::vector<std::shared_ptr<StreamStatus>> allStreams() {
    statementThread.assertHeld();
    std::vector<std::shared_ptr<StreamStatus>> all;
    for (size_t n = 0; n < HFT::kSlotCount; ++n)
        for (const auto* streams : {&feedStreams, &depthStreams})
            if ((*streams)[n]) all.push_back((*streams)[n]);
    return all;
}

std::string streamsJson(const std::vector<std::shared_ptr<StreamStatus>>& streams) {
    std::string out = "{\"streams\":[";
    for (size_t i = 0; i < streams.size(); ++i) {
        if (i) out += ',';
        // Each element is dereferenced, so the vector must hold no nulls; allStreams never adds
        // one.
        appendStatus(out, *streams[i]);
    }
    return out + "]}";
}

// Each slot's streams, then the slot's running replay (the console's copy,
// streamsJson over allStreams, leaves replays out: their state lives with
// the statement thread).
std::string fetchStreams() {
    statementThread.assertHeld();
    std::string out = "{\"streams\":[";
    bool first = true;
    for (size_t n = 0; n < HFT::kSlotCount; ++n) {
        // Within a slot the feed stream comes before the depth one, matching allStreams' order.
        for (const auto* streams : {&feedStreams, &depthStreams}) {
            const std::shared_ptr<StreamStatus>& s = (*streams)[n];
            if (!s) continue;
            if (!first) out += ',';
            first = false;
            appendStatus(out, *s);
        }
        // first is shared with appendRunning so that the commas stay right whether a replay
        // follows a stream, another replay, or nothing.
        LiveReplay::appendRunning(out, static_cast<int64_t>(n), first);
    }
    return out + "]}";
}

}  // namespace ExchangeStreams
