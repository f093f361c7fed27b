#pragma once
// The one-entry statement journal "logging.txt" in the working directory.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/token.hpp"

void logging(const std::string& text);

// Journals a statement about to run: its text, or -- for a statement that
// carries a secret (SET BINANCE API_KEY) -- nothing, so that the key never
// sits in the clear in logging.txt. `tokens`: what the lexer made of it.
void journalStatement(const std::string& text, const std::vector<Token>& tokens);
void clear_log();
std::vector<std::string> exec_rem_sqls();

// How many times the journal's descriptor has been opened in this process:
// once per working directory, and again only when the file was removed or
// replaced behind it. Statements themselves never reopen it.
uint64_t journalOpenCount();
