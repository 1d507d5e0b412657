/*
 * Computes a transposed convolution by splitting the kernel into one sub-kernel per stride phase
 * and the source into tiles of 3x3 pixels. The constructor packs the weights of each phase, first
 * moving them into the Winograd domain when the sub-kernel is square. The resize step checks
 * shapes and sizes one set of scratch buffers per task. Execution sorts the tiles into colours
 * whose output footprints do not overlap, computes chunks of up to 16 tiles in parallel into
 * scratch, and adds them to the output under a lock. Bias and clamp come last, once all colours
 * are summed. Tasks share the geometry fields, which are set before the parallel part and just
 * read inside it.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_conv_winograd_builder.h"
#include "ulmo/backend/cpu/cpu_deconvolution.h"
#include "ulmo/core/convolution_common.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_deconvolution_stride_detail {

constexpr int kTile = 3;  // source pixels per tile side

int divUp(int a, int b) {
  return (a + b - 1) / b;
}

// Tiles whose products run together: the packed tile kernels take 16
// columns, one per tile (Winograd) or nine per tile (plain taps).
constexpr int kChunk = 16;

// Floats of one [ic][oc] matrix packed as the tile products' B.
size_t packedWeightFloats(int ic, int oc) {
  // Output channels round up to whole blocks: 5 inputs and 6 outputs take 8 * 5 = 40 floats.
  return size_t(divUp(oc, 4)) * 4 * ic;
}

// Row-major copy of a builder matrix.
std::vector<float> matrixOf(const Tensor* t) {
  // Copies the values, so a unit can keep its matrix after the builder that made it is gone.
  const float* p = t->host<float>();
  return std::vector<float>(p, p + t->length(0) * t->length(1));
}

}  // namespace cpu_deconvolution_stride_detail

namespace cds = cpu_deconvolution_stride_detail;

// Builds one unit per stride phase. On failure it clears valid_ and returns early; units already
// stored keep their buffers until the destructor releases them.
DeconvolutionWithStride::DeconvolutionWithStride(const Tensor* input,
                                                 const Op* op,
                                                 Backend* backend)
    : CPUDeconvolutionCommon(input, op, backend) {
  if (!valid_)
    return;
  const int kx = common_->kernelX(), ky = common_->kernelY();
  const int sx = common_->strideX(), sy = common_->strideY();
  ic_ = src_count_;
  oc_ = common_->outputCount();
  std::shared_ptr<QuantizedWeights> holder;
  const float* w = nullptr;
  int count = 0;
  ConvolutionCommon::getWeights(mainAsConvolution2D(op), &holder, &w, &count);
  if (!w) {
    valid_ = false;
    return;
  }
  const CoreFunctionTable* core =
      static_cast<CPUBackend*>(backend)->functions();
  // Phases run up to the stride, but a kernel shorter than the stride has no taps in the later
  // ones, hence the minimum.
  for (int y = 0; y < std::min(sy, ky); ++y) {
    for (int x = 0; x < std::min(sx, kx); ++x) {
      ComputeUnit u;
      u.xOffset = x;
      u.yOffset = y;
      // Taps of this phase: a kernel 7 wide with stride 2 gives ceil(7 / 2) = 4 for phase 0 and
      // ceil(6 / 2) = 3 for phase 1.
      u.xUnit = cds::divUp(kx - x, sx);
      u.yUnit = cds::divUp(ky - y, sy);
      // The transform uses the same matrices for rows and columns, so it needs a square
      // sub-kernel. A 6x6 kernel with stride 2 gives four 3x3 units, while 7x3 gives 2x4, 2x3, 1x4
      // and 1x3, which run as plain taps.
      u.winograd = u.xUnit == u.yUnit;
      // Length of the full convolution of 3 source pixels with xUnit taps, 3 + xUnit - 1: a
      // sub-kernel of 3 needs 5 points.
      u.srcUnit = u.xUnit + 2;
      // Number of [ic][oc] matrices to store: one per transformed point, or one per tap for the
      // plain path.
      const int area = u.winograd ? u.srcUnit * u.srcUnit : u.xUnit * u.yUnit;
      u.weight.reset(Tensor::create(
          {area, static_cast<int>(cds::packedWeightFloats(ic_, oc_))},
          kFloat32));
      if (!backend->onAcquireBuffer(u.weight.get(), Static)) {
        UlmoPrint("Not Enought Memory for DeconvolutionWithStride\n");
        // This unit is not in units_ yet, so its tensor is dropped here and the destructor will
        // not see it.
        u.weight.reset();
        valid_ = false;
        return;
      }
      // The sub-kernel: taps (y + i * sy, x + j * sx) of every (ic, oc).
      const int sub = u.xUnit * u.yUnit;
      std::vector<float> k(size_t(sub) * oc_ * ic_);
      for (int c = 0; c < ic_; ++c) {
        for (int o = 0; o < oc_; ++o) {
          // The op's weights are ordered [ic][oc][ky][kx], so each channel pair has its own kernel
          // plane.
          const float* src = w + (int64_t{c} * oc_ + o) * kx * ky;
          for (int i = 0; i < u.yUnit; ++i) {
            for (int j = 0; j < u.xUnit; ++j) {
              // Stored as [tap][ic][oc], which makes each tap a ready matrix. With kx = 7, stride
              // 2 and phase y = 1, x = 0, tap i = 0, j = 2 reads element 1 * 7 + 4 = 11 of the
              // plane.
              k[(size_t(i * u.xUnit + j) * ic_ + c) * oc_ + o] =
                  src[(y + i * sy) * kx + x + j * sx];
            }
          }
        }
      }
      // Per tap or transformed point a [ic][oc] matrix, then packed as the
      // tile products' B: blocks of 4 output channels, ic rows of 4 lanes.
      std::vector<float> plain(size_t(area) * ic_ * oc_);
      if (!u.winograd) {
        // Without a transform each tap's matrix is used as it stands.
        plain = k;
      } else {
        // The source tile is the "unit" of the transform and the sub-kernel
        // its kernel: a full convolution of the two has srcUnit points.
        WinogradTransformBuilder builder(cds::kTile, u.xUnit, false, 0.5f);
        u.A = cds::matrixOf(builder.A().get());
        u.B = cds::matrixOf(builder.B().get());
        const std::vector<float> G = cds::matrixOf(builder.G().get());
        const int a = u.srcUnit, n = u.xUnit;
        const size_t pairs = size_t(oc_) * ic_;
        std::vector<float> gk(size_t(a) * n);
        // Each (ic, oc) pair is a small kernel of its own, transformed separately from the rest.
        // Doing it here means execution pays for the source and destination transforms alone.
        for (size_t pair = 0; pair < pairs; ++pair) {
          // G x K, then (G x K) x G^T.
          for (int r = 0; r < a; ++r) {
            for (int j = 0; j < n; ++j) {
              float s = 0.0f;
              for (int i = 0; i < n; ++i)
                s += G[r * n + i] * k[size_t(i * n + j) * pairs + pair];
              gk[r * n + j] = s;
            }
          }
          for (int r = 0; r < a; ++r) {
            for (int c = 0; c < a; ++c) {
              float s = 0.0f;
              for (int j = 0; j < n; ++j)
                s += gk[r * n + j] * G[c * n + j];
              plain[size_t(r * a + c) * pairs + pair] = s;
            }
          }
        }
      }
      float* dst = u.weight->host<float>();
      const size_t packed = cds::packedWeightFloats(ic_, oc_);
      // Output channels may not fill the last block, so its spare lanes begin as zeros.
      std::memset(dst, 0, sizeof(float) * packed * area);
      for (int point = 0; point < area; ++point) {
        // Packed point by point, so that execution can reach the matrix of point p at weight +
        // packed * p.
        core->packMatMulB(dst + packed * point,
                          plain.data() + size_t(point) * ic_ * oc_, oc_, ic_,
                          false);
      }
      // Ownership of the weight tensor moves into units_; from here on the destructor releases it.
      units_.push_back(std::move(u));
    }
  }
  // Output extent reached by one tile: the third source pixel starts 2 strides after the first,
  // and the kernel's extent follows. Kernel 6 with stride 2 gives 4 + 5 + 1 = 10 columns.
  dst_x_unit_ = 2 * sx + (kx - 1) * common_->dilateX() + 1;
  dst_y_unit_ = 2 * sy + (ky - 1) * common_->dilateY() + 1;
}

DeconvolutionWithStride::~DeconvolutionWithStride() {
  for (ComputeUnit& u : units_) {
    if (u.weight)
      backend()->onReleaseBuffer(u.weight.get(), Static);
  }
}

// Checks the shapes against the packed weights and bias, then sizes the scratch that runChunk
// indexes by task, so it must succeed before the first execution.
ErrorCode DeconvolutionWithStride::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  CPUDeconvolutionBase::onResize(inputs, outputs);
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  if (in->dimensions() != 4 || out->dimensions() != 4 || in->length(1) != ic_ ||
      cds::divUp(out->length(1), 4) * 4 != bias_->length(0) ||
      out->length(0) != in->length(0)) {
    return InputDataError;
  }
  auto* cpu = static_cast<CPUBackend*>(backend());
  threads_ = std::max(1, cpu->threadNumber());
  // Starts at 9, the pixels of one tile, and grows to the largest transform among the units, so
  // one set of buffers serves them all.
  int maxArea = 9;
  for (const ComputeUnit& u : units_)
    maxArea = std::max(maxArea, u.srcUnit * u.srcUnit);
  const size_t ocLanes = size_t(cds::divUp(oc_, 4)) * 4;
  const size_t tileFloats = size_t(dst_x_unit_) * dst_y_unit_ * oc_;
  // The plain path gives every source pixel its own column: 16 tiles of 9 pixels make 144.
  const size_t columns = size_t(cds::kChunk) * 9;
  const size_t gather = columns * ic_;
  const size_t transformed = size_t(maxArea) * ic_ * cds::kChunk;
  // One buffer holds either layout: transformed points with 16 columns each, or the 144 columns of
  // the plain path. The larger one decides.
  const size_t product =
      std::max(size_t(maxArea) * cds::kChunk, columns) * ocLanes;
  const size_t tiles = tileFloats * cds::kChunk;
  const size_t perTask = gather + transformed + product + tiles +
                         size_t(maxArea) * maxArea * (1 + oc_);
  // Tested before any vector is allocated: 2^26 floats, or 256 MiB, is the most one task may take.
  if (perTask > (size_t{1} << 26) ||
      !cpu->reserveScratch(
          int64_t{threads_} * static_cast<int64_t>(perTask) * 4,
          "Deconvolution")) {
    return OutOfMemory;
  }
  // Separate vectors per task let chunks run side by side without sharing scratch.
  source_.assign(threads_, std::vector<float>(gather));
  transformed_.assign(threads_, std::vector<float>(transformed));
  product_.assign(threads_, std::vector<float>(product));
  tile_.assign(threads_, std::vector<float>(tiles));
  mid_.assign(threads_, std::vector<float>(size_t(maxArea) * maxArea));
  res_.assign(threads_, std::vector<float>(size_t(maxArea) * maxArea * oc_));
  return Success;
}

// Multiplies the rows of A, one per input channel, by a packed weight matrix. A advances one float
// per column, C four, because results come out as blocks of 4 output channels.
void DeconvolutionWithStride::product(const float* A,
                                      size_t aStride,
                                      int columns,
                                      const float* B,
                                      float* C,
                                      size_t cStride) const {
  const CoreFunctionTable* core =
      static_cast<CPUBackend*>(backend())->functions();
  // Each output is its products summed in input-channel order whatever the
  // columns around it, so a tile's values do not depend on its neighbours
  // in the chunk (nor on the thread count).
  const size_t parameter[6] = {
      aStride * sizeof(float), size_t(ic_), size_t(oc_),
      cStride * sizeof(float), 0,           0};
  // The kernel takes at most 16 columns, so the rest goes in a shorter call: 3 tiles of 9 pixels
  // give 16 and then 11.
  for (int x = 0; x < columns; x += cds::kChunk) {
    core->packedMatMulRemain(C + int64_t{x} * 4, A + x, B,
                             size_t(std::min(cds::kChunk, columns - x)),
                             parameter, nullptr, nullptr);
  }
}

// Computes up to 16 tiles into tile_[task], leaving the output tensor alone; the caller adds the
// result. It reads iw_, ih_, batch_, w_unit_ and h_unit_, so onExecute has to set them beforehand.
// Two concurrent calls must not use the same task index.
void DeconvolutionWithStride::runChunk(int task,
                                       const int* tiles,
                                       int count,
                                       const float* src) {
  const int sx = common_->strideX(), sy = common_->strideY();
  const int64_t plane = int64_t{iw_} * ih_;
  // Blocks lie outside the batch, as [block][batch][y][x][4], so moving on by four channels skips
  // the planes of all batch entries.
  const int64_t blockStride = plane * batch_ * 4;
  const int columns = cds::kChunk * 9;  // stride of the gathered rows
  const int64_t ocLanes = int64_t{cds::divUp(oc_, 4)} * 4;
  const size_t packed = cds::packedWeightFloats(ic_, oc_);
  // Gather the 3x3 pixels of every tile, one row per input channel and one
  // column per (tile, pixel); pixels outside read zero.
  float* s = source_[task].data();
  for (int q = 0; q < count; ++q) {
    // Tiles are numbered across columns, then rows, then batch entries. With 3 columns and 2 rows,
    // tile 8 is column 2, row 0 of batch entry 1.
    const int tile = tiles[q];
    const int col = tile % w_unit_, row = (tile / w_unit_) % h_unit_;
    const int n = tile / w_unit_ / h_unit_;
    for (int i = 0; i < cds::kTile; ++i) {
      for (int j = 0; j < cds::kTile; ++j) {
        const int y = row * cds::kTile + i, x = col * cds::kTile + j;
        float* d = s + q * 9 + i * cds::kTile + j;
        // Tiles at the right and bottom edges can reach past the source: a width of 7 needs three
        // tiles, the last with a single real column. Zeros there contribute nothing to the sums.
        if (y >= ih_ || x >= iw_) {
          for (int c = 0; c < ic_; ++c)
            d[int64_t{c} * columns] = 0.0f;
          continue;
        }
        const float* p = src + (n * plane + int64_t{y} * iw_ + x) * 4;
        // Unpacks channel c from lane c % 4 of block c / 4 into its own row.
        for (int c = 0; c < ic_; ++c)
          d[int64_t{c} * columns] = p[(c / 4) * blockStride + c % 4];
      }
    }
  }
  float* tileBase = tile_[task].data();
  const int64_t tileFloats = int64_t{dst_x_unit_} * dst_y_unit_ * oc_;
  // Scratch still holds the previous chunk, and all the units add into it, so it is cleared once
  // before the first unit.
  std::memset(tileBase, 0, sizeof(float) * tileFloats * count);
  float* prod = product_[task].data();
  // Adds output channel lanes `v` (lane stride 4, block stride `vBlock`) at
  // (y, x) of tile q.
  auto addAt = [&](int q, int y, int x, const float* v, int64_t vBlock) {
    float* d = tileBase + q * tileFloats + (int64_t{y} * dst_x_unit_ + x) * oc_;
    for (int o = 0; o < oc_; ++o)
      d[o] += v[(o / 4) * vBlock + o % 4];
  };
  for (const ComputeUnit& u : units_) {
    const float* weight = u.weight->host<float>();
    // Plain path: one matrix product per tap over all gathered pixels, then each result is added
    // where that tap puts that pixel.
    if (!u.winograd) {
      for (int i = 0; i < u.yUnit; ++i) {
        for (int j = 0; j < u.xUnit; ++j) {
          product(s, columns, count * 9, weight + packed * (i * u.xUnit + j),
                  prod, size_t(columns) * 4);
          for (int q = 0; q < count; ++q) {
            for (int dy = 0; dy < cds::kTile; ++dy) {
              for (int dx = 0; dx < cds::kTile; ++dx) {
                // Moving by a source pixel or by a tap of the same phase both shift the output by
                // one stride, so the indices add up: dy = 2, i = 1, stride 2 and offset 1 land on
                // row 7.
                addAt(q, (dy + i) * sy + u.yOffset, (dx + j) * sx + u.xOffset,
                      prod + (q * 9 + dy * cds::kTile + dx) * 4,
                      int64_t{columns} * 4);
              }
            }
          }
        }
      }
      continue;
    }
    // Source transform A S A^T per tile and channel (A is srcUnit x 3),
    // stored per point as rows of input channels, one column per tile.
    const int a = u.srcUnit;
    float* ts = transformed_[task].data();
    float* left = mid_[task].data();  // a x 3 <= a x a floats
    for (int q = 0; q < count; ++q) {
      for (int c = 0; c < ic_; ++c) {
        const float* sc = s + int64_t{c} * columns + q * 9;
        // First half, A x S: each of the tile's 3 columns grows from 3 values to a.
        for (int r = 0; r < a; ++r) {
          for (int j = 0; j < cds::kTile; ++j) {
            float v = 0.0f;
            for (int i = 0; i < cds::kTile; ++i)
              v += u.A[r * cds::kTile + i] * sc[i * cds::kTile + j];
            left[r * cds::kTile + j] = v;
          }
        }
        // Second half, times A^T, which widens the rows from 3 to a as well. The result is spread
        // out by point because each point has its own weight matrix.
        for (int r = 0; r < a; ++r) {
          for (int w = 0; w < a; ++w) {
            float v = 0.0f;
            for (int j = 0; j < cds::kTile; ++j)
              v += left[r * cds::kTile + j] * u.A[w * cds::kTile + j];
            ts[(int64_t{r * a + w} * ic_ + c) * cds::kChunk + q] = v;
          }
        }
      }
    }
    const int64_t pointFloats = ocLanes * cds::kChunk;
    // A 3x3 sub-kernel has 25 points, so a tile costs 25 matrix columns here against 9 taps * 9
    // pixels = 81 on the plain path.
    for (int p = 0; p < a * a; ++p) {
      product(ts + int64_t{p} * ic_ * cds::kChunk, cds::kChunk, count,
              weight + packed * p, prod + p * pointFloats,
              size_t(cds::kChunk) * 4);
    }
    // Destination transform B P B^T per tile and output channel, four
    // channels (one block of the products) at a time; each channel's sums
    // keep their order.
    float* mid = left;  // a x a x 4 <= a^4 floats
    float* res = res_[task].data();
    const int blocks = cds::divUp(oc_, 4);
    for (int q = 0; q < count; ++q) {
      for (int b = 0; b < blocks; ++b) {
        // Start of block b, column q in the first point; the same place in the next point is
        // pointFloats further on.
        const float* pb = prod + b * cds::kChunk * 4 + q * 4;
        // First half, B x P, on all four lanes at once. Spare lanes of the last block are carried
        // along and dropped when res is written.
        for (int r = 0; r < a; ++r) {
          for (int w = 0; w < a; ++w) {
            float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int i = 0; i < a; ++i) {
              const float f = u.B[r * a + i];
              const float* x = pb + (i * a + w) * pointFloats;
              for (int lane = 0; lane < 4; ++lane)
                v[lane] += f * x[lane];
            }
            for (int lane = 0; lane < 4; ++lane)
              mid[(r * a + w) * 4 + lane] = v[lane];
          }
        }
        // Real channels in this block: with 6 output channels, block 1 has 2. Writing four would
        // spill into the next point's channels.
        const int lanes = std::min(4, oc_ - 4 * b);
        for (int r = 0; r < a; ++r) {
          for (int w = 0; w < a; ++w) {
            float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int i = 0; i < a; ++i) {
              const float f = u.B[w * a + i];
              const float* x = mid + (r * a + i) * 4;
              for (int lane = 0; lane < 4; ++lane)
                v[lane] += x[lane] * f;
            }
            for (int lane = 0; lane < lanes; ++lane)
              res[(r * a + w) * oc_ + 4 * b + lane] = v[lane];
          }
        }
      }
      // The a x a results lie one stride apart, shifted by the phase: with a = 5, stride 2 and
      // offset 1 they fill columns 1, 3, 5, 7 and 9. The other phases fill the gaps.
      for (int fy = 0; fy < a; ++fy) {
        for (int fx = 0; fx < a; ++fx) {
          float* d = tileBase + q * tileFloats +
                     (int64_t{fy * sy + u.yOffset} * dst_x_unit_ + fx * sx +
                      u.xOffset) *
                         oc_;
          const float* v = res + (fy * a + fx) * oc_;
          for (int o = 0; o < oc_; ++o)
            d[o] += v[o];
        }
      }
    }
  }
}

// Clears the output, adds the tiles colour by colour, then applies bias and clamp. The geometry
// fields are written before any task starts, as runChunk reads them from all tasks.
ErrorCode DeconvolutionWithStride::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  Tensor* out = outputs[0];
  const int sx = common_->strideX(), sy = common_->strideY();
  iw_ = in->length(3);
  ih_ = in->length(2);
  batch_ = in->length(0);
  const int ow = out->length(3), oh = out->length(2);
  w_unit_ = cds::divUp(iw_, cds::kTile);
  h_unit_ = cds::divUp(ih_, cds::kTile);
  const int total = w_unit_ * h_unit_ * batch_;
  float* dst = out->host<float>();
  const int ocC4 = cds::divUp(oc_, 4);
  const int64_t outPlane = int64_t{ow} * oh;
  const int64_t blockStride = outPlane * batch_ * 4;
  // Tiles are added onto the output, so it starts from zero; with no tiles at all, bias and clamp
  // act on plain zeros.
  std::memset(dst, 0, sizeof(float) * blockStride * ocC4);
  const float* src = in->host<float>();
  const int64_t tileFloats = int64_t{dst_x_unit_} * dst_y_unit_ * oc_;
  // Tiles of one colour never overlap, and colours run one after another:
  // every output pixel takes its sums in the same order at any thread count.
  const int mx = cds::divUp(dst_x_unit_, cds::kTile * sx);
  // How many tile steps one footprint covers. With stride 2 and kernel 6 a footprint is 10 rows
  // and a step 6, so this is 2, and tiles of one colour start 12 rows apart.
  const int my = cds::divUp(dst_y_unit_, cds::kTile * sy);
  std::vector<int> tiles;
  for (int colour = 0; colour < mx * my && total > 0; ++colour) {
    const int cx = colour % mx, cy = colour / mx;
    tiles.clear();
    // The batch entry plays no part in the colour: tiles at the same place in different entries
    // write to different planes.
    for (int tile = 0; tile < total; ++tile) {
      if ((tile % w_unit_) % mx == cx &&
          ((tile / w_unit_) % h_unit_) % my == cy)
        tiles.push_back(tile);
    }
    const int chunks = cds::divUp(static_cast<int>(tiles.size()), cds::kChunk);
    // No more tasks than chunks, and at most threads_, the number of scratch sets there are.
    const int tasks = std::min(threads_, chunks);
    platform::ParallelFor(tasks, [&](size_t task) {
      // Task numbers step through the chunks as t, t + tasks and so on, so a task index is used by
      // one caller at a time and its scratch is not shared.
      for (int k = static_cast<int>(task); k < chunks; k += tasks) {
        const int first = k * cds::kChunk;
        const int count =
            std::min(cds::kChunk, static_cast<int>(tiles.size()) - first);
        runChunk(static_cast<int>(task), tiles.data() + first, count, src);
        // Taken after runChunk, so the costly part stays parallel and only the adding waits. The
        // order in which chunks get the lock does not change the values, since tiles of one colour
        // touch different pixels.
        std::lock_guard<std::mutex> lock(mutex_);
        for (int q = 0; q < count; ++q) {
          const int tile = tiles[first + q];
          const int col = tile % w_unit_, row = (tile / w_unit_) % h_unit_;
          const int n = tile / w_unit_ / h_unit_;
          // Place of the tile in the output, negative where padding crops it: the first tile with
          // pad 2 starts at -2, so the loops below begin at its third column and row. They also
          // stop at the far edge of the output.
          const int x0 = col * cds::kTile * sx - pad_x_;
          const int y0 = row * cds::kTile * sy - pad_y_;
          const float* t = tile_[task].data() + q * tileFloats;
          for (int i = std::max(0, -y0); i < dst_y_unit_ && y0 + i < oh; ++i) {
            for (int j = std::max(0, -x0); j < dst_x_unit_ && x0 + j < ow;
                 ++j) {
              const float* v = t + (int64_t{i} * dst_x_unit_ + j) * oc_;
              float* d =
                  dst + (n * outPlane + int64_t{y0 + i} * ow + x0 + j) * 4;
              for (int b = 0; b < ocC4; ++b) {
                // Keeps the spare lanes of the last block untouched, at the zeros set above.
                const int lanes = std::min(4, oc_ - 4 * b);
                for (int lane = 0; lane < lanes; ++lane)
                  d[b * blockStride + lane] += v[4 * b + lane];
              }
            }
          }
        }
      }
    });
  }
  const CoreFunctionTable* core =
      static_cast<CPUBackend*>(backend())->functions();
  // One call covers a channel block across the whole batch. It has to follow the last colour,
  // because clamping before all tiles are added would alter the sums.
  for (int b = 0; b < ocC4; ++b) {
    float* block = dst + b * blockStride;
    core->addBiasAndClamp(block, block, bias_->host<float>() + 4 * b,
                          size_t(outPlane) * batch_, 0, 0, 1, post_.data());
  }
  return Success;
}

}  // namespace Ulmo
