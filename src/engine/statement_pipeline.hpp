#pragma once
// The way every statement runs, from Kestrune::execute and from the shell:
//
//   lex -> journal the text -> refresh the current database -> parse and
//   dispatch -> empty the journal
//
// A text that does not lex is journaled all the same (the lexer is asked
// first only so that a statement carrying a secret stays out of the journal).
// A statement that fails leaves its text in the journal, for the shell to
// replay at its next start; the failure is reported on stderr as
// "<errorPrefix><message>" and the statement answers "Error\n".

#include <string>

#include "engine/messages.hpp"

struct StatementOptions {
    // False for a statement replayed from the journal, which was emptied
    // before the replay: it is neither journaled nor cleared.
    bool journal = true;
    // The shell's token dump: "<kind> : <text>" per token on stdout, between
    // lexing and parsing.
    bool showTokens = false;
    // The shell prints the result and a line feed on stdout, before the
    // journal is emptied.
    bool printResult = false;
    const char* errorPrefix = EngineMessages::kStatementErrorPrefix;
};

// Runs one statement; never throws for a failed statement.
std::string runStatement(const std::string& text, const StatementOptions& options = {});
