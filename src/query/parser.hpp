#pragma once
// The parser of one statement: its tokens, a position, and the current
// database read for this statement. parse() dispatches on the first tokens,
// runs the statement parser and its executor, and answers the result text.
// Statement parsers are split by family over parse_*.cpp.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/global.hpp"
#include "base/ast.hpp"
#include "query/token.hpp"
#include "query/token_stream.hpp"

class Parser {
public:
    // Over a list lexed already.
    explicit Parser(std::vector<Token*> tokens);
    // Over tokens `lexer` makes as the parser reaches them; the whole text is
    // checked for lexical errors first (TokenStream). The lexer outlives the
    // parser.
    explicit Parser(Lexer& lexer);

    // Consumes the next token if it has `kind`; otherwise throws
    // "Parse error: " + message and leaves the position unchanged. The text
    // is a view: a statement passes a dozen expects, and none of them may
    // build a string unless it fails.
    Token* expect(TokenType kind, std::string_view message);

    // Reads (or creates) the current-database file before every statement.
    void ensureCurrentDbFile(const std::string& path);

    // Dispatches one statement and answers its result text.
    std::string parse();

    // Relational statements and WHERE expressions (parse_relational.cpp,
    // parse_expression.cpp).
    std::unique_ptr<SelectStatement> parseSelectStatement();
    std::unique_ptr<InsertStatement> parseInsertStatement();
    std::unique_ptr<CreateStatement> parseCreateStatement();
    std::string parseUseStatement();
    // Parses under dbMutex, which it takes itself.
    std::unique_ptr<UpdateStatement> parseUpdateStatement() EXCLUDES(dbMutex);
    void parseDeleteStatement();
    std::unique_ptr<DropStatement> parseDropStatement();
    std::unique_ptr<Expression> parseLogical();
    std::unique_ptr<Expression> parseComparison();
    std::unique_ptr<Expression> parsePrimary();

    // MEMORY and STATISTICS (parse_memory_stats.cpp). parseGetMemoryStatement
    // answers the GET result text.
    void parseMemoryStatement();
    std::string parseGetMemoryStatement();
    std::unique_ptr<StatisticsStatement> parseStatisticsStatement();

    // Tick tables (parse_tick.cpp).
    std::unique_ptr<CreateStatement> parseHFTCreateStatement();
    std::unique_ptr<EnableStatement> parseEnableStatement();
    std::unique_ptr<LISTStatement> parseListStatement();
    // REPLAY TABLE ... INTO SYMBOL n [SPEED x] and STOP REPLAY ON SYMBOL n;
    // REPLAY, INTO's neighbours SPEED and STOP are plain words.
    std::unique_ptr<ReplayTableStatement> parseReplayTableStatement();
    std::unique_ptr<StopReplayStatement> parseStopReplayStatement();
    // Reading a slot back: FETCH TICKS / VALUES / FEED.
    std::unique_ptr<FetchTicksStatement> parseFetchTicksStatement();
    std::unique_ptr<FetchValuesStatement> parseFetchValuesStatement();
    std::unique_ptr<FetchFeedStatement> parseFetchFeedStatement();
    std::unique_ptr<FetchOrderBookStatement> parseFetchOrderBookStatement();
    // FETCH STREAMS [;] (parse_exchange.cpp); STREAMS is a plain word.
    void parseFetchStreamsStatement();

    // Indicators and strategies (parse_indicator.cpp).
    std::unique_ptr<AddHftIndicatorStatement> parseAddHftIndicatorStatement();
    std::unique_ptr<AddHftStrategyStatement> parseAddHftStrategyStatement();
    std::unique_ptr<AddIndicatorOnTableStatement> parseAddIndicatorOnTableStatement();
    std::unique_ptr<AddStrategyOnTableStatement> parseAddStrategystatement();
    std::unique_ptr<FetchIndicatorStatement> parseFetchIndicatorStatement();

    // Exchange and WebSocket statements (parse_exchange.cpp).
    std::unique_ptr<BinanceAPIKEYStatement> parse_binance_api_key_statement();
    std::unique_ptr<BinanceOrderBookStatement> parse_Binance_OrderBookStatement();
    std::unique_ptr<Binance_LIVE_OHLC_STATEMENT> parse_binance_live_ohlc_statement();
    std::unique_ptr<Binance_LIVE_Orders_Statement> parser_binance_live_orders_statements();
    std::unique_ptr<WebSocketCommand> parseWebSocketCommand();

    // Parentheses in a WHERE expression nest at most this deep. Each level
    // costs a few stack frames in the parser, so deeper text fails with
    // "Expression nested too deeply (limit 256)" rather than exhausting the
    // stack. A long chain of AND / OR terms is not nesting.
    static constexpr int kMaxExpressionNesting = 256;

    // Mutable: looking ahead may lex the next tokens.
    mutable TokenStream tokens;
    uint64_t current = 0;
    std::string currentDb;
    int expressionNesting = 0;  // parentheses open around the parser's position

    // Helpers shared by the statement parsers.
    // The token at current + offset, or nullptr past the end.
    Token* peek(size_t offset = 0) const;
    bool check(TokenType kind, size_t offset = 0) const;
    // Consumes and returns the next token (which must exist).
    Token* consume();
    void requireCurrentDb() const;  // raw "No database selected. Use USE <db_name>;"
};

// True for a statement whose text holds a secret (SET BINANCE API_KEY),
// judged by its first tokens (also those lexed before a lexical error).
bool statementCarriesSecret(std::span<const Token> tokens);

// Number conversions used by the statement parsers.
// 32-bit: leading digits as std::stoi reads them ("stoi" on failure / overflow).
int32_t toInt32(std::string_view text);
// 64-bit: leading digits as std::stoll reads them ("stoll" on failure / overflow).
int64_t toInt64(std::string_view text);
