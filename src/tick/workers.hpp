#pragma once
// Thread functions of the tick layer's engine workers started by
// Kestrune::init (the WebSocket server's is in ws/websocket_server.hpp).
#include <stop_token>

namespace NetFeed {
void run_receiver(std::stop_token stop, int cpu);
void run_packet_parser(std::stop_token stop, int cpu);
void run_strategy_parser(std::stop_token stop, int cpu);
}  // namespace NetFeed

namespace tradeHandler {
void run_trade_handler(std::stop_token stop, int cpu);
}  // namespace tradeHandler
