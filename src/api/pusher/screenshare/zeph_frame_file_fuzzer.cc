// Feeds arbitrary bytes to the host's reader of the group's frame files.
// A frame the reader accepts must write back, in either format, to a
// property list that reads as the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "api/pusher/screenshare/zeph_frame_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto a = ZephParseAudioFrame(data, size)) {
    for (auto format : {ZephPlistFormat::kBinary, ZephPlistFormat::kXml}) {
      const std::vector<uint8_t> back = ZephSerializeAudioFrame(*a, format);
      auto again = ZephParseAudioFrame(back.data(), back.size());
      if (!again || again->data != a->data || again->channels != a->channels ||
          again->sampleRate != a->sampleRate)
        std::abort();
    }
  }
  if (auto v = ZephParseVideoFrame(data, size)) {
    for (auto format : {ZephPlistFormat::kBinary, ZephPlistFormat::kXml}) {
      const std::vector<uint8_t> back = ZephSerializeVideoFrame(*v, format);
      auto again = ZephParseVideoFrame(back.data(), back.size());
      if (!again || again->data != v->data || again->pts != v->pts ||
          again->dts != v->dts || again->width != v->width ||
          again->screenHeght != v->screenHeght)
        std::abort();
    }
  }
  return 0;
}
