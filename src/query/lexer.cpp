/*
 * Splits query text into tokens: a word becomes a keyword or IDENTIFIER, a quoted run a STRING, a
 * digit run a NUMBER, and anything else a one- or two-character operator. next() skips whitespace,
 * picks the kind from the first character, and moves position, line and column past the token.
 * tokenize() calls next() until END_OF_FILE, and checkRest() does the same on a throwaway scanner.
 * Keywords are matched without regard to case through a hash table that is built on first use and
 * points into `keywords`. Errors are thrown as std::runtime_error with texts from QueryMessages.
 */
#include "query/lexer.hpp"

#include <array>
#include <stdexcept>

#include "query/messages.hpp"

namespace {

// typeToString(t) returns entry t, so this order is what maps each token type number to its name;
// the names print exactly as written, some in lower case.
constexpr const char* kTypeNames[kTokenTypeCount] = {
    "SELECT", "MEMORY", "TTL", "FROM", "USE", "WHERE", "INSERT", "INTO", "VALUES", "GET",
    "CREATE", "TABLE", "DELETE", "UPDATE", "SET", "AND", "OR", "NOT", "ORDER", "BY",
    "DROP", "DATABASE", "ORDERBY", "AUTO_INCREMENT", "NULL", "UNIQUE", "statistics", "INT",
    "VARCHAR", "PRIMARY", "KEY", "IDENTIFIER", "STRING", "NUMBER", "STAR", "PLUS", "MINUS",
    "MULTIPLY", "SLASH", "PERCENT", "EQUAL", "GREATER", "LESS", "GREATER_EQUAL", "LESS_EQUAL",
    "NOT_EQUAL", "DOUBLE_EQUAL", "COMMA", "SEMICOLON", "DOT", "OPEN_PAREN", "CLOSE_PAREN",
    "END_OF_FILE", "fetch", "DOUBLE", "PRECISION", "TICKS", "HFT", "TICK_SIDE", "SYMBOL", "TOP",
    "ADD", "indicator", "file", "on", "column_no", "list", "strategy", "enable", "batch",
    "writing", "AGGREGATES", "MEAN", "MEAN_N", "MAX", "MAX_N", "MIN", "MIN_N", "COUNT",
    "COUNT_N", "STDDEV", "apply", "STDDEV_N", "websocket", "url", "api_key", "order_book",
    "binance", "data", "feed", "ohlc", "live", "orders",
};

// The underscore counts as a letter, so "auto_increment" and "tick_side" are single words; digits
// may follow the first character but cannot start a word.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// No keyword is longer than this ("auto_increment"): a longer word is an
// identifier without a lookup.
constexpr size_t kLongestKeyword = 14;

}  // namespace

// Every key is lower-case because next() lower-cases a word before the lookup, which makes
// keywords case-blind; a keyword token's value is a view of its key here.
const std::unordered_map<std::string, TokenType, KeywordHash, std::equal_to<>> keywords = {
    {"select", SELECT}, {"memory", MEMORY}, {"ttl", TTL}, {"from", FROM}, {"use", USE},
    {"where", WHERE}, {"insert", INSERT}, {"into", INTO}, {"values", VALUES}, {"get", GET},
    {"create", CREATE}, {"table", TABLE}, {"delete", DELETE}, {"update", UPDATE}, {"set", SET},
    {"and", AND}, {"or", OR}, {"not", NOT}, {"order", ORDER}, {"by", BY}, {"drop", DROP},
    {"database", DATABASE}, {"orderby", ORDERBY}, {"auto_increment", AUTO_INCREMENT},
    {"null", NULL_}, {"unique", UNIQUE}, {"statistics", statistics}, {"int", INT},
    {"varchar", VARCHAR}, {"primary", PRIMARY}, {"key", KEY}, {"fetch", fetch},
    {"double", DOUBLE}, {"precision", PRECISION}, {"ticks", TICKS}, {"hft", HFT_},
    {"tick_side", TICK_SIDE}, {"symbol", SYMBOL}, {"top", TOP}, {"add", ADD},
    {"indicator", indicator}, {"file", file}, {"on", on}, {"column_no", column_no},
    {"list", list}, {"strategy", strategy}, {"enable", enable}, {"batch", batch},
    {"writing", writing}, {"aggregates", AGGREGATES}, {"mean", MEAN}, {"mean_n", MEAN_N},
    {"max", MAX}, {"max_n", MAX_N}, {"min", MIN}, {"min_n", MIN_N}, {"count", COUNT},
    {"count_n", COUNT_N}, {"stddev", STDDEV}, {"apply", apply}, {"stddev_n", STDDEV_N},
    {"websocket", websocket}, {"url", url}, {"api_key", api_key}, {"order_book", order_book},
    {"binance", binance}, {"data", data}, {"feed", feed}, {"ohlc", ohlc}, {"live", live},
    {"orders", orders},
};

const std::unordered_map<char, TokenType> singleCharTokens = {
    {'+', PLUS}, {'-', MINUS}, {'*', MULTIPLY}, {'/', SLASH}, {'%', PERCENT},
    {'(', OPEN_PAREN}, {')', CLOSE_PAREN}, {',', COMMA}, {';', SEMICOLON}, {'.', DOT},
};

namespace {

// singleCharTokens as a table by byte, -1 for none: one load per character.
const std::array<int, 256>& singleCharKinds() {
    // Filled on the first call and kept for the rest of the program; bytes with no
    // single-character token stay -1.
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t;
        t.fill(-1);
        for (const auto& [c, kind] : singleCharTokens) t[static_cast<unsigned char>(c)] = kind;
        return t;
    }();
    return table;
}

// `keywords` again, as an open-addressed table under a hash of three bytes
// and the length: every word is looked up, and hashing all its bytes cost
// more than the rest of lexing it.
class KeywordTable {
public:
    // Slots point at the entries of `keywords`, which is const and never changes, so the pointers
    // stay valid. When a slot is taken, the entry moves on to the next one, wrapping at kSlots.
    KeywordTable() {
        for (const auto& entry : keywords) {
            size_t i = slotOf(entry.first);
            while (slots_[i]) i = (i + 1) % kSlots;
            slots_[i] = &entry;
        }
    }
    // Probes the same run of slots that insertion used and stops at the first empty one. Nothing
    // is ever removed, so a word not met before that gap is not a keyword.
    const std::pair<const std::string, TokenType>* find(std::string_view word) const {
        for (size_t i = slotOf(word); slots_[i]; i = (i + 1) % kSlots)
            if (slots_[i]->first == word) return slots_[i];
        return nullptr;
    }

private:
    static constexpr size_t kSlots = 512;  // a power of two, well above the 71 keywords
    // Needs a non-empty word; next() only passes words of at least one letter. For "or": 2*131 +
    // 'o'(111)*31 + 'r'(114)*7 + 'r'(114) = 4615, and 4615 % 512 gives slot 7.
    static size_t slotOf(std::string_view word) {
        const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(word[i])); };
        return (word.size() * 131 + byte(0) * 31 + byte(word.size() / 2) * 7 + byte(word.size() - 1)) % kSlots;
    }
    std::array<const std::pair<const std::string, TokenType>*, kSlots> slots_{};
};

const KeywordTable& keywordTable() {
    static const KeywordTable table;
    return table;
}

}  // namespace

// Any number outside 0..kTokenTypeCount-1, such as -1, gives "UNKNOWN" instead of reading past the
// table.
std::string typeToString(int type) {
    if (type < 0 || type >= kTokenTypeCount) return "UNKNOWN";
    return kTypeNames[type];
}

Lexer::Lexer(std::string text) : owned_(std::move(text)) {
    source = owned_;
    length = static_cast<int>(source.size());
    current = length > 0 ? source[0] : '\0';
}

Lexer::Lexer(std::string_view text, Borrow) : source(text) {
    length = static_cast<int>(source.size());
    current = length > 0 ? source[0] : '\0';
}

Lexer::Lexer(const Lexer& from, std::string_view text)
    : source(text), position(from.position), length(from.length), current(from.current), line(from.line),
      column(from.column), keepsWords_(false) {}

void Lexer::advance() {
    if (position >= length) return;
    char left = source[position];
    ++column;
    ++position;
    current = position < length ? source[position] : '\0';
    if (left == '\n') {
        ++line;
        column = 1;
    }
}

// Interns the lower-cased copy: a word met again gets the stored string. A set node never moves,
// so earlier views stay valid as the set grows.
std::string_view Lexer::lowered(std::string_view word) {
    if (!keepsWords_) return word;  // a checking scanner needs no values
    std::string copy(word);
    for (char& c : copy) c = lower(c);
    auto found = lowered_.find(std::string_view(copy));
    if (found == lowered_.end()) found = lowered_.insert(std::move(copy)).first;
    return *found;
}

Token Lexer::next() {
    // Whitespace; only here can a line feed be passed.
    while (position < length) {
        const char c = source[position];
        if (c == '\n') {
            ++line;
            column = 1;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++column;
        } else {
            break;
        }
        ++position;
    }
    current = position < length ? source[position] : '\0';
    // position no longer moves at the end, so every later call returns END_OF_FILE again.
    if (position >= length) return Token{END_OF_FILE, {}};

    const char* text = source.data();
    const int start = position;
    if (isLetter(current)) {
        int end = start + 1;
        // Only a word with a capital needs a lower-cased copy; an all-lower word's identifier
        // value is a view of the source itself.
        bool capitals = isUpper(current);
        while (end < length && (isLetter(text[end]) || isDigit(text[end]))) capitals |= isUpper(text[end++]);
        const std::string_view word(text + start, static_cast<size_t>(end - start));
        skip(end - start);
        // A word over 14 characters cannot be a keyword, and 14 is also the buffer size, so the
        // copy below never overflows.
        if (word.size() <= kLongestKeyword) {
            char buffer[kLongestKeyword];
            for (size_t i = 0; i < word.size(); ++i) buffer[i] = lower(word[i]);
            // The value is the map's lower-case key, so "SELECT" and "select" both give the value
            // "select".
            if (const auto* found = keywordTable().find(std::string_view(buffer, word.size())))
                return Token{found->second, found->first};
        }
        return Token{IDENTIFIER, capitals ? lowered(word) : word};
    }
    if (current == '\'' || current == '"') {
        // No escapes: the literal runs to the next quote of the same kind.
        // A NUL byte ends the input for the scanner, as the end does, and a
        // literal never spans lines.
        const char quote = current;
        int end = start + 1;
        while (end < length && text[end] != quote) {
            // A line feed or NUL before the closing quote ends the scan and leaves the literal
            // unterminated.
            if (text[end] == '\n' || text[end] == '\0') break;
            ++end;
        }
        if (end >= length || text[end] != quote) {
            skip(end - start);
            throw std::runtime_error(QueryMessages::unterminatedString(line));
        }
        // For 'ab': end stops at the closing quote, 3 past start; skip(4) passes both quotes, and
        // the value is the 2 bytes between them.
        skip(end + 1 - start);
        return Token{STRING, std::string_view(text + start + 1, static_cast<size_t>(end - start - 1))};
    }
    // Digits, then optionally a '.' and more digits: "3.14" and "12." are each one NUMBER. A sign
    // is never part of it, since '-' is its own MINUS token, and ".5" lexes as DOT then NUMBER
    // "5".
    if (isDigit(current)) {
        int end = start;
        while (end < length && isDigit(text[end])) ++end;
        if (end < length && text[end] == '.') {
            ++end;
            while (end < length && isDigit(text[end])) ++end;
        }
        skip(end - start);
        return Token{NUMBER, std::string_view(text + start, static_cast<size_t>(end - start))};
    }
    const char next = peekNext();
    auto operatorToken = [&](TokenType type, int width) {
        skip(width);
        return Token{type, std::string_view(text + start, static_cast<size_t>(width))};
    };
    switch (current) {
        // "==" is DOUBLE_EQUAL and "=" is EQUAL; "<>" and "!=" both make NOT_EQUAL.
        case '=': return next == '=' ? operatorToken(DOUBLE_EQUAL, 2) : operatorToken(EQUAL, 1);
        case '>': return next == '=' ? operatorToken(GREATER_EQUAL, 2) : operatorToken(GREATER, 1);
        case '<':
            if (next == '=') return operatorToken(LESS_EQUAL, 2);
            if (next == '>') return operatorToken(NOT_EQUAL, 2);
            return operatorToken(LESS, 1);
        case '!':
            if (next == '=') return operatorToken(NOT_EQUAL, 2);
            throw std::runtime_error(QueryMessages::parsingError(line, column));
        default: break;
    }
    const int single = singleCharKinds()[static_cast<unsigned char>(current)];
    if (single < 0) throw std::runtime_error(QueryMessages::unexpectedCharacter(line, column, current));
    return operatorToken(static_cast<TokenType>(single), 1);
}

// Pointers are taken only after the loop, since each push_back may move the array and would leave
// earlier pointers dangling.
std::vector<Token*> Lexer::tokenize() {
    // No room is reserved from the text's length: the array grows with the
    // tokens actually found, so a long string literal (one token) costs no
    // more than its own bytes.
    for (;;) {
        tokens.push_back(next());
        if (tokens.back().type == END_OF_FILE) break;
    }
    std::vector<Token*> out;
    out.reserve(tokens.size());
    for (Token& t : tokens) out.push_back(&t);
    return out;
}

void Lexer::checkRest() const {
    // Runs next() on a copy of this lexer's place, so the const lexer stays put; the first lexical
    // error propagates as the throw.
    Lexer scanner(*this, source);
    while (scanner.next().type != END_OF_FILE) {
    }
}
