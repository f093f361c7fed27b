#pragma once
// What a changing statement's effect will be detectable by, told just before
// its first row change. The journal (engine layer) listens: it records the
// fact beside the statement's text, so that a statement whose effect is
// already on disk when the shell replays the journal after a crash is not run
// a second time. Storage cannot call up into the engine, so the engine
// installs the listener once, when the module loads.
//
// Row IDs are what tells: they only grow, and vacuum keeps them.
//   INSERT, UPDATE: the first row ID the statement appends. Once a record
//     with that row ID or a later one exists, the statement is on disk.
//   DELETE: the row ID of the first record it flags. Once no live record
//     holds it, the statement is on disk (its flags go out in one write).
//
// Called on the statement thread, at most a few times per statement; the
// listener keeps only the first call of a statement.

#include <cstdint>
#include <string>

namespace StatementEffect {

enum class Kind : uint32_t { Appends = 1, Deletes = 2 };

using Listener = void (*)(Kind kind, const std::string& database, const std::string& table,
                          int64_t recordLength, int64_t rowId);

inline Listener listener = nullptr;

inline void listen(Listener l) { listener = l; }

inline void beforeRowChange(Kind kind, const std::string& database, const std::string& table,
                            int64_t recordLength, int64_t rowId) {
    if (listener) listener(kind, database, table, recordLength, rowId);
}

}  // namespace StatementEffect
