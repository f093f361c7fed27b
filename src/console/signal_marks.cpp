/*
 * Records drained signals in a fixed ring of kKept marks per slot, numbering them across all slots
 * and stamping each with the slot's applied count.
 */
#include "console/signal_marks.hpp"

namespace Console {

void SignalMarks::note(int64_t slot, int64_t position) {
    if (!HFT::isSlotNumber(slot)) return;
    Ring& ring = rings[static_cast<size_t>(slot)];
    const HFT::TableColumn& column = HFT::symbolAccessArray[static_cast<size_t>(slot)];
    // Once a ring is full, written % kKept points at its oldest mark: the 257th mark overwrites
    // the first.
    ring.marks[ring.written % kKept] = SignalMark{++numbered, position, HFT::loadRelaxed(column.applied)};
    ++ring.written;
}

SignalMarks& signalMarks() {
    static SignalMarks marks;
    return marks;
}

}  // namespace Console
