#pragma once
// The console: a read-only HTTP server for a browser page that draws the
// slots, their ticks, indicator values and signals, the feed counters, the
// streams and the order books as they change.
//
// It runs on the WebSocket server's thread and I/O context (a guest of that
// server, ws/websocket_server.hpp), so it takes no thread and no CPU of its
// own; its handlers copy a few kilobytes and return, between two drains of
// the signal queue. It never runs a statement and never takes a lock a
// statement holds: names come from the published Directory, ticks and
// values from the tick layer's torn-row-free copies, books from
// orderBookJson under the slot's own lock (held for one copy).
//
// Served: GET / and the embedded files; GET /api/slots, /api/feed,
// /api/streams, /api/console, /api/ticks?slot=N, /api/values?slot=N,
// /api/book?slot=N (JSON); and a WebSocket at /api/live?slot=N that sends
// one update at most every 100 ms. Refused (and counted): any method but GET
// and the upgrade (405), a request body, headers over 8 KiB (431), a path
// with "..", "%" or a character outside [A-Za-z0-9/._?=&-] (400), a Host
// that is not an address or localhost and a WebSocket Origin other than
// the page's own (403), connections beyond 32 at once or live clients
// beyond 8 (503). Every response carries a Content-Security-Policy that
// allows only the console's own scripts, styles and connections.

#include <string>

namespace Console {

struct Config {
    std::string address = "127.0.0.1";
    int port = 6970;  // 0: off
};

// Binds the console's listener (as init() binds the other ports): a socket,
// or -1 with `failure` saying why.
int openListener(const Config& config, std::string& failure);

// Hands the server its listener and makes it a guest of the WebSocket
// server, which starts it on its thread. Before the workers start.
void install(int listener);

}  // namespace Console
