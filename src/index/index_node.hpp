#pragma once
#include <cstdint>

// Locates a row's record in its table's ".index" file. A copy: it stays valid
// after the key is erased from the tree.
struct IndexNode {
    int64_t record_offset = 0;  // byte position of the record
    uint16_t record_end = 0;    // low 16 bits of the position just past it

    // The locator of the record of `recordLength` bytes at `recordOffset`.
    static IndexNode forRecord(int64_t recordOffset, int64_t recordLength) {
        return IndexNode{recordOffset, static_cast<uint16_t>((recordOffset + recordLength) & 0xFFFF)};
    }
};
