#pragma once
// The way every statement runs, from Kestrune::execute and from the shell:
//
//   lex -> journal the text -> refresh the current database -> parse and
//   dispatch -> empty the journal
//
// The journal holds a statement's text only while it runs, so that the shell
// can replay it after a crash. The journal is emptied after every statement,
// failed or not: a failed statement is never replayed. A text that does not
// lex never runs and is not journaled; nor are the statements that only read
// (SELECT, STATISTICS, FETCH ..., MEMORY GET, LIST STRATEGY). Neither touches
// a journal a crash left behind. A statement carrying a secret journals an
// empty text. A failure that leaves the dispatcher is reported on stderr as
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
