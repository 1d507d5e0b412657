// Joins decoded audio that follows concealment directly: one more
// concealment period is generated, the lag at which the new data best
// continues it is searched at 4 kHz, and the two are cross-faded.
#ifndef RQSE_NETEQ_MERGE_H_
#define RQSE_NETEQ_MERGE_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "rqse/neteq/audio_multi_vector.h"

namespace webrtc_qos {

class Expand;
class SyncBuffer;

class Merge {
 public:
  // Never more future samples than this are borrowed from the sync buffer
  // (210 samples at 8 kHz scaled to the highest rate).
  static constexpr size_t kMaxOldLength = 1260;

  Merge(int fs_hz,
        size_t num_channels,
        Expand* expand,
        SyncBuffer* sync_buffer);
  virtual ~Merge();
  Merge(const Merge&) = delete;
  Merge& operator=(const Merge&) = delete;

  // Merges `input_length` interleaved samples into `output` (empty on
  // entry); the part that overlaps the sync buffer's future replaces it
  // there. Returns the samples per channel added beyond those borrowed.
  virtual size_t Process(int16_t* input,
                         size_t input_length,
                         int16_t* mute_factors,
                         AudioMultiVector* output);
  virtual size_t RequiredFutureSamples();

  // The last best correlation index (for tests).
  size_t last_best_index() const { return last_best_index_; }

 private:
  static constexpr size_t kExpandDownsampLength = 100;
  static constexpr size_t kInputDownsampLength = 40;
  static constexpr size_t kMaxCorrelationLength = 60;

  size_t GetExpandedSignal(size_t* old_length, size_t* expand_period);
  int16_t SignalScaling(const int16_t* input,
                        size_t input_length,
                        const int16_t* expanded) const;
  void Downsample(const int16_t* input,
                  size_t input_length,
                  const int16_t* expanded,
                  size_t expanded_length);
  size_t CorrelateAndPeakSearch(size_t start_position,
                                size_t input_length,
                                size_t expand_period) const;

  const int fs_hz_;
  const size_t num_channels_;
  const int fs_mult_;
  const size_t timestamps_per_call_;
  Expand* const expand_;
  SyncBuffer* const sync_buffer_;
  int16_t expanded_downsampled_[kExpandDownsampLength] = {};
  int16_t input_downsampled_[kInputDownsampLength] = {};
  AudioMultiVector expanded_;
  std::vector<int16_t> temp_data_;
  size_t last_best_index_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_MERGE_H_
