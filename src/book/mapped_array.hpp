#pragma once
// A fixed array in its own anonymous private mapping. The kernel hands out
// zero-filled pages on first touch, so the part of a large array that was
// never written costs address space but no resident memory. The element type
// must be valid when all its bytes are zero.

#include <sys/mman.h>

#include <cstddef>
#include <stdexcept>
#include <type_traits>

#include "book/messages.hpp"

namespace Book::detail {

template <typename T>
class MappedArray {
    static_assert(std::is_trivially_destructible_v<T>, "elements are never destroyed one by one");

public:
    explicit MappedArray(std::size_t count) : count_(count) {
        void* p = ::mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error(BookMessages::kPoolMapFailed);
        data_ = static_cast<T*>(p);
    }
    ~MappedArray() { ::munmap(data_, bytes()); }
    MappedArray(const MappedArray&) = delete;
    MappedArray& operator=(const MappedArray&) = delete;

    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return count_; }

    // Every element back to zero bytes. The pages are dropped rather than
    // written: the next touch of each gets a fresh zero page, and until then
    // the array holds no resident memory.
    void zero() {
        if (::madvise(data_, bytes(), MADV_DONTNEED) != 0) {
            // Not expected for a private anonymous mapping; zero by hand.
            std::byte* p = reinterpret_cast<std::byte*>(data_);
            for (std::size_t i = 0; i < bytes(); ++i) p[i] = std::byte{0};
        }
    }

private:
    std::size_t bytes() const { return count_ * sizeof(T); }

    T* data_ = nullptr;
    std::size_t count_;
};

}  // namespace Book::detail
