#pragma once
// The tick tables' store: 100 fixed symbol slots, one per symbol number,
// created at module load and never resized or freed. Nothing here allocates
// per tick: a slot's address is the array base plus symbol x slot size, and a
// column's history is a ring of 256 values indexed by masking.
//
// Who touches what (there is no lock on a slot):
// - The packet parser thread owns the hot fields: the rings, the top-of-book
//   words and their history, `sequence`, `applied`, `batchCounter`, each
//   record's instance state and `lastResult`. It is their only writer.
// - The statement thread configures a slot (CREATE HFT TABLE, the start-up
//   and USE load, ADD INDICATOR / ENABLE STRATEGY, ENABLE BATCH WRITING).
//   It writes a configuration field completely and then publishes with
//   release ordering: `symbol` last for the table's shape, `indicatorCount`
//   and `strategyCount` after their record, `batchTicks` after its writer.
//   The parser reads those with acquire ordering before using what they
//   cover.
// - Statements read the hot fields back (FETCH TICKS, FETCH VALUES) through
//   `sequence`, a per-slot sequence counter: odd while the parser is applying
//   a packet, even between packets. A reader copies what it needs and keeps
//   the copy only if the counter was the same even number before and after.
//   Every field both threads touch is read and written as a relaxed atomic
//   (std::atomic_ref on plain storage), so the copies never race; the
//   counter decides whether they belong to one packet.
// - The name maps are used by statements only.
// - The order books have their own lock (below).

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "book/market_data.hpp"
#include "base/thread_annotations.hpp"

namespace HFT {

inline constexpr int kSlotCount = 100;
inline constexpr int kMaxColumns = 16;
inline constexpr int kRingSize = 256;
inline constexpr int kTopWords = 4;
// Records per slot; one stays unused, so a slot holds at most 127 of each.
inline constexpr int kRecordCapacity = 128;
inline constexpr int kMaxRecordsPerSlot = kRecordCapacity - 1;

// Relaxed atomic access to a plain word that two threads touch (see above).
inline int64_t loadRelaxed(const int64_t& word) {
    return std::atomic_ref<int64_t>(const_cast<int64_t&>(word)).load(std::memory_order_relaxed);
}
inline void storeRelaxed(int64_t& word, int64_t value) {
    std::atomic_ref<int64_t>(word).store(value, std::memory_order_relaxed);
}

// One column's last 256 values. The newest is history[(writeIndex - 1) & 255];
// positions never written read 0.
struct alignas(64) ColumnRing {
    int64_t writeIndex = 0;
    int64_t history[kRingSize] = {};

    // Packet parser only.
    void write(int64_t value) {
        storeRelaxed(history[writeIndex & (kRingSize - 1)], value);
        storeRelaxed(writeIndex, (writeIndex + 1) & (kRingSize - 1));
    }
    // The k-th newest value (k = 0: the newest).
    int64_t newest(int64_t k = 0) const {
        const int64_t at = loadRelaxed(writeIndex);
        return loadRelaxed(history[static_cast<uint8_t>(at - 1 - k)]);
    }
};

}  // namespace HFT

namespace FastIndicators {

// One indicator attached to a slot: an instance in its pool and the two
// operations the packet parser calls on it.
struct alignas(64) IndicatorEntry {
    int64_t state = -1;  // 1 in a record made by a factory, -1 when empty
    void* instance = nullptr;
    void (*run)(void*) = nullptr;
    int64_t (*result)(void*) = nullptr;
    int64_t tag = -1;
    // The result after the newest packet, published for FETCH VALUES (the
    // statement thread must not call `result` while the parser runs `run`).
    // Written by the installing statement before the record is counted, then
    // by the packet parser only.
    int64_t lastResult = 0;
};

}  // namespace FastIndicators

namespace FastStrategy {

struct alignas(64) StrategyEntry {
    int64_t state = -1;
    void* instance = nullptr;
    void (*run)(void*) = nullptr;  // never called by the packet parser
    bool (*result)(void*) = nullptr;
    int64_t tag = -1;
};

}  // namespace FastStrategy

namespace HFT {

// One symbol slot.
struct alignas(64) TableColumn {
    int64_t precision[kMaxColumns] = {};
    int64_t topOfBook[kTopWords] = {};  // -1 x 4 once a table is configured
    std::atomic<int64_t> hasTop{0};
    std::atomic<int32_t> columnCount{0};
    // -1 while free. Written last when the slot is configured (release); the
    // packet parser reads it first (acquire).
    std::atomic<int32_t> symbol{-1};
    std::atomic<int64_t> indicatorCount{0};
    std::atomic<int64_t> strategyCount{0};
    FastIndicators::IndicatorEntry indicators[kRecordCapacity];
    FastStrategy::StrategyEntry strategies[kRecordCapacity];
    ColumnRing rings[kMaxColumns];
    // Write a batch record every batchTicks updates; -1 while off.
    std::atomic<int32_t> batchTicks{-1};
    int32_t batchCounter = 0;
    // The slot's batch records start with their packet's receive time (WITH
    // TIMESTAMPS). The statement thread changes it only while the slot is
    // free and idle (markFreeAndWaitIdle), before `symbol` is published again,
    // so the parser never writes a record of one layout into a file of the
    // other.
    std::atomic<bool> batchTimestamps{false};

    // The slot's order books. `exchangeSymbol` is the exchange instrument
    // SET BINANCE ORDER_BOOK named (statement thread only; empty before).
    // `marketData` is written by the slot's depth synchronisation (its pool
    // worker, then its stream thread) and set up and read by statements;
    // each holds `marketDataMutex` for one step at a time (one depth event,
    // one snapshot, one clear, one read), so a reader never sees a step half
    // done. No other lock is taken while it is held.
    Book::Symbol exchangeSymbol;
    Mutex marketDataMutex;
    Book::MarketDataHandler marketData GUARDED_BY(marketDataMutex);

    // Runs `step` on the slot's handler under its lock.
    template <typename Step>
    decltype(auto) withMarketData(Step&& step) EXCLUDES(marketDataMutex) {
        MutexLock lock(marketDataMutex);
        return step(marketData);
    }

    // Reading the hot fields back without a torn row (see the top of this
    // file). `applied` counts the packets applied to the slot since the
    // process started; `topHistory` keeps each packet's top-of-book words
    // beside its column values, at the position of the same ring write.
    alignas(64) std::atomic<uint64_t> sequence{0};
    // 1 while the packet parser is applying a packet to this slot, from
    // before it reads `symbol` until it is done with the slot, its writer
    // included (sequentially consistent store, then load of `symbol`). A
    // statement that marks the slot free with a sequentially consistent
    // store and then sees this 0 knows no packet is using the slot's shape or
    // writer, and none will until `symbol` is published again (waitIdle).
    std::atomic<uint32_t> packetInFlight{0};
    // Readers that lost the race to the packets a few times in a row and
    // asked the packet parser to wait, at its next packet boundary on this
    // slot, until their copy is done (the copy takes microseconds). So a
    // read under any packet rate ends after a bounded number of tries.
    mutable std::atomic<uint32_t> readersWaiting{0};
    int64_t applied = 0;
    int64_t topHistory[kRingSize][kTopWords] = {};

    std::unordered_map<std::string, int64_t> indicatorPositions;
    std::unordered_map<std::string, int64_t> strategyPositions;
    std::unordered_map<int64_t, std::string> strategyNames;

    bool isFree() const { return symbol.load(std::memory_order_acquire) == -1; }

    // Statement thread: marks the slot free and waits until the packet
    // parser has finished the packet it may be applying to it. Afterwards
    // the parser ignores the slot's packets until `symbol` is published
    // again, so its shape and its batch writer can be changed whole.
    void markFreeAndWaitIdle();
};

// The process's 100 slots, indexed by symbol number.
extern std::array<TableColumn, kSlotCount> symbolAccessArray;

// A symbol number that names a slot, 0..99.
inline bool isSlotNumber(int64_t symbol) { return symbol >= 0 && symbol < kSlotCount; }

}  // namespace HFT
