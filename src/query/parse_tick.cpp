// Tick-table statements: CREATE HFT TABLE, ENABLE BATCH WRITING and
// LIST STRATEGY.

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include "query/parser.hpp"
#include "storage/command_runner.hpp"
#include "tick/tick_statements.hpp"

namespace {

// Symbol slots are numbered 0..99; the lexer never yields a negative number,
// so only the upper bound needs checking.
constexpr int32_t kHighestSymbol = 99;

// How an aggregate word of the AGGREGATES clause reads its numbers: the
// messages of the window, column index and (count kinds only) threshold.
struct AggregateGrammar {
    const char* windowMessage;
    const char* columnMessage;
    const char* thresholdMessage;  // nullptr: the aggregate takes no threshold
};

const AggregateGrammar* aggregateGrammar(TokenType kind) {
    static const AggregateGrammar mean{"expected time value after mean",
                                       "expected column index after time", nullptr};
    static const AggregateGrammar meanN{"Expect n after mean_n", "Expect column index after n",
                                        nullptr};
    static const AggregateGrammar max{"expected time value after max",
                                      "expected column index after time", nullptr};
    static const AggregateGrammar maxN{"Expect n after max_n", "Expect column index after n",
                                       nullptr};
    static const AggregateGrammar min{"expected time value after min",
                                      "expected column index after time", nullptr};
    static const AggregateGrammar minN{"Expect n after min_n", "Expect column index after n",
                                       nullptr};
    static const AggregateGrammar count{"expected time value after count",
                                        "expected column index after time",
                                        "expected threshold value after column index"};
    static const AggregateGrammar countN{"EXpected n after count_n", "Expect column index after n",
                                         "Expect threshold value after column index"};
    static const AggregateGrammar stddev{"expected time value after stddev",
                                         "expected column index after time", nullptr};
    static const AggregateGrammar stddevN{"Expect n after stddev_n", "Expect column index after n",
                                          nullptr};
    switch (kind) {
        case MEAN: return &mean;
        case MEAN_N: return &meanN;
        case MAX: return &max;
        case MAX_N: return &maxN;
        case MIN: return &min;
        case MIN_N: return &minN;
        case COUNT: return &count;
        case COUNT_N: return &countN;
        case STDDEV: return &stddev;
        case STDDEV_N: return &stddevN;
        default: return nullptr;
    }
}

}  // namespace

// Starts at the word hft: the dispatcher has already stepped over CREATE.
std::unique_ptr<CreateStatement> Parser::parseHFTCreateStatement() {
    requireCurrentDb();
    auto statement = std::make_unique<CreateStatement>();

    expect(HFT_, "Expected HFT KEYWORD");
    expect(TABLE, "Expected TABLE KEYWORD");
    statement->name = expect(IDENTIFIER, "Expected table name")->value;
    expect(OPEN_PAREN, "Expected '(' after table name");

    while (!check(CLOSE_PAREN)) {
        ColumnDefinition column;
        column.name = expect(IDENTIFIER, "Expected column name")->value;
        column.type = expect(DOUBLE, "ONLY SUPPORT DOUBLE")->value;
        expect(PRECISION, "use keyword precision after double");
        const std::string& bits = expect(NUMBER, "expected bit precision to be a number")->value;
        // Precision is stored as a 16-bit quantity; larger values wrap.
        column.precision = static_cast<int16_t>(toInt32(bits));
        statement->columns.push_back(std::move(column));

        if (check(COMMA)) {
            consume();
            continue;
        }
        if (!check(CLOSE_PAREN)) throw std::runtime_error("Expected ',' or ')' in column list");
    }
    consume();  // the closing parenthesis

    expect(SYMBOL, "use the symbol keyword\n");
    statement->symbol = toInt32(expect(NUMBER, "the symbol should be a number")->value);
    if (statement->symbol > kHighestSymbol)
        throw std::runtime_error("the symbol value is not more than " +
                                 std::to_string(kHighestSymbol) + "\n");

    for (const ColumnDefinition& column : statement->columns)
        std::cout << column.name << ' ' << column.type << ' ' << column.precision << '\n';
    std::cout << "SYMBOL is " << statement->symbol << '\n';
    std::cout.flush();

    if (check(AGGREGATES)) {
        consume();
        expect(OPEN_PAREN, "Expected '(' after AGGREGATES");
        while (true) {
            if (check(CLOSE_PAREN)) {
                consume();
                break;
            }
            const Token* word = peek();
            const AggregateGrammar* grammar = word ? aggregateGrammar(word->type) : nullptr;
            if (!grammar) throw std::runtime_error("Unexpected keyword found");
            consume();

            Aggregates entry;
            entry.name = word->value;
            entry.window = toInt32(expect(NUMBER, grammar->windowMessage)->value);
            entry.columnIndex = toInt32(expect(NUMBER, grammar->columnMessage)->value);
            if (grammar->thresholdMessage)
                entry.threshold = toInt32(expect(NUMBER, grammar->thresholdMessage)->value);
            statement->aggregates.push_back(std::move(entry));
        }
    }

    // A semicolon ends the statement without TOP and is left in place.
    if (!check(SEMICOLON)) {
        expect(TOP, "expected top variable for best bid and best ask price");
        statement->top = true;
    }

    TickTables::generateHFTCreateStatement(statement);
    return statement;
}

std::unique_ptr<EnableStatement> Parser::parseEnableStatement() {
    auto statement = std::make_unique<EnableStatement>();
    expect(enable, "expect token type enable");
    expect(batch, "expect token type batch");
    expect(writing, "expect token type writing");
    expect(on, "expect token type on");
    expect(TABLE, "expect token type table");
    // A quoted name, so the table's case survives the lexer.
    statement->tableName = expect(STRING, "expect table name to be string")->value;
    expect(TICKS, "expect tokens ticks");
    statement->ticks = toInt64(expect(NUMBER, "expect ticks to be a number")->value);
    return statement;
}

std::unique_ptr<LISTStatement> Parser::parseListStatement() {
    auto statement = std::make_unique<LISTStatement>();
    expect(list, "expect key word list");
    if (!check(strategy)) {
        if (check(TABLE)) consume();
        throw std::runtime_error("error expect either strategy or TABLE TABLE_NAME with LIST");
    }
    consume();

    static constexpr const char* kGreen = "\x1b[1;32m";
    static constexpr const char* kReset = "\x1b[0m";
    std::string listing;
    for (const auto& [name, path] : HFT::InitalStorage::Indicators) {
        listing += "indicator ";
        listing += kGreen;
        listing += name;
        listing += kReset;
        listing += " file path is ";
        listing += kGreen;
        listing += path;
        listing += kReset;
        listing += '\n';
    }
    expect(SEMICOLON, "epect token type semi colon at end");
    statement->listing = std::move(listing);
    return statement;
}
