// Stand-in for the APPLY WEBSOCKET executor until the WebSocket server lands:
// it fails, so the statement is never reported as having succeeded.

#include "ws/websocket_handler.hpp"

#include <stdexcept>

void WebSocketHandler::handleWebsocket(const std::unique_ptr<WebSocketCommand>&) {
    throw std::runtime_error("not implemented yet");
}
