#pragma once
// Small helpers several C++ test files share.

#include <exception>
#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

// The whole file at `path` as bytes ("" when it cannot be read).
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The message of the exception `fn` raises, or "<no error>".
template <typename Fn>
std::string errorOf(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace test_support
