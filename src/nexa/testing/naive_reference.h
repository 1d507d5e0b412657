// Double-precision references written from the mathematical definitions
// (a convolution as a sum over taps, pooling over windows, bilinear sampling
// with floor), not from the library's loop structure, so that a shared
// misreading of the loops cannot make both agree.
//
// Planar data: value (c, y, x) at (c * height + y) * width + x.
#ifndef NEXA_TESTING_NAIVE_REFERENCE_H_
#define NEXA_TESTING_NAIVE_REFERENCE_H_

#include <stddef.h>

#include <vector>

namespace nexa_test {

struct Planes {
  int channels = 0;
  int height = 0;
  int width = 0;
  std::vector<double> v;  // channels * height * width

  double at(int c, int y, int x) const {
    return v[(static_cast<size_t>(c) * height + y) * width + x];
  }
  double& at(int c, int y, int x) {
    return v[(static_cast<size_t>(c) * height + y) * width + x];
  }
};

struct ConvShape {
  int out_channels = 1;
  int kernel_w = 1;
  int kernel_h = 1;
  int stride_x = 1;
  int stride_y = 1;
  int pad_x = 0;
  int pad_y = 0;
  int dilation_x = 1;
  int dilation_y = 1;
  int groups = 1;
};

// out(o, y, x) = bias[o] + sum over the group's input channels i and taps
// (ky, kx) of in(i, y*sy - py + ky*dy, x*sx - px + kx*dx) * w[o][i'][ky][kx],
// taps outside the input counting as zero. Weights [out][in/groups][kh][kw];
// `bias` empty for none. Output extent floor((n + 2p - d(k-1) - 1) / s) + 1.
Planes Conv2d(const Planes& in,
              const std::vector<double>& weights,
              const std::vector<double>& bias,
              const ConvShape& shape);

enum class PoolKind { kMax, kAverage };

// Windows of kernel x kernel at stride, padded by `pad` on every side;
// averages divide by the taps inside the input, maxima ignore the padding.
Planes Pool2d(const Planes& in, PoolKind kind, int kernel, int stride, int pad);

// Bilinear sample of channel c at the real position (x, y) (pixel centres
// at integers): the four neighbours floor(x), floor(x) + 1, ... weighted by
// the distances, neighbours outside the plane counting as zero.
double BilinearSample(const Planes& in, int c, double x, double y);

}  // namespace nexa_test

#endif  // NEXA_TESTING_NAIVE_REFERENCE_H_
