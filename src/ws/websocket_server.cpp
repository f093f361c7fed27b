// The WebSocket broadcast server on Boost.Beast.
//
// Ownership: the server thread owns the I/O context, the Drain (with its
// timer), the Listener's shared pointer and, through SharedState, every joined
// session.
// A session is owned by shared pointers only: SharedState's list while it is
// joined, and the completion handlers pending on it. Each session's socket
// has its own strand; all of them run on the one server thread.
//
// Writes: a WebSocket stream allows one write in flight, so each session
// keeps its outgoing messages in a queue (touched on its strand only) and
// starts the next write from the completion of the last, in broadcast order.
// The text of a message is formatted once and shared by every session's queue
// until its write completes.

#include "ws/websocket_server.hpp"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "catalog/thread_annotations.hpp"
#include "tick/feed.hpp"
#include "tick/worker_placement.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace WebSocketServer {

namespace {
Config gConfig;
}

void setConfig(const Config& config) { gConfig = config; }
const Config& config() { return gConfig; }

std::string signalText(int64_t symbol, int64_t strategyPosition) {
    char text[64];
    const int length = std::snprintf(text, sizeof(text), "%04" PRId64 "%04" PRId64 "True", symbol, strategyPosition);
    return std::string(text, static_cast<size_t>(length));
}

}  // namespace WebSocketServer

namespace {

using Message = std::shared_ptr<const std::string>;
// The messages of one drain, in queue order: posted to each session once,
// so a busy server's I/O queue holds one task per session and drain rather
// than one per session and message, and its timer is never stuck behind them.
using Batch = std::shared_ptr<const std::vector<Message>>;

// How long the server waits, once stopped, for its clients to answer the
// close frames it sends before it drops their connections.
constexpr auto kCloseGrace = std::chrono::milliseconds(200);
constexpr auto kTickPeriod = std::chrono::milliseconds(1);

class WebSocketSession;

// The joined sessions, shared by the listener (join), the sessions (leave)
// and the drain (broadcast).
class SharedState {
public:
    void join(std::shared_ptr<WebSocketSession> session) EXCLUDES(mutex);
    // Removes `session` by identity, keeping the others' order; a session
    // that is not in the list is ignored.
    void leave(const std::shared_ptr<WebSocketSession>& session) EXCLUDES(mutex);
    // Queues the batch's messages on every joined session, in joining order.
    void broadcast(const Batch& batch) EXCLUDES(mutex);
    // Empties the list and answers what it held.
    std::vector<std::shared_ptr<WebSocketSession>> takeAll() EXCLUDES(mutex);

private:
    Mutex mutex;
    std::vector<std::shared_ptr<WebSocketSession>> sessions GUARDED_BY(mutex);
};

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(tcp::socket&& socket, std::shared_ptr<SharedState> state_)
        : ws(std::move(socket)), state(std::move(state_)) {}

    // Starts the server side of the handshake; any request path is accepted.
    void run() {
        // Handshake 30 s, idle 300 s with keep-alive pings.
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.async_accept(beast::bind_front_handler(&WebSocketSession::on_accept, shared_from_this()));
    }

    // Any thread of the I/O context: the messages are queued on the strand.
    void send(const Batch& batch) {
        net::post(ws.get_executor(), beast::bind_front_handler(&WebSocketSession::on_send, shared_from_this(), batch));
    }

    // Sends a close frame ("going away") once the write in flight, if any,
    // has completed; nothing more is written after it.
    void close() {
        net::post(ws.get_executor(), beast::bind_front_handler(&WebSocketSession::on_close, shared_from_this()));
    }

private:
    void on_accept(beast::error_code ec) {
        if (ec) return;  // dropped with its last shared pointer
        state->join(shared_from_this());
        do_read();
    }

    void do_read() {
        ws.async_read(buffer, beast::bind_front_handler(&WebSocketSession::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) {
            // A close frame, a timeout, a reset or a protocol error.
            state->leave(shared_from_this());
            return;
        }
        buffer.consume(buffer.size());  // what a client says means nothing here
        do_read();
    }

    void on_send(const Batch& batch) {
        if (closing || broken) return;
        const bool idle = outgoing.empty();
        outgoing.insert(outgoing.end(), batch->begin(), batch->end());
        if (idle && !outgoing.empty()) do_write();
    }

    void do_write() {
        ws.text(true);
        ws.async_write(net::buffer(*outgoing.front()),
                       beast::bind_front_handler(&WebSocketSession::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        outgoing.pop_front();
        if (ec) {
            // The connection is broken; its read side notices and leaves.
            // Nothing more is written to it.
            broken = true;
            outgoing.clear();
        }
        if (closing) {
            outgoing.clear();
            start_close();
        } else if (!outgoing.empty()) {
            do_write();
        }
    }

    void on_close() {
        if (closing) return;
        closing = true;
        if (outgoing.empty()) start_close();  // otherwise on_write does it
    }

    void start_close() {
        if (broken || !ws.is_open()) return;
        ws.async_close(websocket::close_code::going_away,
                       beast::bind_front_handler(&WebSocketSession::on_closed, shared_from_this()));
    }

    void on_closed(beast::error_code) {}

    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::shared_ptr<SharedState> state;
    // On the session's strand only.
    std::deque<Message> outgoing;
    bool closing = false;
    bool broken = false;
};

void SharedState::join(std::shared_ptr<WebSocketSession> session) {
    MutexLock lock(mutex);
    sessions.push_back(std::move(session));
}

void SharedState::leave(const std::shared_ptr<WebSocketSession>& session) {
    MutexLock lock(mutex);
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (*it == session) {
            sessions.erase(it);
            return;
        }
    }
}

void SharedState::broadcast(const Batch& batch) {
    MutexLock lock(mutex);
    for (const auto& session : sessions) session->send(batch);
}

std::vector<std::shared_ptr<WebSocketSession>> SharedState::takeAll() {
    MutexLock lock(mutex);
    return std::exchange(sessions, {});
}

// Owns the acceptor; exactly one accept is pending while it is open.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(net::io_context& ioc_, const tcp::endpoint& endpoint, std::shared_ptr<SharedState> state_)
        : ioc(ioc_), acceptor(net::make_strand(ioc_)), state(std::move(state_)) {
        beast::error_code ec;
        const char* step = "open";
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) {
            step = "reuse address";
            acceptor.set_option(net::socket_base::reuse_address(true), ec);
        }
        if (!ec) {
            step = "bind";
            acceptor.bind(endpoint, ec);
        }
        if (!ec) {
            step = "listen";
            acceptor.listen(net::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            // The rest of the engine runs on; no client can connect.
            std::cerr << "WebSocket server: " << step << " " << endpoint << " failed: " << ec.message() << "\n";
            beast::error_code ignored;
            acceptor.close(ignored);
        }
    }

    void do_accept() {
        if (!acceptor.is_open()) return;
        acceptor.async_accept(net::make_strand(ioc),
                              beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
    }

    void close() {
        net::post(acceptor.get_executor(), beast::bind_front_handler(&Listener::on_close, shared_from_this()));
    }

private:
    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;  // closed
        if (!ec) {
            // Signals are small messages that should leave at once, not wait
            // for the acknowledgement of the one before.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<WebSocketSession>(std::move(socket), state)->run();
        }
        do_accept();
    }

    void on_close() {
        beast::error_code ignored;
        acceptor.close(ignored);
    }

    net::io_context& ioc;
    tcp::acceptor acceptor;
    std::shared_ptr<SharedState> state;
};

// The drain of web_socket_queue: every record present becomes one message to
// every joined session. Answers whether there was any.
bool drainSignals(SharedState& state) {
    auto batch = std::make_shared<std::vector<Message>>();
    StrategySignal signal;
    while (web_socket_queue.pop(signal))
        batch->push_back(std::make_shared<const std::string>(
            WebSocketServer::signalText(signal.symbol, signal.strategyPosition)));
    if (batch->empty()) return false;
    state.broadcast(batch);
    return true;
}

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
        : ioc(ioc_), timer(ioc_), state(std::move(state_)), mode(mode_), stop(std::move(stop_)) {}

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
            drainSignals(*state);
        } else {
            drainSignals(*state);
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
        if (drainSignals(*state)) {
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
    std::shared_ptr<SharedState> state;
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

void init_web_sockets(std::stop_token stop, int cpu) {
    pin_thread_to_cpu(cpu);
    const WebSocketServer::Config config = WebSocketServer::config();

    net::io_context ioc(1);
    auto state = std::make_shared<SharedState>();

    beast::error_code ec;
    const auto address = net::ip::make_address(config.address, ec);
    const tcp::endpoint endpoint(ec ? net::ip::address(net::ip::address_v4::any()) : address,
                                 static_cast<unsigned short>(config.port));
    auto listener = std::make_shared<Listener>(ioc, endpoint, state);
    listener->do_accept();

    // The context runs until the stop request stops it, whether or not
    // anything is pending.
    auto work = net::make_work_guard(ioc);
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
    for (const auto& session : state->takeAll()) session->close();
    ioc.run_for(kCloseGrace);
}
