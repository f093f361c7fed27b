// Tick-table statements: CREATE HFT TABLE, ENABLE BATCH WRITING,
// LIST STRATEGY, FETCH TICKS / VALUES / FEED, REPLAY TABLE and STOP REPLAY.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include "query/messages.hpp"
#include "query/parser.hpp"
#include "storage/command_runner.hpp"
#include "tick/messages.hpp"
#include "tick/tick_statements.hpp"

namespace {

// Symbol slots are numbered 0..99; the lexer never yields a negative number,
// so only the upper bound needs checking.
constexpr int32_t kHighestSymbol = 99;

// How an aggregate word of the AGGREGATES clause reads its numbers: the
// messages of the window, column index and (count kinds only) threshold.
struct AggregateGrammar {
    // Error text handed to expect when the word is not followed by a NUMBER giving the window.
    const char* windowMessage;
    // Error text for a missing column index; plain kinds share kColumnAfterTime and the _N kinds
    // share kColumnAfterN.
    const char* columnMessage;
    const char* thresholdMessage;  // nullptr: the aggregate takes no threshold
};

// Maps a token kind to the reading rule of its aggregate word, or nullptr for any kind outside the
// ten aggregate kinds, which parseHFTCreateStatement reports as an unexpected word. The returned
// pointer is to a function-local static, so it stays valid for the rest of the program.
const AggregateGrammar* aggregateGrammar(TokenType kind) {
    using namespace QueryMessages;
    // Each grammar is built once, on the first call; only COUNT and COUNT_N below carry a
    // threshold message.
    static const AggregateGrammar mean{kMeanWindow, kColumnAfterTime, nullptr};
    static const AggregateGrammar meanN{kMeanNWindow, kColumnAfterN, nullptr};
    static const AggregateGrammar max{kMaxWindow, kColumnAfterTime, nullptr};
    static const AggregateGrammar maxN{kMaxNWindow, kColumnAfterN, nullptr};
    static const AggregateGrammar min{kMinWindow, kColumnAfterTime, nullptr};
    static const AggregateGrammar minN{kMinNWindow, kColumnAfterN, nullptr};
    static const AggregateGrammar count{kCountWindow, kColumnAfterTime, kCountThreshold};
    static const AggregateGrammar countN{kCountNWindow, kColumnAfterN, kCountNThreshold};
    static const AggregateGrammar stddev{kStddevWindow, kColumnAfterTime, nullptr};
    static const AggregateGrammar stddevN{kStddevNWindow, kColumnAfterN, nullptr};
    switch (kind) {
        case MEAN: return &mean;
        case MEAN_N: return &meanN;
        case MAX: return &max;
        case MAX_N: return &maxN;
        case MIN: return &min;
        case MIN_N: return &minN;
        case COUNT: return &count;
        case COUNT_N: return &countN;
        case STDDEV: return &stddev;
        case STDDEV_N: return &stddevN;
        default: return nullptr;
    }
}

// FETCH TICKS and FETCH VALUES: "FROM HFT SYMBOL n".
int64_t parseSlotNumber(Parser& parser) {
    // The three fixed words must come in this order, each failing with its own message. The slot
    // number is returned as read and is not compared with kHighestSymbol here, unlike CREATE HFT
    // TABLE.
    parser.expect(FROM, QueryMessages::kExpectTokenFrom);
    parser.expect(HFT_, QueryMessages::kFetchExpectHft);
    parser.expect(SYMBOL, QueryMessages::kExpectTokenSymbol);
    // toInt64 goes through std::stoll, so a number beyond the 64-bit range throws
    // std::out_of_range instead of a parse error.
    return toInt64(parser.expect(NUMBER, QueryMessages::kFetchSymbolNotANumber)->value);
}

// LIMIT k, when present. LIMIT is a plain word of the language, not a keyword.
void parseOptionalLimit(Parser& parser, int64_t& limit) {
    // check(IDENTIFIER) runs first, so peek() is known to be non-null before ->value is read;
    // words arrive lower-cased, so LIMIT in any case matches.
    if (parser.check(IDENTIFIER) && parser.peek()->value == "limit") {
        parser.consume();
        // Without a LIMIT word, limit keeps whatever value the statement was constructed with.
        limit = toInt64(parser.expect(NUMBER, QueryMessages::kFetchLimitNotANumber)->value);
    }
}

// The reading statements end with an optional semicolon and nothing else.
void expectStatementEnd(Parser& parser) {
    // Running past the last token (null peek) and END_OF_FILE both count as the end. For example,
    // "fetch ticks from hft symbol 3 limit 10; x" throws on x.
    if (parser.check(SEMICOLON)) parser.consume();
    if (parser.peek() && !parser.check(END_OF_FILE))
        throw std::runtime_error(QueryMessages::parseError(QueryMessages::kFetchTrailingText));
}

}  // namespace

// Starts at the word hft: the dispatcher has already stepped over CREATE.
std::unique_ptr<CreateStatement> Parser::parseHFTCreateStatement() {
    // Checked before any token is read, so with no database selected the statement fails before
    // its syntax is examined.
    requireCurrentDb();
    auto statement = std::make_unique<CreateStatement>();

    // The dispatcher has advanced current past CREATE, so the first token here must be HFT.
    expect(HFT_, QueryMessages::kExpectedHftKeyword);
    expect(TABLE, QueryMessages::kExpectedTableKeyword);
    statement->name = expect(IDENTIFIER, QueryMessages::kExpectedTableName)->value;
    expect(OPEN_PAREN, QueryMessages::kExpectedOpenParenAfterTableName);

    // An empty list "()" gives a table with zero columns; running out of tokens inside the list
    // fails at the column-name expect.
    while (!check(CLOSE_PAREN)) {
        ColumnDefinition column;
        column.name = expect(IDENTIFIER, QueryMessages::kExpectedColumnName)->value;
        // The type is the text of the DOUBLE token itself, so every column's type string is the
        // lower-cased keyword.
        column.type = expect(DOUBLE, QueryMessages::kOnlyDouble)->value;
        expect(PRECISION, QueryMessages::kExpectedPrecision);
        // toInt32 throws for text beyond the 32-bit range; within it, 70000 becomes 70000 - 65536
        // = 4464 on the cast below.
        const std::string_view bits = expect(NUMBER, QueryMessages::kExpectedPrecisionBits)->value;
        // Precision is stored as a 16-bit quantity; larger values wrap.
        column.precision = static_cast<int16_t>(toInt32(bits));
        statement->columns.push_back(std::move(column));

        // After a comma the loop condition is tested again, so a comma directly before the closing
        // parenthesis is accepted.
        if (check(COMMA)) {
            consume();
            continue;
        }
        // This message is thrown raw, without the "Parse error: " prefix that expect adds.
        if (!check(CLOSE_PAREN)) throw std::runtime_error(QueryMessages::kExpectedColumnListSeparator);
    }
    consume();  // the closing parenthesis

    expect(SYMBOL, QueryMessages::kExpectedSymbolKeyword);
    // The slot must fit the 0..99 table; 100 throws the symbol-too-high message, while text beyond
    // the 32-bit range throws from std::stoi first.
    statement->symbol = toInt32(expect(NUMBER, QueryMessages::kSymbolNotANumber)->value);
    if (statement->symbol > kHighestSymbol)
        throw std::runtime_error(TickMessages::symbolTooHigh(kHighestSymbol));

    // The column list and symbol are printed before AGGREGATES and TOP are parsed, so the echo
    // appears even when the rest of the statement later fails.
    for (const ColumnDefinition& column : statement->columns)
        std::cout << column.name << ' ' << column.type << ' ' << column.precision << '\n';
    std::cout << QueryMessages::kSymbolEcho << statement->symbol << '\n';
    std::cout.flush();

    // The AGGREGATES clause is optional; without it, statement->aggregates stays empty.
    if (check(AGGREGATES)) {
        consume();
        expect(OPEN_PAREN, QueryMessages::kExpectedOpenParenAfterAggregates);
        while (true) {
            if (check(CLOSE_PAREN)) {
                consume();
                break;
            }
            // Past the end peek() is null, which counts as an unexpected word. Entries are
            // separated only by whitespace, so a comma between them is also rejected.
            const Token* word = peek();
            const AggregateGrammar* grammar = word ? aggregateGrammar(word->type) : nullptr;
            if (!grammar) throw std::runtime_error(QueryMessages::kUnexpectedAggregateWord);
            // The word is consumed only after it is known to be an aggregate, so the error leaves
            // the position on the offending token.
            consume();

            // For example, "count 60 2 5" gives window 60, column index 2 and threshold 5, and
            // "mean 60 2" gives window 60 and column index 2.
            Aggregates entry;
            entry.name = word->value;
            entry.window = toInt32(expect(NUMBER, grammar->windowMessage)->value);
            entry.columnIndex = toInt32(expect(NUMBER, grammar->columnMessage)->value);
            // The other eight kinds leave threshold at its default.
            if (grammar->thresholdMessage)
                entry.threshold = toInt32(expect(NUMBER, grammar->thresholdMessage)->value);
            statement->aggregates.push_back(std::move(entry));
        }
    }

    // A semicolon ends the statement without TOP and is left in place.
    if (!check(SEMICOLON)) {
        // Anything other than a semicolon or TOP here, including the end of input, throws; nothing
        // after TOP is read.
        expect(TOP, QueryMessages::kExpectedTop);
        statement->top = true;
    }

    // The parsed statement is handed to TickTables before it is returned; the dispatcher ignores
    // the returned pointer.
    TickTables::generateHFTCreateStatement(statement);
    return statement;
}

// Unlike CREATE HFT TABLE, this statement does not call requireCurrentDb. The words ENABLE BATCH
// WRITING ON TABLE must appear in this fixed order.
std::unique_ptr<EnableStatement> Parser::parseEnableStatement() {
    auto statement = std::make_unique<EnableStatement>();
    expect(enable, QueryMessages::kExpectTokenEnable);
    expect(batch, QueryMessages::kExpectTokenBatch);
    expect(writing, QueryMessages::kExpectTokenWriting);
    expect(on, QueryMessages::kExpectTokenOn);
    expect(TABLE, QueryMessages::kExpectTokenTable);
    // A quoted name, so the table's case survives the lexer.
    statement->tableName = expect(STRING, QueryMessages::kBatchTableNotAString)->value;
    expect(TICKS, QueryMessages::kBatchExpectTicks);
    // Read through std::stoll, so a tick count beyond the 64-bit range throws std::out_of_range.
    statement->ticks = toInt64(expect(NUMBER, QueryMessages::kBatchTicksNotANumber)->value);
    // WITH and TIMESTAMPS are plain words, not keywords, so no table or
    // column that has one of them as its name stops lexing as a name. Any
    // other text after TICKS n is left unread, as it always was.
    if (check(IDENTIFIER) && peek()->value == "with") {
        consume();
        // Once WITH is seen, TIMESTAMPS is required, and a missing one throws a parse error.
        // Checking IDENTIFIER first keeps peek() non-null.
        if (!check(IDENTIFIER) || peek()->value != "timestamps")
            throw std::runtime_error(QueryMessages::parseError(QueryMessages::kBatchExpectTimestamps));
        consume();
        statement->timestamps = true;
    }
    return statement;
}

std::unique_ptr<LISTStatement> Parser::parseListStatement() {
    auto statement = std::make_unique<LISTStatement>();
    expect(list, QueryMessages::kExpectListKeyword);
    // Both branches throw; "LIST TABLE" only steps over TABLE before raising the same error.
    if (!check(strategy)) {
        if (check(TABLE)) consume();
        throw std::runtime_error(QueryMessages::kListWhat);
    }
    consume();

    // These escape sequences go into the listing text itself, around every name and path, so
    // whoever receives the answer receives them too.
    static constexpr const char* kGreen = "\x1b[1;32m";
    static constexpr const char* kReset = "\x1b[0m";
    std::string listing;
    // One line per registered indicator, in the map's iteration order; with no indicators the
    // listing is empty.
    for (const auto& [name, definition] : HFT::InitalStorage::Indicators) {
        listing += "indicator ";
        listing += kGreen;
        listing += name;
        listing += kReset;
        listing += " file path is ";
        listing += kGreen;
        listing += definition.path;
        listing += kReset;
        listing += '\n';
    }
    // Unlike the FETCH statements, the semicolon is required here, and nothing after it is
    // checked. The listing is already built, so a missing semicolon discards it.
    expect(SEMICOLON, QueryMessages::kListExpectSemiColon);
    // The dispatcher answers with this text directly, not with the success envelope.
    statement->listing = std::move(listing);
    return statement;
}

// Reads "FETCH TICKS FROM HFT SYMBOL n [LIMIT k] [;]". For example, "fetch ticks from hft symbol 4
// limit 100;" gives symbol 4 and limit 100.
std::unique_ptr<FetchTicksStatement> Parser::parseFetchTicksStatement() {
    auto statement = std::make_unique<FetchTicksStatement>();
    expect(fetch, QueryMessages::kExpectTokenFetch);
    expect(TICKS, QueryMessages::kFetchWhat);
    statement->symbol = parseSlotNumber(*this);
    parseOptionalLimit(*this, statement->limit);
    expectStatementEnd(*this);
    return statement;
}

// Same shape as FETCH TICKS, with the order_book word in place of TICKS.
std::unique_ptr<FetchOrderBookStatement> Parser::parseFetchOrderBookStatement() {
    auto statement = std::make_unique<FetchOrderBookStatement>();
    expect(fetch, QueryMessages::kExpectTokenFetch);
    expect(order_book, QueryMessages::kFetchWhat);
    statement->symbol = parseSlotNumber(*this);
    parseOptionalLimit(*this, statement->limit);
    expectStatementEnd(*this);
    return statement;
}

// No LIMIT is read here, so "limit 5" after the slot number fails as trailing text.
std::unique_ptr<FetchValuesStatement> Parser::parseFetchValuesStatement() {
    auto statement = std::make_unique<FetchValuesStatement>();
    expect(fetch, QueryMessages::kExpectTokenFetch);
    expect(VALUES, QueryMessages::kFetchWhat);
    statement->symbol = parseSlotNumber(*this);
    expectStatementEnd(*this);
    return statement;
}

// FETCH FEED names no slot: only the two words and an optional semicolon.
std::unique_ptr<FetchFeedStatement> Parser::parseFetchFeedStatement() {
    auto statement = std::make_unique<FetchFeedStatement>();
    expect(fetch, QueryMessages::kExpectTokenFetch);
    expect(feed, QueryMessages::kFetchWhat);
    expectStatementEnd(*this);
    return statement;
}

std::unique_ptr<ReplayTableStatement> Parser::parseReplayTableStatement() {
    auto statement = std::make_unique<ReplayTableStatement>();
    // Not checked here, because the dispatcher calls this only after seeing the word replay.
    consume();  // replay: the dispatcher chose this parser by it
    expect(TABLE, QueryMessages::kReplayExpectTable);
    // A bare name arrives lower-cased, while a quoted name keeps its case.
    if (!check(IDENTIFIER) && !check(STRING))
        throw std::runtime_error(QueryMessages::parseError(QueryMessages::kReplayTableName));
    statement->tableName = consume()->value;
    expect(INTO, QueryMessages::kReplayExpectInto);
    expect(SYMBOL, QueryMessages::kReplayExpectSymbol);
    // The slot number is taken as read and not compared with kHighestSymbol.
    statement->symbol = toInt64(expect(NUMBER, QueryMessages::kReplaySymbolNotANumber)->value);
    if (check(IDENTIFIER) && peek()->value == "speed") {
        consume();
        // The lexer's NUMBER text is converted with std::from_chars, which reads it independently
        // of the locale.
        const std::string_view text = expect(NUMBER, QueryMessages::kReplaySpeedNotANumber)->value;
        double speed = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), speed);
        // The whole text must convert and be finite, so "2.5" gives 2.5, and text the conversion
        // stops short of throws. Zero passes these checks.
        if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(speed))
            throw std::runtime_error(QueryMessages::parseError(QueryMessages::kReplaySpeedNotANumber));
        statement->speed = speed;
        // This flag marks an explicit SPEED, so the replay can tell a given value from the
        // default.
        statement->speedGiven = true;
    }
    // Like the reading statements: an optional semicolon, then nothing.
    if (check(SEMICOLON)) consume();
    if (peek() && !check(END_OF_FILE))
        throw std::runtime_error(QueryMessages::parseError(QueryMessages::kReplayTrailingText));
    return statement;
}

std::unique_ptr<StopReplayStatement> Parser::parseStopReplayStatement() {
    auto statement = std::make_unique<StopReplayStatement>();
    // The dispatcher has already matched "stop replay", so the check below always passes when
    // parse() is the caller.
    consume();  // stop
    if (!check(IDENTIFIER) || peek()->value != "replay")
        throw std::runtime_error(QueryMessages::parseError(QueryMessages::kStopExpectReplay));
    consume();
    expect(on, QueryMessages::kStopExpectOn);
    expect(SYMBOL, QueryMessages::kStopExpectSymbol);
    // Shares REPLAY's not-a-number message.
    statement->symbol = toInt64(expect(NUMBER, QueryMessages::kReplaySymbolNotANumber)->value);
    // Optional semicolon, then only the end of input is accepted, as in REPLAY.
    if (check(SEMICOLON)) consume();
    if (peek() && !check(END_OF_FILE))
        throw std::runtime_error(QueryMessages::parseError(QueryMessages::kStopTrailingText));
    return statement;
}
