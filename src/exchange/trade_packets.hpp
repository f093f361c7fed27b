#pragma once
// Exchange stream messages in transit, from the stream tasks on the worker
// pool to the trade handler thread, and the handler that turns each into a
// feed packet of the UDP format.
//
//   stream tasks (pool) --> tradePacketsQueue --> trade handler --> PacketParseQueue
//   (several; pushes under `producers`; full: the task waits)  (full: dropped, counted)

#include <array>
#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/thread_annotations.hpp"
#include "tick/slot.hpp"
#include "tick/spsc_queue.hpp"
#include "tick/worker_placement.hpp"

namespace tradePackets {

inline constexpr int32_t kTrade = 1;
inline constexpr int32_t kKline = 2;

// One stream message, and the template a statement hands its stream task.
struct webSocketDataPacket {
    uint8_t valid = 0;        // 1: carries data; anything else is ignored
    std::string symbol;       // the exchange symbol as the statement gave it
    char symbolText[24] = {}; // the same, at most 23 characters, zero-filled
    std::string payload;      // the message's JSON text; empty in a template
    int32_t kind = 0;         // kTrade or kKline; anything else is ignored
    int64_t slot = 0;         // the tick slot the message feeds (0..99)
};

// Fills `symbolText` from `symbol`: its first 23 characters, the rest zero.
void setSymbolText(webSocketDataPacket& packet, const std::string& symbol);

extern SPSCQueue<webSocketDataPacket, 1024> tradePacketsQueue;
// Every stream task pushes under this lock; the trade handler pops without it.
extern Mutex producers;
// Rung after each push: wakes an idle trade handler.
extern Doorbell packetArrived;

// Messages of each slot the trade handler could not convert; written by the
// trade handler only, read by FETCH STREAMS.
extern std::array<std::atomic<uint64_t>, HFT::kSlotCount> refusedBySlot;

// Pushes `packet` (moving its strings), waiting while the queue is full.
// Answers false, without pushing, once `stop` is requested.
bool pushWaiting(webSocketDataPacket& packet, const std::stop_token& stop) EXCLUDES(producers);

}  // namespace tradePackets

namespace tradeHandler {

// Thread entry of the trade handler: pinned to `cpu`, it converts queued
// messages until stop is requested, waiting as the worker placement says.
void run_trade_handler(std::stop_token stop, int cpu);

// Converts one message into a feed packet (56 bytes for a trade, 80 for a
// kline: big-endian 64-bit words, prices and quantities x 1e8 truncated) and
// pushes it into HFTStorage::PacketParseQueue, or counts it in
// HFTStorage::dropped when that queue is full. A message that does not parse
// is dropped with one line on the error stream.
void handle_trade_packet(tradePackets::webSocketDataPacket& packet);

}  // namespace tradeHandler
