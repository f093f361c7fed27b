#pragma once
// Thread functions of the tick layer's feed workers, started by
// Kestrune::init (the WebSocket server's is in ws/websocket_server.hpp, the
// trade handler's in exchange/trade_packets.hpp).
#include <stop_token>

namespace NetFeed {
void run_receiver(std::stop_token stop, int cpu);
void run_packet_parser(std::stop_token stop, int cpu);
void run_strategy_parser(std::stop_token stop, int cpu);
}  // namespace NetFeed

