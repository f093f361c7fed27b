#pragma once
// Replaying recorded ticks through indicators and strategies, away from the
// live engine: each replay owns its slots (HFT::TableColumn objects of its
// own, not in symbolAccessArray), its instances (not from the live pools) and
// its results. It runs the live per-packet functions on them
// (tick/slot_pipeline.hpp) and attaches through the live checks
// (tick/slot_attach.hpp), so a replayed signal is the live one and a refused
// argument is refused with the live text. It needs no init(), and touches no
// live slot, queue, counter or client.
//
// Several combinations of attachments (a parameter sweep) run in one pass
// over the records. Combinations whose indicators are the same share a slot:
// their strategies are attached to it side by side, each reading the slot's
// first indicator as it would on a slot of its own, so the indicators run
// once per record for all of them. The records are taken a chunk at a time
// and each slot runs through the chunk in turn, so a chunk's values stay in
// the cache while every slot reads them.
//
// Not thread-safe: one thread builds and runs a sandbox (the caller's; the
// binding lets the interpreter lock go only around `run`).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tick/large_page_allocator.hpp"
#include "tick/slot.hpp"
#include "tick/tick_statements.hpp"

namespace HFT {

// As ADD INDICATOR: kind, arguments, column position, sampling interval.
struct IndicatorSetting {
    std::string name;
    std::vector<std::string> args;
    int64_t column = 0;
    int64_t ticks = 1;
};
// As ENABLE STRATEGY: kind, arguments, decision interval.
struct StrategySetting {
    std::string name;
    std::vector<std::string> args;
    int64_t ticks = 1;
};
// One combination: what one live slot would have attached, in order.
struct Attachments {
    std::vector<IndicatorSetting> indicators;
    std::vector<StrategySetting> strategies;
};

// The recorded records, column-wise: `words[w][i]` is word w of record i,
// the `columns` values first, then the four top-of-book words when `top`.
struct RecordedColumns {
    std::vector<const int64_t*> words;
    int64_t count = 0;
};

struct CombinationResult {
    // The fired signals in the order the live engine sends them: by record,
    // then by strategy position. Record numbers count from `firstRecord`.
    LargePageVector<int64_t> signalRecords;
    LargePageVector<int32_t> signalStrategies;
    std::vector<int64_t> fired;  // per strategy position
    std::vector<std::string> indicatorNames;  // by position
    std::vector<int64_t> finalValues;  // each indicator's result after the last record
    // With values: indicator p's result after record i at p * count + i.
    LargePageVector<int64_t> values;
};

class ReplaySandbox {
public:
    // Builds a slot of `columns` columns (with top-of-book words when `top`)
    // per combination, attaching as the statements do: a refused attachment
    // raises the live text (std::runtime_error) and builds nothing.
    ReplaySandbox(int32_t columns, bool top, const std::vector<Attachments>& combinations, bool keepSignals,
                  bool keepValues);
    ~ReplaySandbox();
    ReplaySandbox(const ReplaySandbox&) = delete;
    ReplaySandbox& operator=(const ReplaySandbox&) = delete;

    // Runs the records through every combination, in record order. May be
    // called again for records that follow (the values are then the last
    // call's).
    void run(const RecordedColumns& records, int64_t firstRecord);
    // After run: each combination's signals, counts and indicator values.
    std::vector<CombinationResult>& results();

private:
    struct Slot;
    std::unique_ptr<TableColumn> newSlot() const;

    int32_t columns_;
    bool top_;
    bool keepSignals_;
    bool keepValues_;
    InstanceKeeper keeper_;
    IndicatorHandler::Registry indicatorKinds_;
    StrategyHandler::Registry strategyKinds_;
    std::vector<Slot> slots_;
    std::vector<CombinationResult> results_;
};

}  // namespace HFT
