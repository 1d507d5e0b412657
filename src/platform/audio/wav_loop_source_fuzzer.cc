// The WAV reader behind the microphone's file input: arbitrary bytes as a
// file, read at a rate the input's first bytes pick (mostly real ones, else
// any 32-bit value). A file is refused or gives a source that loops a few
// hundred frames into every channel count; the header's rate and channel
// count may not size the work (a timeout here is a finding).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/audio/audio_unit.h"

namespace {

const std::string& FuzzPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/wav_fuzz_XXXXXX";
    if (!mkdtemp(dir))
      abort();
    return std::string(dir) + "/in.wav";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5)
    return 0;
  static constexpr double kRates[] = {0, 8000, 16000, 44100, 48000, 96000};
  const uint32_t pick = data[0] | data[1] << 8 | data[2] << 16 |
                        static_cast<uint32_t>(data[3]) << 24;
  const double rate =
      data[4] & 1 ? kRates[pick % 6] : static_cast<double>(pick);
  data += 5;
  size -= 5;
  FILE* f = fopen(FuzzPath().c_str(), "wb");
  if (!f)
    abort();
  fwrite(data, 1, size, f);
  fclose(f);
  auto source = platform::MakeWavLoopSource(FuzzPath(), rate);
  if (!source)
    return 0;
  std::vector<int16_t> out(300 * 8);
  for (size_t channels : {1u, 2u, 8u})
    source->Read(out.data(), 300, channels);
  return 0;
}
