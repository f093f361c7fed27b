#include "tick/io_uring_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "catalog/messages.hpp"
#include "tick/messages.hpp"

namespace {

constexpr uint64_t kLengthMask = 0xffffffffu;
// The kernel moves at most this much in one write (MAX_RW_COUNT).
constexpr size_t kLongestWrite = 0x7ffff000;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// A failed io_uring_submit leaves the entries it flushed in the submission
// ring, where the next successful submit would start them, pointing at
// buffers the failed call's caller no longer owns. The kernel reads an entry
// only when it consumes it, so each unconsumed one is turned into a no-op.
void neutralizeUnsubmitted(io_uring& uring) {
    const unsigned head = io_uring_smp_load_acquire(uring.sq.khead);
    const unsigned tail = *uring.sq.ktail;
    for (unsigned i = head; i != tail; ++i) {
        io_uring_sqe* sqe = &uring.sq.sqes[uring.sq.array[i & uring.sq.ring_mask]];
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data64(sqe, 0);
    }
}

}  // namespace

IoUringQueue::IoUringQueue(const std::string& filePath) : path(filePath) {
    if (io_uring_queue_init(kRingEntries, &uring, 0) < 0) fail(TickMessages::kQueueInitFailed);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        io_uring_queue_exit(&uring);
        fail(CatalogMessages::kOpenFailed);
    }
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
        ::close(fd);
        io_uring_queue_exit(&uring);
        fail(TickMessages::kLseekFailed);
    }
    offset = end;
}

IoUringQueue::~IoUringQueue() {
    try {
        while (syncInFlight_) {
            uint64_t tag;
            int32_t result;
            waitOne(tag, result);
            takeCompletion(tag, result);
        }
    } catch (const std::exception&) {
        // The ring's teardown below waits for what is still in flight.
    }
    ::close(fd);
    io_uring_queue_exit(&uring);
}

uint64_t IoUringQueue::nextWriteTag(size_t length) {
    ticket_ = (ticket_ + 1) & 0x7fffffffu;
    if (ticket_ == 0) ticket_ = 1;
    return (uint64_t{ticket_} << 32) | (length & kLengthMask);
}

void IoUringQueue::waitOne(uint64_t& tag, int32_t& result) {
    io_uring_cqe* cqe = nullptr;
    int rc;
    do {
        rc = io_uring_wait_cqe(&uring, &cqe);
    } while (rc == -EINTR);
    if (rc < 0) fail(TickMessages::kWaitCqeFailed);
    tag = cqe->user_data;
    result = cqe->res;
    io_uring_cqe_seen(&uring, cqe);
}

bool IoUringQueue::takeCompletion(uint64_t tag, int32_t result) {
    if (tag != kSyncTag) return false;
    syncInFlight_ = false;
    if (result < 0) {
        ++syncFailures;
        std::cerr << TickMessages::dataSyncFailed(path, std::strerror(-result)) << '\n';
    }
    return true;
}

void IoUringQueue::startSyncIfNeeded() {
    if (syncInFlight_ || !unsynced_) return;
    io_uring_sqe* sqe = io_uring_get_sqe(&uring);
    if (!sqe) return;  // tried again at the next call
    io_uring_prep_fsync(sqe, fd, IORING_FSYNC_DATASYNC);
    io_uring_sqe_set_data64(sqe, kSyncTag);
    if (io_uring_submit(&uring) < 0) {
        // Nothing started; the records stay marked unsynced and the next
        // call tries again (the next record's write reports the failure).
        neutralizeUnsubmitted(uring);
        return;
    }
    syncInFlight_ = true;
    unsynced_ = false;
}

void IoUringQueue::pollCompletions() {
    io_uring_cqe* cqe = nullptr;
    while (io_uring_peek_cqe(&uring, &cqe) == 0) {
        const uint64_t tag = cqe->user_data;
        const int32_t result = cqe->res;
        io_uring_cqe_seen(&uring, cqe);
        takeCompletion(tag, result);  // anything else is a dropped, abandoned write
    }
    startSyncIfNeeded();
}

void IoUringQueue::finishSync() {
    for (;;) {
        startSyncIfNeeded();
        if (!syncInFlight_) return;  // all synced, or no sync can be started now
        uint64_t tag;
        int32_t result;
        waitOne(tag, result);
        takeCompletion(tag, result);
    }
}

void IoUringQueue::wait_all(int count, size_t expectedBytes) {
    for (int seen = 0; seen < count;) {
        uint64_t tag;
        int32_t result;
        waitOne(tag, result);
        if (takeCompletion(tag, result)) continue;
        ++seen;
        if (result < 0) fail(TickMessages::kWriteFailed);
        if (tag == 0) continue;  // a no-op left by a failed submit
        const size_t wanted = expectedBytes != 0 ? expectedBytes : static_cast<size_t>(tag & kLengthMask);
        if (static_cast<size_t>(result) != wanted) fail(TickMessages::kPartialWrite);
    }
}

void IoUringQueue::submit_and_drain() {
    const int submitted = io_uring_submit(&uring);
    if (submitted < 0) {
        neutralizeUnsubmitted(uring);
        fail(TickMessages::kSubmitFailed);
    }
    wait_all(submitted, 0);
}

void IoUringQueue::batchWrite(const std::vector<std::string>& chunks) {
    for (const std::string& chunk : chunks) {
        if (chunk.size() > kLongestWrite) throw std::runtime_error(TickMessages::chunkTooLarge(chunk.size()));
        io_uring_sqe* sqe = io_uring_get_sqe(&uring);
        if (!sqe) {
            submit_and_drain();
            sqe = io_uring_get_sqe(&uring);
            if (!sqe) fail(TickMessages::kSubmitFailed);
        }
        io_uring_prep_write(sqe, fd, chunk.data(), static_cast<unsigned>(chunk.size()), offset);
        io_uring_sqe_set_data64(sqe, nextWriteTag(chunk.size()));
        offset += static_cast<int64_t>(chunk.size());
    }
    submit_and_drain();
}

void IoUringQueue::reopenIfRemoved() {
    struct stat status;
    if (::fstat(fd, &status) != 0 || status.st_nlink != 0) return;
    // Only a file this writer creates is adopted: a file that took the name
    // meanwhile (a table of that name created again) belongs to someone
    // else, and the records go on to the old descriptor.
    const int reopened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (reopened < 0) return;
    const off_t end = ::lseek(reopened, 0, SEEK_END);
    if (end < 0) {
        ::close(reopened);
        return;
    }
    // A sync in flight holds its own reference to the old file.
    ::close(fd);
    fd = reopened;
    offset = end;
}

void IoUringQueue::appendRecord(const void* data, size_t length) {
    // Readers count records from the file's start in whole records and ignore
    // a partial one at the end (a write an earlier process never finished).
    // Appending after it would shift every later record, so the first record
    // of this writer goes where the partial one starts. Only the first: a
    // writer keeps its descriptor when its table is created again with
    // another shape, and earlier whole records are never written over.
    if (endAsOpened_) {
        offset -= offset % static_cast<int64_t>(length);
        endAsOpened_ = false;
    }
    // A finished sync is reaped first, so that the one covering this record
    // can start right after its write.
    pollCompletions();
    io_uring_sqe* sqe = io_uring_get_sqe(&uring);
    if (!sqe) {
        const ssize_t written = ::pwrite(fd, data, length, offset);
        if (written < 0) fail(TickMessages::kWriteFailed);
        if (static_cast<size_t>(written) != length) fail(TickMessages::kPartialWrite);
        offset += static_cast<int64_t>(length);
        unsynced_ = true;  // synced once an entry is free again
        return;
    }
    const uint64_t tag = nextWriteTag(length);
    io_uring_prep_write(sqe, fd, data, static_cast<unsigned>(length), offset);
    io_uring_sqe_set_data64(sqe, tag);
    if (io_uring_submit(&uring) < 0) {
        neutralizeUnsubmitted(uring);
        fail(TickMessages::kSubmitFailed);
    }
    for (;;) {
        uint64_t seenTag;
        int32_t result;
        waitOne(seenTag, result);
        if (takeCompletion(seenTag, result) || seenTag != tag) continue;
        if (result < 0) fail(TickMessages::kWriteFailed);
        if (static_cast<size_t>(result) != length) fail(TickMessages::kPartialWrite);
        break;
    }
    offset += static_cast<int64_t>(length);
    unsynced_ = true;
    startSyncIfNeeded();
}
