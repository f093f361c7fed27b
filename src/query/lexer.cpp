#include "query/lexer.hpp"

#include <stdexcept>

#include "query/messages.hpp"

namespace {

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

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const std::unordered_map<std::string, TokenType> keywords = {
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

std::string typeToString(int type) {
    if (type < 0 || type >= kTokenTypeCount) return "UNKNOWN";
    return kTypeNames[type];
}

Lexer::Lexer(std::string text) : source(std::move(text)) {
    length = static_cast<int>(source.size());
    current = length > 0 ? source[0] : '\0';
}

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

char Lexer::peekNext() const { return position + 1 < length ? source[position + 1] : '\0'; }

std::unique_ptr<Token> Lexer::addToken(TokenType type, const std::string& text) {
    return std::make_unique<Token>(Token{type, text});
}

void Lexer::push(TokenType type, std::string text) {
    tokens.push_back(Token{type, std::move(text)});
}

std::vector<Token*> Lexer::tokenize() {
    std::string buffer;
    // No room is reserved from the text's length: the array grows with the
    // tokens actually found, so a long string literal (one token) costs no
    // more than its own bytes.
    while (position < length) {
        while (position < length && isWhitespace(current)) advance();
        if (position >= length) break;

        buffer.clear();
        if (isLetter(current)) {
            while (position < length && (isLetter(current) || isDigit(current))) {
                char c = current;
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                buffer.push_back(c);
                advance();
            }
            auto found = keywords.find(buffer);
            push(found != keywords.end() ? found->second : IDENTIFIER, buffer);
            continue;
        }
        if (current == '\'' || current == '"') {
            const char quote = current;
            advance();
            // Room for the whole literal at once: grown by doubling, a long
            // literal would hold up to twice its size.
            const size_t close = source.find(quote, static_cast<size_t>(position));
            if (close != std::string::npos) buffer.reserve(close - static_cast<size_t>(position));
            while (current != quote) {
                // A NUL byte ends the input for the scanner, as the end does.
                if (position >= length || current == '\0' || current == '\n')
                    throw std::runtime_error(QueryMessages::unterminatedString(line));
                buffer.push_back(current);
                advance();
            }
            advance();
            push(STRING, std::move(buffer));  // a literal may be megabytes: never copied
            continue;
        }
        if (isDigit(current)) {
            while (position < length && isDigit(current)) {
                buffer.push_back(current);
                advance();
            }
            if (position < length && current == '.') {
                buffer.push_back('.');
                advance();
                while (position < length && isDigit(current)) {
                    buffer.push_back(current);
                    advance();
                }
            }
            push(NUMBER, buffer);
            continue;
        }
        const char next = peekNext();
        switch (current) {
            case '=':
                if (next == '=') { advance(); advance(); push(DOUBLE_EQUAL, "=="); }
                else { advance(); push(EQUAL, "="); }
                continue;
            case '>':
                if (next == '=') { advance(); advance(); push(GREATER_EQUAL, ">="); }
                else { advance(); push(GREATER, ">"); }
                continue;
            case '<':
                if (next == '=') { advance(); advance(); push(LESS_EQUAL, "<="); }
                else if (next == '>') { advance(); advance(); push(NOT_EQUAL, "<>"); }
                else { advance(); push(LESS, "<"); }
                continue;
            case '!':
                if (next == '=') { advance(); advance(); push(NOT_EQUAL, "!="); continue; }
                throw std::runtime_error(QueryMessages::parsingError(line, column));
            default:
                break;
        }
        auto single = singleCharTokens.find(current);
        if (single == singleCharTokens.end())
            throw std::runtime_error(QueryMessages::unexpectedCharacter(line, column, current));
        push(single->second, std::string(1, current));
        advance();
    }
    push(END_OF_FILE, "");
    std::vector<Token*> out;
    out.reserve(tokens.size());
    for (Token& t : tokens) out.push_back(&t);
    return out;
}
