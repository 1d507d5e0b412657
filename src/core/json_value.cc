#include "core/json_value.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace avbase {
namespace {

// The longest number text: "%f" of -DBL_MAX is 317 characters.
constexpr size_t kNumberBufferSize = 400;
constexpr size_t kInitialCapacity = 15;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

void SkipSpace(const char** p) {
  while (IsSpace(**p))
    ++*p;
}

JsonValue* NewValue(int32_t type) {
  auto* value = static_cast<JsonValue*>(calloc(1, sizeof(JsonValue)));
  if (value)
    value->type = type;
  return value;
}

char* CopyText(const char* text, size_t length) {
  char* copy = static_cast<char*>(malloc(length + 1));
  if (!copy)
    return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Reads exactly four hex digits, stopping at the first other character (so
// it never reads past a closing quote).
bool JsonParseHex4(const char* p, uint32_t* out) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexValue(p[i]);
    if (digit < 0)
      return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  *out = value;
  return true;
}

size_t EncodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | cp >> 6);
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | cp >> 12);
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | cp >> 18);
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Parses the string at `*cursor` (opening quote included) into a new block
// of exactly its length plus one.
char* JsonParseQuotedString(const char** cursor) {
  const char* p = *cursor;
  if (*p != '"')
    return nullptr;
  const char* const start = ++p;
  while (*p != '"') {
    if (*p == '\0')
      return nullptr;
    if (*p == '\\' && *++p == '\0')
      return nullptr;
    ++p;
  }
  const char* const end = p;
  const size_t raw_length = static_cast<size_t>(end - start);

  // Escapes only shrink the text, so its raw length is enough.
  char* out = static_cast<char*>(malloc(raw_length + 1));
  if (!out)
    return nullptr;
  size_t n = 0;
  for (const char* q = start; q < end;) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c < 0x20)
      goto fail;
    if (c != '\\') {
      out[n++] = static_cast<char>(c);
      ++q;
      continue;
    }
    switch (q[1]) {
      case '"':
      case '\\':
      case '/':
        out[n++] = q[1];
        q += 2;
        break;
      case 'b':
        out[n++] = '\b';
        q += 2;
        break;
      case 'f':
        out[n++] = '\f';
        q += 2;
        break;
      case 'n':
        out[n++] = '\n';
        q += 2;
        break;
      case 'r':
        out[n++] = '\r';
        q += 2;
        break;
      case 't':
        out[n++] = '\t';
        q += 2;
        break;
      case 'u': {
        uint32_t cp;
        if (!JsonParseHex4(q + 2, &cp))
          goto fail;
        q += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          goto fail;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (q[0] != '\\' || q[1] != 'u' || !JsonParseHex4(q + 2, &low) ||
              low < 0xDC00 || low > 0xDFFF) {
            goto fail;
          }
          q += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        // Strings are zero-terminated: an embedded zero would silently cut
        // the text (and could make two keys equal).
        if (cp == 0)
          goto fail;
        n += EncodeUtf8(cp, out + n);
        break;
      }
      default:
        goto fail;
    }
  }
  if (!JsonIsValidUtf8(out, n))
    goto fail;
  out[n] = '\0';
  if (n != raw_length) {
    if (char* exact = static_cast<char*>(realloc(out, n + 1)))
      out = exact;
  }
  *cursor = end + 1;
  return out;

fail:
  free(out);
  return nullptr;
}

// Whether a number that matched the grammar lies below 1 in magnitude,
// found from where its first significant digit sits. from_chars reports
// values too small and too large for a double alike, and only the first
// have a value: zero.
bool BelowOne(const char* p, const char* end) {
  if (*p == '-')
    ++p;
  int64_t position = 0;  // the first significant digit is 10^(position-1)
  bool significant = false;
  for (; p < end && IsDigit(*p); ++p) {
    significant = significant || *p != '0';
    if (significant)
      ++position;
  }
  if (p < end && *p == '.') {
    for (++p; p < end && IsDigit(*p) && !significant; ++p) {
      significant = *p != '0';
      if (!significant)
        --position;
    }
    while (p < end && IsDigit(*p))
      ++p;
  }
  if (!significant)
    return true;
  int64_t exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-')
      ++p;
    // Saturates: beyond a billion the answer no longer changes.
    for (; p < end && IsDigit(*p); ++p)
      exponent = std::min<int64_t>(exponent * 10 + (*p - '0'), 1000000000);
    if (negative)
      exponent = -exponent;
  }
  return position + exponent <= 0;
}

// The JSON number grammar, converted without the C locale.
JsonValue* ParseNumber(const char** cursor) {
  const char* const start = *cursor;
  const char* p = start;
  if (*p == '-')
    ++p;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (IsDigit(*p))
      ++p;
  } else {
    return nullptr;
  }
  if (*p == '.') {
    ++p;
    if (!IsDigit(*p))
      return nullptr;
    while (IsDigit(*p))
      ++p;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-')
      ++p;
    if (!IsDigit(*p))
      return nullptr;
    while (IsDigit(*p))
      ++p;
  }
  // "01", "0x10", "1.e5" and the like are one malformed number, not a
  // number followed by other text.
  if (IsDigit(*p) || *p == '.' || *p == '+' || *p == '-' ||
      (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) {
    return nullptr;
  }
  double number = 0;
  const auto result = std::from_chars(start, p, number);
  if (result.ptr != p)
    return nullptr;
  if (result.ec == std::errc::result_out_of_range && BelowOne(start, p)) {
    // Too small for a double: it rounds to zero, keeping its sign. Too
    // large stays refused, as no finite value stands for it.
    number = *start == '-' ? -0.0 : 0.0;
  } else if (result.ec != std::errc()) {
    return nullptr;
  }
  JsonValue* value = NewValue(kJsonNumber);
  if (!value)
    return nullptr;
  value->u.number = number;
  *cursor = p;
  return value;
}

bool IsInsideOf(const JsonValue* container, const JsonValue* value) {
  for (const JsonValue* v = container; v; v = v->parent) {
    if (v == value)
      return true;
  }
  return false;
}

// Grows to twice the capacity (at least 15), never beyond `limit`.
template <typename T>
bool Grow(T** items, size_t count, size_t* capacity, size_t limit) {
  if (count < *capacity)
    return true;
  if (count >= limit)
    return false;
  const size_t wanted =
      std::min(std::max(*capacity * 2, kInitialCapacity), limit);
  T* grown = static_cast<T*>(realloc(*items, wanted * sizeof(T)));
  if (!grown)
    return false;
  *items = grown;
  *capacity = wanted;
  return true;
}

bool JsonObjectResize(JsonObject* object) {
  const size_t old_capacity = object->capacity;
  size_t capacity = old_capacity;
  if (!Grow(&object->names, object->count, &capacity, kJsonMaxObjectEntries))
    return false;
  size_t value_capacity = old_capacity;
  if (!Grow(&object->values, object->count, &value_capacity,
            kJsonMaxObjectEntries)) {
    // Names grew, values did not: keep the smaller capacity.
    return false;
  }
  object->capacity = capacity;
  return true;
}

bool JsonArrayResize(JsonArray* array) {
  return Grow(&array->items, array->count, &array->capacity,
              kJsonMaxArrayItems);
}

int FindName(const JsonObject* object, const char* name) {
  for (size_t i = 0; i < object->count; ++i) {
    // The first byte settles most comparisons without a call.
    if (object->names[i][0] == name[0] && strcmp(object->names[i], name) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

// Adds `value` under `name`, taking ownership of `name` (a malloc'd block)
// on success.
int AddWithOwnedName(JsonObject* object, char* name, JsonValue* value) {
  if (FindName(object, name) >= 0 || !JsonObjectResize(object))
    return -1;
  value->parent = object->wrapping_value;
  object->names[object->count] = name;
  object->values[object->count] = value;
  ++object->count;
  return 0;
}

bool CanAdopt(const JsonValue* container, const JsonValue* value) {
  return value && !value->parent && !IsInsideOf(container, value);
}

// A few spare slots are not worth a reallocation (and the fragmentation it
// leaves behind).
constexpr size_t kShrinkSlack = 16;

template <typename T>
void ShrinkToCount(T** items, size_t count, size_t* capacity) {
  if (count == 0 || *capacity - count < kShrinkSlack)
    return;
  if (T* exact = static_cast<T*>(realloc(*items, count * sizeof(T)))) {
    *items = exact;
    *capacity = count;
  }
}

JsonValue* ParseArray(const char** cursor, size_t nesting) {
  const char* p = *cursor + 1;
  JsonValue* value = JsonValueInitArray();
  if (!value)
    return nullptr;
  JsonArray* array = value->u.array;
  SkipSpace(&p);
  if (*p != ']') {
    for (;;) {
      JsonValue* item = JsonParseValue(&p, nesting + 1);
      if (!item)
        goto fail;
      if (JsonArrayAdd(array, item) != 0) {
        JsonValueFree(item);
        goto fail;
      }
      SkipSpace(&p);
      if (*p != ',')
        break;
      ++p;
      SkipSpace(&p);
    }
    SkipSpace(&p);
    if (*p != ']')
      goto fail;
  }
  ShrinkToCount(&array->items, array->count, &array->capacity);
  *cursor = p + 1;
  return value;

fail:
  JsonValueFree(value);
  return nullptr;
}

JsonValue* ParseObject(const char** cursor, size_t nesting) {
  const char* p = *cursor + 1;
  JsonValue* value = JsonValueInitObject();
  if (!value)
    return nullptr;
  JsonObject* object = value->u.object;
  SkipSpace(&p);
  if (*p != '}') {
    for (;;) {
      char* name = JsonParseQuotedString(&p);
      if (!name)
        goto fail;
      SkipSpace(&p);
      JsonValue* item = nullptr;
      if (*p == ':') {
        ++p;
        item = JsonParseValue(&p, nesting + 1);
      }
      // A repeated key fails the whole parse.
      if (!item || AddWithOwnedName(object, name, item) != 0) {
        free(name);
        JsonValueFree(item);
        goto fail;
      }
      SkipSpace(&p);
      if (*p != ',')
        break;
      ++p;
      SkipSpace(&p);
    }
    SkipSpace(&p);
    if (*p != '}')
      goto fail;
  }
  if (object->count > 0 && object->capacity - object->count >= kShrinkSlack) {
    size_t names_capacity = object->capacity;
    size_t values_capacity = object->capacity;
    ShrinkToCount(&object->names, object->count, &names_capacity);
    ShrinkToCount(&object->values, object->count, &values_capacity);
    // Either block may have kept its size; record what both can hold.
    object->capacity = std::min(names_capacity, values_capacity);
  }
  *cursor = p + 1;
  return value;

fail:
  JsonValueFree(value);
  return nullptr;
}

JsonValue* ParseWord(const char** cursor,
                     const char* word,
                     int32_t type,
                     int boolean) {
  const size_t length = strlen(word);
  if (strncmp(*cursor, word, length) != 0)
    return nullptr;
  JsonValue* value = NewValue(type);
  if (!value)
    return nullptr;
  value->u.boolean = boolean;
  *cursor += length;
  return value;
}

// Serialisation: `out` null measures only.
struct Writer {
  char* out;
  size_t length;

  void Put(const char* text, size_t n) {
    if (out)
      memcpy(out + length, text, n);
    length += n;
  }
  void Put(char c) {
    if (out)
      out[length] = c;
    ++length;
  }
};

void JsonAppendString(Writer* writer, const char* text) {
  writer->Put(text, strlen(text));
}

size_t FormatNumber(double number, char* buffer) {
  char* const end = buffer + kNumberBufferSize;
  std::to_chars_result result{};
  if (!isfinite(number)) {
    memcpy(buffer, "null", 4);
    return 4;
  }
  // Each integer form only when the value lies inside its type, so the
  // conversion is defined.
  if (number >= -2147483648.0 && number <= 2147483647.0 &&
      number == static_cast<double>(static_cast<int32_t>(number))) {
    result = std::to_chars(buffer, end, static_cast<int32_t>(number));
  } else if (number >= 0 && number <= 4294967295.0 &&
             number == static_cast<double>(static_cast<uint32_t>(number))) {
    result = std::to_chars(buffer, end, static_cast<uint32_t>(number));
  } else if (number >= 0 && number < 18446744073709551616.0 &&
             number == static_cast<double>(static_cast<uint64_t>(number))) {
    result = std::to_chars(buffer, end, static_cast<uint64_t>(number));
  } else {
    result = std::to_chars(buffer, end, number, std::chars_format::fixed, 6);
  }
  return result.ec == std::errc() ? static_cast<size_t>(result.ptr - buffer)
                                  : 0;
}

void JsonSerializeString(Writer* writer, const char* text) {
  static const char kHex[] = "0123456789abcdef";
  writer->Put('"');
  const char* run = text;
  for (const char* p = text;; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool plain = c >= 0x20 && c != '"' && c != '\\' && c != '/';
    if (plain)
      continue;
    writer->Put(run, static_cast<size_t>(p - run));
    run = p + 1;
    if (c == '\0')
      break;
    char escape[6] = {'\\', 0, 0, 0, 0, 0};
    size_t n = 2;
    switch (c) {
      case '\b':
        escape[1] = 'b';
        break;
      case '\t':
        escape[1] = 't';
        break;
      case '\n':
        escape[1] = 'n';
        break;
      case '\f':
        escape[1] = 'f';
        break;
      case '\r':
        escape[1] = 'r';
        break;
      case '"':
      case '\\':
      case '/':
        escape[1] = static_cast<char>(c);
        break;
      default:
        escape[1] = 'u';
        escape[2] = '0';
        escape[3] = '0';
        escape[4] = kHex[c >> 4];
        escape[5] = kHex[c & 15];
        n = 6;
        break;
    }
    writer->Put(escape, n);
  }
  writer->Put('"');
}

bool JsonSerializeValue(const JsonValue* value, Writer* writer) {
  if (!value)
    return false;
  switch (value->type) {
    case kJsonNull:
      JsonAppendString(writer, "null");
      return true;
    case kJsonBoolean:
      JsonAppendString(writer, value->u.boolean ? "true" : "false");
      return true;
    case kJsonNumber: {
      char buffer[kNumberBufferSize];
      const size_t n = FormatNumber(value->u.number, buffer);
      if (n == 0)
        return false;
      writer->Put(buffer, n);
      return true;
    }
    case kJsonString:
      if (!value->u.string)
        return false;
      JsonSerializeString(writer, value->u.string);
      return true;
    case kJsonObject: {
      const JsonObject* object = value->u.object;
      if (!object)
        return false;
      writer->Put('{');
      for (size_t i = 0; i < object->count; ++i) {
        if (!object->names[i])
          return false;
        if (i > 0)
          writer->Put(',');
        JsonSerializeString(writer, object->names[i]);
        writer->Put(':');
        if (!JsonSerializeValue(object->values[i], writer))
          return false;
      }
      writer->Put('}');
      return true;
    }
    case kJsonArray: {
      const JsonArray* array = value->u.array;
      if (!array)
        return false;
      writer->Put('[');
      for (size_t i = 0; i < array->count; ++i) {
        if (i > 0)
          writer->Put(',');
        if (!JsonSerializeValue(array->items[i], writer))
          return false;
      }
      writer->Put(']');
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool JsonIsValidUtf8(const char* text, size_t length) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0)
        low = 0xA0;  // no overlong forms
      if (c == 0xED)
        high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0)
        low = 0x90;
      if (c == 0xF4)
        high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (length - i <= extra)
      return false;
    if (s[i + 1] < low || s[i + 1] > high)
      return false;
    for (size_t k = 2; k <= extra; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF)
        return false;
    }
    i += extra + 1;
  }
  return true;
}

JsonValue* JsonParseString(const char* text) {
  if (!text)
    return nullptr;
  if (static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    text += 3;
  }
  const char* cursor = text;
  return JsonParseValue(&cursor, 0);
}

JsonValue* JsonParseValue(const char** cursor, size_t nesting) {
  if (!cursor || !*cursor || nesting >= kJsonMaxNesting)
    return nullptr;
  SkipSpace(cursor);
  switch (**cursor) {
    case '"': {
      char* text = JsonParseQuotedString(cursor);
      if (!text)
        return nullptr;
      JsonValue* value = NewValue(kJsonString);
      if (!value) {
        free(text);
        return nullptr;
      }
      value->u.string = text;
      return value;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return ParseNumber(cursor);
    case '[':
      return ParseArray(cursor, nesting);
    case '{':
      return ParseObject(cursor, nesting);
    case 't':
      return ParseWord(cursor, "true", kJsonBoolean, 1);
    case 'f':
      return ParseWord(cursor, "false", kJsonBoolean, 0);
    case 'n':
      return ParseWord(cursor, "null", kJsonNull, 0);
    default:
      return nullptr;
  }
}

int32_t JsonValueGetType(const JsonValue* value) {
  return value ? value->type : 0;
}

JsonObject* JsonValueGetObject(const JsonValue* value) {
  return value && value->type == kJsonObject ? value->u.object : nullptr;
}

JsonArray* JsonValueGetArray(const JsonValue* value) {
  return value && value->type == kJsonArray ? value->u.array : nullptr;
}

const char* JsonValueGetString(const JsonValue* value) {
  return value && value->type == kJsonString ? value->u.string : nullptr;
}

double JsonValueGetNumber(const JsonValue* value) {
  return value && value->type == kJsonNumber ? value->u.number : 0;
}

int JsonValueGetBoolean(const JsonValue* value) {
  return value && value->type == kJsonBoolean ? value->u.boolean : -1;
}

JsonValue* JsonObjectGetValue(const JsonObject* object, const char* name) {
  if (!object || !name)
    return nullptr;
  const int index = FindName(object, name);
  return index < 0 ? nullptr : object->values[index];
}

const char* JsonObjectGetString(const JsonObject* object, const char* name) {
  return JsonValueGetString(JsonObjectGetValue(object, name));
}

double JsonObjectGetNumber(const JsonObject* object, const char* name) {
  return JsonValueGetNumber(JsonObjectGetValue(object, name));
}

JsonObject* JsonObjectGetObject(const JsonObject* object, const char* name) {
  return JsonValueGetObject(JsonObjectGetValue(object, name));
}

int JsonObjectGetBoolean(const JsonObject* object, const char* name) {
  return JsonValueGetBoolean(JsonObjectGetValue(object, name));
}

int JsonObjectHasValue(const JsonObject* object, const char* name) {
  return JsonObjectGetValue(object, name) ? 1 : 0;
}

int JsonObjectHasValueOfType(const JsonObject* object,
                             const char* name,
                             int32_t type) {
  const JsonValue* value = JsonObjectGetValue(object, name);
  return value && value->type == type ? 1 : 0;
}

size_t JsonObjectGetCount(const JsonObject* object) {
  return object ? object->count : 0;
}

const char* JsonObjectGetName(const JsonObject* object, size_t index) {
  return object && index < object->count ? object->names[index] : nullptr;
}

JsonValue* JsonObjectGetValueAt(const JsonObject* object, size_t index) {
  return object && index < object->count ? object->values[index] : nullptr;
}

size_t JsonArrayGetCount(const JsonArray* array) {
  return array ? array->count : 0;
}

JsonValue* JsonArrayGetValue(const JsonArray* array, size_t index) {
  return array && index < array->count ? array->items[index] : nullptr;
}

JsonValue* JsonValueInitObject() {
  JsonValue* value = NewValue(kJsonObject);
  if (!value)
    return nullptr;
  auto* object = static_cast<JsonObject*>(calloc(1, sizeof(JsonObject)));
  if (!object) {
    free(value);
    return nullptr;
  }
  object->wrapping_value = value;
  value->u.object = object;
  return value;
}

JsonValue* JsonValueInitArray() {
  JsonValue* value = NewValue(kJsonArray);
  if (!value)
    return nullptr;
  auto* array = static_cast<JsonArray*>(calloc(1, sizeof(JsonArray)));
  if (!array) {
    free(value);
    return nullptr;
  }
  array->wrapping_value = value;
  value->u.array = array;
  return value;
}

JsonValue* JsonValueInitString(const char* text) {
  if (!text)
    return nullptr;
  const size_t length = strlen(text);
  if (!JsonIsValidUtf8(text, length))
    return nullptr;
  JsonValue* value = NewValue(kJsonString);
  if (!value)
    return nullptr;
  value->u.string = CopyText(text, length);
  if (!value->u.string) {
    free(value);
    return nullptr;
  }
  return value;
}

JsonValue* JsonValueInitNumber(double number) {
  JsonValue* value = NewValue(kJsonNumber);
  if (value)
    value->u.number = number;
  return value;
}

JsonValue* JsonValueInitBoolean(int boolean) {
  JsonValue* value = NewValue(kJsonBoolean);
  if (value)
    value->u.boolean = boolean ? 1 : 0;
  return value;
}

JsonValue* JsonValueInitNull() {
  return NewValue(kJsonNull);
}

int JsonObjectSetString(JsonObject* object,
                        const char* name,
                        const char* text) {
  JsonValue* value = JsonValueInitString(text);
  if (!value)
    return -1;
  if (JsonObjectSetValue(object, name, value) != 0) {
    JsonValueFree(value);
    return -1;
  }
  return 0;
}

int JsonObjectSetValue(JsonObject* object, const char* name, JsonValue* value) {
  if (!object || !name || !CanAdopt(object->wrapping_value, value))
    return -1;
  const int index = FindName(object, name);
  if (index < 0)
    return JsonObjectAdd(object, name, value);
  JsonValue* old = object->values[index];
  old->parent = nullptr;
  JsonValueFree(old);
  value->parent = object->wrapping_value;
  object->values[index] = value;
  return 0;
}

int JsonObjectAdd(JsonObject* object, const char* name, JsonValue* value) {
  if (!object || !name || !CanAdopt(object->wrapping_value, value) ||
      FindName(object, name) >= 0) {
    return -1;
  }
  char* copy = CopyText(name, strlen(name));
  if (!copy)
    return -1;
  if (AddWithOwnedName(object, copy, value) != 0) {
    free(copy);
    return -1;
  }
  return 0;
}

int JsonArrayAdd(JsonArray* array, JsonValue* value) {
  if (!array || !CanAdopt(array->wrapping_value, value) ||
      !JsonArrayResize(array)) {
    return -1;
  }
  value->parent = array->wrapping_value;
  array->items[array->count++] = value;
  return 0;
}

void JsonValueFree(JsonValue* value) {
  if (!value)
    return;
  switch (value->type) {
    case kJsonString:
      free(value->u.string);
      break;
    case kJsonObject:
      if (JsonObject* object = value->u.object) {
        for (size_t i = 0; i < object->count; ++i) {
          free(object->names[i]);
          JsonValueFree(object->values[i]);
        }
        free(object->names);
        free(object->values);
        free(object);
      }
      break;
    case kJsonArray:
      if (JsonArray* array = value->u.array) {
        for (size_t i = 0; i < array->count; ++i)
          JsonValueFree(array->items[i]);
        free(array->items);
        free(array);
      }
      break;
    default:
      break;
  }
  free(value);
}

char* JsonSerialize(const JsonValue* value) {
  Writer measure{nullptr, 0};
  if (!JsonSerializeValue(value, &measure))
    return nullptr;
  char* text = static_cast<char*>(malloc(measure.length + 1));
  if (!text)
    return nullptr;
  Writer writer{text, 0};
  if (!JsonSerializeValue(value, &writer) || writer.length != measure.length) {
    free(text);
    return nullptr;
  }
  text[writer.length] = '\0';
  return text;
}

int JsonSerializeToBuffer(const JsonValue* value, char* buffer, size_t size) {
  Writer measure{nullptr, 0};
  if (!buffer || !JsonSerializeValue(value, &measure) ||
      size < measure.length + 1) {
    return -1;
  }
  Writer writer{buffer, 0};
  if (!JsonSerializeValue(value, &writer))
    return -1;
  buffer[writer.length] = '\0';
  return 0;
}

void JsonFreeString(char* text) {
  free(text);
}

}  // namespace avbase
