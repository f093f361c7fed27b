#pragma once
// The WebSocket broadcast server: every signal the strategy parser queues in
// web_socket_queue goes, as a short text message, to every connected client.
//
// One thread (init_web_sockets) runs one I/O context holding the listener,
// the sessions and the drain of the queue. The queue is drained either by a
// timer every millisecond (FlushMode::Tick) or as soon as the strategy parser
// queues a signal (FlushMode::Immediate: the parser's hook posts a drain onto
// the I/O context). Clients subscribe to nothing and what they send is read
// and discarded. docs/architecture.md has the threads, strands and queues.

#include <cstdint>
#include <stop_token>
#include <string>

enum class FlushMode { Tick, Immediate };

namespace WebSocketServer {

// Where the server listens and how it drains the queue; set by
// Kestrune::init before the workers start, read once by the server thread.
struct Config {
    std::string address = "0.0.0.0";
    int port = 6969;
    FlushMode flush = FlushMode::Tick;
};
void setConfig(const Config& config);
const Config& config();

// The text sent for one signal: the slot number and the strategy position,
// each in decimal, right-aligned and '0'-padded to width 4 (a longer number
// is written in full), then "True". Slot 7, position 0: "00070000True".
std::string signalText(int64_t symbol, int64_t strategyPosition);

}  // namespace WebSocketServer

// The server thread: pins itself to `cpu`, listens, drains web_socket_queue
// and broadcasts until `stop` is requested, then closes the listener and the
// sessions and returns.
void init_web_sockets(std::stop_token stop, int cpu);
