#pragma once
// In-memory ordered index of one column: unique keys, each with an IndexNode.
// insert() is an upsert. Nothing is persisted; the trees are rebuilt from the
// table files.
//
// Locks. Lock order: tree_lock before any node_lock, and no thread waits for
// tree_lock while holding a node_lock.
//   tree_lock  guards the shape: `root`, which nodes exist, `children`,
//              `parent`, `next`, and the keys of internal nodes. Held shared
//              by every descent, point lookup and scan for their whole run;
//              held exclusively by splits and by rebalancing after a removal.
//   node_lock  guards one node's `keys` and `values`. insert() and remove()
//              take the leaf's lock exclusively while holding tree_lock
//              shared, and keep both until the leaf is changed: the leaf's
//              key range cannot move between the descent and the change, and
//              changes of different leaves run side by side. So whoever holds
//              tree_lock exclusively is alone in the tree (Batch relies on
//              it); splits and merges still lock the nodes they rewrite.
// The annotations (base/thread_annotations.hpp) let clang check this as far
// as it can follow: `root` is GUARDED_BY tree_lock and a node's keys and
// values by its node_lock; the functions say which tree_lock mode they need.
// What the analysis cannot follow is marked NO_THREAD_SAFETY_ANALYSIS, each
// with its reason: code that relies on the exclusive tree_lock in place of
// the node locks, and the rebalancing, which locks a varying set of nodes.
// Node locks are not ordered for the analysis (ACQUIRED_AFTER cannot name
// another object's lock); the order above holds by construction.
//
// Invariants, at rest (between operations):
//   (1) `keys` strictly ascending; a leaf's `values` parallel to its `keys`,
//       an internal node with k keys has k + 1 `children` and no values.
//   (2) Child i of an internal node holds keys in [keys[i-1], keys[i]): a key
//       equal to a separator lives to its right. Removal does not refresh
//       separators, so a separator may name a key no longer stored.
//   (3) Every node other than the root holds kMinKeys..kMaxKeys keys; all
//       leaves are at the same depth.
//   (4) The leaves form one chain through `next`, left to right, ascending.
// check_invariants() verifies all four.
//
// Ownership: the tree owns `root`, an internal node owns its children.
//
// Memory. A node's vectors hold little more than their elements: they grow
// by a quarter at a time (make_room), never past the kMaxKeys + 1 keys a
// node holds just before its split, a split leaves both halves at their
// exact size, and a merge sizes the merged node exactly. (Growth by doubling
// left every leaf filled in ascending order with 100 keys in 256 slots.)

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/thread_annotations.hpp"

template <typename K, typename V>
class BPlusTree {
public:
    struct Node {
        std::vector<K> keys GUARDED_BY(node_lock);
        std::vector<V> values GUARDED_BY(node_lock);  // leaves only
        // The shape, guarded by the tree's tree_lock (which a Node cannot name).
        std::vector<Node*> children;  // internal nodes only
        bool is_leaf;                 // fixed at construction
        Node* next = nullptr;         // next leaf to the right; leaves only
        Node* parent = nullptr;       // null for the root
        mutable SharedMutex node_lock;

        // A new node is filled here, before any other thread can reach it.
        explicit Node(bool leaf, std::vector<K> initial_keys = {}, std::vector<V> initial_values = {})
            : keys(std::move(initial_keys)), values(std::move(initial_values)), is_leaf(leaf) {}
    };

    // A node that reaches more than kMaxKeys is split at once. A non-root node
    // left with fewer than kMinKeys is rebalanced; a sibling lends an entry
    // only when it holds more than kMinKeys, otherwise the two are merged.
    static constexpr size_t kMaxKeys = 199;
    static constexpr size_t kMinKeys = 99;
    // The most keys a node holds at any moment: an over-full node before its split.
    static constexpr size_t kMaxHeldKeys = kMaxKeys + 1;

    Node* root GUARDED_BY(tree_lock);  // never null
    mutable SharedMutex tree_lock;

    BPlusTree() : root(new Node(true)) {}
    ~BPlusTree() {
        WriterLock tree(tree_lock);
        free_subtree(root);
    }
    BPlusTree(const BPlusTree&) = delete;
    BPlusTree& operator=(const BPlusTree&) = delete;

    // Stores value under key, replacing the value of a present key.
    void insert(const K& key, const V& value) EXCLUDES(tree_lock) {
        {
            ReaderLock tree(tree_lock);
            Node* leaf = descend(key);
            WriterLock guard(leaf->node_lock);
            if (!upsert_in_leaf(leaf, key, value)) return;
        }
        split_overfull_leaf(key);
    }

    // The leaf whose key range covers key (where it is or would be).
    // The pointer stays meaningful only while the tree keeps its shape: the
    // caller locks the leaf itself and must keep splits and merges away
    // meanwhile (find() and scan() need no such care).
    Node* find_leaf(const K& key) EXCLUDES(tree_lock) {
        ReaderLock tree(tree_lock);
        return descend(key);
    }

    // Removes key and its value; an absent key changes nothing.
    void remove(const K& key) EXCLUDES(tree_lock) {
        remove_if(key, [](const V&) { return true; });
    }

    // Removes key only when should_remove(value) -- called under the leaf's lock --
    // answers true; one descent instead of a find() followed by a remove().
    // Returns whether the key was removed.
    template <typename Pred>
    bool remove_if(const K& key, Pred&& should_remove) EXCLUDES(tree_lock) {
        {
            ReaderLock tree(tree_lock);
            Node* leaf = descend(key);
            WriterLock guard(leaf->node_lock);
            bool is_root = leaf == root;
            size_t pos = lower_index(leaf->keys, key);
            if (pos == leaf->keys.size() || !(leaf->keys[pos] == key)) return false;
            if (!should_remove(static_cast<const V&>(leaf->values[pos]))) return false;
            leaf->keys.erase(leaf->keys.begin() + pos);
            leaf->values.erase(leaf->values.begin() + pos);
            if (is_root || leaf->keys.size() >= kMinKeys) return true;
        }
        rebalance_after_remove(key);
        return true;
    }

    // True when key is stored; its value is copied to *out when out is given.
    bool find(const K& key, V* out = nullptr) const EXCLUDES(tree_lock) {
        ReaderLock tree(tree_lock);
        const Node* leaf = descend(key);
        ReaderLock guard(leaf->node_lock);
        size_t pos = lower_index(leaf->keys, key);
        if (pos == leaf->keys.size() || !(leaf->keys[pos] == key)) return false;
        if (out) *out = leaf->values[pos];
        return true;
    }

    // Calls fn(key, value) for every entry in ascending key order, walking the
    // leaf chain. A callable returning bool stops the scan by returning false.
    // fn runs under the tree's and the current leaf's locks: it must not call
    // back into this tree.
    template <typename F>
    void scan(F&& fn) const EXCLUDES(tree_lock) {
        using Result = std::invoke_result_t<F&, const K&, const V&>;
        ReaderLock tree(tree_lock);
        const Node* node = root;
        while (!node->is_leaf) {
            ReaderLock guard(node->node_lock);
            node = node->children.front();
        }
        while (node != nullptr) {
            ReaderLock guard(node->node_lock);
            for (size_t i = 0; i < node->keys.size(); ++i) {
                if constexpr (std::is_void_v<Result>) {
                    fn(node->keys[i], node->values[i]);
                } else {
                    if (!static_cast<bool>(fn(node->keys[i], node->values[i]))) return;
                }
            }
            node = node->next;
        }
    }

    // Like scan(), but starting at the first key not less than `low`: the
    // descent finds its leaf, the walk goes right from there.
    template <typename F>
    void scan_from(const K& low, F&& fn) const EXCLUDES(tree_lock) {
        ReaderLock tree(tree_lock);
        const Node* node = descend(low);
        bool first = true;
        while (node != nullptr) {
            ReaderLock guard(node->node_lock);
            for (size_t i = first ? lower_index(node->keys, low) : 0; i < node->keys.size(); ++i)
                if (!static_cast<bool>(fn(node->keys[i], node->values[i]))) return;
            first = false;
            node = node->next;
        }
    }

    size_t size() const EXCLUDES(tree_lock) {
        size_t count = 0;
        scan([&count](const K&, const V&) { ++count; });
        return count;
    }

    // "" when invariants (1)-(4) hold, else a description of the first broken one.
    std::string check_invariants() const EXCLUDES(tree_lock) {
        ReaderLock tree(tree_lock);
        std::vector<const Node*> leaves;
        int leaf_depth = -1;
        std::string problem =
            check_node(root, nullptr, nullptr, nullptr, 0, "root", leaf_depth, leaves);
        if (!problem.empty()) return problem;
        const Node* node = leaves.front();
        for (size_t i = 0; i < leaves.size(); ++i) {
            if (node != leaves[i]) {
                return "leaf chain: step " + std::to_string(i) +
                       " does not reach the next leaf in tree order";
            }
            ReaderLock guard(node->node_lock);
            node = node->next;
        }
        if (node != nullptr) return "leaf chain: the rightmost leaf has a successor";
        return "";
    }

    // Many changes under one exclusive hold of tree_lock, for statements that
    // change thousands of keys at once (UPDATE, DELETE, the index build).
    // Every other operation holds tree_lock (shared) for as long as it reads
    // or changes a node, so under the exclusive hold no other thread is in
    // the tree and the batch takes no node locks of its own. Other threads'
    // operations wait until the batch ends. REQUIRES: the thread holds no
    // lock of this tree.
    //
    // Its operations are NO_THREAD_SAFETY_ANALYSIS: they read and change
    // nodes without node locks, relying on the exclusive tree_lock that hold_
    // keeps for the Batch's whole life. The analysis follows a lock through
    // one function only, so it sees neither that hold_ holds tree_lock nor
    // that the exclusive tree_lock stands in for every node lock.
    class Batch {
    public:
        explicit Batch(BPlusTree& tree) EXCLUDES(tree.tree_lock) : tree_(tree), hold_(tree.tree_lock) {}
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        void insert(const K& key, const V& value) NO_THREAD_SAFETY_ANALYSIS {
            Node* leaf = tree_.descend_held(key);
            if (upsert_in_leaf(leaf, key, value)) tree_.split_leaf(leaf);
        }

        template <typename Pred>
        bool remove_if(const K& key, Pred&& should_remove) NO_THREAD_SAFETY_ANALYSIS {
            Node* leaf = tree_.descend_held(key);
            size_t pos = lower_index(leaf->keys, key);
            if (pos == leaf->keys.size() || !(leaf->keys[pos] == key)) return false;
            if (!should_remove(static_cast<const V&>(leaf->values[pos]))) return false;
            leaf->keys.erase(leaf->keys.begin() + pos);
            leaf->values.erase(leaf->values.begin() + pos);
            if (leaf != tree_.root && leaf->keys.size() < kMinKeys) tree_.handle_underflow(leaf);
            return true;
        }

        bool find(const K& key, V* out = nullptr) const NO_THREAD_SAFETY_ANALYSIS {
            const Node* leaf = tree_.descend_held(key);
            size_t pos = lower_index(leaf->keys, key);
            if (pos == leaf->keys.size() || !(leaf->keys[pos] == key)) return false;
            if (out) *out = leaf->values[pos];
            return true;
        }

    private:
        BPlusTree& tree_;
        WriterLock hold_;  // tree_.tree_lock, from construction to destruction
    };

private:
    // Replaces key's value in the leaf or inserts the pair in order; true when
    // the leaf is now over-full. REQUIRES: the leaf may be changed (its lock,
    // or tree_lock held exclusively). NO_THREAD_SAFETY_ANALYSIS: the analysis
    // has no "either ... or" requirement; insert() holds the leaf's lock, and
    // Batch the exclusive tree_lock.
    static bool upsert_in_leaf(Node* leaf, const K& key, const V& value) NO_THREAD_SAFETY_ANALYSIS {
        size_t pos = lower_index(leaf->keys, key);
        if (pos < leaf->keys.size() && leaf->keys[pos] == key) {
            leaf->values[pos] = value;
            return false;
        }
        make_room(leaf->keys, kMaxHeldKeys);
        make_room(leaf->values, kMaxHeldKeys);
        leaf->keys.insert(leaf->keys.begin() + pos, key);
        leaf->values.insert(leaf->values.begin() + pos, value);
        return leaf->keys.size() > kMaxKeys;
    }

    // Before adding one element to a full vector: grows it by a quarter (at
    // least 4 slots) rather than doubling it, and never past limit, the most
    // elements it can hold. A vector with room left stays as it is.
    template <typename T>
    static void make_room(std::vector<T>& items, size_t limit) {
        size_t n = items.size();
        if (n < items.capacity()) return;
        items.reserve(std::max(n + 1, std::min(limit, n + std::max<size_t>(n / 4, 4))));
    }

    // Drops the slots past the last element, for a node that gave away half
    // of its entries; libstdc++ and libc++ carry out shrink_to_fit with an
    // exact-size copy.
    template <typename T>
    static void fit(std::vector<T>& items) {
        if (items.size() < items.capacity()) items.shrink_to_fit();
    }

    static size_t lower_index(const std::vector<K>& keys, const K& key) {
        return std::lower_bound(keys.begin(), keys.end(), key) - keys.begin();
    }

    // Child index for key: the count of separators <= key, so a key equal to
    // a separator goes right (invariant (2)).
    static size_t child_index(const std::vector<K>& keys, const K& key) {
        return std::upper_bound(keys.begin(), keys.end(), key) - keys.begin();
    }

    // No lock coupling: the tree lock alone keeps the shape stable, node
    // locks are held only while reading.
    Node* descend(const K& key) const REQUIRES_SHARED(tree_lock) {
        Node* node = root;
        while (!node->is_leaf) {
            ReaderLock guard(node->node_lock);
            node = node->children[child_index(node->keys, key)];
        }
        return node;
    }

    // Descent without internal node locks, for Batch.
    // NO_THREAD_SAFETY_ANALYSIS: it reads internal keys under the exclusive
    // tree_lock instead of their node locks.
    Node* descend_held(const K& key) const REQUIRES(tree_lock) NO_THREAD_SAFETY_ANALYSIS {
        Node* node = root;
        while (!node->is_leaf) node = node->children[child_index(node->keys, key)];
        return node;
    }

    static void free_subtree(Node* node) {
        for (Node* child : node->children) free_subtree(child);
        delete node;
    }

    // REQUIRES: tree_lock held exclusively (not annotated: a static function
    // cannot name it).
    static void set_parent(Node* child, Node* parent) EXCLUDES(child->node_lock) {
        WriterLock guard(child->node_lock);
        child->parent = parent;
    }

    static size_t index_in_parent(const Node* parent, const Node* child) {
        return std::find(parent->children.begin(), parent->children.end(), child) -
               parent->children.begin();
    }

    // The leaf that overflowed was let go before tree_lock could be taken
    // exclusively, so another thread may have split it (or, after many
    // removals, merged it away) meanwhile: find it again by key, and keep
    // splitting while the leaf covering key is over-full.
    void split_overfull_leaf(const K& key) EXCLUDES(tree_lock) {
        WriterLock tree(tree_lock);
        while (split_leaf(descend(key))) {
        }
    }

    // Splits an over-full leaf: the left half keeps (n + 1) / 2 entries, and a
    // copy of the right half's first key becomes the separator. False when the
    // leaf is no longer over-full.
    bool split_leaf(Node* leaf) REQUIRES(tree_lock) {
        WriterLock guard(leaf->node_lock);
        size_t n = leaf->keys.size();
        if (n <= kMaxKeys) return false;
        size_t m = (n + 1) / 2;
        Node* right = new Node(true, std::vector<K>(leaf->keys.begin() + m, leaf->keys.end()),
                               std::vector<V>(leaf->values.begin() + m, leaf->values.end()));
        K separator = leaf->keys[m];  // right's first key
        leaf->keys.erase(leaf->keys.begin() + m, leaf->keys.end());
        leaf->values.erase(leaf->values.begin() + m, leaf->values.end());
        fit(leaf->keys);
        fit(leaf->values);
        right->next = leaf->next;
        right->parent = leaf->parent;
        leaf->next = right;
        guard.unlock();
        insert_into_parent(leaf, separator, right);
        return true;
    }

    // Splits an over-full internal node: key n / 2 moves up, keys and children
    // after it go to a new right node.
    void split_internal(Node* node) REQUIRES(tree_lock) {
        WriterLock guard(node->node_lock);
        size_t m = node->keys.size() / 2;
        Node* right = new Node(false, std::vector<K>(node->keys.begin() + m + 1, node->keys.end()));
        right->children.assign(node->children.begin() + m + 1, node->children.end());
        K separator = node->keys[m];
        node->keys.erase(node->keys.begin() + m, node->keys.end());
        node->children.erase(node->children.begin() + m + 1, node->children.end());
        fit(node->keys);
        fit(node->children);
        right->parent = node->parent;
        guard.unlock();
        for (Node* child : right->children) set_parent(child, right);
        insert_into_parent(node, separator, right);
    }

    // REQUIRES: no node locked by this thread.
    void insert_into_parent(Node* left, const K& separator, Node* right) REQUIRES(tree_lock) {
        if (left == root) {
            Node* top = new Node(false, std::vector<K>{separator});
            top->children = {left, right};
            set_parent(left, top);
            set_parent(right, top);
            root = top;
            return;
        }
        Node* parent = left->parent;
        bool overfull;
        {
            WriterLock guard(parent->node_lock);
            size_t pos = lower_index(parent->keys, separator);
            make_room(parent->keys, kMaxHeldKeys);
            make_room(parent->children, kMaxHeldKeys + 1);
            parent->keys.insert(parent->keys.begin() + pos, separator);
            parent->children.insert(parent->children.begin() + pos + 1, right);
            overfull = parent->keys.size() > kMaxKeys;
        }
        set_parent(right, parent);
        if (overfull) split_internal(parent);
    }

    // The leaf was let go before tree_lock could be taken exclusively; another
    // thread may have rebalanced it or merged it away meanwhile. The leaf that
    // now covers key is that leaf or the one that absorbed it.
    void rebalance_after_remove(const K& key) EXCLUDES(tree_lock) {
        WriterLock tree(tree_lock);
        Node* leaf = descend(key);
        if (leaf != root) handle_underflow(leaf);
    }

    // Borrow from the left, borrow from the right, merge into the left, merge
    // the right in — in that order of preference. Cascades upward and
    // collapses an emptied root. REQUIRES: no node locked by this thread.
    // NO_THREAD_SAFETY_ANALYSIS: it locks the left and right siblings only
    // when they exist, which the analysis cannot follow, and reads the
    // parent's keys after letting go of its lock, relying on the exclusive
    // tree_lock (only its holder changes an internal node).
    void handle_underflow(Node* node) REQUIRES(tree_lock) NO_THREAD_SAFETY_ANALYSIS {
        Node* parent = node->parent;
        if (parent == nullptr) return;
        size_t i = index_in_parent(parent, node);
        Node* left = i > 0 ? parent->children[i - 1] : nullptr;
        Node* right = i + 1 < parent->children.size() ? parent->children[i + 1] : nullptr;
        Node* freed = nullptr;
        {
            // Leaves may still be changed by insert()/remove() holding only
            // their node lock, so sizes are read and acted on under the locks.
            // Several node locks are taken parent first, then left to right
            // (moved children after them): one fixed order, although with
            // tree_lock held exclusively no other thread takes two.
            WriterLock parent_guard(parent->node_lock);
            std::optional<WriterLock> left_guard, right_guard;
            if (left) left_guard.emplace(left->node_lock);
            WriterLock node_guard(node->node_lock);
            if (right) right_guard.emplace(right->node_lock);
            if (node->keys.size() >= kMinKeys) return;
            if (left && left->keys.size() > kMinKeys) {
                borrow_from_left(node, left, i);
                return;
            }
            if (right && right->keys.size() > kMinKeys) {
                borrow_from_right(node, right, i);
                return;
            }
            freed = left ? merge_with_left(node, left, static_cast<int>(i - 1))
                         : merge_with_right(node, right, static_cast<int>(i));
        }
        delete freed;  // only after its lock was released
        // parent is internal: only a holder of tree_lock exclusive changes it.
        if (parent == root) {
            if (parent->keys.empty()) {
                Node* only = parent->children.front();
                root = only;
                set_parent(only, nullptr);
                delete parent;
            }
        } else if (parent->keys.size() < kMinKeys) {
            handle_underflow(parent);
        }
    }

    // borrow_* and merge_*: node, sibling and their parent locked exclusively
    // by this thread (handle_underflow), tree_lock held exclusively. The
    // parent is named node->parent in full, as the analysis does not see
    // through a local copy of the pointer.
    void borrow_from_left(Node* node, Node* left, size_t i)
        REQUIRES(tree_lock, node->node_lock, left->node_lock, node->parent->node_lock) {
        if (node->is_leaf) {
            node->keys.insert(node->keys.begin(), std::move(left->keys.back()));
            node->values.insert(node->values.begin(), left->values.back());
            left->keys.pop_back();
            left->values.pop_back();
            node->parent->keys[i - 1] = node->keys.front();
            return;
        }
        node->keys.insert(node->keys.begin(), std::move(node->parent->keys[i - 1]));
        Node* moved = left->children.back();
        left->children.pop_back();
        node->children.insert(node->children.begin(), moved);
        set_parent(moved, node);
        node->parent->keys[i - 1] = std::move(left->keys.back());
        left->keys.pop_back();
    }

    void borrow_from_right(Node* node, Node* right, size_t i)
        REQUIRES(tree_lock, node->node_lock, right->node_lock, node->parent->node_lock) {
        if (node->is_leaf) {
            node->keys.push_back(std::move(right->keys.front()));
            node->values.push_back(right->values.front());
            right->keys.erase(right->keys.begin());
            right->values.erase(right->values.begin());
            node->parent->keys[i] = right->keys.front();
            return;
        }
        node->keys.push_back(std::move(node->parent->keys[i]));
        Node* moved = right->children.front();
        right->children.erase(right->children.begin());
        node->children.push_back(moved);
        set_parent(moved, node);
        node->parent->keys[i] = std::move(right->keys.front());
        right->keys.erase(right->keys.begin());
    }

    // Merges node into its left sibling; returns node, now detached, for the
    // caller to free once its lock is released.
    Node* merge_with_left(Node* node, Node* left_sibling, int separator_index)
        REQUIRES(tree_lock, node->node_lock, left_sibling->node_lock, left_sibling->parent->node_lock) {
        merge_siblings(left_sibling, node, static_cast<size_t>(separator_index));
        return node;
    }

    // Merges the right sibling into node; returns the sibling, now detached.
    Node* merge_with_right(Node* node, Node* right_sibling, int separator_index)
        REQUIRES(tree_lock, node->node_lock, right_sibling->node_lock, node->parent->node_lock) {
        merge_siblings(node, right_sibling, static_cast<size_t>(separator_index));
        return right_sibling;
    }

    // Moves everything of b into a, its left neighbour under the separator
    // a->parent->keys[j], and drops that separator and b from the parent.
    void merge_siblings(Node* a, Node* b, size_t j)
        REQUIRES(tree_lock, a->node_lock, b->node_lock, a->parent->node_lock) {
        // Room for exactly the merged entries: a merged node is nearly full.
        a->keys.reserve(a->keys.size() + b->keys.size() + (a->is_leaf ? 0 : 1));
        if (a->is_leaf) {
            a->values.reserve(a->values.size() + b->values.size());
            a->keys.insert(a->keys.end(), std::make_move_iterator(b->keys.begin()),
                           std::make_move_iterator(b->keys.end()));
            a->values.insert(a->values.end(), b->values.begin(), b->values.end());
            a->next = b->next;
        } else {
            a->keys.push_back(std::move(a->parent->keys[j]));
            a->keys.insert(a->keys.end(), std::make_move_iterator(b->keys.begin()),
                           std::make_move_iterator(b->keys.end()));
            a->children.reserve(a->children.size() + b->children.size());
            for (Node* child : b->children) {
                a->children.push_back(child);
                set_parent(child, a);
            }
        }
        b->keys.clear();
        b->values.clear();
        b->children.clear();
        a->parent->keys.erase(a->parent->keys.begin() + j);
        a->parent->children.erase(a->parent->children.begin() + j + 1);
    }

    static std::string key_text(const K& key) {
        if constexpr (std::is_arithmetic_v<K>) {
            return std::to_string(key);
        } else if constexpr (std::is_same_v<K, std::string>) {
            std::string text = "\"";
            for (unsigned char c : key) {
                if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
                    text += static_cast<char>(c);
                } else {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
                    text += escaped;
                }
            }
            return text + "\"";
        } else {
            return "<key>";
        }
    }

    // Checks one node under its shared lock, then its subtree; lo/hi bound the
    // keys it may hold (null: unbounded). Locks one node at a time.
    std::string check_node(const Node* node, const Node* expected_parent, const K* lo,
                           const K* hi, int depth, const std::string& path, int& leaf_depth,
                           std::vector<const Node*>& leaves) const REQUIRES_SHARED(tree_lock) {
        std::vector<K> keys;
        std::vector<Node*> children;
        {
            ReaderLock guard(node->node_lock);
            std::string where = "node " + path;
            if (node->parent != expected_parent) return where + ": wrong parent pointer";
            size_t n = node->keys.size();
            if (node->is_leaf) {
                if (node->values.size() != n) {
                    return where + ": " + std::to_string(node->values.size()) + " values for " +
                           std::to_string(n) + " keys";
                }
                if (!node->children.empty()) return where + ": leaf with children";
            } else {
                if (!node->values.empty()) return where + ": internal node with values";
                if (node->children.size() != n + 1) {
                    return where + ": " + std::to_string(node->children.size()) +
                           " children for " + std::to_string(n) + " keys";
                }
            }
            if (n > kMaxKeys) return where + ": " + std::to_string(n) + " keys, over the maximum";
            if (node != root && n < kMinKeys) {
                return where + ": " + std::to_string(n) + " keys, under the minimum";
            }
            if (node == root && !node->is_leaf && n == 0) return where + ": internal root without keys";
            for (size_t i = 1; i < n; ++i) {
                if (!(node->keys[i - 1] < node->keys[i])) {
                    return where + ": keys not strictly ascending at " + key_text(node->keys[i]);
                }
            }
            if (n > 0 && lo && node->keys.front() < *lo) {
                return where + ": key " + key_text(node->keys.front()) + " below its bound " +
                       key_text(*lo);
            }
            if (n > 0 && hi && !(node->keys.back() < *hi)) {
                return where + ": key " + key_text(node->keys.back()) + " not below its bound " +
                       key_text(*hi);
            }
            if (node->is_leaf) {
                if (leaf_depth < 0) leaf_depth = depth;
                if (depth != leaf_depth) {
                    return where + ": leaf at depth " + std::to_string(depth) + ", others at " +
                           std::to_string(leaf_depth);
                }
                leaves.push_back(node);
                return "";
            }
            keys = node->keys;
            children = node->children;
        }
        for (size_t i = 0; i < children.size(); ++i) {
            const K* child_lo = i == 0 ? lo : &keys[i - 1];
            const K* child_hi = i == keys.size() ? hi : &keys[i];
            std::string problem = check_node(children[i], node, child_lo, child_hi, depth + 1,
                                             path + "/" + std::to_string(i), leaf_depth, leaves);
            if (!problem.empty()) return problem;
        }
        return "";
    }
};
