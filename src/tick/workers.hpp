#pragma once
// Thread functions of the tick layer's feed workers, started by
// Kestrune::init (the WebSocket server's is in ws/websocket_server.hpp, the
// trade handler's in exchange/trade_packets.hpp).
#include <chrono>
#include <stop_token>

namespace NetFeed {
void run_receiver(std::stop_token stop, int cpu);
// Waits (at most `limit`) until the receiver has bound its socket or given
// up on it; true when it has. Kestrune::init calls it after starting the
// receiver, so that a datagram sent once init() has returned finds the port
// open instead of being refused by the kernel and lost.
bool waitForReceiver(std::chrono::milliseconds limit);
void run_packet_parser(std::stop_token stop, int cpu);
void run_strategy_parser(std::stop_token stop, int cpu);
}  // namespace NetFeed

