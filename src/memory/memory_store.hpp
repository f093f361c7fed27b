#pragma once
// The MEMORY key-value store: values under byte-string keys, each with an
// optional deadline on the store's clock (the steady clock unless a test
// gives another), and an expiry worker that erases entries whose deadline
// came without waiting for a GET to find them.
//
// The engine has one store per process, `memoryStore`: the MEMORY statements
// call its set and get, and Kestrune::init() starts its expiry worker. Tests
// make stores of their own.
//
// Threads: any number of statement threads call set and get at once; one
// expiry worker per store at most (started by startExpiryWorker) runs
// expireDue whenever the earliest deadline comes. The clock is read from all
// of these threads.
//
// Invariants:
//  (1) An entry is live while clock() < entry.expiry; an entry whose
//      deadline has passed is never returned, whether or not it was erased yet.
//  (2) A queued deadline is only a reminder: it erases its key only if the
//      stored deadline is still exactly the queued one, so a later SET of the
//      same key (with another deadline, or none) is never undone by it.
//  (3) One queued deadline per key that has one: SET replaces the key's
//      queued deadline instead of adding another, so a key set again and
//      again holds one entry and one reminder. (An entry that get erased
//      leaves its reminder, already due, for the worker to drop: two at most.)
//  (4) Lock order: controlMutex_, then expiryMutex_, then entriesMutex_.
//      get holds one of them at a time; set holds expiryMutex_ around its
//      change of entriesMutex_, so the entry and its reminder change together.
// The members below say which mutex guards them, and the functions which
// they take or need (base/thread_annotations.hpp); clang checks both.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/thread_annotations.hpp"

// Nanoseconds on the steady clock: the clock of the engine's store.
int64_t steadyNowNs();

class MemoryStore {
public:
    // Nanoseconds on a clock that never goes back; called from statement
    // threads and the expiry worker alike.
    using Clock = std::function<int64_t()>;

    explicit MemoryStore(Clock clock = steadyNowNs);
    // Stops and joins the expiry worker before the state it reads goes away.
    ~MemoryStore();
    MemoryStore(const MemoryStore&) = delete;
    MemoryStore& operator=(const MemoryStore&) = delete;

    // Stores `value` under `key`, replacing any entry. ttlSeconds < 0: the
    // entry never expires; otherwise its deadline is now + ttlSeconds, so a
    // TTL of 0 stores an entry that is already expired.
    void set(const std::string& key, const std::string& value, int ttlSeconds)
        EXCLUDES(entriesMutex_, expiryMutex_);

    // The value of the live entry under `key` into valueOut, and true; false,
    // with valueOut untouched, when there is none. An expired entry it finds
    // is erased.
    bool get(const std::string& key, std::string& valueOut) EXCLUDES(entriesMutex_);

    // Starts the expiry worker; does nothing while one runs.
    void startExpiryWorker() EXCLUDES(controlMutex_, expiryMutex_);
    // Stops the worker and joins it. The store keeps answering; expired
    // entries are then erased only by get.
    void stopExpiryWorker() EXCLUDES(controlMutex_, expiryMutex_);

    // One expiry pass: takes every deadline that has come by the clock and
    // erases the entries they still describe, see (2). The worker runs it
    // when the earliest deadline comes; a test may call it instead.
    void expireDue() EXCLUDES(expiryMutex_);
    // Makes the worker read the clock again now. It waits on the steady clock
    // for as long as the store's clock says is left, so a clock that jumps
    // ahead (a test's) has to wake it.
    void wakeExpiryWorker() EXCLUDES(expiryMutex_);

    // For tests: what the store holds, read without expiring anything.
    // The deadline of the entry under `key`, passed or not (kNever for an
    // entry without one), or nullopt when no entry is stored.
    std::optional<int64_t> storedDeadline(const std::string& key) const EXCLUDES(entriesMutex_);
    // Deadlines queued for the expiry worker, due or not.
    size_t pendingDeadlines() const EXCLUDES(expiryMutex_);

    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

private:
    struct Entry {
        std::string value;
        int64_t expiry = kNever;  // on clock_
    };
    // A queued deadline: (deadline, key), earliest first.
    using ExpiryNode = std::pair<int64_t, std::string>;

    // Body of the expiry worker thread.
    void runExpiryWorker() EXCLUDES(expiryMutex_);
    // expireDue with expiryMutex_ held.
    void expireDueLocked() REQUIRES(expiryMutex_) EXCLUDES(entriesMutex_);

    // Set once at construction, read without a lock.
    const Clock clock_;

    // Guards entries_: shared for get's lookup; exclusive for every change
    // (set, get's erasure of an expired entry, the worker's erasure).
    mutable SharedMutex entriesMutex_ ACQUIRED_AFTER(expiryMutex_);
    std::unordered_map<std::string, Entry> entries_ GUARDED_BY(entriesMutex_);

    // Guards expiryQueue_ and workerRunning_; expiryCV_ is waited on with it
    // held. The worker holds it while it erases, and set while it changes an
    // entry, each taking entriesMutex_ inside.
    mutable Mutex expiryMutex_ ACQUIRED_AFTER(controlMutex_);
    std::set<ExpiryNode> expiryQueue_ GUARDED_BY(expiryMutex_);
    bool workerRunning_ GUARDED_BY(expiryMutex_) = false;  // cleared to make the worker return
    // Wakes the worker: a new deadline, a stop request, wakeExpiryWorker.
    std::condition_variable expiryCV_;

    // Guards worker_ and serialises startExpiryWorker and stopExpiryWorker.
    Mutex controlMutex_;
    std::thread worker_ GUARDED_BY(controlMutex_);
};

// The engine's store.
extern MemoryStore memoryStore;
