#pragma once
// Executors of the tick-table, indicator and strategy statements, and the
// registries of indicator and strategy kinds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ast.hpp"
#include "tick/indicators.hpp"
#include "tick/messages.hpp"

namespace HFT::InitalStorage {

// A stored definition file: its absolute path and its position among the
// regular files of the start-up scan of its folder.
struct Definition {
    std::string path;
    int64_t ordinal = 0;
};
using Definitions = std::unordered_map<std::string, Definition>;

// Known definitions by name (the file's stem), filled by the start-up scans of
// ./fastindicator and ./faststrategy and only read afterwards: a definition
// stored by a statement becomes known at the next start. Statement-thread
// state, like currentDatabase, and not annotated either (the LIST parser
// reads Indicators).
extern Definitions Indicators;
extern Definitions Strategy;

// Start-up scans; each answers whether its folder was there.
bool initialIndicatorLoad();
bool initialStrategyLoad();

}  // namespace HFT::InitalStorage

class TickTables {
public:
    // CREATE HFT TABLE: the table's catalog record and its symbol slot.
    static void generateHFTCreateStatement(const std::unique_ptr<CreateStatement>& statement);
};

class IndicatorHandler {
public:
    using Factory = std::function<FastIndicators::IndicatorEntry(
        HFT::SlotArray& storage, long ticks, HFT::TableColumn& slot, long column,
        std::vector<std::string>& args)>;
    using Registry = std::unordered_map<std::string, Factory>;

    // Indicator kinds by name; filled by registerBuiltins() at init.
    static Registry indicatorRegistry GUARDED_BY(statementThread);

    // Stores under `name` a factory of T instances taken from `pool`,
    // replacing an earlier registration of that name.
    template <typename T, std::size_t N>
    static void registerIndicator(Registry& registry, const std::string& name,
                                  HFT::InstancePool<T, N>& pool);
    // "sma" -> SMA from smaPool.
    static void registerAllIndicators(Registry& registry);
    static void registerBuiltins();

    // ADD HFT INDICATOR FROM FILE.
    static void parseIndicators(const std::unique_ptr<AddHftIndicatorStatement>& statement);
    // ADD INDICATOR.
    static void parsingAddIndicator(const std::unique_ptr<AddIndicatorOnTableStatement>& statement);
    // FETCH INDICATOR: the slot's indicator names with their positions.
    static std::string parsingFetchIndicatorStatement(
        const std::unique_ptr<FetchIndicatorStatement>& statement);
};

class StrategyHandler {
public:
    using Factory = std::function<FastStrategy::StrategyEntry(
        HFT::SlotArray& storage, long ticks, HFT::TableColumn& slot, std::vector<std::string>& args)>;
    using Registry = std::unordered_map<std::string, Factory>;

    // Strategy kinds by name; filled by registerBuiltins() at init.
    static Registry strategyRegistry GUARDED_BY(statementThread);

    template <typename T, std::size_t N>
    static void registerStrategy(Registry& registry, const std::string& name,
                                 HFT::InstancePool<T, N>& pool);
    // "basic" -> BASIC from basicPool, "again" -> AGAIN from againPool.
    static void registerAllStrategy(Registry& registry);
    static void registerBuiltins();

    // ADD STRATEGY FROM FILE.
    static void parseStrategy(const std::unique_ptr<AddHftStrategyStatement>& statement);
    // ENABLE STRATEGY.
    static void parsingAddStrategy(const std::unique_ptr<AddStrategyOnTableStatement>& statement);
};

// The record (an IndicatorEntry or a StrategyEntry) of an instance of kind
// T, wherever the instance lives.
template <typename Entry, typename T>
Entry recordOf(T* instance) {
    Entry entry;
    entry.state = 1;
    entry.instance = instance;
    entry.run = &T::run;
    entry.result = &T::get_result;
    entry.tag = -1;
    return entry;
}

// A replay's kinds: the built-in kinds with the same checks (T::prepare) and
// records, each instance kept alive by `keeper` (the replay's) instead of
// taken from a process-wide pool, so a replay never uses up the live pools
// and creates any number of instances. Strategies made here print nothing.
// Filled from the same list of built-ins as the live registries.
using InstanceKeeper = std::vector<std::shared_ptr<void>>;
IndicatorHandler::Registry sandboxIndicatorKinds(InstanceKeeper& keeper);
StrategyHandler::Registry sandboxStrategyKinds(InstanceKeeper& keeper);

// The factories check the arguments first (T::prepare raises), then take an
// instance: a failed creation leaves the pool as it was, and an exhausted
// pool refuses without creating anything.
template <typename T, std::size_t N>
void IndicatorHandler::registerIndicator(Registry& registry, const std::string& name,
                                         HFT::InstancePool<T, N>& pool) {
    registry[name] = [&pool, name](HFT::SlotArray& storage, long ticks, HFT::TableColumn& slot,
                                   long column, std::vector<std::string>& args)
                         REQUIRES(statementThread) {
        T ready = T::prepare(storage, ticks, slot, column, args);
        T* instance = pool.take();
        if (!instance) throw std::runtime_error(TickMessages::poolExhausted(name, N));
        *instance = std::move(ready);
        return recordOf<FastIndicators::IndicatorEntry>(instance);
    };
}

template <typename T, std::size_t N>
void StrategyHandler::registerStrategy(Registry& registry, const std::string& name,
                                       HFT::InstancePool<T, N>& pool) {
    registry[name] = [&pool, name](HFT::SlotArray& storage, long ticks, HFT::TableColumn& slot,
                                   std::vector<std::string>& args) REQUIRES(statementThread) {
        const T ready = T::prepare(storage, ticks, slot, args);
        T* instance = pool.take();
        if (!instance) throw std::runtime_error(TickMessages::poolExhausted(name, N));
        *instance = ready;
        T::created(*instance);
        return recordOf<FastStrategy::StrategyEntry>(instance);
    };
}
