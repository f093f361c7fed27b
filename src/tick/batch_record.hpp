#pragma once
// The layout of one batch record in a tick table's ".data" file: the one
// place that says how long a record is and where its parts start. The batch
// writer writes by it; the Python readers (python/krune/files.py) and anything
// else that reads the files take it through the module's _file_layout().
//
//   [receive time]  8 bytes, only for a table written WITH TIMESTAMPS:
//                   nanoseconds since the Unix epoch (CLOCK_REALTIME) at which
//                   the record's datagram was received
//   values          8 x columns: the newest value of each column, in order
//   [top of book]   8 x 4, only for a table with top-of-book
//
// Every part is a signed 64-bit integer in the host's byte order; a file is a
// plain array of records of one length, with no header.

#include <cstddef>
#include <cstdint>

#include "tick/slot.hpp"

struct BatchRecordLayout {
    size_t columns = 0;
    bool top = false;
    bool timestamps = false;

    static constexpr size_t kWord = sizeof(int64_t);

    constexpr size_t timestampWords() const { return timestamps ? 1 : 0; }
    // Byte offset of the first column value.
    constexpr size_t valuesOffset() const { return kWord * timestampWords(); }
    // Byte offset of the first top-of-book word (when the table has them).
    constexpr size_t topOffset() const { return valuesOffset() + kWord * columns; }
    constexpr size_t words() const { return timestampWords() + columns + (top ? HFT::kTopWords : 0); }
    constexpr size_t length() const { return kWord * words(); }
};

// Length in bytes of one batch record of a table with `columns` columns, with
// or without top-of-book and the receive time.
constexpr size_t batchRecordLengthFor(size_t columns, bool top, bool timestamps = false) {
    return BatchRecordLayout{columns, top, timestamps}.length();
}
