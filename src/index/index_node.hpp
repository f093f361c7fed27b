#pragma once
#include <cstdint>

// Locates a row's record in its table's ".index" file. A copy: it stays valid
// after the key is erased from the tree.
//
// Packed into 10 bytes (16 with the padding after record_end): the trees
// keep one per key and copy them as they shift. A member is read and written
// by value; neither its address nor a non-const reference to it may be
// taken, as it need not be aligned.
struct __attribute__((packed)) IndexNode {
    int64_t record_offset = 0;  // byte position of the record
    uint16_t record_end = 0;    // low 16 bits of the position just past it

    // The locator of the record of `recordLength` bytes at `recordOffset`.
    static IndexNode forRecord(int64_t recordOffset, int64_t recordLength) {
        return IndexNode{recordOffset, static_cast<uint16_t>((recordOffset + recordLength) & 0xFFFF)};
    }
};
static_assert(sizeof(IndexNode) == 10);
