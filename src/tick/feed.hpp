#pragma once
// The UDP feed: the packet and signal queues, their counters and the
// application of one packet to its slot.
//
// A datagram is a run of big-endian signed 64-bit words: the symbol number,
// the slot's column values in column order, then the four top-of-book words
// when the slot's table has them. Its length must be exactly
// 8 x (1 + columns + 4 x hasTop) bytes.
//
// Threads and queues (docs/architecture.md has the walk of one datagram):
//   receiver -----> PacketParseQueue -----> packet parser
//   trade handler --^  (full: dropped, counted in `dropped`)
//   packet parser -> webSocketsPacketParser -> strategy parser
//                     (full: the parser waits; nothing is lost)
//   strategy parser -> web_socket_queue -> WebSocket server
//                     (full: the fired signal is dropped, counted in
//                     `signalsDropped`)
// When the workers do not spin, the packet parser reads the socket itself
// (WorkerPlacement::receiverApplies: only the trade handler fills
// PacketParseQueue) and forwards fired signals into web_socket_queue itself
// (signalsInline); the receiver and the strategy parser have nothing to do,
// and each packet's way has two wake-ups less.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/thread_annotations.hpp"
#include "tick/spsc_queue.hpp"
#include "tick/worker_placement.hpp"

namespace HFTStorage {

struct Packet {
    unsigned char data[1024];  // the datagram as received (big-endian)
    int64_t length = 0;        // bytes of `data` that belong to it
    int64_t receivedAt = 0;    // ns since the Unix epoch (tick/receive_time.hpp)
};

inline constexpr size_t kQueueSlots = 1024;
inline constexpr size_t kLongestPacket = sizeof(Packet::data);

// Two producers (the receiver and the trade handler) serialise their pushes
// with `packetProducers`; the packet parser is the one consumer.
extern SPSCQueue<Packet, kQueueSlots> PacketParseQueue;
extern Mutex packetProducers;
// Rung after pushes into PacketParseQueue: wakes an idle packet parser.
extern Doorbell packetArrived;

// Packets lost because PacketParseQueue was full.
extern std::atomic<int64_t> dropped;
// Datagrams refused by the receiver: a failed receive, a length that is not
// a multiple of 8, or longer than a Packet holds.
extern std::atomic<int64_t> invalid;
// Packets the packet parser took and applied to no slot: a symbol outside the
// slots, a free slot (no table, or its table dropped), or a length that is not
// the one of the slot's table. Written by the packet parser only.
extern std::atomic<int64_t> ignored;

// Copies `length` bytes into the next free packet, received at `receivedAt`
// (ns since the Unix epoch; 0: now); false (and counted in `dropped`) when
// the queue is full. Call with packetProducers held.
bool pushPacket(const unsigned char* bytes, size_t length, int64_t receivedAt = 0) REQUIRES(packetProducers);

}  // namespace HFTStorage

struct StrategySignal {
    bool fired = false;
    int64_t symbol = 0;
    int64_t strategyPosition = 0;
};

namespace HFTStorage {
extern SPSCQueue<StrategySignal, kQueueSlots> webSocketsPacketParser;
extern Doorbell signalArrived;
}  // namespace HFTStorage

// Fired signals for the WebSocket server. Larger than the other queues: the
// server drains it every millisecond, and this is what lets a signal burst
// (or a server thread that was not scheduled for a while) wait instead of
// being dropped.
inline constexpr size_t kSignalQueueSlots = 16384;
extern SPSCQueue<StrategySignal, kSignalQueueSlots> web_socket_queue;

namespace NetFeed {

// Packets taken from PacketParseQueue, valid or not. Written by the packet
// parser only.
extern std::atomic<int64_t> count;
// Fired signals pushed into web_socket_queue. Written by the one thread that
// forwards signals (forwardSignal) only.
extern std::atomic<int64_t> signals;
// Fired signals that found web_socket_queue full and were dropped: every
// fired signal is counted in `signals` or here. Written like `signals`.
extern std::atomic<int64_t> signalsDropped;
// Batch records that could not be written. Written by the packet parser only.
extern std::atomic<int64_t> batchWriteFailures;
// The WebSocket server's joined clients, and the sessions it closed for
// being too slow to read their signals or for sending too much. Written by
// the server thread only; kept here, beside the other counters, so FETCH
// FEED reads them all in one place.
extern std::atomic<int64_t> clients;
extern std::atomic<int64_t> clientsDropped;

// Called by the thread that forwards signals after each signal it pushes into
// web_socket_queue, when set. A consumer that wants to be woken instead of
// looking at the queue on its own schedule installs one (the WebSocket
// server does in its immediate flush mode); nullptr removes it. The hook runs
// on the strategy parser or packet parser thread, so it must be short and
// must not block.
using SignalQueuedHook = void (*)();
void setSignalQueuedHook(SignalQueuedHook hook);
extern std::atomic<SignalQueuedHook> signalQueuedHook;

// Where the receiver listens and how large its socket's receive buffer is;
// set by Kestrune::init before the workers start.
struct Endpoint {
    std::string address = "0.0.0.0";
    int port = 9090;
    int receiveBuffer = 4 * 1024 * 1024;
};
void setEndpoint(const Endpoint& endpoint);
const Endpoint& endpoint();

// A verdict's way to the WebSocket server: a fired signal goes into
// web_socket_queue (counted in `signals`, and the hook told) or, when that is
// full, is dropped and counted in `signalsDropped`; one not fired is dropped.
// Called by one thread only: the strategy parser, or the packet parser when
// the placement forwards signals inline.
void forwardSignal(const StrategySignal& signal);

// Applies one packet to its slot: column values into the rings, the
// top-of-book words, the slot's indicators, its strategies (one signal each
// into webSocketsPacketParser, or straight to forwardSignal when the
// placement says so) and the batch-writing hook. Packets for a
// number outside 0..99, a free slot or with a length that does not fit the
// slot are counted and ignored. Packet parser thread only.
void process_packet(const HFTStorage::Packet& packet, long length, const std::stop_token& stop = {});

// "Invalid packet\n" on the error stream.
void packet_error();

}  // namespace NetFeed
