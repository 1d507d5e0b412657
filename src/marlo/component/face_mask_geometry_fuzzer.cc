// libFuzzer target for the face mask's texture-coordinate reader: any text
// is either 106 finite pairs after the number 240, or refused with an empty
// table and a message naming the file and a line of the text.
#include <stdint.h>

#include <cmath>
#include <string>
#include <vector>

#include "marlo/component/face_mask_geometry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<marlo::Vec2> out;
  std::string error;
  if (marlo::ParseFaceTexCoords(text, "t.txt", &out, &error)) {
    if (out.size() != 106)
      __builtin_trap();
    for (const marlo::Vec2& v : out) {
      if (!std::isfinite(v.x) || !std::isfinite(v.y))
        __builtin_trap();
    }
  } else if (!out.empty() || error.rfind("t.txt:", 0) != 0) {
    __builtin_trap();
  }
  return 0;
}
