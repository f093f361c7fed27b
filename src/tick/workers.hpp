#pragma once
// Thread functions of the tick layer's feed workers, started by
// Kestrune::init (the WebSocket server's is in ws/websocket_server.hpp, the
// trade handler's in exchange/trade_packets.hpp).
#include <stop_token>
#include <string>

namespace NetFeed {
// The feed's UDP socket, bound to the endpoint in force, or -1 with
// `failure` saying which step failed and why. Kestrune::init opens it before
// it returns (and fails when it cannot), so a datagram sent once init() has
// returned is never lost to a port not yet bound.
int openFeedSocket(std::string& failure);
// Receives on `fd` (which it closes when it ends) into PacketParseQueue;
// does nothing for -1.
void run_receiver(std::stop_token stop, int cpu, int fd);
// Applies the packets of PacketParseQueue; with a feed socket `fd` (not -1),
// also receives on it and applies its datagrams where they were received
// (WorkerPlacement::receiverApplies), and closes it when it ends.
void run_packet_parser(std::stop_token stop, int cpu, int fd);
void run_strategy_parser(std::stop_token stop, int cpu);
}  // namespace NetFeed

