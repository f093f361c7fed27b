#include "tick/replay_sandbox.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "tick/messages.hpp"
#include "tick/slot_attach.hpp"
#include "tick/slot_pipeline.hpp"

namespace HFT {

namespace {

// Records per chunk: two columns of it and every slot's hot lines fit in L2.
constexpr int64_t kChunkRecords = 4096;

// Identifies a combination's indicators: combinations that agree share a slot.
std::string indicatorsKey(const std::vector<IndicatorSetting>& indicators) {
    std::string key;
    for (const IndicatorSetting& setting : indicators) {
        key += kindName(setting.name) + '\x1f' + std::to_string(setting.column) + '\x1f' + std::to_string(setting.ticks);
        for (const std::string& arg : setting.args) key += '\x1f' + arg;
        key += '\x1e';
    }
    return key;
}

}  // namespace

// One private slot, with the combination and strategy position each of its
// strategies stands for.
struct ReplaySandbox::Slot {
    std::unique_ptr<TableColumn> slot;
    std::vector<std::pair<size_t, int32_t>> owners;  // by position in the slot
    std::vector<size_t> combinations;  // whose strategies are here
    bool recordsValues = false;  // the first slot of its indicator set, with values
    size_t valuesSlot = 0;  // that first slot
};

std::unique_ptr<TableColumn> ReplaySandbox::newSlot() const {
    auto slot = std::make_unique<TableColumn>();
    slot->columnCount.store(columns_, std::memory_order_relaxed);
    slot->hasTop.store(top_ ? 1 : 0, std::memory_order_relaxed);
    for (int64_t& word : slot->topOfBook) word = -1;  // as a configured live slot starts
    return slot;
}

ReplaySandbox::ReplaySandbox(int32_t columns, bool top, const std::vector<Attachments>& combinations,
                             bool keepSignals, bool keepValues)
    : columns_(columns), top_(top), keepSignals_(keepSignals), keepValues_(keepValues),
      indicatorKinds_(sandboxIndicatorKinds(keeper_)), strategyKinds_(sandboxStrategyKinds(keeper_)) {
    // The factories keep a back-reference to the slot array; the kinds never
    // read it, and nothing here touches the live slots.
    SlotArray& unread = symbolAccessArray;
    if (columns < 0 || columns > kMaxColumns) throw std::runtime_error(TickMessages::kTooManyColumns);

    // Each combination is first attached to a scratch slot of its own,
    // exactly as the statements would attach it to a live slot, so it is
    // refused with the live text at the live step.
    {
        InstanceKeeper scratchKeeper;
        const auto scratchIndicators = sandboxIndicatorKinds(scratchKeeper);
        const auto scratchStrategies = sandboxStrategyKinds(scratchKeeper);
        for (const Attachments& combination : combinations) {
            const std::unique_ptr<TableColumn> scratch = newSlot();
            for (IndicatorSetting setting : combination.indicators)
                attachIndicator(*scratch, kindName(setting.name), scratchIndicators, unread, setting.ticks, setting.column,
                                setting.args);
            for (StrategySetting setting : combination.strategies) {
                const std::string kind = kindName(setting.name);
                attachStrategy(*scratch, kind, kind, scratchStrategies, unread, setting.ticks, setting.args);
            }
            scratchKeeper.clear();
        }
    }

    results_.resize(combinations.size());
    std::map<std::string, std::vector<size_t>> groups;  // first slot index per indicator set
    for (size_t c = 0; c < combinations.size(); ++c) {
        const Attachments& combination = combinations[c];
        CombinationResult& result = results_[c];
        result.fired.assign(combination.strategies.size(), 0);
        for (const IndicatorSetting& setting : combination.indicators) result.indicatorNames.push_back(kindName(setting.name));

        // A slot of this indicator set with room for all the combination's
        // strategies (they stay on one slot, so its signals stay in order).
        std::vector<size_t>& candidates = groups[indicatorsKey(combination.indicators)];
        Slot* home = nullptr;
        for (size_t index : candidates) {
            const int64_t used = slots_[index].slot->strategyCount.load(std::memory_order_relaxed);
            if (used + static_cast<int64_t>(combination.strategies.size()) <= kMaxRecordsPerSlot) {
                home = &slots_[index];
                break;
            }
        }
        if (!home) {
            Slot fresh;
            fresh.slot = newSlot();
            for (IndicatorSetting setting : combination.indicators)
                attachIndicator(*fresh.slot, kindName(setting.name), indicatorKinds_, unread, setting.ticks, setting.column,
                                setting.args);
            fresh.recordsValues = keepValues_ && candidates.empty();
            fresh.valuesSlot = candidates.empty() ? slots_.size() : candidates.front();
            candidates.push_back(slots_.size());
            slots_.push_back(std::move(fresh));
            home = &slots_.back();
        }
        home->combinations.push_back(c);
        for (size_t k = 0; k < combination.strategies.size(); ++k) {
            StrategySetting setting = combination.strategies[k];
            const std::string kind = kindName(setting.name);
            attachStrategy(*home->slot, kind, std::to_string(c) + ':' + kind, strategyKinds_, unread, setting.ticks,
                           setting.args);
            home->owners.emplace_back(c, static_cast<int32_t>(k));
        }
    }
}

ReplaySandbox::~ReplaySandbox() = default;

void ReplaySandbox::run(const RecordedColumns& records, int64_t firstRecord) {
    // The columns' addresses in a local array the loop below reads from (the
    // vector's storage would be reloaded after every ring store).
    const int64_t* words[kMaxColumns + kTopWords];
    if (records.words.size() != static_cast<size_t>(columns_) + (top_ ? kTopWords : 0))
        throw std::invalid_argument(TickMessages::kReplayRecordShape);
    std::copy(records.words.begin(), records.words.end(), words);

    // The values after each record, per slot that keeps them (indicator-major).
    std::vector<LargePageVector<int64_t>> values(slots_.size());
    for (size_t s = 0; s < slots_.size(); ++s)
        if (slots_[s].recordsValues)
            values[s].resize(static_cast<size_t>(slots_[s].slot->indicatorCount.load() * records.count));

    // A single combination (a replay) may fire on every record: room for
    // that is reserved up front, as address space the signals fill page by
    // page, so the lists never move while they grow.
    if (keepSignals_ && results_.size() == 1) {
        const size_t most = static_cast<size_t>(records.count) * results_[0].fired.size();
        results_[0].signalRecords.reserve(results_[0].signalRecords.size() + most);
        results_[0].signalStrategies.reserve(results_[0].signalStrategies.size() + most);
    }
    for (int64_t begin = 0; begin < records.count; begin += kChunkRecords) {
        const int64_t end = std::min(records.count, begin + kChunkRecords);
        for (size_t s = 0; s < slots_.size(); ++s) {
            Slot& entry = slots_[s];
            TableColumn& slot = *entry.slot;
            const int64_t indicators = slot.indicatorCount.load(std::memory_order_relaxed);
            const int64_t strategies = slot.strategyCount.load(std::memory_order_relaxed);
            for (int64_t i = begin; i < end; ++i) {
                applyPacketValues(slot, columns_, top_, [&](int32_t w) { return words[w][i]; });
                if (entry.recordsValues)
                    for (int64_t p = 0; p < indicators; ++p)
                        values[s][static_cast<size_t>(p * records.count + i)] = slot.indicators[p].lastResult;
                for (int64_t p = 0; p < strategies; ++p) {
                    if (!strategyVerdict(slot, p)) continue;
                    const auto [combination, position] = entry.owners[static_cast<size_t>(p)];
                    CombinationResult& result = results_[combination];
                    ++result.fired[static_cast<size_t>(position)];
                    if (keepSignals_) {
                        result.signalRecords.push_back(firstRecord + i);
                        result.signalStrategies.push_back(position);
                    }
                }
            }
        }
    }

    for (size_t s = 0; s < slots_.size(); ++s) {
        const TableColumn& slot = *slots_[s].slot;
        const int64_t indicators = slot.indicatorCount.load(std::memory_order_relaxed);
        for (size_t c : slots_[s].combinations) {
            CombinationResult& result = results_[c];
            result.finalValues.resize(static_cast<size_t>(indicators));
            for (int64_t p = 0; p < indicators; ++p) result.finalValues[static_cast<size_t>(p)] = slot.indicators[p].lastResult;
        }
    }
    // Every slot of an indicator set holds the same values; the set's first
    // slot kept them.
    if (keepValues_)
        for (const Slot& entry : slots_)
            for (size_t c : entry.combinations) results_[c].values = values[entry.valuesSlot];
}

std::vector<CombinationResult>& ReplaySandbox::results() { return results_; }

}  // namespace HFT
