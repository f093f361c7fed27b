#pragma once
// The per-packet work on one slot, in one place for the live packet parser
// (NetFeed::process_packet, on HFT::symbolAccessArray's slots) and for a
// replay (tick/replay_sandbox.hpp, on slots of its own): the column values
// into the rings, the top-of-book words, then every indicator in position
// order; afterwards each strategy's verdict in position order. Because both
// run these functions, a replayed signal is the signal the live engine fires
// for the same values.
//
// Inline: the packet parser's loop compiles to what it was when this lived
// in process_packet. A record of a built-in kind has its functions called
// by name (the same functions its pointers hold), so they are inlined here;
// any other record is called through its pointers. Called on the slot's one
// writer thread (the packet parser for a live slot, the replay's thread for
// a private one).

#include <cstdint>

#include "tick/indicators.hpp"
#include "tick/slot.hpp"

namespace HFT {

// Runs an indicator record and returns its result.
inline int64_t runIndicator(FastIndicators::IndicatorEntry& entry) {
    if (entry.run == &FastIndicators::SMA::run && entry.result == &FastIndicators::SMA::get_result) {
        FastIndicators::SMA::run(entry.instance);
        return FastIndicators::SMA::get_result(entry.instance);
    }
    entry.run(entry.instance);
    return entry.result(entry.instance);
}

// Applies one packet's words: `word(i)` is column i's value for i below
// `columns`, then the four top-of-book words when `top`. Stores each
// indicator's result in its record's `lastResult`.
template <typename Word>
inline void applyPacketValues(TableColumn& slot, int32_t columns, bool top, Word&& word) {
    for (int32_t i = 0; i < columns; ++i) slot.rings[i].write(word(i));
    if (top) {
        int64_t* history = slot.topHistory[slot.applied & (kRingSize - 1)];
        for (int j = 0; j < kTopWords; ++j) {
            const int64_t value = word(columns + j);
            storeRelaxed(slot.topOfBook[j], value);
            storeRelaxed(history[j], value);
        }
    }
    storeRelaxed(slot.applied, slot.applied + 1);

    const int64_t indicators = slot.indicatorCount.load(std::memory_order_acquire);
    for (int64_t p = 0; p < indicators; ++p) {
        FastIndicators::IndicatorEntry& entry = slot.indicators[p];
        storeRelaxed(entry.lastResult, runIndicator(entry));
    }
}

// The verdict of the strategy at `position` for the packet just applied
// (called once per packet and strategy: it advances the strategy's count).
inline bool strategyVerdict(TableColumn& slot, int64_t position) {
    FastStrategy::StrategyEntry& entry = slot.strategies[position];
    if (entry.result == &FastStrategy::BASIC::get_result) return FastStrategy::BASIC::get_result(entry.instance);
    if (entry.result == &FastStrategy::AGAIN::get_result) return FastStrategy::AGAIN::get_result(entry.instance);
    return entry.result(entry.instance);
}

}  // namespace HFT
