#pragma once
// Thread functions of the engine workers started by Kestrune::init (the
// trade handler's is in exchange/trade_packets.hpp).
#include <stop_token>

namespace NetFeed {
void run_receiver(std::stop_token stop, int cpu);
void run_packet_parser(std::stop_token stop, int cpu);
void run_strategy_parser(std::stop_token stop, int cpu);
}  // namespace NetFeed

void init_web_sockets(std::stop_token stop, int cpu);
