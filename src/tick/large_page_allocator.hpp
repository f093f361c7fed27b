#pragma once
// An allocator for the replay's result columns (signals, indicator values),
// which are written once, front to back, and then handed to Python whole.
//
// A replay's results are fresh memory on every call: from malloc, a column
// of megabytes is a new mapping whose 4 KiB pages each cost a fault (a few
// microseconds on a virtual machine) as the loop first writes them; a replay
// of a million records spent a third of its time in them. Blocks of
// kLargeBytes or more are mapped here 2 MiB-aligned and marked for
// transparent huge pages, so the same column costs a handful of faults. A
// reservation sized by the most signals a run can give (every record firing)
// stays address space: only the pages written are ever backed. Smaller
// blocks come from the ordinary heap. Where huge pages are off, the mapping
// is an ordinary one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace HFT {

// The mappings behind large blocks (large_page_allocator.cpp). A freed block
// is kept for the next replay (at most kKept of them, its pages released
// lazily with MADV_FREE: the kernel takes them back only when it needs the
// memory, and until then the next replay writes them without a fault or a
// fresh zeroing). Any thread; the list is under a mutex of its own.
struct LargeBlocks {
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    static constexpr std::size_t kLargeBytes = std::size_t{1} << 20;
    static constexpr std::size_t kKept = 4;

    // A 2 MiB-aligned block of at least `bytes`; std::bad_alloc when none can be mapped.
    static void* take(std::size_t bytes);
    // Returns a block `take(bytes)` gave.
    static void give(void* block, std::size_t bytes) noexcept;
};

template <typename T>
struct LargePageAllocator {
    using value_type = T;
    static constexpr std::size_t kLargeBytes = LargeBlocks::kLargeBytes;

    LargePageAllocator() = default;
    template <typename U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLargeBytes) return std::allocator<T>().allocate(n);
        return static_cast<T*>(LargeBlocks::take(bytes));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLargeBytes) return std::allocator<T>().deallocate(p, n);
        LargeBlocks::give(p, bytes);
    }

    template <typename U>
    bool operator==(const LargePageAllocator<U>&) const noexcept { return true; }

};

// A result column of the replay.
template <typename T>
using LargePageVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace HFT
