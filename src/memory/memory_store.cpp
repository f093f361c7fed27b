// The MEMORY key-value store and its expiry worker.
//
// Threads: statement threads call memorySet / memoryGet; one expiry worker
// (memoryScheduler) pops due deadlines from expiryHeap and erases the entries
// they still describe.
//
// Invariants:
//  (1) An entry is live while steadyNowNs() < entry.expiry; an entry whose
//      deadline has passed is never returned, whether or not it was erased yet.
//  (2) A heap node is only a reminder: it erases its key only if the stored
//      deadline is still exactly the node's, so a later SET of the same key
//      (with another deadline, or none) is never undone by an older node.
//  (3) Lock order: expiryMutex before memoryMutex. memorySet and memoryGet
//      never hold both.

#include "memory/memory_store.hpp"

#include <chrono>
#include <thread>

#include "storage/command_runner.hpp"

std::unordered_map<std::string, MemoryEntry> memoryStore;
std::shared_mutex memoryMutex;
std::priority_queue<ExpiryNode, std::vector<ExpiryNode>, ExpiryLater> expiryHeap;
std::mutex expiryMutex;
std::condition_variable expiryCV;
std::atomic<bool> memorySchedulerRunning{true};

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Owns the expiry worker. Defined after the store globals so that it is
// destroyed before them: its destructor stops and joins the worker, which
// therefore never touches a destroyed map, heap or lock at process exit.
class MemorySchedulerThread {
public:
    ~MemorySchedulerThread() { stop(); }

    void start() {
        std::lock_guard<std::mutex> guard(controlMutex);
        if (worker.joinable()) return;  // one worker at most
        memorySchedulerRunning.store(true);
        worker = std::thread(memoryScheduler);
    }

    void stop() {
        std::lock_guard<std::mutex> guard(controlMutex);
        {
            // Cleared under expiryMutex: the worker re-checks the flag with
            // that mutex held before every wait, so the wake-up below cannot
            // fall between its check and its wait.
            std::lock_guard<std::mutex> heapGuard(expiryMutex);
            memorySchedulerRunning.store(false);
        }
        expiryCV.notify_all();
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
    }

private:
    std::mutex controlMutex;  // serialises start and stop
    std::thread worker;
};

MemorySchedulerThread schedulerThread;

std::chrono::steady_clock::time_point toTimePoint(int64_t ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(ns)));
}

}  // namespace

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CommandRunner::memorySet(const std::string& key, const std::string& value, int ttlSeconds) {
    // TTL 0 gives a deadline of "now": the entry is already expired, see (1).
    const int64_t deadline =
        ttlSeconds < 0 ? kNever : steadyNowNs() + static_cast<int64_t>(ttlSeconds) * kNanosPerSecond;
    {
        std::unique_lock<std::shared_mutex> guard(memoryMutex);
        memoryStore[key] = MemoryEntry{value, deadline};
    }
    // No node for an entry without deadline; an older node for the key stays
    // in the heap and is ignored when it comes due, see (2).
    if (ttlSeconds < 0) return;
    {
        std::lock_guard<std::mutex> guard(expiryMutex);
        expiryHeap.push(ExpiryNode{deadline, key});
    }
    expiryCV.notify_one();
}

bool CommandRunner::memoryGet(const std::string& key, std::string& valueOut) {
    {
        std::shared_lock<std::shared_mutex> guard(memoryMutex);
        auto found = memoryStore.find(key);
        if (found == memoryStore.end()) return false;
        if (steadyNowNs() < found->second.expiry) {
            valueOut = found->second.value;
            return true;
        }
    }
    // Expired: erase it, unless a SET made while no lock was held gave the
    // key a new life.
    std::unique_lock<std::shared_mutex> guard(memoryMutex);
    auto found = memoryStore.find(key);
    if (found != memoryStore.end() && steadyNowNs() >= found->second.expiry)
        memoryStore.erase(found);
    return false;
}

void CommandRunner::startMemoryScheduler() { schedulerThread.start(); }

void CommandRunner::stopMemoryScheduler() { schedulerThread.stop(); }

void memoryScheduler() {
    while (memorySchedulerRunning.load()) {
        std::unique_lock<std::mutex> heapLock(expiryMutex);
        if (!memorySchedulerRunning.load()) break;
        if (expiryHeap.empty()) {
            // A SET, a stop request or a spurious wake-up all end the wait;
            // the loop then looks again.
            expiryCV.wait(heapLock);
            continue;
        }
        // An earlier deadline pushed meanwhile notifies and ends the wait.
        expiryCV.wait_until(heapLock, toTimePoint(expiryHeap.top().expiry));
        const int64_t now = steadyNowNs();
        while (!expiryHeap.empty() && expiryHeap.top().expiry <= now) {
            const ExpiryNode node = expiryHeap.top();
            expiryHeap.pop();
            std::unique_lock<std::shared_mutex> storeLock(memoryMutex);
            auto found = memoryStore.find(node.key);
            if (found != memoryStore.end() && found->second.expiry == node.expiry)
                memoryStore.erase(found);
        }
    }
}
