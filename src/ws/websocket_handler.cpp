// Stand-in for the APPLY WEBSOCKET executor until the WebSocket server lands:
// it fails, so the statement is never reported as having succeeded.

#include "ws/websocket_handler.hpp"

#include <stdexcept>

#include "tick/messages.hpp"

void WebSocketHandler::handleWebsocket(const std::unique_ptr<WebSocketCommand>&) {
    throw std::runtime_error(TickMessages::kNotImplemented);
}
