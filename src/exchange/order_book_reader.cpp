#include "exchange/order_book_reader.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <vector>

#include "catalog/global.hpp"
#include "catalog/json_text.hpp"
#include "exchange/messages.hpp"
#include "tick/slot.hpp"

namespace OrderBookReader {
namespace {

void appendLevels(std::string& out, const std::vector<Book::OrderBook::DepthLevel>& levels) {
    out += '[';
    for (size_t i = 0; i < levels.size(); ++i) {
        if (i) out += ',';
        out += "[\"" + decimalText(levels[i].price) + "\",\"" + decimalText(levels[i].quantity) + "\"," +
               std::to_string(levels[i].order_count) + ']';
    }
    out += ']';
}

}  // namespace

std::string decimalText(int64_t units) {
    // The magnitude as unsigned, so the most negative value has one too.
    const uint64_t magnitude = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
    std::string fraction = std::to_string(magnitude % 100000000);
    fraction.insert(0, 8 - fraction.size(), '0');
    return (units < 0 ? "-" : "") + std::to_string(magnitude / 100000000) + "." + fraction;
}

std::string fetchOrderBook(const std::unique_ptr<FetchOrderBookStatement>& statement) {
    statementThread.assertHeld();
    const int64_t n = statement->symbol;
    if (!HFT::isSlotNumber(n)) throw std::runtime_error(ExchangeMessages::noOrderBook(n));
    HFT::TableColumn& slot = HFT::symbolAccessArray[static_cast<size_t>(n)];
    const Book::Symbol symbol = slot.exchangeSymbol;  // statement thread only
    if (symbol.view().empty()) throw std::runtime_error(ExchangeMessages::noOrderBook(n));
    const int levels = static_cast<int>(std::clamp<int64_t>(statement->limit, 0, INT_MAX));

    std::vector<Book::OrderBook::DepthLevel> bids, asks;
    const bool found = slot.withMarketData([&](Book::MarketDataHandler& books) {
        const Book::OrderBook* book = books.find_book(Book::Exchange::Binance, symbol);
        if (!book) return false;
        bids = book->bid_depth(levels);
        asks = book->ask_depth(levels);
        return true;
    });
    if (!found) throw std::runtime_error(ExchangeMessages::noOrderBook(n));

    std::string out = "{\"symbol\":";
    appendJsonString(out, std::string(symbol.view()), OtherControlCharacters::Unicode);
    out += ",\"bids\":";
    appendLevels(out, bids);
    out += ",\"asks\":";
    appendLevels(out, asks);
    out += '}';
    return out;
}

}  // namespace OrderBookReader
