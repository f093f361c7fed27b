// Indicator and strategy statements: ADD HFT INDICATOR FROM FILE,
// ADD STRATEGY FROM FILE, ADD INDICATOR, ENABLE STRATEGY and FETCH INDICATOR.
// The parsers only build the node; the dispatcher prints and executes.
//
// Numbers are the NUMBER token's leading digits as a 64-bit integer (a
// fractional part is dropped). A number beyond the 64-bit range fails the
// statement with the conversion's own "stoll" error rather than leaving the
// field at its default.

#include <stdexcept>
#include <string>
#include <vector>

#include "query/parser.hpp"

namespace {

// The optional "( 'a', 'b' )" list shared by ADD INDICATOR and
// ENABLE STRATEGY. An empty list and a trailing comma are accepted.
void parseArgumentList(Parser& parser, std::vector<std::string>& arguments) {
    if (!parser.check(OPEN_PAREN)) return;
    parser.consume();
    while (true) {
        if (parser.check(CLOSE_PAREN)) {
            parser.consume();
            return;
        }
        arguments.push_back(parser.expect(STRING, "expect argument to be string")->value);
        if (parser.check(COMMA)) {
            parser.consume();
            continue;
        }
        if (parser.check(CLOSE_PAREN)) continue;
        throw std::runtime_error("Parse error: expect ',' or ')' in parameter list");
    }
}

}  // namespace

std::unique_ptr<AddHftIndicatorStatement> Parser::parseAddHftIndicatorStatement() {
    auto statement = std::make_unique<AddHftIndicatorStatement>();
    expect(ADD, "expected token type add");
    expect(HFT_, "expect token type HFT");
    if (!check(indicator)) throw std::runtime_error("Expected INDICATOR keyword");
    consume();
    expect(FROM, "expect token type from");
    expect(file, "expect token type file");
    statement->filePath = expect(STRING, "expect a file path in string ")->value;
    expect(SEMICOLON, "expected token ;");
    return statement;
}

std::unique_ptr<AddHftStrategyStatement> Parser::parseAddHftStrategyStatement() {
    auto statement = std::make_unique<AddHftStrategyStatement>();
    expect(ADD, "expect token type add");
    expect(strategy, "expect token type strategy");
    expect(FROM, "expect token type from");
    expect(file, "expect token type file");
    statement->filePath = expect(STRING, "expect file name to be string")->value;
    return statement;
}

std::unique_ptr<AddIndicatorOnTableStatement> Parser::parseAddIndicatorOnTableStatement() {
    auto statement = std::make_unique<AddIndicatorOnTableStatement>();
    expect(ADD, "expect Token type add");
    expect(indicator, "expect token type indictor");
    statement->indicatorName = expect(STRING, "expect indicator name as string")->value;
    parseArgumentList(*this, statement->arguments);

    expect(on, "expect token ON after indicator");
    expect(SYMBOL, "expect token type symbol");
    statement->symbol = toInt64(expect(NUMBER, "expect symbol to be int")->value);

    expect(column_no, "expect token COLUMN_NO");
    if (check(MINUS)) {
        // Any negative column means "no column": the magnitude is not kept.
        consume();
        expect(NUMBER, "expect a number");
        statement->columnNo = -1;
    } else {
        statement->columnNo = toInt64(expect(NUMBER, "expect a number")->value);
    }

    expect(TICKS, "expect token type ticks ");
    statement->ticks = toInt64(expect(NUMBER, "expect tick number\n")->value);
    expect(SEMICOLON, "expect token ;");
    return statement;
}

std::unique_ptr<AddStrategyOnTableStatement> Parser::parseAddStrategystatement() {
    auto statement = std::make_unique<AddStrategyOnTableStatement>();
    expect(enable, "expect token type enable");
    expect(strategy, "expect token type strategy");
    statement->strategyName = expect(STRING, "the strategy name should be string")->value;
    parseArgumentList(*this, statement->arguments);

    expect(on, "expect token type ON");
    expect(SYMBOL, "expect token type symbol");
    statement->symbol = toInt64(expect(NUMBER, "expect token type number")->value);

    // Strategies have no column: the number is required but not kept.
    expect(column_no, "expect toekn type column_no");
    expect(NUMBER, "expect column type number");

    expect(TICKS, "expect token type ticks");
    statement->ticks = toInt64(expect(NUMBER, "token type tick should be number")->value);
    expect(SEMICOLON, "expect token type semi colon");
    return statement;
}

std::unique_ptr<FetchIndicatorStatement> Parser::parseFetchIndicatorStatement() {
    auto statement = std::make_unique<FetchIndicatorStatement>();
    expect(fetch, "expect token type fetch");
    expect(indicator, "expect token type indicator");
    expect(FROM, "expect token type from");
    expect(HFT_, "expect token type hft");
    expect(SYMBOL, "expect token type symbol");
    statement->symbol = toInt64(expect(NUMBER, "the symbol should be no")->value);
    return statement;
}
