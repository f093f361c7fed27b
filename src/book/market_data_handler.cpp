// The market data handler: the books and adapters of one tick slot, keyed by
// (exchange, symbol). Books are built on first use only; each one maps its
// own order pool (order_book.cpp).
//
// Threads: no lock; the handler's owner serialises every call on it and on
// its books.

#include "book/market_data.hpp"

namespace Book {

std::size_t MarketDataHandler::KeyHash::operator()(const ExchangeSymbolKey& key) const {
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : key.symbol.text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    const uint64_t e = static_cast<uint64_t>(key.exchange);
    return static_cast<std::size_t>(e ^ (h + 0x9e3779b9ull + (e << 6) + (e >> 2)));
}

MarketDataHandler::~MarketDataHandler() = default;

OrderBook* MarketDataHandler::get_or_create_book(Exchange exchange, const Symbol& symbol) {
    const ExchangeSymbolKey key{exchange, symbol};
    auto it = books.find(key);
    if (it == books.end()) it = books.emplace(key, std::make_unique<OrderBook>(symbol, this)).first;
    return it->second.get();
}

OrderBook* MarketDataHandler::find_book(Exchange exchange, const Symbol& symbol) const {
    const auto it = books.find(ExchangeSymbolKey{exchange, symbol});
    return it == books.end() ? nullptr : it->second.get();
}

void MarketDataHandler::register_adapter(std::unique_ptr<ExchangeAdapter> adapter, const Symbol& symbol) {
    const ExchangeSymbolKey key{adapter->exchange, symbol};
    get_or_create_book(key.exchange, symbol);
    adapter->callback = [this](const MarketDataMsg& message) { apply_delta(message); };
    adapters[key] = std::move(adapter);  // destroys an adapter stored under the key before
}

void MarketDataHandler::feed(Exchange exchange, const Symbol& symbol, const char* data, std::size_t length) {
    const auto it = adapters.find(ExchangeSymbolKey{exchange, symbol});
    if (it != adapters.end()) it->second->on_message(data, length);
}

// A depth update states the level's new total (0: the level is gone), so it
// replaces the level rather than entering the book as an order that would
// match, add up with the level's earlier quantities and never leave.
void MarketDataHandler::apply_delta(const MarketDataMsg& message) {
    OrderBook* book = find_book(message.exchange, message.symbol);
    if (book == nullptr) return;
    book->set_level(message.side, message.price, message.quantity, message.exchange);
}

}  // namespace Book
