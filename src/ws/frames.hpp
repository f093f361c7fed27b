#pragma once
// WebSocket frames as the broadcast server writes and reads them, once a
// connection has finished its handshake.
//
// The server frames its own messages: every signal is one unmasked text
// frame, and the frames of many signals are appended to one buffer that is
// written with one call. A client's frames are masked and are read by
// ClientReader, which keeps no message: what a client says means nothing to
// the server, so data frames are only counted against the size limit and
// skipped, and only the small payload of a control frame (at most 125 bytes)
// is kept, to answer a ping or a close.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace WebSocketFrames {

// Close codes the server sends.
inline constexpr uint16_t kNormalClosure = 1000;
inline constexpr uint16_t kGoingAway = 1001;
inline constexpr uint16_t kProtocolError = 1002;
inline constexpr uint16_t kInvalidPayload = 1007;  // a text message that is not UTF-8
inline constexpr uint16_t kPolicyViolation = 1008;  // a client too slow to read its signals
inline constexpr uint16_t kMessageTooBig = 1009;

// The longest message (all its fragments together) a client may send.
inline constexpr size_t kMaxClientMessage = 4096;
// The longest frame header: 2 bytes, an 8-byte length and a 4-byte mask.
inline constexpr size_t kMaxHeader = 14;

// Appends one unmasked frame with FIN set.
void appendText(std::string& out, std::string_view text);
void appendPing(std::string& out);
void appendPong(std::string& out, std::string_view payload);
void appendClose(std::string& out, uint16_t code, std::string_view reason = {});

// Reads a client's byte stream frame by frame (RFC 6455, section 5).
class ClientReader {
public:
    enum class Event {
        None,     // every byte given was taken
        Ping,     // a ping arrived: answer with a pong of payload()
        Close,    // a close frame arrived: closeCode() is what to answer
        Failure,  // the stream must be closed with closeCode()
    };

    // Takes bytes up to the first event; `taken` says how many. Call again
    // with the rest after a Ping. After Close or Failure the reader takes
    // nothing more.
    Event take(const uint8_t* data, size_t size, size_t& taken);

    // The ping's payload (valid after Ping, until the next take).
    std::string_view payload() const { return {reinterpret_cast<const char*>(control), controlSize}; }
    // After Close: the code to answer with (the client's, or 1000 when it
    // gave none; 1002 for one no endpoint may send). After Failure: 1002,
    // 1007 or 1009.
    uint16_t closeCode() const { return code; }

private:
    Event fail(uint16_t closeCode);
    Event headerComplete();
    Event frameComplete();
    // Checks one byte of a text message's UTF-8; false once it cannot be.
    bool utf8(uint8_t byte);

    bool done = false;
    // The header being read.
    uint8_t header[kMaxHeader] = {};
    size_t headerHave = 0;
    size_t headerNeed = 2;
    bool inPayload = false;
    // The frame being read.
    uint8_t opcode = 0;
    bool fin = false;
    uint64_t remaining = 0;
    uint8_t mask[4] = {};
    size_t maskAt = 0;
    uint8_t control[125] = {};
    size_t controlSize = 0;
    // The data message being read (its fragments so far); a text message's
    // bytes are checked as UTF-8 as they come.
    bool inMessage = false;
    bool text = false;
    uint64_t messageSize = 0;
    int utf8Needed = 0;  // continuation bytes still to come
    uint8_t utf8Low = 0x80, utf8High = 0xBF;  // the range of the next one
    uint16_t code = 0;
};

}  // namespace WebSocketFrames
