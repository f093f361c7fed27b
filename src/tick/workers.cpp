// The five engine workers. For now each one only parks until its stop is
// requested, so that Kestrune::init can start them and process exit can
// join them; the feed, WebSocket and trade work is not wired in yet.

#include "tick/workers.hpp"

#include <condition_variable>
#include <mutex>

namespace {

// Blocks without spinning until `stop` is requested: the stop-aware wait
// registers a callback that wakes the condition variable.
void parkUntilStopped(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    wakeUp.wait(lock, stop, [] { return false; });
}

}  // namespace

namespace NetFeed {

void run_receiver(std::stop_token stop, int) { parkUntilStopped(stop); }
void run_packet_parser(std::stop_token stop, int) { parkUntilStopped(stop); }
void run_strategy_parser(std::stop_token stop, int) { parkUntilStopped(stop); }

}  // namespace NetFeed

void init_web_sockets(std::stop_token stop, int) { parkUntilStopped(stop); }

namespace tradeHandler {

void run_trade_handler(std::stop_token stop, int) { parkUntilStopped(stop); }

}  // namespace tradeHandler
