// Catalog files, the current-database file and the start-up catalog load.
// Every test runs in a fresh temporary working directory, since all catalog
// paths are relative ("./db/...").

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "catalog/catalog_load.hpp"
#include "catalog/global.hpp"
#include "catalog/json_parser.hpp"
#include "catalog/my_utility.hpp"
#include "index/index_registry.hpp"

namespace fs = std::filesystem;

using test_support::errorOf;
using test_support::readFile;

namespace {

// Creates any missing parent folders, then opens in binary mode with truncation, so the bytes land
// exactly as given (no line-end translation) and nothing from a longer earlier content is left
// behind.
void writeFile(const std::string& path, const std::string& content) {
    if (fs::path(path).has_parent_path()) fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}



// Clears the four globals the catalog code keeps between calls (the current name, cached table
// descriptors, cached parsed documents and index trees), so no test sees what an earlier one
// loaded; it runs both after entering the temporary folder and after leaving it.
void resetCatalogState() {
    currentDatabase.clear();
    globalTableCache.clear();
    globalJsonCache.clear();
    dbBtrees.clear();
}

// Fixture that records the old working directory, creates a new temporary one and switches into
// it, then on teardown switches back before deleting the folder, so the process is never left
// inside a removed directory that later relative paths would resolve against.
class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousDir_ = fs::current_path();
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
        // rather than a literal; on success the array holds the new folder's name. A fatal failure
        // here ends SetUp and the test body is skipped.
        char pattern[] = "/tmp/krune_catalog_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        workDir_ = pattern;
        fs::current_path(workDir_);
        resetCatalogState();
    }
    void TearDown() override {
        fs::current_path(previousDir_);
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(workDir_, ec);
        resetCatalogState();
    }

    fs::path previousDir_;
    fs::path workDir_;
};

// ---------------------------------------------------------------------------
// getCurrentDatabase

struct MetaCase {
    // Used as the generated test name, so it must be a valid identifier.
    std::string label;
    // Written verbatim to the meta file before the read.
    std::string content;
    std::string expected;  // the name, or the error message when isError
    bool isError;
};

class CurrentDatabaseFileTest : public CatalogTest,
                                public ::testing::WithParamInterface<MetaCase> {};

// Only the first line counts: in SecondLineIgnored the name "one" wins, and in KeyOnlyOnSecondLine
// a key that appears only on line two is not found.
TEST_P(CurrentDatabaseFileTest, ReadsFirstLine) {
    const MetaCase& c = GetParam();
    writeFile("./db/current_db.meta", c.content);
    if (c.isError) {
        EXPECT_EQ(errorOf([] { getCurrentDatabase("./db/current_db.meta"); }), c.expected);
    } else {
        EXPECT_EQ(getCurrentDatabase("./db/current_db.meta"), c.expected);
    }
}

// The errors fall into two groups: no quoted current_db key at all (other key, unquoted key, empty
// file) gives "Key 'current_db' not found", while a key whose value is unquoted, lacks a colon or
// is unterminated gives "Invalid format in meta file". Blanks around the tokens are accepted.
INSTANTIATE_TEST_SUITE_P(
    Lines, CurrentDatabaseFileTest,
    ::testing::Values(
        MetaCase{"AsWritten", "{\"current_db\":\"shop\"}", "shop", false},
        MetaCase{"EmptyName", "{\"current_db\":\"\"}", "", false},
        MetaCase{"BlanksAround", "   {  \"current_db\"  :   \"shop\"  }   ", "shop", false},
        MetaCase{"TrailingLineEnd", "{\"current_db\":\"shop\"}\n", "shop", false},
        MetaCase{"SecondLineIgnored", "{\"current_db\":\"one\"}\n{\"current_db\":\"two\"}", "one",
                 false},
        MetaCase{"KeyOnlyOnSecondLine", "{}\n{\"current_db\":\"two\"}", "Key 'current_db' not found",
                 true},
        MetaCase{"ValueNotQuoted", "{\"current_db\":shop}", "Invalid format in meta file", true},
        MetaCase{"NoColon", "{\"current_db\" \"shop\"}", "Invalid format in meta file", true},
        MetaCase{"UnterminatedValue", "{\"current_db\":\"shop", "Invalid format in meta file", true},
        MetaCase{"OtherKey", "{\"database\":\"shop\"}", "Key 'current_db' not found", true},
        MetaCase{"KeyNotQuoted", "{current_db:\"shop\"}", "Key 'current_db' not found", true},
        MetaCase{"EmptyFile", "", "Key 'current_db' not found", true}),
    [](const auto& info) { return info.param.label; });

// The fresh folder holds no ./db, so the open itself fails.
TEST_F(CatalogTest, CurrentDatabaseFileMissing) {
    EXPECT_EQ(errorOf([] { getCurrentDatabase("./db/current_db.meta"); }),
              "Unable to open meta file");
}

// The old name is longer than the new one, so an exact comparison proves the file was truncated
// and is written without a line end. The in-memory currentDatabase is left alone; only the file
// and the write counter change.
TEST_F(CatalogTest, ChangeCurrentDbWritesOneLineAndCountsTheWrite) {
    fs::create_directories("./db");
    writeFile("./db/current_db.meta", "{\"current_db\":\"a-much-longer-old-name\"}\n");
    currentDatabase = "unchanged";
    const uint64_t writesBefore = currentDbFileWrites;

    MyUtility::changeCurrentDb("shop");

    EXPECT_EQ(readFile("./db/current_db.meta"), "{\"current_db\":\"shop\"}");
    EXPECT_EQ(getCurrentDatabase("./db/current_db.meta"), "shop");
    EXPECT_EQ(currentDatabase, "unchanged");
    EXPECT_GT(currentDbFileWrites, writesBefore);
}

// No ./db folder exists, and changeCurrentDb does not create one, so it reports the open failure
// with the full path.
TEST_F(CatalogTest, ChangeCurrentDbWithoutFolderFails) {
    EXPECT_EQ(errorOf([] { MyUtility::changeCurrentDb("shop"); }),
              "Error: Could not open file ./db/current_db.meta");
}

// ---------------------------------------------------------------------------
// File helpers

struct ExistCase {
    std::string label;
    std::string path;
    bool exists;
};

class FileExistTest : public CatalogTest, public ::testing::WithParamInterface<ExistCase> {};

// Carriage returns and line feeds are removed wherever they occur, so "pre\rsent\n.txt" still
// finds present.txt, while an empty path or a missing file answers false. A folder counts as
// existing.
TEST_P(FileExistTest, StripsLineEnds) {
    writeFile("present.txt", "x");
    fs::create_directories("folder");
    EXPECT_EQ(MyUtility::checkIfFileExist(GetParam().path), GetParam().exists);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FileExistTest,
    ::testing::Values(ExistCase{"Plain", "present.txt", true},
                      ExistCase{"TrailingLineFeed", "present.txt\n", true},
                      ExistCase{"TrailingCrLf", "present.txt\r\n", true},
                      ExistCase{"LineEndsInside", "pre\rsent\n.txt", true},
                      ExistCase{"Folder", "./folder", true},
                      ExistCase{"Missing", "absent.txt", false},
                      ExistCase{"MissingWithLineEnd", "absent.txt\n", false},
                      ExistCase{"Empty", "", false}),
    [](const auto& info) { return info.param.label; });

struct BaseNameCase {
    std::string path;
    std::string expected;
};

class BaseNameTest : public ::testing::TestWithParam<BaseNameCase> {};

// The base name is cut at the first dot after its first character: "strategy.tar.gz" gives
// "strategy", ".hidden" stays whole, and "dir/.a.b.c" gives ".a". A dot in a folder name
// ("some.dir/plain") does not count.
TEST_P(BaseNameTest, DropsFoldersAndEveryExtension) {
    EXPECT_EQ(MyUtility::extractBaseName(GetParam().path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, BaseNameTest,
                         ::testing::Values(BaseNameCase{"./strategies/strategy.tar.gz", "strategy"},
                                           BaseNameCase{"/opt/x/sma.daily.txt", "sma"},
                                           BaseNameCase{"sma.so", "sma"},
                                           BaseNameCase{"dir/plain", "plain"},
                                           BaseNameCase{"plain", "plain"},
                                           BaseNameCase{"some.dir/plain", "plain"},
                                           BaseNameCase{".hidden", ".hidden"},
                                           BaseNameCase{"dir/.config.json", ".config"},
                                           BaseNameCase{"dir/.a.b.c", ".a"}));

// The first write is longer than the second, so the exact result checks truncation as well as the
// single line feed appended after the content.
TEST_F(CatalogTest, OverwriteFileCreatesFoldersAndEndsWithOneLineFeed) {
    MyUtility::overwriteFile("keys/binance/api.key", "first-and-longer-content");
    MyUtility::overwriteFile("keys/binance/api.key", "secret");
    EXPECT_EQ(readFile("keys/binance/api.key"), "secret\n");
}

// Unlike overwriteFile, createFile appends nothing; empty content still creates a zero-length
// file.
TEST_F(CatalogTest, CreateFileWritesContentExactlyAndTruncates) {
    MyUtility::createFile("db/tables/shop/items.data", "0123456789");
    MyUtility::createFile("db/tables/shop/items.data", "ab");
    EXPECT_EQ(readFile("db/tables/shop/items.data"), "ab");
    MyUtility::createFile("db/tables/shop/items.index", "");
    EXPECT_TRUE(fs::exists("db/tables/shop/items.index"));
    EXPECT_EQ(fs::file_size("db/tables/shop/items.index"), 0u);
}

// The two writers word the same failure differently, so each message is pinned per function.
TEST_F(CatalogTest, WriteFailuresCarryTheirOwnMessages) {
    // A regular file where a folder is expected makes both the open and the folder creation
    // beneath it fail.
    writeFile("blocker", "a regular file where a folder is needed");
    // Parent exists but is a file: the open fails.
    EXPECT_EQ(errorOf([] { MyUtility::createFile("blocker/x", "c"); }),
              "Error: Could not create or open file 'blocker/x' for writing");
    EXPECT_EQ(errorOf([] { MyUtility::overwriteFile("blocker/x", "c"); }),
              "Failed to open file for writing: blocker/x");
    // A missing parent below a file: creating the folders fails.
    const std::string prefix = "Error creating directory: ";
    // Only the prefix is compared; the remainder of the message is not pinned down here.
    EXPECT_EQ(errorOf([] { MyUtility::createFile("blocker/sub/x", "c"); }).substr(0, prefix.size()),
              prefix);
    EXPECT_EQ(
        errorOf([] { MyUtility::overwriteFile("blocker/sub/x", "c"); }).substr(0, prefix.size()),
        prefix);
}

// readAFile returns (found, content), and content is returned byte for byte, embedded NUL and CRLF
// included.
TEST_F(CatalogTest, ReadAFile) {
    // The explicit length 18 (9 + 1 + 6 + 2 bytes) is needed because the literal contains a NUL,
    // which would otherwise end the string after "line one\n".
    const std::string content("line one\n\0binary\r\n", 18);
    writeFile("f.bin", content);
    EXPECT_EQ(MyUtility::readAFile("f.bin"), std::make_pair(true, content));
    EXPECT_EQ(MyUtility::readAFile("missing.bin"), std::make_pair(false, std::string()));
    // Unlike checkIfFileExist, a trailing line feed here still yields (false, "") for a missing
    // file.
    EXPECT_EQ(MyUtility::readAFile("missing.bin\n"), std::make_pair(false, std::string()));
}

// ---------------------------------------------------------------------------
// CREATE DATABASE

TEST_F(CatalogTest, CreateDatabaseWritesTemplateAndMakesItCurrent) {
    // createDatabase needs the ./db folder to exist already.
    fs::create_directories("./db");
    const uint64_t generationBefore = catalogGeneration;
    const uint64_t writesBefore = currentDbFileWrites;

    createDatabase("shop");

    // The template starts with a line feed and ends with one; catalogTemplate yields the same
    // text, so the two cannot drift apart.
    EXPECT_EQ(readFile("./db/shop.tovel.db"),
              "\n{\n  \"name\": \"shop\",\n  \"tables\": []\n}\n");
    EXPECT_EQ(catalogTemplate("shop"), readFile("./db/shop.tovel.db"));
    EXPECT_EQ(currentDatabase, "shop");
    EXPECT_EQ(readFile("./db/current_db.meta"), "{\"current_db\":\"shop\"}");
    // Both counters must rise: the catalog generation for the new catalog and the write count for
    // the rewritten meta file.
    EXPECT_GT(catalogGeneration, generationBefore);
    EXPECT_GT(currentDbFileWrites, writesBefore);
    // The template is a readable catalog with no tables.
    EXPECT_EQ(MyUtility::checkIfTableExist("items"),
              std::make_pair(false, std::string("the table name items not exist")));
}

// The existing catalog uses the array-root form, which differs from the template, so any rewrite
// would show in the comparison; the meta file and in-memory name must also stay "other".
TEST_F(CatalogTest, CreateExistingDatabaseLeavesEverythingUntouched) {
    fs::create_directories("./db");
    const std::string existing = "[\n  {\n    \"name\": \"shop\",\n    \"tables\": []\n  }\n]";
    writeFile("./db/shop.tovel.db", existing);
    writeFile("./db/current_db.meta", "{\"current_db\":\"other\"}");
    currentDatabase = "other";

    EXPECT_EQ(errorOf([] { createDatabase("shop"); }), "Database already exists");
    EXPECT_EQ(readFile("./db/shop.tovel.db"), existing);
    EXPECT_EQ(readFile("./db/current_db.meta"), "{\"current_db\":\"other\"}");
    EXPECT_EQ(currentDatabase, "other");
}

// ---------------------------------------------------------------------------
// checkIfTableExist

std::string catalogWithTables(const std::string& database, const std::vector<std::string>& names) {
    // Builds an object-root catalog, e.g. ("shop", {"a", "b"}) gives {"name": "shop", "tables":
    // [{"name": "a", ...}, {"name": "b", ...}]}; names are inserted as they are, so they must not
    // contain quotes.
    std::string text = "{\"name\": \"" + database + "\", \"tables\": [";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        text += "{\"name\": \"" + names[i] + "\", \"symbol\": -1, \"columns\": []}";
    }
    return text + "]}";
}

// With no catalog file for the current database, the lookup gives the not-exist answer instead of
// throwing.
TEST_F(CatalogTest, TableLookupWithoutCatalogAnswersNotExist) {
    currentDatabase = "nowhere";
    EXPECT_EQ(MyUtility::checkIfTableExist("items"),
              std::make_pair(false, std::string("the table name items not exist")));
}

// Matching is exact and case-sensitive: "Items" and the prefix "item" are both absent.
TEST_F(CatalogTest, TableLookupFindsEveryTableByExactName) {
    currentDatabase = "shop";
    writeFile("./db/shop.tovel.db", catalogWithTables("shop", {"items", "orders"}));
    for (int round = 0; round < 2; ++round) {  // the second round answers from the cache
        EXPECT_EQ(MyUtility::checkIfTableExist("items"), std::make_pair(true, std::string()));
        EXPECT_EQ(MyUtility::checkIfTableExist("orders"), std::make_pair(true, std::string()));
        EXPECT_EQ(MyUtility::checkIfTableExist("Items"),
                  std::make_pair(false, std::string("the table name Items not exist")));
        EXPECT_EQ(MyUtility::checkIfTableExist("item"),
                  std::make_pair(false, std::string("the table name item not exist")));
    }
}

// Each call reads the catalog of whatever currentDatabase names at that moment; changing the name
// alone switches the answers, with no cache reset.
TEST_F(CatalogTest, TableLookupFollowsTheCurrentDatabase) {
    writeFile("./db/a.tovel.db", catalogWithTables("a", {"only_in_a"}));
    writeFile("./db/b.tovel.db", catalogWithTables("b", {"only_in_b"}));
    currentDatabase = "a";
    EXPECT_TRUE(MyUtility::checkIfTableExist("only_in_a").first);
    EXPECT_FALSE(MyUtility::checkIfTableExist("only_in_b").first);
    currentDatabase = "b";
    EXPECT_FALSE(MyUtility::checkIfTableExist("only_in_a").first);
    EXPECT_TRUE(MyUtility::checkIfTableExist("only_in_b").first);
}

// The cached answer must not outlive the file it came from.
TEST_F(CatalogTest, TableLookupSeesCatalogRemoved) {
    currentDatabase = "shop";
    writeFile("./db/shop.tovel.db", catalogWithTables("shop", {"items"}));
    ASSERT_TRUE(MyUtility::checkIfTableExist("items").first);
    fs::remove("./db/shop.tovel.db");
    EXPECT_FALSE(MyUtility::checkIfTableExist("items").first);
}

// The stat fields compared to tell whether the file changed: size, inode, and modification and
// status-change times to the nanosecond.
struct StatStamp {
    off_t size;
    timespec mtime, ctime;
    ino_t ino;
};

// EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function that
// returns a value.
StatStamp stampOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {st.st_size, st.st_mtim, st.st_ctim, st.st_ino};
}

bool sameStamp(const StatStamp& a, const StatStamp& b) {
    return a.size == b.size && a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
           a.ctime.tv_nsec == b.ctime.tv_nsec;
}

// A catalog edited by hand in place, same size, at a later clock tick than
// the cached read: the stat comparison alone must catch it (the engine's
// generation counter is not touched).
TEST_F(CatalogTest, TableLookupSeesSameSizeHandEditAtLaterTick) {
    // "aa" and "bb" have the same length, so the rewrite keeps the size, and the cached read must
    // be invalidated by the times alone.
    currentDatabase = "shop";
    const std::string path = "./db/shop.tovel.db";
    writeFile(path, catalogWithTables("shop", {"aa", "items"}));
    ASSERT_TRUE(MyUtility::checkIfTableExist("aa").first);
    const StatStamp before = stampOf(path);
    const uint64_t generation = catalogGeneration;

    // File timestamps move with a coarse clock; rewrite until they differ.
    for (int attempt = 0; attempt < 200 && sameStamp(before, stampOf(path)); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Opening with in|out does not truncate; the same-length text overwrites the file from its
        // start. The loop tries up to 200 times, about one second at 5 ms apart.
        std::fstream edit(path, std::ios::in | std::ios::out | std::ios::binary);
        edit << catalogWithTables("shop", {"bb", "items"});
    }
    // The three preconditions rule out any other signal: the stamps differ, the size does not, and
    // the generation is unchanged.
    ASSERT_FALSE(sameStamp(before, stampOf(path)));
    ASSERT_EQ(stampOf(path).size, before.size);
    ASSERT_EQ(catalogGeneration, generation);

    EXPECT_FALSE(MyUtility::checkIfTableExist("aa").first);
    EXPECT_TRUE(MyUtility::checkIfTableExist("bb").first);
    EXPECT_TRUE(MyUtility::checkIfTableExist("items").first);
}

// A same-size rewrite right after the cached read may share every stat field
// with it where file timestamps are coarse; the engine's own catalog writers
// bump catalogGeneration, which is what this test does after its rewrite.
// (Where the kernel hands out fine-grained timestamps after a stat, the stat
// comparison catches this rewrite on its own.)
TEST_F(CatalogTest, TableLookupSeesImmediateRewriteAnnouncedByGeneration) {
    currentDatabase = "shop";
    const std::string path = "./db/shop.tovel.db";
    writeFile(path, catalogWithTables("shop", {"aa"}));
    ASSERT_TRUE(MyUtility::checkIfTableExist("aa").first);
    {
        std::fstream edit(path, std::ios::in | std::ios::out | std::ios::binary);
        edit << catalogWithTables("shop", {"bb"});
    }
    // Stands in for what the engine's own catalog writers do after a rewrite.
    ++catalogGeneration;
    EXPECT_FALSE(MyUtility::checkIfTableExist("aa").first);
    EXPECT_TRUE(MyUtility::checkIfTableExist("bb").first);
}

// The rename puts a different inode under the same path, even though the new content has the same
// size.
TEST_F(CatalogTest, TableLookupSeesFileReplacedByRename) {
    currentDatabase = "shop";
    writeFile("./db/shop.tovel.db", catalogWithTables("shop", {"aa"}));
    ASSERT_TRUE(MyUtility::checkIfTableExist("aa").first);
    writeFile("./db/new.tmp", catalogWithTables("shop", {"bb"}));
    fs::rename("./db/new.tmp", "./db/shop.tovel.db");
    EXPECT_FALSE(MyUtility::checkIfTableExist("aa").first);
    EXPECT_TRUE(MyUtility::checkIfTableExist("bb").first);
}

struct MalformedCase {
    std::string label;
    std::string document;
    std::string lookup;
    // Exceptions are turned into their message in the test, so one string covers both kinds of
    // outcome.
    std::string expected;  // "true", "false" or the error message
};

class MalformedCatalogTest : public CatalogTest,
                             public ::testing::WithParamInterface<MalformedCase> {};

// The walk stops at the first record it cannot read: names before it are
// found, anything else raises that record's error. Asked twice, so that the
// cached answer is checked as well as the first one.
TEST_P(MalformedCatalogTest, AnswersLikeAFullWalk) {
    // Catching std::exception and keeping what() lets an expected answer and an expected error be
    // compared the same way.
    const MalformedCase& c = GetParam();
    currentDatabase = "shop";
    writeFile("./db/shop.tovel.db", c.document);
    for (int round = 0; round < 2; ++round) {
        std::string got;
        try {
            got = MyUtility::checkIfTableExist(c.lookup).first ? "true" : "false";
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << "round " << round;
    }
}

// "tables" missing or not an array gives "Value is not an array"; an empty array document gives
// "Index out of bounds"; an array root is read through its first element, as
// SavedFormWithArrayRoot shows. A record whose name is not a string blocks every lookup that
// reaches it.
INSTANTIATE_TEST_SUITE_P(
    Documents, MalformedCatalogTest,
    ::testing::Values(
        MalformedCase{"TablesIsObject", "{\"name\":\"shop\",\"tables\":{}}", "t",
                      "Value is not an array"},
        MalformedCase{"TablesMissing", "{\"name\":\"shop\"}", "t", "Value is not an array"},
        MalformedCase{"EmptyArrayDocument", "[]", "t", "Index out of bounds"},
        MalformedCase{"NameBeforeBadRecordFound",
                      "{\"tables\":[{\"name\":\"good\"},{\"name\":7},{\"name\":\"late\"}]}", "good",
                      "true"},
        MalformedCase{"NameAfterBadRecordRaises",
                      "{\"tables\":[{\"name\":\"good\"},{\"name\":7},{\"name\":\"late\"}]}", "late",
                      "Cannot convert to string"},
        MalformedCase{"UnknownNameRaises", "{\"tables\":[{\"name\":\"good\"},{\"name\":7}]}",
                      "other", "Cannot convert to string"},
        MalformedCase{"RecordWithoutName", "{\"tables\":[{\"symbol\":-1}]}", "t",
                      "Cannot convert to string"},
        MalformedCase{"SavedFormWithArrayRoot", "[\n  {\n    \"name\": \"shop\",\n    \"tables\": "
                                                "[\n      {\n        \"name\": \"t\"\n      }\n    ]\n  }\n]",
                      "t", "true"}),
    [](const auto& info) { return info.param.label; });

// Every call on the unparsable file both throws and writes the load diagnostic to stderr, so the
// failure is not cached as an answer; once the file is fixed the lookup succeeds without any
// reset.
TEST_F(CatalogTest, UnreadableCatalogReportsEveryTime) {
    currentDatabase = "shop";
    writeFile("./db/shop.tovel.db", "{\"tables\": [");
    for (int round = 0; round < 2; ++round) {
        testing::internal::CaptureStderr();
        const std::string error = errorOf([] { MyUtility::checkIfTableExist("t"); });
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, "Index out of bounds") << "round " << round;
        EXPECT_NE(diagnostics.find("Error loading from file: "), std::string::npos)
            << "round " << round << ": " << diagnostics;
    }
    writeFile("./db/shop.tovel.db", catalogWithTables("shop", {"t"}));
    EXPECT_TRUE(MyUtility::checkIfTableExist("t").first);
}

// ---------------------------------------------------------------------------
// initialDatabseLoad

class CatalogLoadTest : public CatalogTest {
protected:
    // ./db with the current-database file naming `database`, its catalog and
    // its table folder.
    void prepare(const std::string& database, const std::string& catalog, bool tableFolder = true) {
        // Creates ./db/tables but the per-database folder only when tableFolder is set, so a test
        // can leave data files uncreatable.
        fs::create_directories("./db/tables");
        writeFile("./db/current_db.meta", "{\"current_db\":\"" + database + "\"}");
        writeFile("./db/" + database + ".tovel.db", catalog);
        if (tableFolder) fs::create_directories("./db/tables/" + database);
    }

    // Table names cached under the database, or an empty set when it has none.
    std::set<std::string> loadedTables(const std::string& database) {
        std::set<std::string> names;
        auto db = globalTableCache.find(database);
        if (db != globalTableCache.end())
            for (const auto& [name, entry] : db->second) names.insert(name);
        return names;
    }

    // Throws when the table or index is absent, so a failing test reports an exception rather than
    // dereferencing a bad entry.
    const TableGlobalColumnNode& column(const std::string& db, const std::string& table, size_t i) {
        const TableCacheEntry* entry = findCachedTable(db, table);
        if (!entry || i >= entry->second.size()) throw std::runtime_error("no such column");
        return *entry->second[i];
    }
};

// With nothing in the working directory the load creates ./db/tables and a meta file naming the
// empty database, and loads nothing.
TEST_F(CatalogLoadTest, FirstStartCreatesTheTree) {
    initialDatabseLoad();
    EXPECT_TRUE(fs::is_directory("./db/tables"));
    EXPECT_EQ(readFile("./db/current_db.meta"), "{\"current_db\":\"\"}");
    EXPECT_EQ(currentDatabase, "");
    EXPECT_TRUE(globalTableCache.empty());
    EXPECT_TRUE(globalJsonCache.empty());
}

// A named database without a catalog file is adopted as current but not an error.
TEST_F(CatalogLoadTest, CurrentDatabaseWithoutCatalogLoadsNothing) {
    fs::create_directories("./db/tables");
    writeFile("./db/current_db.meta", "{\"current_db\":\"ghost\"}");
    initialDatabseLoad();
    EXPECT_EQ(currentDatabase, "ghost");
    EXPECT_TRUE(globalTableCache.empty());
    EXPECT_TRUE(globalJsonCache.empty());
}

// Unlike a first start, an existing ./db without the meta file is not repaired: the load throws
// and creates nothing.
TEST_F(CatalogLoadTest, FolderWithoutMetaFileFails) {
    fs::create_directories("./db");
    EXPECT_EQ(errorOf([] { initialDatabseLoad(); }), "Unable to open meta file");
    EXPECT_FALSE(fs::exists("./db/current_db.meta"));
}

// stderr is captured only to keep the diagnostic out of the test output. The name is already set
// and a document cache entry exists before the failure.
TEST_F(CatalogLoadTest, MalformedCatalogFailsTheLoad) {
    prepare("shop", "{\"tables\": [");
    testing::internal::CaptureStderr();
    const std::string error = errorOf([] { initialDatabseLoad(); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "Failed to load file: ./db/shop.tovel.db");
    EXPECT_EQ(currentDatabase, "shop");
    EXPECT_EQ(globalJsonCache.count("shop"), 1u);
}

// The catalog CREATE TABLE writes for items (id INT PRIMARY KEY
// AUTO_INCREMENT, title VARCHAR(40) NOT NULL, code INT UNIQUE), a column
// with "create_index", and a tick table whose record lacks "symbol".
const char* kShopCatalog = R"([
  {
    "name": "shop",
    "tables": [
      {
        "columns": [
          {"constraints": ["primary_key", "auto_increment"], "name": "id", "precision": 0, "type": "int"},
          {"constraints": ["not_null"], "length": 40, "name": "title", "precision": 0, "type": "varchar"},
          {"constraints": ["unique"], "name": "code", "precision": 0, "type": "int"},
          {"constraints": ["create_index", 5, "whatever"], "name": "tag", "precision": 0, "type": "int"}
        ],
        "name": "items",
        "symbol": -1,
        "top": false
      },
      {
        "columns": [
          {"constraints": [], "name": "price", "precision": 2, "type": "double"}
        ],
        "name": "feed",
        "ticks": 10,
        "top": 1
      }
    ]
  }
])";

// The captured stderr must be empty: a well-formed catalog produces no diagnostics.
TEST_F(CatalogLoadTest, LoadsDescriptorsPlaceholdersAndDataFiles) {
    prepare("shop", kShopCatalog);
    writeFile("./db/tables/shop/feed.data", "existing rows");
    const uint64_t generationBefore = catalogGeneration;

    testing::internal::CaptureStderr();
    initialDatabseLoad();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(currentDatabase, "shop");
    EXPECT_EQ(globalJsonCache.count("shop"), 1u);
    EXPECT_GT(catalogGeneration, generationBefore);
    ASSERT_EQ(loadedTables("shop"), (std::set<std::string>{"feed", "items"}));

    const TableCacheEntry* items = findCachedTable("shop", "items");
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items->first, "-1");
    ASSERT_EQ(items->second.size(), 4u);

    const TableGlobalColumnNode& id = column("shop", "items", 0);
    EXPECT_EQ(id.name, "id");
    EXPECT_EQ(id.type, "int");
    EXPECT_EQ(id.constraints, (std::vector<std::string>{"primary_key", "auto_increment"}));
    EXPECT_TRUE(id.primaryKey);
    EXPECT_TRUE(id.autoIncrement);
    EXPECT_FALSE(id.unique);
    // A column without "length" gets 2147483647, the largest 32-bit int.
    EXPECT_EQ(id.length, 2147483647);

    const TableGlobalColumnNode& title = column("shop", "items", 1);
    EXPECT_EQ(title.name, "title");
    EXPECT_EQ(title.type, "varchar");
    EXPECT_EQ(title.length, 40);
    EXPECT_EQ(title.constraints, std::vector<std::string>{"not_null"});
    EXPECT_FALSE(title.primaryKey || title.unique || title.autoIncrement || title.createIndex);

    const TableGlobalColumnNode& code = column("shop", "items", 2);
    EXPECT_TRUE(code.unique);
    EXPECT_FALSE(code.primaryKey || code.autoIncrement || code.createIndex);

    const TableGlobalColumnNode& tag = column("shop", "items", 3);
    EXPECT_TRUE(tag.createIndex);
    EXPECT_FALSE(tag.primaryKey || tag.unique || tag.autoIncrement);
    // Non-string constraints such as 5 are dropped, keeping the order of the rest.
    EXPECT_EQ(tag.constraints, (std::vector<std::string>{"create_index", "whatever"}));

    // Placeholders for the key columns only, column count 0: the primary key
    // integer-keyed, a unique column keyed by text as its built tree is.
    ASSERT_EQ(dbBtrees.count("shop"), 1u);
    ASSERT_EQ(dbBtrees["shop"].count("items"), 1u);
    const auto& itemTrees = dbBtrees["shop"]["items"];
    // Only id (primary key) and code (unique) get trees; tag's create_index does not add one here.
    EXPECT_EQ(itemTrees.size(), 2u);
    for (const auto& [key, kind] : {std::pair<const char*, size_t>{"id", 0u}, {"code", 1u}}) {
        ASSERT_EQ(itemTrees.count(key), 1u) << key;
        const IndexEntry& entry = itemTrees.at(key);
        // The variant's index tells the key type: 0 for the integer-keyed primary key, 1 for the
        // text-keyed unique column.
        EXPECT_EQ(entry.tree.index(), kind) << key;
        EXPECT_TRUE(std::visit([](const auto& tree) { return tree != nullptr; }, entry.tree)) << key;
        EXPECT_EQ(entry.columnCount, 0) << key;
        // An empty stand-in until the build: no statement may look rows up in it.
        EXPECT_FALSE(entry.exact) << key;
    }
    // feed has no key column, so it gets no entry at all.
    EXPECT_EQ(dbBtrees["shop"].count("feed"), 0u);

    // A record without "symbol" is a tick table on slot 0.
    const TableCacheEntry* feed = findCachedTable("shop", "feed");
    ASSERT_NE(feed, nullptr);
    EXPECT_EQ(feed->first, "0");
    ASSERT_EQ(feed->second.size(), 1u);
    EXPECT_EQ(column("shop", "feed", 0).precision, 2);
    EXPECT_EQ(column("shop", "feed", 0).type, "double");

    // Missing data files are created empty; existing ones are kept as they are.
    EXPECT_TRUE(fs::exists("./db/tables/shop/items.data"));
    EXPECT_EQ(fs::file_size("./db/tables/shop/items.data"), 0u);
    EXPECT_EQ(readFile("./db/tables/shop/feed.data"), "existing rows");
    // umask both sets and returns the mask, so it is read by setting 0 and immediately restoring
    // the old value; with 022 the expected mode is 0644, with 077 it is 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat("./db/tables/shop/items.data", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

// Loading twice must not duplicate columns (still 4, not 8), and entries for other databases
// survive the reload.
TEST_F(CatalogLoadTest, ReloadReplacesEntriesAndKeepsTheRest) {
    prepare("shop", kShopCatalog);
    globalTableCache["other"]["kept"] = TableCacheEntry("-1", {});
    initialDatabseLoad();
    initialDatabseLoad();
    EXPECT_EQ(loadedTables("shop"), (std::set<std::string>{"feed", "items"}));
    EXPECT_EQ(findCachedTable("shop", "items")->second.size(), 4u);
    EXPECT_NE(findCachedTable("other", "kept"), nullptr);
}

struct WalkFailureCase {
    std::string label;
    std::string tables;  // the "tables" value
    bool tableFolder;
    // The diagnostic text after the fixed prefix, which names the catalog path.
    std::string message;  // after "Error accessing 'tables' in ./db/x.tovel.db: "
    std::set<std::string> loaded;
};

class CatalogWalkFailureTest : public CatalogLoadTest,
                               public ::testing::WithParamInterface<WalkFailureCase> {};

// A failing walk is caught and printed once, with the path and a line feed; the load does not
// throw, tables read before the bad record stay cached, and the database stays current.
TEST_P(CatalogWalkFailureTest, ReportsAndKeepsEarlierTables) {
    const WalkFailureCase& c = GetParam();
    prepare("x", "{\"name\": \"x\", \"tables\": " + c.tables + "}", c.tableFolder);

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(initialDatabseLoad());
    const std::string diagnostics = testing::internal::GetCapturedStderr();

    EXPECT_EQ(diagnostics, "Error accessing 'tables' in ./db/x.tovel.db: " + c.message + "\n");
    EXPECT_EQ(loadedTables("x"), c.loaded);
    EXPECT_EQ(currentDatabase, "x");
}

// One readable table placed before the bad record; kLateTable follows it, so its absence from
// every loaded set shows the walk stopped.
const std::string kGoodTable =
    R"({"name": "first", "symbol": -1, "top": false, "columns": [{"name": "v", "type": "int", "precision": 0, "constraints": []}]})";
const std::string kLateTable =
    R"({"name": "late", "symbol": -1, "top": false, "columns": []})";

// Each case breaks one level of the record: a length given as text ("Cannot convert to int"), a
// tables object, a record without columns, or constraints as a string (all three "Value is not an
// array").
INSTANTIATE_TEST_SUITE_P(
    Catalogs, CatalogWalkFailureTest,
    ::testing::Values(
        WalkFailureCase{"LengthIsString",
                        "[" + kGoodTable +
                            R"(, {"name": "bad", "symbol": -1, "columns": [{"name": "t", "type": "varchar", "precision": 0, "constraints": [], "length": "40"}]}, )" +
                            kLateTable + "]",
                        true, "Cannot convert to int", {"first"}},
        WalkFailureCase{"TablesIsObject", "{}", true, "Value is not an array", {}},
        WalkFailureCase{"ColumnsMissing",
                        "[" + kGoodTable + R"(, {"name": "bad", "symbol": -1}, )" + kLateTable + "]",
                        true, "Value is not an array", {"first"}},
        WalkFailureCase{"ConstraintsNotArray",
                        R"([{"name": "bad", "symbol": -1, "columns": [{"name": "c", "constraints": "unique"}]}])",
                        true, "Value is not an array", {}}),
    [](const auto& info) { return info.param.label; });

// A data file the load cannot create is reported with the table and file
// named, and does not stop the walk: the table and the ones after it load.
TEST_F(CatalogLoadTest, ADataFileThatCannotBeCreatedIsReportedAndTheLoadGoesOn) {
    // tableFolder is false, so ./db/tables/x is missing and neither data file can be opened; each
    // table is named in its own line with the strerror text, and both still load.
    prepare("x", "{\"name\": \"x\", \"tables\": [" + kGoodTable + ", " + kLateTable + "]}", false);

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(initialDatabseLoad());
    const std::string diagnostics = testing::internal::GetCapturedStderr();

    EXPECT_EQ(diagnostics,
              "table first: its data file ./db/tables/x/first.data cannot be opened: No such file or directory\n"
              "table late: its data file ./db/tables/x/late.data cannot be opened: No such file or directory\n");
    EXPECT_EQ(loadedTables("x"), (std::set<std::string>{"first", "late"}));
}

}  // namespace
