// Reader, writer, file operations and accessors of the catalog JSON model.

#include "catalog/json_parser.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using JSONValue = JSONParser::JSONValue;
using JSONArray = JSONParser::JSONArray;
using JSONObject = JSONParser::JSONObject;

// Wraps brace lists in an array or object value so the expected values in the tables below read
// like the JSON text they stand for.
JSONValue Arr(std::initializer_list<JSONValue> elements) { return JSONValue(JSONArray(elements)); }
JSONValue Obj(std::initializer_list<std::pair<const std::string, JSONValue>> members) {
    return JSONValue(JSONObject(members));
}
// Keeps a std::string literal from converting to bool or another alternative when a string value
// is meant.
JSONValue Str(const std::string& s) { return JSONValue(s); }

// A tagged, unambiguous rendering independent of the writer under test, so
// a mismatch shows both the kind and the content that differ.
std::string describe(const JSONValue& v) {
    // Builds the rendering recursively, so nested arrays and objects are compared as a single
    // string and a mismatch prints the whole tree.
    std::ostringstream out;
    // The case numbers follow the order of the variant's alternatives that the std::get calls
    // assume: 0 null, 1 bool, 2 int32_t, 3 double, 4 string, 5 array, 6 object. If that order
    // changes, std::get throws std::bad_variant_access here.
    switch (v.index()) {
        case 0: out << "null"; break;
        case 1: out << (std::get<bool>(v.value) ? "bool(true)" : "bool(false)"); break;
        // Integers are tagged apart from doubles, so 12 read as int(12) never matches 12.0
        // rendered as double(12).
        case 2: out << "int(" << std::get<int32_t>(v.value) << ")"; break;
        case 3: {
            char buffer[64];
            // %.17g prints enough digits to tell any two distinct doubles apart, so 2.0/3.0 and
            // 0.666667 render differently.
            std::snprintf(buffer, sizeof(buffer), "double(%.17g)", std::get<double>(v.value));
            out << buffer;
            break;
        }
        case 4: {
            out << "str(";
            for (unsigned char c : std::get<std::string>(v.value)) {
                // Control bytes, the backslash and the closing parenthesis are written as \xNN, so
                // the end of str(...) stays unambiguous; "a)" renders as str(a\x29) and a raw
                // newline as \x0a.
                if (c < 0x20 || c == '\\' || c == ')') {
                    char buffer[8];
                    std::snprintf(buffer, sizeof(buffer), "\\x%02x", c);
                    out << buffer;
                } else {
                    out << c;
                }
            }
            out << ")";
            break;
        }
        case 5: {
            out << "[";
            // Every element ends with ';', so [null] renders as [null;] and cannot be confused
            // with [].
            for (const auto& e : std::get<JSONArray>(v.value)) out << describe(e) << ";";
            out << "]";
            break;
        }
        case 6: {
            out << "{";
            // Keys go through the same string rendering as values, so a quote or control byte in a
            // key is visible in a failure.
            for (const auto& [k, e] : std::get<JSONObject>(v.value)) {
                out << describe(Str(k)) << "=" << describe(e) << ";";
            }
            out << "}";
            break;
        }
    }
    return out.str();
}

// One line per top-level value, so two documents that differ show the differing value on its own
// line.
std::string describeAll(const std::vector<JSONValue>& values) {
    std::string out;
    for (const auto& v : values) out += describe(v) + "\n";
    return out;
}

// ---------------------------------------------------------------- reader

struct ParseCase {
    // Becomes the suffix of the test name through the generator in INSTANTIATE_TEST_SUITE_P, so it
    // may hold only letters, digits and underscores.
    std::string name;
    std::string text;
    JSONValue expected;
    size_t endPosition;  // where the reader must leave `position`
};

class ParseValueTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseValueTest, ReadsValueAndStopsAfterIt) {
    const ParseCase& c = GetParam();
    size_t position = 0;
    // parseValue takes position by reference, starts reading there and moves it past the value it
    // returns.
    JSONValue actual = JSONParser::parseValue(c.text, position);
    EXPECT_EQ(describe(actual), describe(c.expected));
    // Checks that the reader stops right after the value and leaves any trailing text unread.
    EXPECT_EQ(position, c.endPosition);
}

// endPosition counts the bytes the reader consumed. For " \t\n\v\f\rtrue" that is six blanks plus
// four letters, 10. "truex" stops at 4 and leaves the x. In the first case the second "b" replaces
// the first, and the 35 bytes are the whole text.
const ParseCase kParseCases[] = {
    {"RepeatedKeyKeepsLastValue", R"({"b":1,"a":[true,null,2.5],"b":"x"})",
     Obj({{"a", Arr({true, JSONValue(), 2.5})}, {"b", Str("x")}}), 35},
    {"Integer", "12", 12, 2},
    {"NegativeInteger", "-7", -7, 2},
    {"NegativeZeroIsInteger", "-0", 0, 2},
    {"LeadingZerosAccepted", "007", 7, 3},
    {"IntegerMax", "2147483647", std::numeric_limits<int32_t>::max(), 10},
    {"IntegerMin", "-2147483648", std::numeric_limits<int32_t>::min(), 11},
    {"FractionIsDouble", "12.0", 12.0, 4},
    {"ExponentIsDouble", "1e3", 1000.0, 3},
    {"UpperExponentWithPlus", "1E+2", 100.0, 4},
    {"FractionAndNegativeExponent", "-2.5e-1", -0.25, 7},
    {"AllSixWhitespaceCharacters", " \t\n\v\f\rtrue", true, 10},
    {"False", "false", false, 5},
    {"Null", "null", JSONValue(), 4},
    {"SimpleEscapes", R"("a\"b\\c\/d")", Str("a\"b\\c/d"), 12},
    {"ControlEscapes", R"("\b\f\n\r\t")", Str("\b\f\n\r\t"), 12},
    {"NoUnicodeEscape", R"("\u0041")", Str("u0041"), 8},
    {"UnknownEscapeTakenLiterally", R"("\q")", Str("q"), 4},
    {"RawControlCharactersKept", "\"a\nb\x01\"", Str("a\nb\x01"), 6},
    {"EmptyString", "\"\"", Str(""), 2},
    {"EmptyArray", "[]", Arr({}), 2},
    {"EmptyArrayWithBlanks", "[ \n ]", Arr({}), 5},
    {"EmptyObject", "{}", Obj({}), 2},
    {"EmptyObjectWithBlanks", "{ \t}", Obj({}), 4},
    {"BlanksEverywhere", " [ 1 , { \"k\" : [ ] , \"j\" :\"v\" } ] ",
     Arr({1, Obj({{"j", Str("v")}, {"k", Arr({})}})}), 33},
    {"TextAfterWordIgnored", "truex", true, 4},
    {"TextAfterNumberIgnored", "12abc", 12, 2},
    {"TextAfterArrayIgnored", "[1] ]", Arr({1}), 3},
    {"SecondValueNotRead", "{} {\"a\"", Obj({}), 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseValueTest, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return info.param.name; });

struct ParseErrorCase {
    std::string name;
    std::string text;
    std::string message;
};

class ParseErrorTest : public testing::TestWithParam<ParseErrorCase> {};

// Any input that parses without throwing fails, and the failure shows what was read.
TEST_P(ParseErrorTest, ThrowsRuntimeErrorWithMessage) {
    const ParseErrorCase& c = GetParam();
    size_t position = 0;
    try {
        JSONValue v = JSONParser::parseValue(c.text, position);
        FAIL() << "parsed as " << describe(v);
    } catch (const std::runtime_error& e) {
        // The overflow cases expect a runtime_error whose text is "stoi". So the reader must pass
        // the integer conversion's message on inside a runtime_error. A bare std::out_of_range
        // would fall through to the next handler and fail.
        EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::exception& e) {
        // Other standard exceptions fail with their message here instead of escaping as uncaught
        // exceptions.
        FAIL() << "not a runtime_error: " << e.what();
    }
}

// The messages show where the reader is when it fails. "[" and "[1," fail while reading a value,
// so they report the end of the JSON. "[1,]" reports ']' as a character that cannot start a value.
// "{" fails because it expects the opening quote of a key.
const ParseErrorCase kParseErrorCases[] = {
    {"EmptyText", "", "Unexpected end of JSON"},
    {"OnlyWhitespace", " \n\t ", "Unexpected end of JSON"},
    {"UnterminatedString", "\"abc", "Unterminated string"},
    {"EscapedClosingQuote", "\"abc\\\"", "Unterminated string"},
    {"BackslashLast", "\"abc\\", "Unexpected end of string"},
    {"MinusAlone", "-", "Invalid number"},
    {"MinusThenLetter", "-x", "Invalid number"},
    {"DotWithoutDigit", "1.", "Invalid number"},
    {"DotThenLetter", "1.x", "Invalid number"},
    {"ExponentWithoutDigit", "1e", "Invalid number"},
    {"ExponentSignWithoutDigit", "1e+", "Invalid number"},
    {"DotAfterMinus", "-.5", "Invalid number"},
    {"ThreeThousandMillion", "3000000000", "stoi"},
    {"JustAboveInt32", "2147483648", "stoi"},
    {"JustBelowInt32", "-2147483649", "stoi"},
    {"HugeInteger", "123456789012345678901234567890", "stoi"},
    {"LeadingDot", ".5", "Invalid JSON character: ."},
    {"LeadingPlus", "+1", "Invalid JSON character: +"},
    {"Letter", "x", "Invalid JSON character: x"},
    {"SingleQuotes", "'a'", "Invalid JSON character: '"},
    {"ArrayMissingComma", "[1 2]", "Expected ',' or ']' in array"},
    {"ArrayColon", "[1:2]", "Expected ',' or ']' in array"},
    {"ArrayNotClosed", "[1", "Unexpected end of array"},
    {"ArrayNotClosedAfterBlanks", "[1  ", "Unexpected end of array"},
    {"ArrayOpenOnly", "[", "Unexpected end of JSON"},
    {"ArrayEndsAfterComma", "[1,", "Unexpected end of JSON"},
    {"ArrayTrailingComma", "[1,]", "Invalid JSON character: ]"},
    {"ObjectOpenOnly", "{", "Expected '\"' at start of string"},
    {"ObjectUnquotedKey", "{a:1}", "Expected '\"' at start of string"},
    {"ObjectEndsAfterComma", "{\"a\":1,", "Expected '\"' at start of string"},
    {"ObjectTrailingComma", "{\"a\":1,}", "Expected '\"' at start of string"},
    {"ObjectKeyNotClosed", "{\"a", "Unterminated string"},
    {"ObjectMissingColon", "{\"a\" 1}", "Expected ':' after key"},
    {"ObjectEndsAfterKey", "{\"a\"", "Expected ':' after key"},
    {"ObjectEndsAfterColon", "{\"a\":", "Unexpected end of JSON"},
    {"ObjectMissingComma", "{\"a\":1 \"b\":2}", "Expected ',' or '}' in object"},
    {"ObjectClosedWithBracket", "{\"a\":1]", "Expected ',' or '}' in object"},
    {"ObjectNotClosed", "{\"a\":1", "Unexpected end of object"},
    {"TruncatedTrue", "tru", "Invalid boolean value"},
    {"MisspelledTrue", "trUe", "Invalid boolean value"},
    {"TruncatedFalse", "fals", "Invalid boolean value"},
    {"MisspelledFalse", "fa1se", "Invalid boolean value"},
    {"TruncatedNull", "nul", "Invalid null value"},
    {"Nil", "nil", "Invalid null value"},
    {"NestedErrorPropagates", "[{\"a\":tx}]", "Invalid boolean value"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseErrorTest, testing::ValuesIn(kParseErrorCases),
                         [](const auto& info) { return info.param.name; });

// Nesting: arrays and objects up to the limit are read; one level more, or
// a hostile 100,000 levels, is refused with one clear error (not a crash).
constexpr size_t kLimit = JSONParser::kMaxNestingDepth;
// The message spells out 512 while the cases are built from kLimit, so the two must be changed
// together.
const std::string kTooDeep = "JSON nesting deeper than 512 levels";

// Reserves once, because the hostile cases repeat a piece 100,000 times.
std::string repeated(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}
// nestedArrays(3) is "[[[7]]]" and nestedObjects(2) is {"k":{"k":7}}; both have the integer 7 at
// the bottom, which is what depthOf looks for.
std::string nestedArrays(size_t depth) { return repeated("[", depth) + "7" + repeated("]", depth); }
std::string nestedObjects(size_t depth) {
    return repeated("{\"k\":", depth) + "7" + repeated("}", depth);
}

// Walks down the last element / the "k" member; answers how many arrays and
// objects enclose the innermost value, which must be the integer 7.
size_t depthOf(const JSONValue& root) {
    const JSONValue* v = &root;
    size_t depth = 0;
    // Index 5 is an array and 6 an object; any other kind ends the descent at the innermost value.
    while (v->index() == 5 || v->index() == 6) {
        if (v->index() == 5) {
            const auto& array = std::get<JSONArray>(v->value);
            // An empty array or a missing "k" gives 0. No accepted case expects 0, so a wrongly
            // built tree fails the depth check.
            if (array.empty()) return 0;
            v = &array.back();
        } else {
            const auto& object = std::get<JSONObject>(v->value);
            auto member = object.find("k");
            if (member == object.end()) return 0;
            v = &member->second;
        }
        // Counts one level per enclosing container, so depthOf of [[7]] is 2.
        ++depth;
    }
    // The innermost value must be int(7). A double or any other value also gives 0.
    return v->index() == 2 && std::get<int32_t>(v->value) == 7 ? depth : 0;
}

struct NestingCase {
    std::string name;
    std::string text;
    size_t acceptedDepth;  // 0: refused with kTooDeep
};

class NestingTest : public testing::TestWithParam<NestingCase> {};

TEST_P(NestingTest, ReadsUpToTheLimitAndRefusesDeeper) {
    const NestingCase& c = GetParam();
    size_t position = 0;
    // A depth of 0 in the table means the text must be refused with the nesting error and nothing
    // else.
    if (c.acceptedDepth == 0) {
        try {
            JSONParser::parseValue(c.text, position);
            FAIL() << "a text nested deeper than the limit was read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), kTooDeep);
        }
        return;
    }
    const JSONValue value = JSONParser::parseValue(c.text, position);
    // An accepted text must be read to its last bracket, so every closing level was matched.
    EXPECT_EQ(position, c.text.size());
    EXPECT_EQ(depthOf(value), c.acceptedDepth);
}

// MixedOneOverLimit wraps kLimit objects in one array, kLimit + 1 levels in all.
// ManySiblingsAtDepthTwo has 1,024 siblings holding 2,048 opening brackets. It is accepted only if
// each closed value gives its level back. depthOf follows the last element, [7], and finds 2.
const NestingCase kNestingCases[] = {
    {"ArraysAtLimit", nestedArrays(kLimit), kLimit},
    {"ArraysOneOverLimit", nestedArrays(kLimit + 1), 0},
    {"ObjectsAtLimit", nestedObjects(kLimit), kLimit},
    {"ObjectsOneOverLimit", nestedObjects(kLimit + 1), 0},
    {"MixedOneOverLimit", "[" + nestedObjects(kLimit) + "]", 0},
    {"HundredThousandArrays", nestedArrays(100000), 0},
    {"HundredThousandObjects", nestedObjects(100000), 0},
    {"HundredThousandUnclosedArrays", repeated("[", 100000), 0},
    // Siblings do not add up: each closed value gives its level back.
    {"ManySiblingsAtDepthTwo", "[" + repeated("[[7]],", 2 * kLimit) + "[7]]", 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, NestingTest, testing::ValuesIn(kNestingCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- writer

struct WriteCase {
    std::string name;
    JSONValue value;
    // The indentation in spaces of the level being written. Members go two spaces deeper and the
    // closing bracket goes back to this indent. At indent 2 an object's members sit at 4 spaces
    // and its closing brace at 2, while the opening brace gets no indent.
    int indent;
    std::string expected;
    bool readsBack;  // false where six decimals drop digits or a key needs escapes
};

class ValueToStringTest : public testing::TestWithParam<WriteCase> {};

TEST_P(ValueToStringTest, WritesExactText) {
    const WriteCase& c = GetParam();
    // Compares the writer's text byte for byte, including newlines and indentation.
    EXPECT_EQ(JSONParser::valueToString(c.value, c.indent), c.expected);
}

// The reader must give back every value the writer produces exactly.
class WriterReadBackTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriterReadBackTest, ReaderGivesValueBack) {
    const WriteCase& c = GetParam();
    // Writes the value, then reads it back from position 0.
    const std::string text = JSONParser::valueToString(c.value, c.indent);
    size_t position = 0;
    EXPECT_EQ(describe(JSONParser::parseValue(text, position)), describe(c.value));
    // The reader must use up all of the text, so the writer emits nothing after the value.
    EXPECT_EQ(position, text.size());
}

// Doubles are written in fixed notation with six decimals, so 1e10 becomes 10000000000.000000.
// 12.0 comes out as 12.000000, whose fraction makes the reader return a double again. The key
// "k\"" is written unescaped as "k"", so the reader would end the key early; that case skips the
// read-back.
const WriteCase kWriteCases[] = {
    {"Null", JSONValue(), 0, "null", true},
    {"True", true, 0, "true", true},
    {"False", false, 4, "false", true},
    {"Integer", -42, 0, "-42", true},
    {"IntegerMin", std::numeric_limits<int32_t>::min(), 0, "-2147483648", true},
    {"DoubleSixDecimals", 2.5, 0, "2.500000", true},
    {"DoubleRounded", 2.0 / 3.0, 0, "0.666667", false},  // six decimals lose digits
    {"DoubleNegative", -0.25, 0, "-0.250000", true},
    {"DoubleLargeIsFixed", 1e10, 0, "10000000000.000000", true},
    {"DoubleIntegral", 12.0, 0, "12.000000", true},
    {"StringPlain", Str("abc"), 0, "\"abc\"", true},
    {"StringEscapes", Str("q\"b\\c\b\f\n\r\t"), 0, R"("q\"b\\c\b\f\n\r\t")", true},
    {"StringSlashAndOtherControlsRaw", Str("a/b\x01\x1f"), 0, "\"a/b\x01\x1f\"", true},
    {"EmptyArrayIgnoresIndent", Arr({}), 4, "[]", true},
    {"EmptyObjectIgnoresIndent", Obj({}), 4, "{}", true},
    {"ObjectAtIndentTwoSortedByKey", Obj({{"b", 1}, {"a", Arr({})}}), 2,
     "{\n    \"a\": [],\n    \"b\": 1\n  }", true},
    {"KeysInByteOrder", Obj({{"b", 1}, {"a", 2}, {"B", 3}}), 0,
     "{\n  \"B\": 3,\n  \"a\": 2,\n  \"b\": 1\n}", true},
    {"ArrayAtIndentZero", Arr({1, Str("x"), Arr({true})}), 0,
     "[\n  1,\n  \"x\",\n  [\n    true\n  ]\n]", true},
    {"CatalogShape", Obj({{"name", Str("db")}, {"tables", Arr({Obj({{"name", Str("t")}})})}}), 0,
     "{\n  \"name\": \"db\",\n  \"tables\": [\n    {\n      \"name\": \"t\"\n    }\n  ]\n}", true},
    {"ArrayOfNullsAtIndentThree", Arr({JSONValue(), JSONValue()}), 3,
     "[\n     null,\n     null\n   ]", true},
    {"KeyWrittenWithoutEscapes", Obj({{"k\"", 1}}), 0, "{\n  \"k\"\": 1\n}", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ValueToStringTest, testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return info.param.name; });

// Only cases marked readsBack are run through the read-back test.
std::vector<WriteCase> readableWriteCases() {
    std::vector<WriteCase> cases;
    for (const auto& c : kWriteCases) {
        if (c.readsBack) cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterReadBackTest, testing::ValuesIn(readableWriteCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- files

std::string readFile(const fs::path& path) {
    // Binary mode keeps the bytes as they are on disk, so the newlines written by saveToFile
    // compare exactly.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    // Truncates, so a shorter text never keeps the tail of an earlier file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class JSONFileTest : public testing::Test {
protected:
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep runs and test cases apart. For parameterized tests
        // the name holds a '/', which makes a nested folder, so create_directories is needed
        // below.
        dir = fs::path(testing::TempDir()) / ("json_parser_test_" + std::to_string(::getpid()) +
                                              "_" + info->name());
        // Clears anything left in that folder by an earlier run before the test writes there.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs `op` and returns what it wrote to standard error.
    template <typename Op>
    std::string stderrOf(Op op) {
        // Capture must be ended by GetCapturedStderr, so op must not throw or capture stays on for
        // later tests.
        testing::internal::CaptureStderr();
        op();
        return testing::internal::GetCapturedStderr();
    }

    fs::path dir;
};

TEST_F(JSONFileTest, SaveWritesArrayOfTopLevelValues) {
    JSONParser doc;
    // Two top-level values: saveToFile writes them as the elements of one outer array.
    doc.values = {Obj({{"name", Str("db")}, {"tables", Arr({})}}), 7};
    const fs::path path = dir / "doc.json";
    std::string err;
    bool ok = false;
    // Captured to show that a successful save prints nothing.
    err = stderrOf([&] { ok = doc.saveToFile(path.string()); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "");
    EXPECT_EQ(readFile(path),
              "[\n  {\n    \"name\": \"db\",\n    \"tables\": []\n  },\n  7\n]");
}

TEST_F(JSONFileTest, SaveEmptyDocument) {
    JSONParser doc;
    const fs::path path = dir / "empty.json";
    ASSERT_TRUE(doc.saveToFile(path.string()));
    // An empty document is written as "[\n]", with a newline between the brackets, unlike the "[]"
    // that valueToString gives for an empty array.
    EXPECT_EQ(readFile(path), "[\n]");

    JSONParser loaded;
    // Preset so the empty load has to replace the values with nothing.
    loaded.values = {1};
    ASSERT_TRUE(loaded.loadFromFile(path.string()));
    EXPECT_TRUE(loaded.values.empty());
}

TEST_F(JSONFileTest, SaveTruncatesLongerFile) {
    const fs::path path = dir / "doc.json";
    // 500 bytes are far longer than the new text, so any leftover tail would show.
    writeFile(path, std::string(500, 'x'));
    JSONParser doc;
    doc.values = {true};
    ASSERT_TRUE(doc.saveToFile(path.string()));
    EXPECT_EQ(readFile(path), "[\n  true\n]");
}

TEST_F(JSONFileTest, SaveCreatesMissingParentFolders) {
    JSONParser doc;
    doc.values = {Str("x")};
    // Three missing levels of folders must be created by saveToFile itself.
    const fs::path path = dir / "a" / "b" / "c" / "doc.json";
    ASSERT_TRUE(doc.saveToFile(path.string()));
    EXPECT_EQ(readFile(path), "[\n  \"x\"\n]");
}

TEST_F(JSONFileTest, SaveAndLoadRoundTrip) {
    JSONParser doc;
    // Quotes, a backslash, a newline, a negative integer and a double inside strings and members
    // all have to survive the writer and the reader together.
    doc.values = {
        Obj({{"name", Str("say \"hi\"")}, {"path", Str("C:\\tmp\n")}, {"n", -3}, {"d", 2.5}}),
        Arr({JSONValue(), false, Obj({})}),
        Str("he said \"no\""),
        Arr({}),
    };
    const fs::path path = dir / "doc.json";
    ASSERT_TRUE(doc.saveToFile(path.string()));

    JSONParser loaded;
    ASSERT_TRUE(loaded.loadFromFile(path.string()));
    EXPECT_EQ(describeAll(loaded.values), describeAll(doc.values));
}

// A lone top-level array is saved inside the outer array, so it comes back whole.
TEST_F(JSONFileTest, SingleArrayValueRoundTrips) {
    JSONParser doc;
    doc.values = {Arr({1, 2})};
    const fs::path path = dir / "doc.json";
    ASSERT_TRUE(doc.saveToFile(path.string()));
    JSONParser loaded;
    ASSERT_TRUE(loaded.loadFromFile(path.string()));
    // A top-level array in the file is unpacked into separate values, so without the outer array
    // written by save the lone array would come back as 1 and 2.
    EXPECT_EQ(describeAll(loaded.values), describeAll(doc.values));
}

TEST_F(JSONFileTest, LoadSingleObjectGivesOneValue) {
    const fs::path path = dir / "cat.tovel.db";
    // A file holding one object, not an array, loads as one value; the blank lines around it are
    // skipped.
    writeFile(path, "\n{\n  \"name\": \"shop\",\n  \"tables\": []\n}\n");
    JSONParser doc;
    ASSERT_TRUE(doc.loadFromFile(path.string()));
    EXPECT_EQ(describeAll(doc.values),
              describeAll({Obj({{"name", Str("shop")}, {"tables", Arr({})}})}));
}

TEST_F(JSONFileTest, LoadIgnoresTextAfterValue) {
    const fs::path path = dir / "doc.json";
    writeFile(path, "[1, 2] trailing {garbage");
    JSONParser doc;
    ASSERT_TRUE(doc.loadFromFile(path.string()));
    // The array's elements become the values, and the text after the closing bracket is never
    // read.
    EXPECT_EQ(describeAll(doc.values), describeAll({1, 2}));
}

TEST_F(JSONFileTest, LoadReplacesUnlessAppending) {
    const fs::path path = dir / "doc.json";
    writeFile(path, "[\"a\", \"b\"]");
    JSONParser doc;
    doc.values = {1};
    // true appends the loaded values after the ones already held; the default replaces them.
    ASSERT_TRUE(doc.loadFromFile(path.string(), true));
    EXPECT_EQ(describeAll(doc.values), describeAll({1, Str("a"), Str("b")}));
    ASSERT_TRUE(doc.loadFromFile(path.string()));
    EXPECT_EQ(describeAll(doc.values), describeAll({Str("a"), Str("b")}));
}

TEST_F(JSONFileTest, EmptyPathUsesFilePath) {
    JSONParser doc;
    doc.filePath = (dir / "default.json").string();
    doc.values = {5};
    // An empty path falls back to filePath, both when saving and when loading.
    ASSERT_TRUE(doc.saveToFile(""));
    EXPECT_EQ(readFile(doc.filePath), "[\n  5\n]");

    JSONParser loaded;
    loaded.filePath = doc.filePath;
    ASSERT_TRUE(loaded.loadFromFile(""));
    EXPECT_EQ(describeAll(loaded.values), describeAll({5}));
}

// Each failing file operation answers false, prints exactly one line and
// leaves `values` as it was.
struct FileFailureCase {
    std::string name;
    std::function<std::string(const fs::path& dir)> prepare;  // returns the path to use
    bool save;                                                 // saveToFile, else loadFromFile
    std::string expectedPrefix;                                // before the path or reason
    bool pathFollows;  // the line ends with the path itself
};

class FileFailureTest : public JSONFileTest, public testing::WithParamInterface<FileFailureCase> {};

TEST_P(FileFailureTest, AnswersFalseWithOneDiagnosticLine) {
    const FileFailureCase& c = GetParam();
    const std::string path = c.prepare(dir);
    JSONParser doc;
    // Preset values that every failing call must leave untouched.
    doc.values = {Str("keep"), 9};
    const std::string before = describeAll(doc.values);
    bool ok = true;
    // ok starts true, so a false can only come from the call under test.
    const std::string err = stderrOf([&] { ok = c.save ? doc.saveToFile(path) : doc.loadFromFile(path); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(describeAll(doc.values), before);
    if (c.pathFollows) {
        // The whole output must be the prefix, the path and one newline.
        EXPECT_EQ(err, c.expectedPrefix + path + "\n");
    } else {
        // rfind with position 0 is a starts-with check. The text after the prefix is not fixed, so
        // only the prefix and the single line are checked.
        EXPECT_EQ(err.rfind(c.expectedPrefix, 0), 0u) << err;
        ASSERT_FALSE(err.empty());
        // Exactly one newline, and it is the last byte, so one line was printed.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
}

// A socket exists but cannot be opened as a file, even by root.
std::string makeSocket(const fs::path& dir) {
    const std::string path = (dir / "sock").string();
    // Binding a Unix socket creates a socket entry in the folder that open cannot read; the entry
    // stays after the descriptor is closed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path has a fixed size, so snprintf cuts a longer path. The function still returns the
    // full path.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    ::close(fd);
    return path;
}

std::string withText(const fs::path& dir, const std::string& text) {
    const fs::path path = dir / "doc.json";
    writeFile(path, text);
    return path.string();
}

// Cases whose prefix ends in a newline must print exactly that line. SaveOntoFolder passes the
// test folder itself as the file. SaveUnderRegularFile puts a regular file where a parent folder
// must be created, so the prefix is followed by a reason.
const FileFailureCase kFileFailureCases[] = {
    {"SaveWithoutAnyPath", [](const fs::path&) { return std::string(); }, true,
     "Error: No file path provided.\n", false},
    {"LoadWithoutAnyPath", [](const fs::path&) { return std::string(); }, false,
     "Error: No file path provided.\n", false},
    {"LoadMissingFile", [](const fs::path& d) { return (d / "missing.json").string(); }, false,
     "Error: File does not exist: ", true},
    {"LoadUnopenableFile", makeSocket, false, "Error: Cannot open file for reading: ", true},
    {"LoadMalformedFile", [](const fs::path& d) { return withText(d, "[1, 2"); }, false,
     "Error loading from file: Unexpected end of array\n", false},
    {"LoadEmptyFile", [](const fs::path& d) { return withText(d, ""); }, false,
     "Error loading from file: Unexpected end of JSON\n", false},
    {"LoadOverflowingInteger", [](const fs::path& d) { return withText(d, "[3000000000]"); },
     false, "Error loading from file: stoi\n", false},
    {"LoadTooDeeplyNestedFile",
     [](const fs::path& d) { return withText(d, nestedArrays(100000)); }, false,
     "Error loading from file: JSON nesting deeper than 512 levels\n", false},
    {"SaveOntoFolder", [](const fs::path& d) { return d.string(); }, true,
     "Error: Cannot open file for writing: ", true},
    {"SaveUnderRegularFile",
     [](const fs::path& d) {
         writeFile(d / "plain", "x");
         return (d / "plain" / "sub" / "doc.json").string();
     },
     true, "Error saving to file: ", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, FileFailureTest, testing::ValuesIn(kFileFailureCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- accessors

TEST(JSONAccessorTest, ReturnCopiesOfStoredValues) {
    PythonLikeJSONParser doc;
    doc.values = {Obj({{"tables", Arr({Str("t1")})}}), 4};

    JSONValue first = doc.getObject(0);
    // Changing the copy must leave doc.values[0] as it was, which the next check confirms.
    std::get<JSONObject>(first.value)["tables"] = Arr({});
    EXPECT_EQ(describe(doc.values[0]), describe(Obj({{"tables", Arr({Str("t1")})}})));
    EXPECT_EQ(describe(doc[1]), describe(4));

    // The wrapper is built from the copy that operator[] returns; its string key gives the
    // member's value.
    JSONWrapper root(doc[0]);
    JSONValue tables = root["tables"];
    EXPECT_EQ(describe(tables), describe(Arr({Str("t1")})));
    JSONArrayWrapper list(std::get<JSONArray>(tables.value));
    EXPECT_EQ(describe(list[0]), describe(Str("t1")));
}

struct AccessorErrorCase {
    std::string name;
    std::function<void()> access;
    std::string message;
    bool outOfRange;  // std::out_of_range rather than std::runtime_error
};

class AccessorErrorTest : public testing::TestWithParam<AccessorErrorCase> {};

TEST_P(AccessorErrorTest, ThrowsWithMessage) {
    const AccessorErrorCase& c = GetParam();
    // Each case must throw. The two kinds are caught apart so the case's outOfRange flag can tell
    // which one was expected.
    try {
        c.access();
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        // out_of_range is not a runtime_error, so the order of the two handlers does not change
        // which one catches.
        EXPECT_TRUE(c.outOfRange) << "unexpected out_of_range: " << e.what();
        EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(c.outOfRange) << "unexpected runtime_error: " << e.what();
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// Each case gets its own two-value document, so the accessors run on a temporary holding 1 and 2.
PythonLikeJSONParser twoValues() {
    PythonLikeJSONParser doc;
    doc.values = {1, 2};
    return doc;
}

// getObject reports a bad index with std::out_of_range, while operator[] uses runtime_error with a
// different text. The size_t(-1) index must not wrap around. A string that reads "{}" is still not
// an object, and key lookup matches case exactly.
const AccessorErrorCase kAccessorErrorCases[] = {
    {"GetObjectPastEnd", [] { (void)twoValues().getObject(2); }, "Index out of range", true},
    {"GetObjectOnEmpty", [] { (void)JSONParser().getObject(0); }, "Index out of range", true},
    {"IndexPastEnd", [] { (void)twoValues()[2]; }, "Index out of bounds", false},
    {"IndexHuge", [] { (void)twoValues()[static_cast<size_t>(-1)]; }, "Index out of bounds", false},
    {"KeyOnArray", [] { (void)JSONWrapper(Arr({}))["a"]; },
     "Cannot use string key on non-object type", false},
    {"KeyOnString", [] { (void)JSONWrapper(Str("{}"))["a"]; },
     "Cannot use string key on non-object type", false},
    {"KeyOnNull", [] { (void)JSONWrapper(JSONValue())["a"]; },
     "Cannot use string key on non-object type", false},
    {"MissingKey", [] { (void)JSONWrapper(Obj({{"name", 1}}))["tables"]; },
     "Key 'tables' not found in object", false},
    {"KeyIsCaseSensitive", [] { (void)JSONWrapper(Obj({{"name", 1}}))["Name"]; },
     "Key 'Name' not found in object", false},
    {"ArrayIndexPastEnd", [] { (void)JSONArrayWrapper({1})[1]; }, "Array index out of bounds", false},
    {"ArrayIndexOnEmpty", [] { (void)JSONArrayWrapper({})[0]; }, "Array index out of bounds", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, AccessorErrorTest, testing::ValuesIn(kAccessorErrorCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
