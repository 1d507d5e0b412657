// Test support for the effect components: the uniform values a component
// holds, and CPU models of its passes built with OpenCV. A shader tap at a
// fractional position reads two texels linearly; the model spreads the
// tap's weight over the same two texels, so that cv::sepFilter2D with
// clamped borders computes what the sampler does.
//
//   std::vector<EffectPass> passes = {
//       {TapKernel({{-1, 0.25}, {0, 0.5}, {1, 0.25}}), true}};
//   cv::Mat expected = ApplyPasses(picture, passes);   // 8-bit after each
#ifndef MARLO_TESTING_EFFECT_MODELS_H_
#define MARLO_TESTING_EFFECT_MODELS_H_

#include <math.h>
#include <string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marlo/component/render_component.h"
#include "marlo/rhi/gl_render.h"
#include "opencv2/imgproc.hpp"

namespace marlo {

// The float (or the first float of a vector) `component` holds under
// `name`; empty when it holds none.
inline std::optional<float> HeldFloat(RenderComponent* component,
                                      const std::string& name,
                                      int index = 0) {
  auto* buffer =
      dynamic_cast<GLUniformBuffer*>(component->GetUniformBuffer().get());
  if (!buffer)
    return std::nullopt;
  auto it = buffer->values().find(name);
  if (it == buffer->values().end() ||
      it->second.byte_size() < sizeof(float) * (index + 1)) {
    return std::nullopt;
  }
  float v;
  memcpy(&v, it->second.data() + sizeof(float) * index, sizeof(v));
  return v;
}

inline std::optional<int32_t> HeldInt(RenderComponent* component,
                                      const std::string& name) {
  auto* buffer =
      dynamic_cast<GLUniformBuffer*>(component->GetUniformBuffer().get());
  if (!buffer)
    return std::nullopt;
  auto it = buffer->values().find(name);
  if (it == buffer->values().end() || it->second.byte_size() < 4)
    return std::nullopt;
  int32_t v;
  memcpy(&v, it->second.data(), sizeof(v));
  return v;
}

// A 1-D kernel (odd length, anchor in the middle) of taps {position in
// texels, weight}.
inline cv::Mat TapKernel(const std::vector<std::pair<double, double>>& taps) {
  int reach = 0;
  for (const auto& t : taps)
    reach = std::max(reach, static_cast<int>(ceil(fabs(t.first))) + 1);
  cv::Mat k = cv::Mat::zeros(2 * reach + 1, 1, CV_64F);
  for (const auto& [position, weight] : taps) {
    const double lower = floor(position);
    const double f = position - lower;
    k.at<double>(reach + static_cast<int>(lower)) += weight * (1 - f);
    if (f > 0)
      k.at<double>(reach + static_cast<int>(lower) + 1) += weight * f;
  }
  return k;
}

// `count` equal taps `spacing` texels apart, centred.
inline cv::Mat EqualTaps(int count, double spacing) {
  std::vector<std::pair<double, double>> taps;
  for (int i = 0; i < count; ++i)
    taps.push_back({(i - (count - 1) / 2.0) * spacing, 1.0 / count});
  return TapKernel(taps);
}

struct EffectPass {
  cv::Mat kernel;
  bool horizontal;
};

// Each pass over an 8-bit RGBA picture with clamped borders, rounded back
// to 8 bits as an RGBA target stores it.
inline cv::Mat ApplyPasses(const cv::Mat& rgba,
                           const std::vector<EffectPass>& passes) {
  cv::Mat current = rgba.clone();
  const cv::Mat one = cv::Mat::ones(1, 1, CV_64F);
  for (const EffectPass& p : passes) {
    cv::Mat next;
    cv::sepFilter2D(current, next, CV_8U, p.horizontal ? p.kernel : one,
                    p.horizontal ? one : p.kernel, cv::Point(-1, -1), 0,
                    cv::BORDER_REPLICATE);
    current = next;
  }
  return current;
}

}  // namespace marlo

#endif  // MARLO_TESTING_EFFECT_MODELS_H_
