#pragma once
// Token kinds of the query language. The numbers are part of the interface:
// the dispatcher and every statement parser compare kinds by number.
// NULL_ and HFT_ carry a trailing underscore: NULL is a macro and HFT is the
// tick-table namespace.

#include <string>
#include <string_view>

enum TokenType : int {
    SELECT = 0, MEMORY = 1, TTL = 2, FROM = 3, USE = 4, WHERE = 5, INSERT = 6,
    INTO = 7, VALUES = 8, GET = 9, CREATE = 10, TABLE = 11, DELETE = 12,
    UPDATE = 13, SET = 14, AND = 15, OR = 16, NOT = 17, ORDER = 18, BY = 19,
    DROP = 20, DATABASE = 21, ORDERBY = 22, AUTO_INCREMENT = 23, NULL_ = 24,
    UNIQUE = 25, statistics = 26, INT = 27, VARCHAR = 28, PRIMARY = 29, KEY = 30,
    IDENTIFIER = 31, STRING = 32, NUMBER = 33, STAR = 34, PLUS = 35, MINUS = 36,
    MULTIPLY = 37, SLASH = 38, PERCENT = 39, EQUAL = 40, GREATER = 41, LESS = 42,
    GREATER_EQUAL = 43, LESS_EQUAL = 44, NOT_EQUAL = 45, DOUBLE_EQUAL = 46,
    COMMA = 47, SEMICOLON = 48, DOT = 49, OPEN_PAREN = 50, CLOSE_PAREN = 51,
    END_OF_FILE = 52, fetch = 53, DOUBLE = 54, PRECISION = 55, TICKS = 56,
    HFT_ = 57, TICK_SIDE = 58, SYMBOL = 59, TOP = 60, ADD = 61, indicator = 62,
    file = 63, on = 64, column_no = 65, list = 66, strategy = 67, enable = 68,
    batch = 69, writing = 70, AGGREGATES = 71, MEAN = 72, MEAN_N = 73, MAX = 74,
    MAX_N = 75, MIN = 76, MIN_N = 77, COUNT = 78, COUNT_N = 79, STDDEV = 80,
    apply = 81, STDDEV_N = 82, websocket = 83, url = 84, api_key = 85,
    order_book = 86, binance = 87, data = 88, feed = 89, ohlc = 90, live = 91,
    orders = 92,
};

inline constexpr int kTokenTypeCount = 93;

// One lexical token. Words arrive lower-cased; string literals keep their case.
// The value is a view, never a copy: into the statement text (literals,
// numbers, operators, words written in lower case), into the keyword table,
// or into the lexer's own lower-cased copy of a word written with capitals.
// A token is therefore valid only while its lexer and the text it lexed are.
struct Token {
    TokenType type;
    std::string_view value;
};

// The kind's name as the shell's token dump shows it; "UNKNOWN" outside 0..92.
std::string typeToString(int type);
