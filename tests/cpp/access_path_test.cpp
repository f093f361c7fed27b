// indexedRecordOffsets: the record positions a chosen path visits, read out of
// a tree whose values are packed 10-byte IndexNodes. Every second value of a
// leaf sits at an address that is not 8-byte aligned, so a position must be
// copied out of its node, never bound to a reference; the sanitizer build
// (make asan-test) stops at such a binding, and every build checks the
// positions themselves.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index/access_path.hpp"
#include "index/index_registry.hpp"

namespace {

constexpr int64_t kRecordLength = 24;

// Row IDs 1..n at consecutive records: row k's record at (k - 1) x 24.
IndexEntry integerEntry(int64_t rows) {
    auto tree = std::make_shared<IntIndexTree>();
    for (int64_t k = 1; k <= rows; ++k) tree->insert(k, IndexNode::forRecord((k - 1) * kRecordLength, kRecordLength));
    return IndexEntry{tree};
}

// Text keys "k1".."kn" with the same records as the row IDs.
IndexEntry textEntry(int64_t rows) {
    auto tree = std::make_shared<StringIndexTree>();
    for (int64_t k = 1; k <= rows; ++k)
        tree->insert("k" + std::to_string(k), IndexNode::forRecord((k - 1) * kRecordLength, kRecordLength));
    return IndexEntry{tree};
}

struct RangeCase {
    const char* name;
    int64_t rows;
    int64_t low;
    int64_t high;
    std::vector<int64_t> offsets;
};

class IntegerKeyOffsets : public testing::TestWithParam<RangeCase> {};

TEST_P(IntegerKeyOffsets, AreTheRangesRecords) {
    const RangeCase& c = GetParam();
    const IndexEntry entry = integerEntry(c.rows);
    AccessPath path;
    path.kind = AccessPath::Kind::IntegerKeys;
    path.column = "id";
    path.index = &entry;
    path.low = c.low;
    path.high = c.high;
    EXPECT_EQ(indexedRecordOffsets(path), c.offsets);
}

// 500 rows span several leaves, so the ranges cross leaf boundaries.
INSTANTIATE_TEST_SUITE_P(
    AccessPath, IntegerKeyOffsets,
    testing::Values(RangeCase{"SecondKeyOfALeaf", 2, 2, 2, {24}},
                    RangeCase{"WholeSmallTable", 3, 1, 3, {0, 24, 48}},
                    RangeCase{"AcrossLeaves", 500, 198, 202, {197 * 24, 198 * 24, 199 * 24, 200 * 24, 201 * 24}},
                    RangeCase{"PastTheLastKey", 5, 5, INT64_MAX, {96}},
                    RangeCase{"BelowTheFirstKey", 5, INT64_MIN, 0, {}},
                    RangeCase{"EmptyRange", 5, 3, 2, {}}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

struct TextCase {
    const char* name;
    std::string key;
    std::vector<int64_t> offsets;
};

class TextKeyOffsets : public testing::TestWithParam<TextCase> {};

TEST_P(TextKeyOffsets, AreTheKeysRecord) {
    const TextCase& c = GetParam();
    const IndexEntry entry = textEntry(3);
    AccessPath path;
    path.kind = AccessPath::Kind::TextKey;
    path.column = "code";
    path.index = &entry;
    path.text = c.key;
    EXPECT_EQ(indexedRecordOffsets(path), c.offsets);
}

INSTANTIATE_TEST_SUITE_P(AccessPath, TextKeyOffsets,
                         testing::Values(TextCase{"FirstKey", "k1", {0}}, TextCase{"SecondKey", "k2", {24}},
                                         TextCase{"MissingKey", "k9", {}}),
                         [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

}  // namespace
