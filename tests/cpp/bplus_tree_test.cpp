// BPlusTree: exact shapes after splits, borrows, merges and root changes;
// spare room in the nodes after fills; randomized runs checked against
// std::map; readers racing two writers.

#include "index/bplus_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "index/index_node.hpp"

namespace {

template <typename K>
using Tree = BPlusTree<K, IndexNode>;
template <typename K>
using TreeNode = typename Tree<K>::Node;

// Keys for the shape tests: i itself, or i as zero-padded digits so that the
// string order matches the integer order.
template <typename K>
K KeyOf(int64_t i) {
    if constexpr (std::is_same_v<K, int64_t>) {
        return i;
    } else {
        char text[24];
        std::snprintf(text, sizeof text, "%08lld", static_cast<long long>(i));
        return text;
    }
}

IndexNode ValueOf(int64_t i) { return IndexNode{i, static_cast<uint16_t>(i)}; }

bool SameValue(const IndexNode& a, const IndexNode& b) {
    return a.record_offset == b.record_offset && a.record_end == b.record_end;
}

// Tree contents, invariants, size() and find() all agree with the model.
template <typename K>
testing::AssertionResult MatchesModel(const Tree<K>& tree, const std::map<K, IndexNode>& model) {
    std::string problem = tree.check_invariants();
    if (!problem.empty()) return testing::AssertionFailure() << "invariant: " << problem;
    std::vector<std::pair<K, IndexNode>> seen;
    tree.scan([&](const K& key, const IndexNode& value) { seen.emplace_back(key, value); });
    auto expected = model.begin();
    for (size_t i = 0; i < seen.size(); ++i, ++expected) {
        if (expected == model.end()) {
            return testing::AssertionFailure()
                   << "scan yields extra key " << testing::PrintToString(seen[i].first);
        }
        if (!(seen[i].first == expected->first) || !SameValue(seen[i].second, expected->second)) {
            return testing::AssertionFailure()
                   << "scan position " << i << ": got " << testing::PrintToString(seen[i].first)
                   << " = " << seen[i].second.record_offset << ", expected "
                   << testing::PrintToString(expected->first) << " = "
                   << expected->second.record_offset;
        }
    }
    if (expected != model.end()) {
        return testing::AssertionFailure()
               << "scan misses " << testing::PrintToString(expected->first);
    }
    if (tree.size() != model.size()) {
        return testing::AssertionFailure() << "size() " << tree.size() << " vs " << model.size();
    }
    return testing::AssertionSuccess();
}

// Builds shapes by inserting ascending keys and removing chosen ones, with a
// std::map kept alongside.
template <typename K>
struct Harness {
    Tree<K> tree;
    std::map<K, IndexNode> model;

    // Ascending keys fill leaves to 100 and split the rightmost at 200, so after
    // 100 * n keys (n >= 2) leaf j holds exactly keys 100j .. 100j + 99.
    void PutRange(int64_t from, int64_t to) {
        for (int64_t i = from; i < to; ++i) Put(i);
    }
    void Put(int64_t i) {
        tree.insert(KeyOf<K>(i), ValueOf(i));
        model[KeyOf<K>(i)] = ValueOf(i);
    }
    void Drop(const K& key) {
        tree.remove(key);
        model.erase(key);
    }
    // Removes the leaf's largest keys; only the last removal may rebalance,
    // after which the leaf pointer is not touched again.
    void DropLast(TreeNode<K>* leaf, int count) {
        for (int i = 0; i < count; ++i) {
            K key = leaf->keys.back();
            Drop(key);
        }
    }
};

TEST(BPlusTreeShape, UpsertOfPresentKeyInFullLeafReplacesValueWithoutSplit) {
    Harness<int64_t> h;
    h.PutRange(0, 199);
    h.tree.insert(50, ValueOf(5000));
    h.model[50] = ValueOf(5000);
    ASSERT_TRUE(h.tree.root->is_leaf);
    EXPECT_EQ(h.tree.root->keys.size(), 199u);
    IndexNode found;
    ASSERT_TRUE(h.tree.find(50, &found));
    EXPECT_EQ(found.record_offset, 5000);
    EXPECT_TRUE(MatchesModel(h.tree, h.model));
    h.Put(199);
    EXPECT_FALSE(h.tree.root->is_leaf);
}

template <typename K>
void CheckFirstLeafSplit() {
    Harness<K> h;
    std::vector<int64_t> order(200);
    for (int64_t i = 0; i < 200; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int64_t i : order) h.Put(i);

    auto* root = h.tree.root;
    ASSERT_FALSE(root->is_leaf);
    ASSERT_EQ(root->keys, std::vector<K>{KeyOf<K>(100)});
    ASSERT_EQ(root->children.size(), 2u);
    auto* left = root->children[0];
    auto* right = root->children[1];
    EXPECT_TRUE(left->is_leaf && right->is_leaf);
    EXPECT_EQ(left->keys.size(), 100u);
    EXPECT_EQ(right->keys.size(), 100u);
    EXPECT_EQ(right->keys.front(), KeyOf<K>(100));  // the separator stays in the right leaf
    EXPECT_EQ(left->next, right);
    EXPECT_EQ(right->next, nullptr);
    EXPECT_EQ(left->parent, root);
    EXPECT_EQ(right->parent, root);
    EXPECT_EQ(root->parent, nullptr);

    // A key equal to the separator belongs to the right child, also once it
    // is no longer stored and the separator is stale.
    EXPECT_EQ(h.tree.find_leaf(KeyOf<K>(100)), right);
    EXPECT_EQ(h.tree.find_leaf(KeyOf<K>(99)), left);
    h.Drop(KeyOf<K>(100));
    EXPECT_EQ(root->keys.front(), KeyOf<K>(100));
    EXPECT_EQ(h.tree.find_leaf(KeyOf<K>(100)), right);
    EXPECT_FALSE(h.tree.find(KeyOf<K>(100)));
    h.Put(100);
    EXPECT_EQ(right->keys.front(), KeyOf<K>(100));
    EXPECT_EQ(left->keys.size(), 100u);
    EXPECT_TRUE(MatchesModel(h.tree, h.model));
}

TEST(BPlusTreeShape, TwoHundredthKeySplitsRootLeafIntoHalvesIntKeys) { CheckFirstLeafSplit<int64_t>(); }
TEST(BPlusTreeShape, TwoHundredthKeySplitsRootLeafIntoHalvesStringKeys) {
    CheckFirstLeafSplit<std::string>();
}

TEST(BPlusTreeShape, IntegerKeysOrderSigned) {
    Harness<int64_t> h;
    const int64_t lowest = std::numeric_limits<int64_t>::min();
    const int64_t highest = std::numeric_limits<int64_t>::max();
    for (int64_t k : {int64_t{7}, int64_t{0}, highest, int64_t{-5}, lowest, int64_t{-1}}) {
        h.tree.insert(k, ValueOf(k));
    }
    std::vector<int64_t> seen;
    h.tree.scan([&](const int64_t& k, const IndexNode&) { seen.push_back(k); });
    EXPECT_EQ(seen, (std::vector<int64_t>{lowest, -5, -1, 0, 7, highest}));
}

// std::string's operator< goes through char_traits<char>::compare, which the
// standard defines in terms of unsigned char comparisons, so bytes >= 0x80 sort
// after ASCII even where char is signed.
TEST(BPlusTreeShape, StringKeysOrderByUnsignedBytesShorterPrefixFirst) {
    Harness<std::string> h;
    const std::vector<std::string> inserted = {"b", "\xC3", "abc", "z", "", "ab",
                                               std::string("a\0b", 3), "a", "\xFF", "\x7F"};
    for (size_t i = 0; i < inserted.size(); ++i) h.tree.insert(inserted[i], ValueOf(i));
    std::vector<std::string> seen;
    h.tree.scan([&](const std::string& k, const IndexNode&) { seen.push_back(k); });
    const std::vector<std::string> expected = {"", "a", std::string("a\0b", 3), "ab", "abc",
                                               "b", "z", "\x7F", "\xC3", "\xFF"};
    EXPECT_EQ(seen, expected);
}

struct AbsentCase {
    const char* name;
    int64_t stored;  // keys 0, 10, 20, ... (stored of them)
};

void PrintTo(const AbsentCase& c, std::ostream* os) { *os << c.name; }

class BPlusTreeRemoveAbsent : public testing::TestWithParam<AbsentCase> {};

TEST_P(BPlusTreeRemoveAbsent, ChangesNothing) {
    Harness<int64_t> h;
    for (int64_t i = 0; i < GetParam().stored; ++i) h.Put(i * 10);
    auto shape = [&] {
        std::vector<std::vector<int64_t>> nodes{h.tree.root->keys};
        for (auto* child : h.tree.root->children) nodes.push_back(child->keys);
        return nodes;
    };
    auto before = shape();
    for (int64_t absent : {-1, 5, 1005, 99999}) h.tree.remove(absent);
    EXPECT_EQ(shape(), before);
    EXPECT_TRUE(MatchesModel(h.tree, h.model));
}

INSTANTIATE_TEST_SUITE_P(Cases, BPlusTreeRemoveAbsent,
                         testing::ValuesIn(std::vector<AbsentCase>{
                             {"EmptyTree", 0}, {"RootLeaf", 150}, {"TwoLeaves", 200},
                             {"ThreeLeaves", 300}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BPlusTreeShape, RootLeafShrinksToEmptyAndRefills) {
    Harness<std::string> h;
    h.PutRange(0, 150);
    for (int64_t i = 0; i < 150; ++i) h.Drop(KeyOf<std::string>(i));
    ASSERT_TRUE(h.tree.root->is_leaf);
    EXPECT_TRUE(h.tree.root->keys.empty());
    EXPECT_EQ(h.tree.size(), 0u);
    EXPECT_TRUE(MatchesModel(h.tree, h.model));
    h.PutRange(0, 3);
    EXPECT_TRUE(MatchesModel(h.tree, h.model));
}

// Rebalancing of a leaf under a root with two or three leaf children.
struct RebalanceCase {
    const char* name;
    int leaves;                              // built from 100 * leaves ascending keys
    std::vector<std::pair<int, int>> drops;  // (child index, keys removed from its end)
    bool root_is_leaf;
    std::vector<size_t> sizes;        // leaf sizes afterwards, left to right
    std::vector<int64_t> first_keys;  // first key of each leaf afterwards
};

const std::vector<RebalanceCase> kRebalanceCases = {
    // 99 keys is still enough.
    {"NoRebalanceAt99", 3, {{1, 1}}, false, {100, 99, 100}, {0, 100, 200}},
    // Both siblings could lend; the left one does, its last key moving over.
    {"BorrowLeftFirst", 3, {{1, 2}}, false, {99, 99, 100}, {0, 99, 200}},
    {"BorrowRightWhenLeftHas99", 3, {{0, 1}, {1, 2}}, false, {99, 99, 99}, {0, 100, 201}},
    // Neither sibling can lend; the left one absorbs the leaf.
    {"MergeIntoLeft", 3, {{0, 1}, {2, 1}, {1, 2}}, false, {197, 99}, {0, 200}},
    {"LeftmostMergesRightIn", 3, {{1, 1}, {0, 2}}, false, {197, 100}, {0, 200}},
    {"LastChildMergesIntoLeft", 3, {{1, 1}, {2, 2}}, false, {100, 197}, {0, 100}},
    // The root loses its only key: the merged leaf becomes the root.
    {"RootCollapseAfterMergeRight", 2, {{1, 1}, {0, 2}}, true, {197}, {0}},
    {"RootCollapseAfterMergeLeft", 2, {{0, 1}, {1, 2}}, true, {197}, {0}},
};

void PrintTo(const RebalanceCase& c, std::ostream* os) { *os << c.name; }

class BPlusTreeRebalance : public testing::TestWithParam<RebalanceCase> {};

template <typename K>
void RunRebalanceCase(const RebalanceCase& c) {
    Harness<K> h;
    h.PutRange(0, 100 * c.leaves);
    ASSERT_EQ(h.tree.root->children.size(), static_cast<size_t>(c.leaves));
    for (auto [child, count] : c.drops) h.DropLast(h.tree.root->children[child], count);

    auto* root = h.tree.root;
    ASSERT_EQ(root->is_leaf, c.root_is_leaf);
    EXPECT_EQ(root->parent, nullptr);
    std::vector<TreeNode<K>*> leaves;
    if (root->is_leaf) {
        leaves.push_back(root);
    } else {
        leaves = root->children;
    }
    std::vector<size_t> sizes;
    std::vector<K> firsts, expected_firsts;
    for (auto* leaf : leaves) {
        sizes.push_back(leaf->keys.size());
        firsts.push_back(leaf->keys.front());
    }
    for (int64_t k : c.first_keys) expected_firsts.push_back(KeyOf<K>(k));
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(firsts, expected_firsts);
    // Keys were dropped from leaf ends only, so every separator (set by a
    // split or a borrow) still equals its right child's first key.
    for (size_t j = 0; !root->is_leaf && j < root->keys.size(); ++j) {
        EXPECT_EQ(root->keys[j], leaves[j + 1]->keys.front()) << "separator " << j;
    }
    EXPECT_TRUE(MatchesModel(h.tree, h.model));
}

TEST_P(BPlusTreeRebalance, IntKeys) { RunRebalanceCase<int64_t>(GetParam()); }
TEST_P(BPlusTreeRebalance, StringKeys) { RunRebalanceCase<std::string>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, BPlusTreeRebalance, testing::ValuesIn(kRebalanceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 20,100 ascending keys: 201 leaves of 100 keys. The root's 200th separator
// split it: the left half keeps 100 keys and 101 children, separator 100
// (key 10100, the first key of leaf 101) moves up, the right half gets 99 keys
// and 100 children.
class BPlusTreeThreeLevels : public testing::Test {
protected:
    using Node = TreeNode<int64_t>;
    void SetUp() override { h.PutRange(0, 20100); }

    Node* Left() { return h.tree.root->children[0]; }
    Node* Right() { return h.tree.root->children[1]; }

    // Merges the two leftmost leaves of an internal node (both holding 100):
    // the first one has no left sibling under this parent, so it merges its
    // right neighbour in once that one is down to 99.
    void MergeFirstTwoLeaves(Node* internal) {
        h.DropLast(internal->children[1], 1);
        h.DropLast(internal->children[0], 2);
    }
    // The last leaf has no right sibling under this parent: it merges into
    // its left neighbour once that one is down to 99.
    void MergeLastTwoLeaves(Node* internal) {
        size_t c = internal->children.size();
        h.DropLast(internal->children[c - 2], 1);
        h.DropLast(internal->children[c - 1], 2);
    }
    static void ExpectChildrenPointBack(Node* internal) {
        for (Node* child : internal->children) EXPECT_EQ(child->parent, internal);
    }

    Harness<int64_t> h;
};

TEST_F(BPlusTreeThreeLevels, InternalSplitKeepsHundredAndMovesKeyHundredUp) {
    auto* root = h.tree.root;
    ASSERT_EQ(root->keys, std::vector<int64_t>{10100});
    EXPECT_EQ(Left()->keys.size(), 100u);
    EXPECT_EQ(Left()->children.size(), 101u);
    EXPECT_EQ(Left()->keys.back(), 10000);
    EXPECT_EQ(Right()->keys.size(), 99u);
    EXPECT_EQ(Right()->children.size(), 100u);
    EXPECT_EQ(Right()->keys.front(), 10200);
    EXPECT_EQ(Right()->children.front()->keys.front(), 10100);
    ExpectChildrenPointBack(Left());
    ExpectChildrenPointBack(Right());
    EXPECT_EQ(h.tree.find_leaf(10100), Right()->children.front());
    EXPECT_TRUE(MatchesModel(h.tree, h.model));
}

TEST_F(BPlusTreeThreeLevels, LeafMergeUnderflowsParentWhichBorrowsFromLeft) {
    Node* moved = Left()->children.back();  // leaf 10000..10099
    MergeFirstTwoLeaves(Right());           // Right drops to 98 separators
    EXPECT_EQ(h.tree.root->keys, std::vector<int64_t>{10000});
    EXPECT_EQ(Left()->keys.size(), 99u);
    EXPECT_EQ(Left()->children.size(), 100u);
    EXPECT_EQ(Right()->keys.size(), 99u);
    EXPECT_EQ(Right()->children.size(), 100u);
    EXPECT_EQ(Right()->children.front(), moved);
    EXPECT_EQ(Right()->keys.front(), 10100);  // the old root separator came down
    ExpectChildrenPointBack(Right());
    EXPECT_TRUE(MatchesModel(h.tree, h.model));
}

TEST_F(BPlusTreeThreeLevels, LeafMergeUnderflowsParentWhichBorrowsFromRight) {
    h.PutRange(20100, 20200);  // one more leaf: Right holds 100 separators
    ASSERT_EQ(Right()->keys.size(), 100u);
    Node* moved = Right()->children.front();  // leaf 10100..10199
    MergeFirstTwoLeaves(Left());              // Left: 99
    MergeLastTwoLeaves(Left());               // Left: 98, no left sibling
    EXPECT_EQ(h.tree.root->keys, std::vector<int64_t>{10200});
    EXPECT_EQ(Left()->keys.size(), 99u);
    EXPECT_EQ(Left()->keys.back(), 10100);
    EXPECT_EQ(Left()->children.back(), moved);
    EXPECT_EQ(Right()->keys.size(), 99u);
    EXPECT_EQ(Right()->children.size(), 100u);
    ExpectChildrenPointBack(Left());
    EXPECT_TRUE(MatchesModel(h.tree, h.model));
}

TEST_F(BPlusTreeThreeLevels, CascadingMergeCollapsesRoot) {
    Node* left = Left();
    MergeFirstTwoLeaves(Left());   // Left: 99
    MergeFirstTwoLeaves(Right());  // Right: 98, Left cannot lend: they merge
    auto* root = h.tree.root;
    ASSERT_EQ(root, left);
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(root->keys.size(), 99u + 1u + 98u);
    EXPECT_EQ(root->children.size(), 199u);
    EXPECT_TRUE(root->children.front()->is_leaf);  // one level lower
    ExpectChildrenPointBack(root);
    EXPECT_TRUE(MatchesModel(h.tree, h.model));
}

TEST_F(BPlusTreeThreeLevels, RemovingEverythingLeavesEmptyRootLeaf) {
    std::vector<int64_t> keys;
    for (const auto& [k, v] : h.model) keys.push_back(k);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
    for (size_t i = 0; i < keys.size(); ++i) {
        h.Drop(keys[i]);
        if (i % 2000 == 0) {
            ASSERT_TRUE(MatchesModel(h.tree, h.model)) << "after " << i;
        }
    }
    EXPECT_TRUE(h.tree.root->is_leaf);
    EXPECT_TRUE(h.tree.root->keys.empty());
    EXPECT_TRUE(MatchesModel(h.tree, h.model));
}

// Spare room in the nodes' vectors after a fill: a vector grows a quarter at
// a time and never past what a node holds just before its split (200 keys,
// 201 children), and a split leaves both halves exact. Nodes off the path
// that an ascending or descending fill keeps inserting along no longer
// change, so they keep no spare slot at all; growth by doubling left them at
// 100 keys in 256 slots.
enum class FillOrder { kAscending, kDescending, kShuffled };

struct SpareRoomCase {
    const char* name;
    FillOrder order;
};

void PrintTo(const SpareRoomCase& c, std::ostream* os) { *os << c.name; }

class BPlusTreeSpareRoom : public testing::TestWithParam<SpareRoomCase> {};

// "" when items keep at most a quarter of their size (4 for a small vector)
// as spare slots, none past limit, and none at all when exact.
template <typename T>
std::string SpareRoomProblem(const std::vector<T>& items, size_t limit, bool exact,
                             const std::string& what) {
    const size_t spare = items.capacity() - items.size();
    if (items.capacity() <= limit && spare <= std::max<size_t>(items.size() / 4, 4) &&
        (!exact || spare == 0)) {
        return "";
    }
    return what + (exact ? " (off the insertion path)" : "") + ": " +
           std::to_string(items.capacity()) + " slots for " + std::to_string(items.size());
}

// The first node, top down and left to right, with too much spare room.
// on_path: the node is on the leftmost (descending fill) or rightmost
// (ascending fill) path from the root, where the inserts went.
template <typename K>
std::string SpareRoomProblemBelow(const TreeNode<K>* node, FillOrder order, bool on_path,
                                  const std::string& path) {
    const bool exact = order != FillOrder::kShuffled && !on_path;
    std::string problem = SpareRoomProblem(node->keys, 200, exact, "keys of node " + path);
    if (node->is_leaf) {
        if (!problem.empty()) return problem;
        return SpareRoomProblem(node->values, 200, exact, "values of leaf " + path);
    }
    if (problem.empty()) {
        problem = SpareRoomProblem(node->children, 201, exact, "children of node " + path);
    }
    const size_t last = node->children.size() - 1;
    for (size_t i = 0; problem.empty() && i <= last; ++i) {
        const bool child_on_path = on_path && i == (order == FillOrder::kAscending ? last : 0);
        problem = SpareRoomProblemBelow<K>(node->children[i], order, child_on_path,
                                           path + "/" + std::to_string(i));
    }
    return problem;
}

template <typename K>
void RunSpareRoomCase(FillOrder order) {
    std::vector<int64_t> ids(40000);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i);
    if (order == FillOrder::kDescending) std::reverse(ids.begin(), ids.end());
    if (order == FillOrder::kShuffled) std::shuffle(ids.begin(), ids.end(), std::mt19937(5));
    Tree<K> tree;
    for (int64_t i : ids) tree.insert(KeyOf<K>(i), ValueOf(i));
    ASSERT_EQ(tree.check_invariants(), "");
    ASSERT_TRUE(!tree.root->is_leaf && !tree.root->children.front()->is_leaf)
        << "internal nodes were not split";
    EXPECT_EQ(SpareRoomProblemBelow<K>(tree.root, order, true, "root"), "");
}

TEST_P(BPlusTreeSpareRoom, IntKeys) { RunSpareRoomCase<int64_t>(GetParam().order); }
TEST_P(BPlusTreeSpareRoom, StringKeys) { RunSpareRoomCase<std::string>(GetParam().order); }

INSTANTIATE_TEST_SUITE_P(Fills, BPlusTreeSpareRoom,
                         testing::ValuesIn(std::vector<SpareRoomCase>{
                             {"Ascending", FillOrder::kAscending},
                             {"Descending", FillOrder::kDescending},
                             {"Shuffled", FillOrder::kShuffled}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Randomized: inserts, upserts and removals (present and absent keys) against
// std::map, checked every batch. A growth phase deepens the tree to three
// levels, a shrink phase and a final clear-out exercise every rebalance path.
uint64_t TestSeed() {
    if (const char* text = std::getenv("KRUNE_TEST_SEED")) return std::strtoull(text, nullptr, 10);
    return std::random_device{}();
}

template <typename K>
std::vector<K> KeyPool(std::mt19937_64& rng, size_t count) {
    std::set<K> pool;
    if constexpr (std::is_same_v<K, int64_t>) {
        pool = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), -1, 0, 1};
        while (pool.size() < count) {
            // Half spread over the full range, half dense around zero.
            int64_t k = static_cast<int64_t>(rng());
            pool.insert(rng() % 2 ? k : k % 100000);
        }
    } else {
        const std::string alphabet("\0abz\x7F\x80\xC3\xFF", 8);
        pool.insert("");
        while (pool.size() < count) {
            std::string k(rng() % 11, ' ');
            for (char& c : k) c = alphabet[rng() % alphabet.size()];
            pool.insert(k);
        }
    }
    std::vector<K> keys(pool.begin(), pool.end());
    std::shuffle(keys.begin(), keys.end(), rng);
    return keys;
}

// batched: the operations go through BPlusTree::Batch, one batch per
// checked stretch of 1000 operations.
template <typename K>
void RunRandomized(bool batched = false) {
    const uint64_t seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set KRUNE_TEST_SEED to repeat)");
    std::mt19937_64 rng(seed);
    const std::vector<K> pool = KeyPool<K>(rng, 60000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Tree<K> tree;
    std::map<K, IndexNode> model;
    int64_t op = 0;

    auto check_batch = [&] {
        ASSERT_TRUE(MatchesModel(tree, model)) << "after operation " << op;
        for (int i = 0; i < 200; ++i) {
            const K& k = pool[rng() % pool.size()];
            IndexNode found;
            auto it = model.find(k);
            bool present = tree.find(k, &found);
            ASSERT_EQ(present, it != model.end()) << testing::PrintToString(k) << " at op " << op;
            if (present) {
                ASSERT_TRUE(SameValue(found, it->second));
            }
        }
    };
    auto run_phase = [&](int64_t operations, unsigned insert_percent) {
        std::optional<typename Tree<K>::Batch> batch;
        for (int64_t i = 0; i < operations; ++i, ++op) {
            const K& k = pool[rng() % pool.size()];
            if (batched && !batch) batch.emplace(tree);
            if (rng() % 100 < insert_percent) {
                if (batch) batch->insert(k, ValueOf(op));
                else tree.insert(k, ValueOf(op));  // an upsert when k is present
                model[k] = ValueOf(op);
            } else {
                if (batch) batch->remove_if(k, [](const IndexNode&) { return true; });
                else tree.remove(k);  // often absent
                model.erase(k);
            }
            if (op % 1000 == 999) {
                batch.reset();
                check_batch();
                if (testing::Test::HasFatalFailure()) return;
                if (std::chrono::steady_clock::now() > deadline) return;  // slow build: cut short
            }
        }
    };
    run_phase(60000, 75);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    EXPECT_FALSE(tree.root->is_leaf);
    run_phase(50000, 30);
    ASSERT_FALSE(testing::Test::HasFatalFailure());

    std::vector<K> rest;
    for (const auto& [k, v] : model) rest.push_back(k);
    std::shuffle(rest.begin(), rest.end(), rng);
    for (const K& k : rest) {
        tree.remove(k);
        model.erase(k);
        if (++op % 1000 == 0) {
            check_batch();
            ASSERT_FALSE(testing::Test::HasFatalFailure());
        }
    }
    EXPECT_TRUE(MatchesModel(tree, model));
    EXPECT_TRUE(tree.root->is_leaf);
    EXPECT_EQ(tree.size(), 0u);
    std::printf("[          ] %lld operations\n", static_cast<long long>(op));
}

TEST(BPlusTreeRandomized, IntKeysMatchStdMap) { RunRandomized<int64_t>(); }
TEST(BPlusTreeRandomized, StringKeysMatchStdMap) { RunRandomized<std::string>(); }
TEST(BPlusTreeRandomized, BatchedIntKeysMatchStdMap) { RunRandomized<int64_t>(true); }
TEST(BPlusTreeRandomized, BatchedStringKeysMatchStdMap) { RunRandomized<std::string>(true); }

// Two writers insert and remove interleaved key sets (k % 3 == 0 and == 1)
// in rounds, sharing leaves, so splits and merges happen under the readers.
// Keys with k % 3 == 2 are stored before the threads start and never
// touched: every find of one must succeed and every scan must see all of
// them, ascending and once each.
TEST(BPlusTreeConcurrency, ReadersSeeStableKeysWhileWritersSplitAndMerge) {
    constexpr int64_t kKeys = 12000;
    const uint64_t seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Tree<int64_t> tree;
    size_t stable_count = 0;
    for (int64_t k = 2; k < kKeys; k += 3, ++stable_count) tree.insert(k, ValueOf(k));
    // Writers keep a key at the end when k % 9 < 3.
    auto kept = [](int64_t k) { return k % 9 < 3; };

    std::atomic<int> writers_running{2};
    std::atomic<int64_t> reader_failures{0};
    std::atomic<int64_t> scans_done{0};
    std::atomic<int64_t> rounds_done{0};
    const auto stop_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);

    auto writer = [&](int64_t residue, uint64_t writer_seed) {
        std::mt19937_64 rng(writer_seed);
        std::vector<int64_t> own;
        for (int64_t k = residue; k < kKeys; k += 3) own.push_back(k);
        auto time_is_up = [&] { return std::chrono::steady_clock::now() > stop_at; };
        for (int round = 0; round < 100 && !time_is_up(); ++round) {
            // Writer 1 works through Batch on odd rounds, 64 operations per
            // batch, while the other writer's single operations run alongside.
            const bool batched = residue == 1 && round % 2 == 1;
            std::optional<Tree<int64_t>::Batch> batch;
            auto next_batch = [&](size_t i) {
                if (batched && i % 64 == 0) {
                    batch.reset();
                    batch.emplace(tree);
                }
            };
            std::shuffle(own.begin(), own.end(), rng);
            for (size_t i = 0; i < own.size() && (i % 64 != 0 || !time_is_up()); ++i) {
                next_batch(i);
                if (batch) batch->insert(own[i], ValueOf(own[i]));
                else tree.insert(own[i], ValueOf(own[i]));
            }
            batch.reset();
            std::shuffle(own.begin(), own.end(), rng);
            for (size_t i = 0; i < own.size() && (i % 64 != 0 || !time_is_up()); ++i) {
                next_batch(i);
                if (kept(own[i])) continue;
                if (batch) batch->remove_if(own[i], [](const IndexNode&) { return true; });
                else tree.remove(own[i]);
            }
            batch.reset();
            ++rounds_done;
        }
        // Wherever the rounds stopped, this pass leaves the same final contents.
        for (int64_t k : own) {
            if (kept(k)) {
                tree.insert(k, ValueOf(k));
            } else {
                tree.remove(k);
            }
        }
        writers_running.fetch_sub(1);
    };
    auto reader = [&](uint64_t reader_seed) {
        std::mt19937_64 rng(reader_seed);
        while (writers_running.load() > 0) {
            for (int i = 0; i < 200; ++i) {
                int64_t k = static_cast<int64_t>(rng() % kKeys);
                IndexNode found;
                bool present = tree.find(k, &found);
                if (k % 3 == 2 ? !present : (present && found.record_offset != k)) ++reader_failures;
            }
            size_t stable_seen = 0;
            int64_t previous = -1;
            tree.scan([&](const int64_t& k, const IndexNode& v) {
                if (k <= previous || v.record_offset != k) ++reader_failures;
                if (k % 3 == 2) ++stable_seen;
                previous = k;
            });
            if (stable_seen != stable_count) ++reader_failures;
            ++scans_done;
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(writer, 0, seed);
    threads.emplace_back(writer, 1, seed + 1);
    threads.emplace_back(reader, seed + 2);
    threads.emplace_back(reader, seed + 3);
    for (auto& t : threads) t.join();

    EXPECT_EQ(reader_failures.load(), 0);
    EXPECT_GT(scans_done.load(), 0);
    std::printf("[          ] %lld writer rounds, %lld scans\n",
                static_cast<long long>(rounds_done.load()), static_cast<long long>(scans_done.load()));
    std::map<int64_t, IndexNode> expected;
    for (int64_t k = 0; k < kKeys; ++k) {
        if (k % 3 == 2 || kept(k)) expected[k] = ValueOf(k);
    }
    EXPECT_TRUE(MatchesModel(tree, expected));
}

}  // namespace
