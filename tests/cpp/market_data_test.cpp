// Exchange adapters: raw messages against the level messages they emit.
// The market data handler: books by (exchange, symbol), adapter registration
// and replacement, feed, and depth updates applied as levels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "book/market_data.hpp"
#include "decimal_cases.hpp"

namespace {

using Book::BinanceAdapter;
using Book::Exchange;
using Book::MarketDataHandler;
using Book::MarketDataMsg;
using Book::Side;
using Book::Symbol;
using Book::ZerodhaAdapter;

// Turns one emitted message into a line such as "B 240000 1000000000 seq160 ex1 bnbbtc t1", so
// that a whole run can be compared with EXPECT_EQ as a vector of strings and a failure prints
// readable text. Prices and quantities are the adapter's integer units: "0.0024" becomes 240000,
// eight decimal places.
std::string render(const MarketDataMsg& m) {
    return std::string(m.side == Side::Buy ? "B " : "S ") + std::to_string(m.price) + " " +
           std::to_string(m.quantity) + " seq" + std::to_string(m.sequence) + " ex" +
           std::to_string(static_cast<int>(m.exchange)) + " " + std::string(m.symbol.view()) + " t" +
           std::to_string(m.msg_type);
}

// Wires `adapter` to collect what it emits.
std::vector<std::string>* collect(Book::ExchangeAdapter& adapter, std::vector<std::string>& out) {
    // Every emitted message carries this symbol, whatever the message's own "s" field says: the
    // depth example names BNBBTC and the spellings test names BTCUSDT, yet both emit bnbbtc.
    adapter.symbol = Symbol("bnbbtc");
    // Captures `out` by reference, so `out` must outlive every on_message call made on this
    // adapter.
    adapter.callback = [&out](const MarketDataMsg& m) { out.push_back(render(m)); };
    return &out;
}

// ---------------------------------------------------------------- Binance

using Book::DepthEventFault;

// One raw Binance message, the rendered messages it must emit in emission order, and the fault the
// adapter must record for it.
struct BinanceCase {
    const char* name;
    std::string text;
    std::vector<std::string> emitted;
    DepthEventFault fault;
};

class BinanceCases : public testing::TestWithParam<BinanceCase> {};

// A refused message still counts in message_count, and it adds exactly one to malformed_count; an
// accepted one adds none.
TEST_P(BinanceCases, EmitsTheLevelsOfOneMessageOrNothing) {
    const BinanceCase& c = GetParam();
    BinanceAdapter adapter;
    std::vector<std::string> out;
    collect(adapter, out);
    // Copied into a buffer of exactly its size, so a read past the end is
    // caught by the sanitizers.
    std::unique_ptr<char[]> bytes(new char[c.text.size()]);
    std::memcpy(bytes.get(), c.text.data(), c.text.size());
    // The adapter gets a pointer and a length, with no terminating NUL after the text.
    adapter.on_message(bytes.get(), c.text.size());
    EXPECT_EQ(out, c.emitted);
    EXPECT_EQ(adapter.last_fault, c.fault);
    EXPECT_EQ(adapter.malformed_count, c.fault == DepthEventFault::None ? 0u : 1u);
    EXPECT_EQ(adapter.message_count, 1u);
}

// Sequence rules, traced: "u":160 gives seq160; with no unsigned integer "u" (missing, a string,
// or only "U") the sequence is the message count, 1 here. A fault in "b" gives BadBidLevel, one in
// "a" gives BadAskLevel, and broken JSON anywhere, even in an unused key such as "E", gives
// NotObject. A refused event emits nothing, even levels that came before the bad one.
const BinanceCase kBinanceCases[] = {
    {"DepthUpdateExample",
     R"({"e":"depthUpdate","E":123456789,"s":"BNBBTC","U":157,"u":160,"b":[["0.0024","10"]],"a":[["0.0026","100"]]})",
     {"B 240000 1000000000 seq160 ex1 bnbbtc t1", "S 260000 10000000000 seq160 ex1 bnbbtc t1"},
     DepthEventFault::None},
    {"WithoutUpdateIdTheMessageCountIsTheSequence",
     R"({"U":157,"b":[["1.5","2"]],"a":[]})",
     {"B 150000000 200000000 seq1 ex1 bnbbtc t1"}, DepthEventFault::None},
    {"UpdateIdThatIsNoUnsignedIntegerIsNotASequence",
     R"({"u":"42","a":[["3","4"]],"U":-1})",
     {"S 300000000 400000000 seq1 ex1 bnbbtc t1"}, DepthEventFault::None},
    {"EmptyBidArrayOnlyAsks",
     R"({"u":5,"b":[],"a":[["2","3"],["2.5","0.5"]]})",
     {"S 200000000 300000000 seq5 ex1 bnbbtc t1", "S 250000000 50000000 seq5 ex1 bnbbtc t1"},
     DepthEventFault::None},
    {"NoAskKeyOnlyBids",
     R"({"u":6,"b":[["2","3"]]})",
     {"B 200000000 300000000 seq6 ex1 bnbbtc t1"}, DepthEventFault::None},
    {"AKeyGivenTwiceCountsWithItsLastValue",
     R"({"u":1,"b":[["1","1"]],"u":2,"b":[["2","2"]]})",
     {"B 200000000 200000000 seq2 ex1 bnbbtc t1"}, DepthEventFault::None},
    {"DecimalsAreExactAndTruncatedPastTheEighthDigit",
     R"({"u":2,"a":[["0.29","0.000000019"]]})",
     {"S 29000000 1 seq2 ex1 bnbbtc t1"}, DepthEventFault::None},
    {"EscapedStrings",
     R"({"\u0075":3,"\u0062":[["\u0031.5","2"]]})",
     {"B 150000000 200000000 seq3 ex1 bnbbtc t1"}, DepthEventFault::None},
    // Refused whole: not one level of the event is applied.
    {"LevelCutOff", R"({"u":7,"b":[["1.0","2"],["1.1","3)", {}, DepthEventFault::BadBidLevel},
    {"LevelCutOffAfterItsPrice", R"({"u":7,"b":[["1.0")", {}, DepthEventFault::BadBidLevel},
    {"UnquotedNumbers", R"({"u":1,"b":[[1.5,2]],"a":[["3","4"]]})", {}, DepthEventFault::BadBidLevel},
    {"UnquotedNumbersBeforeStrings",  // the old scanner took later strings as the level
     R"({"u":1,"b":[[1.5,2],["7","8"]]})", {}, DepthEventFault::BadBidLevel},
    {"ThreeElementLevel", R"({"u":8,"b":[["1","2","x"]]})", {}, DepthEventFault::BadBidLevel},
    {"OneElementLevel", R"({"u":8,"a":[["1"]]})", {}, DepthEventFault::BadAskLevel},
    {"LevelNotAnArray", R"({"u":8,"a":["1","2"]})", {}, DepthEventFault::BadAskLevel},
    {"SideNotAnArray", R"({"u":8,"a":null})", {}, DepthEventFault::BadAskLevel},
    {"MalformedNumberText", R"({"u":9,"b":[["1","2"]],"a":[["abc","1"]]})", {}, DepthEventFault::BadAskLevel},
    {"NegativeQuantity", R"({"u":9,"b":[["1","-2"]]})", {}, DepthEventFault::BadBidLevel},
    {"ExponentText", R"({"u":2,"a":[["1e-2","1"]]})", {}, DepthEventFault::BadAskLevel},
    {"OutOfRangeText", R"({"u":3,"b":[["1e300","1"]]})", {}, DepthEventFault::BadBidLevel},
    {"NotJson", "not json", {}, DepthEventFault::NotObject},
    {"Empty", "", {}, DepthEventFault::NotObject},
    {"NotAnObject", R"([["1","2"]])", {}, DepthEventFault::NotObject},
    {"TrailingText", R"({"u":1,"b":[["1","2"]]} x)", {}, DepthEventFault::NotObject},
    {"UnterminatedObject", R"({"u":1,"b":[["1","2"]])", {}, DepthEventFault::NotObject},
    {"BadEscape", R"({"e":"\x","b":[["1","2"]]})", {}, DepthEventFault::NotObject},
    {"LoneSurrogate", R"({"e":"\ud800","b":[["1","2"]]})", {}, DepthEventFault::NotObject},
    {"ControlCharacterInString", "{\"e\":\"a\nb\",\"b\":[[\"1\",\"2\"]]}", {}, DepthEventFault::NotObject},
    {"BadNumber", R"({"E":01,"b":[["1","2"]]})", {}, DepthEventFault::NotObject},
    {"TooDeep", R"({"x":)" + std::string(100, '[') + std::string(100, ']') + "}", {}, DepthEventFault::NotObject},
};

// Each case is named by its name field, so every name in the table must differ and suit gtest's
// parameter naming.
INSTANTIATE_TEST_SUITE_P(BinanceAdapter, BinanceCases, testing::ValuesIn(kBinanceCases),
                         [](const testing::TestParamInfo<BinanceCase>& info) { return std::string(info.param.name); });

// The same event in several JSON spellings emits the same levels.
TEST(BinanceAdapterSpellings, WhiteSpaceKeyOrderAndExtraKeysDoNotMatter) {
    // The last spelling nests "b" and "u" inside "x" and hides "\"b\":[[" inside a string. Only
    // the top-level keys count, so neither may add a level. Trailing zeros, as in "9.50" or
    // "11.000000000", give the same units.
    const std::vector<std::string> spellings = {
        R"({"e":"depthUpdate","E":1,"s":"BTCUSDT","U":102,"u":102,"b":[["10.00000000","0.00000000"],["9.5","2"]],"a":[["11","1"]]})",
        "{\"U\": 102, \"u\": 102, \"b\": [[\"10.00000000\", \"0.00000000\"], [\"9.5\", \"2\"]], \"a\": [[\"11\", \"1\"]]}",
        "\n{ \"a\" : [ [ \"11\" , \"1\" ] ] ,\r\n\t\"b\" : [ [ \"10.00000000\" , \"0.00000000\" ] , [ \"9.5\" , \"2\" ] ] , "
        "\"u\" : 102 , \"U\" : 102 }\n",
        R"({"x":{"b":[["1","1"]],"u":1},"y":[1,-2.5e3,true,false,null,"\"b\":[["],"u":102,"b":[["10.0","0"],["9.50","2.0"]],"a":[["11.000000000","1"]],"z":{}})",
    };
    std::vector<std::vector<std::string>> books;
    for (const std::string& text : spellings) {
        SCOPED_TRACE(text);
        BinanceAdapter adapter;
        std::vector<std::string> out;
        collect(adapter, out);
        adapter.on_message(text.data(), text.size());
        EXPECT_EQ(adapter.last_fault, DepthEventFault::None);
        // Each side is emitted in the order its key appears, so the spelling with "a" first emits
        // the ask first. Sorting makes the spellings comparable.
        std::sort(out.begin(), out.end());  // sides in message order
        books.push_back(out);
    }
    // Sorted as text, "B 1000000000" comes before "B 950000000" because '1' sorts below '9'. A
    // quantity of "0.00000000" still emits a level, with quantity 0.
    const std::vector<std::string> expected = {"B 1000000000 0 seq102 ex1 bnbbtc t1",
                                               "B 950000000 200000000 seq102 ex1 bnbbtc t1",
                                               "S 1100000000 100000000 seq102 ex1 bnbbtc t1"};
    for (const auto& book : books) EXPECT_EQ(book, expected);
}

// Every text of the shared decimal table as a depth level's price and as its
// quantity: the exact units, or the event refused (negative values too).
TEST(BinanceAdapterDecimals, LevelsHoldTheExactUnitsOfTheTable) {
    for (const DecimalCase& c : decimalCases()) {
        SCOPED_TRACE("'" + c.text + "'");
        // The table gives no units for a text that must be refused; negative values are refused
        // here too, because a depth level takes no negative price or quantity.
        const bool accepted = c.units.has_value() && *c.units >= 0;
        for (const bool asPrice : {true, false}) {
            BinanceAdapter adapter;
            std::vector<std::string> out;
            collect(adapter, out);
            // The other element is "1", which renders as 100000000 units.
            const std::string level = asPrice ? "[\"" + c.text + "\",\"1\"]" : "[\"1\",\"" + c.text + "\"]";
            const std::string text = "{\"u\":1,\"a\":[" + level + "]}";
            adapter.on_message(text.data(), text.size());
            if (!accepted) {
                // The level sits in "a", so a refused text gives BadAskLevel in either position.
                EXPECT_EQ(adapter.last_fault, DepthEventFault::BadAskLevel);
                EXPECT_TRUE(out.empty());
                continue;
            }
            const std::string units = std::to_string(*c.units);
            EXPECT_EQ(out, std::vector<std::string>{asPrice ? "S " + units + " 100000000 seq1 ex1 bnbbtc t1"
                                                            : "S 100000000 " + units + " seq1 ex1 bnbbtc t1"});
        }
    }
}

// The second message has no "u", so its sequence is the message count at that point, 2. The empty
// third message is counted in message_count and in malformed_count. The first message has empty
// sides and emits nothing.
TEST(BinanceAdapterCount, GrowsPerMessageAndNumbersMessagesWithoutUpdateId) {
    BinanceAdapter adapter;
    std::vector<std::string> out;
    collect(adapter, out);
    const std::string withId = R"({"u":160,"b":[],"a":[]})";
    const std::string without = R"({"b":[["1","1"]]})";
    adapter.on_message(withId.data(), withId.size());
    adapter.on_message(without.data(), without.size());
    adapter.on_message("", 0);
    EXPECT_EQ(adapter.message_count, 3u);
    EXPECT_EQ(adapter.malformed_count, 1u);
    EXPECT_EQ(out, std::vector<std::string>{"B 100000000 100000000 seq2 ex1 bnbbtc t1"});
}

// No callback is set, so processing must still count the message without calling one.
TEST(BinanceAdapterCount, WithoutCallbackNothingIsCalled) {
    BinanceAdapter adapter;
    const std::string text = R"({"u":1,"b":[["1","1"]]})";
    adapter.on_message(text.data(), text.size());
    EXPECT_EQ(adapter.message_count, 1u);
}

// ---------------------------------------------------------------- Zerodha

struct Entry {
    // Stored big-endian on the wire: the quantity, then the price in hundredths. {7, 12345} means
    // quantity 7 at 123.45, which renders as 700000000 and 12345000000 units.
    int32_t quantity;
    int32_t hundredths;
};

void putBe32(std::string& bytes, std::size_t at, int32_t value) {
    // Going through uint32_t keeps the two's complement bits of a negative value, so -7 is written
    // as FF FF FF F9.
    const auto u = static_cast<uint32_t>(value);
    bytes[at] = static_cast<char>(u >> 24);
    bytes[at + 1] = static_cast<char>(u >> 16);
    bytes[at + 2] = static_cast<char>(u >> 8);
    bytes[at + 3] = static_cast<char>(u);
}

// A message of `length` bytes: header bytes 0x5A (never read), then the
// entries from byte 44, 12 bytes each, the last 4 of each 0x77 (never read).
std::string zerodhaMessage(std::size_t length, const std::vector<Entry>& entries) {
    std::string bytes(length, '\0');
    // The header gets a byte value that no test entry uses, so a header read as an entry would
    // show up in the output.
    for (std::size_t i = 0; i < 44 && i < length; ++i) bytes[i] = 0x5A;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = 44 + 12 * i;
        // An entry that does not fit whole is not written. With length 67, the entry at 44 ends at
        // 56 and is written; the entry at 56 would end at 68 and is dropped.
        if (at + 12 > length) break;
        putBe32(bytes, at, entries[i].quantity);
        putBe32(bytes, at + 4, entries[i].hundredths);
        // Bytes 8 to 11 of each entry are filled too, so that reading them as a quantity or price
        // would show.
        putBe32(bytes, at + 8, 0x77777777);
    }
    return bytes;
}

struct ZerodhaCase {
    const char* name;
    std::size_t length;
    std::vector<Entry> entries;  // in layout order from byte 44
    std::vector<std::string> emitted;
    // The adapter's expected message_count after this one message: 0 when it ignores the message.
    uint64_t count;
};

class ZerodhaCases : public testing::TestWithParam<ZerodhaCase> {};

TEST_P(ZerodhaCases, EmitsTheEntriesOfOneMessage) {
    const ZerodhaCase& c = GetParam();
    ZerodhaAdapter adapter;
    // A new ZerodhaAdapter already carries its exchange; the tests never set it.
    EXPECT_EQ(adapter.exchange, Exchange::Zerodha);
    std::vector<std::string> out;
    collect(adapter, out);
    const std::string bytes = zerodhaMessage(c.length, c.entries);
    adapter.on_message(bytes.data(), bytes.size());
    EXPECT_EQ(out, c.emitted);
    EXPECT_EQ(adapter.message_count, c.count);
}

// Entry i has quantity i and price 1000 + i hundredths, so every entry's values are distinct and
// easy to trace.
std::vector<Entry> numbered(int count) {
    std::vector<Entry> entries;
    for (int i = 1; i <= count; ++i) entries.push_back({i, 1000 + i});
    return entries;
}

std::vector<std::string> numberedMessages(int first, int last, const char* side) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) {
        // Hundredths times 1000000 gives the eight-place units. The arithmetic is done in int64_t
        // because a quantity of 44 gives 4400000000, which does not fit in 32 bits.
        out.push_back(std::string(side) + " " + std::to_string(int64_t{1000 + i} * 1000000) + " " +
                      std::to_string(int64_t{i} * 100000000) + " seq1 ex2 bnbbtc t1");
    }
    return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Levels per side are (length - 44) / 24, at most 20. The first half of the entries are bids and
// the second half asks. For 92 bytes, 48 / 24 = 2, so entries 1 and 2 are bids and 3 and 4 are
// asks. Below 68 bytes, nothing is emitted or counted. An entry is skipped only when both of its
// values are 0; {0, 500} still emits a price with quantity 0.
const ZerodhaCase kZerodhaCases[] = {
    {"ShorterThan68BytesIsIgnored", 67, {{7, 12345}, {1, 1}}, {}, 0},
    {"68BytesHoldOneLevelASide",
     68,
     {{7, 12345}, {2, 12346}},
     {"B 12345000000 700000000 seq1 ex2 bnbbtc t1", "S 12346000000 200000000 seq1 ex2 bnbbtc t1"},
     1},
    {"92BytesHoldTwoLevelsASide",
     92,
     numbered(4),
     concat(numberedMessages(1, 2, "B"), numberedMessages(3, 4, "S")),
     1},
    {"BytesShortOfAWholeLevelPairAreNotRead",
     91,  // (91 - 44) / 24 = 1: the entries at 68 and 80 lie past the asks
     numbered(3),
     {"B 1001000000 100000000 seq1 ex2 bnbbtc t1", "S 1002000000 200000000 seq1 ex2 bnbbtc t1"},
     1},
    {"AllZeroEntriesAreSkipped",
     92,
     {{0, 0}, {0, 500}, {0, 0}, {3, 0}},
     {"B 500000000 0 seq1 ex2 bnbbtc t1", "S 0 300000000 seq1 ex2 bnbbtc t1"},
     1},
    {"NegativeValuesKeepTheirSign",
     68,
     {{-7, -12345}, {0, 0}},
     {"B -12345000000 -699999999 seq1 ex2 bnbbtc t1"},
     1},
    {"LongMessagesHoldTwentyLevelsASide",
     44 + 504 + 48,  // entries past the 40th carry values that must not appear
     numbered(44),
     concat(numberedMessages(1, 20, "B"), numberedMessages(21, 40, "S")),
     1},
    {"At503PayloadBytesTheRuleStillDivides",
     44 + 503,  // 503 / 24 = 20 as well
     numbered(41),
     concat(numberedMessages(1, 20, "B"), numberedMessages(21, 40, "S")),
     1},
    {"At479PayloadBytesNineteenLevels",
     44 + 479,
     numbered(39),
     concat(numberedMessages(1, 19, "B"), numberedMessages(20, 38, "S")),
     1},
};

INSTANTIATE_TEST_SUITE_P(ZerodhaAdapter, ZerodhaCases, testing::ValuesIn(kZerodhaCases),
                         [](const testing::TestParamInfo<ZerodhaCase>& info) { return std::string(info.param.name); });

// The 67-byte message is not numbered, so the third call gets seq2, not seq3.
TEST(ZerodhaAdapterCount, EveryMessageOfAtLeast68BytesIsNumbered) {
    ZerodhaAdapter adapter;
    std::vector<std::string> out;
    collect(adapter, out);
    const std::string short_message = zerodhaMessage(67, {{1, 1}});
    const std::string message = zerodhaMessage(68, {{1, 1}});
    adapter.on_message(message.data(), message.size());
    adapter.on_message(short_message.data(), short_message.size());
    adapter.on_message(message.data(), message.size());
    EXPECT_EQ(adapter.message_count, 2u);
    ASSERT_EQ(out.size(), 2u);
    // Price 1 hundredth renders as 1000000 units.
    EXPECT_EQ(out[1], "B 1000000 100000000 seq2 ex2 bnbbtc t1");
}

// ---------------------------------------------------------------- handler

TEST(MarketDataHandlerKey, HashIsFnv1aOfTheSymbolMixedWithTheExchange) {
    // Computed outside the engine: 64-bit FNV-1a over the 24 symbol bytes,
    // then e ^ (h + 0x9e3779b9 + (e << 6) + (e >> 2)).
    const MarketDataHandler::KeyHash hash;
    // Books are keyed by exchange and symbol together, so the same symbol must hash differently on
    // each exchange.
    EXPECT_EQ(hash({Exchange::Binance, Symbol("btcusdt")}), std::size_t{0x85e001ea74f4a41cull});
    EXPECT_EQ(hash({Exchange::Zerodha, Symbol("btcusdt")}), std::size_t{0x85e001ea74f4a45full});
    EXPECT_EQ(hash({Exchange::Binance, Symbol("")}), std::size_t{0x81d23fd79e739cffull});
}

// The handler's view of one book as text: "bids ... | asks ...".
std::string depthOf(const Book::OrderBook& book) {
    // Asks up to 50 levels deep, best first, each as price x quantity (order count). A level
    // applied from a feed shows as one order.
    std::string out = "bids";
    for (const auto& l : book.bid_depth(50))
        out += " " + std::to_string(l.price) + "x" + std::to_string(l.quantity) + "(" + std::to_string(l.order_count) + ")";
    out += " | asks";
    for (const auto& l : book.ask_depth(50))
        out += " " + std::to_string(l.price) + "x" + std::to_string(l.quantity) + "(" + std::to_string(l.order_count) + ")";
    return out;
}

TEST(MarketDataHandlerBooks, BuiltOnFirstUseAndFoundByExchangeAndSymbol) {
    MarketDataHandler handler;
    const Symbol btc("btcusdt");
    // find_book never creates a book, whereas get_or_create_book returns the same book on every
    // call for the same key.
    EXPECT_EQ(handler.find_book(Exchange::Binance, btc), nullptr);
    Book::OrderBook* book = handler.get_or_create_book(Exchange::Binance, btc);
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(handler.get_or_create_book(Exchange::Binance, btc), book);
    EXPECT_EQ(handler.find_book(Exchange::Binance, btc), book);
    EXPECT_EQ(handler.find_book(Exchange::Zerodha, btc), nullptr);
    EXPECT_EQ(handler.find_book(Exchange::Binance, Symbol("ethusdt")), nullptr);
    EXPECT_EQ(book->symbol().view(), "btcusdt");
}

TEST(MarketDataHandlerFeed, WithoutAnAdapterNothingHappens) {
    MarketDataHandler handler;
    const Symbol btc("btcusdt");
    handler.get_or_create_book(Exchange::Binance, btc);
    const std::string text = R"({"u":1,"b":[["1","1"]]})";
    // With no adapter registered, feed drops the message, and the Zerodha call does not create a
    // book either.
    handler.feed(Exchange::Binance, btc, text.data(), text.size());
    handler.feed(Exchange::Zerodha, btc, text.data(), text.size());
    EXPECT_EQ(depthOf(*handler.find_book(Exchange::Binance, btc)), "bids | asks");
    EXPECT_EQ(handler.find_book(Exchange::Zerodha, btc), nullptr);
}

TEST(MarketDataHandlerFeed, DepthUpdatesReplaceAndRemoveLevels) {
    MarketDataHandler handler;
    const Symbol btc("btcusdt");
    auto adapter = std::make_unique<BinanceAdapter>();
    adapter->symbol = btc;
    // Registering builds the book for the adapter's exchange and this symbol, so find_book
    // succeeds before any message.
    handler.register_adapter(std::move(adapter), btc);
    Book::OrderBook* book = handler.find_book(Exchange::Binance, btc);
    ASSERT_NE(book, nullptr);

    // A level's quantity is replaced, not added to: 5 then 3 leaves 3. A quantity of 0 removes the
    // level, whether written "0" or "0.00000000".
    const std::string messages[] = {
        R"({"u":1,"b":[["100","5"],["99","2"]],"a":[["101","4"]]})",
        // The bid at 100 now totals 3; a crossing ask does not trade.
        R"({"u":2,"b":[["100","3"]],"a":[["99.5","1"]]})",
        // Level removals, one of a price the book never held.
        R"({"u":3,"b":[["99","0"],["50","0.00000000"]],"a":[["99.5","0"]]})",
    };
    const char* expected[] = {
        "bids 10000000000x500000000(1) 9900000000x200000000(1) | asks 10100000000x400000000(1)",
        "bids 10000000000x300000000(1) 9900000000x200000000(1) | asks 9950000000x100000000(1) 10100000000x400000000(1)",
        "bids 10000000000x300000000(1) | asks 10100000000x400000000(1)",
    };
    for (int i = 0; i < 3; ++i) {
        handler.feed(Exchange::Binance, btc, messages[i].data(), messages[i].size());
        EXPECT_EQ(depthOf(*book), expected[i]) << "after message " << i + 1;
    }
    EXPECT_EQ(book->counters().trade_count, 0u);
    // Two levels remain, bid 100 and ask 101, and each holds one pool slot, so removed levels must
    // give their slots back.
    EXPECT_EQ(book->free_slot_count(), Book::OrderBook::kPoolSize - 2);
}

TEST(MarketDataHandlerFeed, ZerodhaMessagesReachTheZerodhaBook) {
    MarketDataHandler handler;
    const Symbol sym("infy");
    auto adapter = std::make_unique<ZerodhaAdapter>();
    adapter->symbol = sym;
    handler.register_adapter(std::move(adapter), sym);
    // Quantity 2 at 124.00 becomes the ask 12400000000x200000000; the handler routes the message
    // by its Zerodha key.
    const std::string bytes = zerodhaMessage(68, {{7, 12345}, {2, 12400}});
    handler.feed(Exchange::Zerodha, sym, bytes.data(), bytes.size());
    ASSERT_NE(handler.find_book(Exchange::Zerodha, sym), nullptr);
    EXPECT_EQ(depthOf(*handler.find_book(Exchange::Zerodha, sym)),
              "bids 12345000000x700000000(1) | asks 12400000000x200000000(1)");
    EXPECT_EQ(handler.find_book(Exchange::Binance, sym), nullptr);
}

// Notes its own destruction.
class WatchedAdapter : public BinanceAdapter {
public:
    explicit WatchedAdapter(bool* destroyed) : destroyed(destroyed) {}
    // Writes through the pointer when the adapter is destroyed, so the test can see when the
    // handler releases it.
    ~WatchedAdapter() override { *destroyed = true; }
    bool* destroyed;
};

TEST(MarketDataHandlerAdapters, ASecondAdapterForTheSameKeyReplacesTheFirst) {
    MarketDataHandler handler;
    const Symbol btc("btcusdt");
    bool firstDestroyed = false, secondDestroyed = false;
    auto first = std::make_unique<WatchedAdapter>(&firstDestroyed);
    first->symbol = btc;
    handler.register_adapter(std::move(first), btc);
    Book::OrderBook* book = handler.find_book(Exchange::Binance, btc);

    auto second = std::make_unique<WatchedAdapter>(&secondDestroyed);
    // Kept because `second` is moved into the handler; it stays valid only while the handler still
    // owns the adapter.
    WatchedAdapter* secondView = second.get();
    second->symbol = btc;
    // Registering for a key that already has an adapter destroys the old one at once, while the
    // book stays in place.
    handler.register_adapter(std::move(second), btc);
    EXPECT_TRUE(firstDestroyed);
    EXPECT_FALSE(secondDestroyed);
    EXPECT_EQ(handler.find_book(Exchange::Binance, btc), book);  // the book stays

    const std::string text = R"({"u":4,"b":[["2","1"]]})";
    handler.feed(Exchange::Binance, btc, text.data(), text.size());
    // The message went to the replacement adapter, which counted it and applied its level.
    EXPECT_EQ(secondView->message_count, 1u);
    EXPECT_EQ(depthOf(*book), "bids 200000000x100000000(1) | asks");
}

TEST(MarketDataHandlerAdapters, ApplyDeltaWithoutABookDoesNothing) {
    MarketDataHandler handler;
    MarketDataMsg msg;
    msg.price = 100;
    msg.quantity = 5;
    msg.symbol = Symbol("btcusdt");
    // No book exists yet, and apply_delta does not create one.
    handler.apply_delta(msg);
    EXPECT_EQ(handler.find_book(Exchange::Binance, msg.symbol), nullptr);

    Book::OrderBook* book = handler.get_or_create_book(Exchange::Binance, msg.symbol);
    msg.exchange = Exchange::Zerodha;  // another key
    // A message for another exchange leaves this book unchanged even though the symbol matches.
    handler.apply_delta(msg);
    EXPECT_EQ(depthOf(*book), "bids | asks");
    msg.exchange = Exchange::Binance;
    handler.apply_delta(msg);
    // apply_delta takes the message's units as they are, so price 100 shows as 100. The message's
    // side was never set and it lands on the bids.
    EXPECT_EQ(depthOf(*book), "bids 100x5(1) | asks");
    // A negative quantity or a price not above 0 is refused by the book.
    msg.quantity = -1;
    handler.apply_delta(msg);
    msg.quantity = 5;
    msg.price = 0;
    handler.apply_delta(msg);
    // Both refused messages leave the level at 100 exactly as it was.
    EXPECT_EQ(depthOf(*book), "bids 100x5(1) | asks");
}

}  // namespace
