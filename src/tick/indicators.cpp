// The built-in indicator and strategy kinds' preparation, their pools and
// the registries (their per-packet functions are inline, in indicators.hpp).

#include "tick/indicators.hpp"

#include <charconv>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "tick/messages.hpp"
#include "tick/tick_statements.hpp"

namespace HFT {

// Parses base-10 digits from the first character; trailing text is ignored, so "20abc" gives 20. A
// leading space or '+' yields nullopt, and so does a number past the int64 range, because
// from_chars reports result_out_of_range.
std::optional<int64_t> leadingInteger(const std::string& text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc()) return std::nullopt;
    return value;
}

int64_t positiveFirstArgument(const std::vector<std::string>& args) {
    // Empty args and an unparsable args[0] both become nullopt, so they throw the same message as
    // "0" or "-5".
    const std::optional<int64_t> value = args.empty() ? std::nullopt : leadingInteger(args[0]);
    if (!value || *value <= 0) throw std::runtime_error(TickMessages::kInvalidSmaParameter);
    return *value;
}

}  // namespace HFT

namespace FastIndicators {

HFT::InstancePool<SMA, 100> smaPool;

SMA SMA::prepare(HFT::SlotArray& storage, long ticks, HFT::TableColumn& slot, long column,
                 const std::vector<std::string>& args) {
    SMA sma;
    sma.window = HFT::positiveFirstArgument(args);
    // Checked before the allocation below, so an oversized window allocates nothing and throws
    // only the message.
    if (sma.window > kMaxWindow) throw std::runtime_error(TickMessages::smaWindowTooLarge(sma.window, kMaxWindow));
    // The trailing () value-initializes the history to zeros. shared_ptr<int64_t[]> frees it with
    // delete[]. When the factory copies this value into a pool instance, the copy shares this same
    // history.
    sma.samples = std::shared_ptr<int64_t[]>(new int64_t[static_cast<size_t>(sma.window)]());
    // The divisor for `window` is built once here, so get_result does no setup of its own once the
    // window is full.
    sma.byWindow = HFT::ExactDivisor(sma.window);
    sma.ticks = ticks;
    sma.column = column;
    // A column outside 0..kMaxColumns-1 leaves ring null. run then returns at once, and the result
    // stays 0 forever. For example, column -1 never samples.
    sma.ring = column >= 0 && column < HFT::kMaxColumns ? &slot.rings[column] : nullptr;
    sma.slot = &slot;
    sma.storage = &storage;
    return sma;
}

}  // namespace FastIndicators

namespace FastStrategy {

HFT::InstancePool<BASIC, 100> basicPool;
HFT::InstancePool<AGAIN, 100> againPool;

template <typename Kind>
Kind ThresholdStrategy<Kind>::prepare(HFT::SlotArray& storage, long ticks, HFT::TableColumn& slot,
                                      const std::vector<std::string>& args) {
    Kind strategy;
    // Strategies read only args[0], as their threshold; a "0" threshold is rejected just as a zero
    // SMA window is.
    strategy.threshold = HFT::positiveFirstArgument(args);
    strategy.ticks = ticks;
    strategy.slot = &slot;
    strategy.storage = &storage;
    return strategy;
}

template <typename Kind>
void ThresholdStrategy<Kind>::created(const Kind& instance) {
    std::cout << TickMessages::strategyThresholdSet(instance.threshold);
    // Flushed so the announcement appears at once, before any later output.
    std::cout.flush();
}

// Explicit instantiations: prepare and created are defined only in this file, so these lines emit
// them for BASIC and AGAIN.
template struct ThresholdStrategy<BASIC>;
template struct ThresholdStrategy<AGAIN>;

}  // namespace FastStrategy

IndicatorHandler::Registry IndicatorHandler::indicatorRegistry;
StrategyHandler::Registry StrategyHandler::strategyRegistry;

namespace {

// The built-in kinds, listed once: the live registries and a replay's kinds
// are both filled from here. `visit(name, pool)`; the pool's type names the kind.
template <typename Visit>
void forEachBuiltinIndicator(Visit&& visit) {
    visit("sma", FastIndicators::smaPool);
}
template <typename Visit>
void forEachBuiltinStrategy(Visit&& visit) {
    visit("basic", FastStrategy::basicPool);
    visit("again", FastStrategy::againPool);
}

// A replay's instance: allocated whole (aligned as the kind asks) and owned
// by the replay's keeper.
template <typename T>
T* kept(InstanceKeeper& keeper, T&& ready) {
    std::shared_ptr<T> instance(new T(std::move(ready)));
    keeper.push_back(instance);
    return instance.get();
}

}  // namespace

void IndicatorHandler::registerAllIndicators(Registry& registry) {
    // Live registrations are given the static pools, so live instances count against each pool's
    // 100.
    forEachBuiltinIndicator([&](const char* name, auto& pool) { registerIndicator(registry, name, pool); });
}

void StrategyHandler::registerAllStrategy(Registry& registry) {
    forEachBuiltinStrategy([&](const char* name, auto& pool) { registerStrategy(registry, name, pool); });
}

IndicatorHandler::Registry sandboxIndicatorKinds(InstanceKeeper& keeper) {
    IndicatorHandler::Registry kinds;
    forEachBuiltinIndicator([&](const char* name, auto& pool) {
        using T = typename std::remove_reference_t<decltype(pool)>::Instance;
        // Each maker captures keeper by reference, so the keeper must outlive the returned kinds.
        kinds[name] = [&keeper](HFT::SlotArray& storage, long ticks, HFT::TableColumn& slot, long column,
                                std::vector<std::string>& args) {
            // A replay instance is heap-allocated through kept and never taken from smaPool, so
            // replays leave the live pool's count unchanged.
            return recordOf<FastIndicators::IndicatorEntry>(kept(keeper, T::prepare(storage, ticks, slot, column, args)));
        };
    });
    return kinds;
}

StrategyHandler::Registry sandboxStrategyKinds(InstanceKeeper& keeper) {
    StrategyHandler::Registry kinds;
    forEachBuiltinStrategy([&](const char* name, auto& pool) {
        using T = typename std::remove_reference_t<decltype(pool)>::Instance;
        kinds[name] = [&keeper](HFT::SlotArray& storage, long ticks, HFT::TableColumn& slot,
                                std::vector<std::string>& args) {
            return recordOf<FastStrategy::StrategyEntry>(kept(keeper, T::prepare(storage, ticks, slot, args)));
        };
    });
    return kinds;
}

void IndicatorHandler::registerBuiltins() {
    // Registration runs under statementThread, the same capability that guards the pools' take.
    statementThread.assertHeld();  // entered from Kestrune::init
    registerAllIndicators(indicatorRegistry);
}

void StrategyHandler::registerBuiltins() {
    statementThread.assertHeld();  // entered from Kestrune::init
    registerAllStrategy(strategyRegistry);
}
