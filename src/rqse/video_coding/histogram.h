// A histogram of small integer values over the last N samples: values at or
// above the bucket count go into the last bucket.
#ifndef RQSE_VIDEO_CODING_HISTOGRAM_H_
#define RQSE_VIDEO_CODING_HISTOGRAM_H_

#include <cstddef>
#include <vector>

namespace webrtc_qos {
namespace video_coding {

class ValueHistogram {
 public:
  ValueHistogram(size_t num_buckets, size_t max_num_values);
  void Add(size_t value);
  // The smallest value whose cumulative share of the samples reaches
  // `probability`; -1 without samples.
  int ValueForProbability(float probability) const;
  size_t NumValues() const { return values_.size() < max_ ? next_ : max_; }
  const std::vector<size_t>& buckets() const { return buckets_; }

 private:
  std::vector<size_t> values_;
  std::vector<size_t> buckets_;
  size_t max_;
  size_t next_ = 0;
  size_t count_ = 0;
};

}  // namespace video_coding
}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_HISTOGRAM_H_
