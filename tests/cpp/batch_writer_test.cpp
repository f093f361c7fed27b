// Batch writing of tick rows: the io_uring file writer, the per-update hook
// on slots configured by hand, and ENABLE BATCH WRITING against catalog files
// written by the test.
//
// Slots and the writer registry are process-wide and a slot keeps its writer
// for good, so every test uses symbols of its own and resets the slots it
// used when it ends. Each test runs in a fresh temporary working directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "catalog/catalog_events.hpp"
#include "catalog/global.hpp"
#include "catalog/json_parser.hpp"
#include "tick/batch_writer.hpp"
#include "tick/io_uring_queue.hpp"
#include "tick/messages.hpp"
#include "tick/slot.hpp"

namespace fs = std::filesystem;

using test_support::errorOf;
using test_support::readFile;

namespace {

// Symbols, one set per test (a slot's writer cannot be taken back).
enum : int {
    kRecordsPlain = 10,
    kRecordsTop = 11,
    kIntervalOff = 12,
    kNoWriter = 13,
    kManyRecords = 14,
    kNoFreeEntry = 15,
    kReopened = 16,
    kReopenFails = 17,
    kNameTaken = 18,
    kFailedWriteFirst = 20,  // 20..23, one per failed-write case
    kSyncFails = 25,
    kRecordsStamped = 26,
    kRecordsStampedTop = 27,
    // 31..35 and 40..48: the ENABLE BATCH WRITING cases, in their tables;
    // 60..63: the catalog load's.
};


void writeFile(const std::string& path, const std::string& content) {
    if (fs::path(path).has_parent_path()) fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// 64-bit words in host byte order, as records hold them.
std::string bytesOf(const std::vector<int64_t>& words) {
    std::string out(words.size() * sizeof(int64_t), '\0');
    std::memcpy(out.data(), words.data(), out.size());
    return out;
}


// The number the next descriptor would get: equal before and after a failed
// creation when nothing was left open.
int nextDescriptor() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

void resetSlot(int s) {
    HFT::TableColumn& slot = HFT::symbolAccessArray[s];
    slot.symbol.store(-1);
    slot.columnCount.store(0);
    slot.hasTop.store(0);
    for (HFT::ColumnRing& ring : slot.rings) ring = HFT::ColumnRing{};
    for (int64_t& word : slot.topOfBook) word = 0;
    slot.batchTicks.store(-1);
    slot.batchCounter = 0;
    slot.batchTimestamps.store(false);
}

void configureSlot(int s, int columns, bool top, int32_t ticks) {
    resetSlot(s);
    HFT::TableColumn& slot = HFT::symbolAccessArray[s];
    slot.columnCount.store(columns);
    slot.hasTop.store(top ? 1 : 0);
    for (int64_t& word : slot.topOfBook) word = -1;
    slot.batchTicks.store(ticks);
    slot.symbol.store(s);
}

// What the packet parser does with one packet before it calls the hook.
void applyPacket(int s, const std::vector<int64_t>& values, const std::vector<int64_t>& top = {}) {
    HFT::TableColumn& slot = HFT::symbolAccessArray[s];
    for (size_t i = 0; i < values.size(); ++i) slot.rings[i].write(values[i]);
    for (size_t j = 0; j < top.size(); ++j) slot.topOfBook[j] = top[j];
}

// Binds slot s to table `table` of database d with `columns` columns and
// batch writing off, as the catalog load does.
void bindSlotToTable(int s, int columns, const std::string& table = "t", int32_t ticks = -1) {
    TableColumnList list;
    for (int i = 0; i < columns; ++i) list.push_back(std::make_shared<TableGlobalColumnNode>());
    const std::string database = "d";
    CatalogEvents::tickTableLoaded({database, table, s, false, ticks, list});
}

IoUringQueue& writerOf(int s) {
    IoUringQueue* writer = batchWriterFileMap[s].load();
    if (writer == nullptr) throw std::logic_error("slot has no writer");
    return *writer;
}

// Lowers the soft limit of one resource for the scope.
class SoftLimit {
public:
    SoftLimit(int resource, rlim_t soft) : resource_(resource) {
        ::getrlimit(resource_, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(resource_, &lowered);
    }
    ~SoftLimit() { ::setrlimit(resource_, &saved_); }

private:
    int resource_;
    rlimit saved_{};
};

class BatchWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousDir_ = fs::current_path();
        char pattern[] = "/tmp/krune_batch_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        workDir_ = pattern;
        fs::current_path(workDir_);
        previousMask_ = ::umask(022);
        currentDatabase.clear();
    }
    void TearDown() override {
        ::umask(previousMask_);
        fs::current_path(previousDir_);
        std::error_code ec;
        fs::remove_all(workDir_, ec);
        currentDatabase.clear();
        for (int s : usedSlots_) resetSlot(s);
    }

    // A slot of `columns` columns with a writer on `path`.
    void slotWithWriter(int s, int columns, bool top, int32_t ticks, const std::string& path) {
        usedSlots_.push_back(s);
        configureSlot(s, columns, top, ticks);
        BatchWriter::openWriter(s, path, batchRecordLengthFor(static_cast<size_t>(columns), top), "t");
    }

    fs::path previousDir_;
    fs::path workDir_;
    mode_t previousMask_ = 0;
    std::vector<int> usedSlots_;
};

// ---------------------------------------------------------------------------
// IoUringQueue creation

TEST_F(BatchWriterTest, CreationAppendsToWhatTheFileHoldsAndCreatesMissingFilesAs0644) {
    writeFile("old.data", "0123456789");
    IoUringQueue existing("old.data");
    EXPECT_EQ(existing.offset, 10);
    EXPECT_EQ(readFile("old.data"), "0123456789");

    IoUringQueue created("new.data");
    struct stat status;
    ASSERT_EQ(::stat("new.data", &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    EXPECT_EQ(created.offset, 0);
}

// A killed process can leave a record cut short at the end of the file; the
// next writer cuts it off so its records start on a record boundary.
struct PartialRecordCase {
    std::string label;
    std::string content;
    size_t recordLength;
    std::string kept;
};

class PartialRecordTest : public BatchWriterTest, public ::testing::WithParamInterface<PartialRecordCase> {};

TEST_P(PartialRecordTest, CreationCutsOffAPartialRecordAtTheEnd) {
    const PartialRecordCase& c = GetParam();
    writeFile("ticks.data", c.content);
    IoUringQueue writer("ticks.data", c.recordLength);
    EXPECT_EQ(writer.offset, static_cast<int64_t>(c.kept.size()));
    EXPECT_EQ(readFile("ticks.data"), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Creation, PartialRecordTest,
    ::testing::Values(PartialRecordCase{"WholeRecordsStay", std::string(32, 'r'), 16, std::string(32, 'r')},
                      PartialRecordCase{"HalfARecordGoes", std::string(40, 'r'), 16, std::string(32, 'r')},
                      PartialRecordCase{"OnlyAPartialRecord", std::string(7, 'r'), 16, ""},
                      PartialRecordCase{"NoLengthKeepsTheEnd", std::string(40, 'r'), 0, std::string(40, 'r')}),
    [](const auto& info) { return info.param.label; });

struct CreationCase {
    std::string label;
    std::string message;
};

class CreationFailureTest : public BatchWriterTest, public ::testing::WithParamInterface<CreationCase> {};

TEST_P(CreationFailureTest, RaisesAndLeavesNothingOpen) {
    const CreationCase& c = GetParam();
    std::string path = "missing-folder/t.data";
    int reader = -1;
    if (c.label == "PathIsAFolder") {
        fs::create_directory("folder");
        path = "folder";
    } else if (c.label == "PathCannotSeek") {
        // A FIFO opens for writing once it has a reader, and cannot seek.
        ASSERT_EQ(::mkfifo("fifo", 0644), 0);
        reader = ::open("fifo", O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        path = "fifo";
    }
    const int before = nextDescriptor();
    std::string message;
    if (c.label == "NoDescriptorForTheRing") {
        SoftLimit noMoreDescriptors(RLIMIT_NOFILE, static_cast<rlim_t>(before));
        message = errorOf([&] { IoUringQueue queue(path); });
    } else {
        message = errorOf([&] { IoUringQueue queue(path); });
    }
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(nextDescriptor(), before);
    if (reader >= 0) ::close(reader);
}

INSTANTIATE_TEST_SUITE_P(Cases, CreationFailureTest,
                         ::testing::Values(CreationCase{"NoDescriptorForTheRing", "io_uring_queue_init failed"},
                                           CreationCase{"FolderMissing", "open failed"},
                                           CreationCase{"PathIsAFolder", "open failed"},
                                           CreationCase{"PathCannotSeek", "lseek failed"}),
                         [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// batchWrite

TEST_F(BatchWriterTest, BatchWriteOfMoreChunksThanTheRingHoldsAppendsThemInOrder) {
    writeFile("b.data", "head");
    IoUringQueue queue("b.data");
    std::vector<std::string> chunks;
    std::string expected = "head";
    for (unsigned i = 0; i < IoUringQueue::kRingEntries + 44; ++i) {
        chunks.push_back(std::string(1 + i % 7, static_cast<char>('a' + i % 26)));
        expected += chunks.back();
    }
    queue.batchWrite(chunks);
    EXPECT_EQ(readFile("b.data"), expected);
    EXPECT_EQ(queue.offset, static_cast<int64_t>(expected.size()));
}

TEST_F(BatchWriterTest, BatchWriteToAReadOnlyDescriptorFails) {
    writeFile("r.data", "");
    IoUringQueue queue("r.data");
    ::close(queue.fd);
    queue.fd = ::open("r.data", O_RDONLY);
    EXPECT_EQ(errorOf([&] { queue.batchWrite({"abc"}); }), "write failed");
    EXPECT_EQ(readFile("r.data"), "");
}

// ---------------------------------------------------------------------------
// The per-update hook

struct RecordCase {
    const char* name;
    bool top;
    bool stamped;  // WITH TIMESTAMPS: the receive time first
    int symbol;
};

class RecordTest : public BatchWriterTest, public ::testing::WithParamInterface<RecordCase> {};

// TICKS 5 on a two-column table: a record at the 5th and the 10th update,
// each the newest values then (after the receive time of the packet that
// completed it when stamped, and with the top-of-book words with "top").
TEST_P(RecordTest, EveryFifthUpdateAppendsTheNewestRow) {
    const RecordCase& c = GetParam();
    const int s = c.symbol;
    slotWithWriter(s, 2, c.top, 5, "t.data");
    HFT::symbolAccessArray[s].batchTimestamps.store(c.stamped);
    std::vector<int64_t> expected;
    for (int64_t packet = 1; packet <= 10; ++packet) {
        const std::vector<int64_t> values{packet * 100, -packet};
        const std::vector<int64_t> words{packet, packet + 1, packet + 2, packet + 3};
        const int64_t receivedAt = 1'700'000'000'000'000'000 + packet * 1'000;
        applyPacket(s, values, c.top ? words : std::vector<int64_t>{});
        const bool wrote = BatchWriter::writeHFTDataToIndexFile(s, receivedAt);
        EXPECT_EQ(wrote, packet % 5 == 0) << "packet " << packet;
        if (packet % 5 == 0) {
            if (c.stamped) expected.push_back(receivedAt);
            expected.insert(expected.end(), values.begin(), values.end());
            if (c.top) expected.insert(expected.end(), words.begin(), words.end());
        }
    }
    const std::string file = readFile("t.data");
    EXPECT_EQ(file.size(), 2 * batchRecordLengthFor(2, c.top, c.stamped));
    EXPECT_EQ(file.size(), 2 * 8 * ((c.stamped ? 1 : 0) + 2 + (c.top ? 4 : 0)));
    EXPECT_EQ(file, bytesOf(expected));
    EXPECT_EQ(writerOf(s).offset, static_cast<int64_t>(file.size()));
}

INSTANTIATE_TEST_SUITE_P(Layouts, RecordTest,
                         ::testing::Values(RecordCase{"WithoutTop", false, false, kRecordsPlain},
                                           RecordCase{"WithTop", true, false, kRecordsTop},
                                           RecordCase{"StampedWithoutTop", false, true, kRecordsStamped},
                                           RecordCase{"StampedWithTop", true, true, kRecordsStampedTop}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BatchWriterTest, NoRecordWithoutAPositiveIntervalOrWithoutAWriter) {
    slotWithWriter(kIntervalOff, 2, false, 0, "off.data");
    usedSlots_.push_back(kNoWriter);
    configureSlot(kNoWriter, 2, false, 1);
    for (int packet = 1; packet <= 10; ++packet) {
        applyPacket(kIntervalOff, {packet, packet});
        applyPacket(kNoWriter, {packet, packet});
        EXPECT_FALSE(BatchWriter::writeHFTDataToIndexFile(kIntervalOff));
        EXPECT_FALSE(BatchWriter::writeHFTDataToIndexFile(kNoWriter));
    }
    EXPECT_EQ(readFile("off.data"), "");
    // The counter still counts while the interval is off, and restarts when
    // the interval is reached without a writer.
    EXPECT_EQ(HFT::symbolAccessArray[kIntervalOff].batchCounter, 10);
    EXPECT_EQ(HFT::symbolAccessArray[kNoWriter].batchCounter, 0);
}

// A record per update: the data syncs started after the writes complete
// while later writes are waited for, and none of them is taken for a write.
TEST_F(BatchWriterTest, ConsecutiveRecordsInterleaveWithDataSyncs) {
    slotWithWriter(kManyRecords, 3, false, 1, "many.data");
    std::vector<int64_t> expected;
    for (int64_t packet = 1; packet <= 600; ++packet) {
        const std::vector<int64_t> values{packet, 2 * packet, 3 * packet};
        applyPacket(kManyRecords, values);
        ASSERT_TRUE(BatchWriter::writeHFTDataToIndexFile(kManyRecords));
        expected.insert(expected.end(), values.begin(), values.end());
    }
    IoUringQueue& writer = writerOf(kManyRecords);
    writer.finishSync();
    EXPECT_FALSE(writer.syncInFlight());
    EXPECT_FALSE(writer.unsynced());
    EXPECT_EQ(writer.syncFailures, 0);
    EXPECT_EQ(readFile("many.data"), bytesOf(expected));
}

TEST_F(BatchWriterTest, WithNoSubmissionEntryFreeTheRecordIsWrittenDirectly) {
    slotWithWriter(kNoFreeEntry, 2, false, 1, "full.data");
    IoUringQueue& writer = writerOf(kNoFreeEntry);
    writer.finishSync();
    // Every entry taken and none submitted.
    std::vector<io_uring_sqe*> taken;
    while (io_uring_sqe* sqe = io_uring_get_sqe(&writer.uring)) {
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data64(sqe, 0);
        taken.push_back(sqe);
    }
    ASSERT_EQ(taken.size(), IoUringQueue::kRingEntries);

    applyPacket(kNoFreeEntry, {7, 8});
    EXPECT_TRUE(BatchWriter::writeHFTDataToIndexFile(kNoFreeEntry));
    EXPECT_EQ(readFile("full.data"), bytesOf({7, 8}));
    EXPECT_EQ(writer.offset, 16);
    EXPECT_TRUE(writer.unsynced());

    // With the entries back, the next record goes through the ring after it
    // and both are synced.
    ASSERT_EQ(io_uring_submit(&writer.uring), static_cast<int>(IoUringQueue::kRingEntries));
    applyPacket(kNoFreeEntry, {9, 10});
    EXPECT_TRUE(BatchWriter::writeHFTDataToIndexFile(kNoFreeEntry));
    writer.finishSync();
    EXPECT_EQ(readFile("full.data"), bytesOf({7, 8, 9, 10}));
    EXPECT_FALSE(writer.unsynced());
}

TEST_F(BatchWriterTest, ARemovedFileIsCreatedAgainAndTheNextRecordStartsIt) {
    slotWithWriter(kReopened, 2, false, 1, "gone.data");
    applyPacket(kReopened, {1, 2});
    ASSERT_TRUE(BatchWriter::writeHFTDataToIndexFile(kReopened));
    ASSERT_EQ(::unlink("gone.data"), 0);

    applyPacket(kReopened, {3, 4});
    EXPECT_TRUE(BatchWriter::writeHFTDataToIndexFile(kReopened));
    EXPECT_EQ(readFile("gone.data"), bytesOf({3, 4}));
    applyPacket(kReopened, {5, 6});
    EXPECT_TRUE(BatchWriter::writeHFTDataToIndexFile(kReopened));
    EXPECT_EQ(readFile("gone.data"), bytesOf({3, 4, 5, 6}));
    EXPECT_EQ(writerOf(kReopened).offset, 32);
}

TEST_F(BatchWriterTest, WhenTheRemovedFileCannotBeCreatedAgainTheOldDescriptorIsKept) {
    fs::create_directory("folder");
    slotWithWriter(kReopenFails, 2, false, 1, "folder/gone.data");
    IoUringQueue& writer = writerOf(kReopenFails);
    const int descriptor = writer.fd;
    fs::remove_all("folder");

    applyPacket(kReopenFails, {1, 2});
    EXPECT_TRUE(BatchWriter::writeHFTDataToIndexFile(kReopenFails));
    EXPECT_EQ(writer.fd, descriptor);
    EXPECT_EQ(writer.offset, 16);
    EXPECT_FALSE(fs::exists("folder"));
}

// Another file under the removed file's name (a table created again with that
// name) is never written into: the records go on to the old descriptor.
TEST_F(BatchWriterTest, AFileThatTookTheRemovedFilesNameIsLeftAlone) {
    slotWithWriter(kNameTaken, 2, false, 1, "taken.data");
    IoUringQueue& writer = writerOf(kNameTaken);
    const int descriptor = writer.fd;
    ASSERT_EQ(::unlink("taken.data"), 0);
    writeFile("taken.data", "someone else's");

    applyPacket(kNameTaken, {1, 2});
    EXPECT_TRUE(BatchWriter::writeHFTDataToIndexFile(kNameTaken));
    EXPECT_EQ(readFile("taken.data"), "someone else's");
    EXPECT_EQ(writer.fd, descriptor);
    EXPECT_EQ(writer.offset, 16);
}

// A write that fails loses its record and leaves the offset where it was;
// the next record, once writes succeed again, takes its place.
struct FailedWriteCase {
    std::string label;
    int symbol;
    std::string message;
};

class FailedWriteTest : public BatchWriterTest, public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(FailedWriteTest, RaisesAndKeepsTheOffset) {
    const FailedWriteCase& c = GetParam();
    slotWithWriter(c.symbol, 2, false, 1, "f.data");
    IoUringQueue& writer = writerOf(c.symbol);
    applyPacket(c.symbol, {1, 2});
    ASSERT_TRUE(BatchWriter::writeHFTDataToIndexFile(c.symbol));
    writer.finishSync();

    const int writable = writer.fd;
    const bool readOnly = c.label.rfind("ReadOnly", 0) == 0;
    if (readOnly) writer.fd = ::open("f.data", O_RDONLY);
    if (c.label == "ReadOnlyDirect")
        while (io_uring_sqe* sqe = io_uring_get_sqe(&writer.uring)) {
            io_uring_prep_nop(sqe);
            io_uring_sqe_set_data64(sqe, 0);
        }
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    std::string message;
    {
        const rlim_t limit = c.label == "FileSizeLimitReached"    ? 16
                             : c.label == "FileSizeLimitMidRecord" ? 24
                                                                   : RLIM_INFINITY;
        SoftLimit fileSize(RLIMIT_FSIZE, limit);
        applyPacket(c.symbol, {3, 4});
        message = errorOf([&] { BatchWriter::writeHFTDataToIndexFile(c.symbol); });
    }
    std::signal(SIGXFSZ, previousHandler);
    // The line the packet parser writes names the table and its file.
    EXPECT_EQ(message, TickMessages::batchRecordLost("t", "f.data", c.message));
    EXPECT_EQ(writer.offset, 16);

    if (readOnly) {
        ::close(writer.fd);
        writer.fd = writable;
    }
    if (c.label == "ReadOnlyDirect") {
        ASSERT_EQ(io_uring_submit(&writer.uring), static_cast<int>(IoUringQueue::kRingEntries));
    }
    applyPacket(c.symbol, {5, 6});
    EXPECT_TRUE(BatchWriter::writeHFTDataToIndexFile(c.symbol));
    EXPECT_EQ(readFile("f.data"), bytesOf({1, 2, 5, 6}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedWriteTest,
    ::testing::Values(FailedWriteCase{"ReadOnlyThroughTheRing", kFailedWriteFirst, "write failed"},
                      FailedWriteCase{"ReadOnlyDirect", kFailedWriteFirst + 1, "write failed"},
                      FailedWriteCase{"FileSizeLimitReached", kFailedWriteFirst + 2, "write failed"},
                      FailedWriteCase{"FileSizeLimitMidRecord", kFailedWriteFirst + 3, "partial write detected"}),
    [](const auto& info) { return info.param.label; });

// A data sync that fails does not fail the record: it is reported once on
// the error stream and counted.
TEST_F(BatchWriterTest, AFailedDataSyncIsReportedOnceAndCounted) {
    slotWithWriter(kSyncFails, 1, false, 1, "s.data");
    IoUringQueue& writer = writerOf(kSyncFails);
    writer.finishSync();
    ::close(writer.fd);
    writer.fd = ::open("/dev/null", O_WRONLY);  // writes succeed, data syncs fail

    testing::internal::CaptureStderr();
    applyPacket(kSyncFails, {1});
    const bool wrote = BatchWriter::writeHFTDataToIndexFile(kSyncFails);
    writer.finishSync();
    writer.pollCompletions();
    writer.finishSync();
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(wrote);
    EXPECT_EQ(writer.syncFailures, 1);
    EXPECT_EQ(errors, "data sync of s.data failed: Invalid argument\n");
}

// ---------------------------------------------------------------------------
// The catalog load: a writer only where batch writing is on, and one that
// cannot be opened leaves batch writing off with the table and file named.

struct RestoreCase {
    std::string label;
    int slot;
    int32_t ticks;          // the catalog's interval, -1 for none
    bool noDescriptorLeft;  // RLIMIT_NOFILE at the next descriptor
    int32_t interval;       // the slot's batchTicks afterwards
    std::string errors;     // the error stream
};

class RestoreTest : public BatchWriterTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreTest, OpensAWriterOnlyWhereBatchWritingIsOnAndReportsOneThatCannotOpen) {
    const RestoreCase& c = GetParam();
    fs::create_directories("./db/tables/d");
    usedSlots_.push_back(c.slot);
    testing::internal::CaptureStderr();
    {
        SoftLimit descriptors(RLIMIT_NOFILE, c.noDescriptorLeft ? static_cast<rlim_t>(nextDescriptor())
                                                                : RLIM_INFINITY);
        bindSlotToTable(c.slot, 2, "t", c.ticks);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors);
    const HFT::TableColumn& slot = HFT::symbolAccessArray[c.slot];
    EXPECT_FALSE(slot.isFree());  // the table loads either way
    EXPECT_EQ(slot.columnCount.load(), 2);
    EXPECT_EQ(slot.batchTicks.load(), c.interval);
    EXPECT_EQ(batchWriterFileMap[c.slot].load() != nullptr, c.interval > 0);
    EXPECT_EQ(fs::exists("./db/tables/d/t.data"), c.interval > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreTest,
    ::testing::Values(RestoreCase{"BatchWritingOn", 60, 5, false, 5, ""},
                      RestoreCase{"BatchWritingOff", 61, -1, false, -1, ""},
                      RestoreCase{"IntervalZero", 62, 0, false, -1, ""},
                      RestoreCase{"NoDescriptorLeft", 63, 5, true, -1,
                                  "batch writing of table t is off: its file ./db/tables/d/t.data could not be "
                                  "opened for writing (io_uring_queue_init failed); ENABLE BATCH WRITING turns "
                                  "it on again\n"}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// ENABLE BATCH WRITING

const char* const kCatalog = "./db/d.tovel.db";

// A catalog holding a relational table "r" and then the tick table "t",
// whose "symbol" member is `symbolMember` ("" leaves it out).
std::string catalogText(const std::string& symbolMember, const std::string& relationalSymbol = "-1") {
    const std::string symbol = symbolMember.empty() ? "" : "\"symbol\": " + symbolMember + ", ";
    return "[{\"name\": \"d\", \"tables\": [{\"name\": \"r\", \"symbol\": " + relationalSymbol +
           ", \"top\": false, \"columns\": []}, {\"name\": \"t\", " + symbol +
           "\"top\": 0, \"columns\": []}]}]";
}

// The "ticks" of table `name` in the catalog file; -1 when it has none.
int64_t catalogTicks(const std::string& name) {
    JSONParser document;
    if (!document.loadFromFile(kCatalog, false)) throw std::logic_error("catalog not loaded");
    const auto& root = std::get<JSONParser::JSONObject>(document.values.at(0).value);
    for (const auto& record : std::get<JSONParser::JSONArray>(root.at("tables").value)) {
        const auto& object = std::get<JSONParser::JSONObject>(record.value);
        if (std::get<std::string>(object.at("name").value) != name) continue;
        auto ticks = object.find("ticks");
        return ticks == object.end() ? -1 : std::get<int32_t>(ticks->second.value);
    }
    throw std::logic_error("no table " + name);
}

void enable(const std::string& table, int64_t ticks) {
    auto statement = std::make_unique<EnableStatement>();
    statement->tableName = table;
    statement->ticks = ticks;
    BatchWriter::parseEnableBatchStatement(statement);
}

struct EnableCase {
    std::string label;
    std::string symbolMember;
    std::string table;  // the statement's table name
    int slot;           // the slot that gets the interval, -1 for none
};

class EnableTest : public BatchWriterTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableTest, SetsTheIntervalInTheCatalogAndTheSlot) {
    const EnableCase& c = GetParam();
    currentDatabase = "d";
    writeFile(kCatalog, catalogText(c.symbolMember));
    fs::create_directories("./db/tables/d");
    if (c.slot >= 0) {
        usedSlots_.push_back(c.slot);
        bindSlotToTable(c.slot, 1);
    }

    testing::internal::CaptureStdout();
    const std::string error = errorOf([&] { enable(c.table, 7); });
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(error, "<no error>");
    std::string expectedOut = std::string(kCatalog) + "\n";
    if (c.slot >= 0)
        expectedOut += "storage symbol and ticks is " + std::to_string(c.slot) +
                       " 7\n[BATCH_WRITER] Initializing IoUringQueue for ./db/tables/d/t.data (Symbol " +
                       std::to_string(c.slot) + ")\n";
    EXPECT_EQ(out, expectedOut);
    EXPECT_EQ(catalogTicks("t"), c.table == "t" ? 7 : -1);
    EXPECT_EQ(catalogTicks("r"), -1);
    if (c.slot >= 0) {
        EXPECT_EQ(HFT::symbolAccessArray[c.slot].batchTicks.load(), 7);
        EXPECT_EQ(writerOf(c.slot).path, "./db/tables/d/t.data");
        EXPECT_TRUE(fs::exists("./db/tables/d/t.data"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Symbols, EnableTest,
    ::testing::Values(EnableCase{"IntegerSymbol", "31", "t", 31},
                      EnableCase{"TextSymbol", "\" 32 \"", "t", 32},
                      EnableCase{"FractionalSymbol", "33.9", "t", 33},
                      // Not a slot: "ticks" is stored, no writer is opened.
                      EnableCase{"SymbolMissing", "", "t", -1},
                      EnableCase{"SymbolNull", "null", "t", -1},
                      EnableCase{"SymbolPastTheSlots", "150", "t", -1}),
    [](const auto& info) { return info.param.label; });

struct EnableFailureCase {
    std::string label;
    int slot;
    std::string catalog;  // "" for no catalog file
    int64_t ticks;
    std::string message;
    std::string table = "t";
};

class EnableFailureTest : public BatchWriterTest, public ::testing::WithParamInterface<EnableFailureCase> {};

// A failed statement leaves the catalog file and the slot's interval as they
// were.
TEST_P(EnableFailureTest, RaisesAndChangesNothing) {
    const EnableFailureCase& c = GetParam();
    currentDatabase = "d";
    usedSlots_.push_back(c.slot);
    bindSlotToTable(c.slot, 1);
    HFT::symbolAccessArray[c.slot].batchTicks.store(3);
    if (!c.catalog.empty()) writeFile(kCatalog, c.catalog);
    if (c.label != "TableFolderMissing") fs::create_directories("./db/tables/d");
    const std::string before = readFile(kCatalog);

    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string error;
    {
        SoftLimit fileSize(RLIMIT_FSIZE, c.label == "CatalogCannotBeSaved" ? 8 : RLIM_INFINITY);
        error = errorOf([&] { enable(c.table, c.ticks); });
    }
    testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(error, c.message);
    EXPECT_EQ(readFile(kCatalog), before);
    EXPECT_EQ(HFT::symbolAccessArray[c.slot].batchTicks.load(), 3);
    if (c.label == "CatalogUnreadable") {
        EXPECT_NE(errors.find("Failed to load file: ./db/d.tovel.db\n"), std::string::npos) << errors;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnableFailureTest,
    ::testing::Values(
        EnableFailureCase{"NoCatalogFile", 40, "", 5, "the file ./db/d.tovel.db does not exist"},
        EnableFailureCase{"CatalogUnreadable", 41, "[{\"tables\": [", 5, "Failed to load file: ./db/d.tovel.db"},
        EnableFailureCase{"SymbolOfAnotherType", 42, catalogText("42", "true"), 5,
                          "Invalid type for symbol in JSON"},
        EnableFailureCase{"SymbolTextNotANumber", 43, catalogText("\"x43\""), 5,
                          "Invalid symbol text in JSON: 'x43'"},
        EnableFailureCase{"TicksBeyond32Bits", 44, catalogText("44"), 2147483648LL,
                          "TICKS 2147483648 is outside -2147483648..2147483647"},
        EnableFailureCase{"TableFolderMissing", 45, catalogText("45"), 5, "open failed"},
        EnableFailureCase{"CatalogCannotBeSaved", 46, catalogText("46"), 5, "Failed to save file: ./db/d.tovel.db"},
        // Names match byte for byte: 'T' names no table.
        EnableFailureCase{"NameInOtherCase", 47, catalogText("47"), 5, "no table named T in database d", "T"}),
    [](const auto& info) { return info.param.label; });

// Batch writing follows the slot's table: a table whose slot another table
// took over is refused, and the slot keeps its writer and interval.
TEST_F(BatchWriterTest, EnableRefusesATableWhoseSlotAnotherTableHolds) {
    currentDatabase = "d";
    writeFile(kCatalog, catalogText("48"));
    fs::create_directories("./db/tables/d");
    usedSlots_.push_back(48);
    bindSlotToTable(48, 1, "u");
    const std::string before = readFile(kCatalog);

    testing::internal::CaptureStdout();
    const std::string error = errorOf([&] { enable("t", 5); });
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(error, "table t no longer holds symbol 48: another table took that slot over");
    EXPECT_EQ(readFile(kCatalog), before);
    EXPECT_EQ(HFT::symbolAccessArray[48].batchTicks.load(), -1);
    EXPECT_EQ(batchWriterFileMap[48].load(), nullptr);
}

}  // namespace
