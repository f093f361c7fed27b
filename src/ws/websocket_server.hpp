#pragma once
// The WebSocket broadcast server: every signal the strategy parser queues in
// web_socket_queue goes, as a short text message, to every connected client.
//
// One thread (init_web_sockets) runs one I/O context holding the listener,
// the sessions and the drain of the queue. The queue is drained either by a
// timer every millisecond (FlushMode::Tick) or as soon as the strategy parser
// queues a signal (FlushMode::Immediate: the parser's hook posts a drain onto
// the I/O context). Each drain frames its signals once, into one buffer, and
// every session appends that buffer to what it is sending and writes it with
// one call. A session that has more than `maxPending` messages waiting is
// closed (1008) and counted in NetFeed::clientsDropped; one that sends a
// message over 4 KiB is closed (1009) and counted too. Clients subscribe to
// nothing and what they send is read and discarded. docs/architecture.md has
// the threads, queues and the drain.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

enum class FlushMode { Tick, Immediate };

namespace boost::asio {
class io_context;
}

namespace WebSocketServer {

// Where the server listens, how it drains the queue and how many messages
// a session may have waiting; set by Kestrune::init before the workers
// start, read once by the server thread.
struct Config {
    std::string address = "0.0.0.0";
    int port = 6969;
    FlushMode flush = FlushMode::Tick;
    size_t maxPending = 65536;
};
void setConfig(const Config& config);
const Config& config();

// The text sent for one signal: the slot number and the strategy position,
// each in decimal, right-aligned and '0'-padded to width 4 (a longer number
// is written in full), then "True". Slot 7, position 0: "00070000True".
std::string signalText(int64_t symbol, int64_t strategyPosition);

// A TCP socket listening on the configured address and port, or -1 with
// `failure` saying which step failed and why. Kestrune::init opens it before
// it returns, so a port that cannot be bound fails init() and a client that
// connects once init() has returned waits in the backlog.
int openListener(std::string& failure);
// The same for any IPv4 address and port (the console's listener).
int openTcpListener(const std::string& address, int port, std::string& failure);

// Another service that runs on the server's thread and I/O context (the
// console), so it costs the signal path no thread of its own. Set by
// Kestrune::init before the workers start; each function may be null.
// `start` runs once the context exists, before it runs; `stop` once the stop
// request has stopped it, before the close grace, so the guest's connections
// close with the signal clients'; `signalDrained` for each signal a drain
// takes from web_socket_queue, before it is sent.
struct Guest {
    void (*start)(boost::asio::io_context&) = nullptr;
    void (*stop)() = nullptr;
    void (*signalDrained)(int64_t symbol, int64_t strategyPosition) = nullptr;
};
void setGuest(const Guest& guest);

}  // namespace WebSocketServer

// The server thread: pins itself to `cpu`, accepts on `listener` (from
// openListener; the thread owns and closes it), drains web_socket_queue and
// broadcasts until `stop` is requested, then closes the listener and the
// sessions and returns.
void init_web_sockets(std::stop_token stop, int cpu, int listener);
