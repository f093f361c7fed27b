#pragma once
// Tick tables in the catalog and in their symbol slots: CREATE HFT TABLE and
// the restoration of slots when the catalog is loaded (start-up, USE).

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/global.hpp"

namespace HFT {

// The column names of the table that configured slot `symbol` last, in
// column order (empty for a free slot). FETCH TICKS names its values with
// them.
const std::vector<std::string>& slotColumnNames(int64_t symbol) REQUIRES(statementThread);

}  // namespace HFT
