// Audio-frame property lists as the extension leaves them in the group
// file: through the reader and the host's check. What passes reaches the
// audio entry point as (data, size): reading `size` bytes from the data
// must stay inside it (ASan).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/rtc/tavo_screen_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto frame = ZephParseAudioFrame(data, size);
  if (!frame)
    return 0;
  std::string why;
  if (!TavoCheckScreenAudio(*frame, &why)) {
    if (why.empty())
      std::abort();
    return 0;
  }
  // What the entry point would copy.
  std::vector<uint8_t> pcm(static_cast<size_t>(frame->size));
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = frame->data[i];
  if (frame->channels < 1 || frame->channels > 8)
    std::abort();
  return 0;
}
