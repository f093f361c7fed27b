// The MEMORY store: deadlines, erasure by GET, and the expiry worker's rule
// that a heap node only erases the entry it was made for.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "memory/memory_store.hpp"

namespace {

int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Each test has a store of its own, without a worker unless the test starts
// it, so that only GET erases otherwise.
class MemoryStoreTest : public ::testing::Test {
protected:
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

    MemoryStore store;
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

TEST_F(MemoryStoreTest, NegativeTtlStoresNoDeadline) {
    store.set("k", "v", -5);
    EXPECT_EQ(store.storedDeadline("k"), std::numeric_limits<int64_t>::max());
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

// One wait past a one-second deadline covers the worker's three outcomes:
// a key whose deadline came is erased without any GET, while a key set again
// without TTL, or with a later deadline, keeps its entry when the old node
// comes due.
TEST_F(MemoryStoreTest, WorkerErasesOnlyEntriesWhoseDeadlineCame) {
    store.startExpiryWorker();
    const auto start = std::chrono::steady_clock::now();
    store.set("expires", "v", 1);
    store.set("reset-no-ttl", "first", 1);
    store.set("reset-no-ttl", "kept", -1);
    store.set("reset-longer", "first", 1);
    store.set("reset-longer", "kept", 60);
    EXPECT_EQ(get("expires"), "v");

    while (stored("expires") && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1450))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(stored("expires")) << "the worker did not erase a due entry";
    EXPECT_EQ(get("reset-no-ttl"), "kept");
    EXPECT_EQ(get("reset-longer"), "kept");
    // The three one-second nodes were popped; the 60-second one waits.
    EXPECT_EQ(store.pendingDeadlines(), 1u);
}

TEST_F(MemoryStoreTest, StartTwiceRunsOneWorkerAndStopJoinsIt) {
    const int before = threadCount();
    ASSERT_GT(before, 0);
    store.startExpiryWorker();
    EXPECT_EQ(threadCount(), before + 1);
    store.startExpiryWorker();
    EXPECT_EQ(threadCount(), before + 1);
    store.stopExpiryWorker();
    // The kernel may count a joined thread for a moment after join returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (threadCount() != before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(threadCount(), before);

    // A stopped store still answers; expiry then happens only through GET.
    store.set("k", "v", 0);
    EXPECT_EQ(get("k"), std::nullopt);
}

}  // namespace
