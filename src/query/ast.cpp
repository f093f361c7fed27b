/*
 * Turns constraint codes into their SQL words and echoes two parsed statements to standard output,
 * flushing after each print.
 */
#include "base/ast.hpp"

#include <iostream>

#include "query/messages.hpp"

// Any code other than the four listed gives "UNKNOWN", so one call names a single constraint.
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

// Unlike the indicator echo, this one prints no column number.
void AddStrategyOnTableStatement::print() const {
    std::cout << QueryMessages::kEchoSymbol << symbol << QueryMessages::kEchoStrategyName << strategyName
              << QueryMessages::kEchoEnd;
    std::cout.flush();
}
