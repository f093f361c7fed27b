#include "tick/large_page_allocator.hpp"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <new>

#include "base/thread_annotations.hpp"

namespace HFT {

namespace {

std::size_t rounded(std::size_t bytes) {
    return (bytes + LargeBlocks::kHugePage - 1) & ~(LargeBlocks::kHugePage - 1);
}

struct Kept {
    void* block = nullptr;
    std::size_t length = 0;  // rounded
};

Mutex keptMutex;  // a leaf lock: nothing is taken under it
std::array<Kept, LargeBlocks::kKept> kept GUARDED_BY(keptMutex);

}  // namespace

void* LargeBlocks::take(std::size_t bytes) {
    const std::size_t length = rounded(bytes);
    {
        MutexLock lock(keptMutex);
        for (Kept& entry : kept)
            if (entry.block && entry.length == length) {
                void* block = entry.block;
                entry = {};
                return block;
            }
    }
    // Map a huge page more than asked and unmap the ends around the aligned
    // block, so the kernel can back it with whole huge pages.
    void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t end = start + length + kHugePage;
    if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // advice: a refusal changes nothing
    return reinterpret_cast<void*>(aligned);
}

void LargeBlocks::give(void* block, std::size_t bytes) noexcept {
    const std::size_t length = rounded(bytes);
    ::madvise(block, length, MADV_FREE);
    Kept evicted;
    {
        MutexLock lock(keptMutex);
        Kept* slot = &kept[0];
        for (Kept& entry : kept)
            if (!entry.block) {
                slot = &entry;
                break;
            }
        evicted = *slot;
        *slot = {block, length};
    }
    if (evicted.block) ::munmap(evicted.block, evicted.length);
}

}  // namespace HFT
