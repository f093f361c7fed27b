// FileWatch: which changes to watched files and folders make the caches check
// their files again (changes() moves), and which must not (the engine's own
// appends, truncations and reads of files it writes in place).

#include "catalog/file_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Each test works in a fresh working directory holding dir/file and other/x;
// `fd` is the engine's own read-write descriptor of dir/file.
class FileWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        original_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "krune-watch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
        fs::create_directory("dir");
        fs::create_directory("other");
        writeFile("dir/file", "abc");
        writeFile("other/x", "x");
        fd_ = ::open("dir/file", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        fs::current_path(original_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path original_;
    fs::path dir_;
    int fd_ = -1;
};

struct ChangeCase {
    const char* name;
    FileWatch::Writes writes;
    std::function<void(int fd)> change;
    bool seen;      // changes() moves
    bool fileSeen;  // changesOf("dir/file") moves
};

class FileWatchChangeTest : public FileWatchTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(FileWatchChangeTest, MovesExactlyForOutsideChanges) {
    const ChangeCase& c = GetParam();
    FileWatch::watch("dir/file", c.writes);
    const uint64_t before = FileWatch::changes();
    const uint64_t fileBefore = FileWatch::changesOf("dir/file");
    ASSERT_EQ(FileWatch::changes(), before) << "nothing happened yet";
    ASSERT_EQ(FileWatch::changesOf("./dir/file"), fileBefore) << "nothing happened yet";
    c.change(fd_);
    EXPECT_EQ(FileWatch::changes() != before, c.seen);
    EXPECT_EQ(FileWatch::changesOf("dir/file") != fileBefore, c.fileSeen);
}

using W = FileWatch::Writes;

const ChangeCase kChangeCases[] = {
    {"OwnAppend", W::InPlace, [](int fd) { ASSERT_EQ(::pwrite(fd, "d", 1, 3), 1); }, false, false},
    {"OwnTruncate", W::InPlace, [](int fd) { ASSERT_EQ(::ftruncate(fd, 0), 0); }, false, false},
    {"OwnRead", W::InPlace,
     [](int fd) {
         char byte;
         ASSERT_EQ(::pread(fd, &byte, 1, 0), 1);
     },
     false, false},
    {"FileElsewhereWritten", W::InPlace, [](int) { writeFile("other/x", "changed"); }, false, false},
    {"WrittenAndClosed", W::InPlace, [](int) { writeFile("dir/file", "outside"); }, true, true},
    {"Removed", W::InPlace, [](int) { fs::remove("dir/file"); }, true, true},
    {"ReplacedByRename", W::InPlace,
     [](int) {
         writeFile("dir/new", "replacement");
         fs::rename("dir/new", "dir/file");
     },
     true, true},
    {"ModeChanged", W::InPlace, [](int) { fs::permissions("dir/file", fs::perms::owner_read); }, true, true},
    {"NameCreatedBeside", W::InPlace, [](int) { writeFile("dir/other", "x"); }, true, false},
    {"FolderRenamed", W::InPlace, [](int) { fs::rename("dir", "moved"); }, true, true},
};

INSTANTIATE_TEST_SUITE_P(Changes, FileWatchChangeTest, ::testing::ValuesIn(kChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file the engine only ever replaces whole is changed by any write in
// place, seen before the writer closes it.
TEST_F(FileWatchTest, ReplacedFileIsSeenWhileItsWriterStillHoldsIt) {
    FileWatch::watch("dir/file", W::Replaced);
    const uint64_t before = FileWatch::changes();
    const int writer = ::open("dir/file", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::pwrite(writer, "z", 1, 0), 1);
    EXPECT_NE(FileWatch::changes(), before);
    ::close(writer);
}

TEST_F(FileWatchTest, MissingFileIsWatchedThroughItsFolder) {
    FileWatch::watch("dir/absent", W::Replaced);
    const uint64_t before = FileWatch::changes();
    ASSERT_EQ(FileWatch::changes(), before);
    writeFile("dir/absent", "now here");
    EXPECT_NE(FileWatch::changes(), before);
}

// A path through a symbolic link names another file once the link is
// pointed elsewhere, though neither the old file nor its folder changed.
TEST_F(FileWatchTest, LinkOnTheWayPointedElsewhere) {
    fs::create_directory_symlink("dir", "link");
    FileWatch::watch("link/file", W::Replaced);
    const uint64_t before = FileWatch::changes();
    fs::remove("link");
    fs::create_directory_symlink("other", "link");
    EXPECT_NE(FileWatch::changes(), before);
}

// Ways the working directory becomes another directory. Each starts in
// "dir" with its file watched; the last two leave the name unchanged, so only
// the moved or deleted old directory can tell.
struct DirectoryCase {
    const char* name;
    std::function<void()> change;
};

// Each runs twice: with the name read at every look, and with notices on
// (the Python binding's way), each change announced just before it is made.
class FileWatchDirectoryTest : public FileWatchTest,
                               public ::testing::WithParamInterface<std::tuple<DirectoryCase, bool>> {
protected:
    void TearDown() override {
        FileWatch::noticeDirectoryChanges(false);
        FileWatchTest::TearDown();
    }
};

TEST_P(FileWatchDirectoryTest, AnotherWorkingDirectoryMovesBoth) {
    const auto& [way, announced] = GetParam();
    FileWatch::noticeDirectoryChanges(announced);
    fs::current_path("dir");
    if (announced) FileWatch::directoryMayChange();
    FileWatch::watch("file", W::InPlace);
    const uint64_t changes = FileWatch::changes();
    const uint64_t directories = FileWatch::directoryChanges();
    ASSERT_EQ(FileWatch::changes(), changes);
    ASSERT_EQ(FileWatch::directoryChanges(), directories);

    if (announced) FileWatch::directoryMayChange();
    way.change();
    const uint64_t changesThere = FileWatch::changes();
    EXPECT_NE(changesThere, changes);
    EXPECT_NE(FileWatch::directoryChanges(), directories);
    EXPECT_EQ(FileWatch::changes(), changesThere);

    // A watch set in the new directory follows its own names.
    writeFile("file", "new");
    FileWatch::watch("file", W::InPlace);
    const uint64_t watched = FileWatch::changes();
    writeFile("file", "outside");
    EXPECT_NE(FileWatch::changes(), watched);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FileWatchDirectoryTest,
    ::testing::Combine(::testing::Values(
        DirectoryCase{"AnotherName", [] { fs::current_path("../other"); }},
        DirectoryCase{"SameNameAfterTheOldWasMoved",
                      [] {
                          fs::rename("../dir", "../dir-old");
                          fs::create_directory("../dir");
                          fs::current_path("../dir");
                      }},
        DirectoryCase{"SameNameAfterTheOldWasDeleted",
                      [] {
                          fs::remove("file");
                          fs::current_path("..");
                          fs::remove("dir");
                          fs::create_directory("dir");
                          fs::current_path("dir");
                      }}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<DirectoryCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Announced" : "");
    });

// With notices on, a look reads the name only after a notice: an unannounced
// change of directory by name goes unread (the binding announces every
// change Python code can make), and an announced change to the same
// directory costs no change.
TEST_F(FileWatchTest, WithNoticesTheNameIsReadOnlyAfterANotice) {
    FileWatch::noticeDirectoryChanges(true);
    FileWatch::watch("dir/file", W::InPlace);
    const uint64_t directories = FileWatch::directoryChanges();
    fs::current_path("other");
    EXPECT_EQ(FileWatch::directoryChanges(), directories);
    FileWatch::directoryMayChange();
    EXPECT_NE(FileWatch::directoryChanges(), directories);

    const uint64_t there = FileWatch::directoryChanges();
    FileWatch::directoryMayChange();
    fs::current_path(".");
    EXPECT_EQ(FileWatch::directoryChanges(), there);
    FileWatch::noticeDirectoryChanges(false);
}

// Within a statement the caches share one look, taken at its first check; a
// change after it is seen by the next statement.
TEST_F(FileWatchTest, AStatementLooksOnce) {
    FileWatch::watch("dir/file", W::InPlace);
    FileWatch::beginStatement();
    const uint64_t first = FileWatch::changes();
    writeFile("dir/file", "outside");
    EXPECT_EQ(FileWatch::changes(), first);
    FileWatch::endStatement();

    FileWatch::beginStatement();
    EXPECT_NE(FileWatch::changes(), first);
    FileWatch::endStatement();
}

}  // namespace
