#include "query/ast.hpp"

#include <iostream>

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
    std::cout << "the column no is " << columnNo << " the symbol is " << symbol
              << " the indicator name is path is " << indicatorName << " \n\n";
    std::cout.flush();
}

void AddStrategyOnTableStatement::print() const {
    std::cout << " the symbol is " << symbol << " the strategy name is path is " << strategyName
              << " \n\n";
    std::cout.flush();
}
