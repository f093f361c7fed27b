// The query language's front end below the dispatcher: token kinds and their
// names, the keyword and single-character maps, tokenization (token sequences,
// line/column bookkeeping and the three lexical error messages), the syntax
// tree's kind numbers and diagnostic prints, and the tree shapes the SELECT,
// UPDATE and WHERE parsers build (which the result of a statement does not
// show directly).

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/ast.hpp"
#include "query/lexer.hpp"
#include "query/token_stream.hpp"
#include "query/parser.hpp"
#include "query/token.hpp"

namespace {

// ---------------------------------------------------------------------------
// Token kinds: number, enumerator, name, and the keyword that produces it.

struct KindRow {
    // Expected integer value of the enumerator. It must also equal the row's index in kKinds,
    // which TableCoversEveryKindOnce checks, so a row can be found by kind with kKinds.at(kind).
    int number;
    TokenType kind;
    // Exact text typeToString must return for this number. Case is not uniform: lower-case names
    // such as "statistics" or "fetch" are expected as written.
    const char* name;
    const char* keyword;  // nullptr: not produced by a word
};

// Rows are ordered by number, so the enumerator value doubles as the index. Rows 0–30 and 53–92
// carry a keyword (71 in all); rows 31–52 (22 kinds) come from literals or punctuation. That gives
// 93 rows. Some enumerator spellings differ from their names: NULL_ prints "NULL" and HFT_ prints
// "HFT".
const std::vector<KindRow> kKinds = {
    {0, SELECT, "SELECT", "select"},
    {1, MEMORY, "MEMORY", "memory"},
    {2, TTL, "TTL", "ttl"},
    {3, FROM, "FROM", "from"},
    {4, USE, "USE", "use"},
    {5, WHERE, "WHERE", "where"},
    {6, INSERT, "INSERT", "insert"},
    {7, INTO, "INTO", "into"},
    {8, VALUES, "VALUES", "values"},
    {9, GET, "GET", "get"},
    {10, CREATE, "CREATE", "create"},
    {11, TABLE, "TABLE", "table"},
    {12, DELETE, "DELETE", "delete"},
    {13, UPDATE, "UPDATE", "update"},
    {14, SET, "SET", "set"},
    {15, AND, "AND", "and"},
    {16, OR, "OR", "or"},
    {17, NOT, "NOT", "not"},
    {18, ORDER, "ORDER", "order"},
    {19, BY, "BY", "by"},
    {20, DROP, "DROP", "drop"},
    {21, DATABASE, "DATABASE", "database"},
    {22, ORDERBY, "ORDERBY", "orderby"},
    {23, AUTO_INCREMENT, "AUTO_INCREMENT", "auto_increment"},
    {24, NULL_, "NULL", "null"},
    {25, UNIQUE, "UNIQUE", "unique"},
    {26, statistics, "statistics", "statistics"},
    {27, INT, "INT", "int"},
    {28, VARCHAR, "VARCHAR", "varchar"},
    {29, PRIMARY, "PRIMARY", "primary"},
    {30, KEY, "KEY", "key"},
    {31, IDENTIFIER, "IDENTIFIER", nullptr},
    {32, STRING, "STRING", nullptr},
    {33, NUMBER, "NUMBER", nullptr},
    {34, STAR, "STAR", nullptr},
    {35, PLUS, "PLUS", nullptr},
    {36, MINUS, "MINUS", nullptr},
    {37, MULTIPLY, "MULTIPLY", nullptr},
    {38, SLASH, "SLASH", nullptr},
    {39, PERCENT, "PERCENT", nullptr},
    {40, EQUAL, "EQUAL", nullptr},
    {41, GREATER, "GREATER", nullptr},
    {42, LESS, "LESS", nullptr},
    {43, GREATER_EQUAL, "GREATER_EQUAL", nullptr},
    {44, LESS_EQUAL, "LESS_EQUAL", nullptr},
    {45, NOT_EQUAL, "NOT_EQUAL", nullptr},
    {46, DOUBLE_EQUAL, "DOUBLE_EQUAL", nullptr},
    {47, COMMA, "COMMA", nullptr},
    {48, SEMICOLON, "SEMICOLON", nullptr},
    {49, DOT, "DOT", nullptr},
    {50, OPEN_PAREN, "OPEN_PAREN", nullptr},
    {51, CLOSE_PAREN, "CLOSE_PAREN", nullptr},
    {52, END_OF_FILE, "END_OF_FILE", nullptr},
    {53, fetch, "fetch", "fetch"},
    {54, DOUBLE, "DOUBLE", "double"},
    {55, PRECISION, "PRECISION", "precision"},
    {56, TICKS, "TICKS", "ticks"},
    {57, HFT_, "HFT", "hft"},
    {58, TICK_SIDE, "TICK_SIDE", "tick_side"},
    {59, SYMBOL, "SYMBOL", "symbol"},
    {60, TOP, "TOP", "top"},
    {61, ADD, "ADD", "add"},
    {62, indicator, "indicator", "indicator"},
    {63, file, "file", "file"},
    {64, on, "on", "on"},
    {65, column_no, "column_no", "column_no"},
    {66, list, "list", "list"},
    {67, strategy, "strategy", "strategy"},
    {68, enable, "enable", "enable"},
    {69, batch, "batch", "batch"},
    {70, writing, "writing", "writing"},
    {71, AGGREGATES, "AGGREGATES", "aggregates"},
    {72, MEAN, "MEAN", "mean"},
    {73, MEAN_N, "MEAN_N", "mean_n"},
    {74, MAX, "MAX", "max"},
    {75, MAX_N, "MAX_N", "max_n"},
    {76, MIN, "MIN", "min"},
    {77, MIN_N, "MIN_N", "min_n"},
    {78, COUNT, "COUNT", "count"},
    {79, COUNT_N, "COUNT_N", "count_n"},
    {80, STDDEV, "STDDEV", "stddev"},
    {81, apply, "apply", "apply"},
    {82, STDDEV_N, "STDDEV_N", "stddev_n"},
    {83, websocket, "websocket", "websocket"},
    {84, url, "url", "url"},
    {85, api_key, "api_key", "api_key"},
    {86, order_book, "order_book", "order_book"},
    {87, binance, "binance", "binance"},
    {88, data, "data", "data"},
    {89, feed, "feed", "feed"},
    {90, ohlc, "ohlc", "ohlc"},
    {91, live, "live", "live"},
    {92, orders, "orders", "orders"},
};

using Expected = std::vector<std::pair<TokenType, std::string>>;

// Tokenizes `text` and returns (kind, value) pairs, END_OF_FILE included.
Expected lex(const std::string& text) {
    // tokenize() hands back pointers into this local lexer's own tokens. Each pair copies the type
    // and builds a std::string from the value before the lexer is destroyed on return.
    Lexer lexer(text);
    Expected out;
    for (const Token* token : lexer.tokenize()) out.emplace_back(token->type, token->value);
    return out;
}

// ASCII-only upper-casing, used to check that keywords are matched in any case. For example,
// "tick_side" becomes "TICK_SIDE"; underscores and digits are unchanged.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// gtest accepts only letters, digits and underscores in parameter names, so every other character
// becomes '_'. The cast to unsigned char keeps std::isalnum defined for bytes above 127.
std::string sanitize(const std::string& name) {
    std::string out;
    for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------

class TokenKindTest : public testing::TestWithParam<KindRow> {};

// The enumerator's value must match the row number, and typeToString of that int must give the
// row's name.
TEST_P(TokenKindTest, NumberAndName) {
    const KindRow& row = GetParam();
    EXPECT_EQ(static_cast<int>(row.kind), row.number);
    EXPECT_EQ(typeToString(row.number), row.name);
}

// For keyword rows, the word must be in the map and must lex, in lower or upper case, to that kind
// alone.
TEST_P(TokenKindTest, KeywordInAnyCaseLexesToItsKind) {
    const KindRow& row = GetParam();
    // Kinds made from literals or punctuation must not be the target of any keyword entry.
    // Checking them means scanning the whole map.
    if (!row.keyword) {
        // No word produces this kind.
        for (const auto& [word, kind] : keywords) EXPECT_NE(kind, row.kind) << word;
        return;
    }
    auto found = keywords.find(row.keyword);
    ASSERT_NE(found, keywords.end()) << row.keyword;
    EXPECT_EQ(found->second, row.kind);
    // The lexed value is the lower-case keyword even when the input is upper case, as the next
    // check shows.
    EXPECT_EQ(lex(row.keyword), (Expected{{row.kind, row.keyword}, {END_OF_FILE, ""}}));
    EXPECT_EQ(lex(upper(row.keyword)), (Expected{{row.kind, row.keyword}, {END_OF_FILE, ""}}));
}

// Test names join number and name. For example, row 57 gives "57_HFT".
INSTANTIATE_TEST_SUITE_P(AllKinds, TokenKindTest, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<KindRow>& info) {
                             return std::to_string(info.param.number) + "_" +
                                    sanitize(info.param.name);
                         });

// Exactly 93 kinds, numbered 0 to 92 with no gaps. This is what lets other tests index kKinds
// directly by enumerator value.
TEST(TokenKinds, TableCoversEveryKindOnce) {
    ASSERT_EQ(kKinds.size(), 93u);
    EXPECT_EQ(kTokenTypeCount, 93);
    for (size_t i = 0; i < kKinds.size(); ++i) EXPECT_EQ(kKinds[i].number, static_cast<int>(i));
}

// Spot checks where the name breaks the upper-case pattern or sits between related names. For
// example, "apply" at 81 lies between STDDEV and STDDEV_N, and NULL_ prints as "NULL".
TEST(TokenKinds, IrregularPlaces) {
    EXPECT_EQ(typeToString(80), "STDDEV");
    EXPECT_EQ(typeToString(81), "apply");
    EXPECT_EQ(typeToString(82), "STDDEV_N");
    EXPECT_EQ(typeToString(86), "order_book");
    EXPECT_EQ(typeToString(87), "binance");
    EXPECT_EQ(typeToString(26), "statistics");
    EXPECT_EQ(typeToString(24), "NULL");
    EXPECT_EQ(typeToString(57), "HFT");
}

class UnknownKindTest : public testing::TestWithParam<int> {};

// Any number outside 0..92 prints "UNKNOWN", including the int extremes listed below.
TEST_P(UnknownKindTest, OutsideTheRangeIsUnknown) { EXPECT_EQ(typeToString(GetParam()), "UNKNOWN"); }

INSTANTIATE_TEST_SUITE_P(OutOfRange, UnknownKindTest,
                         testing::Values(-1, 93, 94, 255, 1000, INT_MIN, INT_MAX));

// The table and the keyword map must agree both ways: 71 rows carry a keyword and the map holds 71
// words. Each word must also be the keyword of the row its kind points to.
TEST(TokenMaps, KeywordMapHasExactlyTheKeywordRows) {
    size_t keywordRows = 0;
    for (const KindRow& row : kKinds) keywordRows += row.keyword ? 1 : 0;
    EXPECT_EQ(keywordRows, 71u);
    EXPECT_EQ(keywords.size(), 71u);
    for (const auto& [word, kind] : keywords) {
        // A kind of 93 or more makes at() throw. A kind whose row has no keyword compares ""
        // against the word and fails.
        EXPECT_EQ(kKinds.at(kind).keyword ? std::string(kKinds.at(kind).keyword) : "", word);
    }
}

// Words near to keywords, or handled later by the parser, still lex as plain identifiers. The
// WHERE parser is what turns true/false into booleans, and the SELECT parser recognizes "limit" by
// its identifier value.
TEST(TokenMaps, WordsThatAreNotKeywords) {
    for (const char* word : {"limit", "true", "false", "star", "identifier", "string", "number",
                             "selects", "orderby_", "stddevn", "kline"}) {
        EXPECT_EQ(keywords.count(word), 0u) << word;
        EXPECT_EQ(lex(word), (Expected{{IDENTIFIER, word}, {END_OF_FILE, ""}})) << word;
    }
}

// '*' is MULTIPLY, not STAR. The comparison characters '=', '<', '>' and '!' are not in this map;
// the sequence cases below show them lexed one or two characters at a time.
TEST(TokenMaps, SingleCharacterMap) {
    const std::vector<std::pair<char, TokenType>> expected = {
        {'+', PLUS}, {'-', MINUS}, {'*', MULTIPLY}, {'/', SLASH}, {'%', PERCENT},
        {'(', OPEN_PAREN}, {')', CLOSE_PAREN}, {',', COMMA}, {';', SEMICOLON}, {'.', DOT},
    };
    EXPECT_EQ(singleCharTokens.size(), 10u);
    for (const auto& [c, kind] : expected) {
        auto found = singleCharTokens.find(c);
        ASSERT_NE(found, singleCharTokens.end()) << c;
        EXPECT_EQ(found->second, kind) << c;
        // The token's value is the character itself.
        EXPECT_EQ(lex(std::string(1, c)), (Expected{{kind, std::string(1, c)}, {END_OF_FILE, ""}}))
            << c;
    }
}

// ---------------------------------------------------------------------------
// Token sequences.

struct LexCase {
    const char* name;
    std::string input;
    // The Tokens test appends the END_OF_FILE token itself, with its empty value.
    Expected tokens;  // without the final END_OF_FILE
};

class LexSequenceTest : public testing::TestWithParam<LexCase> {};

// Every input must end in exactly one END_OF_FILE with an empty value, even when it is empty or
// only whitespace.
TEST_P(LexSequenceTest, Tokens) {
    const LexCase& c = GetParam();
    Expected expected = c.tokens;
    expected.emplace_back(END_OF_FILE, "");
    EXPECT_EQ(lex(c.input), expected);
}

// Rules pinned here. Identifiers and keywords are lowered, but strings keep their case. A doubled
// quote closes one string and opens another, and backslash is ordinary. The fraction takes only
// one dot ("1.2.3" gives 1.2, '.', 3), and a trailing dot stays in the number. Operators match two
// characters first, from the left, so "===" gives "==" then "=", while "< =" stays two tokens.
// Signs are never part of a number.
const std::vector<LexCase> kSequences = {
    {"Empty", "", {}},
    {"OnlyWhitespace", " \t\r\n  \n\t", {}},
    {"MixedCaseKeyword", "SeLeCt", {{SELECT, "select"}}},
    {"IdentifierLowerCased", "MyTable", {{IDENTIFIER, "mytable"}}},
    {"UnderscoreAndDigits", "_x1", {{IDENTIFIER, "_x1"}}},
    {"KeywordWithUnderscore", "Tick_Side", {{TICK_SIDE, "tick_side"}}},
    {"KeywordPrefixIsIdentifier", "selectx", {{IDENTIFIER, "selectx"}}},
    {"NumberThenWord", "1abc", {{NUMBER, "1"}, {IDENTIFIER, "abc"}}},
    {"DoubledQuoteIsTwoStrings", "'it''s'", {{STRING, "it"}, {STRING, "s"}}},
    {"DoubleQuotedKeepsSingleQuotes", "\"it's\"", {{STRING, "it's"}}},
    {"SingleQuotedKeepsDoubleQuotes", "'say \"hi\"'", {{STRING, "say \"hi\""}}},
    {"StringKeepsCase", "'MiXeD Case'", {{STRING, "MiXeD Case"}}},
    {"EmptyString", "''", {{STRING, ""}}},
    {"BackslashIsOrdinary", "'a\\'", {{STRING, "a\\"}}},
    {"StringHoldsTabAndCarriageReturn", "'a\tb\rc'", {{STRING, "a\tb\rc"}}},
    {"StringHoldsNonAscii", "'caf\xc3\xa9'", {{STRING, "caf\xc3\xa9"}}},
    {"NotEqualAngle", "a<>b", {{IDENTIFIER, "a"}, {NOT_EQUAL, "<>"}, {IDENTIFIER, "b"}}},
    {"NotEqualBang", "a!=b", {{IDENTIFIER, "a"}, {NOT_EQUAL, "!="}, {IDENTIFIER, "b"}}},
    {"NumberWithFraction", "3.75", {{NUMBER, "3.75"}}},
    {"LeadingZerosKept", "007", {{NUMBER, "007"}}},
    {"SecondDotEndsNumber", "1.2.3", {{NUMBER, "1.2"}, {DOT, "."}, {NUMBER, "3"}}},
    {"TrailingDotAtEnd", "5.", {{NUMBER, "5."}}},
    {"TrailingDotThenWord", "5.x", {{NUMBER, "5."}, {IDENTIFIER, "x"}}},
    {"LeadingDot", ".5", {{DOT, "."}, {NUMBER, "5"}}},
    {"Asterisk", "*", {{MULTIPLY, "*"}}},
    {"DoubleEqual", "==", {{DOUBLE_EQUAL, "=="}}},
    {"Equal", "=", {{EQUAL, "="}}},
    {"GreaterEqual", ">=", {{GREATER_EQUAL, ">="}}},
    {"LessEqual", "<=", {{LESS_EQUAL, "<="}}},
    {"Less", "<", {{LESS, "<"}}},
    {"Greater", ">", {{GREATER, ">"}}},
    {"TripleEqual", "===", {{DOUBLE_EQUAL, "=="}, {EQUAL, "="}}},
    {"EqualGreaterIsTwoTokens", "=>", {{EQUAL, "="}, {GREATER, ">"}}},
    {"LessEqualEqual", "<==", {{LESS_EQUAL, "<="}, {EQUAL, "="}}},
    {"BangEqualEqual", "!==", {{NOT_EQUAL, "!="}, {EQUAL, "="}}},
    {"GreaterLess", "><", {{GREATER, ">"}, {LESS, "<"}}},
    {"SpacedOperatorIsTwoTokens", "< =", {{LESS, "<"}, {EQUAL, "="}}},
    {"MinusIsNotPartOfNumber", "-5", {{MINUS, "-"}, {NUMBER, "5"}}},
    {"PlusIsNotPartOfNumber", "+5", {{PLUS, "+"}, {NUMBER, "5"}}},
    {"NoSpacesNeeded", "a=1;", {{IDENTIFIER, "a"}, {EQUAL, "="}, {NUMBER, "1"}, {SEMICOLON, ";"}}},
    {"Statement",
     "SELECT a, B FROM T\r\n\tWHERE x >= 10 AND name = 'Bob' LIMIT 5;",
     {{SELECT, "select"}, {IDENTIFIER, "a"}, {COMMA, ","}, {IDENTIFIER, "b"}, {FROM, "from"},
      {IDENTIFIER, "t"}, {WHERE, "where"}, {IDENTIFIER, "x"}, {GREATER_EQUAL, ">="},
      {NUMBER, "10"}, {AND, "and"}, {IDENTIFIER, "name"}, {EQUAL, "="}, {STRING, "Bob"},
      {IDENTIFIER, "limit"}, {NUMBER, "5"}, {SEMICOLON, ";"}}},
    {"ArithmeticCharacters", "(a+b)-c*d/e%f",
     {{OPEN_PAREN, "("}, {IDENTIFIER, "a"}, {PLUS, "+"}, {IDENTIFIER, "b"}, {CLOSE_PAREN, ")"},
      {MINUS, "-"}, {IDENTIFIER, "c"}, {MULTIPLY, "*"}, {IDENTIFIER, "d"}, {SLASH, "/"},
      {IDENTIFIER, "e"}, {PERCENT, "%"}, {IDENTIFIER, "f"}}},
};

// Each case's name becomes its test name, so names must be unique and use only identifier
// characters.
INSTANTIATE_TEST_SUITE_P(Lexer, LexSequenceTest, testing::ValuesIn(kSequences),
                         [](const testing::TestParamInfo<LexCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Lexical errors: exact messages, and the tokens made before the error stay
// with the lexer.

struct LexErrorCase {
    const char* name;
    std::string input;
    std::string message;
    // Size of lexer.tokens after the throw: the tokens completed before the error. No END_OF_FILE
    // is added on failure.
    size_t tokensBefore;
};

class LexErrorTest : public testing::TestWithParam<LexErrorCase> {};

TEST_P(LexErrorTest, Message) {
    const LexErrorCase& c = GetParam();
    Lexer lexer(c.input);
    try {
        lexer.tokenize();
        // FAIL() records a fatal failure and returns from the test rather than throwing, so the
        // catch below cannot swallow it.
        FAIL() << "no error for " << c.input;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Checked after the catch. Tokens pushed before the error stay in the lexer, for example just
    // "a" for "a!b".
    EXPECT_EQ(lexer.tokens.size(), c.tokensBefore);
}

// Suffix used for every unexpected character except a '!' not followed by '='. That case ends at
// the column instead.
const std::string kUnexpected = " - unexpected character: ";

// Three messages. An unterminated string reports only its line. A lone '!' gives line and 1-based
// column. Any other stray byte adds the suffix and the byte. For "'ab' ?" the column is 6: quote
// 1, a 2, b 3, quote 4, space 5, '?' 6. A tab counts one column, and '\r' does not start a new
// line. The explicit length keeps the embedded NUL, which is reported as an unterminated string.
// For the non-ASCII input, only the first byte appears in the message.
const std::vector<LexErrorCase> kErrors = {
    {"StringIntoLineFeed", "'abc\ndef'", "Unterminated string at line 1", 0},
    {"StringToEnd", "SELECT 'abc", "Unterminated string at line 1", 1},
    {"DoubleQuotedToEnd", "\"abc'", "Unterminated string at line 1", 0},
    {"LoneQuote", "'", "Unterminated string at line 1", 0},
    {"StringOnSecondLine", "a\n b 'x", "Unterminated string at line 2", 2},
    {"NulByteEndsString", std::string("SELECT 'a\0b';", 14), "Unterminated string at line 1", 1},
    {"StringIntoSecondLineFeed", "\n\n'x\n'", "Unterminated string at line 3", 0},
    {"BangAlone", "a!b", "Parsing error at line 1 at character 2", 1},
    {"BangAtEnd", "ab!", "Parsing error at line 1 at character 3", 1},
    {"BangSpaceEqual", "! =", "Parsing error at line 1 at character 1", 0},
    {"BangOnSecondLine", "x\n  !", "Parsing error at line 2 at character 3", 1},
    {"Hash", "x # y", "Parsing error at line 1 at character 3" + kUnexpected + "#", 1},
    {"DollarOnSecondLine", "\n  $", "Parsing error at line 2 at character 3" + kUnexpected + "$", 0},
    {"CarriageReturnIsNotALineEnd", "a\r#",
     "Parsing error at line 1 at character 3" + kUnexpected + "#", 1},
    {"TabCountsOneColumn", "\t\t@", "Parsing error at line 1 at character 3" + kUnexpected + "@", 0},
    {"ColumnAfterString", "'ab' ?", "Parsing error at line 1 at character 6" + kUnexpected + "?", 1},
    {"ThirdLine", "a\nb\ncd ~", "Parsing error at line 3 at character 4" + kUnexpected + "~", 3},
    {"VerticalTab", "a\vb", "Parsing error at line 1 at character 2" + kUnexpected + "\v", 1},
    {"FormFeed", "\fa", "Parsing error at line 1 at character 1" + kUnexpected + "\f", 0},
    {"NonAsciiLetter", "\xc3\xa9", "Parsing error at line 1 at character 1" + kUnexpected + "\xc3", 0},
    {"Brackets", "[a]", "Parsing error at line 1 at character 1" + kUnexpected + "[", 0},
    {"Colon", "a:b", "Parsing error at line 1 at character 2" + kUnexpected + ":", 1},
};

INSTANTIATE_TEST_SUITE_P(Lexer, LexErrorTest, testing::ValuesIn(kErrors),
                         [](const testing::TestParamInfo<LexErrorCase>& info) {
                             return std::string(info.param.name);
                         });

// The line and column are 1-based and describe the current character. With empty text, current is
// '\0' from the start, the same value it takes at the end of input.
TEST(LexerState, ConstructorStartsAtTheFirstCharacter) {
    Lexer lexer("ab");
    EXPECT_EQ(lexer.source, "ab");
    EXPECT_EQ(lexer.position, 0);
    EXPECT_EQ(lexer.length, 2);
    EXPECT_EQ(lexer.current, 'a');
    EXPECT_EQ(lexer.line, 1);
    EXPECT_EQ(lexer.column, 1);
    EXPECT_TRUE(lexer.tokens.empty());

    Lexer empty("");
    EXPECT_EQ(empty.length, 0);
    EXPECT_EQ(empty.current, '\0');
}

// Trace for "a\nb": start on 'a' at 1:1; then '\n' at 1:2; leaving the line feed puts 'b' at 2:1;
// then position 3 with current '\0' and column 2. Further calls change nothing, so scanning loops
// can keep calling advance at the end.
TEST(LexerState, AdvanceCountsLinesAndStopsAtTheEnd) {
    Lexer lexer("a\nb");
    lexer.advance();  // leaves 'a'
    EXPECT_EQ(lexer.current, '\n');
    EXPECT_EQ(lexer.line, 1);
    EXPECT_EQ(lexer.column, 2);
    lexer.advance();  // leaves the line feed
    EXPECT_EQ(lexer.current, 'b');
    EXPECT_EQ(lexer.line, 2);
    EXPECT_EQ(lexer.column, 1);
    lexer.advance();
    EXPECT_EQ(lexer.position, 3);
    EXPECT_EQ(lexer.current, '\0');
    EXPECT_EQ(lexer.column, 2);
    lexer.advance();  // at the end: nothing moves
    EXPECT_EQ(lexer.position, 3);
    EXPECT_EQ(lexer.column, 2);
    EXPECT_EQ(lexer.line, 2);
}

// The returned list holds the addresses of the lexer's own tokens, so it is only usable while that
// lexer lives.
TEST(LexerState, ReturnedListPointsIntoTheLexersTokens) {
    Lexer lexer("a 1");
    std::vector<Token*> list = lexer.tokenize();
    ASSERT_EQ(list.size(), 3u);
    ASSERT_EQ(lexer.tokens.size(), 3u);
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], &lexer.tokens[i]);
    EXPECT_EQ(list.back()->type, END_OF_FILE);
    EXPECT_EQ(list.back()->value, "");
}

// The parser's stream of a long text: the tokens tokenize() makes, chunk
// after chunk, and a lexical error anywhere stops the text before any token
// reaches the parser.
std::string longText(size_t terms, const std::string& tail) {
    // With terms = 3 the WHERE part is " Id = 0 OR Id = 1 OR Id = 2", followed by tail. Each term
    // adds three tokens, and the three after it add OR as well.
    std::string text = "SELECT * FROM t WHERE";
    for (size_t i = 0; i < terms; ++i) text += (i ? " OR Id = " : " Id = ") + std::to_string(i);
    return text + tail;
}

// There are 3 × kChunkTokens terms, so the text runs to several times kChunkTokens tokens. It is
// compared token by token against what tokenize() makes for the same text. at() past the last
// token must give nullptr, and first() must still begin with SELECT after the releases.
TEST(TokenStream, GivesWhatTokenizeMakes) {
    const std::string text = longText(3 * TokenStream::kChunkTokens, ";");
    Lexer whole(text);
    const std::vector<Token*> expected = whole.tokenize();
    Lexer lexer(text, Lexer::Borrow{});
    TokenStream stream(lexer);
    for (size_t i = 0; i < expected.size(); ++i) {
        const Token* token = stream.at(i);
        ASSERT_TRUE(token) << i;
        EXPECT_EQ(token->type, expected[i]->type) << i;
        EXPECT_EQ(token->value, expected[i]->value) << i;
        // Tokens behind the parser may go; the ones ahead still come.
        if (i % 100 == 99) stream.release(5, i);
    }
    EXPECT_EQ(stream.at(expected.size()), nullptr);
    EXPECT_EQ(stream.first().front().type, SELECT);
}

// The error sits at the very end of a text long enough for several chunks. The TokenStream
// constructor must still throw the same message tokenize() gives, so no token is handed out first.
// The tails cover an unexpected character and an unterminated string.
TEST(TokenStream, ALexicalErrorAnywhereFailsBeforeTheFirstToken) {
    for (const std::string& tail : {std::string(" #"), std::string(" 'open")}) {
        const std::string text = longText(4 * TokenStream::kChunkTokens, tail);
        Lexer whole(text);
        std::string expected;
        try {
            whole.tokenize();
        } catch (const std::runtime_error& e) {
            expected = e.what();
        }
        // Guards against a tail that lexes cleanly, which would make the comparison below vacuous.
        ASSERT_FALSE(expected.empty());
        Lexer lexer(text, Lexer::Borrow{});
        try {
            TokenStream stream(lexer);
            FAIL() << "no error for" << tail;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

// Token indices: Price 0, = 1, 1 2, OR 3, PRICE 4, = 5, 2 6, OR 7, price 8. rfind is
// case-sensitive, so it finds only the third, lower-case spelling.
TEST(LexerState, WordsWithCapitalsAreLoweredOnce) {
    Lexer lexer("Price = 1 OR PRICE = 2 OR price = 3");
    std::vector<Token*> list = lexer.tokenize();
    EXPECT_EQ(list[0]->value, "price");
    EXPECT_EQ(list[4]->value, "price");
    // One lowered copy serves both spellings with capitals; the word
    // written in lower case is a view of the text itself.
    EXPECT_EQ(list[0]->value.data(), list[4]->value.data());
    EXPECT_EQ(list[8]->value.data(), lexer.source.data() + lexer.source.rfind("price"));
}

// ---------------------------------------------------------------------------
// Syntax tree.

TEST(SyntaxTree, AddIndicatorOnTablePrint) {
    // The printed text is compared byte for byte, including the space before the two closing line
    // feeds.
    AddIndicatorOnTableStatement statement;
    statement.columnNo = -1;
    statement.symbol = 42;
    statement.indicatorName = "sma";
    // A gtest internal helper; output is captured until GetCapturedStdout returns it.
    testing::internal::CaptureStdout();
    statement.print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "the column no is -1 the symbol is 42 the indicator name is path is sma \n\n");
}

TEST(SyntaxTree, AddStrategyOnTablePrint) {
    AddStrategyOnTableStatement statement;
    statement.symbol = 7;
    statement.strategyName = "basic";
    testing::internal::CaptureStdout();
    statement.print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " the symbol is 7 the strategy name is path is basic \n\n");
}

// Defaults for fields the parsers may leave unset: ticks 1, symbol -1, threshold -1, and not a
// database.
TEST(SyntaxTree, FieldDefaults) {
    AddIndicatorOnTableStatement indicator;
    EXPECT_EQ(indicator.ticks, 1);
    AddStrategyOnTableStatement strategy;
    EXPECT_EQ(strategy.ticks, 1);
    CreateStatement create;
    EXPECT_EQ(create.symbol, -1);
    EXPECT_FALSE(create.isDatabase);
    Aggregates aggregate;
    EXPECT_EQ(aggregate.threshold, -1);
}

// Parameters are copied by gtest, and a unique_ptr cannot be. Each row therefore stores a factory
// that builds a fresh node per test.
struct KindCase {
    const char* name;
    std::function<std::unique_ptr<ASTNode>()> make;
    ASTNodeType kind;
};

class NodeKindTest : public testing::TestWithParam<KindCase> {};

// getType() must return the node's fixed kind number, checked against the table below.
TEST_P(NodeKindTest, GetType) {
    std::unique_ptr<ASTNode> node = GetParam().make();
    EXPECT_EQ(node->getType(), GetParam().kind);
}

template <typename T>
std::function<std::unique_ptr<ASTNode>()> maker() {
    return [] { return std::make_unique<T>(); };
}

INSTANTIATE_TEST_SUITE_P(
    AllNodes, NodeKindTest,
    testing::ValuesIn(std::vector<KindCase>{
        {"SelectStatement", maker<SelectStatement>(), 1},
        {"DeleteStatement", maker<DeleteStatement>(), 4},
        {"Identifier", maker<Identifier>(), 6},
        {"IntLiteral", maker<IntLiteral>(), 7},
        {"StringLiteral", maker<StringLiteral>(), 8},
        {"BoolLiteral", maker<BoolLiteral>(), 9},
        {"ComparisonExpression", maker<ComparisonExpression>(), 10},
        {"LogicalExpression", maker<LogicalExpression>(), 11},
        {"ParenthesizedExpression", maker<ParenthesizedExpression>(), 12},
        {"LimitClause", maker<LimitClause>(), 13},
        {"WhereClause", maker<WhereClause>(), 14},
        {"DropStatement", maker<DropStatement>(), 15},
        {"LISTStatement", maker<LISTStatement>(), 16},
        {"CreateStatement", maker<CreateStatement>(), 17},
        {"EnableStatement", maker<EnableStatement>(), 18},
        {"StatisticsStatement", maker<StatisticsStatement>(), 19},
        {"AddHftIndicatorStatement", maker<AddHftIndicatorStatement>(), 20},
        {"AddIndicatorOnTableStatement", maker<AddIndicatorOnTableStatement>(), 21},
        {"FetchIndicatorStatement", maker<FetchIndicatorStatement>(), 22},
        {"AddHftStrategyStatement", maker<AddHftStrategyStatement>(), 23},
        {"AddStrategyOnTableStatement", maker<AddStrategyOnTableStatement>(), 24},
        {"WebSocketCommand", maker<WebSocketCommand>(), 25},
        {"BinanceOrderBookStatement", maker<BinanceOrderBookStatement>(), 26},
        {"BinanceAPIKEYStatement", maker<BinanceAPIKEYStatement>(), 27},
        {"Binance_LIVE_Orders_Statement", maker<Binance_LIVE_Orders_Statement>(), 28},
        {"Binance_LIVE_OHLC_STATEMENT", maker<Binance_LIVE_OHLC_STATEMENT>(), 29},
    }),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// Codes 0–5, in the same order that render's kOps table uses to print them.
TEST(SyntaxTree, ComparisonOperatorCodes) {
    EXPECT_EQ(EQUAL_OP, 0);
    EXPECT_EQ(NOT_EQUAL_OP, 1);
    EXPECT_EQ(GREATER_OP, 2);
    EXPECT_EQ(LESS_OP, 3);
    EXPECT_EQ(GREATER_EQUAL_OP, 4);
    EXPECT_EQ(LESS_EQUAL_OP, 5);
}

// Only 1–4 have names; every other value, 0 included, prints "UNKNOWN".
TEST(SyntaxTree, ConstraintNames) {
    EXPECT_EQ(NOT_NULL_CONSTRAINT, 1);
    EXPECT_EQ(PRIMARY_KEY_CONSTRAINT, 2);
    EXPECT_EQ(UNIQUE_CONSTRAINT, 3);
    EXPECT_EQ(AUTO_INCREMENT_CONSTRAINT, 4);
    EXPECT_EQ(constraintToString(1), "NOT NULL");
    EXPECT_EQ(constraintToString(2), "PRIMARY KEY");
    EXPECT_EQ(constraintToString(3), "UNIQUE");
    EXPECT_EQ(constraintToString(4), "AUTO_INCREMENT");
    for (int32_t other : {0, 5, -1, 100, INT32_MIN, INT32_MAX})
        EXPECT_EQ(constraintToString(other), "UNKNOWN") << other;
}

// ---------------------------------------------------------------------------
// Trees built by the SELECT, UPDATE and WHERE parsers. Neither parser runs an
// executor, so they can be driven here without a catalog.

namespace {

// Compact text form of a WHERE tree. Identifiers are bare, ints are prefixed '#', strings are
// single-quoted and booleans print TRUE/FALSE. A comparison prints "left op right", and a logical
// node is wrapped in round brackets. Written parentheses print as square brackets so they stay
// distinct from the logical grouping. A run node prints as any(column:terms). For example, a = 1
// AND b = 2 renders "(a = #1 AND b = #2)".
std::string render(const Expression* e) {
    // Indexed by comparison code, so the order must match ComparisonOperatorCodes.
    static const char* const kOps[] = {"=", "!=", ">", "<", ">=", "<="};
    if (!e) return "<null>";
    switch (e->getType()) {
        case 6: return static_cast<const Identifier*>(e)->name;
        case 7: return "#" + std::to_string(static_cast<const IntLiteral*>(e)->value);
        case 8: return "'" + static_cast<const StringLiteral*>(e)->value + "'";
        case 9: return static_cast<const BoolLiteral*>(e)->value ? "TRUE" : "FALSE";
        case 10: {
            auto c = static_cast<const ComparisonExpression*>(e);
            return render(c->left.get()) + " " + kOps[c->op] + " " + render(c->right.get());
        }
        case 11: {
            auto l = static_cast<const LogicalExpression*>(e);
            // Logical code 0 is AND and anything else prints as OR, matching the codes the
            // long-chain test expects.
            return "(" + render(l->left.get()) + (l->op == 0 ? " AND " : " OR ") +
                   render(l->right.get()) + ")";
        }
        case NodeType::EqualsAnyExpression: {
            auto any = static_cast<const EqualsAnyExpression*>(e);
            // Prints only the column and the number of terms held, not their values.
            return "any(" + any->column.name + ":" + std::to_string(any->terms) + ")";
        }
        case 12:
            return "[" + render(static_cast<const ParenthesizedExpression*>(e)->inner.get()) + "]";
        default: return "<kind " + std::to_string(e->getType()) + ">";
    }
}

struct Parsed {
    // lexer is declared before parser, so it is constructed first and is alive when tokenize()
    // runs. The parser's token pointers then refer to a member that lives as long as it does.
    // currentDb is set because parseSelectStatement otherwise throws "No database selected".
    explicit Parsed(const std::string& text) : lexer(text), parser(lexer.tokenize()) {
        parser.currentDb = "d";
    }
    Lexer lexer;
    Parser parser;
};

}  // namespace

struct WhereCase {
    const char* name;
    const char* where;
    const char* tree;
};

class WhereTreeTest : public testing::TestWithParam<WhereCase> {};

TEST_P(WhereTreeTest, Shape) {
    // Each case supplies only the text after WHERE; the shared prefix is added here.
    Parsed p(std::string("SELECT * FROM t WHERE ") + GetParam().where);
    auto statement = p.parser.parseSelectStatement();
    ASSERT_TRUE(statement->where);
    EXPECT_EQ(render(statement->where->expression.get()), GetParam().tree);
}

// AND and OR share one precedence level and group to the left, so "a = 1 OR b = 2 AND c = 3"
// renders as ((a OR b) AND c). Numbers are truncated to ints (3.75 gives 3, 007 gives 7), and
// true/false in any case become booleans unless quoted. "==" is not a comparison operator, so
// parsing stops after x without an error. Comparisons do not chain: "a = 1 = 2" keeps only the
// first.
INSTANTIATE_TEST_SUITE_P(
    Where, WhereTreeTest,
    testing::ValuesIn(std::vector<WhereCase>{
        {"AndThenOrGroupsLeft", "a = 1 AND b = 2 OR c = 3", "((a = #1 AND b = #2) OR c = #3)"},
        {"OrThenAndGroupsLeft", "a = 1 OR b = 2 AND c = 3", "((a = #1 OR b = #2) AND c = #3)"},
        {"MixedLiterals", "x = 'a' AND y > 3 OR z <= 2", "((x = 'a' AND y > #3) OR z <= #2)"},
        {"Parentheses", "(a = 1 OR b = 2) AND c = 3", "([(a = #1 OR b = #2)] AND c = #3)"},
        {"NestedParentheses", "((a = 1))", "[[a = #1]]"},
        {"NotEqualBang", "a != 1", "a != #1"},
        {"NotEqualAngle", "a <> 1", "a != #1"},
        {"Greater", "a > 1", "a > #1"},
        {"Less", "a < 1", "a < #1"},
        {"GreaterEqual", "a >= 1", "a >= #1"},
        {"LessEqual", "a <= 1", "a <= #1"},
        {"BoolTrue", "flag = true", "flag = TRUE"},
        {"BoolFalseAnyCase", "flag = FALSE", "flag = FALSE"},
        {"QuotedTrueIsString", "flag = 'true'", "flag = 'true'"},
        {"FractionTruncated", "n = 3.75", "n = #3"},
        {"LeadingZeros", "n = 007", "n = #7"},
        {"LargestInt", "n = 2147483647", "n = #2147483647"},
        {"IdentifierOnTheRight", "a = b", "a = b"},
        {"LiteralOnTheLeft", "1 = a", "#1 = a"},
        {"BarePrimary", "x", "x"},
        {"DoubleEqualLeftUnconsumed", "x == 1", "x"},
        {"NoComparisonChains", "a = 1 = 2", "a = #1"},
    }),
    [](const testing::TestParamInfo<WhereCase>& info) { return std::string(info.param.name); });

// A long run of OR'd equalities of one column is held as one node; a shorter
// run, or terms the run cannot take, keep their nodes.
std::string orRun(const std::string& column, int from, int count) {
    // Joins count equalities on one column with OR, with values from..from+count-1. For example,
    // orRun("a", 1, 3) gives "a = 1 OR a = 2 OR a = 3".
    std::string text;
    for (int i = 0; i < count; ++i) text += (i ? " OR " : "") + column + " = " + std::to_string(from + i);
    return text;
}

struct OrRunCase {
    const char* name;
    std::string where;
    std::string tree;
};

class OrRunTreeTest : public testing::TestWithParam<OrRunCase> {};

TEST_P(OrRunTreeTest, Shape) {
    Parsed p("SELECT * FROM t WHERE " + GetParam().where);
    auto statement = p.parser.parseSelectStatement();
    ASSERT_TRUE(statement->where);
    const std::string tree = render(statement->where->expression.get());
    // An empty expected tree means the case asserts only that no run node appears. The output is
    // cut to 200 characters because these trees are long.
    if (GetParam().tree.empty()) {
        EXPECT_EQ(tree.find("any("), std::string::npos) << tree.substr(0, 200);
    } else {
        EXPECT_EQ(tree, GetParam().tree);
    }
}

// The expected strings below hard-code 64 and 65, so they rely on kMinTerms being 64.
const size_t kRun = EqualsAnyExpression::kMinTerms;

// In TermJoinedByAndStaysOut there are 65 a-terms, valued 1–65. Left grouping pairs "p = 1 AND a =
// 1" first, which leaves a = 2..65, exactly 64 terms, for the run. The last two cases have 63
// plain equalities plus one term the run does not count (parenthesized, or '>'). One short of the
// minimum, so no run node forms.
INSTANTIATE_TEST_SUITE_P(
    Where, OrRunTreeTest,
    testing::ValuesIn(std::vector<OrRunCase>{
        {"ShortRunKeepsItsNodes", orRun("a", 1, kRun - 1), ""},
        {"LongRun", orRun("a", 1, kRun), "any(a:64)"},
        {"TermJoinedByAndStaysOut", "p = 1 AND " + orRun("a", 1, kRun + 1), "((p = #1 AND a = #1) OR any(a:64))"},
        {"RunThenAnd", orRun("a", 1, kRun) + " AND c = 3", "(any(a:64) AND c = #3)"},
        {"TwoColumnsTwoRuns", orRun("a", 1, kRun) + " OR " + orRun("b", 1, kRun + 1), "(any(a:64) OR any(b:65))"},
        {"InParentheses", "(" + orRun("a", 1, kRun) + ")", "[any(a:64)]"},
        {"ParenthesizedTermsStayApart", "(a = 1) OR " + orRun("a", 2, kRun - 1), ""},
        {"OtherOperatorsStayApart", "a > 0 OR " + orRun("a", 2, kRun - 1), ""},
    }),
    [](const testing::TestParamInfo<OrRunCase>& info) { return std::string(info.param.name); });

struct WhereErrorCase {
    const char* name;
    const char* text;
    const char* message;
};

class WhereErrorTest : public testing::TestWithParam<WhereErrorCase> {};

// std::exception is caught because the integer overflows come from std::stoi, not from the
// parser's own runtime_error. Their message "stoi" is the text the standard library gives its
// out_of_range.
TEST_P(WhereErrorTest, Message) {
    Parsed p(GetParam().text);
    try {
        p.parser.parseSelectStatement();
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
}

// Negative numbers fail because '-' cannot start a primary, and NOT is rejected the same way.
// 2147483648 is one past INT_MAX. LIMIT needs a NUMBER token, so "-1" and "x" both fail.
INSTANTIATE_TEST_SUITE_P(
    Where, WhereErrorTest,
    testing::ValuesIn(std::vector<WhereErrorCase>{
        {"MissingCloseParen", "SELECT * FROM t WHERE (x = 1", "Parse error: Expected ')'"},
        {"NoLeftPrimary", "SELECT * FROM t WHERE = 1", "Unexpected token in expression"},
        {"EmptyWhere", "SELECT * FROM t WHERE", "Unexpected token in expression"},
        {"NoRightPrimary", "SELECT * FROM t WHERE x =", "Unexpected token in expression"},
        {"NegativeNumber", "SELECT * FROM t WHERE x = -1", "Unexpected token in expression"},
        {"DanglingAnd", "SELECT * FROM t WHERE x = 1 AND", "Unexpected token in expression"},
        {"NotIsNotSupported", "SELECT * FROM t WHERE NOT x = 1", "Unexpected token in expression"},
        {"IntOverflow", "SELECT * FROM t WHERE x = 2147483648", "stoi"},
        {"LimitOverflow", "SELECT * FROM t LIMIT 99999999999", "stoi"},
        {"LimitWithoutNumber", "SELECT * FROM t LIMIT x", "Parse error: Expected number after LIMIT"},
        {"NegativeLimit", "SELECT * FROM t LIMIT -1", "Parse error: Expected number after LIMIT"},
    }),
    [](const testing::TestParamInfo<WhereErrorCase>& info) { return std::string(info.param.name); });

// Parentheses nest at most 256 deep; each group gives its level back when it
// closes, and a chain of AND / OR is no nesting at all.
namespace {

// nested(2, "a = 1") gives "((a = 1))". Passing "[" and "]" builds the matching rendered tree
// instead.
std::string nested(int depth, const std::string& inner, const char* open = "(",
                   const char* close = ")") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

const std::string kTooDeep = "Expression nested too deeply (limit 256)";

}  // namespace

struct NestingCase {
    std::string name;
    std::string where;
    // A case passes if the parse returns this tree, or throws with exactly this text.
    std::string treeOrError;  // the rendered tree, or kTooDeep
};

class WhereNestingTest : public testing::TestWithParam<NestingCase> {};

// One field serves both outcomes. A case expecting a tree fails on any throw, because the message
// is compared against the tree text.
TEST_P(WhereNestingTest, LimitIsTwoHundredFiftySixParentheses) {
    const NestingCase& c = GetParam();
    Parsed p("SELECT * FROM t WHERE " + c.where);
    try {
        auto statement = p.parser.parseSelectStatement();
        EXPECT_EQ(render(statement->where->expression.get()), c.treeOrError);
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.treeOrError);
    }
}

// Depth 256 parses and 257 throws, whether the group wraps a comparison, either operand or one
// term of a chain. 100,000 unclosed parentheses give the depth error, not "Expected ')'", because
// the limit is hit at the 257th. Two 256-deep groups side by side pass because each group gives
// its levels back when it closes.
INSTANTIATE_TEST_SUITE_P(
    Where, WhereNestingTest,
    testing::ValuesIn(std::vector<NestingCase>{
        {"AtLimit", nested(256, "a = 1"), nested(256, "a = #1", "[", "]")},
        {"OnePastLimit", nested(257, "a = 1"), kTooDeep},
        {"OperandPastLimit", nested(257, "a") + " = 1", kTooDeep},
        {"RightOperandPastLimit", "a = " + nested(257, "1"), kTooDeep},
        {"PastLimitInsideAChain", "a = 1 OR " + nested(257, "b = 2"), kTooDeep},
        {"HundredThousandUnclosed", std::string(100000, '('), kTooDeep},
        {"GroupsSideBySideAtLimit", nested(256, "a = 1") + " AND " + nested(256, "b = 2"),
         "(" + nested(256, "a = #1", "[", "]") + " AND " + nested(256, "b = #2", "[", "]") + ")"},
    }),
    [](const testing::TestParamInfo<NestingCase>& info) { return info.param.name; });

// A chain of 100,000 terms parses into the usual left-deep tree: one
// LogicalExpression (kind 11) per operator, its right side the next
// comparison (kind 10), each operator's code as written.
TEST(WhereChain, HundredThousandTermsStayLeftDeep) {
    // Every third operator (i % 3 == 0) is AND and the rest are OR. An AND arrives every three
    // terms, so no OR run of one column comes near kMinTerms, and the tree holds only plain
    // LogicalExpression nodes.
    constexpr int kTerms = 100000;
    std::string where = "a = 0";
    for (int i = 1; i < kTerms; ++i)
        where += (i % 3 == 0 ? " AND a = " : " OR a = ") + std::to_string(i);
    Parsed p("SELECT * FROM t WHERE " + where);
    auto statement = p.parser.parseSelectStatement();
    const Expression* node = statement->where->expression.get();
    // Walks down from the root, which joins term 99999. Each step checks the operator code and the
    // right-hand comparison, then moves left, until only "a = #0" remains.
    for (int i = kTerms - 1; i > 0; --i) {
        ASSERT_EQ(node->getType(), 11) << i;
        const auto* logical = static_cast<const LogicalExpression*>(node);
        ASSERT_EQ(logical->op, i % 3 == 0 ? 0 : 1) << i;
        ASSERT_EQ(render(logical->right.get()), "a = #" + std::to_string(i));
        node = logical->left.get();
    }
    EXPECT_EQ(render(node), "a = #0");
}

// Column and table names are lowered ("B" becomes "b", "T" becomes "t"), and LIMIT yields the
// count 5.
TEST(SelectTree, ColumnsAndLimit) {
    Parsed p("SELECT a, B FROM T LIMIT 5");
    auto s = p.parser.parseSelectStatement();
    EXPECT_EQ(s->columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s->tableName, "t");
    EXPECT_FALSE(s->where);
    ASSERT_TRUE(s->limit);
    EXPECT_EQ(s->limit->count, 5);
}

// Words after the table that are neither WHERE nor LIMIT end the statement without an error.
TEST(SelectTree, StarIsOneEntryAndTrailingWordsAreIgnored) {
    Parsed p("SELECT * FROM t foo bar");
    auto s = p.parser.parseSelectStatement();
    EXPECT_EQ(s->columns, (std::vector<std::string>{"*"}));
    EXPECT_EQ(s->tableName, "t");
    EXPECT_FALSE(s->where);
    EXPECT_FALSE(s->limit);
}

// The parser looks only at the first word after the table: "foo" is not LIMIT, so the later LIMIT
// 5 is never reached.
TEST(SelectTree, OnlyTheFirstWordAfterTheTableIsExamined) {
    Parsed p("SELECT * FROM t foo LIMIT 5");
    auto s = p.parser.parseSelectStatement();
    EXPECT_FALSE(s->limit);
}

// LIMIT is matched by its lowered identifier value, so any case works. The count 3.9 is truncated
// to 3, and the trailing ';' is accepted.
TEST(SelectTree, WhereThenLimitInAnyCase) {
    Parsed p("SELECT * FROM t WHERE id = 2 LiMiT 3.9;");
    auto s = p.parser.parseSelectStatement();
    ASSERT_TRUE(s->where);
    EXPECT_EQ(render(s->where->expression.get()), "id = #2");
    ASSERT_TRUE(s->limit);
    EXPECT_EQ(s->limit->count, 3);
}

// No currentDb is set. The database message appears even though nothing but END_OF_FILE follows
// SELECT, so this check comes before any other parsing.
TEST(SelectTree, NoDatabaseIsCheckedBeforeTheRest) {
    Lexer lexer("SELECT");
    Parser parser(lexer.tokenize());
    try {
        parser.parseSelectStatement();
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No database selected. Use USE <db_name>;");
    }
}

// Right-hand sides are stored as token text in written order: an identifier lowered ("b"), a
// string without quotes and with its case kept ("X y"), and a number as digits ("12").
TEST(UpdateTree, AssignmentsKeepTextsInWrittenOrder) {
    Parsed p("UPDATE T SET a = b, c = 'X y', d = 12 WHERE id = 1 OR id = 2;");
    auto u = p.parser.parseUpdateStatement();
    EXPECT_EQ(u->tableName, "t");
    EXPECT_EQ(u->assignments, (std::vector<std::pair<std::string, std::string>>{
                                  {"a", "b"}, {"c", "X y"}, {"d", "12"}}));
    ASSERT_TRUE(u->where);
    EXPECT_EQ(render(u->where->expression.get()), "(id = #1 OR id = #2)");
    // The final semicolon is consumed.
    EXPECT_EQ(p.parser.peek()->type, END_OF_FILE);
}

// On a mismatch, expect() throws "Parse error: " plus the message and leaves current where it was.
// On a match it returns the token and moves current on by one.
TEST(ParserExpect, ConsumesOnlyAMatchingToken) {
    Lexer lexer("a b");
    Parser parser(lexer.tokenize());
    try {
        parser.expect(SELECT, "Expected SELECT keyword");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Parse error: Expected SELECT keyword");
    }
    EXPECT_EQ(parser.current, 0u);
    EXPECT_EQ(parser.expect(IDENTIFIER, "x")->value, "a");
    EXPECT_EQ(parser.current, 1u);
    EXPECT_EQ(parser.expect(IDENTIFIER, "x")->value, "b");
    EXPECT_EQ(parser.expect(END_OF_FILE, "x")->type, END_OF_FILE);
    // Past the end of the list.
    EXPECT_THROW(parser.expect(END_OF_FILE, "x"), std::runtime_error);
    // After END_OF_FILE has been consumed at index 2, current is 3. One more expect throws and
    // current stays at 3.
    EXPECT_EQ(parser.current, 3u);
}
