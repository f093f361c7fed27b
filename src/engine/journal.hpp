#pragma once
// The one-entry statement journal "logging.txt" in the working directory.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "query/token.hpp"

void logging(const std::string& text);

// Journals a statement about to run: its text, or -- for a statement that
// carries a secret (SET BINANCE API_KEY) -- nothing, so that the key never
// sits in the clear in logging.txt. `tokens`: what the lexer made of it.
void journalStatement(const std::string& text, std::span<const Token> tokens);
void clear_log();
// What the journal held at the shell's start, read and emptied (a journal
// holding only blanks is left as it is and recovers nothing). A statement
// whose effect is already on disk (engine/applied_mark.hpp) is not run again:
// `alreadyApplied`, and no statements.
struct RecoveredJournal {
    std::string text;
    bool alreadyApplied = false;
    std::vector<std::string> statements;
};
RecoveredJournal recoverJournal();
// recoverJournal()'s statements.
std::vector<std::string> exec_rem_sqls();

// A journal text cut into statements after each semicolon the lexer reads as
// one: a semicolon inside a string literal is text. Each piece keeps its
// leading blanks; a blank tail is dropped. A text the lexer refuses is one
// piece.
std::vector<std::string> splitStatements(const std::string& text);

// How many times the journal's descriptor has been opened in this process:
// once per working directory, and again only when the file was removed or
// replaced behind it. Statements themselves never reopen it.
uint64_t journalOpenCount();
