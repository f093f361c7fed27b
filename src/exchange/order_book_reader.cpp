/*
 * Renders a slot's Binance order book as JSON text for FETCH ORDER_BOOK. fetchOrderBook runs on
 * the statement thread: it checks the slot number, reads the slot's exchange symbol and depth
 * status, clamps the limit, and passes these to orderBookJson. orderBookJson copies the best
 * levels, and the status's update id and time, inside slot.withMarketData, then formats everything
 * after that call returns. appendLevels and decimalText write each price and quantity as a decimal
 * with exactly 8 fractional digits.
 */
#include "exchange/order_book_reader.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "catalog/global.hpp"
#include "catalog/json_text.hpp"
#include "exchange/messages.hpp"
#include "exchange/stream_registry.hpp"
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
    // Left-pads the remainder to 8 digits, so 4325012000000 splits into 43250 and "12000000", and
    // -5 becomes "-0.00000005".
    fraction.insert(0, 8 - fraction.size(), '0');
    return (units < 0 ? "-" : "") + std::to_string(magnitude / 100000000) + "." + fraction;
}

std::string fetchOrderBook(const std::unique_ptr<FetchOrderBookStatement>& statement) {
    statementThread.assertHeld();
    const int64_t n = statement->symbol;
    if (!HFT::isSlotNumber(n)) throw std::runtime_error(ExchangeMessages::noOrderBook(n));
    const Book::Symbol symbol = HFT::symbolAccessArray[static_cast<size_t>(n)].exchangeSymbol;
    // A negative limit yields zero levels a side, and one above INT_MAX is cut to INT_MAX instead
    // of wrapping in the int cast.
    const int levels = static_cast<int>(std::clamp<int64_t>(statement->limit, 0, INT_MAX));
    // depthOf needs the statement thread, which is asserted above; a null status still produces
    // text, with state syncing and null update fields.
    std::optional<std::string> out = orderBookJson(n, symbol, ExchangeStreams::depthOf(n), levels);
    if (!out) throw std::runtime_error(ExchangeMessages::noOrderBook(n));
    return std::move(*out);
}

std::optional<std::string> orderBookJson(int64_t n, const Book::Symbol& symbol,
                                         const std::shared_ptr<ExchangeStreams::StreamStatus>& status, int levels) {
    if (!HFT::isSlotNumber(n) || symbol.view().empty()) return std::nullopt;
    HFT::TableColumn& slot = HFT::symbolAccessArray[static_cast<size_t>(n)];
    std::vector<Book::OrderBook::DepthLevel> bids, asks;
    uint64_t lastUpdateId = 0;
    int64_t appliedAt = 0;
    const bool found = slot.withMarketData([&](Book::MarketDataHandler& books) {
        // No book for this symbol on the Binance side makes the whole call answer nullopt, which
        // fetchOrderBook turns into an error.
        const Book::OrderBook* book = books.find_book(Book::Exchange::Binance, symbol);
        if (!book) return false;
        bids = book->bid_depth(levels);
        asks = book->ask_depth(levels);
        // Marked under this lock by the writer: the same step as the levels.
        if (status) {
            lastUpdateId = status->lastUpdateId.load();
            appliedAt = status->appliedAt.load();
        }
        return true;
    });
    if (!found) return std::nullopt;
    // Without a status, the state reads as syncing, and lastUpdateId and appliedAt keep their
    // initial 0.
    const ExchangeStreams::State state = status ? status->state.load() : ExchangeStreams::State::Syncing;
    std::string out = "{\"symbol\":";
    appendJsonString(out, std::string(symbol.view()), OtherControlCharacters::Unicode);
    out += ",\"bids\":";
    appendLevels(out, bids);
    out += ",\"asks\":";
    appendLevels(out, asks);
    out += ",\"state\":\"" + std::string(ExchangeStreams::stateName(state)) + "\"";
    // appliedAt of 0 means nothing has been applied yet, so both the id and the age print as JSON
    // null.
    if (appliedAt == 0) {
        out += ",\"last_update_id\":null,\"age_ms\":null}";
    } else {
        // The difference is clamped at 0, then truncated from nanoseconds to milliseconds:
        // 12,500,000 ns ago gives 12.
        const int64_t age = std::max<int64_t>(0, ExchangeStreams::steadyNowNs() - appliedAt) / 1000000;
        out += ",\"last_update_id\":" + std::to_string(lastUpdateId) + ",\"age_ms\":" + std::to_string(age) + '}';
    }
    return out;
}

}  // namespace OrderBookReader
