#pragma once
// The one-entry statement journal "logging.txt" in the working directory.
#include <memory>
#include <string>

#include "query/token.hpp"
#include <vector>

void logging(const std::string& text);

// Journals a statement about to run: its text, or -- for a statement that
// carries a secret (SET BINANCE API_KEY) -- nothing, so that the key never
// sits in the clear in logging.txt. `tokens`: what the lexer made of it.
void journalStatement(const std::string& text, const std::vector<std::unique_ptr<Token>>& tokens);
void clear_log();
std::vector<std::string> exec_rem_sqls();
