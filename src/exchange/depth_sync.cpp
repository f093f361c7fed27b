// Depth synchronisation of one slot's order book (see depth_sync.hpp).
//
// Network steps are asynchronous operations run one at a time on a private
// I/O context (BlockingIo), so the code reads as blocking calls while a stop
// request still interrupts whichever step is waiting: resolving, connecting,
// a handshake, the snapshot's response or the next stream event.
//
// One cycle and the function behind each step:
//
//   start --run_one_sync_cycle--> buffering (ws_loop appends events)
//   buffering --first entry--> snapshot (fetch_snapshot: the book becomes it)
//   snapshot --run_one_sync_cycle--> draining (buffered events in step)
//   draining --buffer found empty--> live (ws_loop applies events)
//   any --gap--> the cycle answers true; run() clears the book, pauses, and
//                starts a cycle again (at most max_resync_attempts per outage)
//   any --failure (stream, snapshot, stall)--> the cycle answers false with
//                endReason; run() reports it, waits (ReconnectBackoff) and
//                starts a cycle again, for as long as the statement stands
//
// An outage ends with the first event applied live, in step: the gap count
// and the back-off start again from there.

#include "exchange/depth_sync.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "book/decimal_units.hpp"
#include "exchange/binance_streams.hpp"
#include "exchange/blocking_io.hpp"
#include "exchange/messages.hpp"
#include "exchange/reconnect_backoff.hpp"
#include "exchange/tls_client.hpp"
#include "tick/slot.hpp"

namespace BinanceHandler {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using json = nlohmann::json;

// A depth snapshot of 5000 levels a side is about 350 kB.
constexpr std::uint64_t kSnapshotBodyLimit = 64u << 20;

struct EventIds {
    uint64_t first = 0;
    uint64_t final = 0;
};

// "U" and "u" of a depth event, read (with the whole event, levels
// included) by the book layer's JSON reader; throws the reason when the
// event is malformed.
EventIds depthEventIds(const std::string& text, Book::DepthEvent& scratch) {
    switch (Book::read_depth_event(text.data(), text.size(), scratch)) {
        case Book::DepthEventFault::None: break;
        case Book::DepthEventFault::NotObject: throw std::runtime_error(ExchangeMessages::kDepthEventNotObject);
        case Book::DepthEventFault::BadBidLevel: throw std::runtime_error(ExchangeMessages::snapshotLevelInvalid("b"));
        case Book::DepthEventFault::BadAskLevel: throw std::runtime_error(ExchangeMessages::snapshotLevelInvalid("a"));
    }
    if (!scratch.has_first || !scratch.has_final) throw std::runtime_error(ExchangeMessages::kDepthEventWithoutIds);
    return {scratch.first, scratch.final};
}

// A snapshot's decimal text as units of 1e-8 (Book::decimal_units, exact);
// throws when it is not a non-negative decimal of the book's range.
int64_t unitsOf(const std::string& text) {
    int64_t units = 0;
    if (!Book::decimal_units(text, units) || units < 0)
        throw std::runtime_error(ExchangeMessages::snapshotNumberInvalid(text));
    return units;
}

struct SnapshotLevel {
    Book::Side side;
    int64_t price;
    int64_t quantity;
};

}  // namespace

BinanceSync::BinanceSync(HFT::TableColumn& slot, const Book::Symbol& symbol,
                         std::shared_ptr<ExchangeStreams::StreamStatus> status, std::stop_token stop)
    : symbol(symbol), slot(slot), status(std::move(status)),
      forwardStop(std::move(stop), std::function<void()>([this] { request_stop(); })) {}

void BinanceSync::request_stop() {
    stop_requested.store(true);
    stopSource.request_stop();
}

void BinanceSync::applyEvent(const std::string& text, uint64_t finalUpdateId) {
    // Marked under the slot's lock, so a reader sees the book and its update
    // id from the same step.
    slot.withMarketData([&](Book::MarketDataHandler& books) {
        books.feed(Book::Exchange::Binance, symbol, text.data(), text.size());
        status->markApplied(finalUpdateId);
    });
}

void BinanceSync::clearBook() {
    slot.withMarketData([&](Book::MarketDataHandler& books) {
        books.get_or_create_book(Book::Exchange::Binance, symbol)->clear();
    });
}

bool BinanceSync::pause(int milliseconds) {
    pauseUnlessStopped(std::chrono::milliseconds(milliseconds), stopSource.get_token());
    return !stop_requested.load();
}

void BinanceSync::reportFailure(const std::string& why, int milliseconds) {
    std::cerr << ExchangeMessages::streamFailed(ExchangeMessages::kOrderBookSync, status->symbol, status->slot, why,
                                                milliseconds / 1000.0);
}

std::string BinanceSync::run() {
    try {
        ReconnectBackoff backoff;
        int gapsInOutage = 0;
        while (!stop_requested.load()) {
            status->state.store(ExchangeStreams::State::Syncing);
            const bool gap = run_one_sync_cycle(symbol);
            if (stop_requested.load()) return "";
            status->state.store(ExchangeStreams::State::Syncing);
            if (wentLive) {  // the outage, if any, is over
                gapsInOutage = 0;
                backoff.reset();
            }
            if (gap) {
                status->gaps.fetch_add(1);
                if (++gapsInOutage > max_resync_attempts) {
                    // Out of step for good: nothing of it may be read as the
                    // exchange's book.
                    clearBook();
                    status->state.store(ExchangeStreams::State::Stopped);
                    if (callbacks.on_error) callbacks.on_error(ExchangeMessages::kMaxResyncAttempts);
                    return ExchangeMessages::kMaxResyncAttempts;
                }
                if (callbacks.on_resync) callbacks.on_resync(gapsInOutage);
                // Cleared before the pause: a book that lost step must not be
                // read as the exchange's while the pause lasts.
                clearBook();
                reportFailure(endReason, resync_backoff_ms);
                status->reconnects.fetch_add(1);
                if (!pause(resync_backoff_ms)) return "";
            } else {
                // A failed stream or snapshot, or a stall: the book keeps its
                // levels, marked syncing, until a fresh snapshot replaces them.
                const int delay = static_cast<int>(backoff.next().count());
                reportFailure(endReason, delay);
                status->reconnects.fetch_add(1);
                if (!pause(delay)) return "";
            }
        }
        return "";
    } catch (const std::exception& error) {
        status->state.store(ExchangeStreams::State::Stopped);
        throw std::runtime_error(ExchangeMessages::kSyncTaskError + std::string(error.what()));
    }
}

bool BinanceSync::run_one_sync_cycle(const Book::Symbol& cycleSymbol) {
    detail::SyncBuffer buffer;
    detail::SyncState state;
    endReason.clear();
    wentLive.store(false);

    // The stream thread; whatever way the cycle leaves, it is stopped (unless
    // it was joined already) and joined.
    std::thread stream([&] {
        try {
            ws_loop(cycleSymbol, buffer, state);
        } catch (const Stopped&) {
        } catch (const std::exception& error) {
            state.failure = error.what();
            state.stream_failed.store(true);
            status->state.store(ExchangeStreams::State::Syncing);
        } catch (...) {
            state.failure = "unknown error";
            state.stream_failed.store(true);
            status->state.store(ExchangeStreams::State::Syncing);
        }
        state.stop.store(true);
        MutexLock lock(buffer.mutex);
        buffer.entries.push_back(detail::DepthUpdate{0, 0, std::string(), true});
        buffer.ready.notify_all();
    });
    struct Joiner {
        std::thread& thread;
        detail::SyncState& state;
        void halt() {
            state.stop.store(true);
            state.halt.request_stop();
        }
        ~Joiner() {
            if (thread.joinable()) {
                halt();
                thread.join();
            }
        }
    } joiner{stream, state};
    auto streamEnded = [&] {
        stream.join();
        endReason = ExchangeMessages::kDepthStreamFailed +
                    (state.stream_failed.load() ? state.failure : std::string(ExchangeMessages::kStreamClosed));
        return false;
    };

    {
        MutexLock lock(buffer.mutex);
        while (buffer.entries.empty()) lock.wait(buffer.ready);
    }
    if (state.stop.load()) return streamEnded();

    uint64_t snapshotId = 0;
    try {
        snapshotId = fetch_snapshot(cycleSymbol);
    } catch (const Stopped&) {
        return false;
    } catch (const std::exception& error) {
        endReason = ExchangeMessages::kSnapshotFailed + std::string(error.what());
        return false;
    }
    state.last_update_id.store(snapshotId);
    if (callbacks.on_snapshot) callbacks.on_snapshot(snapshotId);

    // Apply what the stream buffered, in order, until the buffer is found
    // empty; the switch to live mode happens under the buffer's mutex at that
    // moment, so no event is left between the two modes.
    uint64_t previous = 0;
    for (;;) {
        std::deque<detail::DepthUpdate> taken;
        {
            MutexLock lock(buffer.mutex);
            if (buffer.entries.empty()) {
                state.applied_through.store(previous);
                state.synced.store(true);
                status->state.store(ExchangeStreams::State::Live);
                break;
            }
            taken.swap(buffer.entries);
        }
        for (const detail::DepthUpdate& event : taken) {
            if (event.end_marker) return streamEnded();
            if (event.final_update_id <= snapshotId) continue;  // the snapshot covers it
            const bool continues = previous != 0 ? event.first_update_id == previous + 1
                                                 : event.first_update_id <= snapshotId + 1;
            if (!continues) {
                endReason = ExchangeMessages::depthUpdateGap(previous != 0 ? previous + 1 : snapshotId + 1,
                                                             event.first_update_id);
                state.resync_needed.store(true);
                return true;
            }
            applyEvent(event.raw, event.final_update_id);
            previous = event.final_update_id;
        }
    }
    if (callbacks.on_synced) callbacks.on_synced();

    stream.join();  // live until it stops, fails or sees a gap
    if (state.resync_needed.load()) {
        endReason = state.failure;
        return true;
    }
    endReason = ExchangeMessages::kDepthStreamFailed +
                (state.stream_failed.load() ? state.failure : std::string(ExchangeMessages::kStreamClosed));
    return false;
}

uint64_t BinanceSync::fetch_snapshot(const Book::Symbol& snapshotSymbol) {
    const ExchangeEndpoints endpoints = exchangeEndpoints();
    BlockingIo io(stopSource.get_token(), std::stop_token());
    bool tlsReady = false;
    ssl::context tls = tlsClientContext(endpoints.caFile, tlsReady);
    if (!tlsReady) throw std::runtime_error(ExchangeMessages::kTlsSetupFailed);
    tcp::resolver resolver(io.context);
    ssl::stream<beast::tcp_stream> stream(io.context, tls);
    if (!verifyServerAs(stream, endpoints.restHost)) throw std::runtime_error(ExchangeMessages::kTlsSetupFailed);

    connectTls(io, stream, resolve(io, resolver, endpoints.restHost, endpoints.restPort));
    http::request<http::empty_body> request(http::verb::get, depthSnapshotTarget(snapshotSymbol.view(), snapshot_limit), 11);
    request.set(http::field::host, endpoints.restHost);
    request.set(http::field::user_agent, "hft-client");
    stream.next_layer().expires_after(kStepTimeout);
    io.await("sending the snapshot request", [&](auto done) { http::async_write(stream, request, done); });
    beast::flat_buffer received;
    http::response_parser<http::string_body> response;
    response.body_limit(kSnapshotBodyLimit);
    io.await("reading the snapshot", [&](auto done) { http::async_read(stream, received, response, done); });
    // The status is not looked at: an error answer has no "lastUpdateId".
    // The connection is dropped without a TLS close exchange.

    const json snapshot = json::parse(response.get().body());
    const auto lastUpdateId = snapshot.is_object() ? snapshot.find("lastUpdateId") : snapshot.end();
    if (!snapshot.is_object() || lastUpdateId == snapshot.end() || !lastUpdateId->is_number_unsigned())
        throw std::runtime_error(ExchangeMessages::kSnapshotWithoutId);

    std::vector<SnapshotLevel> levels;
    std::string malformed;
    for (const auto& [key, side] : {std::pair{"bids", Book::Side::Buy}, std::pair{"asks", Book::Side::Sell}}) {
        const auto found = snapshot.find(key);
        if (found == snapshot.end() || found->is_null()) continue;
        if (!found->is_array() && !found->is_object()) {
            malformed = ExchangeMessages::snapshotLevelInvalid(key);
            break;
        }
        for (const json& level : *found) {
            if (!level.is_array() || level.size() < 2 || !level[0].is_string() || !level[1].is_string()) {
                malformed = ExchangeMessages::snapshotLevelInvalid(key);
                break;
            }
            try {
                const int64_t price = unitsOf(level[0].get<std::string>());
                const int64_t quantity = unitsOf(level[1].get<std::string>());
                if (quantity > 0) levels.push_back({side, price, quantity});
            } catch (const std::runtime_error& error) {
                malformed = error.what();
                break;
            }
        }
        if (!malformed.empty()) break;
    }

    // The book becomes the snapshot in one step: whatever it held (an earlier
    // synchronisation's levels) is replaced.
    slot.withMarketData([&](Book::MarketDataHandler& books) {
        Book::OrderBook* book = books.get_or_create_book(Book::Exchange::Binance, snapshotSymbol);
        book->clear();
        for (const SnapshotLevel& level : levels)
            book->set_level(level.side, level.price, level.quantity, Book::Exchange::Binance);
        if (malformed.empty()) status->markApplied(lastUpdateId->get<uint64_t>());
    });
    if (!malformed.empty()) throw std::runtime_error(malformed);
    return lastUpdateId->get<uint64_t>();
}

void BinanceSync::ws_loop(const Book::Symbol& streamSymbol, detail::SyncBuffer& buffer, detail::SyncState& state) {
    const ExchangeEndpoints endpoints = exchangeEndpoints();
    BlockingIo io(stopSource.get_token(), state.halt.get_token());
    bool tlsReady = false;
    ssl::context tls = tlsClientContext(endpoints.caFile, tlsReady);
    if (!tlsReady) throw std::runtime_error(ExchangeMessages::kTlsSetupFailed);
    tcp::resolver resolver(io.context);
    WebSocketStream ws(io.context, tls);
    connectStream(io, resolver, ws, endpoints, depthStreamTarget(streamSymbol.view()));
    slot.withMarketData([&](Book::MarketDataHandler& books) {
        books.get_or_create_book(Book::Exchange::Binance, streamSymbol);
    });

    bool live = false;
    uint64_t previous = 0;  // final id of the previous live event, 0 for none
    int64_t liveCount = 0;
    StreamReader reader(io, ws, endpoints.idleSeconds);
    beast::flat_buffer received;
    Book::DepthEvent scratch;
    for (;;) {
        if (stop_requested.load() || state.stop.load()) return;
        reader.read(received);
        status->messages.fetch_add(1, std::memory_order_relaxed);
        std::string text = beast::buffers_to_string(received.data());
        EventIds ids;
        try {
            ids = depthEventIds(text, scratch);
        } catch (const std::runtime_error&) {
            status->malformed.fetch_add(1, std::memory_order_relaxed);
            throw;
        }
        {
            MutexLock lock(buffer.mutex);
            if (!state.synced.load()) {
                buffer.entries.push_back(detail::DepthUpdate{ids.first, ids.final, std::move(text), false});
                buffer.ready.notify_all();
                continue;
            }
        }
        if (!live) {
            live = true;
            previous = state.applied_through.load();
        }
        const uint64_t snapshotId = state.last_update_id.load();
        if (snapshotId >= ids.final) continue;  // older than the snapshot
        const bool continues = previous != 0 ? ids.first == previous + 1 : ids.first <= snapshotId + 1;
        if (!continues) {
            state.failure = ExchangeMessages::depthUpdateGap(previous != 0 ? previous + 1 : snapshotId + 1, ids.first);
            status->state.store(ExchangeStreams::State::Syncing);
            state.resync_needed.store(true);
            return;
        }
        applyEvent(text, ids.final);
        wentLive.store(true);
        if (callbacks.on_depth_update) callbacks.on_depth_update(ids.first, ids.final, text);
        ++liveCount;
        if (max_updates > 0 && liveCount >= max_updates) request_stop();
        previous = ids.final;
    }
}

}  // namespace BinanceHandler
