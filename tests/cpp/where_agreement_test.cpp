// The WHERE rules live in two forms: the tree evaluator over a Row map
// (DELETE's and UPDATE's row checks, STATISTICS) and the form compiled for
// table scans (SELECT, UPDATE, DELETE). One table of WHERE clauses runs
// through both, record by record, on the same table files: they must agree
// on every answer and every error message.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog/global.hpp"
#include "query/lexer.hpp"
#include "query/parser.hpp"
#include "base/ast_parser.hpp"
#include "index/table_format.hpp"
#include "storage/table_scan.hpp"

namespace fs = std::filesystem;

namespace {

// One table record. Age and then name are written to the data file as raw text in that order.
struct StoredRow {
    int64_t id;
    std::string age;
    std::string name;
};

// t (id INT PRIMARY KEY, name VARCHAR, age INT): mixed texts on purpose.
const std::vector<StoredRow> kRows = {
    {1, "30", "ann"}, {2, "41", "bob"}, {3, "-5", "007"}, {4, "x9", ""}, {5, "12", "12"},
    // Digits and dashes that are no number, and digits beyond 64 bits.
    {6, "-", "2024-01-15"}, {7, "99999999999999999999", "555-1234"}, {8, "5-", "-0012"},
};

// The clauses cover column against literal, column against column, literals alone, unknown columns
// and bare values. "id = 1 AND nosuch = 2" and its reverse require that both forms reach the same
// answer or error whichever side comes first.
const char* kWheres[] = {
    "id = 1", "id > 2", "id = '2'", "id = '02'", "id = 'x'",
    "name = 'bob'", "name > 'a'", "name < 'b'", "name = 7", "name = 12", "name = ''",
    "age > 35", "age = '30'", "age < 'z'", "age = age", "age > name", "name = id",
    "age = true", "true", "false", "id", "name", "nosuch = 1", "true = false", "true > false",
    "true = 1", "'abc' = 1", "'10' > '9'", "'a' = 'a'", "1 = 1", "1 < 2",
    "id = 1 OR age > 40", "id = 1 AND nosuch = 2", "nosuch = 2 AND id = 1", "true OR nosuch",
    "(id = 1) OR (name = 'cy')", "((age < 20)) AND (id > 1 OR name = 'ann')",
    "age = 1 OR age = 2 OR id = 5 OR name = '007'",
    "id <> 3 AND age >= 12", "age = 12", "age = 012", "name = 007",
    "name = '2024-01-15'", "name = '2024-12-31'", "name < '2024-06'", "name = '-12'", "age = '-'",
    "age < '-0'", "age = '99999999999999999999'", "age > '9223372036854775807'", "name = name",
    "id < '5-'", "id = '-'",
};

class WhereAgreementTest : public ::testing::Test {
protected:
    // The directory is named by process id and cleared first, so files left from an earlier run do
    // not mix in.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("where_agreement_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Only the primary key column is typed "int"; name and age are typed "varchar".
        columns_ = {column("id", true), column("name", false), column("age", false)};
        snapshot_.layout = layoutOf(columns_);

        // For each record, the index file holds the id, then a start and end offset into the data
        // file for age and then for name, each written by appendInt64. The data file is the values
        // back to back, and the delete file has one zero byte per record. For row 1, age "30"
        // spans 0 to 2 and name "ann" spans 2 to 5.
        std::string index, data, flags;
        for (const StoredRow& row : kRows) {
            appendInt64(index, row.id);
            for (const std::string* value : {&row.age, &row.name}) {  // stored: age, name
                appendInt64(index, static_cast<int64_t>(data.size()));
                data += *value;
                appendInt64(index, static_cast<int64_t>(data.size()));
            }
            flags.push_back('\0');
        }
        indexFd_ = writeAndOpen("t.index", index);
        dataFd_ = writeAndOpen("t.data", data);
        deleteFd_ = writeAndOpen("t.delete", flags);
        // readSnapshot must see all eight records, since the tests address record r by its
        // position in kRows.
        ASSERT_TRUE(readSnapshot(indexFd_, dataFd_, deleteFd_, snapshot_));
        ASSERT_EQ(snapshot_.records, kRows.size());
    }

    // Descriptors that were never opened stay at -1, so only opened ones are closed.
    void TearDown() override {
        for (int fd : {indexFd_, dataFd_, deleteFd_})
            if (fd >= 0) ::close(fd);
        fs::remove_all(dir_);
    }

    static std::shared_ptr<TableGlobalColumnNode> column(const std::string& name, bool primaryKey) {
        auto node = std::make_shared<TableGlobalColumnNode>();
        node->name = name;
        node->type = primaryKey ? "int" : "varchar";
        node->primaryKey = primaryKey;
        return node;
    }

    // The ofstream is a temporary destroyed at the end of its statement, so the bytes are flushed
    // and the file closed before open reads it.
    int writeAndOpen(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }

    fs::path dir_;
    TableColumnList columns_;
    TableSnapshot snapshot_;
    int indexFd_ = -1, dataFd_ = -1, deleteFd_ = -1;
};

// "true" / "false", or "error: <message>".
template <typename Evaluate>
std::string outcome(Evaluate&& evaluate) {
    try {
        return evaluate() ? "true" : "false";
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

// The compiled form of `expression`, or null with "error: <message>" in `error`.
std::unique_ptr<CompiledWhere> compileOn(const TableSnapshot& snapshot, const Expression* expression,
                                         std::string& error) {
    // A compile error is kept as text and reused as the outcome for every row. The tree evaluator
    // must therefore throw that same message on every record.
    try {
        return std::make_unique<CompiledWhere>(snapshot, expression);
    } catch (const std::exception& e) {
        error = std::string("error: ") + e.what();
        return nullptr;
    }
}

// Each WHERE is parsed once, and the same tree feeds both forms. The scan checks record r by
// position, while the evaluator gets a Row built from the same stored texts, with id made text by
// to_string.
TEST_F(WhereAgreementTest, CompiledScanAgreesWithTheTreeEvaluator) {
    for (const char* where : kWheres) {
        Lexer lexer(where);
        Parser parser(lexer.tokenize());
        const std::unique_ptr<Expression> expression = parser.parseLogical();

        std::string compileError;
        const std::unique_ptr<CompiledWhere> compiled = compileOn(snapshot_, expression.get(), compileError);

        for (size_t r = 0; r < kRows.size(); ++r) {
            const StoredRow& stored = kRows[r];
            const Row row = {{"id", Value(std::to_string(stored.id))},
                             {"name", Value(stored.name)},
                             {"age", Value(stored.age)}};
            const std::string plain =
                outcome([&] { return AstParser::evaluateExpression(expression.get(), row); });
            const std::string scan =
                compiled ? outcome([&] { return compiled->matches(r); }) : compileError;
            EXPECT_EQ(scan, plain) << "WHERE " << where << " on row " << stored.id;
        }
    }
}

}  // namespace

// A long OR run of one column's equalities is held as its literals
// (EqualsAnyExpression); its twin with every term in parentheses keeps one
// node per term. Both must give every row the same answer and the same
// first error, in the tree evaluator and in the compiled scan, also for the
// integer and boolean values STATISTICS and UPDATE's rows may hold.
namespace {

// The run's column and literals. before and after wrap the run in an AND or OR, so it is also
// tested as one side of a larger expression.
struct OrRunCase {
    const char* name;
    const char* column;
    std::vector<std::string> literals;  // in written order; padded to a long run
    std::string before, after;          // around the run
};

// Appends fillers until the run has kMinTerms + 6 literals. Fillers are numbers from 1000 when
// filler is "n", otherwise quoted 'f0', 'f1' and so on. The counter starts at 0 whatever was
// given, so {"12","7","30"} gains 1000, 1001 and onward.
std::vector<std::string> padded(std::vector<std::string> literals, const std::string& filler) {
    for (int i = 0; literals.size() < EqualsAnyExpression::kMinTerms + 6; ++i)
        literals.push_back(filler == "n" ? std::to_string(1000 + i) : "'f" + std::to_string(i) + "'");
    return literals;
}

// The twin wraps each term, as in "(name = 'bob') OR (name = 12)", and the test asserts this keeps
// one node per term.
std::string joined(const OrRunCase& c, bool parenthesized) {
    std::string text = c.before;
    for (size_t i = 0; i < c.literals.size(); ++i) {
        const std::string term = std::string(c.column) + " = " + c.literals[i];
        text += (i ? " OR " : "") + (parenthesized ? "(" + term + ")" : term);
    }
    return text + c.after;
}

// Walks the tree without recursion, descending only through the sides of a LogicalExpression. A
// run below any other node type is not found.
bool containsEqualsAny(const Expression* root) {
    std::vector<const Expression*> pending{root};
    while (!pending.empty()) {
        const Expression* e = pending.back();
        pending.pop_back();
        if (!e) continue;
        if (e->getType() == NodeType::EqualsAnyExpression) return true;
        if (e->getType() == NodeType::LogicalExpression) {
            pending.push_back(static_cast<const LogicalExpression*>(e)->left.get());
            pending.push_back(static_cast<const LogicalExpression*>(e)->right.get());
        }
    }
    return false;
}

const std::vector<OrRunCase> kOrRuns = {
    {"Integers", "name", padded({"12", "7", "30"}, "n"), "", ""},
    {"Texts", "name", padded({"'bob'", "''", "'2024-01-15'", "'555-1234'"}, "t"), "", ""},
    {"NumericTexts", "age", padded({"'-5'", "'030'", "'12'", "'-0012'"}, "t"), "", ""},
    {"TextsThenAnInteger", "age", padded({"'x9'", "'-'", "41"}, "t"), "", ""},
    {"AnIntegerThenTexts", "name", padded({"'ann'", "5"}, "t"), "", ""},
    {"BoolFirst", "age", padded({"true", "30"}, "n"), "", ""},
    {"BoolAfterIntegers", "age", padded({"30", "false"}, "n"), "", ""},
    {"OnlyBools", "age", padded({"true"}, "t"), "", ""},
    {"PrimaryKey", "id", padded({"3", "'5'", "'x'"}, "n"), "", ""},
    {"UnknownColumn", "nosuch", padded({"1"}, "n"), "", ""},
    {"AfterAnAnd", "name", padded({"'bob'", "12"}, "t"), "id > 2 AND ", ""},
    {"BeforeAnAnd", "name", padded({"'bob'", "'ann'"}, "t"), "", " AND id < 2"},
    {"AfterAFailingTerm", "name", padded({"'bob'"}, "t"), "age > 3 OR ", ""},
};

}  // namespace

TEST_F(WhereAgreementTest, LongOrRunAnswersAsItsTerms) {
    // These integer and boolean values are put only into the Row for the tree evaluator. The
    // compiled scan sees just the stored texts.
    const std::vector<Value> extraValues = {Value(int64_t{12}), Value(int64_t{-7}), Value(true), Value(false)};
    for (const OrRunCase& c : kOrRuns) {
        const std::string runText = joined(c, false), twinText = joined(c, true);
        Lexer runLexer(runText), twinLexer(twinText);
        Parser runParser(runLexer.tokenize()), twinParser(twinLexer.tokenize());
        const std::unique_ptr<Expression> run = runParser.parseLogical();
        const std::unique_ptr<Expression> twin = twinParser.parseLogical();
        // Without these guards the run and its twin could parse alike, and the comparison would
        // prove nothing.
        ASSERT_TRUE(containsEqualsAny(run.get())) << c.name;
        ASSERT_FALSE(containsEqualsAny(twin.get())) << c.name;

        std::string compileError;
        const std::unique_ptr<CompiledWhere> compiled = compileOn(snapshot_, run.get(), compileError);
        for (size_t r = 0; r < kRows.size(); ++r) {
            const StoredRow& stored = kRows[r];
            Row row = {{"id", Value(std::to_string(stored.id))}, {"name", Value(stored.name)}, {"age", Value(stored.age)}};
            // The twin's tree answer is the reference for both the run's tree answer and the
            // compiled run's scan.
            const std::string expected = outcome([&] { return AstParser::evaluateExpression(twin.get(), row); });
            EXPECT_EQ(outcome([&] { return AstParser::evaluateExpression(run.get(), row); }), expected)
                << c.name << " on row " << stored.id;
            const std::string scan = compiled ? outcome([&] { return compiled->matches(r); }) : compileError;
            EXPECT_EQ(scan, expected) << c.name << " scanned, row " << stored.id;
            for (const Value& value : extraValues) {
                // row is changed in place and not reset, so each extra value replaces the last.
                // For the unknown column this adds a "nosuch" entry the stored rows lack.
                // value.index() in the message tells the values apart.
                row[c.column] = value;
                EXPECT_EQ(outcome([&] { return AstParser::evaluateExpression(run.get(), row); }),
                          outcome([&] { return AstParser::evaluateExpression(twin.get(), row); }))
                    << c.name << " with value kind " << value.index();
            }
        }
    }
}
