#pragma once
// The console's connection counts (server thread only: every handler that
// changes them runs there). GET /api/console reports them.

#include <cstdint>

namespace Console {

struct Counters {
    int64_t connections = 0;  // open now, HTTP and live
    int64_t live = 0;         // of those, /api/live WebSockets
    int64_t refused = 0;      // requests and connections refused (cap, size, method, path, host)
};
Counters& counters();

}  // namespace Console
