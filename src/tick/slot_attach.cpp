/*
 * Lowers kind names, checks a column number against a slot's shape, and installs an indicator or
 * strategy record at the slot's next position. All checks run before the factory is called and
 * before the slot is written, so a refused attachment leaves the slot as it was. The count is
 * stored last with release ordering, after the record and its name maps, so a reader that loads it
 * with acquire sees a finished record.
 */
#include "tick/slot_attach.hpp"

#include <atomic>
#include <stdexcept>

#include "tick/messages.hpp"

namespace HFT {

std::string kindName(std::string name) {
    // Only ASCII A to Z change; "EMA_Fast" becomes "ema_fast".
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

void requireColumn(const TableColumn& slot, int64_t column) {
    const int64_t columns = slot.columnCount.load(std::memory_order_relaxed);
    // A slot of 3 columns accepts 0, 1 and 2; a column of 3 or -1 is refused.
    if (column < 0 || column >= columns) throw std::runtime_error(TickMessages::tooFewColumns(columns, column));
}

void attachIndicator(TableColumn& slot, const std::string& name, const IndicatorHandler::Registry& registry,
                     SlotArray& storage, long ticks, long column, std::vector<std::string>& args) {
    requireColumn(slot, column);
    if (slot.indicatorPositions.count(name)) throw std::runtime_error(TickMessages::alreadyAttached(name));
    // The attaching thread is the count's only writer.
    const int64_t position = slot.indicatorCount.load(std::memory_order_relaxed);
    // One of the 128 records stays unused, so position 127 is refused.
    if (position >= kMaxRecordsPerSlot) throw std::runtime_error(TickMessages::kRecordLimit);
    const auto factory = registry.find(name);
    if (factory == registry.end()) throw std::runtime_error(TickMessages::indicatorNotRegistered(name));

    FastIndicators::IndicatorEntry entry = factory->second(storage, ticks, slot, column, args);
    // Seeds lastResult from the new instance, so FETCH VALUES reads a defined value before the
    // first packet.
    entry.lastResult = entry.result(entry.instance);
    slot.indicators[position] = entry;
    slot.indicatorPositions[name] = position;
    slot.indicatorCount.store(position + 1, std::memory_order_release);
}

void attachStrategy(TableColumn& slot, const std::string& kind, const std::string& label,
                    const StrategyHandler::Registry& registry, SlotArray& storage, long ticks,
                    std::vector<std::string>& args) {
    // Duplicates are found by label, not kind, so a sweep can attach one kind several times under
    // distinct labels.
    if (slot.strategyPositions.count(label)) throw std::runtime_error(TickMessages::alreadyAttached(label));
    const int64_t position = slot.strategyCount.load(std::memory_order_relaxed);
    if (position >= kMaxRecordsPerSlot) throw std::runtime_error(TickMessages::kRecordLimit);
    const auto factory = registry.find(kind);
    if (factory == registry.end()) throw std::runtime_error(TickMessages::strategyNotRegistered(kind));

    const FastStrategy::StrategyEntry entry = factory->second(storage, ticks, slot, args);
    slot.strategies[position] = entry;
    slot.strategyPositions[label] = position;
    // Maps the position back to its label.
    slot.strategyNames[position] = label;
    slot.strategyCount.store(position + 1, std::memory_order_release);
}

}  // namespace HFT
