#pragma once
// The WebSocket server's diagnostic lines (standard error) and close reasons.
// Every text is part of the interface, kept byte for byte.

#include <cstddef>
#include <string>

namespace WsMessages {

// One line when accepting starts to fail, one when it works again; the
// failures in between are retried with a growing pause and not reported.
inline std::string acceptFailing(const std::string& reason) {
    return "WebSocket server: accepting a client failed: " + reason + "; retrying with a growing pause\n";
}
inline std::string acceptingAgain(size_t failures) {
    return "WebSocket server: accepting clients again after " + std::to_string(failures) + " failed accepts\n";
}

// A session closed by the server, and counted in FETCH FEED's clients_dropped.
inline std::string clientTooSlow(const std::string& peer, size_t waiting, size_t limit) {
    return "WebSocket server: closed client " + peer + " (1008): " + std::to_string(waiting) +
           " signals waiting, more than KRUNE_WS_MAX_PENDING=" + std::to_string(limit) + "\n";
}
inline std::string clientMessageTooBig(const std::string& peer, size_t limit) {
    return "WebSocket server: closed client " + peer + " (1009): it sent a message over " + std::to_string(limit) +
           " bytes\n";
}
inline std::string clientBrokeProtocol(const std::string& peer, unsigned code) {
    return "WebSocket server: closed client " + peer + " (" + std::to_string(code) +
           "): it sent a frame the protocol does not allow\n";
}
inline std::string clientSilent(const std::string& peer, long long seconds) {
    return "WebSocket server: dropped client " + peer + ": no answer to a ping for " + std::to_string(seconds) +
           " seconds\n";
}

// The reasons carried in the close frames.
inline constexpr const char* kTooSlowReason = "too slow: signals waiting over the limit";
inline constexpr const char* kTooBigReason = "message too big";

}  // namespace WsMessages
