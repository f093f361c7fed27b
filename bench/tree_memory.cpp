// Heap bytes per key of the in-memory index trees (src/index/bplus_tree.hpp),
// the figure behind the resident size of a process that holds large indexes.
//
// Each case fills one BPlusTree<K, IndexNode> through insert() and reads the
// growth of the heap with mallinfo2() (bytes in use: uordblks + hblkhd),
// taken after the keys to insert were made and before the tree exists, and
// again once it is filled. The tree's own string buffers count (keys longer
// than the 15-byte small-string buffer); the prepared keys do not.
//
//   int_sequential       int64_t keys 0 .. N-1 in ascending order
//   int_random           the same keys in a shuffled order
//   string13_sequential  13-byte keys "user%09d", ascending
//   string13_random      the same keys shuffled
//   string20_sequential  20-byte keys "customer-%011d", ascending: each key
//                        has a heap buffer of its own
//
// What a key costs at the least, for comparison: 8 (int64_t) or
// sizeof(std::string) plus any heap buffer, plus sizeof(IndexNode).
//
//   tree_memory --keys N   one JSON line on stdout, bytes per key (floats):
//                          {"keys":N,"int_sequential":..,"int_random":..,
//                           "string13_sequential":..,"string13_random":..,
//                           "string20_sequential":..}
//                          and one human-readable line per case on stderr
//                          (bytes per key, heap growth, fill time).
//
// glibc only (mallinfo2). Build from the repository root with:
//   c++ -O2 -std=c++20 -I src bench/tree_memory.cpp -o build/tree_memory -lpthread
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "index/bplus_tree.hpp"
#include "index/index_node.hpp"

namespace {

constexpr uint64_t kShuffleSeed = 20240611;

size_t heap_in_use() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct Result {
    double bytes_per_key;
    size_t heap_growth;
    double seconds;
};

template <typename K>
Result measure(const std::vector<K>& keys) {
    malloc_trim(0);
    const size_t before = heap_in_use();
    auto* tree = new BPlusTree<K, IndexNode>();
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < keys.size(); ++i) {
        tree->insert(keys[i], IndexNode::forRecord(static_cast<int64_t>(i) * 40, 40));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t after = heap_in_use();
    if (tree->size() != keys.size()) {
        std::fprintf(stderr, "tree_memory: the tree holds %zu keys, %zu were inserted\n",
                     tree->size(), keys.size());
        std::exit(1);
    }
    delete tree;
    const size_t growth = after > before ? after - before : 0;
    return {keys.empty() ? 0.0 : static_cast<double>(growth) / static_cast<double>(keys.size()),
            growth, seconds};
}

std::vector<std::string> string_keys(size_t n, const char* format) {
    std::vector<std::string> keys;
    keys.reserve(n);
    char text[64];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(i));
        keys.emplace_back(text);
    }
    return keys;
}

template <typename K>
std::vector<K> shuffled(std::vector<K> keys) {
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(kShuffleSeed));
    return keys;
}

void report(const char* name, size_t n, const Result& r) {
    std::fprintf(stderr, "%-20s %8.2f bytes/key  %12zu bytes for %zu keys  %7.3f s\n", name,
                 r.bytes_per_key, r.heap_growth, n, r.seconds);
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: tree_memory --keys N\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--keys") != 0) usage();
    char* end = nullptr;
    const long long parsed = std::strtoll(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || parsed <= 0) usage();
    const size_t n = static_cast<size_t>(parsed);

    std::string json = "{\"keys\":" + std::to_string(n);
    auto run = [&](const char* name, const auto& keys) {
        const Result r = measure(keys);
        report(name, n, r);
        char figure[64];
        std::snprintf(figure, sizeof figure, ",\"%s\":%.2f", name, r.bytes_per_key);
        json += figure;
    };
    {
        std::vector<int64_t> keys(n);
        for (size_t i = 0; i < n; ++i) keys[i] = static_cast<int64_t>(i);
        run("int_sequential", keys);
        run("int_random", shuffled(std::move(keys)));
    }
    {
        std::vector<std::string> keys = string_keys(n, "user%09llu");
        run("string13_sequential", keys);
        run("string13_random", shuffled(std::move(keys)));
    }
    run("string20_sequential", string_keys(n, "customer-%011llu"));
    std::printf("%s}\n", json.c_str());
    return 0;
}
