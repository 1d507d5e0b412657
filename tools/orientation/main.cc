// tavo-orientation: tells how a picture of the synthetic camera was turned,
// from its orientation marker, so that scripts can check a snapshot or a
// decoded frame of a recording with the same reader the tests use.
//
//   ffmpeg -i snapshot.png -pix_fmt gray -f rawvideo snapshot.gray
//   tavo-orientation WIDTH HEIGHT snapshot.gray
//
// Prints "turns=N mirrored=0|1" (upright is "turns=0 mirrored=0") and exits
// 0, or prints "no marker" and exits 1; 2 for bad usage.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/capture/synthetic_picture.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: tavo-orientation WIDTH HEIGHT FILE.gray\n");
    return 2;
  }
  const int width = atoi(argv[1]);
  const int height = atoi(argv[2]);
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192) {
    fprintf(stderr, "tavo-orientation: bad size %sx%s\n", argv[1], argv[2]);
    return 2;
  }
  FILE* f = fopen(argv[3], "rb");
  if (!f) {
    fprintf(stderr, "tavo-orientation: cannot read %s\n", argv[3]);
    return 2;
  }
  std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
  const size_t got = fread(luma.data(), 1, luma.size(), f);
  fclose(f);
  if (got != luma.size()) {
    fprintf(stderr, "tavo-orientation: %s holds %zu bytes, not %zu\n", argv[3],
            got, luma.size());
    return 2;
  }
  int turns = 0;
  bool mirrored = false;
  if (!platform::ReadSyntheticPictureOrientation(luma.data(), width, width,
                                                 height, &turns, &mirrored)) {
    printf("no marker\n");
    return 1;
  }
  printf("turns=%d mirrored=%d\n", turns, mirrored ? 1 : 0);
  return 0;
}
