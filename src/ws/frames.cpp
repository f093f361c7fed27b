/*
 * Writes the server's unmasked frames and reads a client's masked byte stream as a resumable state
 * machine. take copies header bytes until headerNeed is met, headerComplete checks the header and
 * fixes the payload length, and take then unmasks the payload, keeping only control payloads and
 * passing text bytes to utf8. frameComplete resets the header state and turns the finished frame
 * into an event. The reader keeps its state across calls, so a frame may be split at any byte.
 */
#include "ws/frames.hpp"

#include <algorithm>

namespace WebSocketFrames {

namespace {

constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
constexpr uint8_t kFin = 0x80;

// The length takes one byte below 126; 126 then two big-endian bytes up to 65535; else 127 then
// eight bytes. For example, a 300-byte text payload starts 0x81 0x7E 0x01 0x2C.
void appendFrame(std::string& out, uint8_t opcode, std::string_view payload) {
    out += static_cast<char>(kFin | opcode);
    const size_t size = payload.size();
    if (size < 126) {
        out += static_cast<char>(size);
    } else if (size <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<uint64_t>(size) >> shift) & 0xFF);
    }
    out += payload;
}

// A code a peer may put in a close frame (RFC 6455, 7.4).
bool sendableCode(uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

void appendText(std::string& out, std::string_view text) { appendFrame(out, kText, text); }
void appendPing(std::string& out) { appendFrame(out, kPing, {}); }
void appendPong(std::string& out, std::string_view payload) { appendFrame(out, kPong, payload); }

void appendClose(std::string& out, uint16_t code, std::string_view reason) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    // The reason is cut to 123 bytes so that, with the two code bytes, the payload stays within
    // 125, the size of the reader's control buffer.
    payload += reason.substr(0, 123);
    appendFrame(out, kClose, payload);
}

ClientReader::Event ClientReader::fail(uint16_t closeCode) {
    done = true;
    code = closeCode;
    return Event::Failure;
}

ClientReader::Event ClientReader::take(const uint8_t* data, size_t size, size_t& taken) {
    taken = 0;
    while (!done && taken < size) {
        if (!inPayload) {
            // Copies only what the header still lacks. headerNeed starts at 2 and is raised once
            // the second byte is in, so a header split over calls resumes here.
            const size_t step = std::min(headerNeed - headerHave, size - taken);
            std::copy_n(data + taken, step, header + headerHave);
            headerHave += step;
            taken += step;
            if (headerHave == 2) {
                // The length's own size and the mask are known from the first two bytes.
                const uint8_t length = header[1] & 0x7F;
                // For example, a second byte 0xFE is masked with length marker 126, so the header
                // is 2 + 2 + 4 = 8 bytes.
                headerNeed = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header[1] & 0x80) ? 4 : 0);
            }
            if (headerHave < headerNeed) continue;
            const Event event = headerComplete();
            if (event != Event::None) return event;
            // A frame with an empty payload completes here, since the payload branch below never
            // runs for it.
            if (remaining == 0) {
                const Event complete = frameComplete();
                if (complete != Event::None) return complete;
            }
            continue;
        }
        const size_t step = static_cast<size_t>(std::min<uint64_t>(remaining, size - taken));
        // Control payloads fit in control because headerComplete refused any over 125 bytes;
        // binary payload bytes are only skipped.
        if (opcode >= kClose) {
            for (size_t i = 0; i < step; ++i) control[controlSize++] = data[taken + i] ^ mask[(maskAt + i) & 3];
        } else if (text) {
            for (size_t i = 0; i < step; ++i)
                if (!utf8(data[taken + i] ^ mask[(maskAt + i) & 3])) return fail(kInvalidPayload);
        }
        // maskAt keeps the position in the mask across calls, so a payload split anywhere unmasks
        // the same way.
        maskAt += step;
        remaining -= step;
        taken += step;
        if (remaining == 0) {
            const Event event = frameComplete();
            if (event != Event::None) return event;
        }
    }
    return Event::None;
}

ClientReader::Event ClientReader::headerComplete() {
    fin = (header[0] & kFin) != 0;
    opcode = header[0] & 0x0F;
    if (header[0] & 0x70) return fail(kProtocolError);       // no extension was agreed
    if (!(header[1] & 0x80)) return fail(kProtocolError);    // a client masks every frame
    const uint8_t length = header[1] & 0x7F;
    size_t at = 2;
    if (length == 126) {
        remaining = (uint64_t{header[2]} << 8) | header[3];
        at = 4;
    } else if (length == 127) {
        remaining = 0;
        for (int i = 0; i < 8; ++i) remaining = (remaining << 8) | header[2 + i];
        if (remaining >> 63) return fail(kProtocolError);
        at = 10;
    } else {
        remaining = length;
    }
    // at now points past the length bytes. The mask bit was required above, so these four bytes
    // were read.
    std::copy_n(header + at, 4, mask);
    maskAt = 0;
    controlSize = 0;
    switch (opcode) {
        case kClose:
        case kPing:
        case kPong:
            if (!fin || remaining > sizeof(control)) return fail(kProtocolError);
            break;
        case kContinuation:
            if (!inMessage) return fail(kProtocolError);
            break;
        case kText:
        case kBinary:
            if (inMessage) return fail(kProtocolError);
            text = opcode == kText;
            break;
        default:
            return fail(kProtocolError);
    }
    if (opcode < kClose) {
        // Refused on the header, before any of the payload is read.
        if (messageSize + remaining > kMaxClientMessage) return fail(kMessageTooBig);
        messageSize += remaining;
    }
    inPayload = true;
    return Event::None;
}

ClientReader::Event ClientReader::frameComplete() {
    inPayload = false;
    headerHave = 0;
    headerNeed = 2;
    switch (opcode) {
        case kPing:
            return Event::Ping;
        case kClose:
            done = true;
            if (controlSize == 0) {
                code = kNormalClosure;
            } else if (controlSize == 1) {
                code = kProtocolError;
            } else {
                const uint16_t given = static_cast<uint16_t>((control[0] << 8) | control[1]);
                code = sendableCode(given) ? given : kProtocolError;
            }
            return Event::Close;
        case kPong:
            return Event::None;
        default:
            inMessage = !fin;
            if (fin) {
                // utf8Needed carries over between fragments, so a character may span frames but
                // not the end of a message.
                if (text && utf8Needed != 0) return fail(kInvalidPayload);  // ends inside a character
                messageSize = 0;
                text = false;
            }
            return Event::None;
    }
}

bool ClientReader::utf8(uint8_t byte) {
    if (utf8Needed > 0) {
        // The narrowed range applies only to the first continuation byte; after it the range goes
        // back to 0x80-0xBF.
        if (byte < utf8Low || byte > utf8High) return false;
        --utf8Needed;
        utf8Low = 0x80;
        utf8High = 0xBF;
        return true;
    }
    if (byte < 0x80) return true;
    // The first byte fixes the length, and the range of the second byte
    // that keeps the character shortest-form, not a surrogate and at most
    // U+10FFFF.
    if (byte >= 0xC2 && byte <= 0xDF) {
        utf8Needed = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        utf8Needed = 2;
        // For example, E0 80 80 is refused at its second byte, since after E0 the next byte must
        // be at least 0xA0.
        if (byte == 0xE0) utf8Low = 0xA0;
        if (byte == 0xED) utf8High = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        utf8Needed = 3;
        if (byte == 0xF0) utf8Low = 0x90;
        if (byte == 0xF4) utf8High = 0x8F;
    } else {
        return false;
    }
    return true;
}

}  // namespace WebSocketFrames
