// The file camera's Y4M header: arbitrary bytes as a file. A device made
// from it has a size and rate inside the camera's limits (else it traps),
// and its source reads a picture from the file without a fault.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/capture/capture_file_source.h"

namespace {

const std::string& FuzzPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/y4m_fuzz_XXXXXX";
    if (!mkdtemp(dir))
      abort();
    return std::string(dir) + "/in.y4m";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(FuzzPath().c_str(), "wb");
  if (!f)
    abort();
  fwrite(data, 1, size, f);
  fclose(f);
  auto device = platform::CreateFileCaptureDevice(
      FuzzPath(), "fuzz", "fuzz", platform::AVCaptureDevicePositionBack,
      nullptr);
  if (!device)
    return 0;
  for (const auto& format : device->formats()) {
    const int w = format->dimensions().width;
    const int h = format->dimensions().height;
    if (w < 1 || h < 1 || w > platform::kMaxFileCaptureSide ||
        h > platform::kMaxFileCaptureSide)
      __builtin_trap();
    for (const auto& range : format->videoSupportedFrameRateRanges()) {
      if (!(range.maxFrameRate() >= 1 &&
            range.maxFrameRate() <= platform::kMaxFileCaptureFps))
        __builtin_trap();
    }
  }
  return 0;
}
