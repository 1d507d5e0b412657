// The One-Euro filter: an adaptive exponential smoother over a fixed-length
// vector of floats. Slow changes are smoothed strongly, fast ones followed
// with little lag. There are no time stamps: `freq` is the fixed step rate.
// The segmentation runtime runs one over its model mask, one step per run.
#ifndef POSE_ONE_EURO_FILTER_H_
#define POSE_ONE_EURO_FILTER_H_

#include <memory>

// First-order smoother over `num` values whose per-value factors belong to
// the owner and may change between steps.
class LowPassFilter {
 public:
  LowPassFilter(int num, const float* factors);
  // One step; the result is the filter's own array, valid until the next.
  const float* filter(const float* input);
  void reset();

  bool initialised() const { return initialised_; }
  const float* previousInput() const { return previous_input_.get(); }

 private:
  int num_;
  const float* factors_;  // not owned
  std::unique_ptr<float[]> previous_input_;
  std::unique_ptr<float[]> previous_output_;
  std::unique_ptr<float[]> output_;
  bool initialised_ = false;
};

class OneEuroFilter {
 public:
  // Non-positive parameters print a message and construction goes on; a
  // non-positive `num` gives a filter over no values.
  OneEuroFilter(int num,
                float freq,
                float mincutoff,
                float beta,
                float dcutoff);
  ~OneEuroFilter();
  OneEuroFilter(const OneEuroFilter&) = delete;
  OneEuroFilter& operator=(const OneEuroFilter&) = delete;

  // Filters `num` values in place.
  void filter(float* values);
  // Forgets the value stage's history; the derivative stage keeps its state.
  void reset();

  const float* valueFactors() const { return value_factors_.get(); }
  const float* derivativeFactors() const { return derivative_factors_.get(); }

 private:
  float alpha(float cutoff) const;

  int num_;
  float freq_;
  float beta_;
  float mincutoff_;
  float dcutoff_;
  std::unique_ptr<float[]> cutoff_;
  std::unique_ptr<float[]> derivative_;
  std::unique_ptr<float[]> derivative_factors_;
  std::unique_ptr<float[]> value_factors_;
  std::unique_ptr<LowPassFilter> value_stage_;
  std::unique_ptr<LowPassFilter> derivative_stage_;
};

#endif  // POSE_ONE_EURO_FILTER_H_
