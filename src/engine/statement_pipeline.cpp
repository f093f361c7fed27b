#include "engine/statement_pipeline.hpp"
#include "engine/messages.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <span>
#include <vector>

#include "catalog/current_db_file.hpp"
#include "catalog/file_watch.hpp"
#include "catalog/global.hpp"
#include "catalog/paths.hpp"
#include "console/directory.hpp"
#include "engine/applied_mark.hpp"
#include "engine/journal.hpp"
#include "query/lexer.hpp"
#include "query/parser.hpp"

namespace {

// SELECT, STATISTICS, FETCH ..., MEMORY GET and LIST (STRATEGY) change
// nothing: replaying them after a crash would do nothing, so they are not
// journaled and cost the journal no system call.
bool onlyReads(std::span<const Token> tokens) {
    if (tokens.empty()) return false;
    const auto at = [&](size_t i, TokenType type) { return i < tokens.size() && tokens[i].type == type; };
    return at(0, SELECT) || at(0, statistics) || at(0, fetch) || (at(0, MEMORY) && at(1, GET)) ||
           at(0, list);
}

// Row statements and reads leave the slots' names as they are.
bool changesSlotNames(std::span<const Token> tokens) {
    if (tokens.empty()) return false;
    const TokenType first = tokens[0].type;
    return !(onlyReads(tokens) || first == INSERT || first == UPDATE || first == DELETE || first == MEMORY);
}

// CREATE and DROP change a catalog document, written whole: its state before
// the statement tells whether a replay would run it a second time. CREATE and
// DROP DATABASE name theirs; the others change the current database's.
void markCatalogStatement(std::span<const Token> tokens) {
    if (tokens.empty() || (tokens[0].type != CREATE && tokens[0].type != DROP)) return;
    std::string database = currentDatabase;
    if (tokens.size() > 2 && tokens[1].type == DATABASE) database = std::string(tokens[2].value);
    if (!database.empty()) AppliedMark::recordCatalog(catalogDocumentPath(database));
}

// `journaled` is set once the text is in the journal: from then on the
// journal must be emptied whatever happens.
std::string lexParseAndDispatch(const std::string& text, const StatementOptions& options, bool& journaled) {
    // The tokens are views of `text`, which outlives the statement.
    Lexer lexer(text, Lexer::Borrow{});
    // The shell's dump shows every token, so it lexes the whole text at once;
    // otherwise the parser pulls the tokens as it goes. Either way a text
    // that does not lex never runs: nothing to journal.
    std::optional<Parser> parser;
    if (options.showTokens)
        parser.emplace(lexer.tokenize());
    else
        parser.emplace(lexer);
    const std::span<const Token> first = parser->tokens.first();
    if (options.journal && !onlyReads(first)) {
        journalStatement(text, first);
        journaled = true;
    }
    if (options.showTokens) {
        // A statement carrying an API key shows its string tokens masked.
        const bool secret = statementCarriesSecret(first);
        for (const Token& token : lexer.tokens) {
            const bool masked = secret && token.type == STRING;
            std::cout << typeToString(token.type) << " : " << (masked ? "***" : token.value) << '\n';
            std::cout.flush();
        }
    }
    // Made once: the path is too long for a string's own room, so building
    // it per statement cost every statement an allocation.
    static const std::string statementPath(CurrentDbFile::kStatementPath);
    parser->ensureCurrentDbFile(statementPath);
    if (journaled) markCatalogStatement(first);
    // The console's copy of the slots' names follows the statements that may
    // change them (tables, indicators, strategies, books, USE), failed ones
    // too: they may have changed some before failing.
    struct Republish {
        bool on;
        ~Republish() {
            try {
                if (on) Console::publishDirectory();
            } catch (...) {  // out of memory: the console shows the older copy
            }
        }
    } republish{changesSlotNames(first)};
    return parser->parse();
}

}  // namespace

namespace {

// The statement's files are looked at for outside changes once, at its start.
class StatementScope {
public:
    StatementScope() { FileWatch::beginStatement(); }
    ~StatementScope() { FileWatch::endStatement(); }
    StatementScope(const StatementScope&) = delete;
    StatementScope& operator=(const StatementScope&) = delete;
};

}  // namespace

std::string runStatement(const std::string& text, const StatementOptions& options) {
    StatementScope scope;
    bool journaled = false;
    try {
        std::string result = lexParseAndDispatch(text, options, journaled);
        if (options.printResult) {
            std::cout << result + "\n";
            std::cout.flush();
        }
        if (journaled) clear_log();
        return result;
    } catch (const std::exception& e) {
        // A failed statement is not replayed: it already did all it will do,
        // and what it holds (a literal with a semicolon, say) must never run
        // as statements of its own.
        if (journaled) clear_log();
        std::cerr << options.errorPrefix << e.what() << '\n';
        std::cerr.flush();
        return EngineMessages::kFailedStatement;
    }
}
