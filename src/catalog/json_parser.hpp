#pragma once
// The engine's own JSON document model, used for every catalog document.
// JSONParser holds a document's top-level values; the reader and accessors
// throw std::runtime_error, the file operations answer false after one
// diagnostic line on standard error.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

class JSONParser {
public:
    struct JSONValue;
    using JSONArray = std::vector<JSONValue>;
    using JSONObject = std::map<std::string, JSONValue>;  // ascending byte order of keys

    // Alternatives in this order; callers test value.index() against these
    // names (the numbers are part of the model).
    enum Kind : size_t { kNull = 0, kBool = 1, kInt = 2, kDouble = 3, kString = 4, kArray = 5, kObject = 6 };
    struct JSONValue {
        std::variant<std::nullptr_t, bool, int32_t, double, std::string, JSONArray, JSONObject> value;

        JSONValue() : value(nullptr) {}
        template <typename T>
        JSONValue(T v) : value(std::move(v)) {}
        size_t index() const { return value.index(); }
    };

    // Arrays and objects nest at most this deep; the reader rejects deeper
    // text with "JSON nesting deeper than 512 levels" instead of recursing
    // without bound.
    static constexpr size_t kMaxNestingDepth = 512;

    std::vector<JSONValue> values;
    std::string filePath;

    // Reads one value at text[position]; leaves position just after it.
    static JSONValue parseValue(const std::string& text, size_t& position);
    // Writer: the indenting text form (see json_parser.cpp).
    static std::string valueToString(const JSONValue& value, int indent);

    bool loadFromFile(const std::string& path, bool append = false);
    bool saveToFile(const std::string& path);

    // Copy of values[index]; std::out_of_range("Index out of range") past the end.
    JSONValue getObject(size_t index) const;
};

class PythonLikeJSONParser : public JSONParser {
public:
    // Copy of values[index]; std::runtime_error("Index out of bounds") past the end.
    JSONValue operator[](size_t index) const;
};

class JSONWrapper {
public:
    explicit JSONWrapper(JSONParser::JSONValue v) : value(std::move(v)) {}
    // "Cannot use string key on non-object type" / "Key '<key>' not found in object".
    JSONParser::JSONValue operator[](const std::string& key) const;
    JSONParser::JSONValue value;
};

class JSONArrayWrapper {
public:
    explicit JSONArrayWrapper(std::vector<JSONParser::JSONValue> v) : values(std::move(v)) {}
    // "Array index out of bounds".
    JSONParser::JSONValue operator[](size_t index) const;
    std::vector<JSONParser::JSONValue> values;
};
