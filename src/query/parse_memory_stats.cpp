// MEMORY (SET), MEMORY GET and STATISTICS statements.

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "catalog/json_text.hpp"
#include "memory/memory_store.hpp"
#include "query/messages.hpp"
#include "query/parser.hpp"

namespace {

// A bare word, a quoted string and a number are all accepted, and the token's text is taken as
// written, so KEY = 42 stores the key "42". A null token, at the end of the input, is not an
// operand.
bool isMemoryOperand(const Token* token) {
    return token && (token->type == IDENTIFIER || token->type == STRING || token->type == NUMBER);
}

}  // namespace

void Parser::parseMemoryStatement() {
    expect(MEMORY, QueryMessages::kExpectedMemoryKeyword);
    std::string key;
    std::string value;
    int32_t ttl = -1;  // no expiry unless a TTL clause says otherwise

    // Clauses come in any order, any number of times; the last one wins.
    for (;;) {
        const Token* next = peek();
        // A missing token is treated as END_OF_FILE, which falls to the default case and fails
        // with that type's name, so a statement that never reaches its semicolon is rejected and
        // nothing is stored.
        const TokenType kind = next ? next->type : END_OF_FILE;
        switch (kind) {
            case KEY:
                consume();
                expect(EQUAL, QueryMessages::kExpectedEqualsAfterKey);
                if (!isMemoryOperand(peek()))
                    throw std::runtime_error(QueryMessages::kExpectedKeyOperand);
                // A second KEY clause overwrites the first, as in KEY = a KEY = b, which stores
                // under "b".
                key = consume()->value;
                break;
            case VALUES:
                consume();
                expect(EQUAL, QueryMessages::kExpectedEqualsAfterValue);
                if (!isMemoryOperand(peek()))
                    throw std::runtime_error(QueryMessages::kExpectedValueOperand);
                value = consume()->value;
                break;
            case TTL:
                consume();
                expect(EQUAL, QueryMessages::kExpectedEqualsAfterTtl);
                // Unlike the key and value, the TTL must be a NUMBER token; its leading digits are
                // read as a 32-bit integer.
                ttl = toInt32(expect(NUMBER, QueryMessages::kExpectedTtlNumber)->value);
                break;
            case SEMICOLON:
                consume();
                // A clause that was never given and one whose text is empty, such as KEY = '',
                // both fail this check.
                if (key.empty()) throw std::runtime_error(QueryMessages::kMemoryMissingKey);
                if (value.empty()) throw std::runtime_error(QueryMessages::kMemoryMissingValue);
                // The store is only written here, after the semicolon and both checks, so any
                // earlier failure leaves it untouched.
                memoryStore.set(key, value, ttl);
                return;
            default:
                throw std::runtime_error(QueryMessages::unexpectedMemoryToken(typeToString(kind)));
        }
    }
}

std::string Parser::parseGetMemoryStatement() {
    expect(MEMORY, QueryMessages::kExpectedMemoryKeyword);
    expect(GET, QueryMessages::kExpectedGetKeyword);
    expect(KEY, QueryMessages::kExpectedKeyAfterGet);
    expect(EQUAL, QueryMessages::kExpectedEqualsAfterKey);
    if (!isMemoryOperand(peek()))
        throw std::runtime_error(QueryMessages::kExpectedGetKeyOperand);
    const std::string key(consume()->value);
    expect(SEMICOLON, QueryMessages::kExpectedSemicolon);

    std::string value;
    // Only found decides between the stored string and null, so value is read only when found is
    // true.
    const bool found = memoryStore.get(key, value);

    // {"key":"<key>","value":"<value>"}, or "value":null for an absent or
    // expired key.
    std::string result = "{\"key\":";
    // Both the key and the value go through appendJsonString rather than being pasted in raw.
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
    expect(statistics, QueryMessages::kExpectedStatisticsKeyword);
    auto statement = std::make_unique<StatisticsStatement>();

    const Token* function = peek();
    // A null token maps to END_OF_FILE and so fails as an unknown aggregate.
    const TokenType kind = function ? function->type : END_OF_FILE;
    switch (kind) {
        case MEAN: statement->aggregate = "mean"; break;
        case COUNT: statement->aggregate = "count"; break;
        case MAX: statement->aggregate = "max"; break;
        case MIN: statement->aggregate = "min"; break;
        default: throw std::runtime_error(QueryMessages::kUnexpectedAggregateFunction);
    }
    // The function word is consumed only once it is known to be one of the four.
    consume();

    expect(FROM, QueryMessages::kStatisticsExpectedFrom);
    statement->tableName = expect(IDENTIFIER, QueryMessages::kExpectedTableName)->value;
    expect(on, QueryMessages::kStatisticsExpectedOn);
    statement->columnName = expect(IDENTIFIER, QueryMessages::kExpectedColumnName)->value;

    // Without WHERE, the where field stays null.
    if (check(WHERE)) {
        consume();
        statement->where = std::make_unique<WhereClause>();
        statement->where->expression = parseLogical();
    }
    // Anything after the clause is ignored; no semicolon is required.
    return statement;
}
