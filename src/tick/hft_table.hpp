#pragma once
// Tick tables in the catalog and in their symbol slots: CREATE HFT TABLE, the
// restoration of slots when the catalog is loaded (start-up, USE), and the
// freeing of a dropped table's slot.
//
// A tick table's life is its slot's life. A slot is bound to at most one
// table (database and name) at a time: the one that configured it last.
// CREATE HFT TABLE and the load bind it; a table that binds a slot held by
// another table takes it over whole (the old table's writer is closed before
// the new shape is written). DROP TABLE and DROP DATABASE free the slots of
// the tables they remove: packets for them are then ignored and their writer
// is closed, so nothing writes to the removed files. The catalog lists
// tables in creation order and the load binds them in that order, so after a
// restart the last table naming a symbol holds its slot, as before it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "catalog/global.hpp"

namespace HFT {

// The column names of the table that configured slot `symbol` last, in
// column order (empty for a free slot). FETCH TICKS names its values with
// them.
const std::vector<std::string>& slotColumnNames(int64_t symbol) REQUIRES(statementThread);

// The database and name of the table slot `symbol` is bound to (empty names
// for a free slot).
std::pair<std::string, std::string> slotOwner(int64_t symbol) REQUIRES(statementThread);

// Whether slot `symbol` is bound to table `table` of `database`: the table
// that configured it last and has not been dropped since.
bool slotHeldBy(int64_t symbol, const std::string& database, const std::string& table) REQUIRES(statementThread);

}  // namespace HFT
