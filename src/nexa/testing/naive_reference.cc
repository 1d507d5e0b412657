/*
 * Evaluates convolution, pooling and bilinear sampling one output value at a time in double
 * precision, as plain reference results. The convolution and pooling size their output first, then
 * walk every window tap and drop those that fall outside the input. The sampler uses the same
 * bounds test but reads an outside neighbour as zero. Nothing is kept between calls, and the
 * inputs are not modified.
 */
#include "nexa/testing/naive_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nexa_test {

namespace {

// The dilated kernel must fit in the padded input, since integer division matches the floor only
// for a non-negative numerator. With n=7, k=3, s=2, p=1, d=1 this is 6 / 2 + 1 = 4.
int OutExtent(int n, int k, int s, int p, int d) {
  return (n + 2 * p - d * (k - 1) - 1) / s + 1;
}

bool Inside(const Planes& in, int y, int x) {
  return y >= 0 && y < in.height && x >= 0 && x < in.width;
}

}  // namespace

Planes Conv2d(const Planes& in,
              const std::vector<double>& weights,
              const std::vector<double>& bias,
              const ConvShape& s) {
  Planes out;
  out.channels = s.out_channels;
  out.height =
      OutExtent(in.height, s.kernel_h, s.stride_y, s.pad_y, s.dilation_y);
  out.width =
      OutExtent(in.width, s.kernel_w, s.stride_x, s.pad_x, s.dilation_x);
  out.v.assign(static_cast<size_t>(out.channels) * out.height * out.width, 0);
  // The group count must divide both channel counts, and out_per_group must not be zero because it
  // is a divisor below.
  int in_per_group = in.channels / s.groups;
  int out_per_group = s.out_channels / s.groups;
  for (int o = 0; o < s.out_channels; ++o) {
    int group = o / out_per_group;
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        double sum = bias.empty() ? 0.0 : bias[o];
        for (int i = 0; i < in_per_group; ++i) {
          int c = group * in_per_group + i;
          for (int ky = 0; ky < s.kernel_h; ++ky) {
            for (int kx = 0; kx < s.kernel_w; ++kx) {
              int iy = y * s.stride_y - s.pad_y + ky * s.dilation_y;
              int ix = x * s.stride_x - s.pad_x + kx * s.dilation_x;
              if (!Inside(in, iy, ix))
                continue;
              // The weight index uses the group-local i, while the input is read at the absolute
              // channel c. With 4 inputs, 8 outputs and 2 groups, output 5 is in group 1 and reads
              // channels 2 and 3 with weight planes 10 and 11.
              size_t w =
                  ((static_cast<size_t>(o) * in_per_group + i) * s.kernel_h +
                   ky) *
                      s.kernel_w +
                  kx;
              sum += in.at(c, iy, ix) * weights[w];
            }
          }
        }
        out.at(o, y, x) = sum;
      }
    }
  }
  return out;
}

Planes Pool2d(const Planes& in,
              PoolKind kind,
              int kernel,
              int stride,
              int pad) {
  Planes out;
  out.channels = in.channels;
  out.height = OutExtent(in.height, kernel, stride, pad, 1);
  out.width = OutExtent(in.width, kernel, stride, pad, 1);
  out.v.assign(static_cast<size_t>(out.channels) * out.height * out.width, 0);
  for (int c = 0; c < in.channels; ++c) {
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        double best = -std::numeric_limits<double>::infinity();
        double sum = 0;
        int taps = 0;
        for (int ky = 0; ky < kernel; ++ky) {
          for (int kx = 0; kx < kernel; ++kx) {
            int iy = y * stride - pad + ky;
            int ix = x * stride - pad + kx;
            if (!Inside(in, iy, ix))
              continue;
            best = std::max(best, in.at(c, iy, ix));
            sum += in.at(c, iy, ix);
            ++taps;
          }
        }
        // A window with no tap inside the input gives negative infinity for the maximum and 0 for
        // the average.
        out.at(c, y, x) = kind == PoolKind::kMax ? best
                          : taps                 ? sum / taps
                                                 : 0.0;
      }
    }
  }
  return out;
}

double BilinearSample(const Planes& in, int c, double x, double y) {
  // Floor, not a cast, keeps the weights right below zero: x = -0.25 gives x0 = -1 and ax = 0.75,
  // so column 0 gets weight 0.75.
  double fx = std::floor(x);
  double fy = std::floor(y);
  double ax = x - fx;
  double ay = y - fy;
  int x0 = static_cast<int>(fx);
  int y0 = static_cast<int>(fy);
  auto value = [&](int yy, int xx) {
    return Inside(in, yy, xx) ? in.at(c, yy, xx) : 0.0;
  };
  return (1 - ay) * ((1 - ax) * value(y0, x0) + ax * value(y0, x0 + 1)) +
         ay * ((1 - ax) * value(y0 + 1, x0) + ax * value(y0 + 1, x0 + 1));
}

}  // namespace nexa_test
