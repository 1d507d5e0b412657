// The effects engine from an application: a default configuration (the
// engine makes its own GL context and finds its resources beside
// libtavo.so), a lookup table that swaps red and blue, and one picture
// processed in place.
//
//   effects_example --check   # exit 0 when a red patch came out blue
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "api/effects/marlo_engine.h"
#include "api/pusher/tavo_geometry.h"
#include "api/pusher/tavo_sample_buffer.h"

namespace {

// 8 × 8 tiles of 64 × 64: tile = blue level, x = red, y = green; each
// entry holds the colour with red and blue exchanged.
bool WriteSwapTable(const std::string& path) {
  TavoImage table;
  table.width = table.height = 512;
  table.rgba.resize(512 * 512 * 4);
  for (int b = 0; b < 64; ++b) {
    for (int g = 0; g < 64; ++g) {
      for (int r = 0; r < 64; ++r) {
        uint8_t* p =
            &table.rgba[(((b / 8) * 64 + g) * 512 + (b % 8) * 64 + r) * 4];
        p[0] = static_cast<uint8_t>((b * 255 + 31) / 63);
        p[1] = static_cast<uint8_t>((g * 255 + 31) / 63);
        p[2] = static_cast<uint8_t>((r * 255 + 31) / 63);
        p[3] = 255;
      }
    }
  }
  return table.writePNG(path);
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc > 1 && strcmp(argv[1], "--check") == 0;
  const char* tmp = getenv("TMPDIR");
  const std::string table =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/effects_example_swap.png";
  if (!WriteSwapTable(table)) {
    fprintf(stderr, "cannot write %s\n", table.c_str());
    return 1;
  }

  auto fx = MarloEngine::initWithConfigInfo(
      std::make_shared<MarloEngineConfigInfo>());
  fx->setMarloBeautyType(kMarloBeautyTypeLUT, true);
  fx->setLutImagePath(table);
  fx->setMarloBeautyParams(kMarloBeautyParamLUT, 1.0f);

  // A grey picture with a red patch in its middle.
  auto picture = TavoPixelBuffer::create(64, 64, TavoPixelBuffer::kBGRA);
  for (int y = 0; y < 64; ++y) {
    uint8_t* row = picture->baseAddress() + y * picture->bytesPerRow();
    for (int x = 0; x < 64; ++x) {
      const bool patch = x >= 16 && x < 48 && y >= 16 && y < 48;
      row[x * 4 + 0] = patch ? 0 : 128;    // B
      row[x * 4 + 1] = patch ? 0 : 128;    // G
      row[x * 4 + 2] = patch ? 255 : 128;  // R
      row[x * 4 + 3] = 255;
    }
  }
  MEPixelBufferData frame;
  frame.bufferIn = frame.bufferOut = picture;
  const int code = fx->processPixelBuffer(&frame);
  const uint8_t* centre =
      picture->baseAddress() + 32 * picture->bytesPerRow() + 32 * 4;
  printf("MarloEngine %s: code %d, patch BGR %d %d %d\n",
         MarloEngine::getVersion().c_str(), code, centre[0], centre[1],
         centre[2]);
  fx->destroyEngine();
  remove(table.c_str());
  if (!check)
    return 0;
  // Blue now, within the table's rounding.
  return code == kMarloResultOk && centre[0] >= 250 && centre[2] <= 5 ? 0 : 1;
}
