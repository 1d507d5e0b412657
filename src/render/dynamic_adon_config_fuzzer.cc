// Feeds arbitrary text to the add-on description reader (what
// LoadDynamicAdonConfig parses a folder's "config.json" with); whatever it
// accepts must hold one path per distinct picture number.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string_view>

#include "render/dynamic_adon_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20))
    return 0;
  auto c = avcore::ParseDynamicAdonConfig(
      "/adon", std::string_view(reinterpret_cast<const char*>(data), size));
  if (c && (c->picture_numbers.size() != c->frame_times.size() ||
            c->image_paths.size() > c->picture_numbers.size()))
    abort();
  return 0;
}
