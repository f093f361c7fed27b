#include "tick/slot.hpp"

#include <sched.h>

#include <chrono>
#include <thread>

namespace HFT {

// Every slot starts free: symbol -1, empty records, batch writing off, the
// top-of-book words 0 until a table is configured (then -1).
std::array<TableColumn, kSlotCount> symbolAccessArray;

void TableColumn::markFreeAndWaitIdle() {
    // Sequentially consistent on both sides (the parser stores
    // packetInFlight, then loads symbol): either the parser sees -1 and
    // leaves the slot alone, or this thread sees its flag and waits.
    symbol.store(-1, std::memory_order_seq_cst);
    // A packet takes microseconds; a batch record's write waits for the
    // disk, so the wait backs off to short sleeps.
    for (unsigned attempt = 0; packetInFlight.load(std::memory_order_seq_cst) != 0; ++attempt) {
        if (attempt < 64) __builtin_ia32_pause();
        else if (attempt < 256) sched_yield();
        else std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

}  // namespace HFT
