// The SET BINANCE executors and the API-key store.

#include "exchange/exchange_statements.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "catalog/durable_file.hpp"
#include "catalog/global.hpp"
#include "base/thread_annotations.hpp"
#include "exchange/binance_streams.hpp"
#include "exchange/depth_sync.hpp"
#include "exchange/messages.hpp"
#include "exchange/stream_registry.hpp"
#include "tick/slot.hpp"
#include "tick/thread_pool.hpp"

// Keyed by file name under ./keys. update_api_keys stores a key exactly as given, while
// load_api_keys stores file contents with spaces and tabs removed.
std::unordered_map<std::string, std::string> API;

namespace {

// One queued or running depth synchronisation of a slot.
struct DepthSyncRun {
    // Requested by handle_binance_order_book_parsing when a newer run takes the slot. The task's
    // stop_callback forwards it to BinanceSync::request_stop.
    std::stop_source stop;  // requested when a newer one replaces it
    Mutex mutex;
    std::condition_variable finishedChanged;
    // Becomes true only in Finish's destructor and never goes back to false.
    bool finished GUARDED_BY(mutex) = false;

    // Marks the run finished when its task returns or throws.
    struct Finish {
        DepthSyncRun& run;
        // The destructor runs whether the task returns or throws. Because of that, a successor
        // blocked in waitUntilFinished is always released.
        ~Finish() {
            MutexLock lock(run.mutex);
            run.finished = true;
            run.finishedChanged.notify_all();
        }
    };
    // Blocks the calling pool worker. The while loop re-checks `finished`, so a spurious wake-up
    // does not end the wait early.
    void waitUntilFinished() {
        MutexLock lock(mutex);
        while (!finished) lock.wait(finishedChanged);
    }
};

// The newest synchronisation of each slot; statement thread only.
std::array<std::shared_ptr<DepthSyncRun>, HFT::kSlotCount> depthSyncRuns GUARDED_BY(statementThread);

const char* const kKeyFolder = "./keys";

// Slot n must lie in 0..99 and hold a table.
void validateSlot(int64_t slot) {
    // The negative check comes first, so the later casts to size_t never see a negative slot.
    if (slot < 0) throw std::runtime_error(ExchangeMessages::kSlotBelowZero);
    // For example, slot == HFT::kSlotCount is reported as more than HFT::kSlotCount - 1.
    if (slot >= HFT::kSlotCount)
        throw std::runtime_error(ExchangeMessages::slotAboveHighest(slot, HFT::kSlotCount - 1));
    if (HFT::symbolAccessArray[static_cast<size_t>(slot)].isFree())
        throw std::runtime_error(ExchangeMessages::noTableForSlot(slot));
}

// Checks ASCII ranges directly, so the answer does not depend on the locale the way std::isalnum
// does.
bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The symbol goes into a request target: letters and digits only, 1..23.
void validateSymbol(const std::string& symbol) {
    // An empty or over-long symbol is rejected without inspecting characters. For example,
    // "BTCUSDT" passes and "BTC-USDT" fails on the '-'.
    bool ok = !symbol.empty() && symbol.size() <= 23;
    for (char c : symbol) ok = ok && isAlnum(c);
    if (!ok) throw std::runtime_error(ExchangeMessages::invalidExchangeSymbol(symbol));
}

void validateInterval(const std::string& interval) {
    // Every character except the last must be a digit, and the last is the unit. For example,
    // "15m" gives digits = 2, both digits are numeric and 'm' is in the set, so it is accepted.
    const size_t digits = interval.empty() ? 0 : interval.size() - 1;
    bool ok = digits >= 1 && digits <= 3;
    for (size_t i = 0; ok && i < digits; ++i) ok = interval[i] >= '0' && interval[i] <= '9';
    // The short-circuit on `ok` keeps back() from being called on an empty interval, since an
    // empty interval already has ok == false.
    ok = ok && std::strchr("smhdwM", interval.back()) != nullptr;
    if (!ok) throw std::runtime_error(ExchangeMessages::invalidKlineInterval(interval));
}

// The values a trade (6) or kline (9) feed packet carries after the slot
// must be exactly the slot's columns: the feed ignores a packet of another
// length.
void validateTableShape(int64_t slot, int32_t kind) {
    // Any kind other than kTrade is held to the kline width of 9.
    const int needed = kind == tradePackets::kTrade ? 6 : 9;
    const HFT::TableColumn& table = HFT::symbolAccessArray[static_cast<size_t>(slot)];
    const int columns = table.columnCount.load(std::memory_order_relaxed);
    const bool top = table.hasTop.load(std::memory_order_relaxed) != 0;
    if (columns != needed || top)
        throw std::runtime_error(ExchangeMessages::streamTableShape(kind == tradePackets::kTrade ? "trade" : "kline",
                                                                    slot, needed, columns, top));
}

tradePackets::webSocketDataPacket streamTemplate(int64_t slot, const std::string& symbol, int32_t kind) {
    tradePackets::webSocketDataPacket packet;
    packet.valid = 1;
    packet.symbol = symbol;
    tradePackets::setSymbolText(packet, symbol);
    packet.kind = kind;
    packet.slot = slot;
    return packet;
}

// Creates ./keys readable by its owner only, or narrows an existing one.
// Answers 0 or the errno of the failure.
int ensureKeyFolder() {
    if (::mkdir(kKeyFolder, 0700) == 0) {
        DurableFile::syncParentFolder(kKeyFolder);
        return 0;
    }
    // errno is read straight after mkdir, before any other call can overwrite it.
    if (errno != EEXIST) return errno;
    struct stat st {};
    if (::stat(kKeyFolder, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // Only the permission bits are compared, and chmod runs only when they differ. For example,
    // 0755 is narrowed to 0700 and 0700 is left alone.
    if ((st.st_mode & 0777) != 0700 && ::chmod(kKeyFolder, 0700) != 0) return errno;
    return 0;
}

}  // namespace

bool ExchangeHelper::update_api_keys(std::string name, std::string key) {
    const std::string path = std::string(kKeyFolder) + "/" + name;
    std::string reason;
    // A nonzero errno becomes the reason text, and the file write is skipped.
    if (const int error = ensureKeyFolder()) {
        reason = std::strerror(error);
    } else {
        const DurableFile::Outcome outcome =
            DurableFile::replace(path, key, false, DurableFile::Access::OwnerOnly);
        if (!outcome) reason = outcome.describe(path);
    }
    // The message carries the name and the reason but never the key.
    if (!reason.empty()) throw std::runtime_error(ExchangeMessages::keyFileFailed(currentDatabase, name, reason));
    // The map changes only after the file write succeeded, so a throw leaves the previous API
    // entry untouched.
    API[name] = std::move(key);
    return true;
}

void ExchangeHelper::removeInterruptedKeyWrites() { DurableFile::removeLeftoverTemporaries(kKeyFolder); }

void ExchangeHelper::load_api_keys() {
    namespace fs = std::filesystem;
    if (const int error = ensureKeyFolder())
        throw std::runtime_error(ExchangeMessages::keyFolderFailed(std::strerror(error)));
    std::error_code ec;
    // With the error_code overload, a folder that cannot be opened yields an empty range, so the
    // loop silently adds nothing.
    for (const fs::directory_entry& entry : fs::directory_iterator(kKeyFolder, ec)) {
        std::error_code typeError;
        // An entry whose type cannot be determined counts as not regular and is skipped.
        if (!entry.is_regular_file(typeError)) continue;
        const std::string name = entry.path().filename().string();
        // This tests whether the name ends with DurableFile::kTemporarySuffix.
        if (name.size() >= DurableFile::kTemporarySuffix.size() &&
            name.compare(name.size() - DurableFile::kTemporarySuffix.size(), std::string::npos,
                         DurableFile::kTemporarySuffix) == 0)
            continue;  // a replacement a killed process left half done
        std::string content;
        if (!DurableFile::readWhole(entry.path().string(), content)) {
            std::ostringstream quoted;
            quoted << std::quoted(entry.path().string());
            std::cerr << ExchangeMessages::keyFileUnreadable(quoted.str());
            continue;
        }
        std::string key;
        // Only spaces and tabs are dropped, anywhere in the content; newlines stay. For example,
        // "ab c\t" becomes "abc".
        for (char c : content)
            if (c != ' ' && c != '\t') key += c;
        // A later file of the same name overwrites the entry, and any entry without a file is
        // kept.
        API[name] = std::move(key);
    }
}

void BinanceExchangeHandler::handle_binance_live_orders(
    const std::unique_ptr<Binance_LIVE_Orders_Statement>& statement) {
    // All three checks run before ExchangeStreams::replace, so a rejected statement leaves the
    // running stream and the registry as they were.
    validateSlot(statement->slot);
    validateSymbol(statement->exchangeSymbol);
    validateTableShape(statement->slot, tradePackets::kTrade);
    // A newer stream statement on the slot replaces the running stream.
    auto status = std::make_shared<ExchangeStreams::StreamStatus>(statement->slot, ExchangeStreams::Kind::Trade,
                                                                  statement->exchangeSymbol);
    ExchangeStreams::replace(status);
    const std::stop_token stop = HFTStorage::pool.stopToken();
    HFTStorage::pool.enqueue(
        [packet = streamTemplate(statement->slot, statement->exchangeSymbol, tradePackets::kTrade), status, stop] {
            BinanceHandler::BinanceTradeSync::run(packet, *status, stop);
        });
}

void BinanceExchangeHandler::handle_binance_ohlc(const std::unique_ptr<Binance_LIVE_OHLC_STATEMENT>& statement) {
    validateSlot(statement->slot);
    validateSymbol(statement->exchangeSymbol);
    // Only klines take an interval, so only this handler checks one.
    validateInterval(statement->interval);
    validateTableShape(statement->slot, tradePackets::kKline);
    auto status = std::make_shared<ExchangeStreams::StreamStatus>(statement->slot, ExchangeStreams::Kind::Kline,
                                                                  statement->exchangeSymbol);
    ExchangeStreams::replace(status);
    const std::stop_token stop = HFTStorage::pool.stopToken();
    HFTStorage::pool.enqueue([packet = streamTemplate(statement->slot, statement->exchangeSymbol,
                                                      tradePackets::kKline),
                              interval = statement->interval, status, stop] {
        BinanceHandler::BinanceOHLCSync::run(packet, interval, *status, stop);
    });
}

void BinanceExchangeHandler::handle_binance_order_book_parsing(
    const std::unique_ptr<BinanceOrderBookStatement>& statement) {
    // depthSyncRuns is guarded by statementThread, and this assertion checks that the caller holds
    // it.
    statementThread.assertHeld();
    validateSlot(statement->slot);
    validateSymbol(statement->exchangeSymbol);
    // The cast is sound because validateSlot has already rejected negative slots.
    const size_t n = static_cast<size_t>(statement->slot);
    const Book::Symbol symbol(statement->exchangeSymbol);
    HFT::TableColumn& slot = HFT::symbolAccessArray[n];

    // A newer synchronisation replaces the slot's running one: two would
    // write the same books. The old one is asked to stop now; the new task
    // waits for it to end before it touches the books.
    std::shared_ptr<DepthSyncRun> previous = std::move(depthSyncRuns[n]);
    // This reaches the older task's stop_callback, which calls its BinanceSync::request_stop.
    if (previous) previous->stop.request_stop();
    auto status = std::make_shared<ExchangeStreams::StreamStatus>(statement->slot, ExchangeStreams::Kind::Depth,
                                                                  statement->exchangeSymbol);
    ExchangeStreams::replace(status);

    auto adapter = std::make_unique<Book::BinanceAdapter>();
    adapter->symbol = symbol;
    slot.exchangeSymbol = symbol;
    // The adapter is handed to the slot's books through withMarketData.
    slot.withMarketData([&](Book::MarketDataHandler& books) { books.register_adapter(std::move(adapter), symbol); });

    auto run = std::make_shared<DepthSyncRun>();
    depthSyncRuns[n] = run;
    // Capturing the slot by reference works because symbolAccessArray is a global array.
    HFTStorage::pool.enqueue([&slot, n, symbol, run, previous, status, engineStop = HFTStorage::pool.stopToken()] {
        // This is declared first, so the run is marked finished even while it is still waiting or
        // if BinanceSync throws.
        DepthSyncRun::Finish finish{*run};
        // Each run waits on its direct predecessor, which in turn waited on its own. This chain
        // keeps a single BinanceSync writing the books at any time.
        if (previous) previous->waitUntilFinished();
        BinanceHandler::BinanceSync sync(slot, symbol, status, engineStop);
        // If a newer statement already requested the stop during the wait, the stop_callback calls
        // request_stop as it is constructed, and run() ends promptly. It is declared after `sync`,
        // so it is destroyed, and therefore unregistered, before `sync` is.
        std::stop_callback superseded(run->stop.get_token(), [&sync] { sync.request_stop(); });
        const std::string why = sync.run();
        // An empty answer means the run was stopped, so a line is printed only for runs that ended
        // by themselves.
        if (!why.empty())
            std::cerr << ExchangeMessages::orderBookSyncEnded(std::string(symbol.view()), static_cast<int64_t>(n), why);
    });
}
