// MEMORY (SET), MEMORY GET and STATISTICS statements.

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "catalog/json_text.hpp"
#include "memory/memory_store.hpp"
#include "query/parser.hpp"

namespace {

bool isMemoryOperand(const Token* token) {
    return token && (token->type == IDENTIFIER || token->type == STRING || token->type == NUMBER);
}

}  // namespace

void Parser::parseMemoryStatement() {
    expect(MEMORY, "Expected MEMORY keyword");
    std::string key;
    std::string value;
    int32_t ttl = -1;  // no expiry unless a TTL clause says otherwise

    // Clauses come in any order, any number of times; the last one wins.
    for (;;) {
        const Token* next = peek();
        const TokenType kind = next ? next->type : END_OF_FILE;
        switch (kind) {
            case KEY:
                consume();
                expect(EQUAL, "Expected '=' after KEY");
                if (!isMemoryOperand(peek()))
                    throw std::runtime_error("Expected identifier or string after KEY=");
                key = consume()->value;
                break;
            case VALUES:
                consume();
                expect(EQUAL, "Expected '=' after VALUE");
                if (!isMemoryOperand(peek()))
                    throw std::runtime_error("Expected identifier or string after VALUE=");
                value = consume()->value;
                break;
            case TTL:
                consume();
                expect(EQUAL, "Expected '=' after TTL");
                ttl = toInt32(expect(NUMBER, "Expected number after TTL=")->value);
                break;
            case SEMICOLON:
                consume();
                if (key.empty()) throw std::runtime_error("MEMORY command missing KEY");
                if (value.empty()) throw std::runtime_error("MEMORY command missing VALUE");
                memoryStore.set(key, value, ttl);
                return;
            default:
                throw std::runtime_error("Unexpected token in MEMORY statement: " +
                                         typeToString(kind));
        }
    }
}

std::string Parser::parseGetMemoryStatement() {
    expect(MEMORY, "Expected MEMORY keyword");
    expect(GET, "Expected GET keyword");
    expect(KEY, "Expected KEY after MEMORY GET");
    expect(EQUAL, "Expected '=' after KEY");
    if (!isMemoryOperand(peek()))
        throw std::runtime_error("Expected identifier/string/number after KEY=");
    const std::string key = consume()->value;
    expect(SEMICOLON, "Expected ';'");

    std::string value;
    const bool found = memoryStore.get(key, value);

    // {"key":"<key>","value":"<value>"}, or "value":null for an absent or
    // expired key.
    std::string result = "{\"key\":";
    appendJsonString(result, key, OtherControlCharacters::Unicode);
    result += ",\"value\":";
    if (found)
        appendJsonString(result, value, OtherControlCharacters::Unicode);
    else
        result += "null";
    result += '}';
    return result;
}

std::unique_ptr<StatisticsStatement> Parser::parseStatisticsStatement() {
    expect(statistics, "Expected statistics keyword");
    auto statement = std::make_unique<StatisticsStatement>();

    const Token* function = peek();
    const TokenType kind = function ? function->type : END_OF_FILE;
    switch (kind) {
        case MEAN: statement->aggregate = "mean"; break;
        case COUNT: statement->aggregate = "count"; break;
        case MAX: statement->aggregate = "max"; break;
        case MIN: statement->aggregate = "min"; break;
        default: throw std::runtime_error("Unexpected Keyword");
    }
    consume();

    expect(FROM, "Expected from keyword");
    statement->tableName = expect(IDENTIFIER, "Expected table name")->value;
    expect(on, "Expected ON Keyword");
    statement->columnName = expect(IDENTIFIER, "Expected column name")->value;

    if (check(WHERE)) {
        consume();
        statement->where = std::make_unique<WhereClause>();
        statement->where->expression = parseLogical();
    }
    // Anything after the clause is ignored; no semicolon is required.
    return statement;
}
