// Feeds arbitrary bytes to LoadDynamicAdonConfig as an add-on folder's
// "config.json", the way the render plugin reads one: the description is
// streamed from the file through a fixed buffer. Whatever it accepts must
// hold one path per distinct picture number, and for text without a NUL
// byte (where a stream's end and the text's end agree) it must read
// exactly what the reader of the same text in memory reads.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "render/dynamic_adon_config.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/adon_load_fuzzer_XXXXXX";
    if (!mkdtemp(pattern.data()))
      abort();
    return pattern;
  }();
  return folder;
}

bool Same(const avcore::DynamicAdonConfig& a,
          const avcore::DynamicAdonConfig& b) {
  return a.pid == b.pid && a.fid == b.fid && a.du == b.du && a.type == b.type &&
         a.n == b.n && a.picture_numbers == b.picture_numbers &&
         a.frame_times == b.frame_times && a.image_paths == b.image_paths &&
         a.time_segments.size() == b.time_segments.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20))
    return 0;
  const std::string& folder = Folder();
  const std::string path = folder + "/config.json";
  FILE* file = fopen(path.c_str(), "wb");
  if (!file || fwrite(data, 1, size, file) != size || fclose(file) != 0)
    abort();
  auto loaded = avcore::LoadDynamicAdonConfig(folder);
  if (loaded && (loaded->picture_numbers.size() != loaded->frame_times.size() ||
                 loaded->image_paths.size() > loaded->picture_numbers.size()))
    abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') == std::string_view::npos) {
    auto parsed = avcore::ParseDynamicAdonConfig(folder, text);
    if (static_cast<bool>(loaded) != static_cast<bool>(parsed) ||
        (loaded && !Same(*loaded, *parsed)))
      abort();
  }
  return 0;
}
