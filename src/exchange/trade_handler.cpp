// The queue from the stream tasks to the trade handler, and the trade
// handler: stream message -> feed packet -> PacketParseQueue.

#include <endian.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "book/decimal_units.hpp"
#include "exchange/messages.hpp"
#include "exchange/trade_packets.hpp"
#include "tick/feed.hpp"

namespace tradePackets {

// One consumer, the trade handler, with 1024 places; the several stream tasks reach it only one at
// a time, through the producers mutex.
SPSCQueue<webSocketDataPacket, 1024> tradePacketsQueue;
Mutex producers;
Doorbell packetArrived;
std::array<std::atomic<uint64_t>, HFT::kSlotCount> refusedBySlot{};

void setSymbolText(webSocketDataPacket& packet, const std::string& symbol) {
    // Zeroing first and copying at most 23 bytes keeps the last byte a terminator; a longer symbol
    // is cut to its first 23 characters.
    std::memset(packet.symbolText, 0, sizeof(packet.symbolText));
    std::memcpy(packet.symbolText, symbol.data(), std::min<size_t>(symbol.size(), sizeof(packet.symbolText) - 1));
}

bool pushWaiting(webSocketDataPacket& packet, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        bool pushed = false;
        {
            MutexLock lock(producers);
            // The lock covers only the push attempt, so a producer yielding on a full queue does
            // not block the others.
            pushed = tradePacketsQueue.push_with([&](webSocketDataPacket& slot) { slot = std::move(packet); });
        }
        if (pushed) {
            // Rung after the lock is released, and only on a successful push.
            packetArrived.ring();
            return true;
        }
        // Full: the trade handler is behind; the connection is not read
        // meanwhile.
        sched_yield();
    }
    return false;
}

}  // namespace tradePackets

namespace tradeHandler {
namespace {

constexpr size_t kTradeWords = 7;
constexpr size_t kKlineWords = 10;

// A decimal text as units of 1e-8, exactly (Book::decimal_units: digits,
// not doubles; fraction digits past the eighth are dropped).
int64_t scaled(const nlohmann::json& value) {
    // A value that is not a JSON string, including a missing member read as null, throws here, and
    // handle_trade_packet catches and counts it.
    const std::string text = value.get<std::string>();
    int64_t units = 0;
    if (!Book::decimal_units(text, units)) throw std::invalid_argument("not a scalable number: " + text);
    return units;
}

// A JSON number as a 64-bit integer (a fraction is truncated).
int64_t integer(const nlohmann::json& value) {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bounds sit just inside the int64 range, so the cast below is defined; NaN fails both
        // comparisons and is refused.
        if (!(number > -9.2e18 && number < 9.2e18)) throw std::invalid_argument("out of range: " + value.dump());
        return static_cast<int64_t>(number);
    }
    throw std::invalid_argument("not a number: " + value.dump());
}

// Looks a member up by name; a missing one reads as null.
const nlohmann::json& member(const nlohmann::json& object, const char* name) {
    // Static, so the reference returned for a missing member stays valid after the call.
    static const nlohmann::json null;
    if (!object.is_object()) throw std::invalid_argument(std::string("not an object where ") + name + " belongs");
    const auto it = object.find(name);
    return it == object.end() ? null : *it;
}

void countRefused(int64_t slot) {
    // A refusal on a slot outside the range is logged but not counted.
    if (HFT::isSlotNumber(slot))
        tradePackets::refusedBySlot[static_cast<size_t>(slot)].fetch_add(1, std::memory_order_relaxed);
}

void pushWords(const int64_t* words, size_t count) {
    // Sized for the larger kline and zeroed. Word i goes big-endian to bytes 8*i to 8*i+7, giving
    // 56 bytes for a trade and 80 for a kline.
    unsigned char bytes[8 * kKlineWords] = {};
    for (size_t i = 0; i < count; ++i) {
        const uint64_t big = htobe64(static_cast<uint64_t>(words[i]));
        std::memcpy(bytes + 8 * i, &big, 8);
    }
    {
        MutexLock lock(HFTStorage::packetProducers);
        // The lock is held only around the push; the doorbell rings after it is released, and not
        // at all when the push fails.
        if (!HFTStorage::pushPacket(bytes, 8 * count)) return;  // counted in dropped
    }
    HFTStorage::packetArrived.ring();
}

}  // namespace

void handle_trade_packet(tradePackets::webSocketDataPacket& packet) {
    // Templates and any packet not marked valid are skipped without counting.
    if (packet.valid != 1) return;
    if (packet.kind == tradePackets::kTrade) {
        int64_t words[kTradeWords];
        try {
            const nlohmann::json message = nlohmann::json::parse(packet.payload);
            // Words are filled only after the parse succeeds; a throw partway leaves them partly
            // set, but the function returns before pushing.
            words[0] = packet.slot;
            words[1] = integer(member(message, "E"));
            words[2] = integer(member(message, "t"));
            words[3] = scaled(member(message, "p"));
            words[4] = scaled(member(message, "q"));
            words[5] = integer(member(message, "T"));
            // The buyer-is-maker flag becomes word 6 as 1 or 0; a non-boolean or missing value
            // throws.
            words[6] = member(message, "m").get<bool>() ? 1 : 0;
        } catch (const std::exception& e) {
            std::cerr << ExchangeMessages::kTradeParseError << e.what() << '\n';
            countRefused(packet.slot);
            return;
        }
        pushWords(words, kTradeWords);
    } else if (packet.kind == tradePackets::kKline) {
        int64_t words[kKlineWords];
        try {
            const nlohmann::json message = nlohmann::json::parse(packet.payload);
            const nlohmann::json& k = member(message, "k");
            words[0] = packet.slot;
            words[1] = integer(member(k, "t"));
            // This order fixes words 2 to 9 of the kline packet; if any one of the eight fails,
            // the whole kline is refused.
            const char* names[] = {"o", "h", "l", "c", "v", "q", "V", "Q"};
            for (size_t i = 0; i < 8; ++i) words[2 + i] = scaled(member(k, names[i]));
        } catch (const std::exception& e) {
            std::cerr << ExchangeMessages::kOhlcParseError << e.what() << '\n';
            countRefused(packet.slot);
            return;
        }
        pushWords(words, kKlineWords);
    }
}

void run_trade_handler(std::stop_token stop, int cpu) {
    // The thread is pinned before serving, so every packet is handled on that CPU.
    pin_thread_to_cpu(cpu);
    // Hands the queue, its doorbell and the stop token to serveQueue, with handle_trade_packet as
    // the step for each packet.
    serveQueue(tradePackets::tradePacketsQueue, tradePackets::packetArrived, stop,
               [](tradePackets::webSocketDataPacket& packet) { handle_trade_packet(packet); });
}

}  // namespace tradeHandler
