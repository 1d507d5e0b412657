// The background-music reader: arbitrary bytes as a media file, opened at
// a rate and channel count the input's first bytes pick (mostly ones the
// player asks for, else any 32-bit value), then read for a bounded number of
// chunks. Open refuses or the chunks are whole frames of the asked format.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/media/asset_reader.h"

namespace {

const std::string& FuzzPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/asset_fuzz_XXXXXX";
    if (!mkdtemp(dir))
      abort();
    return std::string(dir) + "/in.media";
  }();
  return path;
}

int32_t I32(const uint8_t* p) {
  return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9)
    return 0;
  static constexpr int kRates[] = {8000, 16000, 44100, 48000};
  const bool usual = data[0] & 1;
  const int rate = usual ? kRates[data[1] % 4] : I32(data + 1);
  const int channels = usual ? 1 + data[5] % 2 : I32(data + 5);
  data += 9;
  size -= 9;
  FILE* f = fopen(FuzzPath().c_str(), "wb");
  if (!f)
    abort();
  fwrite(data, 1, size, f);
  fclose(f);
  platform::AssetReader reader;
  if (reader.Open(FuzzPath(), 0, rate, channels) != 0)
    return 0;
  if (rate < 8000 || rate > 192000 || channels < 1 || channels > 8)
    __builtin_trap();
  if (reader.StartReading() != 0)
    return 0;
  std::vector<uint8_t> chunk;
  for (int i = 0; i < 16; ++i) {
    if (reader.CopyNextSampleBuffer(&chunk) != platform::AssetReader::kChunk)
      break;
    if (chunk.size() % (2 * static_cast<size_t>(channels)) != 0)
      __builtin_trap();
  }
  return 0;
}
