#pragma once
// Engine settings, read from the environment when Kestrune::init runs.
#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "tick/worker_placement.hpp"  // RealtimeMode, PollMode
#include "ws/websocket_server.hpp"    // FlushMode


struct Settings {
    std::string udpAddress = "0.0.0.0";
    int udpPort = 9090;
    std::string wsAddress = "0.0.0.0";
    int wsPort = 6969;
    // KRUNE_WS_FLUSH: the WebSocket server drains its queue every millisecond
    // (tick) or as soon as a signal is queued (immediate).
    FlushMode wsFlush = FlushMode::Tick;
    // KRUNE_WS_MAX_PENDING: signal messages a WebSocket client may have
    // waiting to be sent before it is closed (1008) as too slow.
    size_t wsMaxPending = 65536;
    // KRUNE_CONSOLE_ADDRESS / KRUNE_CONSOLE_PORT: the browser console,
    // loopback only unless asked; port 0 turns it off.
    std::string consoleAddress = "127.0.0.1";
    int consolePort = 6970;
    std::string binanceStreamHost = "stream.binance.com";
    int binanceStreamPort = 9443;
    std::string binanceRestHost = "api.binance.com";
    int binanceRestPort = 443;
    std::optional<std::string> caFile;  // unset: the platform's trust store
    // KRUNE_STREAM_IDLE_SECONDS: an exchange stream with no frame for this
    // long is closed and connected again.
    int streamIdleSeconds = 30;
    std::array<int, 5> cpus{0, 1, 2, 3, 4};
    RealtimeMode realtime = RealtimeMode::Auto;
    PollMode poll = PollMode::Auto;
    // KRUNE_UDP_RCVBUF: the feed socket's receive buffer in bytes.
    int udpReceiveBuffer = 4 * 1024 * 1024;
};

// Reads every KRUNE_* variable; throws std::runtime_error naming the
// variable when a value is malformed.
Settings readSettingsFromEnvironment();

// The settings in force (defaults until init() has read the environment).
const Settings& engineSettings();
void setEngineSettings(const Settings& settings);
