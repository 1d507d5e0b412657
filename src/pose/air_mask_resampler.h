// Brings the low-resolution segmentation mask up to frame resolution:
// bilinear resizing of an 8-bit single-channel image, destination rows split
// over 4 threads started and joined inside each call, coordinate tables kept
// while the sizes stay the same, and an optional sigmoid lookup table that
// sharpens the soft mask edge around 48 % grey.
//
// One resampler serves one call at a time (its tables are rebuilt in place).
#ifndef POSE_AIR_MASK_RESAMPLER_H_
#define POSE_AIR_MASK_RESAMPLER_H_

#include <cstdint>
#include <vector>

class air_mask_resampler {
 public:
  air_mask_resampler();

  // Strides are row lengths in bytes. Only channels == 1 is resampled; for
  // any other value, and for null buffers, non-positive sizes or strides
  // shorter than a row, the destination is left as it is. A worker that
  // cannot be started has its rows resampled on the calling thread.
  void resize(const uint8_t* src,
              int srcWidth,
              int srcHeight,
              int srcStride,
              uint8_t* dst,
              int dstWidth,
              int dstHeight,
              int dstStride,
              int channels,
              bool cornerAligned,
              bool useLookup);

  const uint8_t* lookupTable() const { return lookup_; }

  // For tests: how often each axis's tables were built, and a number of
  // coming thread starts to fail as if the system refused them.
  int xTableBuilds() const { return x_builds_; }
  int yTableBuilds() const { return y_builds_; }
  void failThreadStartsForTesting(int count) { fail_starts_ = count; }

 private:
  struct Entry {
    int index;
    int step;
    float weight;
  };
  void buildAxis(std::vector<Entry>& table, int src, int dst, bool corner);
  void resampleRows(const uint8_t* src,
                    int srcStride,
                    uint8_t* dst,
                    int dstWidth,
                    int dstStride,
                    int rowBegin,
                    int rowEnd,
                    bool useLookup) const;

  bool corner_aligned_ = false;
  int thread_count_ = 4;
  float curve_centre_ = 0.48f;
  float curve_slope_ = 20.0f;
  uint8_t lookup_[256];
  std::vector<Entry> x_table_;
  std::vector<Entry> y_table_;
  int src_width_ = 0;
  int src_height_ = 0;
  int dst_width_ = 0;
  int dst_height_ = 0;
  int channels_ = 0;
  bool tables_valid_ = false;
  int x_builds_ = 0;
  int y_builds_ = 0;
  int fail_starts_ = 0;
};

#endif  // POSE_AIR_MASK_RESAMPLER_H_
