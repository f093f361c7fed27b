#pragma once
// Keeps the order book of one symbol slot in step with the exchange: open the
// depth stream and buffer its events, fetch a depth snapshot over HTTPS,
// apply the buffered events the snapshot does not cover, then apply live
// events as they arrive, checking that their update ids run on without a gap.
// A gap clears the book and starts over, at most max_resync_attempts times
// in one outage; a failed stream or snapshot, or a stream with no frame for
// the idle timeout, starts over after a back-off, for as long as the
// statement stands. Its StreamStatus says which state the book is in.
//
// One synchronisation is one task on HFTStorage::pool plus one stream thread
// per cycle. Who writes the books: the pool worker (snapshot, buffered
// events, clears) until the cycle turns live, then only the stream thread;
// the hand-over happens under the buffer's mutex, so there is never a second
// writer. Every write and every read (FETCH ORDER_BOOK) holds the slot's
// marketDataMutex for one whole step (tick/slot.hpp).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "book/market_data.hpp"
#include "base/thread_annotations.hpp"
#include "exchange/stream_registry.hpp"

namespace HFT {
struct TableColumn;
}

namespace BinanceHandler {

// Optional hooks; the order-book statement leaves them all empty.
struct BinanceSyncCallbacks {
    std::function<void(uint64_t lastUpdateId)> on_snapshot;
    std::function<void()> on_synced;
    std::function<void(uint64_t first, uint64_t final, const std::string& text)> on_depth_update;
    std::function<void()> unused;  // never called
    std::function<void(int attempt)> on_resync;
    std::function<void(const std::string& message)> on_error;
};

namespace detail {

// One buffered stream event.
struct DepthUpdate {
    uint64_t first_update_id = 0;  // "U"
    uint64_t final_update_id = 0;  // "u"
    std::string raw;
    bool end_marker = false;  // appended once when the stream thread ends
};

struct SyncBuffer {
    Mutex mutex;
    std::deque<DepthUpdate> entries GUARDED_BY(mutex);
    std::condition_variable ready;  // an entry was appended
};

// Shared by one cycle and its stream thread.
struct SyncState {
    std::atomic<bool> synced{false};         // live: the stream thread applies events
    std::atomic<bool> resync_needed{false};  // an update id gap was seen
    std::atomic<bool> stop{false};           // the stream thread must end, or has ended
    std::atomic<bool> stream_failed{false};  // it ended by an error
    std::atomic<uint64_t> last_update_id{0};  // the snapshot's
    // The final id of the last event the cycle applied from the buffer (0:
    // none); written under the buffer's mutex before `synced`, so the stream
    // thread's first live event continues from it.
    std::atomic<uint64_t> applied_through{0};
    std::string failure;  // why the stream thread failed or resynchronises; read after joining it
    std::stop_source halt;  // requested with `stop`: interrupts the stream's I/O
};

}  // namespace detail

class BinanceSync {
public:
    // `slot` holds the handler whose books are kept (marketData, used under
    // the slot's lock only); `stop` ends the job
    // (engine shutdown, or a newer synchronisation of the same slot).
    // `status` receives the state and counters FETCH ORDER_BOOK and FETCH
    // STREAMS read.
    BinanceSync(HFT::TableColumn& slot, const Book::Symbol& symbol,
                std::shared_ptr<ExchangeStreams::StreamStatus> status, std::stop_token stop);

    // The whole job: cycles until stopped. After a gap: on_resync, a cleared
    // book, the resync pause, at most max_resync_attempts times in a row
    // without an event applied live in between; after a failure: one line on
    // the error stream and the reconnect back-off. Answers why it ended (""
    // when stopped).
    std::string run();

    // One cycle; true when an update id gap asks for a resynchronisation.
    bool run_one_sync_cycle(const Book::Symbol& symbol);
    // Fetches the depth snapshot and makes the book hold exactly its levels;
    // answers its "lastUpdateId". Throws on any network, protocol or format
    // error (levels before a malformed one are applied first).
    uint64_t fetch_snapshot(const Book::Symbol& symbol);
    // The stream thread: reads the depth stream until it is stopped, sees a
    // gap (resync_needed) or fails (throws).
    void ws_loop(const Book::Symbol& symbol, detail::SyncBuffer& buffer, detail::SyncState& state);

    void request_stop();

    Book::Symbol symbol;
    int32_t snapshot_limit = 5000;
    int32_t max_updates = -1;  // above 0: stop after that many live events
    int32_t max_resync_attempts = 5;
    int32_t resync_backoff_ms = 1500;
    BinanceSyncCallbacks callbacks;
    std::atomic<bool> stop_requested{false};

private:
    void applyEvent(const std::string& text, uint64_t finalUpdateId);
    void clearBook();
    bool pause(int milliseconds);  // false when stopped meanwhile
    void reportFailure(const std::string& why, int milliseconds);

    HFT::TableColumn& slot;
    const std::shared_ptr<ExchangeStreams::StreamStatus> status;
    // Set by the stream thread when it applies an event live, in step; read
    // after joining it.
    std::atomic<bool> wentLive{false};
    std::stop_source stopSource;  // requested by request_stop() and by `stop`
    std::stop_callback<std::function<void()>> forwardStop;
    std::string endReason;  // the last failure seen, for run()'s answer
};

}  // namespace BinanceHandler
