#include "core/json_value.h"

#include <math.h>
#include <stddef.h>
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

// Parsed documents keep every record, string and entry list in one list of
// blocks, released together with the top value: a parse makes a handful of
// allocations instead of several per value. Values built one by one stay
// malloc'd and can be mixed into a parsed tree; the flags below tell the
// two apart when freeing.
constexpr int32_t kInBlocks = 1;       // record, string, key names in blocks
constexpr int32_t kBlocksHead = 2;     // the top value; frees the block list
constexpr int32_t kSlotsInBlocks = 4;  // entry lists still in the blocks

struct Block {
  Block* next;
  size_t size;  // usable bytes after this header
  size_t used;
};

// The first block starts with the document's top value, so the value alone
// finds its blocks.
struct Document {
  Block block;
  Block* current;  // where allocation goes on; older blocks follow `next`
  // Set once a value that is not in the blocks joins the tree (or an entry
  // list leaves them), so freeing must walk the tree.
  bool mixed;
  JsonValue top;
};

constexpr size_t kFirstBlockBytes = 2048;
constexpr size_t kMaxBlockBytes = 64 * 1024;

char* BlockData(Block* block) {
  return reinterpret_cast<char*>(block + 1);
}

Document* DocumentOf(JsonValue* top) {
  return reinterpret_cast<Document*>(reinterpret_cast<char*>(top) -
                                     offsetof(Document, top));
}

Document* NewDocument() {
  static_assert(sizeof(Document) < kFirstBlockBytes);
  auto* document = static_cast<Document*>(malloc(kFirstBlockBytes));
  if (!document)
    return nullptr;
  document->block.next = nullptr;
  document->block.size = kFirstBlockBytes - sizeof(Block);
  document->block.used = sizeof(Document) - sizeof(Block);
  document->current = &document->block;
  document->mixed = false;
  document->top = JsonValue{};
  document->top.storage = kInBlocks | kBlocksHead;
  return document;
}

// Full-size blocks a thread freed, kept for its next parse: handing them
// back to malloc lets it return the memory to the system, and the next
// document then pays a page fault per page it writes. Sanitizer builds keep
// none, so a use after free still shows.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSpareBlocks = 0;
#else
constexpr size_t kSpareBlocks = 64;  // 4 MB
#endif

struct SpareBlocks {
  Block* head = nullptr;
  size_t count = 0;
  ~SpareBlocks();
};

// Trivially destructible, so it still reads true while other thread-local
// destructors free documents after the list is gone.
thread_local bool spares_gone = false;
thread_local SpareBlocks spares;

SpareBlocks::~SpareBlocks() {
  spares_gone = true;
  while (head) {
    Block* next = head->next;
    free(head);
    head = next;
  }
}

Block* NewBlock(size_t total) {
  if (total == kMaxBlockBytes && !spares_gone && spares.head) {
    Block* block = spares.head;
    spares.head = block->next;
    --spares.count;
    return block;
  }
  return static_cast<Block*>(malloc(total));
}

void FreeBlocks(Document* document) {
  // The first block is the document itself and ends the chain.
  for (Block* block = document->current; block;) {
    Block* next = block->next;
    if (block->size + sizeof(Block) == kMaxBlockBytes && !spares_gone &&
        spares.count < kSpareBlocks) {
      block->next = spares.head;
      spares.head = block;
      ++spares.count;
    } else {
      free(block);
    }
    block = next;
  }
}

// Starts a new block for `bytes` when the current one is full.
__attribute__((noinline)) void* BlockAllocSlow(Document* document,
                                               size_t bytes) {
  Block* block = document->current;
  const size_t grown =
      std::min(block->size * 2 + sizeof(Block), kMaxBlockBytes);
  const size_t total = std::max(grown, bytes + sizeof(Block));
  Block* fresh = NewBlock(total);
  if (!fresh)
    return nullptr;
  fresh->next = block;
  fresh->size = total - sizeof(Block);
  fresh->used = bytes;
  document->current = fresh;
  return BlockData(fresh);
}

// `align` is 1 or 8.
inline void* BlockAlloc(Document* document, size_t bytes, size_t align) {
  Block* block = document->current;
  const size_t start = (block->used + align - 1) & ~(align - 1);
  if (start > block->size || block->size - start < bytes)
    return BlockAllocSlow(document, bytes);
  block->used = start + bytes;
  return BlockData(block) + start;
}

// Gives back the unused end of the most recent allocation.
void BlockTrim(Document* document, const char* allocation, size_t bytes) {
  Block* block = document->current;
  block->used = static_cast<size_t>(allocation - BlockData(block)) + bytes;
}

// The document whose blocks hold `value` (a value in blocks never leaves
// its document's tree, so its top is always an ancestor).
Document* DocumentHolding(JsonValue* value) {
  while (!(value->storage & kBlocksHead))
    value = value->parent;
  return DocumentOf(value);
}

// Scratch for entries of containers still being parsed; nested containers
// stack theirs above their parent's.
template <typename T>
struct Stack {
  T* items = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  ~Stack() { free(items); }
  bool Push(T item) {
    if (count == capacity) {
      const size_t wanted = std::max<size_t>(capacity * 2, 64);
      T* grown = static_cast<T*>(realloc(items, wanted * sizeof(T)));
      if (!grown)
        return false;
      items = grown;
      capacity = wanted;
    }
    items[count++] = item;
    return true;
  }
};

struct Parser {
  Document* document;
  Stack<JsonValue*> values;
  Stack<char*> names;
};

// Parses the string at `*cursor` (opening quote included) into the blocks,
// taking exactly its length plus one.
char* ParseQuotedString(Parser* parser, const char** cursor) {
  const char* p = *cursor;
  if (*p != '"')
    return nullptr;
  const char* const start = ++p;
  bool escaped = false;
  unsigned char high_bits = 0;  // 0x80 set when any byte is not ASCII
  for (;;) {
    const unsigned char c = static_cast<unsigned char>(*p);
    high_bits |= c;
    if (c == '"')
      break;
    if (c < 0x20)
      return nullptr;  // the end of the text, or a raw control character
    if (c == '\\') {
      escaped = true;
      if (*++p == '\0')
        return nullptr;
    }
    ++p;
  }
  const char* const end = p;
  const size_t raw_length = static_cast<size_t>(end - start);

  // Escapes only shrink the text, so its raw length is enough.
  char* out =
      static_cast<char*>(BlockAlloc(parser->document, raw_length + 1, 1));
  if (!out)
    return nullptr;
  size_t n = 0;
  if (!escaped) {
    memcpy(out, start, raw_length);
    n = raw_length;
  }
  for (const char* q = start; escaped && q < end;) {
    const unsigned char c = static_cast<unsigned char>(*q);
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
          return nullptr;
        q += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return nullptr;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (q[0] != '\\' || q[1] != 'u' || !JsonParseHex4(q + 2, &low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return nullptr;
          }
          q += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        // Strings are zero-terminated: an embedded zero would silently cut
        // the text (and could make two keys equal).
        if (cp == 0)
          return nullptr;
        n += EncodeUtf8(cp, out + n);
        break;
      }
      default:
        return nullptr;
    }
  }
  // A failed parse drops the whole document, so nothing is given back here.
  // Escapes write only well-formed sequences, so plain ASCII text is whole.
  if ((high_bits & 0x80) && !JsonIsValidUtf8(out, n))
    return nullptr;
  out[n] = '\0';
  BlockTrim(parser->document, out, n + 1);
  *cursor = end + 1;
  return out;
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
bool ParseNumber(const char** cursor, JsonValue* value) {
  const char* const start = *cursor;
  const char* p = start;
  const bool negative = *p == '-';
  if (negative)
    ++p;
  const char* const digits = p;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (IsDigit(*p))
      ++p;
  } else {
    return false;
  }
  const size_t integer_digits = static_cast<size_t>(p - digits);
  bool integral = true;
  if (*p == '.') {
    integral = false;
    ++p;
    if (!IsDigit(*p))
      return false;
    while (IsDigit(*p))
      ++p;
  }
  if (*p == 'e' || *p == 'E') {
    integral = false;
    ++p;
    if (*p == '+' || *p == '-')
      ++p;
    if (!IsDigit(*p))
      return false;
    while (IsDigit(*p))
      ++p;
  }
  // "01", "0x10", "1.e5" and the like are one malformed number, not a
  // number followed by other text.
  if (IsDigit(*p) || *p == '.' || *p == '+' || *p == '-' ||
      (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) {
    return false;
  }
  double number = 0;
  if (integral && integer_digits <= 15) {
    // Below 2^53, so the conversion is exact (and "-0" stays negative).
    int64_t whole = 0;
    for (const char* d = digits; d < p; ++d)
      whole = whole * 10 + (*d - '0');
    number = static_cast<double>(whole);
    if (negative)
      number = -number;
  } else {
    const auto result = std::from_chars(start, p, number);
    if (result.ptr != p)
      return false;
    if (result.ec == std::errc::result_out_of_range && BelowOne(start, p)) {
      // Too small for a double: it rounds to zero, keeping its sign. Too
      // large stays refused, as no finite value stands for it.
      number = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc()) {
      return false;
    }
  }
  value->type = kJsonNumber;
  value->u.number = number;
  *cursor = p;
  return true;
}

bool IsInsideOf(const JsonValue* container, const JsonValue* value) {
  for (const JsonValue* v = container; v; v = v->parent) {
    if (v == value)
      return true;
  }
  return false;
}

// Marks the parsed document holding `container`, if any, as holding
// values of other origins from now on.
void NoteMixed(JsonValue* container) {
  if (container->storage & kInBlocks)
    DocumentHolding(container)->mixed = true;
}

// The capacity after growing from `capacity` to hold one more (twice, at
// least 15, never beyond `limit`); 0 when `count` already reaches it.
size_t GrownCapacity(size_t count, size_t capacity, size_t limit) {
  if (count >= limit)
    return 0;
  return std::min(std::max(capacity * 2, kInitialCapacity), limit);
}

// Moves entry lists out of a parsed document's blocks into malloc'd ones of
// `wanted` entries (the blocks cannot grow them in place).
template <typename T>
T* MovedOut(const T* items, size_t count, size_t wanted) {
  T* moved = static_cast<T*>(malloc(wanted * sizeof(T)));
  if (moved && count > 0)
    memcpy(moved, items, count * sizeof(T));
  return moved;
}

bool JsonObjectResize(JsonObject* object) {
  if (object->count < object->capacity)
    return true;
  const size_t wanted =
      GrownCapacity(object->count, object->capacity, kJsonMaxObjectEntries);
  if (wanted == 0)
    return false;
  JsonValue* wrapper = object->wrapping_value;
  if (wrapper->storage & kSlotsInBlocks) {
    char** names = MovedOut(object->names, object->count, wanted);
    JsonValue** values = MovedOut(object->values, object->count, wanted);
    if (!names || !values) {
      free(names);
      free(values);
      return false;
    }
    object->names = names;
    object->values = values;
    wrapper->storage &= ~kSlotsInBlocks;
    NoteMixed(wrapper);
  } else {
    auto* names =
        static_cast<char**>(realloc(object->names, wanted * sizeof(char*)));
    if (!names)
      return false;
    object->names = names;
    auto* values = static_cast<JsonValue**>(
        realloc(object->values, wanted * sizeof(JsonValue*)));
    if (!values)
      return false;  // names grew, values did not: the capacity stays
    object->values = values;
  }
  object->capacity = wanted;
  return true;
}

bool JsonArrayResize(JsonArray* array) {
  if (array->count < array->capacity)
    return true;
  const size_t wanted =
      GrownCapacity(array->count, array->capacity, kJsonMaxArrayItems);
  if (wanted == 0)
    return false;
  JsonValue* wrapper = array->wrapping_value;
  JsonValue** items;
  if (wrapper->storage & kSlotsInBlocks) {
    items = MovedOut(array->items, array->count, wanted);
  } else {
    items = static_cast<JsonValue**>(
        realloc(array->items, wanted * sizeof(JsonValue*)));
  }
  if (!items)
    return false;
  if (wrapper->storage & kSlotsInBlocks) {
    wrapper->storage &= ~kSlotsInBlocks;
    NoteMixed(wrapper);
  }
  array->items = items;
  array->capacity = wanted;
  return true;
}

int FindNameIn(char* const* names, size_t count, const char* name) {
  for (size_t i = 0; i < count; ++i) {
    // The first byte settles most comparisons without a call.
    if (names[i][0] == name[0] && strcmp(names[i], name) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

int FindName(const JsonObject* object, const char* name) {
  return FindNameIn(object->names, object->count, name);
}

// A copy of a key for `object`: in its document's blocks when it has them
// (keys there are never freed one by one), else malloc'd.
char* CopyName(JsonObject* object, const char* name) {
  const size_t length = strlen(name);
  JsonValue* wrapper = object->wrapping_value;
  if (!(wrapper->storage & kInBlocks))
    return CopyText(name, length);
  auto* copy =
      static_cast<char*>(BlockAlloc(DocumentHolding(wrapper), length + 1, 1));
  if (copy)
    memcpy(copy, name, length + 1);
  return copy;
}

void FreeName(JsonObject* object, char* name) {
  if (!(object->wrapping_value->storage & kInBlocks))
    free(name);
}

// Adds `value` under `name`, a copy made by CopyName and owned on success.
int AddWithOwnedName(JsonObject* object, char* name, JsonValue* value) {
  if (FindName(object, name) >= 0 || !JsonObjectResize(object))
    return -1;
  value->parent = object->wrapping_value;
  object->names[object->count] = name;
  object->values[object->count] = value;
  ++object->count;
  NoteMixed(object->wrapping_value);
  return 0;
}

bool CanAdopt(const JsonValue* container, const JsonValue* value) {
  return value && !value->parent && !IsInsideOf(container, value);
}

bool ParseInto(Parser* parser,
               const char** cursor,
               size_t nesting,
               JsonValue* value);

// A new record in the blocks for a value inside `parent`.
JsonValue* NewChild(Parser* parser, JsonValue* parent) {
  auto* child = static_cast<JsonValue*>(
      BlockAlloc(parser->document, sizeof(JsonValue), alignof(JsonValue)));
  if (child) {
    *child = JsonValue{};
    child->parent = parent;
    child->storage = kInBlocks;
  }
  return child;
}

// Copies the entries stacked from `base` into an exact-size list in the
// blocks and takes them off the stack.
template <typename T>
T* TakeEntries(Parser* parser, Stack<T>* stack, size_t base) {
  const size_t count = stack->count - base;
  auto* list = static_cast<T*>(
      BlockAlloc(parser->document, count * sizeof(T), alignof(T)));
  if (list)
    memcpy(list, stack->items + base, count * sizeof(T));
  stack->count = base;
  return list;
}

bool ParseArray(Parser* parser,
                const char** cursor,
                size_t nesting,
                JsonValue* value) {
  auto* array = static_cast<JsonArray*>(
      BlockAlloc(parser->document, sizeof(JsonArray), alignof(JsonArray)));
  if (!array)
    return false;
  *array = JsonArray{};
  array->wrapping_value = value;
  value->type = kJsonArray;
  value->u.array = array;
  value->storage |= kSlotsInBlocks;

  const char* p = *cursor + 1;
  const size_t base = parser->values.count;
  SkipSpace(&p);
  if (*p != ']') {
    for (;;) {
      if (parser->values.count - base >= kJsonMaxArrayItems)
        return false;
      JsonValue* item = NewChild(parser, value);
      if (!item || !ParseInto(parser, &p, nesting + 1, item) ||
          !parser->values.Push(item)) {
        return false;
      }
      SkipSpace(&p);
      if (*p != ',')
        break;
      ++p;
      SkipSpace(&p);
    }
    if (*p != ']')
      return false;
    const size_t count = parser->values.count - base;
    array->items = TakeEntries(parser, &parser->values, base);
    if (!array->items)
      return false;
    array->count = array->capacity = count;
  }
  *cursor = p + 1;
  return true;
}

bool ParseObject(Parser* parser,
                 const char** cursor,
                 size_t nesting,
                 JsonValue* value) {
  auto* object = static_cast<JsonObject*>(
      BlockAlloc(parser->document, sizeof(JsonObject), alignof(JsonObject)));
  if (!object)
    return false;
  *object = JsonObject{};
  object->wrapping_value = value;
  value->type = kJsonObject;
  value->u.object = object;
  value->storage |= kSlotsInBlocks;

  const char* p = *cursor + 1;
  const size_t base = parser->names.count;
  SkipSpace(&p);
  if (*p != '}') {
    for (;;) {
      const size_t count = parser->names.count - base;
      if (count >= kJsonMaxObjectEntries)
        return false;
      char* name = ParseQuotedString(parser, &p);
      // A repeated key fails the whole parse.
      if (!name || FindNameIn(parser->names.items + base, count, name) >= 0)
        return false;
      SkipSpace(&p);
      if (*p != ':')
        return false;
      ++p;
      JsonValue* item = NewChild(parser, value);
      if (!item || !ParseInto(parser, &p, nesting + 1, item) ||
          !parser->names.Push(name) || !parser->values.Push(item)) {
        return false;
      }
      SkipSpace(&p);
      if (*p != ',')
        break;
      ++p;
      SkipSpace(&p);
    }
    if (*p != '}')
      return false;
    const size_t count = parser->names.count - base;
    const size_t values_base = parser->values.count - count;
    object->names = TakeEntries(parser, &parser->names, base);
    object->values = TakeEntries(parser, &parser->values, values_base);
    if (!object->names || !object->values)
      return false;
    object->count = object->capacity = count;
  }
  *cursor = p + 1;
  return true;
}

bool ParseWord(const char** cursor,
               const char* word,
               size_t length,
               int32_t type,
               int boolean,
               JsonValue* value) {
  if (strncmp(*cursor, word, length) != 0)
    return false;
  value->type = type;
  value->u.boolean = boolean;
  *cursor += length;
  return true;
}

bool ParseInto(Parser* parser,
               const char** cursor,
               size_t nesting,
               JsonValue* value) {
  if (nesting >= kJsonMaxNesting)
    return false;
  SkipSpace(cursor);
  switch (**cursor) {
    case '"': {
      char* text = ParseQuotedString(parser, cursor);
      if (!text)
        return false;
      value->type = kJsonString;
      value->u.string = text;
      return true;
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
      return ParseNumber(cursor, value);
    case '[':
      return ParseArray(parser, cursor, nesting, value);
    case '{':
      return ParseObject(parser, cursor, nesting, value);
    case 't':
      return ParseWord(cursor, "true", 4, kJsonBoolean, 1, value);
    case 'f':
      return ParseWord(cursor, "false", 5, kJsonBoolean, 0, value);
    case 'n':
      return ParseWord(cursor, "null", 4, kJsonNull, 0, value);
    default:
      return false;
  }
}

// Frees what a value in a document's blocks holds outside them: values
// built one by one (or other documents) added later, and entry lists that
// moved out when they grew.
void FreeOutsideBlocks(JsonValue* value) {
  JsonValue** children = nullptr;
  size_t count = 0;
  if (value->type == kJsonObject && value->u.object) {
    children = value->u.object->values;
    count = value->u.object->count;
  } else if (value->type == kJsonArray && value->u.array) {
    children = value->u.array->items;
    count = value->u.array->count;
  } else {
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    JsonValue* child = children[i];
    if ((child->storage & (kInBlocks | kBlocksHead)) == kInBlocks)
      FreeOutsideBlocks(child);
    else
      JsonValueFree(child);
  }
  if (!(value->storage & kSlotsInBlocks)) {
    if (value->type == kJsonObject) {
      free(value->u.object->names);
      free(value->u.object->values);
    } else {
      free(value->u.array->items);
    }
  }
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
    // Plain ASCII eight bytes at a time.
    if (length - i >= 8) {
      uint64_t word;
      memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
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
  Parser parser;
  parser.document = NewDocument();
  if (!parser.document)
    return nullptr;
  const char* p = *cursor;
  if (!ParseInto(&parser, &p, nesting, &parser.document->top)) {
    FreeBlocks(parser.document);
    return nullptr;
  }
  *cursor = p;
  return &parser.document->top;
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
  NoteMixed(object->wrapping_value);
  return 0;
}

int JsonObjectAdd(JsonObject* object, const char* name, JsonValue* value) {
  if (!object || !name || !CanAdopt(object->wrapping_value, value) ||
      FindName(object, name) >= 0) {
    return -1;
  }
  char* copy = CopyName(object, name);
  if (!copy)
    return -1;
  if (AddWithOwnedName(object, copy, value) != 0) {
    FreeName(object, copy);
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
  NoteMixed(array->wrapping_value);
  return 0;
}

void JsonValueFree(JsonValue* value) {
  if (!value)
    return;
  if (value->storage & kBlocksHead) {
    Document* document = DocumentOf(value);
    if (document->mixed)
      FreeOutsideBlocks(value);
    FreeBlocks(document);
    return;
  }
  if (value->storage & kInBlocks) {
    // Replaced inside its document: the blocks keep the record until the
    // document goes.
    FreeOutsideBlocks(value);
    return;
  }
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
