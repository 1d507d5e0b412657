/*
 * Checks the JSON tree API from outside: text is parsed, written back and compared with the exact
 * expected bytes. Serialize and RoundTrip turn a failure on either side into the string
 * "<failed>", so accepted and refused inputs share one table form. Owned frees a tree when its
 * scope ends, while values handed to a successful add or set belong to the container from then on.
 * The later tests edit trees in place and rely on the sanitizers to notice a value freed twice or
 * not at all.
 */
#include "core/json_value.h"

#include <math.h>
#include <stdlib.h>

#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace avbase {
namespace {

// Frees the tree when the test ends.
struct Owned {
  // Takes over the tree. RoundTrip also builds one from a failed parse, so the destructor passes
  // null to JsonValueFree, which has to accept it.
  explicit Owned(JsonValue* v) : value(v) {}
  ~Owned() { JsonValueFree(value); }
  JsonValue* value;
};

// Copies the text into a std::string and releases the original at once, so callers have nothing to
// free. A null result becomes "<failed>", which no JSON text can equal.
std::string Serialize(const JsonValue* value) {
  char* text = JsonSerialize(value);
  if (!text)
    return "<failed>";
  std::string result = text;
  JsonFreeString(text);
  return result;
}

// Parses and writes back; "<failed>" when the parse fails.
std::string RoundTrip(const std::string& text) {
  // Owned keeps the tree alive until the return value has been built and frees it afterwards.
  Owned parsed(JsonParseString(text.c_str()));
  return parsed.value ? Serialize(parsed.value) : "<failed>";
}

TEST(JsonValueTest, ParsesOrRejects) {
  struct Case {
    const char* text;
    const char* written;  // "<failed>" when refused
  };
  const Case kCases[] = {
      {"\xEF\xBB\xBF{}", "{}"},
      {" [0.5, -0.5 ,1e3,\n-0, 12] ", "[0.500000,-0.500000,1000,0,12]"},
      {"{\"a\":true,\"b\":[null,false],\"c\":{}} trailing",
       "{\"a\":true,\"b\":[null,false],\"c\":{}}"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20AC\"",
       "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xE2\x82\xAC\""},
      // Numbers follow the JSON grammar only.
      {"[01]", "<failed>"},
      {"[-01]", "<failed>"},
      {"[0x10]", "<failed>"},
      {"01", "<failed>"},
      {"[1.]", "<failed>"},
      {"[.5]", "<failed>"},
      {"[+1]", "<failed>"},
      {"[1e]", "<failed>"},
      {"[-inf]", "<failed>"},
      {"[-nan]", "<failed>"},
      {"[-infinity]", "<failed>"},
      {"[1e400]", "<failed>"},
      // Structure.
      {"{\"a\":1,\"a\":2}", "<failed>"},
      {"[1,]", "<failed>"},
      {"[1 2]", "<failed>"},
      {"{\"a\" 1}", "<failed>"},
      {"{a:1}", "<failed>"},
      {"[", "<failed>"},
      {"tru", "<failed>"},
      {"nul", "<failed>"},
      {"", "<failed>"},
      // Strings: escapes, surrogates, control bytes, UTF-8.
      {"\"\\ud83d\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\uDE00\"", "<failed>"},
      {"\"\\uD83D\"", "<failed>"},
      {"\"\\uD83Dx\"", "<failed>"},
      {"\"\\uD83D\\u0041\"", "<failed>"},
      {"\"\\u12\"", "<failed>"},
      {"\"\\u0000\"", "<failed>"},
      {"\"\\x\"", "<failed>"},
      {"\"a\tb\"", "<failed>"},
      {"\"abc", "<failed>"},
      {"\"abc\\", "<failed>"},
      {"\"\xC0\x80\"", "<failed>"},
      {"\"\xED\xA0\x80\"", "<failed>"},
      {"\"\xF4\x90\x80\x80\"", "<failed>"},
      {"\"\xE2\x82\"", "<failed>"},
  };
  for (const Case& c : kCases) {
    // Names the input in a failure message, since all rows fail at the same line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.written, RoundTrip(c.text));
  }
}

TEST(JsonValueTest, NestingLimit) {
  const auto nested = [](int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Twenty levels pass and twenty-one do not. Objects count as well: one object around twenty
  // arrays makes twenty-one levels.
  EXPECT_EQ(nested(20), RoundTrip(nested(20)));
  EXPECT_EQ("<failed>", RoundTrip(nested(21)));
  EXPECT_EQ("<failed>", RoundTrip("{\"a\":" + nested(20) + "}"));
}

TEST(JsonValueTest, EntryAndItemLimits) {
  std::string object = "{";
  // Builds keys k0 to k960, which is 961 entries and one more than an object may hold.
  for (int i = 0; i < 961; ++i)
    object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  object += "}";
  EXPECT_EQ("<failed>", RoundTrip(object));
  // Cutting before k960 leaves k0 to k959, exactly 960 entries. The text has no spaces and its
  // numbers are whole, so it must come back byte for byte.
  const size_t cut = object.find(",\"k960\"");
  const std::string full = object.substr(0, cut) + "}";
  EXPECT_EQ(full, RoundTrip(full));

  // After a parse shrinks the storage, the object can still grow to 960.
  Owned parsed(JsonParseString("{\"a\":1}"));
  JsonObject* o = JsonValueGetObject(parsed.value);
  // The parsed key "a" is the first entry, and n1 to n959 bring the count to 960.
  for (int i = 1; i < 960; ++i) {
    ASSERT_EQ(0, JsonObjectAdd(o, ("n" + std::to_string(i)).c_str(),
                               JsonValueInitNull()));
  }
  // A refused add leaves the value with the caller, so it is freed here and not by the tree.
  JsonValue* extra = JsonValueInitNull();
  EXPECT_EQ(-1, JsonObjectAdd(o, "one too many", extra));
  JsonValueFree(extra);

  // Starts with one item, so the loop from 1 ends with exactly kJsonMaxArrayItems items. The last
  // check adds one more and expects a refusal.
  std::string array = "[0";
  for (size_t i = 1; i < kJsonMaxArrayItems; ++i)
    array += ",0";
  Owned largest(JsonParseString((array + "]").c_str()));
  EXPECT_EQ(kJsonMaxArrayItems,
            JsonArrayGetCount(JsonValueGetArray(largest.value)));
  EXPECT_EQ(nullptr, Owned(JsonParseString((array + ",0]").c_str())).value);
}

// Values beyond a double's range: too small reads as zero of the same
// sign, as other parsers do; too large has no finite value and is refused.
TEST(JsonValueTest, NumbersBeyondTheRangeOfADouble) {
  // A 1 with 400 zeros, or 1e400 written out. The digits alone overflow a double, so the exponent
  // must be taken into account first: with e-380 the value is 1e20, with e-800 it is 1e-400 and
  // reads as zero, with e-5 it is 1e395 and is refused.
  const std::string kBigMantissa = "1" + std::string(400, '0');
  const struct {
    std::string text;
    // When false the parse must fail and `number` is not looked at.
    bool parsed;
    double number;
  } kCases[] = {
      {"1e-400", true, 0.0},
      {"-1e-400", true, -0.0},
      {"0.00001e-320", true, 0.0},
      {"123e-99999999999999999999", true, 0.0},
      {"5e-324", true, std::numeric_limits<double>::denorm_min()},
      {"4e-320", true, 4e-320},
      {kBigMantissa + "e-800", true, 0.0},
      {kBigMantissa + "e-380", true, 1e20},
      {"1e400", false, 0},
      {"-1e400", false, 0},
      {"0.001e312", false, 0},
      {kBigMantissa + "e-5", false, 0},
      {"0e99999999999", true, 0.0},
  };
  for (const auto& c : kCases) {
    // Cut to 30 characters to keep the 400-digit rows readable.
    SCOPED_TRACE(c.text.substr(0, 30));
    Owned parsed(JsonParseString(("[" + c.text + "]").c_str()));
    // ASSERT leaves the test on a mismatch, so the lines below never read a null tree; Owned still
    // frees whatever was parsed.
    ASSERT_EQ(c.parsed, parsed.value != nullptr);
    if (!c.parsed)
      continue;
    const JsonValue* v = JsonArrayGetValue(JsonValueGetArray(parsed.value), 0);
    ASSERT_EQ(kJsonNumber, JsonValueGetType(v));
    EXPECT_EQ(c.number, JsonValueGetNumber(v));
    // 0.0 and -0.0 compare equal, so the sign of a zero needs its own check.
    EXPECT_EQ(signbit(c.number), signbit(JsonValueGetNumber(v)));
  }
}

TEST(JsonValueTest, NumbersAreWrittenAsValidJson) {
  struct Case {
    double number;
    const char* text;
  };
  // Whole numbers are written without decimals from -2147483648 up to the largest double below
  // 2^64, 18446744073709549568. Whole numbers outside that range, such as -3000000000 or 2^64
  // itself, get six decimals like fractions do. JSON has no form for NaN or infinity, so they
  // become null.
  const Case kCases[] = {
      {5, "5"},
      {-5, "-5"},
      {3000000000.0, "3000000000"},
      {5000000000.0, "5000000000"},
      {1.5, "1.500000"},
      {0.1, "0.100000"},
      {-0.0, "0"},
      {-2147483648.0, "-2147483648"},
      {-3000000000.0, "-3000000000.000000"},
      {18446744073709549568.0, "18446744073709549568"},
      {18446744073709551616.0, "18446744073709551616.000000"},
      {1e30, "1000000000000000019884624838656.000000"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Owned value(JsonValueInitNumber(c.number));
    EXPECT_EQ(c.text, Serialize(value.value));
  }
  // The longest number: a minus sign, 309 digits, the point and six decimals make 317 characters.
  // The value is whole, so reading the text back must give the same double.
  Owned big(JsonValueInitNumber(-std::numeric_limits<double>::max()));
  const std::string text = Serialize(big.value);
  EXPECT_EQ(317u, text.size());
  EXPECT_EQ(-std::numeric_limits<double>::max(), strtod(text.c_str(), nullptr));
}

TEST(JsonValueTest, BuildsSetsAndEscapes) {
  Owned root(JsonValueInitObject());
  JsonObject* o = JsonValueGetObject(root.value);
  ASSERT_EQ(0, JsonObjectSetString(o, "a/b", "line\nnext\x01\xC3\xA9"));
  ASSERT_EQ(0, JsonObjectSetString(o, "z", "1"));
  // Setting an existing key replaces its value in place, so "a/b" stays ahead of "z" in the
  // output.
  ASSERT_EQ(0, JsonObjectSetValue(o, "a/b", JsonValueInitBoolean(1)));
  EXPECT_EQ("{\"a\\/b\":true,\"z\":\"1\"}", Serialize(root.value));
  ASSERT_EQ(0, JsonObjectSetString(o, "a/b", "line\nnext\x01\xC3\xA9"));
  EXPECT_EQ("{\"a\\/b\":\"line\\nnext\\u0001\xC3\xA9\",\"z\":\"1\"}",
            Serialize(root.value));

  // C0 80 is an overlong zero and FF never occurs in UTF-8; both are refused when a string is
  // built, as they are in parsing.
  EXPECT_EQ(nullptr, JsonValueInitString("\xC0\x80"));
  EXPECT_EQ(nullptr, JsonValueInitString(nullptr));
  EXPECT_EQ(-1, JsonObjectSetString(o, "bad", "\xFF"));
  JsonValue* duplicate = JsonValueInitNull();
  // Unlike a set, an add does not replace an existing key; the refused value is still the caller's
  // to free.
  EXPECT_EQ(-1, JsonObjectAdd(o, "z", duplicate));
  JsonValueFree(duplicate);

  // A value belongs to one container, and never to itself.
  JsonValue* array = JsonValueInitArray();
  ASSERT_EQ(0, JsonObjectAdd(o, "list", array));
  // The list already has a parent, so a second add or set must fail, and root may not go below
  // itself. Nothing is freed after these refusals because the tree still owns both.
  EXPECT_EQ(-1, JsonObjectAdd(o, "again", array));
  EXPECT_EQ(-1, JsonArrayAdd(JsonValueGetArray(array), root.value));
  EXPECT_EQ(-1, JsonObjectSetValue(o, "z", array));

  EXPECT_EQ(1, JsonObjectHasValueOfType(o, "list", kJsonArray));
  // "z" holds the string "1", which is not converted: a wrong type gives -1 for a boolean and 0
  // for a number, and a missing string gives null.
  EXPECT_EQ(-1, JsonObjectGetBoolean(o, "z"));
  EXPECT_EQ(nullptr, JsonObjectGetString(o, "missing"));
  EXPECT_EQ(0, JsonObjectGetNumber(o, "z"));

  const std::string expected = Serialize(root.value);
  char buffer[64];
  ASSERT_LT(expected.size(), sizeof(buffer));
  // The size must include the terminating zero, so the text length alone is one byte short.
  EXPECT_EQ(-1, JsonSerializeToBuffer(root.value, buffer, expected.size()));
  ASSERT_EQ(0, JsonSerializeToBuffer(root.value, buffer, expected.size() + 1));
  EXPECT_EQ(expected, buffer);
}

// Parsed documents are edited like built ones: values added, replaced and
// whole documents moved into other trees, each freed once with its tree
// (the sanitizers report a leak or a double free).
TEST(JsonValueTest, ParsedDocumentsMixWithBuiltValues) {
  Owned root(JsonParseString(
      "{\"list\":[1,{\"deep\":[\"x\"]}],\"name\":\"a\",\"empty\":{}}"));
  JsonObject* o = JsonValueGetObject(root.value);
  ASSERT_NE(nullptr, o);
  JsonArray* list = JsonValueGetArray(JsonObjectGetValue(o, "list"));
  // `list` and `deep` point into the tree and are usable only until "list" is replaced further
  // down.
  JsonArray* deep = JsonValueGetArray(JsonObjectGetValue(
      JsonValueGetObject(JsonArrayGetValue(list, 1)), "deep"));
  // Lists parsed at their exact size grow on the first add.
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(0, JsonArrayAdd(list, JsonValueInitNumber(i)));
  ASSERT_EQ(0, JsonArrayAdd(deep, JsonValueInitString("built")));
  ASSERT_EQ(0, JsonObjectAdd(JsonObjectGetObject(o, "empty"), "k",
                             JsonValueInitArray()));
  ASSERT_EQ(0, JsonObjectSetString(o, "added", "y"));
  // Another parsed document and a built tree holding a third one.
  ASSERT_EQ(0, JsonObjectAdd(o, "other", JsonParseString("[true,{\"z\":0}]")));
  JsonValue* built = JsonValueInitObject();
  ASSERT_EQ(0, JsonObjectAdd(JsonValueGetObject(built), "doc",
                             JsonParseString("{\"w\":[2]}")));
  ASSERT_EQ(0, JsonObjectAdd(o, "built", built));
  JsonValue* refused = JsonValueInitNull();
  EXPECT_EQ(-1, JsonObjectAdd(o, "name", refused));  // a parsed key
  JsonValueFree(refused);
  // The refused add must not have touched the value already there.
  EXPECT_EQ("a", std::string(JsonObjectGetString(o, "name")));

  std::string expected = "{\"list\":[1,{\"deep\":[\"x\",\"built\"]}";
  for (int i = 0; i < 40; ++i)
    expected += "," + std::to_string(i);
  expected +=
      "],\"name\":\"a\",\"empty\":{\"k\":[]},\"added\":\"y\","
      "\"other\":[true,{\"z\":0}],\"built\":{\"doc\":{\"w\":[2]}}}";
  EXPECT_EQ(expected, Serialize(root.value));

  // Replacing parsed values frees what was added below them and keeps the
  // rest of the document readable.
  ASSERT_EQ(0, JsonObjectSetValue(o, "list", JsonValueInitBoolean(0)));
  ASSERT_EQ(0, JsonObjectSetValue(o, "other", JsonValueInitNull()));
  // The replacement is itself a whole parsed document whose root is a plain string.
  ASSERT_EQ(0, JsonObjectSetValue(o, "name", JsonParseString("\"b\"")));
  EXPECT_EQ(
      "{\"list\":false,\"name\":\"b\",\"empty\":{\"k\":[]},\"added\":"
      "\"y\",\"other\":null,\"built\":{\"doc\":{\"w\":[2]}}}",
      Serialize(root.value));

  // A parsed document inside a built tree goes with that tree.
  JsonValue* holder = JsonValueInitArray();
  ASSERT_EQ(0, JsonArrayAdd(JsonValueGetArray(holder),
                            JsonParseString("{\"q\":[1,2,3]}")));
  EXPECT_EQ("[{\"q\":[1,2,3]}]", Serialize(holder));
  JsonValueFree(holder);
}

}  // namespace
}  // namespace avbase
