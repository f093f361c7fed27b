#pragma once
// On-disk layout of a relational table: three files per table, all integers
// signed 64-bit little-endian (the x86-64 host order).
//
//   <table>.index   records of L = 8 + 16*k bytes, no header:
//                     OFFSET      SIZE  FIELD
//                     0           8     row ID (1, 2, 3, ... in insertion order)
//                     8 + 16*i    8     start of stored column i's value in .data
//                     16 + 16*i   8     end (exclusive) of that value
//   <table>.data    the value texts, concatenated, no separators
//   <table>.delete  one byte per record r at offset r: 1 = deleted, else live
//
// Stored columns are all columns but the primary key, in ascending byte order
// of their names; the primary-key column's value is the row ID.
//
// Header only, in the index layer: the index build is the lowest reader of
// table files; storage, above it, writes and reads them through it too.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "catalog/global.hpp"
#include "catalog/paths.hpp"

// Where each field of an index record lies. The Python readers
// (python/krune/files.py) take these through the module's _file_layout(),
// so this stays the one statement of the layout.
inline constexpr size_t kRowIdOffset = 0;
inline constexpr size_t kRowIdLength = 8;
inline constexpr size_t kValuePairLength = 16;  // start, then end
// Offset in a record of stored column i's start and end offsets in .data.
constexpr size_t valueStartOffset(size_t i) { return kRowIdLength + kValuePairLength * i; }
constexpr size_t valueEndOffset(size_t i) { return valueStartOffset(i) + 8; }
// Length of an index record holding `storedColumns` value pairs.
constexpr size_t recordLengthFor(size_t storedColumns) { return valueStartOffset(storedColumns); }
// The delete byte of a deleted record; any other byte is live.
inline constexpr char kDeletedFlag = 1;

struct TableLayout {
    std::string primaryKey;                 // "" when the table has none
    std::vector<std::string> storedColumns;  // ascending byte order
    std::vector<bool> storedUnique;          // parallel to storedColumns
    size_t recordLength() const { return recordLengthFor(storedColumns.size()); }
};

// Layout from cached column descriptors: every reader and writer of a table's
// files takes its record shape from here. CREATE TABLE refuses a second
// primary-key column; a catalog edited by hand to hold several has all of
// them left out of the stored columns, and the last one names the key.
// Refills `layout` in place, keeping the room its lists and names already
// have: INSERT refills one layout per statement and, for a table of up to
// kLayoutSortedOnStack columns, allocates nothing doing so.
inline constexpr size_t kLayoutSortedOnStack = 64;
inline void layoutInto(const TableColumnList& columns, TableLayout& layout) {
    layout.primaryKey.clear();
    std::array<const TableGlobalColumnNode*, kLayoutSortedOnStack> onStack;
    std::vector<const TableGlobalColumnNode*> onHeap;
    const TableGlobalColumnNode** stored = onStack.data();
    if (columns.size() > onStack.size()) {
        onHeap.resize(columns.size());
        stored = onHeap.data();
    }
    size_t count = 0;
    for (const auto& column : columns) {
        if (!column) continue;
        if (column->primaryKey) {
            layout.primaryKey = column->name;
            continue;
        }
        stored[count++] = column.get();
    }
    std::sort(stored, stored + count,
              [](const auto* a, const auto* b) { return a->name < b->name; });
    layout.storedColumns.resize(count);
    layout.storedUnique.resize(count);
    for (size_t i = 0; i < count; ++i) {
        layout.storedColumns[i] = stored[i]->name;
        layout.storedUnique[i] = stored[i]->unique;
    }
}

inline TableLayout layoutOf(const TableColumnList& columns) {
    TableLayout layout;
    layoutInto(columns, layout);
    return layout;
}

inline int64_t readInt64(const char* at) {
    int64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A table whose files contradict each other (a record pointing past its
// data file): readers raise it with the message naming the file.
struct DamagedTable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where stored column i's value of `record` lies in a data file of
// `dataSize` bytes. False when the record points outside the file or its
// end lies before its start: values are written before their record, so
// such a record means the data file was cut short or the index is damaged.
inline bool valueWithin(const char* record, size_t i, int64_t dataSize, int64_t& start, int64_t& end) {
    start = readInt64(record + valueStartOffset(i));
    end = readInt64(record + valueEndOffset(i));
    return start >= 0 && end >= start && end <= dataSize;
}

inline void appendInt64(std::string& out, int64_t value) {
    char bytes[8];
    std::memcpy(bytes, &value, sizeof bytes);
    out.append(bytes, sizeof bytes);
}

inline constexpr size_t kUpdateIntentLength = 16;
// <table>.update: the intent of the row UPDATE is changing, 16 bytes:
//   0  8  record number of the old row
//   8  8  row ID its new record gets
// Written before the new record is appended and removed after the old one is
// flagged. A start that finds it finishes the row when the last whole record
// carries that row ID (flag the old one) and discards it otherwise.
inline constexpr const char* kUpdateIntentSuffix = ".update";

// The three files of a table, in the order vacuum replaces them.
inline constexpr const char* kTableFileSuffixes[] = {".index", ".data", ".delete"};
// A vacuum pass writes <table><suffix> + kVacuumNewSuffix for each of them,
// and its commit marker <table> + kVacuumMarkerSuffix (see vacuum.cpp).
inline constexpr const char* kVacuumNewSuffix = ".new";
inline constexpr const char* kVacuumMarkerSuffix = ".vacuum";

// Every name a table may have on disk: its three files, an UPDATE intent,
// and a vacuum pass's marker and new files. DROP TABLE removes them all, and
// CREATE TABLE clears what an earlier table of the same name left.
inline std::vector<std::string> tableFileSuffixes() {
    std::vector<std::string> all;
    for (const char* suffix : kTableFileSuffixes) all.push_back(suffix);
    all.push_back(kUpdateIntentSuffix);
    all.push_back(kVacuumMarkerSuffix);
    for (const char* suffix : kTableFileSuffixes) all.push_back(std::string(suffix) + kVacuumNewSuffix);
    return all;
}
