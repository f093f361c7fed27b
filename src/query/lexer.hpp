#pragma once
// Turns one statement text into tokens. A token's value is a view (see
// token.hpp): into the text, the keyword table, or the lexer's own lower-cased
// copies of words written with capitals. Callers keep the lexer, and the text
// a borrowing lexer reads, alive for as long as they use the tokens.
//
// tokenize() lexes the whole text into `tokens` and returns pointers into it
// (the shell's dump, the journal's replay, tests). The statement pipeline
// instead lets the parser pull tokens as it goes (next(), through
// TokenStream), so a statement of millions of tokens never holds them all.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "query/token.hpp"

// Looked up with a string_view, so a word is matched without a copy.
struct KeywordHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
extern const std::unordered_map<std::string, TokenType, KeywordHash, std::equal_to<>> keywords;
extern const std::unordered_map<char, TokenType> singleCharTokens;

class Lexer {
public:
    // Lexes its own copy of `source`.
    explicit Lexer(std::string source);
    // Lexes `text` in place: the caller keeps it alive as long as the lexer
    // and its tokens (the statement pipeline lexes the caller's text so).
    struct Borrow {};
    Lexer(std::string_view text, Borrow);
    Lexer(const Lexer&) = delete;  // tokens point into it
    Lexer& operator=(const Lexer&) = delete;

    // Scans the whole source; the list always ends with END_OF_FILE.
    // Throws std::runtime_error on a lexical error; the tokens made before
    // it stay in `tokens`.
    std::vector<Token*> tokenize();

    // The next token: END_OF_FILE at the end (and at every call after).
    // Throws std::runtime_error on a lexical error.
    Token next();

    // Lexes the rest of the text without keeping anything, for its lexical
    // errors only; the lexer's own position does not move.
    void checkRest() const;

    std::string_view source;
    int position = 0;
    int length = 0;
    char current = '\0';
    int line = 1;
    int column = 1;
    std::vector<Token> tokens;

    void advance();

private:
    Lexer(const Lexer& from, std::string_view text);  // a scanner from `from`'s place (checkRest)
    // Both inline: called for every token, and out of line in a shared
    // object each call would go through the PLT.
    char peekNext() const { return position + 1 < length ? source[position + 1] : '\0'; }
    // Moves `count` characters on along one line (no line feed among them).
    void skip(int count) {
        position += count;
        column += count;
        current = position < length ? source[position] : '\0';
    }
    std::string_view lowered(std::string_view word);

    std::string owned_;  // the copy an owning lexer reads
    // Words written with capitals, lower-cased, each once however often it
    // recurs (the set's nodes never move). A checking scanner keeps none.
    std::unordered_set<std::string, KeywordHash, std::equal_to<>> lowered_;
    bool keepsWords_ = true;
};
