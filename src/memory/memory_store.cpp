// The MEMORY key-value store and its expiry worker; the invariants they keep
// are listed in memory_store.hpp.

#include "memory/memory_store.hpp"

#include <chrono>
#include <utility>

MemoryStore memoryStore;

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

MemoryStore::MemoryStore(Clock clock) : clock_(std::move(clock)) {}

MemoryStore::~MemoryStore() { stopExpiryWorker(); }

void MemoryStore::set(const std::string& key, const std::string& value, int ttlSeconds) {
    // TTL 0 gives a deadline of "now": the entry is already expired, see (1).
    const int64_t deadline =
        ttlSeconds < 0 ? kNever : clock_() + static_cast<int64_t>(ttlSeconds) * kNanosPerSecond;
    {
        // The entry and its reminder change together, see (3).
        MutexLock queueGuard(expiryMutex_);
        int64_t previous = kNever;
        {
            WriterLock guard(entriesMutex_);
            Entry& entry = entries_[key];
            previous = entry.expiry;
            entry = Entry{value, deadline};
        }
        if (previous == deadline) return;
        if (previous != kNever) expiryQueue_.erase(ExpiryNode{previous, key});
        if (deadline == kNever) return;
        expiryQueue_.insert(ExpiryNode{deadline, key});
    }
    expiryCV_.notify_one();
}

bool MemoryStore::get(const std::string& key, std::string& valueOut) {
    {
        ReaderLock guard(entriesMutex_);
        auto found = entries_.find(key);
        if (found == entries_.end()) return false;
        if (clock_() < found->second.expiry) {
            valueOut = found->second.value;
            return true;
        }
    }
    // Expired: erase it, unless a SET made while no lock was held gave the
    // key a new life.
    WriterLock guard(entriesMutex_);
    auto found = entries_.find(key);
    if (found != entries_.end() && clock_() >= found->second.expiry) entries_.erase(found);
    return false;
}

void MemoryStore::startExpiryWorker() {
    MutexLock guard(controlMutex_);
    if (worker_.joinable()) return;  // one worker at most
    {
        MutexLock heapGuard(expiryMutex_);
        workerRunning_ = true;
    }
    worker_ = std::thread(&MemoryStore::runExpiryWorker, this);
}

void MemoryStore::stopExpiryWorker() {
    MutexLock guard(controlMutex_);
    {
        // Cleared under expiryMutex_: the worker checks the flag with that
        // mutex held before every wait, so the wake-up below cannot fall
        // between its check and its wait.
        MutexLock heapGuard(expiryMutex_);
        workerRunning_ = false;
    }
    expiryCV_.notify_all();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void MemoryStore::wakeExpiryWorker() {
    // Taking expiryMutex_ first means the worker is either waiting, and is
    // woken, or has yet to read the clock, and reads the new time.
    { MutexLock heapGuard(expiryMutex_); }
    expiryCV_.notify_all();
}

std::optional<int64_t> MemoryStore::storedDeadline(const std::string& key) const {
    ReaderLock guard(entriesMutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second.expiry;
}

size_t MemoryStore::pendingDeadlines() const {
    MutexLock guard(expiryMutex_);
    return expiryQueue_.size();
}

void MemoryStore::expireDue() {
    MutexLock heapGuard(expiryMutex_);
    expireDueLocked();
}

void MemoryStore::expireDueLocked() {
    const int64_t now = clock_();
    while (!expiryQueue_.empty() && expiryQueue_.begin()->first <= now) {
        const ExpiryNode node = std::move(expiryQueue_.extract(expiryQueue_.begin()).value());
        WriterLock entriesLock(entriesMutex_);
        auto found = entries_.find(node.second);
        if (found != entries_.end() && found->second.expiry == node.first) entries_.erase(found);
    }
}

void MemoryStore::runExpiryWorker() {
    MutexLock heapLock(expiryMutex_);
    while (workerRunning_) {
        if (expiryQueue_.empty()) {
            // A SET, a stop request or a spurious wake-up all end the wait;
            // the loop then looks again.
            heapLock.wait(expiryCV_);
            continue;
        }
        const int64_t untilDue = expiryQueue_.begin()->first - clock_();
        if (untilDue > 0) {
            // An earlier deadline pushed meanwhile, a stop request or
            // wakeExpiryWorker notifies and ends the wait early.
            heapLock.waitFor(expiryCV_, std::chrono::nanoseconds(untilDue));
            continue;
        }
        expireDueLocked();
    }
}
