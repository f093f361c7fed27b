// The catalog's JSON reader, writer and file operations.
//
// Text form written by valueToString (P = indent blanks, Q = indent + 2):
//   null, true, false, integers in decimal, doubles in fixed notation with
//   six decimals; strings quoted with \" \\ \b \f \n \r \t escaped; an empty
//   array or object as [] or {}; otherwise "[" or "{", a line feed, one
//   element (or "key": value member) per line at Q separated by commas, and
//   P + "]" or P + "}". Object keys are written as they are, without escapes.
//
// The reader accepts a little more than that form: it takes any escaped
// character literally (there is no \u escape) and ignores whatever follows
// the value it was asked for. It refuses arrays and objects nested deeper
// than JSONParser::kMaxNestingDepth.

#include "catalog/json_parser.hpp"

#include "catalog/durable_file.hpp"
#include "catalog/json_text.hpp"
#include "catalog/messages.hpp"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace {

using JSONValue = JSONParser::JSONValue;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The cast to unsigned char keeps bytes above 127, such as UTF-8 lead bytes, from reaching
// std::isspace as negative values, which it does not accept; the loop stops at the end of the text
// with position == text.size().
void skipWhitespace(const std::string& text, size_t& position) {
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) {
        ++position;
    }
}

// REQUIRES: text[position] is the opening quote.
std::string parseString(const std::string& text, size_t& position) {
    // Skips the opening quote; on success position ends just past the closing quote, and bytes
    // other than backslash, multibyte UTF-8 included, are copied unchanged.
    ++position;
    std::string result;
    while (position < text.size()) {
        char c = text[position++];
        if (c == '"') {
            return result;
        }
        if (c != '\\') {
            result += c;
            continue;
        }
        if (position >= text.size()) {
            throw std::runtime_error(CatalogMessages::kUnexpectedEndOfString);
        }
        char escaped = text[position++];
        switch (escaped) {
            case 'b': result += '\b'; break;
            case 'f': result += '\f'; break;
            case 'n': result += '\n'; break;
            case 'r': result += '\r'; break;
            case 't': result += '\t'; break;
            default: result += escaped; break;  // \" \\ \/ and anything unknown
        }
    }
    // Reached when the text ends before a closing quote, as in "abc with no final quote.
    throw std::runtime_error(CatalogMessages::kUnterminatedString);
}

// Consumes one or more digits or fails with "Invalid number".
void scanDigits(const std::string& text, size_t& position) {
    // A sign, point or exponent must be followed by a digit, so "-", "1.", "1e" and "-.5" all fail
    // here.
    if (position >= text.size() || !isDigit(text[position])) {
        throw std::runtime_error(CatalogMessages::kInvalidNumber);
    }
    while (position < text.size() && isDigit(text[position])) {
        ++position;
    }
}

// Scans the extent of the number first, then converts that span; leading zeros pass, so "007"
// reads as the integer 7. A leading '+' never gets here, because parseValueAt dispatches only on
// '-' or a digit.
JSONValue parseNumber(const std::string& text, size_t& position) {
    const size_t start = position;
    bool isDouble = false;
    // Safe to index: the caller has seen '-' or a digit at position.
    if (text[position] == '-') {
        ++position;
    }
    scanDigits(text, position);
    // A fraction makes a double even when it is zero: "2.0" reads as the double 2.0, not the
    // integer 2.
    if (position < text.size() && text[position] == '.') {
        ++position;
        scanDigits(text, position);
        isDouble = true;
    }
    // An exponent alone also makes a double: "1e3" reads as 1000.0.
    if (position < text.size() && (text[position] == 'e' || text[position] == 'E')) {
        ++position;
        if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
            ++position;
        }
        scanDigits(text, position);
        isDouble = true;
    }
    // from_chars rather than stoi/stod: the same results, but independent of
    // the process locale, which an embedding host may change.
    const char* first = text.data() + start;
    const char* last = text.data() + position;
    // The scanned span always fits from_chars' general format, so end == last holds for any text
    // that got here; "1e999" is out of range.
    if (isDouble) {
        double number = 0.0;
        auto [end, ec] = std::from_chars(first, last, number);
        if (ec == std::errc::result_out_of_range) {
            throw std::runtime_error(CatalogMessages::kDoubleOutOfRange);
        }
        if (ec != std::errc() || end != last) {
            throw std::runtime_error(CatalogMessages::kInvalidNumber);
        }
        return JSONValue(number);
    }
    // Integers are 32-bit and are not widened to double: "2147483648" fails as out of range, while
    // "-2147483648" is accepted.
    int32_t number = 0;
    auto [end, ec] = std::from_chars(first, last, number);
    if (ec == std::errc::result_out_of_range) {
        throw std::runtime_error(CatalogMessages::kIntegerOutOfRange);
    }
    if (ec != std::errc() || end != last) {
        throw std::runtime_error(CatalogMessages::kInvalidNumber);
    }
    return JSONValue(number);
}

// Declared ahead because arrays and objects parse their elements through it, and it calls back
// into them.
JSONValue parseValueAt(const std::string& text, size_t& position, size_t depth);

// `depth`: how many arrays and objects enclose the value being read.
JSONValue parseArray(const std::string& text, size_t& position, size_t depth) {
    // The caller has checked that text[position] is '[', so the bracket is skipped without a test;
    // on return position is just past the matching ']'.
    ++position;  // '['
    JSONParser::JSONArray array;
    skipWhitespace(text, position);
    if (position < text.size() && text[position] == ']') {
        ++position;
        return JSONValue(std::move(array));
    }
    while (true) {
        // parseValueAt skips the blanks before each element, so a trailing comma as in "[1,]"
        // fails there on ']' as an invalid character.
        array.push_back(parseValueAt(text, position, depth + 1));
        skipWhitespace(text, position);
        if (position >= text.size()) {
            throw std::runtime_error(CatalogMessages::kUnexpectedEndOfArray);
        }
        char c = text[position++];
        if (c == ']') {
            return JSONValue(std::move(array));
        }
        if (c != ',') {
            throw std::runtime_error(CatalogMessages::kExpectedArraySeparator);
        }
    }
}

// Keys go through parseString, so escapes in keys are decoded on reading even though appendValue
// writes keys raw.
JSONValue parseObject(const std::string& text, size_t& position, size_t depth) {
    ++position;  // '{'
    JSONParser::JSONObject object;
    skipWhitespace(text, position);
    if (position < text.size() && text[position] == '}') {
        ++position;
        return JSONValue(std::move(object));
    }
    while (true) {
        skipWhitespace(text, position);
        // The loop's own skip handles blanks after a comma; "{,}" and a trailing comma as in
        // {"a":1,} both fail here.
        if (position >= text.size() || text[position] != '"') {
            throw std::runtime_error(CatalogMessages::kExpectedQuote);
        }
        std::string key = parseString(text, position);
        skipWhitespace(text, position);
        if (position >= text.size() || text[position] != ':') {
            throw std::runtime_error(CatalogMessages::kExpectedColon);
        }
        ++position;
        // A repeated key keeps one entry holding the last value.
        object[std::move(key)] = parseValueAt(text, position, depth + 1);
        skipWhitespace(text, position);
        if (position >= text.size()) {
            throw std::runtime_error(CatalogMessages::kUnexpectedEndOfObject);
        }
        char c = text[position++];
        if (c == '}') {
            return JSONValue(std::move(object));
        }
        if (c != ',') {
            throw std::runtime_error(CatalogMessages::kExpectedObjectSeparator);
        }
    }
}

// Matches `word` at position exactly, or fails with `message`.
void expectWord(const std::string& text, size_t& position, const std::string& word,
                const char* message) {
    // compare also fails when fewer bytes remain, so "tru" at the end fails; "trueX" matches and
    // leaves 'X' for the caller.
    if (text.compare(position, word.size(), word) != 0) {
        throw std::runtime_error(message);
    }
    position += word.size();
}

// Six fixed decimals: 0.1 is written "0.100000" and 1e-7 "0.000000", which reads back as zero; the
// largest double's 309 digits, a sign, a point and six decimals fit the buffer.
void appendDouble(std::string& out, double number) {
    // Fixed notation of the largest double needs 309 digits before the point.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), number,
                                   std::chars_format::fixed, 6);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

void appendValue(std::string& out, const JSONValue& value, int indent) {
    // With indent 2, elements are written at 4 blanks and the closing bracket at 2; the opening
    // bracket gets no prefix, because the caller has placed it already.
    const std::string outer(static_cast<size_t>(indent), ' ');
    const std::string inner(static_cast<size_t>(indent) + 2, ' ');
    switch (value.index()) {
        case JSONParser::kNull:
            out += "null";
            break;
        case JSONParser::kBool:
            out += std::get<bool>(value.value) ? "true" : "false";
            break;
        case JSONParser::kInt:
            out += std::to_string(std::get<int32_t>(value.value));
            break;
        case JSONParser::kDouble:
            appendDouble(out, std::get<double>(value.value));
            break;
        case JSONParser::kString:
            appendJsonString(out, std::get<std::string>(value.value), OtherControlCharacters::Raw);
            break;
        case JSONParser::kArray: {
            const auto& array = std::get<JSONParser::JSONArray>(value.value);
            if (array.empty()) {
                out += "[]";
                break;
            }
            out += "[\n";
            for (size_t i = 0; i < array.size(); ++i) {
                out += inner;
                appendValue(out, array[i], indent + 2);
                // A comma follows every element but the last.
                if (i + 1 < array.size()) {
                    out += ',';
                }
                out += '\n';
            }
            out += outer;
            out += ']';
            break;
        }
        case JSONParser::kObject: {
            const auto& object = std::get<JSONParser::JSONObject>(value.value);
            if (object.empty()) {
                out += "{}";
                break;
            }
            out += "{\n";
            // A counter stands in for an index, since the members are walked by range; every
            // member but the last gets a comma.
            size_t remaining = object.size();
            for (const auto& [key, member] : object) {
                out += inner;
                out += '"';
                out += key;
                out += "\": ";
                appendValue(out, member, indent + 2);
                if (--remaining > 0) {
                    out += ',';
                }
                out += '\n';
            }
            out += outer;
            out += '}';
            break;
        }
    }
}

// Chooses the parser from the first non-blank character and leaves position just past the value
// read.
JSONValue parseValueAt(const std::string& text, size_t& position, size_t depth) {
    skipWhitespace(text, position);
    if (position >= text.size()) {
        throw std::runtime_error(CatalogMessages::kUnexpectedEndOfJson);
    }
    const char c = text[position];
    if (c == '"') {
        return JSONValue(parseString(text, position));
    }
    if (c == '-' || isDigit(c)) {
        return parseNumber(text, position);
    }
    if (c == '[' || c == '{') {
        // Each level is a few stack frames: the limit keeps hostile text from
        // exhausting the stack.
        if (depth >= JSONParser::kMaxNestingDepth) {
            throw std::runtime_error(CatalogMessages::nestedTooDeeply(JSONParser::kMaxNestingDepth));
        }
        return c == '[' ? parseArray(text, position, depth) : parseObject(text, position, depth);
    }
    if (c == 't') {
        expectWord(text, position, "true", CatalogMessages::kInvalidBoolean);
        return JSONValue(true);
    }
    if (c == 'f') {
        expectWord(text, position, "false", CatalogMessages::kInvalidBoolean);
        return JSONValue(false);
    }
    if (c == 'n') {
        expectWord(text, position, "null", CatalogMessages::kInvalidNull);
        return JSONValue();
    }
    // For example "+1" or 'a' end here, with the offending character appended to the message.
    throw std::runtime_error(std::string(CatalogMessages::kInvalidCharacter) + c);
}

}  // namespace

JSONParser::JSONValue JSONParser::parseValue(const std::string& text, size_t& position) {
    // Starts at depth 0; what follows the value is left unread, and loadFromFile never looks at
    // it.
    return parseValueAt(text, position, 0);
}

// indent sets the margin of the inner lines and the closing bracket only, so the result can be
// placed after text already on a line.
std::string JSONParser::valueToString(const JSONValue& value, int indent) {
    std::string out;
    appendValue(out, value, indent);
    return out;
}

bool JSONParser::saveToFile(const std::string& path) {
    // An empty path falls back to the filePath member; when both are empty nothing is written.
    const std::string& target = path.empty() ? filePath : path;
    if (target.empty()) {
        std::cerr << CatalogMessages::kNoFilePath << '\n';
        return false;
    }
    try {
        // Always an array of the top-level values, so a load restores the list.
        std::string text = "[\n";
        for (size_t i = 0; i < values.size(); ++i) {
            text += "  ";
            appendValue(text, values[i], 2);
            if (i + 1 < values.size()) {
                text += ',';
            }
            text += '\n';
        }
        text += ']';
        // A document is replaced whole: a kill leaves the old one or the new.
        const DurableFile::Outcome outcome = DurableFile::replace(target, text);
        // A failure to open the target gets its own message; other failed steps are described by
        // the outcome.
        if (outcome.step == DurableFile::Outcome::Open) {
            std::cerr << CatalogMessages::kCannotOpenForWriting << target << '\n';
            return false;
        }
        if (!outcome) {
            std::cerr << CatalogMessages::kErrorSaving << outcome.describe(target) << '\n';
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << CatalogMessages::kErrorSaving << e.what() << '\n';
        return false;
    }
}

bool JSONParser::loadFromFile(const std::string& path, bool append) {
    const std::string target = path.empty() ? filePath : path;
    if (target.empty()) {
        std::cerr << CatalogMessages::kNoFilePath << '\n';
        return false;
    }
    std::error_code ec;
    // The error_code form does not throw: a stat that fails is reported like a missing file.
    if (!std::filesystem::exists(target, ec)) {
        std::cerr << CatalogMessages::kFileDoesNotExist << target << '\n';
        return false;
    }
    // Binary mode hands the bytes to the parser exactly as stored.
    std::ifstream in(target, std::ios::binary);
    if (!in.is_open()) {
        std::cerr << CatalogMessages::kCannotOpenForReading << target << '\n';
        return false;
    }
    try {
        std::ostringstream buffer;
        buffer << in.rdbuf();
        const std::string text = buffer.str();
        size_t position = 0;
        // Parsed before `values` is touched, so a malformed file changes nothing.
        JSONValue root = parseValue(text, position);
        // With append, the values read are added after those already held.
        if (!append) {
            values.clear();
        }
        // A top-level array is spread into values, matching what saveToFile writes: the saved
        // values 1 and [2] come back as 1 and [2]; any other root adds one value.
        if (root.index() == JSONParser::kArray) {
            auto& elements = std::get<JSONArray>(root.value);
            for (auto& element : elements) {
                values.push_back(std::move(element));
            }
        } else {
            values.push_back(std::move(root));
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << CatalogMessages::kErrorLoading << e.what() << '\n';
        return false;
    }
}

// Returns a copy of the value; an index past the end throws out_of_range rather than reading
// outside the vector.
JSONParser::JSONValue JSONParser::getObject(size_t index) const {
    if (index >= values.size()) {
        throw std::out_of_range(CatalogMessages::kIndexOutOfRange);
    }
    return values[index];
}

// Same bounds check as getObject, but failing with runtime_error and its own message.
JSONParser::JSONValue PythonLikeJSONParser::operator[](size_t index) const {
    if (index >= values.size()) {
        throw std::runtime_error(CatalogMessages::kIndexOutOfBounds);
    }
    return values[index];
}

// Uses find, so a lookup never adds a key; a non-object or a missing key throws, and the member
// found is returned as a copy.
JSONParser::JSONValue JSONWrapper::operator[](const std::string& key) const {
    if (value.index() != JSONParser::kObject) {
        throw std::runtime_error(CatalogMessages::kStringKeyOnNonObject);
    }
    const auto& object = std::get<JSONParser::JSONObject>(value.value);
    auto member = object.find(key);
    if (member == object.end()) {
        throw std::runtime_error(CatalogMessages::keyNotFound(key));
    }
    return member->second;
}

// Bounds-checked like the other index operators, with a runtime_error naming an array index.
JSONParser::JSONValue JSONArrayWrapper::operator[](size_t index) const {
    if (index >= values.size()) {
        throw std::runtime_error(CatalogMessages::kArrayIndexOutOfBounds);
    }
    return values[index];
}
