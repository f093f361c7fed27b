#pragma once
// Executors of the SET BINANCE statements.
#include <memory>
#include <string>

#include "query/ast.hpp"

class ExchangeHelper {
public:
    static void update_api_keys(const std::string& exchange, const std::string& key);
};

class BinanceExchangeHandler {
public:
    static void handle_binance_order_book_parsing(
        const std::unique_ptr<BinanceOrderBookStatement>& statement);
    static void handle_binance_ohlc(const std::unique_ptr<Binance_LIVE_OHLC_STATEMENT>& statement);
    static void handle_binance_live_orders(
        const std::unique_ptr<Binance_LIVE_Orders_Statement>& statement);
};
