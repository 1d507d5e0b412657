// libFuzzer target for the JSON parser: any input must parse or fail
// cleanly, and whatever parses must serialise to text that parses again and
// is stable from the second round on (the first round may round numbers to
// six decimals). Parsed trees edited in place (values added, replaced,
// other documents adopted) must serialise and parse again too.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/json_value.h"

namespace {

// Serialises `value` and parses the text again; aborts when either fails.
char* SerializeChecked(const avbase::JsonValue* value) {
  char* text = avbase::JsonSerialize(value);
  if (!text)
    abort();
  char buffer[256];
  const size_t length = strlen(text);
  const int to_buffer =
      avbase::JsonSerializeToBuffer(value, buffer, sizeof(buffer));
  if ((to_buffer == 0) != (length < sizeof(buffer)) ||
      (to_buffer == 0 && strcmp(buffer, text) != 0)) {
    abort();
  }
  return text;
}

// Adopts `value` or frees it when the container refuses it (a limit).
void AddOrFree(int result, avbase::JsonValue* value) {
  if (result != 0)
    avbase::JsonValueFree(value);
}

// Edits a parsed tree along its first nested containers as callers do:
// built values and other parsed documents added, parsed values replaced.
// The result must still serialise to text that parses.
void EditParsed(const std::string& input) {
  avbase::JsonValue* root = avbase::JsonParseString(input.c_str());
  if (!root)
    return;
  // Edits add up to three levels below their container (a scalar one);
  // deeper trees would not parse again.
  size_t depth = 1;
  for (avbase::JsonValue* value = root; value; ++depth) {
    avbase::JsonValue* next = nullptr;
    const bool room = depth + 3 <= avbase::kJsonMaxNesting;
    const bool scalar_room = depth + 1 <= avbase::kJsonMaxNesting;
    if (avbase::JsonObject* object = avbase::JsonValueGetObject(value)) {
      const size_t count = avbase::JsonObjectGetCount(object);
      for (size_t i = 0; i < count && !next; ++i) {
        avbase::JsonValue* child = avbase::JsonObjectGetValueAt(object, i);
        if (avbase::JsonValueGetObject(child) ||
            avbase::JsonValueGetArray(child)) {
          next = child;
        }
      }
      if (room && count > 0 &&
          avbase::JsonObjectGetValueAt(object, count - 1) != next) {
        const std::string last = avbase::JsonObjectGetName(object, count - 1);
        avbase::JsonValue* doc = avbase::JsonParseString("[1,{\"a\":\"b\"}]");
        AddOrFree(avbase::JsonObjectSetValue(object, last.c_str(), doc), doc);
      }
      if (scalar_room) {
        avbase::JsonValue* number = avbase::JsonValueInitNumber(7);
        AddOrFree(avbase::JsonObjectSetValue(object,
                                             "\x01"
                                             "edited",
                                             number),
                  number);
      }
    } else if (avbase::JsonArray* array = avbase::JsonValueGetArray(value)) {
      const size_t count = avbase::JsonArrayGetCount(array);
      for (size_t i = 0; i < count && !next; ++i) {
        avbase::JsonValue* child = avbase::JsonArrayGetValue(array, i);
        if (avbase::JsonValueGetObject(child) ||
            avbase::JsonValueGetArray(child)) {
          next = child;
        }
      }
      if (scalar_room) {
        avbase::JsonValue* text = avbase::JsonValueInitString("e");
        AddOrFree(avbase::JsonArrayAdd(array, text), text);
      }
      if (room) {
        avbase::JsonValue* doc = avbase::JsonParseString("{\"d\":[]}");
        AddOrFree(avbase::JsonArrayAdd(array, doc), doc);
      }
    }
    value = next;
  }
  char* text = SerializeChecked(root);
  avbase::JsonValueFree(root);
  avbase::JsonValue* again = avbase::JsonParseString(text);
  if (!again)
    abort();
  avbase::JsonValueFree(again);
  avbase::JsonFreeString(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  avbase::JsonValue* parsed = avbase::JsonParseString(input.c_str());
  if (!parsed)
    return 0;
  char* once = SerializeChecked(parsed);
  avbase::JsonValueFree(parsed);

  avbase::JsonValue* again = avbase::JsonParseString(once);
  if (!again)
    abort();
  char* twice = SerializeChecked(again);
  avbase::JsonValueFree(again);

  avbase::JsonValue* third = avbase::JsonParseString(twice);
  if (!third)
    abort();
  char* thrice = SerializeChecked(third);
  avbase::JsonValueFree(third);
  if (strcmp(twice, thrice) != 0)
    abort();

  EditParsed(input);

  avbase::JsonFreeString(once);
  avbase::JsonFreeString(twice);
  avbase::JsonFreeString(thrice);
  return 0;
}
