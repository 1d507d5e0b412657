/*
 * Tracks the percentile sample by iterator and rank in a sorted multiset; a change first corrects
 * the rank, then walks the iterator to the new target.
 */
#include "rqse/utility/percentile_filter.h"

#include <iterator>

namespace webrtc_qos {

PercentileFilter::PercentileFilter(float percentile)
    : percentile_(percentile), percentile_it_(set_.begin()) {}

void PercentileFilter::Insert(int64_t value) {
  set_.insert(value);  // after any equal samples
  if (set_.size() == 1u) {
    percentile_it_ = set_.begin();
    percentile_index_ = 0;
  } else if (value < *percentile_it_) {
    // The tracked sample shifts up: at 0.5 over 10, 20, 30, inserting 5 gives 20 rank 2, and the
    // update steps back to 10.
    ++percentile_index_;
  }
  UpdatePercentileIterator();
}

bool PercentileFilter::Erase(int64_t value) {
  auto it = set_.lower_bound(value);
  if (it == set_.end() || *it != value)
    return false;
  if (it == percentile_it_) {
    // The successor inherits the rank; if that is end(), the update steps back unless the set is
    // empty.
    percentile_it_ = set_.erase(it);
  } else {
    set_.erase(it);
    if (value <= *percentile_it_)
      --percentile_index_;
  }
  UpdatePercentileIterator();
  return true;
}

void PercentileFilter::UpdatePercentileIterator() {
  if (set_.empty())
    return;
  // The index is the single-precision product, truncated.
  const int64_t index =
      static_cast<int64_t>(static_cast<float>(set_.size() - 1) * percentile_);
  std::advance(percentile_it_, index - percentile_index_);
  percentile_index_ = index;
}

int64_t PercentileFilter::GetPercentileValue() const {
  return set_.empty() ? 0 : *percentile_it_;
}

}  // namespace webrtc_qos
