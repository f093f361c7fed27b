#include "index/access_path.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "catalog/global.hpp"
#include "base/where_eval.hpp"

namespace {

using where_detail::isNumericText;
using where_detail::unparenthesized;

// One side of a comparison, as far as the analysis needs it.
struct Operand {
    enum Kind { Column, Integer, Text, Boolean, Bad } kind = Bad;
    const WhereColumn* column = nullptr;  // Column
    int64_t integer = 0;                  // Integer
    std::string_view text;                // Text
};

Operand operandOf(const Expression* expression, const std::vector<WhereColumn>& columns) {
    expression = unparenthesized(expression);
    Operand out;
    if (!expression) return out;
    switch (expression->getType()) {
        case NodeType::Identifier: {
            const std::string& name = static_cast<const Identifier&>(*expression).name;
            for (const WhereColumn& column : columns)
                if (column.name == name) {
                    out.kind = Operand::Column;
                    out.column = &column;
                }
            return out;  // an unknown name raises: Bad
        }
        case NodeType::IntLiteral:
            out.kind = Operand::Integer;
            out.integer = static_cast<const IntLiteral&>(*expression).value;
            return out;
        case NodeType::StringLiteral:
            out.kind = Operand::Text;
            out.text = static_cast<const StringLiteral&>(*expression).value;
            return out;
        case NodeType::BoolLiteral: out.kind = Operand::Boolean; return out;
        default: return out;
    }
}

// The integer a text literal compares as when it is numeric text; nullopt
// for other text, which compares byte-wise.
std::optional<int64_t> numberOf(std::string_view text) { return where_detail::numericTextValue(text); }

// A column against a literal or column: can the comparison raise for any value
// the column may hold?
bool columnComparisonNeverRaises(const WhereColumn& column, const Operand& other) {
    // Text against text never raises (integers when both are numeric text,
    // else byte-wise); an integer against text raises unless the text is
    // numeric text.
    const bool otherIsText = other.kind == Operand::Text ||
                             (other.kind == Operand::Column && other.column->values != ColumnValues::Integer);
    const bool otherIsNumber = other.kind == Operand::Integer ||
                               (other.kind == Operand::Column && other.column->values == ColumnValues::Integer);
    switch (column.values) {
        case ColumnValues::RowIdText:  // always numeric text
            return otherIsText || otherIsNumber;
        case ColumnValues::Integer:
            if (otherIsNumber) return true;
            if (other.kind == Operand::Text) return numberOf(other.text).has_value();
            return other.kind == Operand::Column && other.column->values == ColumnValues::RowIdText;
        case ColumnValues::AnyText:
            // A stored text may be anything, so only text is safe against it.
            return otherIsText;
    }
    return false;
}

bool operandsNeverRaise(const Operand& left, const Operand& right, ComparisonOperator op);

bool comparisonNeverRaises(const ComparisonExpression& comparison, const std::vector<WhereColumn>& columns) {
    const int op = static_cast<int>(comparison.op);
    if (op < 0 || op > 5) return false;
    return operandsNeverRaise(operandOf(comparison.left.get(), columns), operandOf(comparison.right.get(), columns),
                              comparison.op);
}

// An OR run held as its literals is safe when each of its terms is; terms
// with literals of one kind are equally safe, so one literal of each kind
// stands for the rest.
bool equalsAnyNeverRaises(const EqualsAnyExpression& any, const std::vector<WhereColumn>& columns) {
    const Operand column = operandOf(&any.column, columns);
    Operand literal;
    if (any.firstInteger != EqualsAnyExpression::kNone) {
        literal.kind = Operand::Integer;
        literal.integer = any.sampleInteger;
        if (!operandsNeverRaise(column, literal, EQUAL_OP)) return false;
    }
    literal.kind = Operand::Text;
    const std::pair<size_t, const std::string*> texts[] = {{any.firstNumericText, &any.sampleNumericText},
                                                           {any.firstOtherText, &any.sampleOtherText}};
    for (const auto& [first, text] : texts) {
        if (first == EqualsAnyExpression::kNone) continue;
        literal.text = *text;
        if (!operandsNeverRaise(column, literal, EQUAL_OP)) return false;
    }
    if (any.firstBool != EqualsAnyExpression::kNone) {
        literal.kind = Operand::Boolean;
        if (!operandsNeverRaise(column, literal, EQUAL_OP)) return false;
    }
    return true;
}

bool operandsNeverRaise(const Operand& left, const Operand& right, ComparisonOperator op) {
    if (left.kind == Operand::Bad || right.kind == Operand::Bad) return false;
    if (left.kind == Operand::Boolean || right.kind == Operand::Boolean)
        return left.kind == right.kind && (op == EQUAL_OP || op == NOT_EQUAL_OP);
    if (left.kind == Operand::Column) return columnComparisonNeverRaises(*left.column, right);
    if (right.kind == Operand::Column) return columnComparisonNeverRaises(*right.column, left);
    // Two literals: the same answer for every row.
    auto view = [](const Operand& o) -> ValueView {
        if (o.kind == Operand::Integer) return o.integer;
        return o.text;
    };
    try {
        compareValueViews(view(left), view(right), op);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The operator seen from the other side: 5 < x is x > 5.
ComparisonOperator mirrored(ComparisonOperator op) {
    switch (op) {
        case GREATER_OP: return LESS_OP;
        case LESS_OP: return GREATER_OP;
        case GREATER_EQUAL_OP: return LESS_EQUAL_OP;
        case LESS_EQUAL_OP: return GREATER_EQUAL_OP;
        default: return op;
    }
}

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct IntegerPin {
    const WhereColumn* column;
    int64_t low = kMin, high = kMax;
    bool empty = false;
};

// Narrows [low, high] by `column op value`. False when op pins nothing (!=).
bool narrow(IntegerPin& pin, ComparisonOperator op, int64_t value) {
    switch (op) {
        case EQUAL_OP:
            pin.low = std::max(pin.low, value);
            pin.high = std::min(pin.high, value);
            break;
        case GREATER_EQUAL_OP: pin.low = std::max(pin.low, value); break;
        case LESS_EQUAL_OP: pin.high = std::min(pin.high, value); break;
        case GREATER_OP:
            if (value == kMax) pin.empty = true;
            else pin.low = std::max(pin.low, value + 1);
            break;
        case LESS_OP:
            if (value == kMin) pin.empty = true;
            else pin.high = std::min(pin.high, value - 1);
            break;
        default: return false;
    }
    if (pin.low > pin.high) pin.empty = true;
    return true;
}

bool usableTree(const WhereColumn& column, bool wantIntegers) {
    if (!column.index || !column.index->exact) return false;
    if (wantIntegers) {
        const auto* tree = std::get_if<std::shared_ptr<IntIndexTree>>(&column.index->tree);
        return tree && *tree;
    }
    const auto* tree = std::get_if<std::shared_ptr<StringIndexTree>>(&column.index->tree);
    return tree && *tree;
}

// The top-level AND terms of `where`, parentheses stepped over.
std::vector<const Expression*> conjunctionTerms(const Expression* where) {
    std::vector<const Expression*> terms, pending{where};
    while (!pending.empty()) {
        const Expression* e = unparenthesized(pending.back());
        pending.pop_back();
        if (e && e->getType() == NodeType::LogicalExpression) {
            const auto& logical = static_cast<const LogicalExpression&>(*e);
            if (logical.op == 0) {
                pending.push_back(logical.right.get());
                pending.push_back(logical.left.get());
                continue;
            }
        }
        terms.push_back(e);
    }
    return terms;
}

}  // namespace

bool whereNeverRaises(const Expression* where, const std::vector<WhereColumn>& columns) {
    // Every term is evaluated on every row (AND and OR always evaluate both
    // sides), so the WHERE is safe exactly when each term is. A loop, not a
    // nested call per operator: a chain can be as deep as it is long.
    std::vector<const Expression*> pending{where};
    while (!pending.empty()) {
        const Expression* e = unparenthesized(pending.back());
        pending.pop_back();
        if (!e) continue;  // an absent term is false, not an error
        switch (e->getType()) {
            case NodeType::LogicalExpression: {
                const auto& logical = static_cast<const LogicalExpression&>(*e);
                pending.push_back(logical.left.get());
                pending.push_back(logical.right.get());
                break;
            }
            case NodeType::BoolLiteral: break;
            case NodeType::ComparisonExpression:
                if (!comparisonNeverRaises(static_cast<const ComparisonExpression&>(*e), columns)) return false;
                break;
            case NodeType::EqualsAnyExpression:
                if (!equalsAnyNeverRaises(static_cast<const EqualsAnyExpression&>(*e), columns)) return false;
                break;
            default: return false;  // a bare name or value is not a truth value
        }
    }
    return true;
}

AccessPath chooseAccessPath(const Expression* where, const std::vector<WhereColumn>& columns) {
    AccessPath scan;
    if (!where || !whereNeverRaises(where, columns)) return scan;

    std::vector<IntegerPin> ranges;
    const WhereColumn* textColumn = nullptr;
    std::string_view textKey;
    for (const Expression* term : conjunctionTerms(where)) {
        if (!term || term->getType() != NodeType::ComparisonExpression) continue;
        const auto& comparison = static_cast<const ComparisonExpression&>(*term);
        Operand column = operandOf(comparison.left.get(), columns);
        Operand value = operandOf(comparison.right.get(), columns);
        ComparisonOperator op = comparison.op;
        if (column.kind != Operand::Column) {
            std::swap(column, value);
            op = mirrored(op);
        }
        if (column.kind != Operand::Column || (value.kind != Operand::Integer && value.kind != Operand::Text))
            continue;
        const WhereColumn& c = *column.column;
        if (c.values == ColumnValues::AnyText) {
            if (op == EQUAL_OP && value.kind == Operand::Text && !isNumericText(value.text) && !textColumn &&
                usableTree(c, false)) {
                textColumn = &c;
                textKey = value.text;
            }
            continue;
        }
        std::optional<int64_t> number;
        if (value.kind == Operand::Integer) number = value.integer;
        else number = numberOf(value.text);  // byte-wise text pins nothing
        if (!number || !usableTree(c, true)) continue;
        auto pin = std::find_if(ranges.begin(), ranges.end(), [&](const IntegerPin& p) { return p.column == &c; });
        if (pin == ranges.end()) pin = ranges.insert(ranges.end(), IntegerPin{&c});
        IntegerPin narrowed = *pin;
        if (narrow(narrowed, op, *number)) *pin = narrowed;
    }

    AccessPath path;
    if (textColumn) {
        // One key of a unique tree: at most one row.
        path.kind = AccessPath::Kind::TextKey;
        path.column = textColumn->name;
        path.index = textColumn->index;
        path.text = std::string(textKey);
        return path;
    }
    const IntegerPin* best = nullptr;
    auto width = [](const IntegerPin& p) {
        return p.empty ? 0.0L : static_cast<long double>(p.high) - static_cast<long double>(p.low);
    };
    for (const IntegerPin& pin : ranges) {
        if (pin.low == kMin && pin.high == kMax && !pin.empty) continue;  // pins nothing
        if (!best || width(pin) < width(*best)) best = &pin;
    }
    if (!best) return scan;
    path.kind = AccessPath::Kind::IntegerKeys;
    path.column = best->column->name;
    path.index = best->column->index;
    if (best->empty) {
        path.low = 1;
        path.high = 0;
    } else {
        path.low = best->low;
        path.high = best->high;
    }
    return path;
}

std::string AccessPath::describe() const { return usesIndex() ? "index " + column : "scan"; }

std::vector<int64_t> indexedRecordOffsets(const AccessPath& path) {
    std::vector<int64_t> offsets;
    if (path.kind == AccessPath::Kind::TextKey) {
        const auto& tree = std::get<std::shared_ptr<StringIndexTree>>(path.index->tree);
        IndexNode node;
        // IndexNode is packed: its members are copied out, never bound to a
        // reference (push_back takes one), since they need not be aligned.
        if (tree->find(path.text, &node)) offsets.push_back(int64_t{node.record_offset});
    } else if (path.kind == AccessPath::Kind::IntegerKeys && path.low <= path.high) {
        const auto& tree = std::get<std::shared_ptr<IntIndexTree>>(path.index->tree);
        const int64_t high = path.high;
        tree->scan_from(path.low, [&](int64_t key, const IndexNode& node) {
            if (key > high) return false;
            offsets.push_back(int64_t{node.record_offset});
            return true;
        });
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    return offsets;
}

namespace AccessPathDebug {
namespace {
bool gForceScan GUARDED_BY(statementThread) = false;
std::string gLast GUARDED_BY(statementThread) = "scan";
}  // namespace

void forceScan(bool on) {
    statementThread.assertHeld();
    gForceScan = on;
}
bool scanForced() {
    statementThread.assertHeld();
    return gForceScan;
}
void record(const AccessPath& path) {
    statementThread.assertHeld();
    gLast = path.describe();
}
std::string last() {
    statementThread.assertHeld();
    return gLast;
}
}  // namespace AccessPathDebug
