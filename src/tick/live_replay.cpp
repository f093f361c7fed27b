/*
 * Runs replays of a tick table's data file into a live slot. `start` checks the catalog record and
 * the slot's shape, opens the file and counts whole records. It records a shared `ReplayStatus` in
 * `runs` and queues a `ReplayTask` on the pool. The task reads chunks with pread and turns each
 * record into a packet: the slot word, then the record's value words in big-endian order. It paces
 * packets by the first word, pushes them into the packet queue under the producers' lock, then
 * closes the file, writes its end line and stores the final state. `stop`, the drop listeners and
 * `appendRunning` run on the statement thread; they signal through `stop` and watch `state`.
 */
#include "tick/live_replay.hpp"

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "catalog/catalog_events.hpp"
#include "catalog/json_parser.hpp"
#include "catalog/json_text.hpp"
#include "catalog/paths.hpp"
#include "tick/batch_record.hpp"
#include "tick/feed.hpp"
#include "tick/messages.hpp"
#include "tick/slot.hpp"
#include "tick/thread_pool.hpp"

namespace LiveReplay {

namespace {

using JSONValue = JSONParser::JSONValue;
using JSONObject = JSONParser::JSONObject;
using JSONArray = JSONParser::JSONArray;
using Clock = std::chrono::steady_clock;

// Records read from the file at a time.
constexpr size_t kChunkRecords = 4096;
// The longest wait between two looks at the stop requests.
constexpr auto kStopLook = std::chrono::milliseconds(10);
// How long STOP REPLAY and a DROP wait for the task's last packet.
constexpr auto kStopWait = std::chrono::seconds(5);

// The newest replay of each slot (running or ended).
std::array<std::shared_ptr<ReplayStatus>, HFT::kSlotCount> runs GUARDED_BY(statementThread);

// What the catalog says about the table to replay.
struct SourceTable {
    // Stays -1 when the catalog record has no integer `symbol`; `start` takes that as a relational
    // table.
    int64_t symbol = -1;
    size_t columns = 0;
    bool top = false;
    bool timestamps = false;
};

// True only for an integer 1 or a boolean true; an absent key or any other type gives false.
bool isOne(const JSONObject& record, const char* key) {
    auto found = record.find(key);
    if (found == record.end()) return false;
    if (found->second.index() == JSONParser::kInt) return std::get<int32_t>(found->second.value) == 1;
    if (found->second.index() == JSONParser::kBool) return std::get<bool>(found->second.value);
    return false;
}

// The table's catalog record, read the way ENABLE BATCH WRITING reads it.
SourceTable sourceTable(const std::string& database, const std::string& table) REQUIRES(statementThread) {
    MutexLock catalogLock(dbMutex);
    JSONParser document;
    const std::string path = catalogDocumentPath(database);
    // A missing database, an unreadable file, an empty document or a non-object root all raise the
    // same "no table named" message.
    if (database.empty() || !document.loadFromFile(path, false) || document.values.empty() ||
        document.values[0].index() != JSONParser::kObject)
        throw std::runtime_error(TickMessages::batchTableMissing(table, database));
    const JSONObject& root = std::get<JSONObject>(document.values[0].value);
    auto tables = root.find("tables");
    if (tables == root.end() || tables->second.index() != JSONParser::kArray)
        throw std::runtime_error(TickMessages::batchTableMissing(table, database));
    // The first object whose string `name` equals `table` is used; other entries and non-object
    // values are skipped.
    for (const JSONValue& value : std::get<JSONArray>(tables->second.value)) {
        if (value.index() != JSONParser::kObject) continue;
        const JSONObject& record = std::get<JSONObject>(value.value);
        auto name = record.find("name");
        if (name == record.end() || name->second.index() != JSONParser::kString ||
            std::get<std::string>(name->second.value) != table)
            continue;
        SourceTable source;
        auto symbol = record.find("symbol");
        if (symbol != record.end() && symbol->second.index() == JSONParser::kInt)
            source.symbol = std::get<int32_t>(symbol->second.value);
        auto columns = record.find("columns");
        if (columns != record.end() && columns->second.index() == JSONParser::kArray)
            source.columns = std::get<JSONArray>(columns->second.value).size();
        source.top = isOne(record, "top");
        source.timestamps = isOne(record, CatalogEvents::kBatchTimestampsKey);
        return source;
    }
    throw std::runtime_error(TickMessages::batchTableMissing(table, database));
}

// A null entry (a slot never replayed) counts as not running.
bool running(const std::shared_ptr<ReplayStatus>& run) {
    return run && run->state.load(std::memory_order_acquire) == State::Running;
}

// Requests the replay's stop and waits (bounded) until its task has ended.
void stopAndWait(ReplayStatus& run) {
    run.stop.request_stop();
    const Clock::time_point deadline = Clock::now() + kStopWait;
    // Polls every 1 ms and gives up after `kStopWait` even if the task still runs. The task stores
    // its state only after writing its end line, so a normal return means that line is already
    // out.
    while (run.state.load(std::memory_order_acquire) == State::Running && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A DROP ends the replays that read the dropped table or feed a slot it
// freed. Registered at the first REPLAY, so it runs after the tick tables'
// own listener has freed the dropped tables' slots.
void stopReplaysAfterDrop(const std::string& database, const std::string* table) REQUIRES(statementThread) {
    for (const std::shared_ptr<ReplayStatus>& run : runs) {
        if (!running(run)) continue;
        // A null `table` is a whole-database drop, so every replay from that database matches.
        const bool source = run->database == database && (table == nullptr || run->table == *table);
        // Also catches replays from another table into a slot the drop freed.
        if (source || HFT::symbolAccessArray[run->slot].isFree()) stopAndWait(*run);
    }
}

void followDrops() REQUIRES(statementThread) {
    // Makes sure the two listeners are registered only once per process.
    static bool following = false;
    if (following) return;
    following = true;
    CatalogEvents::onTableDropped([](const std::string& database, const std::string& table)
                                      REQUIRES(statementThread) { stopReplaysAfterDrop(database, &table); });
    CatalogEvents::onDatabaseDropped(
        [](const std::string& database) REQUIRES(statementThread) { stopReplaysAfterDrop(database, nullptr); });
}

// The replay task: reads the records a chunk at a time and pushes each one
// as a feed packet for the slot, paced by its receive time.
class ReplayTask {
public:
    ReplayTask(std::shared_ptr<ReplayStatus> status, int fd, const BatchRecordLayout& layout, std::string path,
               std::stop_token engineStop)
        : status_(std::move(status)), fd_(fd), layout_(layout), path_(std::move(path)),
          engineStop_(std::move(engineStop)) {}

    void operator()() {
        // The file is closed before the state leaves Running, so a waiter never returns while the
        // task still holds it.
        State end = run();
        ::close(fd_);
        const ReplayStatus& s = *status_;
        const uint64_t sent = s.sent.load(std::memory_order_relaxed);
        // At the engine's exit nothing is written: the process is ending.
        // Each line goes out in one write with its newline: the statement
        // thread flushes standard output after every statement, and a flush
        // between the text and its newline would cut the line in two.
        if (end == State::Failed) {
            std::cerr << (TickMessages::replayFailed(s.table, s.slot, failure_) + '\n') << std::flush;
        } else if (!engineStop_.stop_requested()) {
            std::cout << (TickMessages::replayEnded(s.table, s.slot, end == State::Finished, sent, s.total) + '\n')
                      << std::flush;
        }
        // The release pairs with the acquire loads in `running` and `stopAndWait`, so a reader
        // that sees the end state also sees the final `sent`.
        status_->state.store(end, std::memory_order_release);
    }

private:
    // Either this replay's own stop request or the pool's stop at engine exit.
    bool stopped() const { return status_->stop.stop_requested() || engineStop_.stop_requested(); }

    State run() {
        const size_t length = layout_.length();
        const size_t words = layout_.words();
        std::vector<int64_t> chunk(kChunkRecords * words);
        unsigned char packet[HFTStorage::kLongestPacket];
        // The slot word never changes, so it is written once into the front of the packet.
        const uint64_t symbolWord = htobe64(static_cast<uint64_t>(status_->slot));
        std::memcpy(packet, &symbolWord, sizeof(symbolWord));
        const size_t valueWords = words - layout_.timestampWords();
        // The receive-time words are left out of the packet. For example, 5 words with 1 timestamp
        // word give 4 value words, so the packet is 8 * (1 + 4) = 40 bytes.
        const size_t packetLength = 8 * (1 + valueWords);
        // Without receive times, or at SPEED 0, packets go out back to back.
        const bool paced = layout_.timestamps && status_->speed > 0;
        const Clock::time_point started = Clock::now();
        int64_t firstTime = 0;

        // `total` was fixed when the replay started, so records appended later are never read.
        for (uint64_t at = 0; at < status_->total;) {
            // The last chunk is shorter. For 10000 records, the chunks hold 4096, 4096 and 1808.
            const size_t count = static_cast<size_t>(std::min<uint64_t>(kChunkRecords, status_->total - at));
            if (!readRecords(chunk.data(), at * length, count * length)) return State::Failed;
            for (size_t i = 0; i < count; ++i) {
                if (stopped()) return State::Stopped;
                const int64_t* record = chunk.data() + i * words;
                if (paced) {
                    // The first record's receive time anchors the schedule; `record[0]` is taken
                    // as the receive time.
                    if (at == 0 && i == 0) firstTime = record[0];
                    // Each due time is measured from the replay's start, not from the previous
                    // packet, so sleep overshoot does not add up. Example: 2,000,000 after the
                    // first time at SPEED 4 is due 500,000 ns after `started`. Times earlier than
                    // the first one are clamped to a gap of 0.
                    const double gap = static_cast<double>(record[0] - firstTime) / status_->speed;
                    const auto due = started + std::chrono::nanoseconds(static_cast<int64_t>(std::max(gap, 0.0)));
                    if (!waitUntil(due)) return State::Stopped;
                }
                for (size_t w = 0; w < valueWords; ++w) {
                    // Value words start after the timestamp words; each goes at byte 8 * (1 + w)
                    // of the packet.
                    const uint64_t big = htobe64(static_cast<uint64_t>(record[layout_.timestampWords() + w]));
                    std::memcpy(packet + 8 * (1 + w), &big, sizeof(big));
                }
                if (!push(packet, packetLength)) return State::Stopped;
                // Only this task writes `sent`, so a load and a store stand in for an increment.
                status_->sent.store(status_->sent.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            }
            at += count;
        }
        return State::Finished;
    }

    bool readRecords(int64_t* into, uint64_t offset, size_t bytes) {
        auto* out = reinterpret_cast<unsigned char*>(into);
        size_t done = 0;
        while (done < bytes) {
            // pread uses an explicit offset and loops over short reads.
            const ssize_t got = ::pread(fd_, out + done, bytes - done, static_cast<off_t>(offset + done));
            // A read interrupted by a signal is retried.
            if (got < 0 && errno == EINTR) continue;
            // Zero bytes means end of file before the expected bytes, so the file shrank since the
            // start ("cut short").
            if (got <= 0) {
                failure_ = TickMessages::replayFileUnreadable(path_, got < 0 ? std::strerror(errno) : "cut short");
                return false;
            }
            done += static_cast<size_t>(got);
        }
        return true;
    }

    // Sleeps in short steps until `due`; false when stopped meanwhile.
    bool waitUntil(Clock::time_point due) const {
        for (;;) {
            if (stopped()) return false;
            const Clock::time_point now = Clock::now();
            if (now >= due) return true;
            const auto left = due - now;
            // Sleeps until 0.5 ms before `due`, at most `kStopLook` at a time, and spends the last
            // millisecond yielding. For example, 25 ms left sleeps 10 ms, and 1.2 ms left sleeps
            // 0.7 ms.
            if (left > std::chrono::milliseconds(1))
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(left - std::chrono::microseconds(500), kStopLook));
            else
                std::this_thread::yield();
        }
    }

    // Pushes the packet, waiting for room instead of dropping it; false
    // when stopped while waiting.
    bool push(const unsigned char* packet, size_t length) {
        for (;;) {
            bool pushed = false;
            {
                // The room check and the push happen under one lock, so no other producer can fill
                // the queue in between.
                MutexLock lock(HFTStorage::packetProducers);
                // Producers push under this lock, so room seen here stays.
                if (HFTStorage::PacketParseQueue.room() > 0) pushed = HFTStorage::pushPacket(packet, length);
            }
            // Rung on every attempt, whether the push succeeded or not.
            HFTStorage::packetArrived.ring();
            if (pushed) return true;
            if (stopped()) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    std::shared_ptr<ReplayStatus> status_;
    int fd_;
    BatchRecordLayout layout_;
    std::string path_;
    std::stop_token engineStop_;
    // Set by `readRecords`; `operator()` writes it to the error stream when the run fails.
    std::string failure_;
};

}  // namespace

ReplayStatus::ReplayStatus(std::string database_, std::string table_, int64_t slot_, double speed_, uint64_t total_)
    : database(std::move(database_)), table(std::move(table_)), slot(slot_), speed(speed_), total(total_) {}

void start(const ReplayTableStatement& statement) {
    statementThread.assertHeld();
    followDrops();
    // Copied once, so the replay keeps the database it was started in.
    const std::string database = currentDatabase;
    const std::string& table = statement.tableName;
    const int64_t symbol = statement.symbol;
    if (!HFT::isSlotNumber(symbol) || HFT::symbolAccessArray[symbol].isFree())
        throw std::runtime_error(TickMessages::noSuchSlot(symbol));
    // Only one running replay per slot. An ended replay's status is simply replaced.
    if (running(runs[symbol])) throw std::runtime_error(TickMessages::replayRunning(symbol, runs[symbol]->table));

    const SourceTable source = sourceTable(database, table);
    if (source.symbol == -1) throw std::runtime_error(TickMessages::replayNotATickTable(table));
    // Without receive times there is no pace to keep: only SPEED 0.
    if (!source.timestamps && statement.speed != 0)
        throw std::runtime_error(TickMessages::replayNeedsTimestamps(table));
    const HFT::TableColumn& slot = HFT::symbolAccessArray[symbol];
    const int64_t slotColumns = slot.columnCount.load(std::memory_order_relaxed);
    const bool slotTop = slot.hasTop.load(std::memory_order_relaxed) == 1;
    // The source's column count and top-of-book flag must equal the slot's, because packets carry
    // the source's value words as they are.
    if (static_cast<int64_t>(source.columns) != slotColumns || source.top != slotTop)
        throw std::runtime_error(
            TickMessages::replayShapeMismatch(table, source.columns, source.top, symbol, slotColumns, slotTop));

    const BatchRecordLayout layout{source.columns, source.top, source.timestamps};
    const std::string path = tableBasePath(database, table) + ".data";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(TickMessages::replayFileUnreadable(path, std::strerror(errno)));
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error(TickMessages::replayFileUnreadable(path, why));
    }
    // A trailing partial record is ignored. For example, 1000 bytes with 48-byte records gives 20
    // records, leaving 40 bytes unread. A zero record length gives 0 records.
    const uint64_t total = layout.length() ? static_cast<uint64_t>(size) / layout.length() : 0;

    auto status = std::make_shared<ReplayStatus>(database, table, symbol, statement.speed, total);
    // Registered before the task is queued, so a STOP REPLAY right after finds it running.
    runs[symbol] = status;
    // The pool's stop token goes to the task, so engine exit also ends it.
    HFTStorage::pool.enqueue(
        [task = std::make_shared<ReplayTask>(status, fd, layout, path, HFTStorage::pool.stopToken())] { (*task)(); });
}

void stop(const StopReplayStatement& statement) {
    statementThread.assertHeld();
    const int64_t symbol = statement.symbol;
    // A replay that already ended raises `noReplay`, just like a slot that never ran one.
    if (!HFT::isSlotNumber(symbol) || !running(runs[symbol])) throw std::runtime_error(TickMessages::noReplay(symbol));
    stopAndWait(*runs[symbol]);
}

void appendRunning(std::string& out, int64_t slot, bool& first) {
    if (!HFT::isSlotNumber(slot) || !running(runs[slot])) return;
    const ReplayStatus& run = *runs[slot];
    if (!first) out += ',';
    first = false;
    // The speed as the statement gave it, shortest form that reads back.
    char speed[32];
    // `to_chars` writes the shortest form that reads back (10.0 becomes "10"). If it fails, the
    // speed is written as empty text.
    const auto [end, error] = std::to_chars(speed, speed + sizeof(speed), run.speed);
    out += "{\"slot\":" + std::to_string(slot) + ",\"kind\":\"replay\",\"table\":";
    // The table name is escaped as a JSON string.
    appendJsonString(out, run.table, OtherControlCharacters::Unicode);
    out += ",\"state\":\"running\",\"speed\":" + std::string(speed, error == std::errc() ? end : speed) +
           ",\"sent\":" + std::to_string(run.sent.load(std::memory_order_relaxed)) +
           ",\"total\":" + std::to_string(run.total) + "}";
}

}  // namespace LiveReplay
