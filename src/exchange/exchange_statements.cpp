// Stand-ins for the SET BINANCE executors until exchange connectivity lands:
// each fails, so the statement is never reported as having succeeded. The API
// key is deliberately left untouched (and never echoed).

#include "exchange/exchange_statements.hpp"

#include <stdexcept>

#include "tick/messages.hpp"

namespace {

[[noreturn]] void notImplemented() { throw std::runtime_error(TickMessages::kNotImplemented); }

}  // namespace

void ExchangeHelper::update_api_keys(const std::string&, const std::string&) { notImplemented(); }

void BinanceExchangeHandler::handle_binance_order_book_parsing(
    const std::unique_ptr<BinanceOrderBookStatement>&) {
    notImplemented();
}

void BinanceExchangeHandler::handle_binance_ohlc(
    const std::unique_ptr<Binance_LIVE_OHLC_STATEMENT>&) {
    notImplemented();
}

void BinanceExchangeHandler::handle_binance_live_orders(
    const std::unique_ptr<Binance_LIVE_Orders_Statement>&) {
    notImplemented();
}
