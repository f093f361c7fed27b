// The API-key store: keys written owner-only and read back with spaces and
// tabs removed. Runs in its own temporary working directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "exchange/exchange_statements.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

class ApiKeys : public testing::Test {
protected:
    void SetUp() override {
        previous = fs::current_path();
        // The process id in the name keeps parallel test processes apart, and remove_all first
        // clears anything a run with the same id left behind.
        folder = fs::temp_directory_path() / ("krune_api_keys_" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::current_path(folder);
        // API is process-wide, so it is emptied here to keep one test's keys out of the next.
        API.clear();
    }
    void TearDown() override {
        // The old working directory comes back before the folder is removed, so the process is
        // never left inside a deleted directory.
        fs::current_path(previous);
        fs::remove_all(folder);
    }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static unsigned modeOf(const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 0777;
    }

    fs::path previous, folder;
};

TEST_F(ApiKeys, StoringTwiceKeepsTheSecondKeyInFileAndMap) {
    EXPECT_TRUE(ExchangeHelper::update_api_keys("binance", "first"));
    EXPECT_TRUE(ExchangeHelper::update_api_keys("binance", "second"));
    EXPECT_EQ(test_support::readFile("keys/binance"), "second");
    EXPECT_EQ(API["binance"], "second");
    EXPECT_EQ(modeOf("keys"), 0700u);
    EXPECT_EQ(modeOf("keys/binance"), 0600u);
}

TEST_F(ApiKeys, LoadingStripsSpacesAndTabsButKeepsLineEnds) {
    fs::create_directories("keys/nested");
    // " ab c\td \n" becomes "abcd\n": spaces and tabs go, the newline stays.
    write("keys/binance", " ab c\td \n");
    write("keys/other", "x");
    write("keys/nested/deep", "not read");
    ExchangeHelper::load_api_keys();
    // Two entries show that keys/nested/deep, one level down, is not loaded.
    EXPECT_EQ(API.size(), 2u);
    EXPECT_EQ(API["binance"], "abcd\n");
    EXPECT_EQ(API["other"], "x");
}

TEST_F(ApiKeys, LoadingCreatesAMissingFolderOwnerOnly) {
    ExchangeHelper::load_api_keys();
    EXPECT_TRUE(API.empty());
    EXPECT_EQ(modeOf("keys"), 0700u);
}

TEST_F(ApiKeys, AFileInPlaceOfTheFolderFailsBothWays) {
    // A plain file named keys makes creating the folder fail.
    write("keys", "x");
    const std::string stored = test_support::errorOf([] { ExchangeHelper::update_api_keys("binance", "S3cr3tK3y"); });
    // rfind from position 0 checks the message starts with this prefix, and the next line checks
    // the secret is not echoed.
    EXPECT_EQ(stored.rfind("some error occurred while opening the file: ", 0), 0u) << stored;
    EXPECT_EQ(stored.find("S3cr3tK3y"), std::string::npos);
    EXPECT_EQ(test_support::errorOf([] { ExchangeHelper::load_api_keys(); }),
              "Failed to create folder: Not a directory");
    EXPECT_TRUE(API.empty());
}

}  // namespace
