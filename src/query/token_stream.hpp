#pragma once
// The parser's tokens. Either a list lexed already (tests, the shell's
// dump), or a lexer whose tokens are made as the parser reaches them: then
// the stream keeps them in chunks and lets go of the chunks a WHERE no longer
// needs (release), so a WHERE of millions of terms holds a few chunks of
// tokens, not millions. Before the parser sees a token, the whole text has
// been lexed once for its lexical errors: a text that does not lex runs
// nothing, however far into it the error lies.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "query/lexer.hpp"

class TokenStream {
public:
    explicit TokenStream(std::vector<Token*> lexed);
    // Lexes the first chunk; a longer text is checked to its end.
    // Throws std::runtime_error on a lexical error anywhere in the text.
    explicit TokenStream(Lexer& lexer);
    TokenStream(const TokenStream&) = delete;
    TokenStream& operator=(const TokenStream&) = delete;

    // The token at `index`, or nullptr past END_OF_FILE. The pointer stays
    // valid until the token is released.
    Token* at(size_t index);
    // Tokens [from, to) will not be asked for again.
    void release(size_t from, size_t to);
    // The statement's first tokens (at most a chunk, END_OF_FILE included
    // when the text is that short): what decides how a statement is journaled.
    std::span<const Token> first() const { return {firstChunk_.data(), firstCount_}; }

    // Tokens per chunk. The first chunk lives in the stream itself, so an
    // ordinary statement allocates nothing for its tokens.
    static constexpr size_t kChunkTokens = 64;

private:
    void lexChunk();

    Lexer* lexer_ = nullptr;  // null for a list lexed already
    std::vector<Token*> lexed_;
    std::array<Token, kChunkTokens> firstChunk_;
    size_t firstCount_ = 0;
    std::vector<std::vector<Token>> chunks_;  // the chunks after the first; a released one is empty
    size_t made_ = 0;                         // tokens lexed so far
    bool ended_ = false;                      // END_OF_FILE made
};
