// One fixed percentile of a multiset of int64 samples, kept up to date in
// constant time per change (plus the set's own logarithmic insert and
// erase). Not thread-safe: the owner serialises calls.
//
//   PercentileFilter p90(0.9f);
//   p90.Insert(rtt_ms);
//   int64_t spread = p90.GetPercentileValue();
#ifndef RQSE_UTILITY_PERCENTILE_FILTER_H_
#define RQSE_UTILITY_PERCENTILE_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <set>

namespace webrtc_qos {

class PercentileFilter {
 public:
  // `percentile` in 0..1.
  explicit PercentileFilter(float percentile);

  // Equal samples keep their insertion order.
  void Insert(int64_t value);
  // Removes one sample equal to `value`; false when there is none.
  bool Erase(int64_t value);
  // The sample at the percentile, 0 while empty.
  int64_t GetPercentileValue() const;
  size_t size() const { return set_.size(); }

 private:
  void UpdatePercentileIterator();

  const float percentile_;
  std::multiset<int64_t> set_;
  std::multiset<int64_t>::iterator percentile_it_;
  int64_t percentile_index_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_UTILITY_PERCENTILE_FILTER_H_
