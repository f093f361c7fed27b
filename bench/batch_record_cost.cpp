// What one batch record costs the packet parser thread, two ways, and the
// floor under both:
//
//   write_only  the write submitted through io_uring and waited for, no sync
//   sync_each   the write submitted through io_uring and waited for, then
//               fdatasync() on the file before the next record
//   async_sync  IoUringQueue::appendRecord (src/tick/io_uring_queue.cpp): the
//               write submitted and waited for, the data sync submitted
//               without waiting, at most one in flight
//
// Each round appends N records of --bytes bytes to a fresh file in --dir with
// sync_each and async_sync in turn (which goes first alternates between
// rounds), then write_only, and times each loop on the calling thread. For async_sync the time of the data sync still in
// flight after the last record is reported apart (finish_ns): the loop
// itself does not wait for it.
//
//   batch_record_cost [--records N] [--rounds R] [--bytes B] [--dir D]
//     one JSON line on stdout: the median over the rounds of nanoseconds per
//     record for each way, and of the final sync's wait.
//
// Build from the repository root with:
//   c++ -O2 -std=c++20 -I src bench/batch_record_cost.cpp src/tick/io_uring_queue.cpp -o build/batch_record_cost -luring
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tick/io_uring_queue.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double nanosSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Write, wait for it, fdatasync (unless `sync` is false): one record at a time.
double syncEach(const std::string& path, int records, const std::vector<char>& record, bool sync = true) {
    io_uring ring;
    if (io_uring_queue_init(256, &ring, 0) < 0) throw std::runtime_error("io_uring_queue_init failed");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("open failed");
    int64_t offset = 0;
    const auto start = Clock::now();
    for (int i = 0; i < records; ++i) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_write(sqe, fd, record.data(), record.size(), offset);
        if (io_uring_submit(&ring) < 0) throw std::runtime_error("submit failed");
        io_uring_cqe* cqe;
        if (io_uring_wait_cqe(&ring, &cqe) < 0) throw std::runtime_error("wait_cqe failed");
        if (cqe->res != static_cast<int>(record.size())) throw std::runtime_error("write failed");
        io_uring_cqe_seen(&ring, cqe);
        offset += static_cast<int64_t>(record.size());
        if (sync && ::fdatasync(fd) != 0) throw std::runtime_error("fdatasync failed");
    }
    const double elapsed = nanosSince(start);
    ::close(fd);
    io_uring_queue_exit(&ring);
    return elapsed / records;
}

// IoUringQueue::appendRecord; `finish` gets the wait for the last sync.
double asyncSync(const std::string& path, int records, const std::vector<char>& record, double& finish) {
    ::unlink(path.c_str());
    IoUringQueue queue(path);
    const auto start = Clock::now();
    for (int i = 0; i < records; ++i) queue.appendRecord(record.data(), record.size());
    const double elapsed = nanosSince(start);
    const auto finishStart = Clock::now();
    queue.finishSync();
    finish = nanosSince(finishStart);
    if (queue.syncFailures != 0) throw std::runtime_error("a data sync failed");
    return elapsed / records;
}

}  // namespace

int main(int argc, char** argv) {
    int records = 2000;
    int rounds = 5;
    size_t bytes = 16;
    std::string dir = ".";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--records") records = std::atoi(argv[i + 1]);
        else if (name == "--rounds") rounds = std::atoi(argv[i + 1]);
        else if (name == "--bytes") bytes = std::strtoul(argv[i + 1], nullptr, 10);
        else if (name == "--dir") dir = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<char> record(bytes, 'x');
    const std::string path = dir + "/batch_record_cost.data";
    std::vector<double> floor, each, async, finish;
    for (int round = 0; round < rounds; ++round) {
        double finishNs = 0;
        if (round % 2 == 0) {
            each.push_back(syncEach(path, records, record));
            async.push_back(asyncSync(path, records, record, finishNs));
        } else {
            async.push_back(asyncSync(path, records, record, finishNs));
            each.push_back(syncEach(path, records, record));
        }
        finish.push_back(finishNs);
        floor.push_back(syncEach(path, records, record, false));
        std::fprintf(stderr, "round %d: write_only %.0f ns/record, sync_each %.0f ns/record, async_sync %.0f ns/record (+%.0f ns final sync)\n",
                     round, floor.back(), each.back(), async.back(), finish.back());
    }
    ::unlink(path.c_str());
    std::printf("{\"records\":%d,\"rounds\":%d,\"bytes\":%zu,\"write_only_ns\":%.0f,\"sync_each_ns\":%.0f,\"async_sync_ns\":%.0f,"
                "\"finish_ns\":%.0f}\n",
                records, rounds, bytes, median(floor), median(each), median(async), median(finish));
    return 0;
}
