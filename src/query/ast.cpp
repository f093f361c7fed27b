#include "query/ast.hpp"

#include <iostream>

#include "query/messages.hpp"

LogicalExpression::~LogicalExpression() {
    auto isLogical = [](const std::unique_ptr<Expression>& e) { return e && e->getType() == NodeType::LogicalExpression; };
    if (!isLogical(left) && !isLogical(right)) return;
    // Each logical node's children are detached before the node dies, so a
    // chain comes apart in this loop; only parenthesized groups (whose depth
    // the parser limits) still nest destructor calls.
    std::vector<std::unique_ptr<Expression>> pending;
    pending.push_back(std::move(left));
    pending.push_back(std::move(right));
    while (!pending.empty()) {
        std::unique_ptr<Expression> node = std::move(pending.back());
        pending.pop_back();
        if (isLogical(node)) {
            auto& logical = static_cast<LogicalExpression&>(*node);
            pending.push_back(std::move(logical.left));
            pending.push_back(std::move(logical.right));
        }
    }
}

std::string constraintToString(int32_t constraint) {
    switch (constraint) {
        case NOT_NULL_CONSTRAINT: return "NOT NULL";
        case PRIMARY_KEY_CONSTRAINT: return "PRIMARY KEY";
        case UNIQUE_CONSTRAINT: return "UNIQUE";
        case AUTO_INCREMENT_CONSTRAINT: return "AUTO_INCREMENT";
        default: return "UNKNOWN";
    }
}

void AddIndicatorOnTableStatement::print() const {
    std::cout << QueryMessages::kEchoColumnNo << columnNo << QueryMessages::kEchoSymbol << symbol
              << QueryMessages::kEchoIndicatorName << indicatorName << QueryMessages::kEchoEnd;
    std::cout.flush();
}

void AddStrategyOnTableStatement::print() const {
    std::cout << QueryMessages::kEchoSymbol << symbol << QueryMessages::kEchoStrategyName << strategyName
              << QueryMessages::kEchoEnd;
    std::cout.flush();
}
