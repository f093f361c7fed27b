// The feed's building blocks: the ring queue, the column ring, applying a
// packet to a slot, the worker placement rule, and a reader that never sees
// a torn row while the packet parser writes the slot (this suite also runs
// under ThreadSanitizer).

#include <endian.h>
#include <sys/eventfd.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_events.hpp"
#include "catalog/global.hpp"
#include "tick/feed.hpp"
#include "tick/slot.hpp"
#include "tick/slot_reader.hpp"
#include "tick/worker_placement.hpp"
#include "tick/workers.hpp"

namespace {

// Encodes each word big-endian, 8 bytes apiece, as the datagram carries it; the length is 8 times
// the word count, so an empty list gives the zero-length packet of the Empty case.
HFTStorage::Packet packetOf(const std::vector<int64_t>& words) {
    HFTStorage::Packet packet{};
    for (size_t i = 0; i < words.size(); ++i) {
        const uint64_t big = htobe64(static_cast<uint64_t>(words[i]));
        std::memcpy(packet.data + 8 * i, &big, 8);
    }
    packet.length = static_cast<int64_t>(8 * words.size());
    return packet;
}

// A slot configured by hand, as CREATE HFT TABLE leaves it, with empty rings.
HFT::TableColumn& freshSlot(int symbol, int columns, bool top) {
    // The slot is cleared in place. The symbol is set to -1 first and stored again only after the
    // column count, top flag, rings and top words are set.
    HFT::TableColumn& slot = HFT::symbolAccessArray[symbol];
    slot.symbol.store(-1);
    // A value-initialised ring has writeIndex 0 and a zero history, so every ProcessPacket case
    // starts from zero writes and applied stays 0 unless that case's packet is taken.
    for (auto& ring : slot.rings) ring = HFT::ColumnRing{};
    slot.applied = 0;
    slot.columnCount.store(columns);
    slot.hasTop.store(top ? 1 : 0);
    // -1 marks the top-of-book words as untouched, which ProcessPacket expects for every case
    // whose packet is rejected or whose slot has no top.
    for (int64_t& word : slot.topOfBook) word = -1;
    slot.symbol.store(symbol);
    return slot;
}

}  // namespace

// ---------------------------------------------------------------------------
// SPSCQueue

TEST(SpscQueue, HoldsOneLessThanItsSlotsAndKeepsOrderAcrossTheWrap) {
    static SPSCQueue<int, 8> queue;
    int next = 0, expected = 0;
    for (int round = 0; round < 5; ++round) {
        while (queue.push(next)) ++next;
        EXPECT_EQ(queue.size(), 7u);
        EXPECT_TRUE(queue.full());
        int out = -1;
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(queue.pop(out));
            EXPECT_EQ(out, expected++);
        }
    }
    int out;
    while (queue.pop(out)) EXPECT_EQ(out, expected++);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(expected, next);
}

TEST(SpscQueue, TwoThreadsPassEveryElementInOrder) {
    static SPSCQueue<uint64_t, 64> queue;
    constexpr uint64_t kCount = 200000;
    // Both sides spin on a refused push or an empty pop. 200000 values through 64 slots wrap the
    // indices thousands of times while the consumer checks strict order.
    std::thread producer([] {
        for (uint64_t i = 0; i < kCount;)
            if (queue.push(i)) ++i;
    });
    uint64_t expected = 0;
    while (expected < kCount) {
        uint64_t value;
        if (!queue.pop(value)) continue;
        ASSERT_EQ(value, expected);
        ++expected;
    }
    producer.join();
}

// ---------------------------------------------------------------------------
// ColumnRing

TEST(ColumnRing, NewestValuesAndTheWrap) {
    HFT::ColumnRing ring;
    EXPECT_EQ(ring.newest(), 0);  // history[255] before any write
    ring.write(7);
    EXPECT_EQ(ring.history[0], 7);
    EXPECT_EQ(ring.newest(), 7);
    // One write plus 256 more is 257 writes. writeIndex becomes 257 mod 256 = 1, history[0] holds
    // the last value 100 + 256 = 356, and 255 steps back from it is 356 - 255 = 101.
    for (int64_t v = 1; v <= 256; ++v) ring.write(100 + v);
    // 257 writes: the last one overwrote history[0].
    EXPECT_EQ(ring.writeIndex, 1);
    EXPECT_EQ(ring.history[0], 356);
    EXPECT_EQ(ring.newest(0), 356);
    EXPECT_EQ(ring.newest(255), 101);
}

// ---------------------------------------------------------------------------
// process_packet

struct PacketCase {
    const char* name;
    int columns;
    bool top;
    std::vector<int64_t> words;
    bool applied;
};

class ProcessPacket : public testing::TestWithParam<PacketCase> {};

TEST_P(ProcessPacket, AppliesOnlyPacketsThatFitTheSlot) {
    const PacketCase& c = GetParam();
    HFT::TableColumn& slot = freshSlot(11, c.columns, c.top);
    const int64_t countBefore = NetFeed::count.load();
    const HFTStorage::Packet packet = packetOf(c.words);
    NetFeed::process_packet(packet, static_cast<long>(packet.length));

    // The feed counts every datagram it takes before checking whether it fits, so rejected cases
    // raise the count too.
    EXPECT_EQ(NetFeed::count.load(), countBefore + 1);  // taken, valid or not
    EXPECT_EQ(slot.applied, c.applied ? 1 : 0);
    for (int i = 0; i < c.columns; ++i) {
        EXPECT_EQ(slot.rings[i].writeIndex, c.applied ? 1 : 0);
        if (c.applied) {
            EXPECT_EQ(slot.rings[i].history[0], c.words[1 + i]);
        }
    }
    // With top set, the four top words follow the symbol and the column values. For
    // TwoColumnsWithTop that is words[3..6] = 1, 2, 3, 4.
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(slot.topOfBook[j], c.applied && c.top ? c.words[1 + c.columns + j] : -1);
}

// A slot with top needs 1 + columns + 4 words, so TopMissing (3 words) is dropped.
// AllBitsSetIsMinusOne shows the words are read back as signed 64-bit values. SymbolAbove99,
// NegativeSymbol and FreeSlot are dropped, and so is Empty.
INSTANTIATE_TEST_SUITE_P(
    Packets, ProcessPacket,
    testing::Values(
        PacketCase{"TwoColumns", 2, false, {11, 5, -6}, true},
        PacketCase{"TwoColumnsWithTop", 2, true, {11, 5, 6, 1, 2, 3, 4}, true},
        PacketCase{"TopMissing", 2, true, {11, 5, 6}, false},
        PacketCase{"OneValueShort", 2, false, {11, 5}, false},
        PacketCase{"AllBitsSetIsMinusOne", 1, false, {11, -1}, true},
        PacketCase{"SymbolAbove99", 2, false, {111, 5, 6}, false},
        PacketCase{"NegativeSymbol", 2, false, {-11, 5, 6}, false},
        PacketCase{"FreeSlot", 2, false, {12, 5, 6}, false},
        PacketCase{"Empty", 2, false, {}, false}),
    [](const testing::TestParamInfo<PacketCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Worker placement

struct PlacementCase {
    const char* name;
    std::array<int, 5> cpus;
    RealtimeMode realtime;
    PollMode poll;
    int online;
    bool spin;
    bool realtimeWanted;
};

class Placement : public testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, SpinsAndTakesRealTimeOnlyWithACoreEachAndOneLeftOver) {
    const PlacementCase& c = GetParam();
    // The chosen CPUs are expected back unchanged; only the spin and real-time choices vary with
    // the settings and the number of online cores.
    const WorkerPlacement placement = decideWorkerPlacement(c.cpus, c.realtime, c.poll, c.online);
    EXPECT_EQ(placement.spin, c.spin);
    EXPECT_EQ(placement.realtime, c.realtimeWanted);
    EXPECT_EQ(placement.cpus, c.cpus);
}

constexpr std::array<int, 5> kDefaultCpus{0, 1, 2, 3, 4};
// In auto mode only six online cores with five distinct CPUs 0 to 4 give spin and real time. Five
// cores, a named CPU 8 with nine online, or a CPU used twice give neither. Explicit On with Spin
// forces both even on two cores. Off with Auto spins without real time.
INSTANTIATE_TEST_SUITE_P(
    Rule, Placement,
    testing::Values(
        PlacementCase{"AutoOnTwoCores", kDefaultCpus, RealtimeMode::Auto, PollMode::Auto, 2, false, false},
        PlacementCase{"AutoOnFiveCores", kDefaultCpus, RealtimeMode::Auto, PollMode::Auto, 5, false, false},
        PlacementCase{"AutoOnSixCores", kDefaultCpus, RealtimeMode::Auto, PollMode::Auto, 6, true, true},
        PlacementCase{"AutoHighCpuNamed", {0, 1, 2, 3, 8}, RealtimeMode::Auto, PollMode::Auto, 9, false, false},
        PlacementCase{"AutoSharedCpu", {0, 0, 1, 2, 3}, RealtimeMode::Auto, PollMode::Auto, 64, false, false},
        PlacementCase{"ExplicitOnTwoCores", kDefaultCpus, RealtimeMode::On, PollMode::Spin, 2, true, true},
        PlacementCase{"ExplicitOffOnManyCores", kDefaultCpus, RealtimeMode::Off, PollMode::Adaptive, 64, false,
                      false},
        PlacementCase{"MixedSettings", kDefaultCpus, RealtimeMode::Off, PollMode::Auto, 64, true, false}),
    [](const testing::TestParamInfo<PlacementCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A doorbell whose consumer sleeps in poll: a ring reaches it through the
// eventfd only while it is marked sleeping; a stop request always does.

struct DescriptorCase {
    const char* name;
    bool asleep;
    bool stopRequest;  // wakeAlways instead of ring
    bool woken;
};

class DoorbellDescriptor : public testing::TestWithParam<DescriptorCase> {};

TEST_P(DoorbellDescriptor, WritesTheEventfdWhenTheConsumerCouldMissThePush) {
    const DescriptorCase& c = GetParam();
    // The eventfd is non-blocking, so the read below returns a full 8 bytes only if the bell wrote
    // to it, and fails instead of hanging otherwise.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    Doorbell bell;
    bell.wakeDescriptor(fd);
    bell.markSleeping(c.asleep);
    if (c.stopRequest) bell.wakeAlways();
    else bell.ring();
    uint64_t rings = 0;
    EXPECT_EQ(::read(fd, &rings, sizeof(rings)) == static_cast<ssize_t>(sizeof(rings)), c.woken);
    // The descriptor is detached from the bell before it is closed.
    bell.wakeDescriptor(-1);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Wake, DoorbellDescriptor,
    testing::Values(DescriptorCase{"Sleeping", true, false, true}, DescriptorCase{"Awake", false, false, false},
                    DescriptorCase{"StopWhileAwake", false, true, true}),
    [](const testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Reading while the packet parser writes

namespace {

// The integers of each {...} object of a FETCH TICKS answer.
std::vector<std::vector<int64_t>> rowsOf(const std::string& json) {
    // A quote toggles inName, so digits inside keys or strings are skipped. Each '{' opens a row,
    // and integers before the first '{' are dropped.
    std::vector<std::vector<int64_t>> rows;
    bool inName = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') inName = !inName;
        if (inName) continue;
        if (c == '{') rows.emplace_back();
        if ((c == '-' || (c >= '0' && c <= '9')) && !rows.empty()) {
            size_t used = 0;
            rows.back().push_back(std::stoll(json.substr(i), &used));
            // stoll reports how many characters it consumed; stepping back one offsets the loop's
            // ++i, so scanning resumes just after the number.
            i += used - 1;
        }
    }
    return rows;
}

}  // namespace

TEST(TornRows, AReaderSeesWholePacketsOnly) {
    statementThread.assertHeld();
    const std::filesystem::path home = std::filesystem::temp_directory_path() /
                                       ("krune-torn-" + std::to_string(::getpid()));
    // The test runs inside a per-process temporary directory, so the catalog load writes its files
    // there and parallel runs do not collide.
    std::filesystem::create_directories(home / "db" / "tables" / "d");
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(home);

    // Slot 5 as the catalog load restores it: three named columns and top.
    TableColumnList columns;
    for (const char* name : {"a", "b", "c"}) {
        auto column = std::make_shared<TableGlobalColumnNode>();
        column->name = name;
        columns.push_back(column);
    }
    const std::string database = "d", table = "t";
    // Slot 5 gets three columns plus top-of-book. Each packet below repeats i in all seven values,
    // so a whole row has seven equal integers and any mix of two packets shows as a mismatch.
    CatalogEvents::tickTableLoaded({database, table, 5, true, -1, columns});

    constexpr int64_t kPackets = 400000;
    std::atomic<bool> done{false};
    std::jthread parser(NetFeed::run_packet_parser, -1, -1);  // unpinned, from the queue
    std::thread producer([&] {
        for (int64_t i = 1; i <= kPackets; ++i) {
            const HFTStorage::Packet packet = packetOf({5, i, i, i, i, i, i, i});
            // The producer lock is held only for the push. The doorbell rings after every attempt,
            // even a refused one, so a sleeping parser wakes and drains a full queue while the
            // producer yields and retries.
            while (true) {
                bool queued;
                {
                    MutexLock lock(HFTStorage::packetProducers);
                    queued = HFTStorage::pushPacket(packet.data, static_cast<size_t>(packet.length));
                }
                HFTStorage::packetArrived.ring();
                if (queued) break;
                std::this_thread::yield();
            }
        }
        done = true;
    });

    // A second reader at the same time, off the statement thread, as the
    // console reads: both may ask the parser to wait at once.
    int64_t consoleReads = 0, consoleTorn = 0;
    std::thread console([&] {
        while (!done) {
            const TickReader::TickCopy copy = TickReader::copyTicks(5, 3, 256);
            ++consoleReads;
            for (size_t r = 0; r < copy.rows.size(); ++r) {
                const auto& row = copy.rows[r];
                // In a copied row the columns sit at 0 to 2 and the first top word at
                // HFT::kMaxColumns. Consecutive rows must drop by exactly one, newest first with
                // no gap. The row count may never exceed applied.
                if (row[1] != row[0] || row[2] != row[0] || row[HFT::kMaxColumns] != row[0]) ++consoleTorn;
                if (r && row[0] != copy.rows[r - 1][0] - 1) ++consoleTorn;  // consecutive packets
            }
            if (static_cast<int64_t>(copy.rows.size()) > copy.applied) ++consoleTorn;
        }
    });

    auto statement = std::make_unique<FetchTicksStatement>();
    statement->symbol = 5;
    statement->limit = 256;
    int64_t reads = 0, rowsChecked = 0, torn = 0, unordered = 0;
    while (!done) {
        const auto rows = rowsOf(TickReader::fetchTicks(statement));
        ++reads;
        // Starting above any value, each row's first value must be strictly below the previous
        // row's, so a repeated or older packet counts as unordered.
        int64_t newer = INT64_MAX;
        for (const auto& row : rows) {
            // Seven is three columns plus four top words.
            bool whole = row.size() == 7;
            for (int64_t value : row) whole = whole && value == row[0];
            if (!whole) ++torn;
            if (!row.empty() && row[0] >= newer) ++unordered;
            if (!row.empty()) newer = row[0];
            ++rowsChecked;
        }
    }
    // done is set once the last packet is queued. Both readers then finish their current pass, and
    // the read-count checks confirm they overlapped the writes many times.
    producer.join();
    console.join();
    EXPECT_EQ(consoleTorn, 0) << "the second reader saw rows mixing two packets";
    EXPECT_GT(consoleReads, 10);
    EXPECT_EQ(torn, 0) << "rows mixing two packets";
    EXPECT_EQ(unordered, 0) << "rows not newest first";
    EXPECT_GT(reads, 10);
    EXPECT_GT(rowsChecked, 1000);

    // The parser is stopped only after both readers are joined; then the working directory is
    // restored before the temporary tree is removed.
    parser.request_stop();
    parser.join();
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(home);
}
