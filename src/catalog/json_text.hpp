#pragma once
// The one JSON string writer: the catalog documents, SELECT results and the
// MEMORY GET answer all quote text through it.

#include <string>
#include <string_view>

// What happens to control characters other than \b \f \n \r \t: catalog
// documents keep them as they are (their reader takes them back); answers to
// statements write them as \u00XX so stored data can never change the shape
// of the answer.
enum class OtherControlCharacters { Raw, Unicode };

// Appends `text` in double quotes with the quote and the backslash escaped,
// \b \f \n \r \t written as such, other control characters as `others` says,
// and every other byte (UTF-8 included) copied unchanged.
inline void appendJsonString(std::string& out, std::string_view text, OtherControlCharacters others) {
    static const char* kHex = "0123456789abcdef";
    out.push_back('"');
    size_t plainFrom = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        const char* shortForm = nullptr;
        switch (c) {
            case '"': shortForm = "\\\""; break;
            case '\\': shortForm = "\\\\"; break;
            case '\b': shortForm = "\\b"; break;
            case '\f': shortForm = "\\f"; break;
            case '\n': shortForm = "\\n"; break;
            case '\r': shortForm = "\\r"; break;
            case '\t': shortForm = "\\t"; break;
            default:
                if (others == OtherControlCharacters::Raw) continue;
        }
        out.append(text.data() + plainFrom, i - plainFrom);
        plainFrom = i + 1;
        if (shortForm) {
            out += shortForm;
        } else {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text.data() + plainFrom, text.size() - plainFrom);
    out.push_back('"');
}
