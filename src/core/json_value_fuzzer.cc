// libFuzzer target for the JSON parser: any input must parse or fail
// cleanly, and whatever parses must serialise to text that parses again and
// is stable from the second round on (the first round may round numbers to
// six decimals).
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

  avbase::JsonFreeString(once);
  avbase::JsonFreeString(twice);
  avbase::JsonFreeString(thrice);
  return 0;
}
