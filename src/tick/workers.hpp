#pragma once
// Thread functions of the five engine workers started by Kestrune::init.
#include <stop_token>

namespace NetFeed {
void run_receiver(std::stop_token stop, int cpu);
void run_packet_parser(std::stop_token stop, int cpu);
void run_strategy_parser(std::stop_token stop, int cpu);
}  // namespace NetFeed

void init_web_sockets(std::stop_token stop, int cpu);

namespace tradeHandler {
void run_trade_handler(std::stop_token stop, int cpu);
}  // namespace tradeHandler
