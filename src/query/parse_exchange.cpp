// Exchange and WebSocket statements: the four SET BINANCE forms and
// APPLY WEBSOCKET. Each parser starts at the statement's first word; the
// dispatcher has only looked ahead to choose it.
//
// Slot numbers are the NUMBER token's leading digits as a 64-bit integer.
// Exchange symbols, intervals, keys, strategy names and URLs are quoted
// strings, so their case is kept.

#include <stdexcept>
#include <string>

#include "query/messages.hpp"
#include "query/parser.hpp"

void Parser::parseFetchStreamsStatement() {
    expect(fetch, QueryMessages::kExpectTokenFetch);
    if (!check(IDENTIFIER) || peek()->value != "streams")
        throw std::runtime_error(QueryMessages::parseError(QueryMessages::kFetchWhat));
    consume();
    // Like the other reading statements: an optional semicolon, then nothing.
    if (check(SEMICOLON)) consume();
    if (peek() && !check(END_OF_FILE))
        throw std::runtime_error(QueryMessages::parseError(QueryMessages::kFetchTrailingText));
}

std::unique_ptr<BinanceAPIKEYStatement> Parser::parse_binance_api_key_statement() {
    // The key is a secret: it goes into the node and nowhere else (no echo,
    // no diagnostic, not in any failure message).
    auto statement = std::make_unique<BinanceAPIKEYStatement>();
    expect(SET, QueryMessages::kExpectTokenSet);
    expect(binance, QueryMessages::kExpectTokenBinance);
    expect(api_key, QueryMessages::kExpectTokenApiKey);
    statement->key = expect(STRING, QueryMessages::kApiKeyNotAString)->value;
    expect(SEMICOLON, QueryMessages::kExpectTokenSemiColon);
    return statement;
}

std::unique_ptr<BinanceOrderBookStatement> Parser::parse_Binance_OrderBookStatement() {
    auto statement = std::make_unique<BinanceOrderBookStatement>();
    expect(SET, QueryMessages::kExpectTokenSet);
    expect(binance, QueryMessages::kExpectTokenBinance);
    expect(order_book, QueryMessages::kExpectTokenOrderBook);
    expect(on, QueryMessages::kExpectTokenOn);
    expect(SYMBOL, QueryMessages::kExpectTokenSymbol);
    statement->slot = toInt64(expect(NUMBER, QueryMessages::kOrderBookSlotNotANumber)->value);
    expect(SYMBOL, QueryMessages::kExpectTokenSymbol);
    statement->exchangeSymbol = expect(STRING, QueryMessages::kOrderBookSymbolNotAString)->value;
    return statement;
}

// Also reached for SET BINANCE DATA OHLC (no FEED), which then fails on the
// missing feed word.
std::unique_ptr<Binance_LIVE_OHLC_STATEMENT> Parser::parse_binance_live_ohlc_statement() {
    auto statement = std::make_unique<Binance_LIVE_OHLC_STATEMENT>();
    expect(SET, QueryMessages::kExpectTokenSet);
    expect(binance, QueryMessages::kExpectTokenBinance);
    expect(data, QueryMessages::kExpectTokenData);
    expect(feed, QueryMessages::kExpectTokenFeed);
    expect(ohlc, QueryMessages::kExpectTokenOhlc);
    statement->interval = expect(STRING, QueryMessages::kOhlcIntervalNotAString)->value;
    expect(on, QueryMessages::kExpectTokenOn);
    expect(SYMBOL, QueryMessages::kExpectTokenSymbol);
    statement->slot = toInt64(expect(NUMBER, QueryMessages::kExpectTokenNumber)->value);
    expect(SYMBOL, QueryMessages::kOhlcExpectSymbol);
    statement->exchangeSymbol = expect(STRING, QueryMessages::kOhlcSymbolNotAString)->value;
    return statement;
}

std::unique_ptr<Binance_LIVE_Orders_Statement> Parser::parser_binance_live_orders_statements() {
    auto statement = std::make_unique<Binance_LIVE_Orders_Statement>();
    expect(SET, QueryMessages::kExpectTokenSet);
    expect(binance, QueryMessages::kExpectTokenBinance);
    expect(data, QueryMessages::kExpectTokenData);
    expect(feed, QueryMessages::kExpectTokenFeed);
    expect(live, QueryMessages::kExpectTokenLive);
    expect(orders, QueryMessages::kExpectTokenOrders);
    expect(on, QueryMessages::kExpectTokenOn);
    expect(SYMBOL, QueryMessages::kExpectTokenSymbol);
    statement->slot = toInt64(expect(NUMBER, QueryMessages::kExpectTokenNumber)->value);
    expect(SYMBOL, QueryMessages::kLiveOrdersExpectSymbol);
    statement->exchangeSymbol = expect(STRING, QueryMessages::kLiveOrdersSymbolNotAString)->value;
    return statement;
}

std::unique_ptr<WebSocketCommand> Parser::parseWebSocketCommand() {
    auto statement = std::make_unique<WebSocketCommand>();
    expect(apply, QueryMessages::kExpectTokenApply);
    expect(websocket, QueryMessages::kExpectTokenWebSocket);
    expect(on, QueryMessages::kExpectTokenOn);
    expect(strategy, QueryMessages::kWebSocketExpectStrategy);
    statement->strategyName = expect(STRING, QueryMessages::kWebSocketStrategyNotAString)->value;
    expect(url, QueryMessages::kExpectTokenUrl);
    statement->url = expect(STRING, QueryMessages::kWebSocketUrlNotAString)->value;
    return statement;
}
