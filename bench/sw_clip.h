// The camera-like clip of the software-encoder benchmarks and the picture
// comparisons they share: ffmpeg makes a zooming fractal with sensor noise
// (fine detail and steady motion everywhere, which no camera clip installed
// here offers), held in memory as I420 pictures.
#ifndef BENCH_SW_CLIP_H_
#define BENCH_SW_CLIP_H_

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace bench_sw_clip {

// Reads a whole picture of picture->size() bytes from `f`; false at the end.
inline bool ReadPicture(FILE* f, std::vector<uint8_t>* picture) {
  size_t got = 0;
  while (got < picture->size()) {
    const size_t n = fread(picture->data() + got, 1, picture->size() - got, f);
    if (n == 0)
      return false;
    got += n;
  }
  return true;
}

// `frames` I420 pictures of w x h; empty when ffmpeg fails.
inline std::vector<std::vector<uint8_t>> MakeClip(int w,
                                                  int h,
                                                  int fps,
                                                  int frames) {
  std::vector<std::vector<uint8_t>> pictures;
  const std::string cmd =
      "ffmpeg -nostdin -v error -f lavfi -i 'mandelbrot=size=" +
      std::to_string(w) + "x" + std::to_string(h) +
      ":rate=" + std::to_string(fps) +
      ",noise=alls=6:allf=t,format=yuv420p' -frames:v " +
      std::to_string(frames) + " -f rawvideo -pix_fmt yuv420p pipe:1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p)
    return pictures;
  const size_t bytes =
      static_cast<size_t>(w) * h +
      2 * static_cast<size_t>((w + 1) / 2) * static_cast<size_t>((h + 1) / 2);
  for (;;) {
    std::vector<uint8_t> picture(bytes);
    if (!ReadPicture(p, &picture))
      break;
    pictures.push_back(std::move(picture));
  }
  pclose(p);
  if (static_cast<int>(pictures.size()) != frames)
    pictures.clear();
  return pictures;
}

// Sum of the 8x8-window SSIMs of luma rows [first_row, h) of a and b (both
// w wide), adding the windows to *windows.
inline double Ssim8x8(const uint8_t* a,
                      const uint8_t* b,
                      int w,
                      int h,
                      int first_row,
                      int64_t* windows) {
  double ssim = 0;
  for (int r = first_row; r + 8 <= h; r += 8) {
    for (int c = 0; c + 8 <= w; c += 8) {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i) {
          const double va = a[(r + j) * w + c + i];
          const double vb = b[(r + j) * w + c + i];
          sa += va;
          sb += vb;
          saa += va * va;
          sbb += vb * vb;
          sab += va * vb;
        }
      }
      const double ma = sa / 64, mb = sb / 64;
      const double cov = sab / 64 - ma * mb;
      const double var_a = saa / 64 - ma * ma, var_b = sbb / 64 - mb * mb;
      ssim += ((2 * ma * mb + 6.5025) * (2 * cov + 58.5225)) /
              ((ma * ma + mb * mb + 6.5025) * (var_a + var_b + 58.5225));
      ++*windows;
    }
  }
  return ssim;
}

// Squared error summed over n samples.
inline double SquaredError(const uint8_t* a, const uint8_t* b, size_t n) {
  double sse = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = a[i] - b[i];
    sse += d * d;
  }
  return sse;
}

}  // namespace bench_sw_clip

#endif  // BENCH_SW_CLIP_H_
