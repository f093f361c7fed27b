// A strict JSON reader for depth events (see depth_event.hpp). It walks the
// text once: every value is checked against the JSON grammar, the keys that
// matter are acted on, every other value is checked and skipped. Each step
// compares the cursor with the end before reading a byte, so no pointer is
// ever formed past the message.

#include "book/depth_event.hpp"

#include <string_view>

#include "book/decimal_units.hpp"

namespace Book {
namespace {

// Deeper nesting than this is refused rather than followed (the stack).
constexpr int kMaxDepth = 64;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

class Reader {
public:
    Reader(const char* data, std::size_t length, DepthEvent& event)
        : p(data), end(data + length), event(event) {}

    DepthEventFault read() {
        skip_space();
        if (!at('{')) return DepthEventFault::NotObject;
        ++p;
        skip_space();
        if (at('}')) {
            ++p;
            return finish();
        }
        for (;;) {
            std::string_view key;
            if (!read_string(key)) return DepthEventFault::NotObject;
            skip_space();
            if (!at(':')) return DepthEventFault::NotObject;
            ++p;
            skip_space();
            if (key == "b" || key == "a") {
                const Side side = key == "b" ? Side::Buy : Side::Sell;
                // A side that is not levels refuses the event at once, whatever
                // follows it.
                if (!read_levels(side))
                    return side == Side::Buy ? DepthEventFault::BadBidLevel : DepthEventFault::BadAskLevel;
            } else if (key == "U" || key == "u") {
                bool is_unsigned = false;
                uint64_t value = 0;
                if (!read_value(1, &is_unsigned, &value)) return DepthEventFault::NotObject;
                bool& has = key == "U" ? event.has_first : event.has_final;
                has = is_unsigned;
                (key == "U" ? event.first : event.final) = is_unsigned ? value : 0;
            } else if (!read_value(1, nullptr, nullptr)) {
                return DepthEventFault::NotObject;
            }
            skip_space();
            if (at(',')) {
                ++p;
                skip_space();
                continue;
            }
            if (at('}')) {
                ++p;
                return finish();
            }
            return DepthEventFault::NotObject;
        }
    }

private:
    bool at(char c) const { return p < end && *p == c; }

    void skip_space() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }

    // Only white space may follow the object.
    DepthEventFault finish() {
        skip_space();
        return p == end ? DepthEventFault::None : DepthEventFault::NotObject;
    }

    // A string at the cursor; `out` views the message's bytes when the
    // string has no escape, else event.scratch (valid until the next
    // escaped string).
    bool read_string(std::string_view& out) {
        if (!at('"')) return false;
        const char* const begin = ++p;
        bool escaped = false;
        while (p < end && *p != '"') {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escaped) event.scratch.assign(begin, p);
                escaped = true;
                if (!read_escape()) return false;
                continue;
            }
            if (escaped) event.scratch += *p;
            ++p;
        }
        if (p == end) return false;
        out = escaped ? std::string_view(event.scratch) : std::string_view(begin, static_cast<std::size_t>(p - begin));
        ++p;  // the closing quote
        return true;
    }

    // One escape at the cursor (a backslash), decoded onto event.scratch.
    bool read_escape() {
        ++p;
        if (p == end) return false;
        const char c = *p++;
        switch (c) {
            case '"': event.scratch += '"'; return true;
            case '\\': event.scratch += '\\'; return true;
            case '/': event.scratch += '/'; return true;
            case 'b': event.scratch += '\b'; return true;
            case 'f': event.scratch += '\f'; return true;
            case 'n': event.scratch += '\n'; return true;
            case 'r': event.scratch += '\r'; return true;
            case 't': event.scratch += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        uint32_t code = 0;
        if (!read_hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a lone low surrogate
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one.
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
            p += 2;
            uint32_t low = 0;
            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(event.scratch, code);
        return true;
    }

    bool read_hex4(uint32_t& code) {
        if (end - p < 4) return false;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(p[i]);
            if (digit < 0) return false;
            code = code * 16 + static_cast<uint32_t>(digit);
        }
        p += 4;
        return true;
    }

    // A JSON number; `is_unsigned` tells whether it is a non-negative
    // integer (no fraction, no exponent) that fits 64 bits, then in `value`.
    bool read_number(bool* is_unsigned, uint64_t* value) {
        bool integer = true;
        const bool negative = at('-');
        if (negative) ++p;
        if (p == end) return false;
        uint64_t whole = 0;
        bool fits = true;
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            for (; p < end && *p >= '0' && *p <= '9'; ++p) {
                const uint64_t digit = static_cast<uint64_t>(*p - '0');
                if (whole > (UINT64_MAX - digit) / 10) fits = false;
                else whole = whole * 10 + digit;
            }
        } else {
            return false;
        }
        if (at('.')) {
            integer = false;
            ++p;
            if (p == end || *p < '0' || *p > '9') return false;
            while (p < end && *p >= '0' && *p <= '9') ++p;
        }
        if (at('e') || at('E')) {
            integer = false;
            ++p;
            if (at('+') || at('-')) ++p;
            if (p == end || *p < '0' || *p > '9') return false;
            while (p < end && *p >= '0' && *p <= '9') ++p;
        }
        if (is_unsigned) *is_unsigned = integer && !negative && fits;
        if (value) *value = whole;
        return true;
    }

    bool read_literal(std::string_view word) {
        if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
        p += word.size();
        return true;
    }

    // Any JSON value, checked and passed over; a number's unsignedness and
    // value go to the pointers when given.
    bool read_value(int depth, bool* is_unsigned, uint64_t* value) {
        if (is_unsigned) *is_unsigned = false;
        if (p == end || depth > kMaxDepth) return false;
        switch (*p) {
            case '"': {
                std::string_view ignored;
                return read_string(ignored);
            }
            case '{': return read_container(depth, '}', true);
            case '[': return read_container(depth, ']', false);
            case 't': return read_literal("true");
            case 'f': return read_literal("false");
            case 'n': return read_literal("null");
            default: return read_number(is_unsigned, value);
        }
    }

    bool read_container(int depth, char close, bool object) {
        ++p;
        skip_space();
        if (at(close)) {
            ++p;
            return true;
        }
        for (;;) {
            if (object) {
                std::string_view key;
                if (!read_string(key)) return false;
                skip_space();
                if (!at(':')) return false;
                ++p;
                skip_space();
            }
            if (!read_value(depth + 1, nullptr, nullptr)) return false;
            skip_space();
            if (at(',')) {
                ++p;
                skip_space();
                continue;
            }
            if (at(close)) {
                ++p;
                return true;
            }
            return false;
        }
    }

    // A decimal string that is a price or quantity of the book.
    bool read_units(int64_t& units) {
        std::string_view text;
        return read_string(text) && decimal_units(text, units) && units >= 0;
    }

    // "b" or "a": [[price, quantity], ...]. A key given again replaces the
    // side's earlier levels.
    bool read_levels(Side side) {
        bool& seen = side == Side::Buy ? seen_bids : seen_asks;
        if (seen) std::erase_if(event.levels, [side](const LevelUpdate& level) { return level.side == side; });
        seen = true;
        if (!at('[')) return false;
        ++p;
        skip_space();
        if (at(']')) {
            ++p;
            return true;
        }
        for (;;) {
            LevelUpdate level{side, 0, 0};
            if (!at('[')) return false;
            ++p;
            skip_space();
            if (!read_units(level.price)) return false;
            skip_space();
            if (!at(',')) return false;
            ++p;
            skip_space();
            if (!read_units(level.quantity)) return false;
            skip_space();
            if (!at(']')) return false;
            ++p;
            event.levels.push_back(level);
            skip_space();
            if (at(',')) {
                ++p;
                skip_space();
                continue;
            }
            if (at(']')) {
                ++p;
                return true;
            }
            return false;
        }
    }

    const char* p;
    const char* const end;
    DepthEvent& event;
    bool seen_bids = false;
    bool seen_asks = false;
};

}  // namespace

DepthEventFault read_depth_event(const char* data, std::size_t length, DepthEvent& event) {
    event.has_first = event.has_final = false;
    event.first = event.final = 0;
    event.levels.clear();
    const DepthEventFault fault = Reader(data, length, event).read();
    if (fault != DepthEventFault::None) {
        event.levels.clear();
        event.has_first = event.has_final = false;
    }
    return fault;
}

}  // namespace Book
