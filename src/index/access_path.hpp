#pragma once
// How a statement reaches its rows: the whole table in record order, or only
// the records one index tree names for a WHERE term.
//
// A WHERE may use a tree when one of its top-level AND terms pins an indexed
// column (parentheses around AND groups do not count as nesting):
//   - a column holding integers (the primary key, whose value is the row ID;
//     the key of an integer tree under STATISTICS) compared with =, <, <=, >
//     or >= to an integer, or to a text that reads as one; two such terms on
//     the same column make a range;
//   - a column holding any text, with a string tree, compared with = to a
//     text that is not numeric text (so the comparison is byte-wise and
//     equality is the tree's own key equality).
// The candidates are then checked against the whole WHERE, exactly as the
// scan checks every record, in record order.
//
// The scan evaluates the WHERE on every live record and fails the statement
// at the first one that raises; an index visits only the candidates. So a
// tree is used only when no record at all can make this WHERE raise: every
// term is then decided by the literals and by what the columns can hold
// (a row ID is always a decimal number; a stored text can be anything). A
// term that may raise for some stored value -- a stored column compared with
// a number (text against text never raises) -- keeps the scan,
// as does an OR at the top, a tree that is missing or not exact, and
// anything else this file does not recognise.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "index/index_registry.hpp"
#include "base/ast.hpp"

// What the rows can hold under a name the WHERE uses.
enum class ColumnValues {
    RowIdText,  // the decimal text of a row ID (the primary key of a table row)
    Integer,    // an integer (the key of an integer tree, under STATISTICS)
    AnyText,    // any text (a stored column)
};

struct WhereColumn {
    std::string name;
    ColumnValues values;
    const IndexEntry* index;  // its tree, or nullptr
};

struct AccessPath {
    enum class Kind {
        Scan,        // every record
        IntegerKeys, // the keys low..high of `column`'s integer tree
        TextKey,     // the one key `text` of `column`'s string tree
    };
    Kind kind = Kind::Scan;
    std::string column;
    const IndexEntry* index = nullptr;
    int64_t low = std::numeric_limits<int64_t>::min();
    int64_t high = std::numeric_limits<int64_t>::max();
    std::string text;

    bool usesIndex() const { return kind != Kind::Scan; }
    // "scan", or "index <column>": what the test hook reports.
    std::string describe() const;
};

// True when evaluating `where` can raise for no row of these columns.
bool whereNeverRaises(const Expression* where, const std::vector<WhereColumn>& columns);

// The cheapest path for `where` over these columns (see the top of the file).
AccessPath chooseAccessPath(const Expression* where, const std::vector<WhereColumn>& columns);

// The byte positions of the records the path names in the table's index
// file, ascending and without repeats. REQUIRES: path.usesIndex().
std::vector<int64_t> indexedRecordOffsets(const AccessPath& path);

// Test hook: which path the last statement that reads rows took, and a
// switch that makes every statement scan, so that tests can compare both
// paths on the same files. Touched by statements only.
namespace AccessPathDebug {
void forceScan(bool on);
bool scanForced();
void record(const AccessPath& path);
std::string last();
}  // namespace AccessPathDebug
