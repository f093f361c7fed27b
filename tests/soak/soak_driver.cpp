// The concurrency soak: one engine in this process, everything at once for a
// set time, then a check that nothing was lost or torn.
//
//   - a UDP sender at a steady rate into four tick slots that carry an SMA,
//     strategies and batch writing (plus, once a second, a datagram the
//     receiver must refuse);
//   - one WebSocket client joined for the whole run ("stayer") and churning
//     clients that join, read for a moment and leave;
//   - statement threads serialised by one mutex, as the interpreter lock
//     serialises Python threads: INSERT + STATISTICS count + SELECT, FETCH
//     TICKS / VALUES / FEED, MEMORY set / get (some with a TTL), FETCH
//     ORDER_BOOK while the slot's depth synchronisation applies events.
//
// Run by tests/soak/run_soak.py, which starts the exchange stand-in, sets the
// KRUNE_* ports and gives the working directory. Usage:
//   krune_soak SECONDS RATE [BOOK_EXPECTED_FILE]
// RATE is datagrams per second over all slots. BOOK_EXPECTED_FILE holds the
// FETCH ORDER_BOOK answer once every scripted depth event is applied; without
// it no synchronisation is started. The last line on stdout is
// "SOAK <json>"; the exit status is 0 only when every check held.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "engine/kestrune.hpp"
#include "tick/batch_writer.hpp"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const char* const kSuccess = "{\"suceess\" : true}";
constexpr int kSlots = 4;
// How many strategies fire on every packet of each slot: the bids sent keep
// slot 0 and 3 above "basic"'s 5 only, slot 1 above "again"'s 15 as well,
// slot 2 below everything.
constexpr int kFiring[kSlots] = {1, 2, 0, 1};
constexpr int64_t kBidLow[kSlots] = {6, 20, -10, 6};
constexpr int64_t kBidSpan = 9;  // bids run low .. low + 8
constexpr int64_t kAskOffset = 1000;  // every packet's ask is its bid + 1000

std::atomic<bool> sending{true};   // the UDP sender runs
std::atomic<bool> running{true};   // statement threads and churners run
std::mutex statementMutex;          // one statement at a time
Kestrune engine;

std::mutex failuresMutex;
std::vector<std::string> failures;

void fail(const std::string& what) {
    std::lock_guard lock(failuresMutex);
    if (failures.size() < 50) failures.push_back(what);
    std::cerr << "[soak] FAIL " << what << std::endl;
}

std::string run(const std::string& statement) {
    std::lock_guard lock(statementMutex);
    return engine.execute(statement);
}

std::string expect(const std::string& statement, const std::string& answer) {
    std::string got = run(statement);
    if (got != answer) fail(statement.substr(0, 80) + " answered " + got.substr(0, 200));
    return got;
}

long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int envPort(const char* name) {
    const char* value = std::getenv(name);
    if (!value) {
        std::cerr << name << " is not set\n";
        std::exit(2);
    }
    return std::atoi(value);
}

json parseOrFail(const std::string& text, const std::string& what) {
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) fail(what + " is not JSON: " + text.substr(0, 200));
    return parsed;
}

// ---------------------------------------------------------------------------
// UDP sender

struct SenderCounts {
    std::atomic<int64_t> perSlot[kSlots] = {};
    std::atomic<int64_t> refused{0};
};
SenderCounts sent;

void putWord(unsigned char* at, int64_t value) {
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = 7; i >= 0; --i, v >>= 8) at[i] = static_cast<unsigned char>(v);
}

void udpSender(int port, int rate) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Packets go out in bursts every 5 ms, so the rate holds on a busy machine.
    const auto period = 5ms;
    const double perPeriod = rate * 0.005;
    double owed = 0;
    int64_t n = 0;
    auto next = Clock::now();
    auto nextRefused = Clock::now() + 1s;
    unsigned char packet[24];
    while (sending.load()) {
        owed += perPeriod;
        for (; owed >= 1; owed -= 1, ++n) {
            const int slot = static_cast<int>(n % kSlots);
            const int64_t bid = kBidLow[slot] + (n / kSlots) % kBidSpan;
            putWord(packet, slot);
            putWord(packet + 8, bid);
            putWord(packet + 16, bid + kAskOffset);
            if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof packet)
                sent.perSlot[slot].fetch_add(1);
        }
        if (Clock::now() >= nextRefused) {
            // Seven bytes: not a whole number of words.
            if (::sendto(fd, packet, 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 7) sent.refused.fetch_add(1);
            nextRefused += 1s;
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    ::close(fd);
}

// ---------------------------------------------------------------------------
// WebSocket clients: each owns its io_context and runs it in slices, so every
// wait has a deadline and a client can be told to stop.

class Client {
public:
    explicit Client(int port) : port(port) {}

    bool connect(Clock::duration within) {
        bool done = false;
        beast::get_lowest_layer(ws).expires_after(within);
        beast::get_lowest_layer(ws).async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port),
                                                  [&](beast::error_code ec) {
            if (ec) { error = ec; done = true; return; }
            beast::get_lowest_layer(ws).expires_never();
            ws.async_handshake("127.0.0.1", "/soak", [&](beast::error_code ec2) {
                error = ec2;
                done = true;
            });
        });
        runUntil([&] { return done; }, Clock::now() + within + 1s);
        if (!done || error) return false;
        read();
        return true;
    }

    // Runs the client's handlers until `done` or the deadline.
    void runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
        while (!done() && Clock::now() < deadline) {
            ioc.run_for(20ms);
            if (ioc.stopped()) ioc.restart();
        }
    }

    void close() {
        bool closed = false;
        if (!readFailed) {
            ws.async_close(websocket::close_code::normal, [&](beast::error_code) { closed = true; });
            runUntil([&] { return closed && !reading; }, Clock::now() + 3s);
        }
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        ioc.run_for(50ms);
    }

    std::vector<std::string> messages;
    bool readFailed = false;

private:
    void read() {
        reading = true;
        ws.async_read(buffer, [this](beast::error_code ec, size_t) {
            reading = false;
            if (ec) {
                readFailed = true;
                return;
            }
            messages.push_back(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            read();
        });
    }

    int port;
    net::io_context ioc{1};
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    beast::error_code error;
    bool reading = false;
};

// Checks what one client received: every text names a slot and a strategy
// that fire, and within a slot whose two strategies both fire on every packet
// the positions alternate 0, 1, 0, 1 (a signal lost or reordered breaks it).
// Counts per slot go to `counts`.
void checkMessages(const std::vector<std::string>& messages, const std::string& who, int64_t counts[kSlots]) {
    int lastPosition[kSlots] = {-1, -1, -1, -1};
    for (const std::string& m : messages) {
        int slot = -1, position = -1;
        if (m.size() != 12 || m.compare(8, 4, "True") != 0 ||
            std::sscanf(m.c_str(), "%4d%4d", &slot, &position) != 2 || slot < 0 || slot >= kSlots ||
            position < 0 || position >= kFiring[slot]) {
            fail(who + " received " + m.substr(0, 40));
            return;
        }
        ++counts[slot];
        if (kFiring[slot] == 2) {
            if (lastPosition[slot] != -1 && position == lastPosition[slot]) {
                fail(who + " received two signals of slot " + std::to_string(slot) + " position " +
                     std::to_string(position) + " in a row");
                return;
            }
            lastPosition[slot] = position;
        }
    }
}

std::atomic<int64_t> churnSessions{0}, churnMessages{0};

void churner(int port, unsigned seed) {
    std::mt19937 random(seed);
    while (running.load()) {
        Client client(port);
        if (!client.connect(5s)) {
            if (running.load()) fail("a churning client could not connect");
            std::this_thread::sleep_for(100ms);
            continue;
        }
        const auto stay = std::chrono::milliseconds(50 + random() % 400);
        client.runUntil([&] { return !running.load() || client.readFailed; }, Clock::now() + stay);
        if (client.readFailed && running.load()) fail("the engine dropped a churning client");
        client.close();
        // Its first and last message may belong to slot 1's pair half seen.
        std::vector<std::string> inner = client.messages;
        if (inner.size() > 2) inner = std::vector<std::string>(inner.begin() + 1, inner.end() - 1);
        int64_t counts[kSlots] = {};
        checkMessages(client.messages.size() > 2 ? inner : std::vector<std::string>{}, "a churning client", counts);
        churnSessions.fetch_add(1);
        churnMessages.fetch_add(static_cast<int64_t>(client.messages.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
    }
}

// ---------------------------------------------------------------------------
// Statement threads

std::atomic<int64_t> insertsAcknowledged{0}, statementsRun{0};

void relationalThread(unsigned seed) {
    std::mt19937 random(seed);
    int64_t acknowledged = 0;  // only this thread inserts, so ids are 1..acknowledged
    while (running.load()) {
        const int64_t n = acknowledged + 1;
        const std::string answer = run("INSERT INTO t (name, n) VALUES ('w" + std::to_string(n) + "', " +
                                       std::to_string(n) + ");");
        if (answer == kSuccess) {
            ++acknowledged;
            insertsAcknowledged.store(acknowledged);
        } else {
            fail("INSERT answered " + answer.substr(0, 200));
        }
        if (acknowledged % 25 == 0) {
            expect("statistics count FROM t ON id;", "COUNT(id) = " + std::to_string(acknowledged));
            const int64_t id = 1 + static_cast<int64_t>(random() % acknowledged);
            expect("SELECT name, n FROM t WHERE id = " + std::to_string(id) + ";",
                   "[{\"n\":\"" + std::to_string(id) + "\",\"name\":\"w" + std::to_string(id) + "\"}]");
            // A scan over every row, with a filter only the last row passes.
            expect("SELECT id FROM t WHERE n >= " + std::to_string(acknowledged) + ";",
                   "[{\"id\":\"" + std::to_string(acknowledged) + "\"}]");
        }
        statementsRun.fetch_add(1);
        std::this_thread::sleep_for(2ms);
    }
}

void tickReaderThread() {
    json lastFeed;
    while (running.load()) {
        for (int slot = 0; slot < kSlots && running.load(); ++slot) {
            const std::string s = std::to_string(slot);
            json rows = parseOrFail(run("FETCH TICKS FROM HFT SYMBOL " + s + " LIMIT 50;"), "FETCH TICKS");
            if (rows.is_array()) {
                for (const json& row : rows) {
                    const int64_t bid = row.value("bid", int64_t{-1}), ask = row.value("ask", int64_t{-1});
                    if (ask != bid + kAskOffset || bid < kBidLow[slot] || bid >= kBidLow[slot] + kBidSpan) {
                        fail("FETCH TICKS of slot " + s + " gave a torn or foreign row " + row.dump());
                        break;
                    }
                }
            }
            json values = parseOrFail(run("FETCH VALUES FROM HFT SYMBOL " + s + ";"), "FETCH VALUES");
            if (values.is_object() && values.contains("sma")) {
                const int64_t sma = values["sma"].get<int64_t>();
                // 0 until the slot's first packet.
                if (sma != 0 && (sma < kBidLow[slot] || sma >= kBidLow[slot] + kBidSpan))
                    fail("FETCH VALUES of slot " + s + " gave " + values.dump());
            }
            statementsRun.fetch_add(2);
        }
        json feed = parseOrFail(run("FETCH FEED;"), "FETCH FEED");
        if (feed.is_object() && lastFeed.is_object()) {
            for (const char* name : {"packets", "dropped", "invalid", "signals"})
                if (feed[name].get<int64_t>() < lastFeed[name].get<int64_t>())
                    fail(std::string("FETCH FEED's ") + name + " went back: " + lastFeed.dump() + " then " + feed.dump());
        }
        lastFeed = feed;
        statementsRun.fetch_add(1);
        std::this_thread::sleep_for(5ms);
    }
}

std::atomic<int64_t> bookReads{0};

void memoryAndBookThread(bool withBook, unsigned seed) {
    std::mt19937 random(seed);
    std::map<std::string, std::string> model;  // keys without a TTL
    int64_t round = 0;
    while (running.load()) {
        ++round;
        const std::string key = "k" + std::to_string(random() % 64);
        const std::string value = "v" + std::to_string(round);
        expect("MEMORY KEY = " + key + " VALUES = '" + value + "';", kSuccess);
        model[key] = value;
        const std::string probe = "k" + std::to_string(random() % 64);
        const auto known = model.find(probe);
        expect("MEMORY GET KEY = " + probe + ";",
               "{\"key\":\"" + probe + "\",\"value\":" +
                   (known == model.end() ? std::string("null") : "\"" + known->second + "\"") + "}");
        // Short-lived keys keep the expiry worker busy; never read back, so
        // the check does not depend on timing.
        expect("MEMORY KEY = e" + std::to_string(round % 500) + " VALUES = 'x' TTL = 1;", kSuccess);
        statementsRun.fetch_add(3);
        if (withBook) {
            json book = parseOrFail(run("FETCH ORDER_BOOK FROM HFT SYMBOL 0 LIMIT 20;"), "FETCH ORDER_BOOK");
            if (book.is_object() && book.contains("bids")) {
                // Best level first on each side, and the scripted bids stay
                // below the scripted asks.
                double previous = 1e300;
                for (const json& level : book["bids"]) {
                    const double price = std::stod(level[0].get<std::string>());
                    if (price >= previous) fail("bids out of order: " + book.dump().substr(0, 300));
                    previous = price;
                }
                const double bestBid = book["bids"].empty() ? 0 : std::stod(book["bids"][0][0].get<std::string>());
                previous = 0;
                for (const json& level : book["asks"]) {
                    const double price = std::stod(level[0].get<std::string>());
                    if (price <= previous || price <= bestBid) fail("asks out of order: " + book.dump().substr(0, 300));
                    previous = price;
                }
            } else if (book.is_object()) {
                fail("FETCH ORDER_BOOK answered " + book.dump().substr(0, 200));
            }
            bookReads.fetch_add(1);
            statementsRun.fetch_add(1);
        }
        std::this_thread::sleep_for(3ms);
    }
}

// ---------------------------------------------------------------------------

void writeDefinitions() {
    for (auto [folder, name] : {std::pair{"fastindicator", "sma.cpp"}, {"faststrategy", "basic.hpp"},
                               {"faststrategy", "again.hpp"}}) {
        std::filesystem::create_directories(folder);
        std::ofstream(std::string(folder) + "/" + name) << "// definition\n";
    }
}

int64_t batchRecords(int slot) {
    std::error_code ec;
    const auto size = std::filesystem::file_size("db/tables/d/s" + std::to_string(slot) + ".data", ec);
    return ec ? -1 : static_cast<int64_t>(size / batchRecordLengthFor(2, false));
}

bool waitFor(const std::function<bool()>& done, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: krune_soak SECONDS RATE [BOOK_EXPECTED_FILE]\n";
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const int rate = std::atoi(argv[2]);
    std::string bookExpected;
    if (argc > 3) {
        std::ifstream in(argv[3]);
        std::getline(in, bookExpected);
    }
    const bool withBook = !bookExpected.empty();
    const int udpPort = envPort("KRUNE_UDP_PORT"), wsPort = envPort("KRUNE_WS_PORT");

    writeDefinitions();
    engine.init();
    std::vector<std::string> setup = {"CREATE DATABASE d;", "USE d;",
                                      "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20), n INT);"};
    for (int slot = 0; slot < kSlots; ++slot) {
        const std::string s = std::to_string(slot);
        setup.push_back("CREATE HFT TABLE s" + s + " (bid DOUBLE PRECISION 64, ask DOUBLE PRECISION 64) SYMBOL " + s + ";");
        setup.push_back("ADD INDICATOR 'sma' ('1') ON SYMBOL " + s + " COLUMN_NO 0 TICKS 1;");
        setup.push_back("ENABLE STRATEGY 'basic' ('5') ON SYMBOL " + s + " COLUMN_NO 0 TICKS 1;");
        setup.push_back("ENABLE STRATEGY 'again' ('15') ON SYMBOL " + s + " COLUMN_NO 0 TICKS 1;");
        setup.push_back("ENABLE BATCH WRITING ON TABLE 's" + s + "' TICKS 1;");
    }
    if (withBook) setup.push_back("SET BINANCE ORDER_BOOK ON SYMBOL 0 SYMBOL 'BTCUSDT';");
    for (const std::string& statement : setup) {
        const std::string answer = engine.execute(statement);
        if (answer != kSuccess) {
            std::cerr << "setup: " << statement << " answered " << answer << "\n";
            return 1;
        }
    }

    Client stayer(wsPort);
    if (!stayer.connect(10s)) {
        std::cerr << "the joined client could not connect\n";
        return 1;
    }
    // The stayer runs its handlers on its own thread for the whole run.
    std::atomic<bool> stayerRuns{true};
    std::thread stayerThread([&] { stayer.runUntil([&] { return !stayerRuns.load(); }, Clock::time_point::max()); });

    const auto started = Clock::now();
    std::vector<std::thread> threads;
    threads.emplace_back(udpSender, udpPort, rate);
    threads.emplace_back(churner, wsPort, 1u);
    threads.emplace_back(churner, wsPort, 2u);
    threads.emplace_back(relationalThread, 3u);
    threads.emplace_back(tickReaderThread);
    threads.emplace_back(memoryAndBookThread, withBook, 4u);

    // RSS after warm-up (a fifth of the run, at least 3 s), and at the end.
    const auto total = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto warmUp = std::max<Clock::duration>(3s, total / 5);
    std::this_thread::sleep_until(started + warmUp);
    const long rssStart = rssKiB();
    for (auto next = started + 30s; next < started + total; next += 30s) {
        std::this_thread::sleep_until(next);
        std::cerr << "[soak] " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
                  << " s: rss " << rssKiB() << " KiB, statements " << statementsRun.load() << ", "
                  << run("FETCH FEED;") << std::endl;
    }
    std::this_thread::sleep_until(started + total);
    const long rssEnd = rssKiB();

    sending.store(false);
    threads[0].join();
    int64_t sentTotal = 0;
    for (auto& n : sent.perSlot) sentTotal += n.load();
    // Every datagram taken, refused or counted as dropped by the socket.
    json feed;
    const bool drained = waitFor([&] {
        feed = json::parse(run("FETCH FEED;"));
        return feed["packets"].get<int64_t>() + feed["dropped"].get<int64_t>() >= sentTotal &&
               feed["invalid"].get<int64_t>() >= sent.refused.load();
    }, 30s);
    if (!drained) fail("the feed did not take every datagram: sent " + std::to_string(sentTotal) + ", " + feed.dump());
    running.store(false);
    for (size_t i = 1; i < threads.size(); ++i) threads[i].join();

    // One batch record per applied packet.
    int64_t records[kSlots] = {}, expectedSignals = 0;
    waitFor([&] {
        int64_t sum = 0;
        for (int slot = 0; slot < kSlots; ++slot) sum += (records[slot] = batchRecords(slot));
        return sum >= feed["packets"].get<int64_t>();
    }, 20s);
    int64_t recordSum = 0;
    for (int slot = 0; slot < kSlots; ++slot) {
        recordSum += records[slot];
        expectedSignals += records[slot] * kFiring[slot];
    }
    if (recordSum != feed["packets"].get<int64_t>())
        fail("batch records " + std::to_string(recordSum) + " for " + feed.dump());
    if (feed["invalid"].get<int64_t>() != sent.refused.load())
        fail("invalid " + feed["invalid"].dump() + " for " + std::to_string(sent.refused.load()) + " refused datagrams");

    // Every counted signal reaches the client that stayed joined.
    const int64_t signals = feed["signals"].get<int64_t>();
    stayerRuns.store(false);
    stayerThread.join();
    stayer.runUntil([&] { return static_cast<int64_t>(stayer.messages.size()) >= signals || stayer.readFailed; },
                    Clock::now() + 30s);
    int64_t stayerCounts[kSlots] = {};
    checkMessages(stayer.messages, "the joined client", stayerCounts);
    if (static_cast<int64_t>(stayer.messages.size()) != signals)
        fail("the joined client received " + std::to_string(stayer.messages.size()) + " of " +
             std::to_string(signals) + " signals");
    // Every fired signal was queued for the server or counted as dropped.
    const int64_t signalsDropped = feed["signals_dropped"].get<int64_t>();
    if (signals + signalsDropped != expectedSignals)
        fail(std::to_string(signals) + " signals and " + std::to_string(signalsDropped) + " dropped for " +
             std::to_string(expectedSignals) + " fired");
    stayer.close();

    std::string bookFinal;
    if (withBook) {
        // The model's levels, in a book that says it is live (its update id
        // and age vary with the run).
        const json expectedBook = json::parse(bookExpected);
        auto levelsOf = [](const std::string& answer) {
            json book = json::parse(answer, nullptr, false);
            if (!book.is_object() || book.value("state", "") != "live") return json();
            for (const char* key : {"state", "last_update_id", "age_ms"}) book.erase(key);
            return book;
        };
        waitFor([&] { return levelsOf(bookFinal = run("FETCH ORDER_BOOK FROM HFT SYMBOL 0 LIMIT 20;")) == expectedBook; },
                30s);
        if (levelsOf(bookFinal) != expectedBook) fail("the order book ended as " + bookFinal.substr(0, 300));
    }
    const int64_t acknowledged = insertsAcknowledged.load();
    expect("statistics count FROM t ON id;", "COUNT(id) = " + std::to_string(acknowledged));

    // The bound: after warm-up every structure the run touches is either fixed
    // in size (rings, queues, pools, sessions that come and go) or grows
    // with the rows inserted, a few MB at most; half again as much is growth
    // that only a leak explains.
    if (rssEnd > rssStart + rssStart / 2)
        fail("RSS grew from " + std::to_string(rssStart) + " KiB to " + std::to_string(rssEnd) + " KiB");

    json summary = {
        {"seconds", seconds}, {"rate", rate}, {"rss_start_kib", rssStart}, {"rss_end_kib", rssEnd},
        {"sent", sentTotal}, {"refused_sent", sent.refused.load()}, {"feed", feed},
        {"batch_records", recordSum}, {"fired_expected", expectedSignals},
        {"stayer_received", stayer.messages.size()},
        {"signals_dropped", signalsDropped},
        {"churn_sessions", churnSessions.load()}, {"churn_messages", churnMessages.load()},
        {"inserts", acknowledged}, {"statements", statementsRun.load()}, {"book_reads", bookReads.load()},
        {"failures", failures},
    };
    std::cout << "SOAK " << summary.dump() << std::endl;
    return failures.empty() ? 0 : 1;
}
