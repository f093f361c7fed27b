#include "tick/slot.hpp"

namespace HFT {

// Every slot starts free: symbol -1, empty records, batch writing off, the
// top-of-book words 0 until a table is configured (then -1).
std::array<TableColumn, kSlotCount> symbolAccessArray;

}  // namespace HFT
