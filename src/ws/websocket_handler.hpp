#pragma once
// APPLY WEBSOCKET: records the URL given for a strategy name. The map is kept
// for the life of the process and is not stored; the broadcast does not
// depend on it (every client receives every signal).
#include <memory>
#include <string>
#include <unordered_map>

#include "catalog/global.hpp"
#include "base/ast.hpp"

class WebSocketHandler {
public:
    // Stores the statement's URL under its strategy name, replacing an
    // earlier URL of that name.
    static void handleWebsocket(const std::unique_ptr<WebSocketCommand>& statement);

    static std::unordered_map<std::string, std::string> webSocketUrlMap GUARDED_BY(statementThread);
};
