#include "engine/statement_pipeline.hpp"
#include "engine/messages.hpp"

#include <exception>
#include <iostream>
#include <vector>

#include "catalog/current_db_file.hpp"
#include "catalog/file_watch.hpp"
#include "engine/journal.hpp"
#include "query/lexer.hpp"
#include "query/parser.hpp"

namespace {

std::string lexParseAndDispatch(const std::string& text, const StatementOptions& options) {
    Lexer lexer(text);
    std::vector<Token*> tokens;
    try {
        tokens = lexer.tokenize();
    } catch (...) {
        if (options.journal) journalStatement(text, lexer.tokens);
        throw;
    }
    if (options.journal) journalStatement(text, lexer.tokens);
    if (options.showTokens) {
        // A statement carrying an API key shows its string tokens masked.
        const bool secret = statementCarriesSecret(lexer.tokens);
        for (const Token* token : tokens) {
            const bool masked = secret && token->type == STRING;
            std::cout << typeToString(token->type) << " : " << (masked ? "***" : token->value) << '\n';
            std::cout.flush();
        }
    }
    Parser parser(std::move(tokens));
    parser.ensureCurrentDbFile(CurrentDbFile::kStatementPath);
    return parser.parse();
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
    try {
        std::string result = lexParseAndDispatch(text, options);
        if (options.printResult) {
            std::cout << result + "\n";
            std::cout.flush();
        }
        if (options.journal) clear_log();
        return result;
    } catch (const std::exception& e) {
        std::cerr << options.errorPrefix << e.what() << '\n';
        std::cerr.flush();
        return EngineMessages::kFailedStatement;
    }
}
