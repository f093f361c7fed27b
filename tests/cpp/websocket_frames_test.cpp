// The WebSocket server's own framing: the frames it writes, and the reader
// of what clients send (masked frames, fragments, control frames, the 4 KiB
// message limit and protocol errors), each fed whole and byte by byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ws/frames.hpp"
#include "ws/websocket_server.hpp"

namespace {

using WebSocketFrames::ClientReader;
using Event = ClientReader::Event;

// A client frame: FIN and opcode, the payload masked with a fixed key.
std::string clientFrame(uint8_t first, const std::string& payload, bool masked = true) {
    // The length goes into the second byte with the mask bit when it is under 126. Up to 0xFFFF,
    // marker 126 is followed by two big-endian bytes, so 4096 gives 0x10 0x00. Beyond that, marker
    // 127 is followed by eight big-endian bytes, so 70000 gives 00 00 00 00 00 01 11 70.
    std::string out;
    out += static_cast<char>(first);
    const uint8_t maskBit = masked ? 0x80 : 0;
    const size_t size = payload.size();
    if (size < 126) {
        out += static_cast<char>(maskBit | size);
    } else if (size <= 0xFFFF) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xFF);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((uint64_t{size} >> shift) & 0xFF);
    }
    // The fixed key follows the length and is XORed into the payload, cycling every four bytes
    // through i & 3. Unmasked frames skip both, so their rejection can be tested.
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) out.append(key, 4);
    for (size_t i = 0; i < size; ++i) out += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
    return out;
}

struct Outcome {
    std::vector<std::string> events;  // "ping:<payload>", "close:<code>", "failure:<code>"
    size_t taken = 0;                 // bytes taken up to the last event (or all)
};

// Feeds `bytes` in pieces of `step` bytes, answering the way a session does.
Outcome readAll(const std::string& bytes, size_t step) {
    ClientReader reader;
    Outcome outcome;
    size_t at = 0;
    // Each piece is offered to take() repeatedly, since one piece may hold several frames. taken
    // reports how many bytes the reader consumed on each call.
    while (at < bytes.size()) {
        const size_t piece = std::min(step, bytes.size() - at);
        size_t offset = 0;
        bool stopped = false;
        while (offset < piece) {
            size_t taken = 0;
            const Event event =
                reader.take(reinterpret_cast<const uint8_t*>(bytes.data()) + at + offset, piece - offset, taken);
            offset += taken;
            // None means the reader wants more bytes, so the rest of this piece is not offered
            // again. If offset is then below piece, the whole run ends.
            if (event == Event::None) break;
            if (event == Event::Ping) outcome.events.push_back("ping:" + std::string(reader.payload()));
            if (event == Event::Close) outcome.events.push_back("close:" + std::to_string(reader.closeCode()));
            if (event == Event::Failure) outcome.events.push_back("failure:" + std::to_string(reader.closeCode()));
            // After Close or Failure a session stops reading. Later bytes are left untaken, and
            // outcome.taken marks where the closing frame ended.
            if (event == Event::Close || event == Event::Failure) {
                stopped = true;
                break;
            }
        }
        at += offset;
        if (stopped || offset < piece) break;
    }
    outcome.taken = at;
    return outcome;
}

// The code goes in two big-endian bytes, so 1000 becomes 0x03 0xE8.
std::string closePayload(uint16_t code) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

struct ReaderCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
};

const std::string kText = clientFrame(0x81, "hello");
const std::string k4096(4096, 'x');

// Only Ping, Close and Failure surface as events, so text, binary, pong and accepted fragments
// leave events empty. A message may total 4096 bytes across fragments, for example 1000 + 3000 +
// 96. Both 4000 + 97 and one byte over in a single frame fail with 1009. A close with no code is
// answered 1000, a code that may not be sent or a one-byte payload gets 1002, and 4001 is echoed.
const ReaderCase kReaderCases[] = {
    {"text and binary are discarded", kText + clientFrame(0x82, "\x00\xff"), {}},
    {"empty text", clientFrame(0x81, ""), {}},
    {"a message of exactly 4096 bytes", clientFrame(0x81, k4096) + kText, {}},
    {"4096 bytes in three fragments", clientFrame(0x01, k4096.substr(0, 1000)) +
         clientFrame(0x00, k4096.substr(0, 3000)) + clientFrame(0x80, k4096.substr(0, 96)), {}},
    {"one byte over 4096", clientFrame(0x81, k4096 + "y"), {"failure:1009"}},
    {"fragments over 4096 together", clientFrame(0x01, k4096.substr(0, 4000)) + clientFrame(0x80, k4096.substr(0, 97)),
     {"failure:1009"}},
    {"a 64-bit length of 16 MiB", clientFrame(0x82, std::string(70000, 'z')), {"failure:1009"}},
    {"ping is answered with its payload", clientFrame(0x89, "abc") + kText, {"ping:abc"}},
    {"ping between fragments", clientFrame(0x01, "ab") + clientFrame(0x89, "") + clientFrame(0x80, "cd"), {"ping:"}},
    {"pong is ignored", clientFrame(0x8A, "x") + kText, {}},
    {"close without a code answers 1000", clientFrame(0x88, "") + kText, {"close:1000"}},
    {"close 1000", clientFrame(0x88, closePayload(1000) + "bye"), {"close:1000"}},
    {"close 4001 is echoed", clientFrame(0x88, closePayload(4001)), {"close:4001"}},
    {"close 1005 may not be sent", clientFrame(0x88, closePayload(1005)), {"close:1002"}},
    {"close with one byte", clientFrame(0x88, "x"), {"close:1002"}},
    {"unmasked frame", clientFrame(0x81, "hi", false), {"failure:1002"}},
    {"reserved bit", clientFrame(0xC1, "hi"), {"failure:1002"}},
    {"unknown opcode", clientFrame(0x83, "hi"), {"failure:1002"}},
    {"continuation with no message", clientFrame(0x80, "hi"), {"failure:1002"}},
    {"text inside a fragmented message", clientFrame(0x01, "a") + clientFrame(0x81, "b"), {"failure:1002"}},
    {"fragmented ping", clientFrame(0x09, "a"), {"failure:1002"}},
    {"ping over 125 bytes", clientFrame(0x89, std::string(126, 'p')), {"failure:1002"}},
    // Text must be UTF-8, also across fragments; binary may be anything.
    {"UTF-8 text", clientFrame(0x81, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), {}},
    {"a character split over fragments", clientFrame(0x01, "\xe2\x82") + clientFrame(0x80, "\xac"), {}},
    {"binary is not checked", clientFrame(0x82, "\xff\xfe"), {}},
    {"text not UTF-8", clientFrame(0x81, "\xff\xfe"), {"failure:1007"}},
    {"text ending inside a character", clientFrame(0x81, "ab\xe2\x82"), {"failure:1007"}},
    {"overlong encoding", clientFrame(0x81, "\xc0\xaf"), {"failure:1007"}},
    {"a surrogate", clientFrame(0x81, "\xed\xa0\x80"), {"failure:1007"}},
    {"beyond U+10FFFF", clientFrame(0x81, "\xf4\x90\x80\x80"), {"failure:1007"}},
};

// Each case runs whole, in single bytes and in 7-byte pieces. A header, extended length, mask key
// or UTF-8 character split at any point must still give the same events.
TEST(ClientReaderTest, EventsWholeAndByteByByte) {
    for (const ReaderCase& c : kReaderCases) {
        for (size_t step : {c.bytes.size(), size_t{1}, size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            EXPECT_EQ(readAll(c.bytes, step).events, c.events);
        }
    }
}

// readAll stops at the closing frame, so taken equals that frame's size. A reader that has
// returned Close then takes 0 bytes of further input and reports None.
TEST(ClientReaderTest, NothingIsTakenAfterClose) {
    const std::string bytes = clientFrame(0x88, "") + kText;
    const Outcome outcome = readAll(bytes, bytes.size());
    EXPECT_EQ(outcome.taken, clientFrame(0x88, "").size());
    ClientReader reader;
    size_t taken = 0;
    EXPECT_EQ(reader.take(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), taken), Event::Close);
    EXPECT_EQ(reader.take(reinterpret_cast<const uint8_t*>(kText.data()), kText.size(), taken), Event::None);
    EXPECT_EQ(taken, 0u);
}

// A 12-byte text gives header 0x81 0x0c. 200 bytes use 0x7e then 0x00 0xc8, so 4 header bytes plus
// 200 make 204. 70000 bytes use 0x7f and eight bytes ending 01 11 70. The close payload holds 1008
// as 0x03 0xf0 then "slow", for a length of 6. These frames carry no mask bit, and the ping has an
// empty payload.
TEST(ServerFramesTest, Encodings) {
    std::string out;
    WebSocketFrames::appendText(out, "00070000True");
    EXPECT_EQ(out, std::string("\x81\x0c") + "00070000True");
    out.clear();
    WebSocketFrames::appendText(out, std::string(200, 'a'));
    EXPECT_EQ(out.substr(0, 4), std::string("\x81\x7e\x00\xc8", 4));
    EXPECT_EQ(out.size(), 204u);
    out.clear();
    WebSocketFrames::appendText(out, std::string(70000, 'a'));
    EXPECT_EQ(out.substr(0, 10), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
    out.clear();
    WebSocketFrames::appendClose(out, 1008, "slow");
    EXPECT_EQ(out, std::string("\x88\x06\x03\xf0slow", 8));
    out.clear();
    WebSocketFrames::appendPong(out, "abc");
    WebSocketFrames::appendPing(out);
    EXPECT_EQ(out, std::string("\x8a\x03" "abc\x89\x00", 7));
}

// Symbol and position are each zero-padded to four characters, then "True" is appended. Wider
// values are not cut, so 10000 keeps five digits. A minus sign counts toward the width, so -1
// becomes "-001".
TEST(SignalTextTest, FourDigitsEachThenTrue) {
    const struct {
        int64_t symbol, position;
        const char* text;
    } cases[] = {
        {7, 0, "00070000True"},  {12, 3, "00120003True"},   {99, 126, "00990126True"},
        {0, 9999, "00009999True"}, {10000, 1, "100000001True"}, {-1, 2, "-0010002True"},
    };
    for (const auto& c : cases) EXPECT_EQ(WebSocketServer::signalText(c.symbol, c.position), c.text);
}

}  // namespace
