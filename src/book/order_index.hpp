#pragma once
// The book's id index: order id -> pool slot, for the orders that are live.
//
// Ids are handed out in sequence and most orders die young, so the live ids
// are mostly recent and close together. The index is therefore in two parts:
//
// - a direct table of 2^21 buckets (twice the pool) indexed by id mod 2^21.
//   Recent ids sit in neighbouring buckets, on a few cache lines and pages,
//   and a lookup is one load. Two live ids share a bucket only when one is
//   at least 2^21 ids older than the other;
// - for those old survivors, a hash table (ProbingIndex) that takes over the
//   older order of a bucket when a new id arrives there. It is empty (and
//   costs nothing) until an order outlives 2^21 later ids.
//
// A bucket holds slot + 1 (0 is empty) and nothing else: the id is read back
// from the slot's order, which a lookup touches next anyway.

#include <cstdint>

#include "book/mapped_array.hpp"

namespace Book::detail {

inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// Linear probing over 2^21 buckets with a multiplicative hash that spreads
// the ids, so it is never more than half full and its runs stay short at any
// load. Erasing shifts the following entries of the run back: no tombstones,
// and a lookup's probe length depends only on the entries present now.
// `Pool` is anything whose operator[](slot) has an `order.id`.
template <typename Pool>
class ProbingIndex {
public:
    static constexpr unsigned kBits = 21;
    static constexpr uint32_t kMask = (uint32_t{1} << kBits) - 1;

    explicit ProbingIndex(const Pool& pool) : pool_(pool), buckets_(std::size_t{1} << kBits) {}

    // The slot of `id`, or kNoSlot.
    uint32_t find(uint64_t id) const {
        for (uint32_t b = home(id);; b = (b + 1) & kMask) {
            const uint32_t entry = buckets_[b];
            if (entry == 0) return kNoSlot;
            if (pool_[entry - 1].order.id == id) return entry - 1;
        }
    }

    // `id` must not be present.
    void insert(uint64_t id, uint32_t slot) {
        uint32_t b = home(id);
        while (buckets_[b] != 0) b = (b + 1) & kMask;
        buckets_[b] = slot + 1;
    }

    // `id` must be present.
    void erase(uint64_t id) {
        uint32_t hole = home(id);
        while (pool_[buckets_[hole] - 1].order.id != id) hole = (hole + 1) & kMask;
        // Backward shift: an entry further along the run moves into the hole
        // unless its home lies cyclically in (hole, its bucket].
        for (uint32_t b = (hole + 1) & kMask;; b = (b + 1) & kMask) {
            const uint32_t entry = buckets_[b];
            if (entry == 0) break;
            const uint32_t h = home(pool_[entry - 1].order.id);
            const bool stays = hole <= b ? (hole < h && h <= b) : (hole < h || h <= b);
            if (stays) continue;
            buckets_[hole] = entry;
            hole = b;
        }
        buckets_[hole] = 0;
    }

    void clear() { buckets_.zero(); }

    // The bucket a lookup of `id` starts at.
    static uint32_t home(uint64_t id) {
        return static_cast<uint32_t>((id * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
    }

private:
    const Pool& pool_;
    MappedArray<uint32_t> buckets_;
};

template <typename Pool>
class OrderIndex {
public:
    static constexpr unsigned kBits = 21;
    static constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;

    explicit OrderIndex(const Pool& pool) : pool_(pool), direct_(std::size_t{1} << kBits), old_(pool) {}

    // The slot of `id`, or kNoSlot.
    uint32_t find(uint64_t id) const {
        const uint32_t entry = direct_[id & kMask];
        if (entry != 0 && pool_[entry - 1].order.id == id) return entry - 1;
        return old_count_ == 0 ? kNoSlot : old_.find(id);
    }

    // `id` must not be present.
    void insert(uint64_t id, uint32_t slot) {
        uint32_t& entry = direct_[id & kMask];
        if (entry != 0) {
            // A live order 2^21 or more ids older: it moves to the old orders.
            old_.insert(pool_[entry - 1].order.id, entry - 1);
            ++old_count_;
        }
        entry = slot + 1;
    }

    // `id` must be present.
    void erase(uint64_t id) {
        uint32_t& entry = direct_[id & kMask];
        if (entry != 0 && pool_[entry - 1].order.id == id) {
            entry = 0;
            return;
        }
        old_.erase(id);
        --old_count_;
    }

    void clear() {
        direct_.zero();
        if (old_count_ != 0) old_.clear();
        old_count_ = 0;
    }

    std::size_t old_count() const { return old_count_; }

private:
    const Pool& pool_;
    MappedArray<uint32_t> direct_;
    ProbingIndex<Pool> old_;
    std::size_t old_count_ = 0;
};

}  // namespace Book::detail
