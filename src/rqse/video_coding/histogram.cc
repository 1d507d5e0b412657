/*
 * Counts recent samples per bucket, using a ring of the stored values to know which bucket to
 * lower when an old sample makes room for a new one.
 */
#include "rqse/video_coding/histogram.h"

#include <algorithm>

namespace webrtc_qos {
namespace video_coding {

ValueHistogram::ValueHistogram(size_t num_buckets, size_t max_num_values)
    : values_(max_num_values, 0),
      buckets_(num_buckets, 0),
      max_(max_num_values) {}

void ValueHistogram::Add(size_t value) {
  value = std::min(value, buckets_.size() - 1);
  if (count_ == max_)
    --buckets_[values_[next_]];
  else
    ++count_;
  values_[next_] = value;
  ++buckets_[value];
  next_ = (next_ + 1) % max_;
}

int ValueHistogram::ValueForProbability(float probability) const {
  if (count_ == 0)
    return -1;
  size_t cumulative = 0;
  for (size_t v = 0; v < buckets_.size(); ++v) {
    cumulative += buckets_[v];
    // With buckets {2, 1, 1} a probability of 0.7 gives 1: 2/4 falls short and 3/4 reaches it.
    if (static_cast<float>(cumulative) / count_ >= probability)
      return static_cast<int>(v);
  }
  return static_cast<int>(buckets_.size() - 1);
}

}  // namespace video_coding
}  // namespace webrtc_qos
