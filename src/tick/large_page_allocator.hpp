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

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace HFT {

template <typename T>
struct LargePageAllocator {
    using value_type = T;
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    static constexpr std::size_t kLargeBytes = std::size_t{1} << 20;

    LargePageAllocator() = default;
    template <typename U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLargeBytes) return std::allocator<T>().allocate(n);
        // Map a huge page more than asked and unmap the ends around the
        // aligned block, so the kernel can back it with whole huge pages.
        const std::size_t length = rounded(bytes);
        void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
        if (aligned > start) ::munmap(mapped, aligned - start);
        const std::uintptr_t end = start + length + kHugePage;
        if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
        ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // advice: a refusal changes nothing
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLargeBytes) return std::allocator<T>().deallocate(p, n);
        ::munmap(p, rounded(bytes));
    }

    template <typename U>
    bool operator==(const LargePageAllocator<U>&) const noexcept { return true; }

private:
    static std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
};

// A result column of the replay.
template <typename T>
using LargePageVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace HFT
