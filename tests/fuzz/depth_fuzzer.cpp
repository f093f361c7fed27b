// Exchange depth messages in: the first byte picks the adapter (even: the
// Binance depth-update JSON reader, odd: the Zerodha binary layout), the
// rest is the message. Each adapter is registered with a MarketDataHandler,
// as SET BINANCE ORDER_BOOK registers one, so every level it emits is set in
// a real order book (apply_delta -> set_level) and the book's levels, index
// and slot pool are exercised too.
//
// The handler and its books live for the whole run, like a slot's: levels
// accumulate across inputs the way a live book's do. The book is cleared
// every 4096 inputs so that it cannot fill its 2^20 order slots, which a
// long stream of distinct prices would otherwise do (a full pool refuses
// orders; that limit is the book's, not the adapters').
//
// After each message the best levels are read back through the depth calls
// FETCH ORDER_BOOK uses, and must still form a book that depth data alone
// builds: each side strictly ordered from the best price outward, every
// level above 0 in price and quantity and holding the one order set_level
// rests there. A Binance message the adapter refuses must leave the book as
// it was: an event is applied whole or not at all.

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <vector>

#include "book/market_data.hpp"

namespace {

struct Books {
    Book::MarketDataHandler handler;
    Book::Symbol binance;
    Book::Symbol zerodha;
    Book::OrderBook* binanceBook = nullptr;
    Book::OrderBook* zerodhaBook = nullptr;
    const Book::BinanceAdapter* binanceAdapter = nullptr;  // owned by the handler

    Books() : binance("BTCUSDT"), zerodha("INFY") {
        auto adapter = std::make_unique<Book::BinanceAdapter>();
        binanceAdapter = adapter.get();
        handler.register_adapter(std::move(adapter), binance);
        handler.register_adapter(std::make_unique<Book::ZerodhaAdapter>(), zerodha);
        binanceBook = handler.find_book(Book::Exchange::Binance, binance);
        zerodhaBook = handler.find_book(Book::Exchange::Zerodha, zerodha);
        if (!binanceBook || !zerodhaBook) std::abort();
    }
};

Books& books() {
    static Books* instance = new Books();  // never destroyed: the run ends with it
    return *instance;
}

uint64_t inputs = 0;

// `better(a, b)`: price a is nearer the touch than price b on this side.
template <typename Better>
void checkSide(const std::vector<Book::OrderBook::DepthLevel>& levels, Better better, const char* side) {
    for (size_t i = 0; i < levels.size(); ++i) {
        const auto& level = levels[i];
        const bool ordered = i == 0 || better(levels[i - 1].price, level.price);
        if (!ordered || level.price <= 0 || level.quantity <= 0 || level.order_count != 1) {
            std::fprintf(stderr, "%s level %zu: price %lld quantity %lld orders %d%s\n", side, i,
                         static_cast<long long>(level.price), static_cast<long long>(level.quantity),
                         level.order_count, ordered ? "" : " (out of order)");
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Books& b = books();
    const bool zerodha = data[0] & 1;
    const char* message = reinterpret_cast<const char*>(data + 1);
    Book::OrderBook* book = zerodha ? b.zerodhaBook : b.binanceBook;
    if (++inputs % 4096 == 0) book->clear();
    const auto bidsBefore = book->bid_depth(10);
    const auto asksBefore = book->ask_depth(10);
    b.handler.feed(zerodha ? Book::Exchange::Zerodha : Book::Exchange::Binance, zerodha ? b.zerodha : b.binance,
                   message, size - 1);
    if (!zerodha && b.binanceAdapter->last_fault != Book::DepthEventFault::None) {
        const auto same = [](const auto& x, const auto& y) {
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (x[i].price != y[i].price || x[i].quantity != y[i].quantity) return false;
            return true;
        };
        if (!same(bidsBefore, book->bid_depth(10)) || !same(asksBefore, book->ask_depth(10))) {
            std::fprintf(stderr, "a refused event changed the book\n");
            std::abort();
        }
    }
    checkSide(book->bid_depth(10), [](int64_t a, int64_t b) { return a > b; }, "bid");
    checkSide(book->ask_depth(10), [](int64_t a, int64_t b) { return a < b; }, "ask");
    return 0;
}
