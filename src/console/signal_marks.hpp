#pragma once
// Where each strategy fired, for the console's chart markers. The WebSocket
// server hands the console every signal it drains (on its own thread); the
// console notes it with the slot's packet count at that moment (the signal
// left the strategy parser within about a millisecond of its packet). Server
// thread only: written by the drain, read by the console's handlers, which
// run on the same thread.

#include <array>
#include <cstdint>

#include "tick/slot.hpp"

namespace Console {

struct SignalMark {
    uint64_t number = 0;  // 1, 2, ... across all slots; 0: unused
    int64_t position = 0;
    int64_t at = 0;  // the slot's applied packets when the signal was drained
};

class SignalMarks {
public:
    static constexpr int kKept = 256;  // per slot; older marks are overwritten

    void note(int64_t slot, int64_t position);
    // Calls `visit(mark)` for slot `slot`'s marks numbered after `after`,
    // oldest first.
    template <typename Visit>
    void forEachAfter(int64_t slot, uint64_t after, Visit&& visit) const {
        if (!HFT::isSlotNumber(slot)) return;
        const Ring& ring = rings[static_cast<size_t>(slot)];
        const uint64_t count = ring.written;
        const uint64_t from = count > kKept ? count - kKept : 0;
        for (uint64_t i = from; i < count; ++i) {
            const SignalMark& mark = ring.marks[i % kKept];
            if (mark.number > after) visit(mark);
        }
    }

private:
    struct Ring {
        std::array<SignalMark, kKept> marks{};
        uint64_t written = 0;
    };
    std::array<Ring, HFT::kSlotCount> rings{};
    uint64_t numbered = 0;
};

// The console's marks (server thread only).
SignalMarks& signalMarks();

}  // namespace Console
