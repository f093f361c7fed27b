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

#include "query/messages.hpp"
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
        arguments.emplace_back(parser.expect(STRING, QueryMessages::kArgumentNotAString)->value);
        if (parser.check(COMMA)) {
            parser.consume();
            continue;
        }
        if (parser.check(CLOSE_PAREN)) continue;
        throw std::runtime_error(QueryMessages::kArgumentListSeparator);
    }
}

}  // namespace

std::unique_ptr<AddHftIndicatorStatement> Parser::parseAddHftIndicatorStatement() {
    auto statement = std::make_unique<AddHftIndicatorStatement>();
    expect(ADD, QueryMessages::kAddHftIndicatorExpectAdd);
    expect(HFT_, QueryMessages::kAddHftIndicatorExpectHft);
    if (!check(indicator)) throw std::runtime_error(QueryMessages::kExpectedIndicatorKeyword);
    consume();
    expect(FROM, QueryMessages::kExpectTokenFrom);
    expect(file, QueryMessages::kExpectTokenFile);
    statement->filePath = expect(STRING, QueryMessages::kAddHftIndicatorFileNotAString)->value;
    expect(SEMICOLON, QueryMessages::kAddHftIndicatorExpectSemicolon);
    return statement;
}

std::unique_ptr<AddHftStrategyStatement> Parser::parseAddHftStrategyStatement() {
    auto statement = std::make_unique<AddHftStrategyStatement>();
    expect(ADD, QueryMessages::kAddHftStrategyExpectAdd);
    expect(strategy, QueryMessages::kExpectTokenStrategy);
    expect(FROM, QueryMessages::kExpectTokenFrom);
    expect(file, QueryMessages::kExpectTokenFile);
    statement->filePath = expect(STRING, QueryMessages::kAddHftStrategyFileNotAString)->value;
    return statement;
}

std::unique_ptr<AddIndicatorOnTableStatement> Parser::parseAddIndicatorOnTableStatement() {
    auto statement = std::make_unique<AddIndicatorOnTableStatement>();
    expect(ADD, QueryMessages::kAddIndicatorExpectAdd);
    expect(indicator, QueryMessages::kAddIndicatorExpectIndicator);
    statement->indicatorName = expect(STRING, QueryMessages::kAddIndicatorNameNotAString)->value;
    parseArgumentList(*this, statement->arguments);

    expect(on, QueryMessages::kAddIndicatorExpectOn);
    expect(SYMBOL, QueryMessages::kExpectTokenSymbol);
    statement->symbol = toInt64(expect(NUMBER, QueryMessages::kAddIndicatorSymbolNotAnInt)->value);

    expect(column_no, QueryMessages::kAddIndicatorExpectColumnNo);
    if (check(MINUS)) {
        // Any negative column means "no column": the magnitude is not kept.
        consume();
        expect(NUMBER, QueryMessages::kAddIndicatorExpectNumber);
        statement->columnNo = -1;
    } else {
        statement->columnNo = toInt64(expect(NUMBER, QueryMessages::kAddIndicatorExpectNumber)->value);
    }

    expect(TICKS, QueryMessages::kAddIndicatorExpectTicks);
    statement->ticks = toInt64(expect(NUMBER, QueryMessages::kAddIndicatorTicksNotANumber)->value);
    expect(SEMICOLON, QueryMessages::kAddIndicatorExpectSemicolon);
    return statement;
}

std::unique_ptr<AddStrategyOnTableStatement> Parser::parseAddStrategystatement() {
    auto statement = std::make_unique<AddStrategyOnTableStatement>();
    expect(enable, QueryMessages::kExpectTokenEnable);
    expect(strategy, QueryMessages::kExpectTokenStrategy);
    statement->strategyName = expect(STRING, QueryMessages::kStrategyNameNotAString)->value;
    parseArgumentList(*this, statement->arguments);

    expect(on, QueryMessages::kEnableStrategyExpectOn);
    expect(SYMBOL, QueryMessages::kExpectTokenSymbol);
    statement->symbol = toInt64(expect(NUMBER, QueryMessages::kExpectTokenNumber)->value);

    // The built-in strategies read no column, but the number must name one.
    expect(column_no, QueryMessages::kEnableStrategyExpectColumnNo);
    statement->columnNo = toInt64(expect(NUMBER, QueryMessages::kEnableStrategyColumnNotANumber)->value);

    expect(TICKS, QueryMessages::kEnableStrategyExpectTicks);
    statement->ticks = toInt64(expect(NUMBER, QueryMessages::kEnableStrategyTicksNotANumber)->value);
    expect(SEMICOLON, QueryMessages::kExpectTokenSemiColon);
    return statement;
}

std::unique_ptr<FetchIndicatorStatement> Parser::parseFetchIndicatorStatement() {
    auto statement = std::make_unique<FetchIndicatorStatement>();
    expect(fetch, QueryMessages::kExpectTokenFetch);
    expect(indicator, QueryMessages::kFetchExpectIndicator);
    expect(FROM, QueryMessages::kExpectTokenFrom);
    expect(HFT_, QueryMessages::kFetchExpectHft);
    expect(SYMBOL, QueryMessages::kExpectTokenSymbol);
    statement->symbol = toInt64(expect(NUMBER, QueryMessages::kFetchSymbolNotANumber)->value);
    return statement;
}
