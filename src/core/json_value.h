// A small JSON tree with a strict parser and a compact serializer, as plain
// functions over malloc'd records. The cloud configuration is parsed with
// it; reports and crash parameters are built and serialised with it.
//
//   JsonValue* root = JsonParseString(text);        // null on any error
//   const char* v = JsonObjectGetString(JsonValueGetObject(root), "key");
//   JsonValueFree(root);
//
// Limits: values nest at most 19 levels below the top value, an object holds
// at most 960 entries and an array 122880 items. Strings are UTF-8 without
// embedded zero bytes. Nothing here keeps state; any thread may call.
#ifndef CORE_JSON_VALUE_H_
#define CORE_JSON_VALUE_H_

#include <stddef.h>
#include <stdint.h>

namespace avbase {

enum JsonType : int32_t {
  kJsonNull = 1,
  kJsonString = 2,
  kJsonNumber = 3,
  kJsonObject = 4,
  kJsonArray = 5,
  kJsonBoolean = 6,
};

struct JsonObject;
struct JsonArray;

struct JsonValue {
  JsonValue* parent;  // the value whose object or array holds this one
  int32_t type;       // JsonType
  // Where the record lives: 0 for values built one by one; parsed values
  // share one block list per document. Read and written here only.
  int32_t storage;
  union {
    char* string;
    double number;
    JsonObject* object;
    JsonArray* array;
    int32_t boolean;  // 0 or 1
  } u;
};

// Entries keep their insertion order; keys are unique.
struct JsonObject {
  JsonValue* wrapping_value;
  char** names;
  JsonValue** values;
  size_t count;
  size_t capacity;
};

struct JsonArray {
  JsonValue* wrapping_value;
  JsonValue** items;
  size_t count;
  size_t capacity;
};

inline constexpr size_t kJsonMaxNesting = 20;
inline constexpr size_t kJsonMaxObjectEntries = 960;
inline constexpr size_t kJsonMaxArrayItems = 122880;

// Parsing. A leading UTF-8 byte-order mark is skipped; text after the first
// complete value is ignored. Returns null on any error (nothing partial).
JsonValue* JsonParseString(const char* text);
// The recursive step: parses one value at `*cursor` and moves the cursor
// past it.
JsonValue* JsonParseValue(const char** cursor, size_t nesting);

// Reading. Null or mismatched arguments give null, 0 or -1 as stated.
int32_t JsonValueGetType(const JsonValue* value);  // 0 for null
JsonObject* JsonValueGetObject(const JsonValue* value);
JsonArray* JsonValueGetArray(const JsonValue* value);
const char* JsonValueGetString(const JsonValue* value);
double JsonValueGetNumber(const JsonValue* value);  // 0 unless a number
int JsonValueGetBoolean(const JsonValue* value);    // 1, 0, or -1
JsonValue* JsonObjectGetValue(const JsonObject* object, const char* name);
const char* JsonObjectGetString(const JsonObject* object, const char* name);
double JsonObjectGetNumber(const JsonObject* object, const char* name);
JsonObject* JsonObjectGetObject(const JsonObject* object, const char* name);
int JsonObjectGetBoolean(const JsonObject* object, const char* name);
int JsonObjectHasValue(const JsonObject* object, const char* name);
int JsonObjectHasValueOfType(const JsonObject* object,
                             const char* name,
                             int32_t type);
size_t JsonObjectGetCount(const JsonObject* object);
const char* JsonObjectGetName(const JsonObject* object, size_t index);
JsonValue* JsonObjectGetValueAt(const JsonObject* object, size_t index);
size_t JsonArrayGetCount(const JsonArray* array);
JsonValue* JsonArrayGetValue(const JsonArray* array, size_t index);

// Building. Null when memory runs out or the input is refused.
JsonValue* JsonValueInitObject();
JsonValue* JsonValueInitArray();
// Copies `text`; refuses null and text that is not well-formed UTF-8.
JsonValue* JsonValueInitString(const char* text);
JsonValue* JsonValueInitNumber(double number);
JsonValue* JsonValueInitBoolean(int boolean);
JsonValue* JsonValueInitNull();
// These return 0, or -1 leaving everything unchanged. A container adopts
// the value; a value that already belongs to one is refused.
int JsonObjectSetString(JsonObject* object, const char* name, const char* text);
// Replaces the value of an existing key in place, or adds the key.
int JsonObjectSetValue(JsonObject* object, const char* name, JsonValue* value);
// Adds a new key only.
int JsonObjectAdd(JsonObject* object, const char* name, JsonValue* value);
int JsonArrayAdd(JsonArray* array, JsonValue* value);
// Frees the value and everything below it. The value must not belong to a
// container (free the container instead).
void JsonValueFree(JsonValue* value);

// Serialising, compact (no white space). Integral numbers are written as
// integers, others with six decimals ("%f" form, whatever the C locale);
// NaN and the infinities, which JSON cannot hold, are written as null.
// Returns malloc'd text (free with JsonFreeString), or null on failure.
char* JsonSerialize(const JsonValue* value);
// 0, or -1 when the value cannot be written or `size` is too small for the
// text and its terminating zero.
int JsonSerializeToBuffer(const JsonValue* value, char* buffer, size_t size);
void JsonFreeString(char* text);

// True when the `length` bytes are well-formed UTF-8 (RFC 3629).
bool JsonIsValidUtf8(const char* text, size_t length);

}  // namespace avbase

#endif  // CORE_JSON_VALUE_H_
