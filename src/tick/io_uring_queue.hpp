#pragma once
// One open output file with its own io_uring instance: the file a tick
// table's batch records are appended to.
//
// A writer is used by one thread at a time (the packet parser, for the
// engine's writers); nothing in it is locked.
//
// Completions are told apart by their user_data: a write carries a ticket
// and its byte count, a data sync carries kSyncTag, and 0 marks a request
// that is not the writer's own. A completion that belongs to no one waiting
// (a write whose wait was abandoned) is dropped when it is reaped.
//
// Data syncs (appendRecord): each record's write is submitted and waited for,
// so records land whole and in order and a failed write is known at once; the
// data sync that makes them durable is submitted without waiting. At most one
// sync is in flight; writes made after it was submitted mark the writer
// `unsynced`, and when the sync's completion is reaped (without blocking, at
// the next appendRecord or pollCompletions) another one is submitted for
// them. A failed sync is written to the error stream and counted once, in
// `syncFailures`.

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class IoUringQueue {
public:
    static constexpr unsigned kRingEntries = 256;
    static constexpr uint64_t kSyncTag = uint64_t{1} << 63;

    // Sets up a 256-entry ring ("io_uring_queue_init failed"), opens `path`
    // for writing, creating it with 0644 if missing, neither truncating nor
    // appending ("open failed", the ring torn down), and places `offset` at
    // the file's end ("lseek failed", file and ring let go). With a
    // `recordLength`, a partial record at the end (a write a killed process
    // cut short) is cut off first, so the next record starts on a record
    // boundary; a file that cannot be cut keeps the end as its offset.
    explicit IoUringQueue(const std::string& path, size_t recordLength = 0);
    // Waits for a data sync in flight, closes the file and tears down the ring.
    ~IoUringQueue();
    IoUringQueue(const IoUringQueue&) = delete;
    IoUringQueue& operator=(const IoUringQueue&) = delete;

    // Queues one positioned write per chunk at `offset`, advancing it by each
    // chunk's size; when no submission entry is free, submits and waits for
    // everything queued first; at the end submits and waits for all.
    // "submit failed", and wait_all's failures.
    void batchWrite(const std::vector<std::string>& chunks);
    // Submits everything queued and waits for that many completions.
    void submit_and_drain();
    // Waits for `count` write completions. "wait_cqe failed" when the wait
    // fails, "write failed" for a negative result, "partial write detected"
    // for a result other than `expectedBytes` (or, when that is 0, other than
    // the length the write was queued with). Data-sync completions met on the
    // way are handled and not counted.
    void wait_all(int count, size_t expectedBytes);

    // Writes `length` bytes at `offset` and advances it: through the ring
    // (submitted and waited for; "submit failed", "wait_cqe failed", "write
    // failed", "partial write detected"), then a data sync is started without
    // waiting. When no submission entry is free, a positioned pwrite instead
    // ("write failed", "partial write detected"). On any failure `offset`
    // stays where it was.
    void appendRecord(const void* data, size_t length);
    // When the file has been removed from its folder (link count 0), opens
    // `path` again for appending (created with 0644), lets go of the old
    // descriptor and moves `offset` to the new file's end. When it cannot be
    // opened the old descriptor stays in use.
    void reopenIfRemoved();
    // Reaps whatever completions are ready, without blocking.
    void pollCompletions();
    // Waits until every record written so far is covered by a completed data
    // sync (submitting one if needed).
    void finishSync();

    bool syncInFlight() const { return syncInFlight_; }
    bool unsynced() const { return unsynced_; }

    io_uring uring;
    int fd = -1;
    int64_t offset = 0;
    std::string path;
    // The table whose records go to this file, for messages; set before the
    // writer is handed to the thread that uses it, then never changed.
    std::string table;
    // Data syncs that failed (each reported once on the error stream).
    int64_t syncFailures = 0;

private:
    uint64_t nextWriteTag(size_t length);
    // Handles one reaped completion; true when it was the data sync's.
    bool takeCompletion(uint64_t tag, int32_t result);
    void startSyncIfNeeded();
    // Blocks for the next completion, retrying an interrupted wait.
    void waitOne(uint64_t& tag, int32_t& result);

    uint32_t ticket_ = 0;
    bool syncInFlight_ = false;
    bool unsynced_ = false;
};
