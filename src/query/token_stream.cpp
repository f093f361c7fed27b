#include "query/token_stream.hpp"

#include <algorithm>

TokenStream::TokenStream(std::vector<Token*> lexed) : lexed_(std::move(lexed)) {
    for (; firstCount_ < lexed_.size() && firstCount_ < kChunkTokens; ++firstCount_)
        firstChunk_[firstCount_] = *lexed_[firstCount_];
}

TokenStream::TokenStream(Lexer& lexer) : lexer_(&lexer) {
    while (!ended_ && firstCount_ < kChunkTokens) {
        firstChunk_[firstCount_] = lexer.next();
        ended_ = firstChunk_[firstCount_++].type == END_OF_FILE;
    }
    made_ = firstCount_;
    if (!ended_) lexer.checkRest();
}

void TokenStream::lexChunk() {
    // Reserved whole and never grown: pointers into a chunk stay valid.
    std::vector<Token>& chunk = chunks_.emplace_back();
    chunk.reserve(kChunkTokens);
    while (!ended_ && chunk.size() < kChunkTokens) {
        chunk.push_back(lexer_->next());
        ended_ = chunk.back().type == END_OF_FILE;
    }
    made_ += chunk.size();
}

Token* TokenStream::at(size_t index) {
    if (!lexer_) return index < lexed_.size() ? lexed_[index] : nullptr;
    if (index < firstCount_) return &firstChunk_[index];
    while (index >= made_ && !ended_) lexChunk();
    if (index >= made_) return nullptr;
    std::vector<Token>& chunk = chunks_[index / kChunkTokens - 1];
    return chunk.empty() ? nullptr : &chunk[index % kChunkTokens];
}

void TokenStream::release(size_t from, size_t to) {
    if (!lexer_) return;
    to = std::min(to, made_);
    // Only chunks wholly inside the range go; the first chunk never does.
    // Backwards, stopping at one already gone: the parser releases after
    // every term, so each call looks at the chunks finished since the last.
    const size_t lowest = std::max<size_t>(1, (from + kChunkTokens - 1) / kChunkTokens);
    for (size_t c = to / kChunkTokens; c-- > lowest && !chunks_[c - 1].empty();)
        std::vector<Token>().swap(chunks_[c - 1]);
}
