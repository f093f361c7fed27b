// The WebSocket broadcast server on Boost.Asio, with Boost.Beast for the
// handshake.
//
// Threads and ownership: one server thread runs the one I/O context, so every
// handler below (the listener's, each session's and the drain's) runs on that
// thread, one at a time; a session's members are touched by nothing else. The
// server thread owns the context, the Drain (with its timer), the Listener's
// shared pointer and, through SharedState, every joined session. A session is
// owned by shared pointers only: SharedState's list while it is joined, and
// the completion handlers pending on it.
//
// A session after its handshake: Beast reads the upgrade request and answers
// it; then the session takes the TCP socket over and frames what it sends
// itself (ws/frames.hpp). Each drain of web_socket_queue frames its signals
// once into one buffer (one text frame per signal, the wire format clients
// have always seen), and every session appends that buffer to its `pending`
// bytes. One write is in flight per session: it carries everything that was
// pending when it started, in one call, and its completion starts the next.
// A session's messages therefore go out in broadcast order, many per system
// call. What a session may have waiting (pending and in flight) is capped:
// past KRUNE_WS_MAX_PENDING messages it is closed with 1008 and counted in
// NetFeed::clientsDropped, and the others are not held back. What a client
// sends is read into a small fixed buffer and discarded; a message over
// 4 KiB closes it with 1009 (counted too).

#include "ws/websocket_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/thread_annotations.hpp"
#include "tick/feed.hpp"
#include "tick/worker_placement.hpp"
#include "ws/frames.hpp"
#include "ws/messages.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace WebSocketServer {

namespace {
Config gConfig;
Guest gGuest;

int formatSignal(char (&text)[48], int64_t symbol, int64_t strategyPosition) {
    // Slots are 0-99 and positions 0-126: the four digits each are written
    // directly; anything else goes through snprintf.
    if (symbol >= 0 && symbol < 10000 && strategyPosition >= 0 && strategyPosition < 10000) {
        int64_t values[2] = {symbol, strategyPosition};
        for (int v = 0; v < 2; ++v)
            for (int i = 3; i >= 0; --i, values[v] /= 10) text[v * 4 + i] = static_cast<char>('0' + values[v] % 10);
        std::memcpy(text + 8, "True", 4);
        return 12;
    }
    return std::snprintf(text, sizeof(text), "%04" PRId64 "%04" PRId64 "True", symbol, strategyPosition);
}
}  // namespace

void setConfig(const Config& config) { gConfig = config; }
void setGuest(const Guest& guest) { gGuest = guest; }
const Config& config() { return gConfig; }

std::string signalText(int64_t symbol, int64_t strategyPosition) {
    char text[48];
    const int length = formatSignal(text, symbol, strategyPosition);
    return std::string(text, static_cast<size_t>(length));
}

int openListener(std::string& failure) { return openTcpListener(config().address, config().port, failure); }

int openTcpListener(const std::string& address, int port, std::string& failure) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    const char* step = nullptr;
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        failure = "not an IPv4 address: " + address;
    } else if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
        step = "bind";
    } else if (::listen(fd, SOMAXCONN > 4096 ? SOMAXCONN : 4096) != 0) {
        step = "listen";
    } else {
        return fd;
    }
    if (step) failure = std::string(step) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
}

}  // namespace WebSocketServer

namespace {

using Clock = std::chrono::steady_clock;

// How long a client has to send its upgrade request and read the answer.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// A client not heard from for this long is pinged; one still silent a
// period later is dropped (about 300 s without traffic in all).
constexpr auto kKeepAlivePeriod = std::chrono::seconds(150);
// How long a session waits, once its close frame is queued, for the write
// and the client's answer before it drops the connection.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// How long the server waits, once stopped, for its clients to answer the
// close frames it sends before it drops their connections.
constexpr auto kCloseGrace = std::chrono::milliseconds(200);
constexpr auto kTickPeriod = std::chrono::milliseconds(1);
// Bytes read from a client at a time; all a session ever holds of what its
// client sends.
constexpr size_t kReadBuffer = 2048;
// A send buffer larger than this after its write is released, so a burst
// does not keep its memory.
constexpr size_t kKeptCapacity = 256 * 1024;
// Signals framed per broadcast: a long backlog is drained in pieces, so no
// session's buffer grows by more than this between two cap checks.
constexpr size_t kDrainBatch = 4096;
// Accept failures (no descriptors left, ...) are retried after a pause that
// starts here and doubles up to the maximum.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptRetryMost = std::chrono::milliseconds(1000);

// The frames of one drain's signals, in queue order.
struct Chunk {
    std::string bytes;
    size_t messages = 0;
};

// Single-writer counters (the server thread): a plain increment published
// for FETCH FEED.
void bump(std::atomic<int64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

class WebSocketSession;

// The joined sessions, shared by the sessions (join, leave) and the drain
// (broadcast). Its size is published as NetFeed::clients.
class SharedState {
public:
    void join(std::shared_ptr<WebSocketSession> session) EXCLUDES(mutex);
    // Removes `session` by identity, keeping the others' order; a session
    // that is not in the list is ignored.
    void leave(const WebSocketSession* session) EXCLUDES(mutex);
    // Copies the list into `out` (reusing its storage), so a broadcast walks
    // it without the lock while sessions leave.
    void copySessions(std::vector<std::shared_ptr<WebSocketSession>>& out) EXCLUDES(mutex);
    // Empties the list and answers what it held.
    std::vector<std::shared_ptr<WebSocketSession>> takeAll() EXCLUDES(mutex);

private:
    Mutex mutex;
    std::vector<std::shared_ptr<WebSocketSession>> sessions GUARDED_BY(mutex);
};

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(tcp::socket&& accepted, std::shared_ptr<SharedState> state_, size_t maxPending_)
        : socket(accepted.get_executor()), timer(accepted.get_executor()), state(std::move(state_)),
          maxPending(maxPending_) {
        beast::error_code ignored;
        const tcp::endpoint remote = accepted.remote_endpoint(ignored);
        peer = remote.address().to_string() + ":" + std::to_string(remote.port());
        handshake.emplace(std::move(accepted));
    }

    // Reads the upgrade request; any request path is accepted.
    void run() {
        beast::get_lowest_layer(*handshake).expires_after(kHandshakeTimeout);
        request.emplace();
        request->header_limit(8 * 1024);
        http::async_read(handshake->next_layer(), handshakeBuffer, *request,
                         beast::bind_front_handler(&WebSocketSession::on_request, shared_from_this()));
    }

    // Queues one drain's signals, or closes the session (1008) when that
    // would put more than maxPending messages in waiting.
    void deliver(const Chunk& chunk) {
        if (phase != Phase::Open) return;
        const size_t waiting = pendingMessages + inflightMessages + chunk.messages;
        if (waiting > maxPending) {
            bump(NetFeed::clientsDropped);
            std::cerr << WsMessages::clientTooSlow(peer, waiting, maxPending);
            closeWith(WebSocketFrames::kPolicyViolation, WsMessages::kTooSlowReason);
            return;
        }
        pending += chunk.bytes;
        pendingMessages += chunk.messages;
        flush();
    }

    // The server is stopping: a close frame ("going away") after the write
    // in flight, if any; nothing more is written after it.
    void goAway() { closeWith(WebSocketFrames::kGoingAway, ""); }

private:
    enum class Phase { Handshake, Open, Closing, Closed };

    void on_request(beast::error_code ec, std::size_t) {
        if (ec) return;  // dropped with its last shared pointer
        handshake->async_accept(request->get(),
                                beast::bind_front_handler(&WebSocketSession::on_accept, shared_from_this()));
    }

    void on_accept(beast::error_code ec) {
        if (ec) return;
        socket = handshake->next_layer().release_socket();
        // Bytes the client sent right behind its request are its first frames.
        const auto early = handshakeBuffer.data();
        std::string first(static_cast<const char*>(early.data()), early.size());
        handshake.reset();
        request.reset();
        handshakeBuffer = beast::flat_buffer();

        phase = Phase::Open;
        state->join(shared_from_this());
        armKeepAlive();
        consume(reinterpret_cast<const uint8_t*>(first.data()), first.size());
        if (phase != Phase::Closed) do_read();
    }

    void do_read() {
        socket.async_read_some(net::buffer(readBuffer),
                               beast::bind_front_handler(&WebSocketSession::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t bytes) {
        if (phase == Phase::Closed) return;
        if (ec) {
            // End of stream, a reset, or the socket closed under the read.
            finish();
            return;
        }
        heard = true;
        consume(readBuffer.data(), bytes);
        if (phase != Phase::Closed) do_read();
    }

    // What the client sent: pings are answered, a close frame is answered
    // and ends the session, data is discarded.
    void consume(const uint8_t* data, size_t size) {
        while (size > 0) {
            size_t taken = 0;
            const auto event = reader.take(data, size, taken);
            data += taken;
            size -= taken;
            switch (event) {
                case WebSocketFrames::ClientReader::Event::None:
                    return;
                case WebSocketFrames::ClientReader::Event::Ping:
                    if (phase == Phase::Open) {
                        WebSocketFrames::appendPong(pending, reader.payload());
                        flush();
                    }
                    break;
                case WebSocketFrames::ClientReader::Event::Close:
                    peerClosed = true;
                    if (phase == Phase::Open) {
                        closeWith(reader.closeCode(), "");  // the answer
                    } else if (closeSent) {
                        finish();  // the answer to ours
                    }
                    return;
                case WebSocketFrames::ClientReader::Event::Failure:
                    if (phase != Phase::Open) {
                        closeWith(reader.closeCode(), "");
                    } else if (reader.closeCode() == WebSocketFrames::kMessageTooBig) {
                        bump(NetFeed::clientsDropped);
                        std::cerr << WsMessages::clientMessageTooBig(peer, WebSocketFrames::kMaxClientMessage);
                        closeWith(reader.closeCode(), WsMessages::kTooBigReason);
                    } else {
                        // The client stops receiving signals: counted and said,
                        // like any session the server ends.
                        bump(NetFeed::clientsDropped);
                        std::cerr << WsMessages::clientBrokeProtocol(peer, reader.closeCode());
                        closeWith(reader.closeCode(), "");
                    }
                    return;
            }
        }
    }

    // Starts a write of everything pending, unless one is in flight.
    void flush() {
        if (writing || pending.empty() || phase == Phase::Closed || phase == Phase::Handshake) return;
        inflight.swap(pending);
        inflightMessages = pendingMessages;
        pendingMessages = 0;
        closeInFlight = phase == Phase::Closing;
        writing = true;
        net::async_write(socket, net::buffer(inflight),
                         beast::bind_front_handler(&WebSocketSession::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        writing = false;
        inflightMessages = 0;
        if (inflight.capacity() > kKeptCapacity)
            std::string().swap(inflight);
        else
            inflight.clear();
        if (phase == Phase::Closed) return;
        if (ec) {
            finish();
            return;
        }
        if (closeInFlight) {
            closeSent = true;
            if (peerClosed) {
                finish();
            } else {
                // Nothing more to say: the client answers our close frame,
                // or the timer gives up on it.
                beast::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_send, ignored);
            }
            return;
        }
        flush();
    }

    // Leaves the broadcast and queues a close frame behind the write in
    // flight, dropping what was still pending.
    void closeWith(uint16_t code, const char* reason) {
        if (phase != Phase::Open) return;
        phase = Phase::Closing;
        state->leave(this);
        std::string().swap(pending);
        pendingMessages = 0;
        WebSocketFrames::appendClose(pending, code, reason);
        timer.expires_after(kCloseTimeout);
        timer.async_wait(beast::bind_front_handler(&WebSocketSession::on_close_timeout, shared_from_this()));
        flush();
    }

    void on_close_timeout(beast::error_code ec) {
        if (ec || phase == Phase::Closed) return;
        finish();
    }

    // The connection is done with: closed at once, whatever is in flight.
    void finish() {
        if (phase == Phase::Closed) return;
        if (phase == Phase::Open) state->leave(this);
        phase = Phase::Closed;
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        timer.cancel();
        std::string().swap(pending);
        pendingMessages = 0;
    }

    void armKeepAlive() {
        timer.expires_after(kKeepAlivePeriod);
        timer.async_wait(beast::bind_front_handler(&WebSocketSession::on_keep_alive, shared_from_this()));
    }

    void on_keep_alive(beast::error_code ec) {
        if (ec || phase != Phase::Open) return;
        if (heard) {
            heard = false;
            pingSent = false;
        } else if (!pingSent) {
            WebSocketFrames::appendPing(pending);
            flush();
            pingSent = true;
        } else {
            // Silent for a whole period after a ping: a peer gone without a
            // close, whose signals go nowhere. Counted like any dropped client.
            bump(NetFeed::clientsDropped);
            std::cerr << WsMessages::clientSilent(peer, kKeepAlivePeriod.count());
            finish();
            return;
        }
        armKeepAlive();
    }

    // The handshake's objects, gone once it is done.
    std::optional<websocket::stream<beast::tcp_stream>> handshake;
    std::optional<http::request_parser<http::empty_body>> request;
    beast::flat_buffer handshakeBuffer;

    tcp::socket socket;
    net::steady_timer timer;  // keep-alive while open, then the close deadline
    std::shared_ptr<SharedState> state;
    const size_t maxPending;
    std::string peer;

    Phase phase = Phase::Handshake;
    WebSocketFrames::ClientReader reader;
    std::array<uint8_t, kReadBuffer> readBuffer{};
    bool heard = false;
    bool pingSent = false;

    // Frames not yet handed to a write, and those of the write in flight,
    // with the number of signal messages among them.
    std::string pending;
    size_t pendingMessages = 0;
    std::string inflight;
    size_t inflightMessages = 0;
    bool writing = false;
    bool closeInFlight = false;
    bool closeSent = false;
    bool peerClosed = false;
};

void SharedState::join(std::shared_ptr<WebSocketSession> session) {
    MutexLock lock(mutex);
    sessions.push_back(std::move(session));
    NetFeed::clients.store(static_cast<int64_t>(sessions.size()), std::memory_order_relaxed);
}

void SharedState::leave(const WebSocketSession* session) {
    MutexLock lock(mutex);
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (it->get() == session) {
            sessions.erase(it);
            break;
        }
    }
    NetFeed::clients.store(static_cast<int64_t>(sessions.size()), std::memory_order_relaxed);
}

void SharedState::copySessions(std::vector<std::shared_ptr<WebSocketSession>>& out) {
    MutexLock lock(mutex);
    out.assign(sessions.begin(), sessions.end());
}

std::vector<std::shared_ptr<WebSocketSession>> SharedState::takeAll() {
    MutexLock lock(mutex);
    NetFeed::clients.store(0, std::memory_order_relaxed);
    return std::exchange(sessions, {});
}

// Owns the acceptor; one accept is pending while it is open, or one retry is
// waiting after an accept failed.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(net::io_context& ioc_, int fd, std::shared_ptr<SharedState> state_, size_t maxPending_)
        : ioc(ioc_), acceptor(ioc_), retry(ioc_), state(std::move(state_)), maxPending(maxPending_) {
        beast::error_code ec;
        if (fd >= 0) acceptor.assign(tcp::v4(), fd, ec);
        if (ec) ::close(fd);
    }

    void do_accept() {
        if (!acceptor.is_open()) return;
        acceptor.async_accept(ioc, beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
    }

    void close() {
        beast::error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
    }

private:
    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;  // closed
        if (ec) {
            // Out of descriptors, say: accepting again at once would spin.
            // The pause grows while the failures go on; the burst is
            // reported once.
            if (failures++ == 0) {
                std::cerr << WsMessages::acceptFailing(ec.message());
                pause = kAcceptRetryFirst;
            } else {
                pause = std::min<std::chrono::milliseconds>(pause * 2, kAcceptRetryMost);
            }
            retry.expires_after(pause);
            retry.async_wait([self = shared_from_this()](beast::error_code waited) {
                if (!waited) self->do_accept();
            });
            return;
        }
        if (failures) {
            std::cerr << WsMessages::acceptingAgain(failures);
            failures = 0;
        }
        // Signals are small messages that should leave at once, not wait for
        // the acknowledgement of the one before.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<WebSocketSession>(std::move(socket), state, maxPending)->run();
        do_accept();
    }

    net::io_context& ioc;
    tcp::acceptor acceptor;
    net::steady_timer retry;
    std::shared_ptr<SharedState> state;
    const size_t maxPending;
    size_t failures = 0;
    std::chrono::milliseconds pause{0};
};

// One drain of web_socket_queue: every record present becomes one text frame
// for every joined session, framed once, in pieces of at most kDrainBatch.
// Answers whether there was any.
class Broadcaster {
public:
    explicit Broadcaster(std::shared_ptr<SharedState> state_)
        : state(std::move(state_)), observe(WebSocketServer::gGuest.signalDrained) {}

    bool drain() {
        bool any = false;
        StrategySignal signal;
        while (true) {
            chunk.bytes.clear();
            chunk.messages = 0;
            char text[48];
            while (chunk.messages < kDrainBatch && web_socket_queue.pop(signal)) {
                if (observe) observe(signal.symbol, signal.strategyPosition);
                const int length =
                    WebSocketServer::formatSignal(text, signal.symbol, signal.strategyPosition);
                WebSocketFrames::appendText(chunk.bytes, std::string_view(text, static_cast<size_t>(length)));
                ++chunk.messages;
            }
            if (chunk.messages == 0) return any;
            any = true;
            state->copySessions(sessions);
            for (const auto& session : sessions) session->deliver(chunk);
            sessions.clear();
            if (chunk.messages < kDrainBatch) return any;
        }
    }

private:
    std::shared_ptr<SharedState> state;
    void (*observe)(int64_t, int64_t);
    // Reused from drain to drain.
    Chunk chunk;
    std::vector<std::shared_ptr<WebSocketSession>> sessions;
};

// When the queue is looked at. `lookingAtQueue` is true while the server will
// look at web_socket_queue without being told: a drain is posted, or the
// 1 ms timer is armed. The strategy parser's hook (signalQueued) sets it
// after each push, and only the push that finds it false posts a wake onto
// the I/O context, so a run of signals costs one post.
//
// Immediate: every wake clears the flag, then drains.
// Tick: the timer drains every millisecond while signals flow and keeps the
// flag set. After kIdleTicks empty ticks in a row it clears the flag and
// stops re-arming (an idle engine then costs no wake-ups); the next signal's
// wake drains at once and arms the timer again.
std::atomic<bool> lookingAtQueue{false};
constexpr int kIdleTicks = 100;

class Drain;
Mutex liveDrainMutex;
// The running server's Drain; null outside its run, so a wake is never
// posted to a context that is being torn down.
Drain* liveDrain GUARDED_BY(liveDrainMutex) = nullptr;

class Drain {
public:
    Drain(net::io_context& ioc_, std::shared_ptr<SharedState> state_, FlushMode mode_, std::stop_token stop_)
        : ioc(ioc_), timer(ioc_), broadcaster(std::move(state_)), mode(mode_), stop(std::move(stop_)) {}

    void start() {
        lookingAtQueue.store(true);
        if (mode == FlushMode::Tick)
            arm();
        else
            postWake();  // whatever was queued before the hook was in place
    }

    void cancel() { timer.cancel(); }

    // Any thread.
    void postWake() { net::post(ioc, [this] { wake(); }); }

private:
    void wake() {
        if (stop.stop_requested()) return;
        if (mode == FlushMode::Immediate) {
            lookingAtQueue.store(false, std::memory_order_seq_cst);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            broadcaster.drain();
        } else {
            broadcaster.drain();
            emptyTicks = 0;
            arm();
        }
    }

    void arm() {
        timer.expires_after(kTickPeriod);
        timer.async_wait(beast::bind_front_handler(&Drain::on_tick, this));
    }

    // The 1 ms broadcast tick.
    void on_tick(beast::error_code ec) {
        if (ec || stop.stop_requested()) return;  // not re-armed
        if (broadcaster.drain()) {
            emptyTicks = 0;
        } else if (++emptyTicks >= kIdleTicks) {
            lookingAtQueue.store(false, std::memory_order_seq_cst);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (web_socket_queue.empty()) return;  // the next signal wakes it
            // A signal came meanwhile: whoever sets the flag first goes on.
            if (lookingAtQueue.exchange(true, std::memory_order_seq_cst)) return;  // its wake is posted
            emptyTicks = 0;
        }
        arm();
    }

    net::io_context& ioc;
    net::steady_timer timer;
    Broadcaster broadcaster;
    FlushMode mode;
    std::stop_token stop;
    int emptyTicks = 0;
};

// Strategy parser thread, after each push into web_socket_queue.
void signalQueued() {
    if (lookingAtQueue.exchange(true, std::memory_order_seq_cst)) return;
    MutexLock lock(liveDrainMutex);
    if (liveDrain) liveDrain->postWake();
}

void installWakeHook(Drain& drain) {
    {
        MutexLock lock(liveDrainMutex);
        liveDrain = &drain;
    }
    NetFeed::setSignalQueuedHook(signalQueued);
}

void removeWakeHook() {
    NetFeed::setSignalQueuedHook(nullptr);
    MutexLock lock(liveDrainMutex);
    liveDrain = nullptr;
}

struct StopContext {
    net::io_context* ioc;
    void operator()() const { ioc->stop(); }
};

}  // namespace

void init_web_sockets(std::stop_token stop, int cpu, int listenerFd) {
    pin_thread_to_cpu(cpu);
    const WebSocketServer::Config config = WebSocketServer::config();

    net::io_context ioc(1);
    auto state = std::make_shared<SharedState>();
    auto listener = std::make_shared<Listener>(ioc, listenerFd, state, config.maxPending);
    listener->do_accept();

    // The context runs until the stop request stops it, whether or not
    // anything is pending.
    auto work = net::make_work_guard(ioc);
    const WebSocketServer::Guest guest = WebSocketServer::gGuest;
    if (guest.start) guest.start(ioc);
    Drain drain(ioc, state, config.flush, stop);
    installWakeHook(drain);
    drain.start();

    {
        std::stop_callback<StopContext> onStop(stop, StopContext{&ioc});
        ioc.run();
    }

    // Stopped: no more accepts, ticks or drains; every joined client gets a
    // close frame, and the connections still open after a short grace are
    // dropped with the context.
    removeWakeHook();
    ioc.restart();
    work.reset();
    drain.cancel();
    listener->close();
    listener.reset();
    for (const auto& session : state->takeAll()) session->goAway();
    if (guest.stop) guest.stop();
    ioc.run_for(kCloseGrace);
}
