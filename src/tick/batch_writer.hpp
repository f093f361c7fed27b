#pragma once
// Batch writing of tick rows: ENABLE BATCH WRITING, the per-update hook the
// packet parser calls, and the writers (one open data file per slot).
//
// A record (its layout: tick/batch_record.hpp) is appended to the table's
// ".data" file every `batchTicks` updates of the slot.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "catalog/global.hpp"
#include "base/ast.hpp"
#include "tick/batch_record.hpp"
#include "tick/io_uring_queue.hpp"
#include "tick/slot.hpp"


// The writer of each slot, by symbol number; null while the slot has none.
//
// Threads: only the statement thread creates and closes writers (ENABLE
// BATCH WRITING, the catalog load and CREATE HFT TABLE through openWriter;
// DROP and a slot's take-over through closeWriter) and it owns them. It
// stores a new writer's pointer with release ordering before it publishes the
// slot's `batchTicks`; the packet parser loads the pointer with acquire
// ordering and is the only thread that uses a writer, always while the slot's
// `packetInFlight` is set. A writer is closed only while its slot is free and
// idle (TableColumn::markFreeAndWaitIdle), so the parser never holds a pointer
// to a closed writer. The writers still open at exit are not destroyed: the
// packet parser may still be running while statics are torn down, and the
// kernel closes their files and rings.
extern std::array<std::atomic<IoUringQueue*>, HFT::kSlotCount> batchWriterFileMap;

class BatchWriter {
public:
    // ENABLE BATCH WRITING ON TABLE 'name' TICKS n, under dbMutex. Prints the
    // catalog path, then for a tick table the symbol and interval, and the
    // data file when a writer is opened for it. Sets "ticks" in the table's
    // catalog record (relational tables too), "timestamps" with WITH
    // TIMESTAMPS (and removes it without), and the slot's interval and record
    // layout. A layout other than the one of the records already in the
    // table's file is refused, the slot and catalog unchanged. Raises
    // on a missing or unreadable catalog, an invalid symbol in it, a TICKS
    // outside 32 bits, a writer that cannot be opened, or a catalog that
    // cannot be saved; a failure leaves the slot's interval as it was. Called
    // by the dispatcher; states the statement-thread role on entry.
    static void parseEnableBatchStatement(const std::unique_ptr<EnableStatement>& statement);
    // Called by the packet parser after every applied packet of slot
    // `symbol`, received at `receivedAt` (ns since the Unix epoch; the
    // record's first word when the table is written WITH TIMESTAMPS): every
    // batchTicks-th call appends one record. True when the
    // interval was reached and the slot has a writer. Raises the writer's
    // failures ("submit failed", "wait_cqe failed", "write failed", "partial
    // write detected"); the record is then lost and the file offset stays.
    // Packet parser thread only.
    static bool writeHFTDataToIndexFile(int symbol, int64_t receivedAt = 0);
    // Opens the writer of slot `symbol` on `dataPath` for `table` unless the
    // slot has one (the catalog load and CREATE HFT TABLE, for a tick table
    // whose batch writing is on), cutting off a partial record of
    // `recordLength` bytes at the file's end. Raises the writer's creation
    // failures.
    static void openWriter(int64_t symbol, const std::string& dataPath, size_t recordLength,
                           const std::string& table = {}) REQUIRES(statementThread);
    // Closes the writer of slot `symbol`, if it has one, after waiting for
    // its data sync in flight. REQUIRES: the slot is free and idle
    // (TableColumn::markFreeAndWaitIdle), so the packet parser holds no
    // pointer to it.
    static void closeWriter(int64_t symbol) REQUIRES(statementThread);
};
