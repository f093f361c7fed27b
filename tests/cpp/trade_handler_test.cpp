// The trade handler's conversion of one stream message into a feed packet:
// the words and their order, truncating scaling, what is ignored silently,
// what is dropped with a parse-error line, and a full feed queue. No packet
// parser runs here, so the test reads PacketParseQueue itself.

#include <endian.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "decimal_cases.hpp"
#include "exchange/trade_packets.hpp"
#include "tick/feed.hpp"

namespace {

// Builds a stream message for the handler. Every message carries slot 3, which the expected feed
// packets show as their first word. The symbol is also copied into the fixed text field by
// setSymbolText.
tradePackets::webSocketDataPacket packetOf(int32_t kind, const std::string& payload, uint8_t valid = 1) {
    tradePackets::webSocketDataPacket packet;
    packet.valid = valid;
    packet.symbol = "BTCUSDT";
    tradePackets::setSymbolText(packet, packet.symbol);
    packet.kind = kind;
    packet.slot = 3;
    packet.payload = payload;
    return packet;
}

// Takes the front feed packet and reads it as 8-byte big-endian words, so a 16-byte packet yields
// two int64 values. An empty queue gives an empty vector, which is how cases that expect no packet
// pass. The packet is popped, so the queue is left clear for the next case.
std::vector<int64_t> takeFeedPacket() {
    std::vector<int64_t> words;
    HFTStorage::Packet* packet = HFTStorage::PacketParseQueue.front();
    if (!packet) return words;
    for (int64_t at = 0; at < packet->length; at += 8) {
        uint64_t big;
        std::memcpy(&big, packet->data + at, 8);
        words.push_back(static_cast<int64_t>(be64toh(big)));
    }
    HFTStorage::PacketParseQueue.pop_front();
    return words;
}

// Prices and quantities are expected in units of 10^8: "43250.12" becomes 4325012000000 and "0.5"
// becomes 50000000.
const std::string kTrade =
    R"({"E":1700000000123,"t":42,"p":"43250.12","q":"0.5","T":1700000000120,"m":true})";
// Open "0.29" becomes 29000000, low "-0.29" stays negative, and q "0.00000001" is the smallest
// step, one unit.
const std::string kKline =
    R"({"k":{"t":1700000040000,"o":"0.29","h":"2","l":"-0.29","c":"1.5","v":"0","q":"0.00000001","V":"3","Q":"4","x":true}})";

struct Case {
    const char* name;
    int32_t kind;
    std::string payload;
    uint8_t valid;
    std::vector<int64_t> words;  // empty: nothing pushed
    const char* error;           // the line's start on stderr, or "" for none
};

// Expected words are the slot, then the fields in the handler's order. For a trade that is E, t,
// p, q, T, and m as 1 or 0. For a kline it is t, o, h, l, c, v, q, V, Q, with x not among the
// words. "E":1.9 shows integer fields are truncated to 1, not rejected. An invalid packet or kind
// 3 is ignored with nothing on stderr. Wrong types, missing fields, bad numbers, exponents and
// out-of-range values each give one error line.
const Case kCases[] = {
    {"trade", 1, kTrade, 1, {3, 1700000000123, 42, 4325012000000, 50000000, 1700000000120, 1}, ""},
    {"kline decimals are exact", 2, kKline, 1,
     {3, 1700000040000, 29000000, 200000000, -29000000, 150000000, 0, 1, 300000000, 400000000}, ""},
    {"fractional integer field", 1,
     R"({"E":1.9,"t":42,"p":"1","q":"1","T":5,"m":false})", 1, {3, 1, 42, 100000000, 100000000, 5, 0}, ""},
    {"not valid", 1, kTrade, 0, {}, ""},
    {"kind 3", 3, kTrade, 1, {}, ""},
    {"price as a number", 1, R"({"E":1,"t":2,"p":1.5,"q":"1","T":3,"m":true})", 1, {},
     "[ERROR] handle_trade_packet Trade parse error: "},
    {"no maker flag", 1, R"({"E":1,"t":2,"p":"1.5","q":"1","T":3})", 1, {},
     "[ERROR] handle_trade_packet Trade parse error: "},
    {"price not a number", 1, R"({"E":1,"t":2,"p":"abc","q":"1","T":3,"m":true})", 1, {},
     "[ERROR] handle_trade_packet Trade parse error: "},
    {"unparsable", 1, "{", 1, {}, "[ERROR] handle_trade_packet Trade parse error: "},
    {"integer field out of range", 1, R"({"E":1e300,"t":2,"p":"1.5","q":"1","T":3,"m":true})", 1, {},
     "[ERROR] handle_trade_packet Trade parse error: "},
    {"kline without k", 2, R"({"x":1})", 1, {}, "[ERROR] handle_trade_packet OHLC parse error: "},
    {"kline value with an exponent", 2, R"({"k":{"t":1,"o":"1e-8","h":"1","l":"1","c":"1","v":"1","q":"1","V":"1","Q":"1"}})",
     1, {}, "[ERROR] handle_trade_packet OHLC parse error: "},
    {"kline value infinite", 2, R"({"k":{"t":1,"o":"1e400","h":"1","l":"1","c":"1","v":"1","q":"1","V":"1","Q":"1"}})",
     1, {}, "[ERROR] handle_trade_packet OHLC parse error: "},
};

// Every case shares the global PacketParseQueue, so each must leave it empty. Checking emptiness
// after takeFeedPacket also proves that one message yields at most one feed packet.
TEST(TradeHandler, MessagesBecomeFeedPacketsOrAreDropped) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        tradePackets::webSocketDataPacket packet = packetOf(c.kind, c.payload, c.valid);
        testing::internal::CaptureStderr();
        tradeHandler::handle_trade_packet(packet);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(takeFeedPacket(), c.words);
        EXPECT_TRUE(HFTStorage::PacketParseQueue.empty());
        if (*c.error) {
            // rfind starting at position 0 can only match there, so this checks that the captured
            // text begins with the expected prefix. The next two checks require exactly one
            // newline, at the very end.
            EXPECT_EQ(errors.rfind(c.error, 0), 0u) << errors;
            EXPECT_EQ(errors.back(), '\n');
            EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line";
        } else {
            EXPECT_EQ(errors, "");
        }
    }
}

// Every text of the shared decimal table as a trade's price and as a kline's
// open: the exact units in the feed packet, or the parse-error line.
TEST(TradeHandler, PricesHoldTheExactUnitsOfTheTable) {
    // For trades the price is word 3, after slot, E and t. For klines the open is word 2, after
    // slot and t. A table entry with no units must produce no packet and the error line of its
    // kind.
    for (const DecimalCase& c : decimalCases()) {
        SCOPED_TRACE("'" + c.text + "'");
        const std::string trade =
            R"({"E":1,"t":2,"p":")" + c.text + R"(","q":"1","T":3,"m":true})";
        const std::string kline = R"({"k":{"t":1,"o":")" + c.text +
                                  R"(","h":"1","l":"1","c":"1","v":"1","q":"1","V":"1","Q":"1"}})";
        for (const auto& [kind, payload, word, error] :
             {std::tuple{1, trade, 3, "[ERROR] handle_trade_packet Trade parse error: "},
              std::tuple{2, kline, 2, "[ERROR] handle_trade_packet OHLC parse error: "}}) {
            tradePackets::webSocketDataPacket packet = packetOf(kind, payload);
            testing::internal::CaptureStderr();
            tradeHandler::handle_trade_packet(packet);
            const std::string errors = testing::internal::GetCapturedStderr();
            const std::vector<int64_t> words = takeFeedPacket();
            if (c.units) {
                // The ASSERT ends this case before indexing past a short or empty vector.
                ASSERT_GT(words.size(), static_cast<size_t>(word));
                EXPECT_EQ(words[word], *c.units);
                EXPECT_EQ(errors, "");
            } else {
                EXPECT_TRUE(words.empty());
                EXPECT_EQ(errors.rfind(error, 0), 0u) << errors;
            }
        }
    }
}

// Fills the feed queue with 8-byte zero packets while holding packetProducers, until pushPacket
// refuses one. The handler's message then finds no room.
TEST(TradeHandler, AFullFeedQueueCountsTheMessageAsDropped) {
    const unsigned char filler[8] = {};
    {
        MutexLock lock(HFTStorage::packetProducers);
        while (HFTStorage::pushPacket(filler, sizeof(filler))) {
        }
    }
    const int64_t before = HFTStorage::dropped.load();
    tradePackets::webSocketDataPacket packet = packetOf(1, kTrade);
    tradeHandler::handle_trade_packet(packet);
    // A refused push must count as exactly one drop.
    EXPECT_EQ(HFTStorage::dropped.load(), before + 1);
    // Nothing of it got in: every waiting packet is a filler.
    size_t waiting = 0;
    while (HFTStorage::Packet* p = HFTStorage::PacketParseQueue.front()) {
        EXPECT_EQ(p->length, 8);
        HFTStorage::PacketParseQueue.pop_front();
        ++waiting;
    }
    // Draining exactly kCapacity fillers shows the queue was full and that none was displaced by
    // the message.
    EXPECT_EQ(waiting, HFTStorage::PacketParseQueue.kCapacity);
}

// Four threads push 3000 messages each, with payloads "0" to "2999" and slot set to the producer's
// number. The consumer keeps one expected counter per slot, so any loss, duplicate or reordering
// within one producer fails. Interleaving between producers is not checked.
TEST(TradePacketsQueue, SeveralStreamsPushWithoutLossAndInTheirOwnOrder) {
    constexpr int kProducers = 4, kEach = 3000;
    std::stop_source stop;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([p, &stop] {
            for (int i = 0; i < kEach; ++i) {
                tradePackets::webSocketDataPacket packet = packetOf(1, std::to_string(i));
                packet.slot = p;
                ASSERT_TRUE(tradePackets::pushWaiting(packet, stop.get_token()));
            }
        });
    std::vector<int> next(kProducers, 0);
    int taken = 0;
    // The 20-second deadline keeps a lost message from hanging the test. If that happens, taken
    // falls short and the final check fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken < kProducers * kEach && std::chrono::steady_clock::now() < deadline) {
        tradePackets::webSocketDataPacket* front = tradePackets::tradePacketsQueue.front();
        if (!front) {
            std::this_thread::yield();
            continue;
        }
        EXPECT_EQ(front->payload, std::to_string(next[front->slot]++));
        tradePackets::tradePacketsQueue.pop_front();
        ++taken;
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(taken, kProducers * kEach);
}

TEST(TradePacketsQueue, AWaitingPushGivesUpOnStop) {
    // Pushes directly under the producers lock until push_with reports no room, so pushWaiting
    // below has to wait.
    while (true) {  // fill the queue
        tradePackets::webSocketDataPacket packet = packetOf(1, "x");
        MutexLock lock(tradePackets::producers);
        if (!tradePackets::tradePacketsQueue.push_with([&](auto& slot) { slot = packet; })) break;
    }
    std::stop_source stop;
    // Requests stop after 20 ms. pushWaiting must then return false rather than keep blocking for
    // space.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    tradePackets::webSocketDataPacket packet = packetOf(1, "late");
    EXPECT_FALSE(tradePackets::pushWaiting(packet, stop.get_token()));
    // The queue is global, so it is drained once the stopper has joined, leaving it empty for
    // later tests.
    stopper.join();
    while (tradePackets::tradePacketsQueue.front()) tradePackets::tradePacketsQueue.pop_front();
}

// symbolText holds 24 bytes. A 30-character symbol keeps its first 23 characters plus the
// terminating zero. "ETH" is followed by zeros through all 24 bytes, so nothing of the earlier
// text remains.
TEST(TradeHandler, SymbolTextKeepsTwentyThreeCharactersAndAZero) {
    tradePackets::webSocketDataPacket packet;
    tradePackets::setSymbolText(packet, std::string(30, 'A'));
    EXPECT_EQ(std::string(packet.symbolText), std::string(23, 'A'));
    tradePackets::setSymbolText(packet, "ETH");
    EXPECT_EQ(std::memcmp(packet.symbolText, "ETH\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 24), 0);
}

}  // namespace
