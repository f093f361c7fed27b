/*
 * Holds only constant texts and small inline builders; nothing here keeps state, prints or throws.
 * The lexer raises unterminatedString, parsingError and unexpectedCharacter, and the last of these
 * extends parsingError's text, so both begin alike. The AST print methods write the echo pieces
 * one after another, and envelope.hpp re-exports the two dispatcher texts unqualified.
 */
#pragma once
// The query layer's message texts: the lexer's errors, the dispatcher's
// failures, the texts the statement parsers pass to Parser::expect (which
// puts "Parse error: " in front) or raise themselves, and the lines they
// echo to standard output. Every text is part of the interface, kept byte
// for byte: odd spacing, trailing line feeds and misspellings included.
//
// A text several statements share is defined once, in the first group; the
// texts of one statement are grouped under it.

#include <string>

namespace QueryMessages {

// ---------------------------------------------------------------------------
// Lexer.
inline std::string unterminatedString(int line) { return "Unterminated string at line " + std::to_string(line); }
inline std::string parsingError(int line, int column) {
    return "Parsing error at line " + std::to_string(line) + " at character " + std::to_string(column);
}
inline std::string unexpectedCharacter(int line, int column, char character) {
    return parsingError(line, column) + " - unexpected character: " + std::string(1, character);
}

// ---------------------------------------------------------------------------
// Dispatcher.
inline constexpr const char* kUnsupportedStatement =
    "Unsupported SQL statement or missing statement type (CREATE, INSERT, SELECT, DROP, USE, MEMORY)";
inline constexpr const char* kNoSuchCommand = "no such command exist";

// ---------------------------------------------------------------------------
// WHERE expressions.
inline constexpr const char* kUnexpectedTokenInExpression = "Unexpected token in expression";
// Passed to Parser::expect, it would read "Parse error: Expected ')'", with the prefix coming from
// parseError below.
inline constexpr const char* kExpectedCloseParen = "Expected ')'";

// expressionNestedTooDeeply(64) gives "Expression nested too deeply (limit 64)"; the number is
// only printed, and nothing here enforces it.
inline std::string expressionNestedTooDeeply(int limit) {
    return "Expression nested too deeply (limit " + std::to_string(limit) + ")";
}

// ---------------------------------------------------------------------------
// Shared by several statements.
inline constexpr const char* kExpectedTableName = "Expected table name";
// Each text in this group serves several statements below, so changing one changes the errors of
// all of them.
inline constexpr const char* kExpectedColumnName = "Expected column name";
// FROM reaches the parser as the FROM keyword whatever its case, since the lexer matches keywords
// without regard to case.
inline constexpr const char* kExpectedFromKeyword = "Expected FROM keyword";
inline constexpr const char* kExpectedOpenParenAfterTableName = "Expected '(' after table name";
inline constexpr const char* kExpectedColumnListSeparator = "Expected ',' or ')' in column list";
inline constexpr const char* kExpectedMemoryKeyword = "Expected MEMORY keyword";
// "KEY=" lexes as KEY then EQUAL, but "KEY==" gives one DOUBLE_EQUAL token, not EQUAL.
inline constexpr const char* kExpectedEqualsAfterKey = "Expected '=' after KEY";
// The tick, indicator, strategy, exchange and WebSocket statements.
inline constexpr const char* kExpectTokenSet = "expect token type set";
// Each text in this run is "expect token type " plus one word, with no trailing space or line
// feed.
inline constexpr const char* kExpectTokenBinance = "expect token type binance";
inline constexpr const char* kExpectTokenData = "expect token type data";
inline constexpr const char* kExpectTokenFeed = "expect token type feed";
inline constexpr const char* kExpectTokenOn = "expect token type on";
inline constexpr const char* kExpectTokenSymbol = "expect token type symbol";
inline constexpr const char* kExpectTokenNumber = "expect token type number";
inline constexpr const char* kExpectTokenStrategy = "expect token type strategy";
inline constexpr const char* kExpectTokenFrom = "expect token type from";
inline constexpr const char* kExpectTokenFile = "expect token type file";
inline constexpr const char* kExpectTokenEnable = "expect token type enable";
inline constexpr const char* kExpectTokenSemiColon = "expect token type semi colon";

// ---------------------------------------------------------------------------
// SELECT.
inline constexpr const char* kExpectedSelectKeyword = "Expected SELECT keyword";
// LIMIT is not in the lexer's keyword table, so it reaches the parser as an IDENTIFIER whose value
// is "limit" in any case.
inline constexpr const char* kExpectedLimitNumber = "Expected number after LIMIT";

// INSERT.
inline constexpr const char* kExpectedInsert = "Expected 'INSERT'";
inline constexpr const char* kExpectedInto = "Expected 'INTO'";
inline constexpr const char* kExpectedOpenParenBeforeColumns = "Expected '(' before column list";
inline constexpr const char* kExpectedCloseParenAfterColumns = "Expected ')' after column list";
inline constexpr const char* kExpectedValues = "Expected 'VALUES'";
inline constexpr const char* kExpectedOpenParenBeforeValues = "Expected '(' before values";
// A quote of either kind makes a STRING and digits make a NUMBER; "-5" is a MINUS token followed
// by NUMBER "5", never one number.
inline constexpr const char* kExpectedInsertValue = "Expected a STRING in quotes or a NUMBER";
inline constexpr const char* kExpectedCloseParenAfterValues = "Expected ')' after values";
inline constexpr const char* kExpectedSemicolonAtEnd = "Expected ';' at end";
// The two literals join into one line: "primary " keeps its trailing space, so the text reads
// "...primary key column" with no line feed.
inline constexpr const char* kColumnValueCountMismatch =
    "Number of columns and values do not match make sure you does not pass the primary "
    "key column";

// CREATE TABLE and CREATE DATABASE.
inline constexpr const char* kExpectedCreateKeyword = "Expected CREATE keyword";
// Already carries the "Parse error: " prefix inside its own text.
inline constexpr const char* kExpectedColumnType = "Parse error: Expected column type (int or varchar)";
// The lexer makes "10.5" one NUMBER token just as it does "10", so a size token's text can hold a
// decimal point.
inline constexpr const char* kExpectedVarcharSize = "Expected size in VARCHAR()";
inline constexpr const char* kExpectedCloseParenAfterVarcharSize = "Expected ')' after VARCHAR size";
inline constexpr const char* kExpectedNullAfterNot = "Expected NULL after NOT";
inline constexpr const char* kExpectedKeyAfterPrimary = "Expected KEY after PRIMARY";
inline constexpr const char* kExpectedDatabaseName = "Expected database name";
// TABLE and DATABASE are both lexer keywords, so either arrives with its own token type whatever
// its case.
inline constexpr const char* kExpectedTableOrDatabase = "Expected TABLE or DATABASE keyword";

// USE.
inline constexpr const char* kExpectedUseKeyword = "Expected USE keyword";
inline constexpr const char* kExpectedDatabaseNameAfterUse = "Expected database name after USE";
inline constexpr const char* kExpectedSemicolonAfterUse = "Expected ';' after USE statement";

// UPDATE.
inline constexpr const char* kExpectedUpdateKeyword = "Expected UPDATE keyword";
inline constexpr const char* kExpectedSetKeyword = "Expected SET keyword";
inline constexpr const char* kExpectedEqualsInSet = "Expected '=' in SET clause";
inline constexpr const char* kInvalidSetValue = "Invalid value in UPDATE SET clause";
inline constexpr const char* kExpectedSemicolonAfterUpdate = "Expected ';' after UPDATE statement";
inline constexpr const char* kUpdateWithoutWhere = "UPDATE without WHERE is not allowed";

// DELETE.
inline constexpr const char* kExpectedDeleteKeyword = "Expected DELETE keyword";
inline constexpr const char* kExpectedSemicolonAfterDelete = "Expected ';' after DELETE statement";

// DROP.
inline constexpr const char* kExpectedDropKeyword = "Expected drop keyword";
// Ends in a line feed that is part of the text, so wherever the text is shown, the break is shown
// too.
inline constexpr const char* kNotAnIdentifier = "not a identifier\n";
// Ends with a space that is part of the text.
inline constexpr const char* kDropNeitherTableNorDatabase = "error in drop ";

// ---------------------------------------------------------------------------
// MEMORY (SET).
inline constexpr const char* kExpectedKeyOperand = "Expected identifier or string after KEY=";
// "value" is not a keyword (only "values" is), so VALUE reaches the parser as an IDENTIFIER with
// the value "value".
inline constexpr const char* kExpectedEqualsAfterValue = "Expected '=' after VALUE";
inline constexpr const char* kExpectedValueOperand = "Expected identifier or string after VALUE=";
inline constexpr const char* kExpectedEqualsAfterTtl = "Expected '=' after TTL";
// "TTL=30" lexes as TTL, EQUAL and NUMBER "30"; "TTL=1.5" gives NUMBER "1.5" as one token.
inline constexpr const char* kExpectedTtlNumber = "Expected number after TTL=";
inline constexpr const char* kMemoryMissingKey = "MEMORY command missing KEY";
inline constexpr const char* kMemoryMissingValue = "MEMORY command missing VALUE";

// The kind is appended as given: with a name such as typeToString returns, "COMMA" yields
// "Unexpected token in MEMORY statement: COMMA".
inline std::string unexpectedMemoryToken(const std::string& kind) {
    return "Unexpected token in MEMORY statement: " + kind;
}

// MEMORY GET.
inline constexpr const char* kExpectedGetKeyword = "Expected GET keyword";
inline constexpr const char* kExpectedKeyAfterGet = "Expected KEY after MEMORY GET";
inline constexpr const char* kExpectedGetKeyOperand = "Expected identifier/string/number after KEY=";
// The plain semicolon text; USE, UPDATE, DELETE and INSERT each have their own.
inline constexpr const char* kExpectedSemicolon = "Expected ';'";

// STATISTICS.
inline constexpr const char* kExpectedStatisticsKeyword = "Expected statistics keyword";
inline constexpr const char* kUnexpectedAggregateFunction = "Unexpected Keyword";
// STATISTICS has its own texts for FROM and ON, distinct from kExpectedFromKeyword and
// kExpectTokenOn above.
inline constexpr const char* kStatisticsExpectedFrom = "Expected from keyword";
inline constexpr const char* kStatisticsExpectedOn = "Expected ON Keyword";

// ---------------------------------------------------------------------------
// CREATE HFT TABLE.
inline constexpr const char* kExpectedHftKeyword = "Expected HFT KEYWORD";
inline constexpr const char* kExpectedTableKeyword = "Expected TABLE KEYWORD";
// DOUBLE and PRECISION are separate lexer keywords, so "double precision" arrives as two tokens.
inline constexpr const char* kOnlyDouble = "ONLY SUPPORT DOUBLE";
inline constexpr const char* kExpectedPrecision = "use keyword precision after double";
inline constexpr const char* kExpectedPrecisionBits = "expected bit precision to be a number";
// Ends in a line feed that belongs to the text.
inline constexpr const char* kExpectedSymbolKeyword = "use the symbol keyword\n";
inline constexpr const char* kSymbolNotANumber = "the symbol should be a number";
inline constexpr const char* kExpectedOpenParenAfterAggregates = "Expected '(' after AGGREGATES";
inline constexpr const char* kUnexpectedAggregateWord = "Unexpected keyword found";
// TOP is a lexer keyword, so "top" and "TOP" both arrive with the TOP type.
inline constexpr const char* kExpectedTop = "expected top variable for best bid and best ask price";
// Standard output: + the slot number and a line feed.
inline constexpr const char* kSymbolEcho = "SYMBOL is ";

// The numbers of an AGGREGATES entry: the window (time for the plain kinds,
// n for the _n kinds), the column index, and the threshold of the counts.
inline constexpr const char* kMeanWindow = "expected time value after mean";
// The underscore is a word character, so "mean_n" lexes as the single keyword MEAN_N, never as
// MEAN followed by more text.
inline constexpr const char* kMaxWindow = "expected time value after max";
inline constexpr const char* kMinWindow = "expected time value after min";
inline constexpr const char* kCountWindow = "expected time value after count";
inline constexpr const char* kStddevWindow = "expected time value after stddev";
inline constexpr const char* kMeanNWindow = "Expect n after mean_n";
inline constexpr const char* kMaxNWindow = "Expect n after max_n";
inline constexpr const char* kMinNWindow = "Expect n after min_n";
inline constexpr const char* kCountNWindow = "EXpected n after count_n";
inline constexpr const char* kStddevNWindow = "Expect n after stddev_n";
inline constexpr const char* kColumnAfterTime = "expected column index after time";
inline constexpr const char* kColumnAfterN = "Expect column index after n";
inline constexpr const char* kCountThreshold = "expected threshold value after column index";
inline constexpr const char* kCountNThreshold = "Expect threshold value after column index";

// ENABLE BATCH WRITING.
inline constexpr const char* kExpectTokenBatch = "expect token type batch";
inline constexpr const char* kExpectTokenWriting = "expect token type writing";
inline constexpr const char* kExpectTokenTable = "expect token type table";
inline constexpr const char* kBatchTableNotAString = "expect table name to be string";
inline constexpr const char* kBatchExpectTicks = "expect tokens ticks";
inline constexpr const char* kBatchTicksNotANumber = "expect ticks to be a number";
// "with" is not a lexer keyword, so it reaches the parser as an IDENTIFIER with the value "with".
inline constexpr const char* kBatchExpectTimestamps = "expect timestamps after with";

// REPLAY TABLE and STOP REPLAY.
inline constexpr const char* kReplayExpectTable = "expect token type table after replay";
inline constexpr const char* kReplayTableName = "expect the name of the table to replay";
inline constexpr const char* kReplayExpectInto = "expect into after the table name";
inline constexpr const char* kReplayExpectSymbol = "expect symbol after into";
inline constexpr const char* kReplaySymbolNotANumber = "expect the symbol to be a number";
// A speed such as "0.5" is one NUMBER token, with the '.' included.
inline constexpr const char* kReplaySpeedNotANumber = "expect speed to be a number";
inline constexpr const char* kReplayTrailingText = "expect speed or the end of the statement after the symbol";
inline constexpr const char* kStopExpectReplay = "expect replay after stop";
inline constexpr const char* kStopExpectOn = "expect on after replay";
inline constexpr const char* kStopExpectSymbol = "expect symbol after on";
inline constexpr const char* kStopTrailingText = "expect the end of the statement after the symbol";

// LIST STRATEGY.
inline constexpr const char* kExpectListKeyword = "expect key word list";
inline constexpr const char* kListWhat = "error expect either strategy or TABLE TABLE_NAME with LIST";
inline constexpr const char* kListExpectSemiColon = "epect token type semi colon at end";

// ---------------------------------------------------------------------------
// The argument list of ADD INDICATOR and ENABLE STRATEGY.
inline constexpr const char* kArgumentNotAString = "expect argument to be string";
// Carries the "Parse error: " prefix in its own text.
inline constexpr const char* kArgumentListSeparator = "Parse error: expect ',' or ')' in parameter list";

// ADD HFT INDICATOR FROM FILE.
inline constexpr const char* kAddHftIndicatorExpectAdd = "expected token type add";
inline constexpr const char* kAddHftIndicatorExpectHft = "expect token type HFT";
inline constexpr const char* kExpectedIndicatorKeyword = "Expected INDICATOR keyword";
// Ends with a space inside the text. A file path is a quoted STRING whose value excludes the
// quotes and allows no escapes.
inline constexpr const char* kAddHftIndicatorFileNotAString = "expect a file path in string ";
inline constexpr const char* kAddHftIndicatorExpectSemicolon = "expected token ;";

// ADD STRATEGY FROM FILE.
inline constexpr const char* kAddHftStrategyExpectAdd = "expect token type add";
inline constexpr const char* kAddHftStrategyFileNotAString = "expect file name to be string";

// ADD INDICATOR ... ON SYMBOL.
inline constexpr const char* kAddIndicatorExpectAdd = "expect Token type add";
inline constexpr const char* kAddIndicatorExpectIndicator = "expect token type indictor";
inline constexpr const char* kAddIndicatorNameNotAString = "expect indicator name as string";
inline constexpr const char* kAddIndicatorExpectOn = "expect token ON after indicator";
inline constexpr const char* kAddIndicatorSymbolNotAnInt = "expect symbol to be int";
inline constexpr const char* kAddIndicatorExpectColumnNo = "expect token COLUMN_NO";
inline constexpr const char* kAddIndicatorExpectNumber = "expect a number";
// Ends with a space, and the next text ends with a line feed; both are kept.
inline constexpr const char* kAddIndicatorExpectTicks = "expect token type ticks ";
inline constexpr const char* kAddIndicatorTicksNotANumber = "expect tick number\n";
inline constexpr const char* kAddIndicatorExpectSemicolon = "expect token ;";
// Standard output: the statement echoed, each piece followed by its value.
inline constexpr const char* kEchoColumnNo = "the column no is ";
inline constexpr const char* kEchoSymbol = " the symbol is ";
inline constexpr const char* kEchoIndicatorName = " the indicator name is path is ";
// AddStrategyOnTableStatement::print starts with kEchoSymbol, so its line reads " the symbol is 7
// the strategy name is path is momentum \n\n".
inline constexpr const char* kEchoStrategyName = " the strategy name is path is ";
// A space and two line feeds, so each echo is followed by one blank line.
inline constexpr const char* kEchoEnd = " \n\n";

// ENABLE STRATEGY ... ON SYMBOL.
inline constexpr const char* kStrategyNameNotAString = "the strategy name should be string";
inline constexpr const char* kEnableStrategyExpectOn = "expect token type ON";
inline constexpr const char* kEnableStrategyExpectColumnNo = "expect toekn type column_no";
inline constexpr const char* kEnableStrategyColumnNotANumber = "expect column type number";
inline constexpr const char* kEnableStrategyExpectTicks = "expect token type ticks";
inline constexpr const char* kEnableStrategyTicksNotANumber = "token type tick should be number";

// FETCH INDICATOR.
inline constexpr const char* kExpectTokenFetch = "expect token type fetch";
inline constexpr const char* kFetchExpectIndicator = "expect token type indicator";
inline constexpr const char* kFetchExpectHft = "expect token type hft";
inline constexpr const char* kFetchSymbolNotANumber = "the symbol should be no";

// FETCH TICKS, FETCH VALUES, FETCH FEED.
inline constexpr const char* kFetchWhat = "expect indicator, ticks, values, feed, order_book or streams after fetch";
// As with LIMIT in SELECT, "limit" is not a keyword and arrives as an IDENTIFIER.
inline constexpr const char* kFetchLimitNotANumber = "expect a number after limit";
inline constexpr const char* kFetchTrailingText = "expect ; at the end of the statement";

// ---------------------------------------------------------------------------
// SET BINANCE API_KEY.
inline constexpr const char* kExpectTokenApiKey = "exepect token type api key\n";
inline constexpr const char* kApiKeyNotAString = "expect api key \n";

// SET BINANCE ORDER_BOOK.
inline constexpr const char* kExpectTokenOrderBook = "expect token type binance order book";
inline constexpr const char* kOrderBookSlotNotANumber = "the table symbol should be a number";
inline constexpr const char* kOrderBookSymbolNotAString = "expect biance symbol to be a token";

// SET BINANCE DATA FEED OHLC.
inline constexpr const char* kExpectTokenOhlc = "expect token type ohlc";
// An interval such as 1m must be quoted: unquoted, it lexes as NUMBER "1" then IDENTIFIER "m".
inline constexpr const char* kOhlcIntervalNotAString = "expect time to be string";
inline constexpr const char* kOhlcExpectSymbol = "expect TokeTypeSymbol";
inline constexpr const char* kOhlcSymbolNotAString = "binance symbol should be string";

// SET BINANCE DATA FEED LIVE ORDERS.
inline constexpr const char* kExpectTokenLive = "expect token type live";
inline constexpr const char* kExpectTokenOrders = "expect token type orders";
// Ends in a line feed kept in the text.
inline constexpr const char* kLiveOrdersExpectSymbol = "expect token type symbol for binance\n";
inline constexpr const char* kLiveOrdersSymbolNotAString = "expect symbol to be a string";

// APPLY WEBSOCKET.
inline constexpr const char* kExpectTokenApply = "expect token type Apply";
inline constexpr const char* kExpectTokenWebSocket = "expect token webscoket";
inline constexpr const char* kWebSocketExpectStrategy = "expect token type strategy ";
inline constexpr const char* kWebSocketStrategyNotAString = "expect token type string ";
inline constexpr const char* kExpectTokenUrl = "expect token type url";
// A quoted URL is one STRING token up to the next quote of the same kind, with no escapes and no
// line feeds.
inline constexpr const char* kWebSocketUrlNotAString = "expect the websocket url to be string";

// ---------------------------------------------------------------------------
// The parser's own two: every expect() failure, and a statement that needs a
// current database.
inline std::string parseError(const std::string& message) { return "Parse error: " + message; }
// Its text names the USE statement, which sets the current database.
inline constexpr const char* kNoDatabaseSelected = "No database selected. Use USE <db_name>;";

}  // namespace QueryMessages
