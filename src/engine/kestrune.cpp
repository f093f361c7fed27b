#include "engine/kestrune.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "catalog/catalog_load.hpp"
#include "catalog/database_directory.hpp"
#include "console/console_server.hpp"
#include "console/directory.hpp"
#include "engine/messages.hpp"
#include "engine/settings.hpp"
#include "exchange/binance_streams.hpp"
#include "exchange/exchange_statements.hpp"
#include "exchange/trade_packets.hpp"
#include "engine/statement_pipeline.hpp"
#include "index/index_registry.hpp"
#include "memory/memory_store.hpp"
#include "storage/pager_handler.hpp"
#include "storage/table_files.hpp"
#include "tick/tick_statements.hpp"
#include "tick/feed.hpp"
#include "tick/thread_pool.hpp"
#include "tick/worker_placement.hpp"
#include "tick/workers.hpp"
#include "ws/websocket_server.hpp"

std::vector<std::jthread> Kestrune::worker_threads;

namespace {
std::once_flag initOnce;

// A socket init() opened, closed again if init() fails before a worker
// takes it over.
class Descriptor {
public:
    explicit Descriptor(int fd_) : fd(fd_) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    explicit operator bool() const { return fd >= 0; }
    int release() { return std::exchange(fd, -1); }

private:
    int fd;
};

// Runs at process exit before the module's objects are destroyed (it is
// registered after all of them were built): the stream tasks on the pool see
// their stop request and close their sockets, the pool's workers are joined,
// then the five workers are stopped and joined in start order, all while the
// queues and slots they use still exist.
void stopBackgroundWork() {
    HFTStorage::pool.shutdown();
    for (std::jthread& worker : Kestrune::worker_threads) {
        worker.request_stop();
        if (worker.joinable()) worker.join();
    }
}
}  // namespace

void Kestrune::init() {
    // A second init() in the same process does nothing: the engine's state is
    // process-wide and a second set of workers would fight over the ports.
    std::call_once(initOnce, [] {
        TableFiles::beginStatement();
        const Settings settings = readSettingsFromEnvironment();
        setEngineSettings(settings);
        const int cpus = usableCpus();
        const WorkerPlacement placement = decideWorkerPlacement(settings.cpus, settings.realtime, settings.poll, cpus);
        setWorkerPlacement(placement);
        // Spinning workers that share cores starve each other and the
        // caller's threads; asked for all the same, they spin, and say so.
        if (settings.poll == PollMode::Spin && !placement.dedicated)
            std::cerr << EngineMessages::spinWithoutCores(cpus, settings.cpus) << std::flush;
        NetFeed::setEndpoint({settings.udpAddress, settings.udpPort, settings.udpReceiveBuffer});
        WebSocketServer::setConfig({settings.wsAddress, settings.wsPort, settings.wsFlush, settings.wsMaxPending});
        // Both ports are bound before anything else is done, so one that
        // cannot be fails init() with nothing half started, and a datagram
        // or a client arriving once init() has returned finds its socket.
        std::string failure;
        Descriptor feedSocket(NetFeed::openFeedSocket(failure));
        if (!feedSocket)
            throw std::runtime_error(EngineMessages::portNotBound("UDP feed", settings.udpAddress, settings.udpPort,
                                                                  "KRUNE_UDP_ADDRESS", "KRUNE_UDP_PORT", failure));
        Descriptor listener(WebSocketServer::openListener(failure));
        if (!listener)
            throw std::runtime_error(EngineMessages::portNotBound("WebSocket server", settings.wsAddress,
                                                                  settings.wsPort, "KRUNE_WS_ADDRESS",
                                                                  "KRUNE_WS_PORT", failure));
        // The console is a guest of the WebSocket server's thread; port 0
        // leaves it off.
        const bool consoleOn = settings.consolePort != 0;
        Descriptor consoleListener(
            consoleOn ? Console::openListener({settings.consoleAddress, settings.consolePort}, failure) : -1);
        if (consoleOn && !consoleListener)
            throw std::runtime_error(EngineMessages::portNotBound("console", settings.consoleAddress,
                                                                  settings.consolePort, "KRUNE_CONSOLE_ADDRESS",
                                                                  "KRUNE_CONSOLE_PORT", failure));
        BinanceHandler::setExchangeEndpoints({settings.binanceStreamHost, settings.binanceStreamPort,
                                              settings.binanceRestHost, settings.binanceRestPort, settings.caFile,
                                              settings.streamIdleSeconds});
        BinanceHandler::initialiseTls();  // its clean-up then runs after ours
        std::atexit(stopBackgroundWork);

        // One live engine per directory: the lock comes before anything in
        // ./db is read or written, and clean-up of what a killed process
        // left only once no other process can be writing.
        createDatabaseDirectoryIfMissing();
        lockDatabaseDirectory();
        removeInterruptedWrites();
        ExchangeHelper::removeInterruptedKeyWrites();
        initialDatabseLoad();
        HFT::InitalStorage::initialIndicatorLoad();
        HFT::InitalStorage::initialStrategyLoad();
        runVacuum();
        initializePrimaryIndexBtrees("abcd", true);

        // Waiting workers: the packet parser receives itself (one wake-up less
        // per packet), and the receiver has nothing to do.
        const int feedFd = feedSocket.release();
        const bool parserReceives = placement.receiverApplies;
        worker_threads.emplace_back(NetFeed::run_receiver, settings.cpus[0], parserReceives ? -1 : feedFd);
        worker_threads.emplace_back(NetFeed::run_packet_parser, settings.cpus[1], parserReceives ? feedFd : -1);
        worker_threads.emplace_back(NetFeed::run_strategy_parser, settings.cpus[2]);
        if (consoleListener) Console::install(consoleListener.release());
        worker_threads.emplace_back(init_web_sockets, settings.cpus[3], listener.release());
        worker_threads.emplace_back(tradeHandler::run_trade_handler, settings.cpus[4]);

        IndicatorHandler::registerBuiltins();
        StrategyHandler::registerBuiltins();
        memoryStore.startExpiryWorker();
        Console::publishDirectory();
    });
}

std::string Kestrune::execute(const std::string& text) { return runStatement(text); }
