// The MEMORY store on a clock the test moves: deadlines to the nanosecond,
// erasure by GET, the expiry pass's rule that a queued deadline only erases the
// entry it was made for, and the expiry worker that runs the pass.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "memory/memory_store.hpp"

namespace {

constexpr int64_t kSecond = 1'000'000'000;
// Far from 0, so that a deadline counted from 0 instead of from now shows.
constexpr int64_t kStart = 1'000'000 * kSecond;

// The ids of this process's threads that are not in `before`. Counting
// threads instead would be thrown off by a thread an earlier test joined,
// which the kernel may list for a moment after join returns.
std::set<std::string> threadsSince(const std::set<std::string>& before) {
    std::set<std::string> started;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string id = task.path().filename().string();
        if (!before.count(id)) started.insert(std::move(id));
    }
    return started;
}

// Polls `done` until it holds, for at most a real-time limit far beyond what
// any run needs. The limit only turns a hang into a failure; what the store
// did decides the test.
bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Each test has a store of its own on a clock that moves only when the test
// advances it, without a worker unless the test starts it, so that otherwise
// only GET and expireDue erase.
class MemoryStoreTest : public ::testing::Test {
protected:
    void advance(int64_t ns) { now += ns; }

    std::optional<std::string> get(const std::string& key) {
        std::string value = "untouched";
        if (!store.get(key, value)) {
            EXPECT_EQ(value, "untouched") << "a failed GET must leave the output alone";
            return std::nullopt;
        }
        return value;
    }

    // Looks at the map directly, without GET's own erasure.
    bool stored(const std::string& key) const { return store.storedDeadline(key).has_value(); }

    std::atomic<int64_t> now{kStart};
    // Reads of the clock by any thread but the test's: the worker's.
    std::atomic<int> workerClockReads{0};
    const std::thread::id testThread = std::this_thread::get_id();
    MemoryStore store{[this] {
        if (std::this_thread::get_id() != testThread) ++workerClockReads;
        return now.load();
    }};
};

struct TtlCase {
    const char* name;
    int ttl;
    bool live;             // GET right after SET finds the value
    size_t heapNodes;      // deadlines queued by the SET
};

class MemoryTtlTest : public MemoryStoreTest, public ::testing::WithParamInterface<TtlCase> {};

TEST_P(MemoryTtlTest, GetRightAfterSet) {
    const TtlCase& c = GetParam();
    store.set("k", "v", c.ttl);
    EXPECT_EQ(store.pendingDeadlines(), c.heapNodes);
    EXPECT_EQ(get("k"), c.live ? std::optional<std::string>("v") : std::nullopt);
    EXPECT_EQ(stored("k"), c.live);
}

const TtlCase kTtlCases[] = {
    {"NoTtl", -1, true, 0},
    {"NegativeTtlNeverExpires", -5, true, 0},
    {"ZeroTtlIsAlreadyExpired", 0, false, 1},
    {"LongTtl", 60, true, 1},
};

INSTANTIATE_TEST_SUITE_P(Ttl, MemoryTtlTest, ::testing::ValuesIn(kTtlCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DeadlineCase {
    const char* name;
    int ttl;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class MemoryDeadlineTest : public MemoryStoreTest,
                           public ::testing::WithParamInterface<DeadlineCase> {};

// The deadline is the SET's time plus TTL seconds, to the nanosecond: the
// entry answers until just before it and is gone, and erased by the GET that
// finds it so, from it on.
TEST_P(MemoryDeadlineTest, LiveUntilItsDeadline) {
    const int64_t deadline = kStart + static_cast<int64_t>(GetParam().ttl) * kSecond;
    store.set("k", "v", GetParam().ttl);
    EXPECT_EQ(store.storedDeadline("k"), deadline);
    advance(deadline - 1 - kStart);
    EXPECT_EQ(get("k"), "v");
    advance(1);
    EXPECT_EQ(get("k"), std::nullopt);
    EXPECT_FALSE(stored("k"));
}

const DeadlineCase kDeadlineCases[] = {
    {"OneSecond", 1},
    {"Minute", 60},
    {"LargestTtl", INT_MAX},  // overflows if the seconds are scaled in 32 bits
};

INSTANTIATE_TEST_SUITE_P(Deadline, MemoryDeadlineTest, ::testing::ValuesIn(kDeadlineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryStoreTest, NegativeTtlStoresNoDeadline) {
    store.set("k", "v", -5);
    EXPECT_EQ(store.storedDeadline("k"), std::numeric_limits<int64_t>::max());
    advance(std::numeric_limits<int64_t>::max() - 1 - kStart);
    EXPECT_EQ(get("k"), "v");
}

TEST_F(MemoryStoreTest, GetOfExpiredEntryErasesIt) {
    store.set("gone", "v", 0);
    ASSERT_TRUE(stored("gone")) << "SET stores even an already expired entry";
    EXPECT_EQ(get("gone"), std::nullopt);
    EXPECT_FALSE(stored("gone"));
    EXPECT_EQ(get("never-set"), std::nullopt);
}

TEST_F(MemoryStoreTest, SetReplacesAndRevivesExpiredKey) {
    store.set("k", "old", 0);
    store.set("k", "new", -1);
    EXPECT_EQ(get("k"), "new");
    store.set("k", "newer", 60);
    EXPECT_EQ(get("k"), "newer");
}

TEST_F(MemoryStoreTest, KeysAndValuesAreArbitraryBytes) {
    const std::string binary("a\0\xff\"\\", 5);
    store.set("", "empty key", -1);
    store.set(binary, binary, -1);
    store.set("K", "upper", -1);
    EXPECT_EQ(get(""), "empty key");
    EXPECT_EQ(get(binary), binary);
    EXPECT_EQ(get(std::string("a")), std::nullopt) << "keys compare as whole byte strings";
    EXPECT_EQ(get("k"), std::nullopt) << "keys are case sensitive";
    EXPECT_EQ(get("K"), "upper");
}

// What one key holds after each SET in `sets` (all at the same moment) and
// one expiry pass at each checkpoint; `value` nullptr: erased by the pass.
struct Checkpoint {
    const char* value;
    size_t pendingDeadlines;
};

struct PassCase {
    const char* name;
    std::vector<std::pair<const char*, int>> sets;  // value, TTL
    Checkpoint afterOneSecond;
    Checkpoint afterOneMinute;
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class MemoryExpiryPassTest : public MemoryStoreTest,
                             public ::testing::WithParamInterface<PassCase> {
protected:
    void expectAfterPass(const Checkpoint& expected) {
        store.expireDue();
        EXPECT_EQ(store.pendingDeadlines(), expected.pendingDeadlines);
        if (expected.value) {
            EXPECT_EQ(get("k"), expected.value);
        } else {
            EXPECT_FALSE(stored("k")) << "the pass did not erase an entry whose deadline came";
        }
    }
};

TEST_P(MemoryExpiryPassTest, ErasesOnlyEntriesWhoseDeadlineCame) {
    const PassCase& c = GetParam();
    // One queued deadline per key: the last SET's, if it has one.
    for (const auto& [value, ttl] : c.sets) store.set("k", value, ttl);
    const size_t nodes = c.sets.back().second >= 0 ? 1 : 0;
    // A nanosecond early nothing is due.
    advance(kSecond - 1);
    store.expireDue();
    EXPECT_EQ(store.pendingDeadlines(), nodes);
    EXPECT_TRUE(stored("k"));

    advance(1);
    {
        SCOPED_TRACE("after one second");
        expectAfterPass(c.afterOneSecond);
    }
    advance(59 * kSecond);
    {
        SCOPED_TRACE("after one minute");
        expectAfterPass(c.afterOneMinute);
    }
}

const PassCase kPassCases[] = {
    {"DeadlineCame", {{"v", 1}}, {nullptr, 0}, {nullptr, 0}},
    {"NoTtl", {{"v", -1}}, {"v", 0}, {"v", 0}},
    // A SET again replaces the key's queued deadline: with none, a later or
    // an earlier one, or the same.
    {"SetAgainWithoutTtl", {{"first", 1}, {"kept", -1}}, {"kept", 0}, {"kept", 0}},
    {"SetAgainWithLaterDeadline", {{"first", 1}, {"kept", 60}}, {"kept", 1}, {nullptr, 0}},
    {"SetAgainWithEarlierDeadline", {{"first", 60}, {"v", 1}}, {nullptr, 0}, {nullptr, 0}},
    {"SetAgainWithSameDeadline", {{"first", 1}, {"v", 1}}, {nullptr, 0}, {nullptr, 0}},
};

INSTANTIATE_TEST_SUITE_P(Pass, MemoryExpiryPassTest, ::testing::ValuesIn(kPassCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A key set again and again keeps one entry and one queued deadline, however
// its deadlines move (the clock advancing, or TTLs that shrink), and expires
// at the last SET's deadline.
TEST_F(MemoryStoreTest, ManySetsOfOneKeyQueueOneDeadline) {
    for (int i = 0; i < 100000; ++i) {
        store.set("k", "v" + std::to_string(i), 100000 - i);
        advance(1000);
    }
    EXPECT_EQ(store.pendingDeadlines(), 1u);
    const int64_t last = kStart + 99999 * int64_t{1000} + kSecond;
    EXPECT_EQ(store.storedDeadline("k"), last);
    advance(last - now - 1);
    store.expireDue();
    EXPECT_EQ(get("k"), "v99999");
    advance(1);
    store.expireDue();
    EXPECT_FALSE(stored("k"));
    EXPECT_EQ(store.pendingDeadlines(), 0u);
}

// The worker runs the pass by itself: woken half way to a deadline it erases
// nothing, woken at the deadline it erases the due entry (without any GET)
// and leaves the keys that were set again.
TEST_F(MemoryStoreTest, WorkerErasesOnlyEntriesWhoseDeadlineCame) {
    store.startExpiryWorker();
    store.set("expires", "v", 1);
    store.set("reset-no-ttl", "first", 1);
    store.set("reset-no-ttl", "kept", -1);
    store.set("reset-longer", "first", 1);
    store.set("reset-longer", "kept", 60);
    EXPECT_EQ(get("expires"), "v");

    advance(kSecond / 2);
    const int readsBefore = workerClockReads.load();
    store.wakeExpiryWorker();
    // The worker reads the clock with the heap's lock held and keeps it
    // until it waits again, so once it has read the new time, the count
    // below sees whatever it did with that time.
    ASSERT_TRUE(eventually([&] { return workerClockReads.load() > readsBefore; }))
        << "the woken worker never read the clock";
    EXPECT_EQ(store.pendingDeadlines(), 2u);
    EXPECT_TRUE(stored("expires")) << "the worker erased an entry before its deadline";

    advance(kSecond / 2);
    store.wakeExpiryWorker();
    // The one-second deadline is taken; the 60-second one waits.
    ASSERT_TRUE(eventually([&] { return store.pendingDeadlines() == 1; }))
        << "the worker did not pop the due deadlines; " << store.pendingDeadlines() << " left";
    EXPECT_FALSE(stored("expires")) << "the worker did not erase a due entry";
    EXPECT_EQ(get("reset-no-ttl"), "kept");
    EXPECT_EQ(get("reset-longer"), "kept");
}

// A worker waiting (in real time, a minute) for a later deadline is woken by
// the SET of an earlier one; the clock does not move at all.
TEST_F(MemoryStoreTest, SetOfEarlierDeadlineWakesWaitingWorker) {
    store.startExpiryWorker();
    store.set("later", "v", 60);
    // The worker reads the clock only with a deadline queued, so its first
    // read sees the later one; from then on it waits for it, or is about to
    // with the heap's lock held.
    ASSERT_TRUE(eventually([&] { return workerClockReads.load() > 0; }))
        << "the worker never looked at the deadline";
    store.set("due", "v", 0);
    ASSERT_TRUE(eventually([&] { return !stored("due"); }))
        << "the worker did not erase an entry set already due";
    EXPECT_EQ(store.pendingDeadlines(), 1u);
    EXPECT_EQ(get("later"), "v");
}

// Without any wake-up the worker comes back when the deadline comes: it waits
// in real time for what the clock says is left, here a millisecond.
TEST_F(MemoryStoreTest, WorkerWakesByItselfAtTheDeadline) {
    store.startExpiryWorker();
    store.set("k", "v", 1);
    advance(kSecond - kSecond / 1000);
    const int readsBefore = workerClockReads.load();
    store.wakeExpiryWorker();
    ASSERT_TRUE(eventually([&] { return workerClockReads.load() > readsBefore; }))
        << "the woken worker never read the clock";
    // It has seen a millisecond left; the clock moves on, with no wake-up.
    advance(kSecond / 1000);
    ASSERT_TRUE(eventually([&] { return !stored("k"); }))
        << "the worker did not come back for a deadline it waited for";
    EXPECT_EQ(store.pendingDeadlines(), 0u);
}

TEST_F(MemoryStoreTest, StartTwiceRunsOneWorkerAndStopJoinsIt) {
    const std::set<std::string> before = threadsSince({});
    ASSERT_FALSE(before.empty());
    store.startExpiryWorker();
    const std::set<std::string> worker = threadsSince(before);
    EXPECT_EQ(worker.size(), 1u);
    store.startExpiryWorker();
    EXPECT_EQ(threadsSince(before), worker);
    store.stopExpiryWorker();
    // The kernel may list a joined thread for a moment after join returns.
    eventually([&] { return threadsSince(before).empty(); });
    EXPECT_EQ(threadsSince(before), std::set<std::string>{});

    // A stopped store still answers; expiry then happens only through GET.
    store.set("k", "v", 0);
    EXPECT_EQ(get("k"), std::nullopt);
}

}  // namespace
