#include "api/pusher/debug/tavo_push_debug_chart_view.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "api/pusher/tavo_live_assist_tools.h"

namespace {

constexpr double kChartHeight = 400;
// Differs from the 1-point gray axis segments, so a segment's size tells a series from the axis.
constexpr double kChartLineWidth = 2;
// Snapshot PTS values above this are not plausible: they plot as 0.
constexpr uint64_t kChartPtsLimit = 100000000;
// Equals the PTS chart's initial range and the starting pts_view_max_value_, so a shifted range
// still holds ten steps of 10000.
constexpr double kChartPtsWindow = 100000;

std::string ChartNumberText(double v) {
  // Rounds to a whole number, so an axis interval below 1 could give neighbouring ticks the same
  // label; text beyond 47 characters is cut.
  char buf[48];
  snprintf(buf, sizeof(buf), "%.f", v);
  return buf;
}

std::string ChartStepText() {
  const time_t seconds =
      static_cast<time_t>(TavoLiveAssistTools::getCurrentTime() / 1000);
  // localtime_r fills a local struct, so refreshes on several threads share no static buffer.
  tm local{};
  localtime_r(&seconds, &local);
  char buf[16];
  strftime(buf, sizeof(buf), "%M:%S", &local);
  return buf;
}

}  // namespace

TavoPushLineChartView::TavoPushLineChartView(TavoRect frame,
                                             std::string chartName,
                                             int64_t chartMode,
                                             double yAxisMinValue,
                                             double yAxisMaxValue,
                                             int64_t /*lineCount*/,
                                             std::string /*unit*/,
                                             double yAxisDataInterval)
    : frame_(frame),
      name_(std::move(chartName)),
      mode_(chartMode),
      y_min_(yAxisMinValue),
      y_max_(yAxisMaxValue),
      y_interval_(yAxisDataInterval),
      canvas_width_(frame.size.width),
      last_one_{0, frame.size.height - 1},
      last_two_{0, frame.size.height - 1} {
  if (mode_ == 0)
    SetupConstantYAxisSubView();
  origin_label_ = ChartNumberText(y_min_);
  // Points per axis interval: 400 / ((40 - 0) / 2) = 20 for the frame-rate charts. YFor scales
  // with it, and later range changes leave it as it is.
  y_space_interval_ = frame_.size.height / ((y_max_ - y_min_) / y_interval_);
}

void TavoPushLineChartView::setLineColors(std::string one, std::string two) {
  color_one_ = std::move(one);
  color_two_ = std::move(two);
}

void TavoPushLineChartView::SetupConstantYAxisSubView() {
  tick_labels_.clear();
  axis_views_.clear();
  const double steps = (y_max_ - y_min_) / y_interval_;
  // A range that is empty, inverted or not a number builds no bands.
  if (!(steps >= 1) || steps > 1e6)
    return;
  // The check above bounds steps to 1..1e6, so the cast fits an int; a fractional step is dropped
  // and the bands still share the full height.
  const int n = static_cast<int>(steps);
  const double band = frame_.size.height / n;
  for (int i = 0; i < n; ++i) {
    // Labels run downwards from the maximum: with 0..40 by 2, i = 0 gives "40" and i = 19 gives
    // "2". The minimum itself goes to the origin label.
    tick_labels_.push_back(ChartNumberText(y_min_ + y_interval_ * (n - i)));
    axis_views_.emplace_back(TavoRect{{0, i * band}, {1, band}}, 1,
                             tick_labels_.back(), true);
  }
  origin_label_ = ChartNumberText(y_min_);
}

double TavoPushLineChartView::YFor(double value) const {
  const double h = frame_.size.height;
  // Not clamped: with 0..40 by 2 over 400 points, 20 gives 400 - 10 * 20 = 200, and 45 gives -50,
  // above the plot. A value equal to the minimum gives 400 and is lifted to 399, onto the
  // baseline.
  const double y = h - (value - y_min_) / y_interval_ * y_space_interval_;
  return y == h ? h - 1 : y;
}

void TavoPushLineChartView::addPointWithX(const std::string& x,
                                          double y,
                                          int lineIndex) {
  const double h = frame_.size.height;
  // Only a step of line 1 clears a full canvas: checked for line 2 too, the
  // 300th step's second point would wipe the step just drawn and land at
  // the left edge alone.
  if (lineIndex == 1 && canvas_width_ >= kMaxSteps * kXAxisSpaceInterval)
    clearAllData();
  const double c = content_width_;
  const double width = lineIndex == 1 ? c + kXAxisSpaceInterval : c;
  content_width_ = width;
  canvas_width_ = width;
  if (lineIndex == 1) {
    const TavoPoint start{c, h - 1};
    const TavoPoint end{c + kXAxisSpaceInterval, h - 1};
    primitives_.push_back(
        {TavoChartPrimitive::kSegment, start, end, 1, {}, "", "gray"});
    primitives_.push_back({TavoChartPrimitive::kSegment,
                           end,
                           {end.x, end.y - 2},
                           1,
                           {},
                           "",
                           "gray"});
    primitives_.push_back({TavoChartPrimitive::kText,
                           {},
                           {},
                           0,
                           {{start.x, start.y - 10}, {end.x - start.x, 10}},
                           x,
                           "gray"});
  }
  if (lineIndex == 1 || lineIndex == 2) {
    // A reference, so that storing the point at the end moves the member from which this line's
    // next segment starts.
    TavoPoint& last = lineIndex == 1 ? last_one_ : last_two_;
    const std::string& color = lineIndex == 1 ? color_one_ : color_two_;
    const TavoPoint point{width, YFor(y)};
    primitives_.push_back({TavoChartPrimitive::kSegment,
                           last,
                           point,
                           kChartLineWidth,
                           {},
                           "",
                           color});
    primitives_.push_back({TavoChartPrimitive::kDot,
                           point,
                           {},
                           lineIndex == 1 ? 4.0 : 2.0,
                           {},
                           "",
                           color});
    last = point;
  }
  // Follow the newest point, unless the user scrolled back.
  const double m = std::max(0.0, content_width_ - frame_.size.width);
  // A line-1 step has just pushed the end 40 points further, so a view that sat at the old end is
  // now up to 40 short and still counts as following. With a 315-point frame and 400 points of
  // content, m is 85 and offsets from 45 up follow.
  if (offset_x_ >= m - kXAxisSpaceInterval)
    offset_x_ = m;
}

void TavoPushLineChartView::clearData() {
  content_width_ = 0;
  primitives_.clear();
  canvas_width_ = frame_.size.width;
}

void TavoPushLineChartView::clearAllData() {
  // The heights stay, so the next segment starts at the left edge level with the last point drawn.
  last_one_.x = 0;
  last_two_.x = 0;
  clearData();
}

void TavoPushLineChartView::clearDataWithYAxisMaxValue(double max, double min) {
  // Old heights mean nothing on the new scale, so both lines restart from the baseline.
  last_one_ = last_two_ = {0, frame_.size.height - 1};
  clearData();
  y_max_ = max;
  y_min_ = min;
  // The step height stays: the new range spans as many steps as the old.
  SetupConstantYAxisSubView();
}

TavoPushDebugChartView::TavoPushDebugChartView(double width) {
  // Leaves 30 points on either side: a 375-point page gets 315-point charts.
  const double w = width - 60;
  struct ChartSpec {
    const char* name;
    double max;
    double step;
    int lines;
    const char* unit;
    const char* one;
    const char* two;
  };
  // The order must match the Chart enum, since charts_ is indexed by it.
  const ChartSpec kSpecs[] = {
      {"PTS", 100000, 10000, 2, "pts", "red", "green"},
      {"Video FPS", 40, 2, 1, "frame", "green", "red"},
      {"Audio FPS", 40, 2, 1, "frame", "green", "red"},
      {"Video Bitrate", 2000, 100, 1, "Kbps", "red", "red"},
      {"Audio Bitrate", 100, 10, 1, "Kbps", "red", "red"},
  };
  double y = 0;
  for (const auto& s : kSpecs) {
    charts_.push_back(std::make_unique<TavoPushLineChartView>(
        TavoRect{{30, y}, {w, kChartHeight}}, s.name, 0, 0, s.max, s.lines,
        s.unit, s.step));
    charts_.back()->setLineColors(s.one, s.two);
    y += kChartHeight + 40;
  }
}

TavoPushDebugChartView::~TavoPushDebugChartView() = default;

void TavoPushDebugChartView::updateData(const TavoPushDebugInfo* info) {
  if (!info)
    return;
  const std::string x = ChartStepText();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_)
    return;
  uint64_t audio = info->currentUploadAudioPts;
  uint64_t video = info->currentUploadVideoPts;
  if (audio > kChartPtsLimit)
    audio = 0;
  if (video > kChartPtsLimit)
    video = 0;
  // Values reach the charts in single precision.
  const auto f = [](double v) {
    return static_cast<double>(static_cast<float>(v));
  };
  // Audio alone moves the range, by one window per refresh, and it does not move back. At the
  // initial maximum of 100000, an audio PTS of 100000 switches to 100000..200000. This has to
  // precede the points below, which the shift would otherwise erase.
  if (pts_view_max_value_ <= f(static_cast<double>(audio))) {
    const double m = pts_view_max_value_;
    pts_view_max_value_ = m + kChartPtsWindow;
    charts_[kPts]->clearDataWithYAxisMaxValue(m + kChartPtsWindow, m);
  }
  charts_[kPts]->addPointWithX(x, f(static_cast<double>(video)), 1);
  charts_[kPts]->addPointWithX(x, f(static_cast<double>(audio)), 2);
  charts_[kVideoFps]->addPointWithX(x, f(info->videoCaptureFPS), 1);
  charts_[kAudioFps]->addPointWithX(x, f(info->audioUploadFPS), 1);
  charts_[kVideoBitrate]->addPointWithX(x, f(info->videoUploadBitrate), 1);
  charts_[kAudioBitrate]->addPointWithX(x, f(info->audioUploadBitrate), 1);
}

void TavoPushDebugChartView::stopButtonAction() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = !stopped_;
}

bool TavoPushDebugChartView::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

std::string TavoPushDebugChartView::stopButtonTitle() const {
  return stopped() ? "start" : "stop";
}

void TavoPushDebugChartView::clearButtonAction() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The PTS range stays where it is.
  for (auto& chart : charts_)
    chart->clearAllData();
}

double TavoPushDebugChartView::ptsViewMaxValue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pts_view_max_value_;
}

void TavoPushDebugChartView::scrollChart(Chart chart, double x) {
  std::lock_guard<std::mutex> lock(mutex_);
  charts_[chart]->scrollTo(x);
}
