#include "tick/feed.hpp"

#include <endian.h>
#include <sched.h>

#include <cstring>
#include <exception>
#include <iostream>

#include "tick/slot.hpp"
#include "tick/slot_pipeline.hpp"
#include "tick/batch_writer.hpp"
#include "tick/receive_time.hpp"

namespace HFTStorage {

SPSCQueue<Packet, kQueueSlots> PacketParseQueue;
Mutex packetProducers;
Doorbell packetArrived;
std::atomic<int64_t> dropped{0};
std::atomic<int64_t> invalid{0};
std::atomic<int64_t> ignored{0};
SPSCQueue<StrategySignal, kQueueSlots> webSocketsPacketParser;
Doorbell signalArrived;

bool pushPacket(const unsigned char* bytes, size_t length, int64_t receivedAt) {
    const bool queued = PacketParseQueue.push_with([&](Packet& packet) {
        std::memcpy(packet.data, bytes, length);
        packet.length = static_cast<int64_t>(length);
        packet.receivedAt = receivedAt != 0 ? receivedAt : NetFeed::realtimeNanoseconds();
    });
    if (!queued) dropped.fetch_add(1, std::memory_order_relaxed);
    return queued;
}

}  // namespace HFTStorage

SPSCQueue<StrategySignal, kSignalQueueSlots> web_socket_queue;

namespace NetFeed {

std::atomic<int64_t> count{0};
std::atomic<int64_t> signals{0};
std::atomic<int64_t> signalsDropped{0};
std::atomic<int64_t> batchWriteFailures{0};
std::atomic<int64_t> clients{0};
std::atomic<int64_t> clientsDropped{0};

namespace {

Endpoint gEndpoint;

int64_t wordAt(const HFTStorage::Packet& packet, long index) {
    uint64_t word;
    std::memcpy(&word, packet.data + 8 * index, sizeof(word));
    return static_cast<int64_t>(be64toh(word));
}

// Marks a packet under way on one slot for the life of the scope.
class PacketInFlight {
public:
    explicit PacketInFlight(std::atomic<uint32_t>& flag) : flag_(flag) {
        flag_.store(1, std::memory_order_seq_cst);
    }
    ~PacketInFlight() { flag_.store(0, std::memory_order_release); }
    PacketInFlight(const PacketInFlight&) = delete;
    PacketInFlight& operator=(const PacketInFlight&) = delete;

private:
    std::atomic<uint32_t>& flag_;
};

// Single-writer counters: a plain increment published for readers.
void bump(std::atomic<int64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

std::atomic<SignalQueuedHook> signalQueuedHook{nullptr};

void setEndpoint(const Endpoint& endpoint) { gEndpoint = endpoint; }
void setSignalQueuedHook(SignalQueuedHook hook) { signalQueuedHook.store(hook, std::memory_order_release); }
const Endpoint& endpoint() { return gEndpoint; }

void packet_error() { std::cerr << "Invalid packet\n"; }

void forwardSignal(const StrategySignal& signal) {
    if (!signal.fired) return;
    // A full queue means the server has not drained it for a long while: the
    // signal is dropped, and counted, rather than holding back the feed.
    if (web_socket_queue.push(signal)) {
        bump(signals);
        if (const SignalQueuedHook hook = signalQueuedHook.load(std::memory_order_acquire)) hook();
    } else {
        bump(signalsDropped);
    }
}

void process_packet(const HFTStorage::Packet& packet, long length, const std::stop_token& stop) {
    bump(count);
    if (length < 8) return bump(HFTStorage::ignored);
    const int64_t s = wordAt(packet, 0);
    if (static_cast<uint64_t>(s) >= HFT::kSlotCount) return bump(HFTStorage::ignored);
    HFT::TableColumn& slot = HFT::symbolAccessArray[s];
    // Held until the slot is left on every path: a statement freeing or
    // taking over the slot waits for it (TableColumn::markFreeAndWaitIdle).
    const PacketInFlight inFlight(slot.packetInFlight);
    if (slot.symbol.load(std::memory_order_seq_cst) == -1) return bump(HFTStorage::ignored);
    const int32_t columns = slot.columnCount.load(std::memory_order_relaxed);
    const int64_t top = slot.hasTop.load(std::memory_order_relaxed);
    if (length != 8 * (4 * top + columns + 1)) return bump(HFTStorage::ignored);

    // A reader that kept losing the race asked for a gap between packets.
    // Its copy takes microseconds; past a short spin the CPU is handed over,
    // so on a machine with few cores the waiting parser does not keep the
    // reader itself off one.
    for (unsigned spins = 0; slot.readersWaiting.load(std::memory_order_acquire) != 0; ++spins) {
        if (stop.stop_requested()) return;
        if (spins < 64) __builtin_ia32_pause();
        else sched_yield();
    }
    // The packet's writes, and the indicators' results after it, are one
    // unit for readers: `sequence` is odd while they are under way.
    const uint64_t sequence = slot.sequence.load(std::memory_order_relaxed);
    slot.sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);

    HFT::applyPacketValues(slot, columns, top != 0, [&](int32_t i) { return wordAt(packet, 1 + i); });
    slot.sequence.store(sequence + 2, std::memory_order_release);

    const int64_t strategies = slot.strategyCount.load(std::memory_order_acquire);
    const bool inline_ = workerPlacement().signalsInline;
    for (int64_t p = 0; p < strategies; ++p) {
        const StrategySignal signal{HFT::strategyVerdict(slot, p), s, p};
        if (inline_) {
            forwardSignal(signal);
            continue;
        }
        // A full signal queue holds the parser back: no verdict is lost.
        while (!HFTStorage::webSocketsPacketParser.push(signal)) {
            if (stop.stop_requested()) return;
            HFTStorage::signalArrived.ring();
            __builtin_ia32_pause();
        }
        HFTStorage::signalArrived.ring();
    }

    try {
        BatchWriter::writeHFTDataToIndexFile(static_cast<int>(s), packet.receivedAt);
    } catch (const std::exception& e) {
        // The record is lost; the feed goes on with the next packet.
        bump(batchWriteFailures);
        std::cerr << e.what() << '\n';
    }
}

}  // namespace NetFeed
