#pragma once
#include <memory>

#include "query/ast.hpp"

class WebSocketHandler {
public:
    static void handleWebsocket(const std::unique_ptr<WebSocketCommand>& statement);
};
