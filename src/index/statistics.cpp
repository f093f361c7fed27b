// STATISTICS: MEAN, MAX, MIN and COUNT over one indexed column, answered
// from the column's B+ tree alone (the table files are never read). For the
// primary-key column the keys are the row IDs; for a unique column they are
// the column's values as stored texts, read as integers for an INT column.
//
// The scan holds the tree's lock shared for its whole duration, so inserts
// into the same tree wait until the answer is complete.

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "catalog/global.hpp"
#include "index/access_path.hpp"
#include "index/index_registry.hpp"
#include "index/messages.hpp"
#include "index/statistics.hpp"
#include "base/ast_parser.hpp"
#include "base/value.hpp"

namespace {

struct IntAggregate {
    int64_t count = 0;
    int64_t sum = 0;
    int64_t maximum = std::numeric_limits<int64_t>::min();
    int64_t minimum = std::numeric_limits<int64_t>::max();

    void fold(int64_t key) {
        ++count;
        // Wraps like two's complement instead of overflowing into undefined
        // behaviour when the keys are huge.
        sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(key));
        if (key > maximum) maximum = key;
        if (key < minimum) minimum = key;
    }
};

// The WHERE expression of the statement, or nullptr when every key counts.
const Expression* whereExpression(const StatisticsStatement& statement) {
    return statement.where && statement.where->expression ? statement.where->expression.get()
                                                          : nullptr;
}

// The keys a WHERE pins, when it pins any: the row it is evaluated on holds
// the one column, an integer for an integer tree and a text for a string tree.
AccessPath keyPath(const IndexEntry& entry, const std::string& column, const Expression* where)
    REQUIRES_SHARED(statementThread) {
    if (!where || AccessPathDebug::scanForced()) return AccessPath{};
    const bool integers = std::holds_alternative<std::shared_ptr<IntIndexTree>>(entry.tree);
    return chooseAccessPath(where, {{column, integers ? ColumnValues::Integer : ColumnValues::AnyText, &entry}});
}

// Counts the keys of `tree` that pass `where` (all of them without one).
// `fold(key)` is called for each counted key, in ascending key order. Keys
// outside the ones `path` names fail the WHERE, so they are not visited.
// The row the WHERE clause sees holds one field: the column -> the key.
template <typename Key, typename Fold>
void scanKeys(const BPlusTree<Key, IndexNode>& tree, const std::string& column, const Expression* where,
              const AccessPath& path, Fold&& fold) {
    Row row;
    Value& field = row[column];
    auto visit = [&](const Key& key) {
        if (!where) {
            fold(key);
            return;
        }
        field = key;
        if (AstParser::evaluateExpression(where, row)) fold(key);
    };
    if constexpr (std::is_same_v<Key, int64_t>) {
        if (path.kind == AccessPath::Kind::IntegerKeys) {
            if (path.low > path.high) return;
            tree.scan_from(path.low, [&](int64_t key, const IndexNode&) {
                if (key > path.high) return false;
                visit(key);
                return true;
            });
            return;
        }
    } else {
        if (path.kind == AccessPath::Kind::TextKey) {
            tree.scan_from(path.text, [&](const std::string& key, const IndexNode&) {
                if (key == path.text) visit(key);
                return false;
            });
            return;
        }
    }
    tree.scan([&](const Key& key, const IndexNode&) {
        visit(key);
        return true;
    });
}

std::string integerAnswer(const StatisticsStatement& statement, const IntAggregate& aggregate) {
    const std::string& column = statement.columnName;
    std::ostringstream out;
    if (aggregate.count == 0) {
        out << "No data found in column '" << column << "'";
        return out.str();
    }
    const std::string& function = statement.aggregate;
    if (function == "mean") {
        // Default stream formatting of a double: 6 significant digits,
        // exponent form for very large or small magnitudes (2.5, 3, 1.23457e+06).
        const double mean = static_cast<double>(aggregate.sum) / static_cast<double>(aggregate.count);
        out << "MEAN(" << column << ") = " << mean << "  [count=" << aggregate.count
            << ", sum=" << aggregate.sum << "]";
    } else if (function == "max") {
        out << "MAX(" << column << ") = " << aggregate.maximum;
    } else if (function == "min") {
        out << "MIN(" << column << ") = " << aggregate.minimum;
    } else if (function == "count") {
        out << "COUNT(" << column << ") = " << aggregate.count;
    }
    return out.str();
}

std::string integerResult(const StatisticsStatement& statement, const IntIndexTree& tree, const AccessPath& path) {
    IntAggregate aggregate;
    scanKeys(tree, statement.columnName, whereExpression(statement), path, [&](int64_t key) { aggregate.fold(key); });
    return integerAnswer(statement, aggregate);
}

// An INT column's unique tree holds its values as stored texts. COUNT counts
// them; MEAN, MAX and MIN read each as numeric text and fail on the first
// value that is none, rather than answering with a number no row holds.
std::string integerColumnResult(const StatisticsStatement& statement, const StringIndexTree& tree,
                                const AccessPath& path) {
    const bool countOnly = statement.aggregate == "count";
    IntAggregate aggregate;
    scanKeys(tree, statement.columnName, whereExpression(statement), path, [&](const std::string& key) {
        if (countOnly) {
            ++aggregate.count;
            return;
        }
        const std::optional<int64_t> value = where_detail::numericTextValue(key);
        if (!value) throw std::runtime_error(IndexMessages::notAnInteger(statement.columnName, key));
        aggregate.fold(*value);
    });
    return integerAnswer(statement, aggregate);
}

std::string stringResult(const StatisticsStatement& statement, const StringIndexTree& tree, const AccessPath& path) {
    const std::string& column = statement.columnName;
    // Only the count is ever reported for string keys, so nothing else is kept.
    int64_t count = 0;
    scanKeys(tree, column, whereExpression(statement), path, [&](const std::string&) { ++count; });

    std::ostringstream out;
    // An empty answer is a result for every function, MEAN/MAX/MIN included.
    if (count == 0) {
        out << "No data found in column '" << column << "' for given query";
        return out.str();
    }
    const std::string& function = statement.aggregate;
    if (function == "mean") throw std::runtime_error(IndexMessages::kMeanOnStrings);
    if (function == "max") throw std::runtime_error(IndexMessages::kMaxOnStrings);
    if (function == "min") throw std::runtime_error(IndexMessages::kMinOnStrings);
    if (function == "count") out << "COUNT(" << column << ") = " << count;
    return out.str();
}

}  // namespace

std::string Statistics::ExecStatStat(std::unique_ptr<StatisticsStatement>& statement) {
    statementThread.assertHeld();  // entered from the dispatcher
    const std::string& table = statement->tableName;
    const std::string& column = statement->columnName;

    // A table that is not there fails as SELECT on it does, whatever trees
    // an earlier table of that name left.
    if (!findCachedTable(currentDatabase, table)) throw std::runtime_error(IndexMessages::kReadIndexFileFailed);
    rebuildTreesIfStale(currentDatabase, table);
    IndexEntry* entry = findIndexEntry(currentDatabase, table, column);
    if (!entry)
        throw std::runtime_error(IndexMessages::noIndexForColumn(column, table));

    const bool integerColumn = entry->integerColumn;
    const AccessPath path = keyPath(*entry, column, whereExpression(*statement));
    AccessPathDebug::record(path);
    return std::visit(
        [&](const auto& tree) -> std::string {
            if (!tree) throw std::runtime_error(IndexMessages::treeIsNull(column));
            using Tree = typename std::decay_t<decltype(tree)>::element_type;
            if constexpr (std::is_same_v<Tree, IntIndexTree>)
                return integerResult(*statement, *tree, path);
            else if (integerColumn)
                return integerColumnResult(*statement, *tree, path);
            else
                return stringResult(*statement, *tree, path);
        },
        entry->tree);
}
