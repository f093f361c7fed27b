// Depth synchronisation of one slot's order book (see depth_sync.hpp).
//
// Network steps are asynchronous operations run one at a time on a private
// I/O context (BlockingIo), so the code reads as blocking calls while a stop
// request still interrupts whichever step is waiting: resolving, connecting,
// a handshake, the snapshot's response or the next stream event.

#include "exchange/depth_sync.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "exchange/binance_streams.hpp"
#include "exchange/messages.hpp"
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

// Connecting and each handshake, and the whole snapshot exchange, must finish
// within this; a peer that stalls there fails the step instead of hanging.
constexpr std::chrono::seconds kStepTimeout{30};
// A depth snapshot of 5000 levels a side is about 350 kB.
constexpr std::uint64_t kSnapshotBodyLimit = 64u << 20;

// Thrown when a stop request interrupted a step: not a failure.
struct Stopped {};

// Asynchronous operations as blocking calls that a stop request interrupts.
class BlockingIo {
public:
    BlockingIo(std::stop_token first, std::stop_token second)
        : onFirst(std::move(first), Interrupt{this}), onSecond(std::move(second), Interrupt{this}) {}

    // Starts one operation with a completion handler and runs the context
    // until it completes. Throws Stopped when interrupted, and a runtime error
    // naming `step` when the operation fails.
    template <typename Start>
    void await(const std::string& step, Start&& start) {
        context.restart();
        if (interrupted.load()) throw Stopped{};
        boost::system::error_code result;
        bool done = false;
        start([&result, &done](const boost::system::error_code& ec, auto&&...) {
            result = ec;
            done = true;
        });
        context.run();
        if (!done) throw Stopped{};
        if (result) throw std::runtime_error(step + ": " + result.message());
    }

    asio::io_context context;

private:
    struct Interrupt {
        BlockingIo* io;
        void operator()() const {
            io->interrupted.store(true);
            io->context.stop();
        }
    };
    std::atomic<bool> interrupted{false};
    std::stop_callback<Interrupt> onFirst;
    std::stop_callback<Interrupt> onSecond;
};

tcp::resolver::results_type resolve(BlockingIo& io, tcp::resolver& resolver, const std::string& host, int port) {
    tcp::resolver::results_type found;
    io.await("resolving " + host, [&](auto done) {
        resolver.async_resolve(host, std::to_string(port),
                               [&found, done](const boost::system::error_code& ec,
                                              tcp::resolver::results_type results) mutable {
                                   found = std::move(results);
                                   done(ec);
                               });
    });
    return found;
}

// Connects the TLS stream's socket to the first address that accepts and
// performs the TLS handshake, within kStepTimeout.
void connectTls(BlockingIo& io, ssl::stream<beast::tcp_stream>& stream, const tcp::resolver::results_type& found) {
    beast::tcp_stream& socket = stream.next_layer();
    socket.expires_after(kStepTimeout);
    io.await("connecting", [&](auto done) {
        socket.async_connect(found, [done](const boost::system::error_code& ec, const tcp::endpoint&) mutable {
            done(ec);
        });
    });
    socket.expires_after(kStepTimeout);
    io.await("TLS handshake", [&](auto done) { stream.async_handshake(ssl::stream_base::client, done); });
}

struct EventIds {
    uint64_t first = 0;
    uint64_t final = 0;
};

// "U" and "u" of a depth event; throws when the text is not a JSON object
// with both as unsigned integers.
EventIds depthEventIds(const std::string& text) {
    const json event = json::parse(text);
    if (!event.is_object()) throw std::runtime_error(ExchangeMessages::kDepthEventNotObject);
    const auto first = event.find("U");
    const auto final = event.find("u");
    if (first == event.end() || final == event.end() || !first->is_number_unsigned() ||
        !final->is_number_unsigned())
        throw std::runtime_error(ExchangeMessages::kDepthEventWithoutIds);
    return {first->get<uint64_t>(), final->get<uint64_t>()};
}

// Decimal text to units of 1e-8, through a double as the exchange's numbers
// are read everywhere: value x 1e8 + 0.5, truncated. Throws when the text is
// not a plain non-negative decimal number or the result does not fit.
int64_t unitsOf(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    const double units = value * 1e8 + 0.5;
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value) || value < 0 ||
        units >= 9.2e18)
        throw std::runtime_error(ExchangeMessages::snapshotNumberInvalid(text));
    return static_cast<int64_t>(units);
}

struct SnapshotLevel {
    Book::Side side;
    int64_t price;
    int64_t quantity;
};

}  // namespace

BinanceSync::BinanceSync(HFT::TableColumn& slot, const Book::Symbol& symbol, std::stop_token stop)
    : symbol(symbol), slot(slot),
      forwardStop(std::move(stop), std::function<void()>([this] { request_stop(); })) {}

void BinanceSync::request_stop() {
    stop_requested.store(true);
    stopSource.request_stop();
}

void BinanceSync::applyEvent(const std::string& text) {
    slot.withMarketData([&](Book::MarketDataHandler& books) {
        books.feed(Book::Exchange::Binance, symbol, text.data(), text.size());
    });
}

void BinanceSync::clearBook() {
    slot.withMarketData([&](Book::MarketDataHandler& books) {
        books.get_or_create_book(Book::Exchange::Binance, symbol)->clear();
    });
}

bool BinanceSync::pause(int milliseconds) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait_for(lock, stopSource.get_token(), std::chrono::milliseconds(milliseconds), [] { return false; });
    return !stop_requested.load();
}

std::string BinanceSync::run() {
    try {
        for (int attempt = 0; !stop_requested.load(); ++attempt) {
            if (attempt > 0) {
                if (attempt > max_resync_attempts) {
                    if (callbacks.on_error) callbacks.on_error(ExchangeMessages::kMaxResyncAttempts);
                    return ExchangeMessages::kMaxResyncAttempts;
                }
                if (callbacks.on_resync) callbacks.on_resync(attempt);
                // Cleared before the pause: a book that lost step must not be
                // read as the exchange's while the pause lasts.
                clearBook();
                if (!pause(resync_backoff_ms)) return "";
            }
            const bool again = run_one_sync_cycle(symbol);
            if (stop_requested.load()) return "";
            if (!again) return endReason;
        }
        return "";
    } catch (const std::exception& error) {
        throw std::runtime_error(ExchangeMessages::kSyncTaskError + std::string(error.what()));
    }
}

bool BinanceSync::run_one_sync_cycle(const Book::Symbol& cycleSymbol) {
    detail::SyncBuffer buffer;
    detail::SyncState state;
    endReason.clear();

    // The stream thread; whatever way the cycle leaves, it is stopped (unless
    // it was joined already) and joined.
    std::thread stream([&] {
        try {
            ws_loop(cycleSymbol, buffer, state);
        } catch (const Stopped&) {
        } catch (const std::exception& error) {
            state.failure = error.what();
            state.stream_failed.store(true);
        } catch (...) {
            state.failure = "unknown error";
            state.stream_failed.store(true);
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
        if (state.stream_failed.load()) endReason = ExchangeMessages::kDepthStreamFailed + state.failure;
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
                state.resync_needed.store(true);
                return true;
            }
            applyEvent(event.raw);
            previous = event.final_update_id;
        }
    }
    if (callbacks.on_synced) callbacks.on_synced();

    stream.join();  // live until it stops, fails or sees a gap
    if (state.stream_failed.load()) endReason = ExchangeMessages::kDepthStreamFailed + state.failure;
    return state.resync_needed.load();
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
    websocket::stream<ssl::stream<beast::tcp_stream>> ws(io.context, tls);
    if (!verifyServerAs(ws.next_layer(), endpoints.streamHost))
        throw std::runtime_error(ExchangeMessages::kTlsSetupFailed);

    connectTls(io, ws.next_layer(), resolve(io, resolver, endpoints.streamHost, endpoints.streamPort));
    ws.next_layer().next_layer().expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    io.await("WebSocket handshake", [&](auto done) {
        ws.async_handshake(endpoints.streamHost, depthStreamTarget(streamSymbol.view()), done);
    });
    slot.withMarketData([&](Book::MarketDataHandler& books) {
        books.get_or_create_book(Book::Exchange::Binance, streamSymbol);
    });

    bool live = false;
    uint64_t previous = 0;  // final id of the previous live event, 0 for none
    int64_t liveCount = 0;
    beast::flat_buffer received;
    for (;;) {
        if (stop_requested.load() || state.stop.load()) return;
        received.clear();
        io.await("reading the depth stream", [&](auto done) { ws.async_read(received, done); });
        std::string text = beast::buffers_to_string(received.data());
        const EventIds ids = depthEventIds(text);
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
            state.resync_needed.store(true);
            return;
        }
        applyEvent(text);
        if (callbacks.on_depth_update) callbacks.on_depth_update(ids.first, ids.final, text);
        ++liveCount;
        if (max_updates > 0 && liveCount >= max_updates) request_stop();
        previous = ids.final;
    }
}

}  // namespace BinanceHandler
