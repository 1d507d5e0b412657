/*
 * Scales a single-channel 8-bit mask by bilinear interpolation, optionally passing each result
 * through a contrast table filled once in the constructor. A call to resize first refreshes the
 * coordinate table of each axis whose sizes or alignment changed, then gives bands of destination
 * rows to threads. The threads share the tables read-only and write separate rows, so they need no
 * lock. Bands whose thread would not start run on the caller, and all threads are joined before
 * the call returns.
 */
#include "pose/air_mask_resampler.h"

#include <cmath>
#include <system_error>
#include <thread>

#include "pose/air_tables.h"

air_mask_resampler::air_mask_resampler() {
  // Each entry is 255 / (1 + exp(-slope * (v / 255 - centre))), rounded. For v = 100 the exponent
  // is about 1.757, which gives 37.5 and is stored as 38. Centre and slope are read only here, so
  // changing them later would not alter the table.
  for (int v = 0; v < 256; ++v) {
    const float x = static_cast<float>(v) / 255.0f;
    const float s =
        255.0f *
        (1.0f / (1.0f + std::exp((x - curve_centre_) * -curve_slope_)));
    const float r = std::round(s);
    lookup_[v] =
        static_cast<uint8_t>(r < 0.0f ? 0.0f : (r > 255.0f ? 255.0f : r));
  }
}

void air_mask_resampler::buildAxis(std::vector<Entry>& table,
                                   int src,
                                   int dst,
                                   bool corner) {
  table.resize(static_cast<size_t>(dst));
  const float ratio = air_internal::CornerRatio(src, dst);
  for (int i = 0; i < dst; ++i) {
    // An entry names the first source sample, the distance to the second and the second one's
    // share of the blend.
    const air_internal::AxisEntry e =
        corner ? air_internal::CornerEntry(i, src, dst, ratio)
               : air_internal::HalfPixelEntry(i, src, dst);
    table[i] = Entry{e.index, e.step, e.weight};
  }
}

void air_mask_resampler::resize(const uint8_t* src,
                                int srcWidth,
                                int srcHeight,
                                int srcStride,
                                uint8_t* dst,
                                int dstWidth,
                                int dstHeight,
                                int dstStride,
                                int channels,
                                bool cornerAligned,
                                bool useLookup) {
  if (!src || !dst || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 ||
      dstHeight <= 0 || srcStride < srcWidth || dstStride < dstWidth)
    return;
  // Alignment enters the entries of both axes, so a change rebuilds both tables even at equal
  // sizes. The comparisons must run before the members below are overwritten.
  const bool flagChanged = cornerAligned != corner_aligned_;
  if (!tables_valid_ || flagChanged || dstWidth != dst_width_ ||
      srcWidth != src_width_) {
    buildAxis(x_table_, srcWidth, dstWidth, cornerAligned);
    ++x_builds_;
  }
  if (!tables_valid_ || flagChanged || dstHeight != dst_height_ ||
      srcHeight != src_height_) {
    buildAxis(y_table_, srcHeight, dstHeight, cornerAligned);
    ++y_builds_;
  }
  tables_valid_ = true;
  src_width_ = srcWidth;
  src_height_ = srcHeight;
  dst_width_ = dstWidth;
  dst_height_ = dstHeight;
  corner_aligned_ = cornerAligned;
  channels_ = channels;
  // The tables and remembered sizes are already updated here, so a call with another channel count
  // still counts as a build.
  if (channels != 1)
    return;

  // The last band takes the remainder: 21 rows split into 5, 5, 5 and 6. With 3 rows the share is
  // 0, and the last band gets them all.
  const int share = dstHeight / thread_count_;
  std::vector<std::thread> workers;
  std::vector<int> inline_ranges;
  workers.reserve(static_cast<size_t>(thread_count_));
  for (int t = 0; t < thread_count_; ++t) {
    const int begin = t * share;
    const int end = t == thread_count_ - 1 ? dstHeight : (t + 1) * share;
    try {
      // Throws what a real refusal throws, so tests go through the same handler.
      if (fail_starts_ > 0) {
        --fail_starts_;
        throw std::system_error(
            std::make_error_code(std::errc::resource_unavailable_try_again),
            "thread constructor failed");
      }
      // The pointers and the row range are captured by value, because begin and end vanish with
      // each loop turn.
      workers.emplace_back([=, this] {
        resampleRows(src, srcStride, dst, dstWidth, dstStride, begin, end,
                     useLookup);
      });
    } catch (const std::system_error&) {
      // No thread to spare: these rows are done here instead.
      inline_ranges.push_back(t);
    }
  }
  // Runs after the loop, so the threads that did start are already working meanwhile.
  for (int t : inline_ranges) {
    const int begin = t * share;
    const int end = t == thread_count_ - 1 ? dstHeight : (t + 1) * share;
    resampleRows(src, srcStride, dst, dstWidth, dstStride, begin, end,
                 useLookup);
  }
  // Destroying a thread that was not joined would end the program, and the workers still use the
  // caller's buffers until then.
  for (std::thread& worker : workers)
    worker.join();
}

void air_mask_resampler::resampleRows(const uint8_t* src,
                                      int srcStride,
                                      uint8_t* dst,
                                      int dstWidth,
                                      int dstStride,
                                      int rowBegin,
                                      int rowEnd,
                                      bool useLookup) const {
  for (int y = rowBegin; y < rowEnd; ++y) {
    const Entry& ey = y_table_[y];
    const uint8_t* r0 = src + static_cast<size_t>(ey.index) * srcStride;
    const uint8_t* r1 = r0 + static_cast<size_t>(ey.step) * srcStride;
    uint8_t* out = dst + static_cast<size_t>(y) * dstStride;
    for (int x = 0; x < dstWidth; ++x) {
      const Entry& ex = x_table_[x];
      const float p00 = r0[ex.index];
      const float p01 = r0[ex.index + ex.step];
      const float p10 = r1[ex.index];
      const float p11 = r1[ex.index + ex.step];
      const float top = p00 + (p01 - p00) * ex.weight;
      const float bottom = p10 + (p11 - p10) * ex.weight;
      const float v = top + (bottom - top) * ey.weight;
      // The fraction is dropped: 50.5 becomes 50. Clamping comes before the lookup because q
      // indexes a table of 256 entries.
      int q = static_cast<int>(v);
      q = q < 0 ? 0 : (q > 255 ? 255 : q);
      out[x] = useLookup ? lookup_[q] : static_cast<uint8_t>(q);
    }
  }
}
