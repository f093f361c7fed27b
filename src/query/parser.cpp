// The Parser object, the current-database refresh and the dispatcher.

#include "query/parser.hpp"
#include "query/messages.hpp"

#include <iostream>
#include <optional>
#include <stdexcept>

#include "catalog/current_db_file.hpp"
#include "exchange/exchange_statements.hpp"
#include "exchange/order_book_reader.hpp"
#include "exchange/stream_registry.hpp"
#include "index/statistics.hpp"
#include "query/envelope.hpp"
#include "storage/command_runner.hpp"
#include "storage/pager_handler.hpp"
#include "storage/select_query_handler.hpp"
#include "tick/batch_writer.hpp"
#include "tick/live_replay.hpp"
#include "tick/slot_reader.hpp"
#include "tick/tick_statements.hpp"
#include "ws/websocket_handler.hpp"

// The token list is moved into the stream, and the position starts at 0 from its member
// initializer.
Parser::Parser(std::vector<Token*> list) : tokens(std::move(list)) {}

Parser::Parser(Lexer& lexer) : tokens(lexer) {}

// Lookahead never moves current; past the end the stream gives nullptr, per its contract in the
// header.
Token* Parser::peek(size_t offset) const { return tokens.at(current + offset); }

// Null-safe: false past the end. This lets callers test a kind and then dereference peek() with
// the same offset.
bool Parser::check(TokenType kind, size_t offset) const {
    const Token* token = peek(offset);
    return token && token->type == kind;
}

// Returns the token at current and then advances, with no kind check; callers test with check()
// first or know the token from the dispatcher.
Token* Parser::consume() { return tokens.at(current++); }

// The position advances only on a match. The message is copied into a std::string only on failure,
// where parseError prefixes it.
Token* Parser::expect(TokenType kind, std::string_view message) {
    Token* token = tokens.at(current);
    if (token && token->type == kind) {
        ++current;
        return token;
    }
    throw std::runtime_error(QueryMessages::parseError(std::string(message)));
}

// currentDb is empty until ensureCurrentDbFile reads a name.
void Parser::requireCurrentDb() const {
    if (currentDb.empty()) throw std::runtime_error(QueryMessages::kNoDatabaseSelected);
}

// At least three tokens are required, and only the exact SET BINANCE API_KEY prefix matches; "set
// binance order_book" returns false.
bool statementCarriesSecret(std::span<const Token> tokens) {
    return tokens.size() >= 3 && tokens[0].type == SET && tokens[1].type == binance &&
           tokens[2].type == api_key;
}

// std::stoi needs a null-terminated string, hence the copy. It throws std::invalid_argument
// without leading digits and std::out_of_range on overflow; "3000000000" throws here but converts
// in toInt64.
int32_t toInt32(std::string_view text) { return std::stoi(std::string(text)); }
int64_t toInt64(std::string_view text) { return std::stoll(std::string(text)); }

// ---------------------------------------------------------------------------
// Current-database refresh: the file names the database of this statement.

void Parser::ensureCurrentDbFile(const std::string& path) {
    // When refresh gives no name, currentDb keeps the value from the previous statement.
    if (std::optional<std::string> name = CurrentDbFile::refresh(path)) currentDb = std::move(*name);
}

// ---------------------------------------------------------------------------
// Dispatcher.

namespace {

// Turns any std::exception thrown by the body into the error-envelope text; exceptions not derived
// from std::exception still propagate.
template <typename Body>
std::string withEnvelope(Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return errorEnvelope(e.what());
    }
}

}  // namespace

std::string Parser::parse() {
    // Built where a statement answers it: made up front, it cost every
    // statement (reads included) a string and the answer a copy of it.
    const auto success = [] { return std::string(kSuccessEnvelope); };
    // An empty statement throws out of parse() rather than answering an error envelope.
    const Token* first = peek();
    if (!first) throw std::runtime_error(std::string(kUnsupportedStatement));

    // Dispatch uses the first token's kind, then check(kind, n) lookahead to choose a sub-parser.
    // The branches without withEnvelope (CREATE HFT, SET BINANCE, FETCH INDICATOR, ADD
    // INDICATOR/STRATEGY, ENABLE STRATEGY, APPLY) let parse and handler exceptions leave parse()
    // instead.
    switch (first->type) {
        case SELECT:
            return withEnvelope([&] {
                auto statement = parseSelectStatement();
                return SelectQueryHandler::handle(statement);
            });
        case MEMORY:
            // MEMORY GET answers its own result text; every other MEMORY statement answers
            // success.
            if (check(GET, 1)) return withEnvelope([&] { return parseGetMemoryStatement(); });
            return withEnvelope([&] {
                parseMemoryStatement();
                return success();
            });
        case USE:
            return withEnvelope([&] {
                parseUseStatement();
                return success();
            });
        case INSERT:
            return withEnvelope([&] {
                parseInsertStatement();
                return success();
            });
        case CREATE:
            if (check(HFT_, 1)) {
                // Steps over CREATE, because parseHFTCreateStatement starts at the HFT word.
                ++current;
                parseHFTCreateStatement();
                return success();
            }
            return withEnvelope([&] {
                parseCreateStatement();
                return success();
            });
        case DELETE:
            return withEnvelope([&] {
                parseDeleteStatement();
                return success();
            });
        case UPDATE:
            return withEnvelope([&] {
                auto statement = parseUpdateStatement();
                CommandRunner::handleUpdate(statement);
                return success();
            });
        case SET:
            // Only BINANCE subcommands exist under SET; any other combination falls to the
            // kNoSuchCommand envelope, with no exception.
            if (check(binance, 1)) {
                if (check(api_key, 2)) {
                    auto statement = parse_binance_api_key_statement();
                    ExchangeHelper::update_api_keys("binance", statement->key);
                    return success();
                }
                if (check(order_book, 2)) {
                    auto statement = parse_Binance_OrderBookStatement();
                    BinanceExchangeHandler::handle_binance_order_book_parsing(statement);
                    return success();
                }
                if (check(data, 2)) {
                    // OHLC accepts both "data ohlc" and "data feed ohlc"; "data feed live" selects
                    // the order feed instead.
                    if (check(ohlc, 3) || (check(feed, 3) && check(ohlc, 4))) {
                        auto statement = parse_binance_live_ohlc_statement();
                        BinanceExchangeHandler::handle_binance_ohlc(statement);
                        return success();
                    }
                    if (check(feed, 3) && check(live, 4)) {
                        auto statement = parser_binance_live_orders_statements();
                        BinanceExchangeHandler::handle_binance_live_orders(statement);
                        return success();
                    }
                }
            }
            return errorEnvelope(kNoSuchCommand);
        case DROP:
            return withEnvelope([&] {
                parseDropStatement();
                return success();
            });
        case statistics:
            return withEnvelope([&] {
                auto statement = parseStatisticsStatement();
                return Statistics::ExecStatStat(statement);
            });
        // FETCH INDICATOR prints the symbol to stdout with no newline and answers the handler's
        // text unwrapped.
        case fetch:
            if (check(indicator, 1)) {
                auto statement = parseFetchIndicatorStatement();
                std::cout << "the symbol is " << statement->symbol;
                std::cout.flush();
                return IndicatorHandler::parsingFetchIndicatorStatement(statement);
            }
            // Reading a slot back; any other word fails in these parsers.
            return withEnvelope([&]() -> std::string {
                if (check(VALUES, 1)) return TickReader::fetchValues(parseFetchValuesStatement());
                if (check(feed, 1)) {
                    parseFetchFeedStatement();
                    return TickReader::fetchFeed();
                }
                if (check(order_book, 1)) return OrderBookReader::fetchOrderBook(parseFetchOrderBookStatement());
                // check(IDENTIFIER, 1) is tested first, so peek(1) is non-null when its value is
                // read.
                if (check(IDENTIFIER, 1) && peek(1)->value == "streams") {
                    parseFetchStreamsStatement();
                    return ExchangeStreams::fetchStreams();
                }
                return TickReader::fetchTicks(parseFetchTicksStatement());
            });
        case ADD:
            // Under ADD, INDICATOR and STRATEGY are tested first; any other second word goes to
            // parseAddHftIndicatorStatement.
            if (check(indicator, 1)) {
                auto statement = parseAddIndicatorOnTableStatement();
                statement->print();
                IndicatorHandler::parsingAddIndicator(statement);
                return success();
            }
            if (check(strategy, 1)) {
                auto statement = parseAddHftStrategyStatement();
                StrategyHandler::parseStrategy(statement);
                return success();
            }
            return withEnvelope([&] {
                auto statement = parseAddHftIndicatorStatement();
                std::cout << " the file path is " << statement->filePath << '\n';
                std::cout.flush();
                IndicatorHandler::parseIndicators(statement);
                return success();
            });
        case list:
            // The LIST answer is the listing text itself.
            return withEnvelope([&] { return parseListStatement()->listing; });
        case enable:
            // ENABLE STRATEGY goes to the strategy parser; anything else is parsed as ENABLE BATCH
            // WRITING.
            if (check(strategy, 1)) {
                auto statement = parseAddStrategystatement();
                statement->print();
                StrategyHandler::parsingAddStrategy(statement);
                return success();
            }
            return withEnvelope([&] {
                auto statement = parseEnableStatement();
                std::cout << "the ticks is " << statement->ticks << " and tableName is "
                          << statement->tableName;
                std::cout.flush();
                BatchWriter::parseEnableBatchStatement(statement);
                return success();
            });
        case apply: {
            auto statement = parseWebSocketCommand();
            WebSocketHandler::handleWebsocket(statement);
            return success();
        }
        case IDENTIFIER:
            // REPLAY and STOP are plain words, so no name made of them stops
            // lexing as a name.
            if (first->value == "replay")
                return withEnvelope([&] {
                    // The temporary statement lives until the end of this full expression, so
                    // start sees a valid reference for the duration of the call.
                    LiveReplay::start(*parseReplayTableStatement());
                    return success();
                });
            // "stop" not followed by "replay" falls through to the unsupported-statement throw
            // below.
            if (first->value == "stop" && check(IDENTIFIER, 1) && peek(1)->value == "replay")
                return withEnvelope([&] {
                    LiveReplay::stop(*parseStopReplayStatement());
                    return success();
                });
            // Thrown out of parse(), not turned into an envelope, as is the default case.
            throw std::runtime_error(std::string(kUnsupportedStatement));
        default:
            throw std::runtime_error(std::string(kUnsupportedStatement));
    }
}
