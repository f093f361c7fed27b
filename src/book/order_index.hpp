#pragma once
// The book's id index: order id -> pool slot, for the orders that are live.
//
// A flat open-addressing table with linear probing over 2^21 buckets, twice
// the pool, so it is never more than half full. A bucket holds slot + 1 (0 is
// empty) and nothing else: the id is read back from the slot's order, which a
// lookup touches next anyway. Erasing shifts the following entries of the run
// back, so there are no tombstones and a lookup's probe length depends only on
// the orders live now. Ids are sequential; the multiplicative hash spreads
// neighbouring ids over the table so that runs stay short.

#include <cstdint>

#include "book/mapped_array.hpp"

namespace Book::detail {

inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// `Pool` is anything whose operator[](slot) has an `order.id`.
template <typename Pool>
class OrderIndex {
public:
    static constexpr unsigned kBits = 21;
    static constexpr uint32_t kMask = (uint32_t{1} << kBits) - 1;

    explicit OrderIndex(const Pool& pool) : pool_(pool), buckets_(std::size_t{1} << kBits) {}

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

}  // namespace Book::detail
