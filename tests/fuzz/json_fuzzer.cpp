// Catalog JSON in: the document model's reader (JSONParser::parseValue) on
// any bytes, and its writer on whatever the reader accepted. The reader
// answers a value or throws std::runtime_error; a crash, a hang, a deep
// recursion or a sanitizer report is a fault.
//
// Beyond not crashing, a catalog survives being saved and loaded again: the
// text valueToString writes for an accepted value must read back, and
// writing that again must give the same text (doubles are written with six
// decimals, so the first write may round; after it the text is stable).
// Object keys are written as they are, without escapes, so a key holding a
// quote or a backslash has no written form that reads back: the check skips
// values with such keys (the engine's own keys are column and table names,
// which never hold them).

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "catalog/json_parser.hpp"

namespace {

bool keysWritable(const JSONParser::JSONValue& value) {
    if (value.index() == JSONParser::kArray) {
        for (const auto& element : std::get<JSONParser::JSONArray>(value.value))
            if (!keysWritable(element)) return false;
    } else if (value.index() == JSONParser::kObject) {
        for (const auto& [key, member] : std::get<JSONParser::JSONObject>(value.value))
            if (key.find_first_of("\"\\") != std::string::npos || !keysWritable(member)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t position = 0;
    JSONParser::JSONValue value;
    try {
        value = JSONParser::parseValue(text, position);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (position > text.size()) std::abort();  // the reader ran past its text
    if (!keysWritable(value)) return 0;

    const std::string written = JSONParser::valueToString(value, 0);
    size_t again = 0;
    JSONParser::JSONValue reread;
    try {
        reread = JSONParser::parseValue(written, again);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "written text does not read back (%s):\n%s\n", e.what(), written.c_str());
        std::abort();
    }
    if (JSONParser::valueToString(reread, 0) != written) {
        std::fprintf(stderr, "written text changes on a second write:\n%s\n", written.c_str());
        std::abort();
    }
    return 0;
}
