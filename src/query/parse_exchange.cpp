// Exchange and WebSocket statements: the four SET BINANCE forms and
// APPLY WEBSOCKET. Each parser starts at the statement's first word; the
// dispatcher has only looked ahead to choose it.
//
// Slot numbers are the NUMBER token's leading digits as a 64-bit integer.
// Exchange symbols, intervals, keys, strategy names and URLs are quoted
// strings, so their case is kept.

#include <string>

#include "query/parser.hpp"

std::unique_ptr<BinanceAPIKEYStatement> Parser::parse_binance_api_key_statement() {
    // The key is a secret: it goes into the node and nowhere else (no echo,
    // no diagnostic, not in any failure message).
    auto statement = std::make_unique<BinanceAPIKEYStatement>();
    expect(SET, "expect token type set");
    expect(binance, "expect token type binance");
    expect(api_key, "exepect token type api key\n");
    statement->key = expect(STRING, "expect api key \n")->value;
    expect(SEMICOLON, "expect token type semi colon");
    return statement;
}

std::unique_ptr<BinanceOrderBookStatement> Parser::parse_Binance_OrderBookStatement() {
    auto statement = std::make_unique<BinanceOrderBookStatement>();
    expect(SET, "expect token type set");
    expect(binance, "expect token type binance");
    expect(order_book, "expect token type binance order book");
    expect(on, "expect token type on");
    expect(SYMBOL, "expect token type symbol");
    statement->slot = toInt64(expect(NUMBER, "the table symbol should be a number")->value);
    expect(SYMBOL, "expect token type symbol");
    statement->exchangeSymbol = expect(STRING, "expect biance symbol to be a token")->value;
    return statement;
}

// Also reached for SET BINANCE DATA OHLC (no FEED), which then fails on the
// missing feed word.
std::unique_ptr<Binance_LIVE_OHLC_STATEMENT> Parser::parse_binance_live_ohlc_statement() {
    auto statement = std::make_unique<Binance_LIVE_OHLC_STATEMENT>();
    expect(SET, "expect token type set");
    expect(binance, "expect token type binance");
    expect(data, "expect token type data");
    expect(feed, "expect token type feed");
    expect(ohlc, "expect token type ohlc");
    statement->interval = expect(STRING, "expect time to be string")->value;
    expect(on, "expect token type on");
    expect(SYMBOL, "expect token type symbol");
    statement->slot = toInt64(expect(NUMBER, "expect token type number")->value);
    expect(SYMBOL, "expect TokeTypeSymbol");
    statement->exchangeSymbol = expect(STRING, "binance symbol should be string")->value;
    return statement;
}

std::unique_ptr<Binance_LIVE_Orders_Statement> Parser::parser_binance_live_orders_statements() {
    auto statement = std::make_unique<Binance_LIVE_Orders_Statement>();
    expect(SET, "expect token type set");
    expect(binance, "expect token type binance");
    expect(data, "expect token type data");
    expect(feed, "expect token type feed");
    expect(live, "expect token type live");
    expect(orders, "expect token type orders");
    expect(on, "expect token type on");
    expect(SYMBOL, "expect token type symbol");
    statement->slot = toInt64(expect(NUMBER, "expect token type number")->value);
    expect(SYMBOL, "expect token type symbol for binance\n");
    statement->exchangeSymbol = expect(STRING, "expect symbol to be a string")->value;
    return statement;
}

std::unique_ptr<WebSocketCommand> Parser::parseWebSocketCommand() {
    auto statement = std::make_unique<WebSocketCommand>();
    expect(apply, "expect token type Apply");
    expect(websocket, "expect token webscoket");
    expect(on, "expect token type on");
    expect(strategy, "expect token type strategy ");
    statement->strategyName = expect(STRING, "expect token type string ")->value;
    expect(url, "expect token type url");
    statement->url = expect(STRING, "expect the websocket url to be string")->value;
    return statement;
}
