#pragma once
// The indicator and strategy kinds that run on the packet parser thread, and
// the fixed pools their instances come from.
//
// Every instance lives in a pool of 100, statically allocated and 64-byte
// aligned, handed out in order by the factories (statement thread) and never
// returned. A slot holds plain records of function pointers to its instances
// (slot.hpp), so a packet costs one indirect call per record and no
// allocation, lock or lookup by name. Once its record is published, an
// instance is touched by the packet parser thread only.
//
// The kinds' per-packet functions (`run`, `get_result`) are defined inline
// below, so the per-packet pipeline (slot_pipeline.hpp) can call a built-in
// kind's function directly and the compiler inline it. Arithmetic on column
// values wraps around in 64 bits (it is done on the unsigned
// representation): the values come from the network and may be anything,
// and the hot path must not depend on them staying small.
//
// Each kind has a `prepare` step that checks the statement's arguments and
// builds the instance's value without touching a pool: a creation that fails
// takes nothing from the pool. The factories (tick_statements.hpp) call it,
// then take an instance and copy the value in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/global.hpp"
#include "base/thread_annotations.hpp"
#include "tick/exact_divisor.hpp"
#include "tick/slot.hpp"

namespace HFT {

using SlotArray = std::array<TableColumn, kSlotCount>;

// A fixed pool of N instances of T, handed out in order and never returned.
template <typename T, std::size_t N>
class InstancePool {
    static_assert(alignof(T) >= 64, "instances must not share a cache line");

public:
    using Instance = T;
    static constexpr std::size_t capacity = N;

    // The next unused instance; nullptr once all N are out.
    T* take() REQUIRES(statementThread) {
        if (handedOut_ >= N) return nullptr;
        return &instances_[handedOut_++];
    }
    std::size_t handedOut() const REQUIRES_SHARED(statementThread) { return handedOut_; }

private:
    T instances_[N];
    std::size_t handedOut_ GUARDED_BY(statementThread) = 0;
};

// The leading base-10 integer of `text`, read from its first character
// (whatever follows the digits is ignored); nullopt when the text does not
// start with a number or the number does not fit 64 bits.
std::optional<int64_t> leadingInteger(const std::string& text);

// args[0] as a number greater than 0, or "Invalid SMA parameter" (the text
// both indicator and strategy kinds raise).
int64_t positiveFirstArgument(const std::vector<std::string>& args);

inline int64_t wrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrappingSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// One more update; true when it is the ticks-th since the last decision (the
// counter then starts again). With ticks <= 0 it never is.
inline bool countTick(int64_t& tickCounter, int64_t ticks) {
    tickCounter = wrappingAdd(tickCounter, 1);
    if (tickCounter != ticks) return false;
    tickCounter = 0;
    return true;
}

}  // namespace HFT

namespace FastIndicators {

// Simple moving average of one column: the mean of the newest `window`
// samples, a sample being taken every `ticks`-th update of the slot. The
// samples are kept in the instance's own history of `window` values,
// allocated when it is created (never on the packet path), so the average is
// exact for any window up to kMaxWindow whatever `ticks` is.
struct alignas(64) SMA {
    static constexpr int64_t kMaxWindow = 100000;

    int64_t sum = 0;          // of the samples in the window
    int64_t ticks = 0;        // sample every ticks-th update (never when <= 0)
    int64_t tickCounter = 0;  // updates since the last sample
    int64_t window = 1;       // samples averaged
    int64_t filled = 0;       // samples taken so far, capped at window
    int64_t next = 0;         // where the next sample goes in `samples`
    int64_t column = -1;      // the column read
    HFT::ColumnRing* ring = nullptr;  // that column's ring; null outside 0..15
    // The newest `window` samples, oldest at `next` once filled.
    std::shared_ptr<int64_t[]> samples;
    // Divides by `window`: the result once the window is full.
    HFT::ExactDivisor byWindow{1};
    // Back-references from the factory call; not read by run or get_result.
    HFT::TableColumn* slot = nullptr;
    HFT::SlotArray* storage = nullptr;

    // Checks the arguments ("Invalid SMA parameter", a window over
    // kMaxWindow) and builds the instance with its sample history.
    static SMA prepare(HFT::SlotArray& storage, long ticks, HFT::TableColumn& slot, long column,
                       const std::vector<std::string>& args);
    // Takes a sample when the update is the ticks-th since the last one.
    static void run(void* instance);
    // sum / min(window, filled), truncated toward zero; 0 before any sample.
    static int64_t get_result(void* instance);
};

extern HFT::InstancePool<SMA, 100> smaPool;

inline void SMA::run(void* instance) {
    SMA& sma = *static_cast<SMA*>(instance);
    if (!sma.ring || !HFT::countTick(sma.tickCounter, sma.ticks)) return;
    const int64_t value = sma.ring->newest(0);
    int64_t& slotInHistory = sma.samples[sma.next];
    if (sma.filled < sma.window)
        ++sma.filled;
    else
        sma.sum = HFT::wrappingSub(sma.sum, slotInHistory);  // the sample `window` samples back
    slotInHistory = value;
    sma.sum = HFT::wrappingAdd(sma.sum, value);
    if (++sma.next == sma.window) sma.next = 0;
}

inline int64_t SMA::get_result(void* instance) {
    const SMA& sma = *static_cast<const SMA*>(instance);
    if (sma.filled >= sma.window) return sma.byWindow.divide(sma.sum);
    return sma.filled == 0 ? 0 : sma.sum / sma.filled;
}

}  // namespace FastIndicators

namespace FastStrategy {

// Fires when the slot's first indicator is above `threshold`, deciding on
// every `ticks`-th update. BASIC and AGAIN behave alike and differ only in
// their pools.
template <typename Kind>
struct alignas(64) ThresholdStrategy {
    int64_t ticks = 0;        // decide every ticks-th update (never when <= 0)
    int64_t tickCounter = 0;  // updates since the last decision
    int64_t threshold = 1;
    HFT::TableColumn* slot = nullptr;  // whose indicator at position 0 is read
    HFT::SlotArray* storage = nullptr;  // back-reference, not read

    // Checks the arguments ("Invalid SMA parameter") and builds the instance.
    static Kind prepare(HFT::SlotArray& storage, long ticks, HFT::TableColumn& slot,
                        const std::vector<std::string>& args);
    // Called once the instance is in its pool: announces the threshold.
    static void created(const Kind& instance);
    static void run(void*) {}
    static bool get_result(void* instance);
};

struct alignas(64) BASIC : ThresholdStrategy<BASIC> {};
struct alignas(64) AGAIN : ThresholdStrategy<AGAIN> {};

extern HFT::InstancePool<BASIC, 100> basicPool;
extern HFT::InstancePool<AGAIN, 100> againPool;

template <typename Kind>
inline bool ThresholdStrategy<Kind>::get_result(void* instance) {
    Kind& strategy = *static_cast<Kind*>(instance);
    if (!HFT::countTick(strategy.tickCounter, strategy.ticks)) return false;
    // Always the first indicator added to the slot, as the packet just left
    // it: its `lastResult`, stored after its run (and at its attachment), is
    // its result, read without a second call (the SMA's result divides).
    HFT::TableColumn& slot = *strategy.slot;
    if (slot.indicatorCount.load(std::memory_order_acquire) == 0) return false;
    return HFT::loadRelaxed(slot.indicators[0].lastResult) > strategy.threshold;
}

}  // namespace FastStrategy
