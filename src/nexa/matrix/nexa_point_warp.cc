#include "nexa/matrix/nexa_point_warp.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "nexa/nexa_base.h"

namespace {

// Below this a Cholesky pivot counts as zero (single precision's epsilon).
constexpr float kWarpPivotFloor = 1.1920929e-7f;

// Element code of a float pair.
constexpr uint32_t kWarpPairCode = NEXA_CODE(2, 6);

// Above this many points the work block (2n^2 + 9n floats) would pass what
// a 64-bit length can say; such a request is refused like any other.
constexpr int kWarpMaxPoints = 1 << 29;

float WarpClamp(float t) {
  // Written so that a NaN lands on 0: the grid handed to a renderer stays
  // finite whatever the field did.
  if (t > 1.0f)
    return 1.0f;
  if (t >= 0.0f)
    return t;
  return 0.0f;
}

bool WarpGridUsable(const nexa_image* g) {
  return g && g->data && g->code == kWarpPairCode && g->height >= 1 &&
         g->width >= 1 && g->row_length0 >= int64_t(g->width) * 8;
}

bool WarpPointsFinite(const float* p, int n) {
  for (int i = 0; i < 2 * n; ++i) {
    if (!isfinite(p[i]))
      return false;
  }
  return true;
}

float* WarpPoint(const nexa_image* g, int r, int q) {
  return reinterpret_cast<float*>(g->data + r * g->row_length0 + 8 * q);
}

}  // namespace

float nexa_point_warp_exp(float z) {
  if (!(z >= -40.0f))
    z = -40.0f;
  if (z > 0.0f)
    z = 0.0f;
  const int k = static_cast<int>(z * 1.442695f);
  const float r = z - static_cast<float>(k) * 0.6931472f;
  const float r2 = r * r;
  const float r4 = r2 * r2;
  const float p =
      r4 * ((0.00019578093f * r + 0.0014122663f) * r2 +
            (0.008336937f * r + 0.04165989f)) +
      ((0.1666657f * r + 0.5000006f) * r2 + (1.0000001f * r + 1.0f));
  // k is in -57..0, so 2^k is a normal float and the product is exact: the
  // same value as adding k to p's binary exponent.
  const uint32_t bits = static_cast<uint32_t>(k + 127) << 23;
  float scale;
  memcpy(&scale, &bits, sizeof(scale));
  return p * scale;
}

int nexa_point_warp_fit(nexa_image* output,
                        const nexa_image* input,
                        const float* targets,
                        const float* sources,
                        int n,
                        float lambda,
                        float sigma) {
  if (!WarpGridUsable(output) || !WarpGridUsable(input) ||
      input->height < output->height || input->width < output->width || n < 0)
    return NEXA_RET_ERR_PARA;
  const float c = 1.0f / (sigma * sigma);
  if (n > 0) {
    if (!targets || !sources || !isfinite(lambda) || !isfinite(c) ||
        !(c > 0.0f) || !WarpPointsFinite(targets, n) ||
        !WarpPointsFinite(sources, n))
      return NEXA_RET_ERR_PARA;
    if (n > kWarpMaxPoints)
      return NEXA_RET_ERR_MEM;
  }
  const int64_t nn = n;
  float* work = nullptr;
  if (n > 0) {
    work = static_cast<float*>(nexa_malloc((2 * nn * nn + 9 * nn) * 4));
    if (!work)
      return NEXA_RET_ERR_MEM;
  }
  // Work block: kernel matrix, factor, source points, displacements, forward
  // solution, weights and reciprocal pivots.
  float* a = work;
  float* l = a + nn * nn;
  float* s = l + nn * nn;
  float* d = s + 2 * nn;
  float* z = d + 2 * nn;
  float* w = z + 2 * nn;
  float* rinv = w + 2 * nn;

  if (n > 0) {
    memcpy(s, sources, size_t(2 * nn) * sizeof(float));
    for (int i = 0; i < n; ++i) {
      d[2 * i] = targets[2 * i] - sources[2 * i];
      d[2 * i + 1] = targets[2 * i + 1] - sources[2 * i + 1];
    }
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const float dx = s[2 * j] - s[2 * i];
        const float dy = s[2 * j + 1] - s[2 * i + 1];
        a[i * nn + j] = nexa_point_warp_exp(-(dy * dy + dx * dx) * c);
      }
      a[i * nn + i] += lambda;
    }
    bool factored = true;
    for (int f = 0; f < n && factored; ++f) {
      float* lf = l + f * nn;
      for (int i = 0; i < f; ++i) {
        const float* li = l + i * nn;
        float t = a[f * nn + i];
        for (int g = 0; g < i; ++g)
          t -= lf[g] * li[g];
        lf[i] = t * rinv[i];
      }
      float o = a[f * nn + f];
      for (int g = 0; g < f; ++g)
        o -= lf[g] * lf[g];
      // Also stops on a NaN pivot (a ridge that drove the factor to
      // overflow), which would otherwise spread through every weight.
      if (!(o >= kWarpPivotFloor))
        factored = false;
      else
        rinv[f] = 1.0f / sqrtf(o);
    }
    if (factored) {
      for (int i = 0; i < n; ++i) {
        float zx = d[2 * i];
        float zy = d[2 * i + 1];
        for (int j = 0; j < i; ++j) {
          zx -= l[i * nn + j] * z[2 * j];
          zy -= l[i * nn + j] * z[2 * j + 1];
        }
        z[2 * i] = zx * rinv[i];
        z[2 * i + 1] = zy * rinv[i];
      }
      for (int i = n - 1; i >= 0; --i) {
        float wx = z[2 * i];
        float wy = z[2 * i + 1];
        for (int j = i + 1; j < n; ++j) {
          wx -= l[j * nn + i] * w[2 * j];
          wy -= l[j * nn + i] * w[2 * j + 1];
        }
        w[2 * i] = wx * rinv[i];
        w[2 * i + 1] = wy * rinv[i];
      }
    } else {
      memcpy(w, d, size_t(2 * nn) * sizeof(float));
    }
  }

  const int rows = output->height;
  const int columns = output->width;
  for (int r = 0; r < rows; ++r) {
    const bool edge_row = r == 0 || r == rows - 1;
    for (int q = 0; q < columns; ++q) {
      const float* in = WarpPoint(input, r, q);
      const float x = in[0];
      const float y = in[1];
      float vx = 0.0f;
      float vy = 0.0f;
      for (int i = 0; i < n; ++i) {
        const float dx = x - s[2 * i];
        const float dy = y - s[2 * i + 1];
        const float e = nexa_point_warp_exp(-(dy * dy + dx * dx) * c);
        vx += e * w[2 * i];
        vy += e * w[2 * i + 1];
      }
      float* out = WarpPoint(output, r, q);
      out[0] = (q == 0 || q == columns - 1)
                   ? x
                   : WarpClamp((x < 1.0f ? x : 1.0f) + vx);
      out[1] = edge_row ? y : WarpClamp(y + vy);
    }
  }
  nexa_free(work);
  return NEXA_RET_OK;
}
