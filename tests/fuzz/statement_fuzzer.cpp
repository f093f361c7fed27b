// Statement text in, an answer out: the lexer, the dispatcher and every
// executor behind it, through runStatement exactly as Kestrune::execute calls
// it. Whatever the text, the statement answers (a result, an error envelope
// or "Error\n"); a crash, a hang or a sanitizer report is a fault.
//
// One input is a script: each line is one statement, run in order, so the
// fuzzer can build a database, a table and rows and then hit them with the
// statement it mutates.
//
// The statements really execute: CREATE TABLE writes files, ADD ... FROM FILE
// copies one, SET BINANCE queues stream tasks. So:
// - The process works in a private directory made once (under /dev/shm when
//   there is one: the engine syncs every catalog write, and a sync on tmpfs
//   costs nothing), removed at exit.
// - Every input starts in a fresh working directory, set up as a first start
//   sets up ./db, and the previous one is removed. Removing per input rather
//   than every N inputs bounds the disk to one script's files and makes each
//   input start from the same files, so a crash input replays alone. What
//   lives in memory for the process (the 100 symbol slots, the indicator and
//   strategy pools, the MEMORY store, stored API keys) is not reset: the
//   engine keeps it across a change of working directory too.
// - Kestrune::init is not called: it would bind the UDP and WebSocket ports
//   and start the feed workers, which no statement needs. The start-up steps
//   that statements rely on are run here instead (catalog load, indicator and
//   strategy scans, index build, built-in kinds, MEMORY expiry). The exchange
//   endpoints point at 127.0.0.1 port 1, where nothing listens: a SET BINANCE
//   stream or order book task fails every connect and tries again after its
//   back-off until a newer statement on its slot replaces it or the run
//   ends (so at most one stream and one order book task a slot live). Their
//   trust store is one self-signed certificate written at start: the
//   platform's store is over a hundred certificates, whose loading by every
//   task (under the sanitizers, on 2 cores) took most of the run's time.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "catalog/catalog_load.hpp"
#include "catalog/database_directory.hpp"
#include "catalog/global.hpp"
#include "engine/statement_pipeline.hpp"
#include "exchange/tls_client.hpp"
#include "index/index_registry.hpp"
#include "memory/memory_store.hpp"
#include "tick/thread_pool.hpp"
#include "tick/tick_statements.hpp"

namespace fs = std::filesystem;

namespace {

// The stream tasks' trust store (see above); nothing it signs is ever met.
constexpr const char* kCaCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhzCCAS2gAwIBAgIUDkZRpYcgG7QGelE+yaJ+6dcPBBYwCgYIKoZIzj0EAwIw\n"
    "GDEWMBQGA1UEAwwNa3J1bmUtZnV6ei1jYTAgFw0yNjEyMTQxNjQ2MzBaGA8yMTI2\n"
    "MTEyMDE2NDYzMFowGDEWMBQGA1UEAwwNa3J1bmUtZnV6ei1jYTBZMBMGByqGSM49\n"
    "AgEGCCqGSM49AwEHA0IABAg4ur6Yk5jw7rVXpoj0ynHwUqV8LiTRoXthkK71s/Cm\n"
    "/HaTOcai2A+QcubD9jWxQeI/nyQxXsJGonMr6LgvJeejUzBRMB0GA1UdDgQWBBS8\n"
    "Q+MopYnfT/yEkC0vBv+x7DTMwzAfBgNVHSMEGDAWgBS8Q+MopYnfT/yEkC0vBv+x\n"
    "7DTMwzAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQCAnJobZC6R\n"
    "9u/paT2NjGH8KBugt4BtJ1cM2cfZjAOvuwIgD6puqy0qQ7rcOpPZrd2vc/HiOrjb\n"
    "OH+d2fM/nHvAKsM=\n"
    "-----END CERTIFICATE-----\n";

fs::path privateRoot;
fs::path currentWorkdir;
uint64_t inputs = 0;

void removePrivateRoot() {
    std::error_code ignored;
    fs::current_path("/", ignored);
    fs::remove_all(privateRoot, ignored);
}

fs::path makePrivateRoot() {
    std::error_code ec;
    const fs::path shm("/dev/shm");
    std::string base = fs::is_directory(shm, ec) && access(shm.c_str(), W_OK) == 0
                           ? shm.string()
                           : fs::temp_directory_path().string();
    std::string pattern = base + "/krune-statement-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

// A first start's ./db in a new, empty working directory; the old one goes.
void freshWorkingDirectory() {
    const fs::path previous = currentWorkdir;
    currentWorkdir = privateRoot / ("w" + std::to_string(inputs++));
    fs::create_directory(currentWorkdir);
    fs::current_path(currentWorkdir);
    if (!previous.empty()) fs::remove_all(previous);
    clearCatalogCaches();
    currentDatabase.clear();
    initialDatabseLoad();
    initializePrimaryIndexBtrees("abcd", true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    privateRoot = makePrivateRoot();
    std::atexit(removePrivateRoot);
    const std::string caFile = (privateRoot / "ca.pem").string();
    std::ofstream(caFile) << kCaCertificate;
    BinanceHandler::setExchangeEndpoints({"127.0.0.1", 1, "127.0.0.1", 1, caFile});
    // As in Kestrune::init: OpenSSL registers its clean-up when initialised,
    // and the hook registered after it, which runs before it at exit, stops
    // and joins the pool, so no stream task is still loading certificates
    // while OpenSSL frees its tables.
    BinanceHandler::initialiseTls();
    std::atexit([] { HFTStorage::pool.shutdown(); });
    freshWorkingDirectory();
    // Definitions of the built-in kinds, so that ADD INDICATOR and ENABLE
    // STRATEGY find them known (the scans record them for the whole run).
    fs::create_directory("fastindicator");
    fs::create_directory("faststrategy");
    std::ofstream("fastindicator/sma.cpp") << "// sma\n";
    std::ofstream("faststrategy/basic.hpp") << "// basic\n";
    std::ofstream("faststrategy/again.hpp") << "// again\n";
    HFT::InitalStorage::initialIndicatorLoad();
    HFT::InitalStorage::initialStrategyLoad();
    IndicatorHandler::registerBuiltins();
    StrategyHandler::registerBuiltins();
    memoryStore.startExpiryWorker();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    freshWorkingDirectory();
    std::string_view script(reinterpret_cast<const char*>(data), size);
    while (!script.empty()) {
        const size_t end = script.find('\n');
        const std::string statement(script.substr(0, end));
        script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
        runStatement(statement);
    }
    return 0;
}
