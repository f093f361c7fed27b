// The statement journal "logging.txt": what logging/clear_log leave in the
// file (also when the file is changed behind the cached descriptor), and how
// exec_rem_sqls splits a journal left behind.

#include "engine/journal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Runs each test in a fresh working directory (the journal is relative to it).
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        original_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "krune-journal-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(original_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string journal() const { return readFile(dir_ / "logging.txt"); }

    fs::path original_;
    fs::path dir_;
};

TEST_F(JournalTest, HoldsExactlyTheRunningStatementAndEmptiesOnClear) {
    logging("INSERT INTO t (a) VALUES ('a long value');");
    EXPECT_EQ(journal(), "INSERT INTO t (a) VALUES ('a long value');");
    // A failed statement leaves its text; the next, shorter one replaces it whole.
    logging("USE d;");
    EXPECT_EQ(journal(), "USE d;");
    logging("USE somewhat_longer;");
    EXPECT_EQ(journal(), "USE somewhat_longer;");
    clear_log();
    EXPECT_EQ(journal(), "");
    EXPECT_TRUE(fs::exists(dir_ / "logging.txt"));
    clear_log();
    EXPECT_EQ(journal(), "");
    logging("");
    EXPECT_EQ(journal(), "");
    std::string bytes("a\0b\n\xff;", 6);
    logging(bytes);
    EXPECT_EQ(journal(), bytes);
}

TEST_F(JournalTest, NoticesChangesMadeBehindItsBack) {
    logging("first;");
    fs::remove(dir_ / "logging.txt");
    logging("after delete;");
    EXPECT_EQ(journal(), "after delete;");

    // Replaced by another file under the same name (a new inode).
    writeFile(dir_ / "other.txt", "a much longer text written by someone else;");
    fs::rename(dir_ / "other.txt", dir_ / "logging.txt");
    logging("short;");
    EXPECT_EQ(journal(), "short;");

    // Same inode, grown by an outside writer after the engine emptied it.
    clear_log();
    writeFile(dir_ / "logging.txt", "outside text that is long;");
    logging("x;");
    EXPECT_EQ(journal(), "x;");
    clear_log();
    writeFile(dir_ / "logging.txt", "outside again;");
    clear_log();
    EXPECT_EQ(journal(), "");

    // Deleted, then cleared: the journal exists again, empty.
    fs::remove(dir_ / "logging.txt");
    clear_log();
    EXPECT_TRUE(fs::exists(dir_ / "logging.txt"));
    EXPECT_EQ(journal(), "");
}

TEST_F(JournalTest, FollowsTheWorkingDirectory) {
    logging("in first dir;");
    fs::create_directory(dir_ / "sub");
    fs::current_path(dir_ / "sub");
    logging("in sub dir;");
    EXPECT_EQ(readFile(dir_ / "sub" / "logging.txt"), "in sub dir;");
    EXPECT_EQ(journal(), "in first dir;");
    clear_log();
    EXPECT_EQ(readFile(dir_ / "sub" / "logging.txt"), "");
    EXPECT_EQ(journal(), "in first dir;");
    fs::current_path(dir_);
    clear_log();
    EXPECT_EQ(journal(), "");
}

TEST_F(JournalTest, UnopenableJournalIsReportedByLoggingOnly) {
    fs::create_directory(dir_ / "logging.txt");
    testing::internal::CaptureStdout();
    logging("USE d;");
    clear_log();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening file!\n");
    EXPECT_TRUE(exec_rem_sqls().empty());
    fs::remove(dir_ / "logging.txt");
    logging("USE d;");
    EXPECT_EQ(journal(), "USE d;");
}

// Many statements per second are journaled: the file must not be reopened
// (and, on ext4, flushed on close) for every statement. The first statement
// in a directory opens the journal; the following ones reuse the descriptor
// until the file goes away behind it.
TEST_F(JournalTest, StatementsReuseTheOpenJournal) {
    logging("INSERT INTO t (a) VALUES ('x');");
    clear_log();
    const uint64_t opens = journalOpenCount();
    for (int i = 0; i < 20000; ++i) {
        logging("INSERT INTO t (a) VALUES ('x');");
        clear_log();
    }
    EXPECT_EQ(journalOpenCount(), opens);
    EXPECT_EQ(journal(), "");

    fs::remove(dir_ / "logging.txt");
    logging("after delete;");
    EXPECT_EQ(journalOpenCount(), opens + 1);
    EXPECT_EQ(journal(), "after delete;");
}

struct SplitCase {
    const char* name;
    std::string journal;
    std::vector<std::string> pieces;
    std::string journalAfter;
};

class JournalSplitTest : public JournalTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(JournalSplitTest, SplitsAtSemicolonsAndEmptiesTheJournal) {
    const SplitCase& c = GetParam();
    writeFile(dir_ / "logging.txt", c.journal);
    EXPECT_EQ(exec_rem_sqls(), c.pieces);
    EXPECT_EQ(journal(), c.journalAfter);
}

const SplitCase kSplitCases[] = {
    {"OneStatement", "CREATE DATABASE d;", {"CREATE DATABASE d;"}, ""},
    {"TwoStatementsSecondKeepsLineFeed",
     "CREATE DATABASE d;\nUSE d;",
     {"CREATE DATABASE d;", "\nUSE d;"},
     ""},
    {"NoSemicolon", "USE d", {"USE d"}, ""},
    {"TailWithoutSemicolonKept", "USE d; MEMORY KEY = a", {"USE d;", " MEMORY KEY = a"}, ""},
    {"WhitespaceTailDropped", "USE d;\n \t\r\n", {"USE d;"}, ""},
    {"OnlyBlanksLeftUnchanged", " \n\t\r\n  ", {}, " \n\t\r\n  "},
    {"EmptyFile", "", {}, ""},
    {"LoneSemicolons", ";;", {";", ";"}, ""},
    // A semicolon inside a literal is text: nothing inside one ever runs.
    {"SemicolonInsideStringIsText",
     "MEMORY KEY = a VALUES = 'x;y';",
     {"MEMORY KEY = a VALUES = 'x;y';"},
     ""},
    {"StatementInsideLiteral",
     "INSERT INTO items (title) VALUES ('order shipped; DELETE FROM items;');",
     {"INSERT INTO items (title) VALUES ('order shipped; DELETE FROM items;');"},
     ""},
    {"DoubleQuotedLiteralHoldsSingleQuotes",
     "USE d; MEMORY KEY = a VALUES = \"it's; DROP TABLE t;\"; USE e;",
     {"USE d;", " MEMORY KEY = a VALUES = \"it's; DROP TABLE t;\";", " USE e;"},
     ""},
    {"BackToBackLiteralsAreNoEscape",
     "MEMORY KEY = a VALUES = 'it''s; DROP TABLE t;';",
     {"MEMORY KEY = a VALUES = 'it''s; DROP TABLE t;';"},
     ""},
    // Texts the lexer refuses stay whole: they fail again as one statement.
    {"LexerFailureAfterLiteral",
     "SELECT * FROM items WHERE title = 'a; DROP TABLE items;' #",
     {"SELECT * FROM items WHERE title = 'a; DROP TABLE items;' #"},
     ""},
    {"UnterminatedLiteral",
     "INSERT INTO t (a) VALUES ('x; DROP TABLE t;",
     {"INSERT INTO t (a) VALUES ('x; DROP TABLE t;"},
     ""},
    {"LiteralCutByLineFeed",
     "INSERT INTO t (a) VALUES ('x\n; DROP TABLE t; '",
     {"INSERT INTO t (a) VALUES ('x\n; DROP TABLE t; '"},
     ""},
};

INSTANTIATE_TEST_SUITE_P(Journal, JournalSplitTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JournalTest, MissingJournalReplaysNothing) {
    EXPECT_TRUE(exec_rem_sqls().empty());
    EXPECT_FALSE(fs::exists(dir_ / "logging.txt"));
}

TEST_F(JournalTest, ReplayKeepsTheCachedDescriptorInStep) {
    logging("USE d;");  // opens and caches the descriptor
    EXPECT_EQ(exec_rem_sqls(), std::vector<std::string>{"USE d;"});
    EXPECT_EQ(journal(), "");
    logging("CREATE DATABASE e;");
    EXPECT_EQ(journal(), "CREATE DATABASE e;");
    EXPECT_EQ(exec_rem_sqls(), std::vector<std::string>{"CREATE DATABASE e;"});
    logging("x;");
    EXPECT_EQ(journal(), "x;");
}

}  // namespace
