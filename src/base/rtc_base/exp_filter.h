// rtc::ExpFilter: exponential smoothing, y = a^exp * y + (1 - a^exp) * x,
// optionally capped at a maximum. Not thread-safe.
#ifndef BASE_RTC_BASE_EXP_FILTER_H_
#define BASE_RTC_BASE_EXP_FILTER_H_

namespace rtc {

class ExpFilter {
 public:
  static constexpr float kValueUndefined = -1.0f;

  explicit ExpFilter(float alpha, float max = kValueUndefined);

  // New alpha, no filtered value.
  void Reset(float alpha);
  // Applies `sample` with weight 1 - alpha^exp; the first sample becomes the
  // value. Returns the filtered value.
  float Apply(float exp, float sample);
  // kValueUndefined before the first sample.
  float filtered() const { return filtered_; }
  // New alpha, keeping the filtered value.
  void UpdateBase(float alpha);

 private:
  float alpha_;
  float filtered_;
  const float max_;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_EXP_FILTER_H_
