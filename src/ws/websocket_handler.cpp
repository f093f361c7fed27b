/*
 * Maps each strategy name to its latest URL; the statement thread must be held, as assertHeld
 * asserts.
 */
#include "ws/websocket_handler.hpp"

std::unordered_map<std::string, std::string> WebSocketHandler::webSocketUrlMap;

void WebSocketHandler::handleWebsocket(const std::unique_ptr<WebSocketCommand>& statement) {
    statementThread.assertHeld();
    webSocketUrlMap[statement->strategyName] = statement->url;
}
