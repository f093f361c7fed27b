#pragma once
// Turns one statement text into tokens. The lexer owns the tokens it makes;
// the list tokenize() returns holds pointers into them, so callers keep the
// lexer alive for as long as they use the tokens. The tokens sit in one array
// (a statement is lexed on every call, so one allocation instead of one per
// token); the pointers are taken only once the array is complete.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/token.hpp"

extern const std::unordered_map<std::string, TokenType> keywords;
extern const std::unordered_map<char, TokenType> singleCharTokens;

class Lexer {
public:
    explicit Lexer(std::string source);

    // Scans the whole source; the list always ends with END_OF_FILE.
    // Throws std::runtime_error on a lexical error.
    std::vector<Token*> tokenize();

    static std::unique_ptr<Token> addToken(TokenType type, const std::string& text);

    std::string source;
    int position = 0;
    int length = 0;
    char current = '\0';
    int line = 1;
    int column = 1;
    std::vector<Token> tokens;

    void advance();

private:
    char peekNext() const;
    void push(TokenType type, std::string text);
};
