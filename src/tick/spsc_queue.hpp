#pragma once
// A lock-free ring queue for exactly one producer thread and one consumer
// thread. The counters only grow; element k lives in buffer[k mod N]. Empty
// when tail == head, full when head - tail == N - 1, so at most N - 1
// elements wait. Each counter sits alone on its cache line and is written by
// one side only: the producer publishes an element by storing head + 1
// (release) after filling it, the consumer frees one by storing tail + 1
// (release) after it is done with it.
//
// A queue with two producers (the packet queue) serialises its pushes
// outside this class; the consumer side stays lock-free.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

template <typename T, size_t N>
class SPSCQueue {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "N must be a power of two");

public:
    static constexpr size_t kCapacity = N - 1;

    // Producer side.
    bool full() const {
        return head.load(std::memory_order_relaxed) - tail.load(std::memory_order_acquire) >= N - 1;
    }
    // How many elements could be pushed right now.
    size_t room() const {
        return N - 1 - static_cast<size_t>(head.load(std::memory_order_relaxed) - tail.load(std::memory_order_acquire));
    }
    bool push(const T& element) {
        return push_with([&](T& slot) { slot = element; });
    }
    // Fills the next free element in place (no copy of the whole element);
    // false, without calling `fill`, when the queue is full.
    template <typename Fill>
    bool push_with(Fill&& fill) {
        const uint64_t h = head.load(std::memory_order_relaxed);
        if (h - tail.load(std::memory_order_acquire) >= N - 1) return false;
        fill(buffer[h & (N - 1)]);
        head.store(h + 1, std::memory_order_release);
        return true;
    }

    // Consumer side.
    bool empty() const {
        return tail.load(std::memory_order_relaxed) == head.load(std::memory_order_acquire);
    }
    bool pop(T& out) {
        T* element = front();
        if (!element) return false;
        out = *element;
        pop_front();
        return true;
    }
    // The oldest element, left in place until pop_front(); nullptr when empty.
    T* front() {
        const uint64_t t = tail.load(std::memory_order_relaxed);
        if (t == head.load(std::memory_order_acquire)) return nullptr;
        return &buffer[t & (N - 1)];
    }
    void pop_front() { tail.store(tail.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    // Either side, for inspection: the elements waiting right now.
    size_t size() const {
        return static_cast<size_t>(head.load(std::memory_order_acquire) - tail.load(std::memory_order_acquire));
    }

private:
    alignas(64) std::atomic<uint64_t> head{0};
    alignas(64) std::atomic<uint64_t> tail{0};
    alignas(64) std::array<T, N> buffer{};
};
