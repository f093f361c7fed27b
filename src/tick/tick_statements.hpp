#pragma once
// Executors of the tick-table, indicator and strategy statements.

#include <map>
#include <memory>
#include <string>

#include "query/ast.hpp"

namespace HFT::InitalStorage {
// Known indicator definitions: name -> definition file path.
extern std::map<std::string, std::string> Indicators;
void initialIndicatorLoad();
void initialStrategyLoad();
}  // namespace HFT::InitalStorage

class TickTables {
public:
    // CREATE HFT TABLE: the table's catalog record and its symbol slot.
    static void generateHFTCreateStatement(const std::unique_ptr<CreateStatement>& statement);
};

class IndicatorHandler {
public:
    static void parseIndicators(const std::unique_ptr<AddHftIndicatorStatement>& statement);
    static void parsingAddIndicator(const std::unique_ptr<AddIndicatorOnTableStatement>& statement);
    static std::string parsingFetchIndicatorStatement(
        const std::unique_ptr<FetchIndicatorStatement>& statement);
    // Registers the built-in indicators ("sma").
    static void registerBuiltins();
};

class StrategyHandler {
public:
    static void parseStrategy(const std::unique_ptr<AddHftStrategyStatement>& statement);
    static void parsingAddStrategy(const std::unique_ptr<AddStrategyOnTableStatement>& statement);
    // Registers the built-in strategies ("basic", "again").
    static void registerBuiltins();
};
