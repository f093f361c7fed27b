#pragma once
// Syntax-tree nodes built by the statement parsers. Nodes are plain data; a
// node owns its children exclusively, the dispatcher owns the statement node.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/numeric_text.hpp"

using ASTNodeType = int32_t;

// Type codes of the syntax-tree nodes, as getType() answers them. The numbers
// are part of the tree's interface; code tests kinds by these names.
namespace NodeType {
inline constexpr ASTNodeType SelectStatement = 1;
inline constexpr ASTNodeType DeleteStatement = 4;
inline constexpr ASTNodeType Identifier = 6;
inline constexpr ASTNodeType IntLiteral = 7;
inline constexpr ASTNodeType StringLiteral = 8;
inline constexpr ASTNodeType BoolLiteral = 9;
inline constexpr ASTNodeType ComparisonExpression = 10;
inline constexpr ASTNodeType LogicalExpression = 11;
inline constexpr ASTNodeType ParenthesizedExpression = 12;
inline constexpr ASTNodeType LimitClause = 13;
inline constexpr ASTNodeType WhereClause = 14;
inline constexpr ASTNodeType DropStatement = 15;
inline constexpr ASTNodeType LISTStatement = 16;
inline constexpr ASTNodeType CreateStatement = 17;
inline constexpr ASTNodeType EnableStatement = 18;
inline constexpr ASTNodeType StatisticsStatement = 19;
inline constexpr ASTNodeType AddHftIndicatorStatement = 20;
inline constexpr ASTNodeType AddIndicatorOnTableStatement = 21;
inline constexpr ASTNodeType FetchIndicatorStatement = 22;
inline constexpr ASTNodeType AddHftStrategyStatement = 23;
inline constexpr ASTNodeType AddStrategyOnTableStatement = 24;
inline constexpr ASTNodeType WebSocketCommand = 25;
inline constexpr ASTNodeType BinanceOrderBookStatement = 26;
inline constexpr ASTNodeType BinanceAPIKEYStatement = 27;
inline constexpr ASTNodeType Binance_LIVE_Orders_Statement = 28;
inline constexpr ASTNodeType Binance_LIVE_OHLC_STATEMENT = 29;
inline constexpr ASTNodeType FetchTicksStatement = 30;
inline constexpr ASTNodeType FetchValuesStatement = 31;
inline constexpr ASTNodeType FetchFeedStatement = 32;
inline constexpr ASTNodeType FetchOrderBookStatement = 33;
inline constexpr ASTNodeType ReplayTableStatement = 34;
inline constexpr ASTNodeType StopReplayStatement = 35;
inline constexpr ASTNodeType EqualsAnyExpression = 36;
}  // namespace NodeType

class ASTNode {
public:
    virtual ~ASTNode() = default;
    virtual ASTNodeType getType() const = 0;
};

class Expression : public ASTNode {
public:
    ASTNodeType getType() const override = 0;
};

enum ComparisonOperator : int32_t {
    EQUAL_OP = 0, NOT_EQUAL_OP = 1, GREATER_OP = 2, LESS_OP = 3, GREATER_EQUAL_OP = 4,
    LESS_EQUAL_OP = 5,
};

class Identifier : public Expression {
public:
    explicit Identifier(std::string n = {}) : name(std::move(n)) {}
    ASTNodeType getType() const override { return NodeType::Identifier; }
    std::string name;
};

class IntLiteral : public Expression {
public:
    explicit IntLiteral(int32_t v = 0) : value(v) {}
    ASTNodeType getType() const override { return NodeType::IntLiteral; }
    int32_t value;
};

class StringLiteral : public Expression {
public:
    explicit StringLiteral(std::string v = {}) : value(std::move(v)) {}
    ASTNodeType getType() const override { return NodeType::StringLiteral; }
    std::string value;
};

class BoolLiteral : public Expression {
public:
    explicit BoolLiteral(bool v = false) : value(v) {}
    ASTNodeType getType() const override { return NodeType::BoolLiteral; }
    bool value;
};

class ComparisonExpression : public Expression {
public:
    ASTNodeType getType() const override { return NodeType::ComparisonExpression; }
    std::unique_ptr<Expression> left;
    ComparisonOperator op = EQUAL_OP;
    std::unique_ptr<Expression> right;
};

// Parsers build chains of AND / OR as left-deep trees of these, one node
// per operator, so a chain may be as deep as it is long. The destructor
// takes such a tree apart with a loop instead of one nested call per node.
class LogicalExpression : public Expression {
public:
    LogicalExpression() = default;
    ~LogicalExpression() override;
    ASTNodeType getType() const override { return NodeType::LogicalExpression; }
    std::unique_ptr<Expression> left;
    int32_t op = 0;  // 0 = AND, 1 = OR
    std::unique_ptr<Expression> right;
};

// Defined here rather than in ast.cpp: with no out-of-line member, the class's
// type information is emitted wherever it is used, so the layers that only
// read trees (storage, index) need nothing of the query layer's code, also
// when the sanitizers' type checks refer to it.
inline LogicalExpression::~LogicalExpression() {
    auto isLogical = [](const std::unique_ptr<Expression>& e) { return e && e->getType() == NodeType::LogicalExpression; };
    if (!isLogical(left) && !isLogical(right)) return;
    // Each logical node's children are detached before the node dies, so a
    // chain comes apart in this loop; only parenthesized groups (whose depth
    // the parser limits) still nest destructor calls.
    std::vector<std::unique_ptr<Expression>> pending;
    pending.push_back(std::move(left));
    pending.push_back(std::move(right));
    while (!pending.empty()) {
        std::unique_ptr<Expression> node = std::move(pending.back());
        pending.pop_back();
        if (isLogical(node)) {
            auto& logical = static_cast<LogicalExpression&>(*node);
            pending.push_back(std::move(logical.left));
            pending.push_back(std::move(logical.right));
        }
    }
}

// `c = v1 OR c = v2 OR ...`: a long run of OR'd equalities of one column
// against literals, held as the literals' values instead of four nodes per
// term, so that a WHERE of millions of such terms stays near the size of its
// text. The parser builds one only for a run of at least kMinTerms terms (a
// shorter run keeps its nodes). It has the value of the run it stands for and
// raises what the run would raise first (where_eval.hpp: equalsAny): every
// term of an OR is evaluated, so a row's value meets the errors of all the
// literals, and the first in written order wins.
class EqualsAnyExpression : public Expression {
public:
    static constexpr size_t kMinTerms = 64;
    static constexpr size_t kNone = std::numeric_limits<size_t>::max();

    explicit EqualsAnyExpression(std::string columnName) : column(std::move(columnName)) {}
    ASTNodeType getType() const override { return NodeType::EqualsAnyExpression; }

    // The next term's literal: an IntLiteral, StringLiteral or BoolLiteral.
    void add(const Expression& literal) {
        const size_t term = terms++;
        switch (literal.getType()) {
            case NodeType::IntLiteral: {
                const int64_t value = static_cast<const IntLiteral&>(literal).value;
                if (firstInteger == kNone) {
                    firstInteger = term;
                    sampleInteger = value;
                }
                numbers.push_back(value);
                return;
            }
            case NodeType::StringLiteral: {
                const std::string& text = static_cast<const StringLiteral&>(literal).value;
                if (const std::optional<int64_t> number = where_detail::numericTextValue(text)) {
                    if (firstNumericText == kNone) {
                        firstNumericText = term;
                        sampleNumericText = text;
                    }
                    numbers.push_back(*number);
                    return;
                }
                if (firstOtherText == kNone) {
                    firstOtherText = term;
                    sampleOtherText = text;
                }
                texts.emplace_back(textBytes.size(), text.size());
                textBytes += text;
                return;
            }
            default:  // BoolLiteral
                if (firstBool == kNone) firstBool = term;
                (static_cast<const BoolLiteral&>(literal).value ? anyTrue : anyFalse) = true;
                return;
        }
    }

    // Sorts the values for lookup; once the run is complete.
    void seal() {
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        numbers.shrink_to_fit();
        std::sort(texts.begin(), texts.end(), [this](const auto& a, const auto& b) { return text(a) < text(b); });
        texts.shrink_to_fit();
        textBytes.shrink_to_fit();
    }

    std::string_view text(const std::pair<size_t, size_t>& entry) const {
        return std::string_view(textBytes).substr(entry.first, entry.second);
    }

    Identifier column;
    size_t terms = 0;
    // Integer literals and numeric texts by their integer; other texts by
    // their bytes (offset and length in textBytes); booleans by two flags.
    std::vector<int64_t> numbers;
    std::string textBytes;
    std::vector<std::pair<size_t, size_t>> texts;
    bool anyTrue = false, anyFalse = false;
    // The first term of each kind of literal (0-based, in written order), or
    // kNone: which error a row's value meets first.
    size_t firstInteger = kNone, firstNumericText = kNone, firstOtherText = kNone, firstBool = kNone;
    // The first literal of each kind, for the access path's safety check.
    int64_t sampleInteger = 0;
    std::string sampleNumericText, sampleOtherText;
};

class ParenthesizedExpression : public Expression {
public:
    ASTNodeType getType() const override { return NodeType::ParenthesizedExpression; }
    std::unique_ptr<Expression> inner;
};

class LimitClause : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::LimitClause; }
    int32_t count = 0;
};

class WhereClause : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::WhereClause; }
    std::unique_ptr<Expression> expression;
};

class SelectStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::SelectStatement; }
    std::vector<std::string> columns;
    std::string tableName;
    std::unique_ptr<WhereClause> where;
    std::unique_ptr<LimitClause> limit;
};

class DeleteStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::DeleteStatement; }
    std::string tableName;
    std::unique_ptr<WhereClause> where;
};

class DropStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::DropStatement; }
    bool isTable = false;
    std::string name;
};

class LISTStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::LISTStatement; }
    std::string listing;
};

enum ColumnConstraint : int32_t {
    NOT_NULL_CONSTRAINT = 1, PRIMARY_KEY_CONSTRAINT = 2, UNIQUE_CONSTRAINT = 3,
    AUTO_INCREMENT_CONSTRAINT = 4,
};

// "NOT NULL", "PRIMARY KEY", "UNIQUE", "AUTO_INCREMENT"; anything else "UNKNOWN".
std::string constraintToString(int32_t constraint);

struct ColumnDefinition {
    std::string name;
    std::string type;
    int32_t precision = 0;
    std::vector<ColumnConstraint> constraints;
};

struct Aggregates {
    std::string name;
    int64_t window = 0;
    int32_t columnIndex = 0;
    int64_t threshold = -1;
};

class CreateStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::CreateStatement; }
    bool isDatabase = false;
    std::string name;
    int32_t symbol = -1;
    bool top = false;
    std::vector<Aggregates> aggregates;
    std::vector<ColumnDefinition> columns;
};

class EnableStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::EnableStatement; }
    int64_t ticks = 0;
    std::string tableName;
    // WITH TIMESTAMPS: each record starts with its packet's receive time.
    bool timestamps = false;
};

class StatisticsStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::StatisticsStatement; }
    std::string tableName;
    std::string columnName;
    std::string aggregate;
    std::unique_ptr<WhereClause> where;
};

class AddHftIndicatorStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::AddHftIndicatorStatement; }
    std::string filePath;
};

class AddIndicatorOnTableStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::AddIndicatorOnTableStatement; }
    void print() const;
    std::string indicatorName;
    std::vector<std::string> arguments;
    int64_t columnNo = 0;
    int64_t symbol = 0;
    int64_t ticks = 1;
};

class FetchIndicatorStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::FetchIndicatorStatement; }
    int64_t symbol = 0;
};

// FETCH TICKS FROM HFT SYMBOL n [LIMIT k];
class FetchTicksStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::FetchTicksStatement; }
    int64_t symbol = 0;
    int64_t limit = 1;
};

// FETCH VALUES FROM HFT SYMBOL n;
class FetchValuesStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::FetchValuesStatement; }
    int64_t symbol = 0;
};

// FETCH ORDER_BOOK FROM HFT SYMBOL n [LIMIT k];
class FetchOrderBookStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::FetchOrderBookStatement; }
    int64_t symbol = 0;
    int64_t limit = 10;  // levels per side
};

// REPLAY TABLE name INTO SYMBOL n [SPEED x];
class ReplayTableStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::ReplayTableStatement; }
    std::string tableName;
    int64_t symbol = 0;
    // Times the recorded pace; 0: as fast as the pipeline takes the packets.
    // Without SPEED: the recorded pace (1).
    double speed = 1;
    bool speedGiven = false;
};

// STOP REPLAY ON SYMBOL n;
class StopReplayStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::StopReplayStatement; }
    int64_t symbol = 0;
};

// FETCH FEED;
class FetchFeedStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::FetchFeedStatement; }
};

class AddHftStrategyStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::AddHftStrategyStatement; }
    std::string filePath;
};

class AddStrategyOnTableStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::AddStrategyOnTableStatement; }
    void print() const;
    std::string strategyName;
    std::vector<std::string> arguments;
    int64_t symbol = 0;
    int64_t ticks = 1;
    // Not read by the built-in strategies, but it must name a column of the
    // table all the same.
    int64_t columnNo = 0;
};

class WebSocketCommand : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::WebSocketCommand; }
    std::string url;
    std::string strategyName;
};

class BinanceOrderBookStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::BinanceOrderBookStatement; }
    int64_t slot = 0;
    std::string exchangeSymbol;
};

class BinanceAPIKEYStatement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::BinanceAPIKEYStatement; }
    std::string key;
};

class Binance_LIVE_Orders_Statement : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::Binance_LIVE_Orders_Statement; }
    int64_t slot = 0;
    std::string exchangeSymbol;
};

class Binance_LIVE_OHLC_STATEMENT : public ASTNode {
public:
    ASTNodeType getType() const override { return NodeType::Binance_LIVE_OHLC_STATEMENT; }
    int64_t slot = 0;
    std::string interval;
    std::string exchangeSymbol;
};

struct InsertStatement {
    std::string tableName;
    std::vector<std::string> columns;
    std::vector<std::string> values;
};

struct UpdateStatement {
    std::string tableName;
    std::vector<std::pair<std::string, std::string>> assignments;
    std::unique_ptr<WhereClause> where;
};
