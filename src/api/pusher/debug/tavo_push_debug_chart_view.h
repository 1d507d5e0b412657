// The chart page of the debug overlay as a model: five line charts (PTS,
// video and audio frame rates, video and audio send bitrates) that each
// refresh extends by one 40-point step, kept as the primitives a chart
// would draw (segments, dots, texts with their coordinates and colours).
// A chart holds no list of values: its history is what it drew.
#ifndef API_PUSHER_DEBUG_TAVO_PUSH_DEBUG_CHART_VIEW_H_
#define API_PUSHER_DEBUG_TAVO_PUSH_DEBUG_CHART_VIEW_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/pusher/debug/tavo_push_debug_info.h"
#include "api/pusher/tavo_geometry.h"
#include "api/tavo_export.h"

struct TavoChartPrimitive {
  enum Kind { kSegment, kDot, kText };
  Kind kind = kSegment;
  TavoPoint start;  // segment start; dot centre
  TavoPoint end;    // segment end
  double size = 0;  // segment width; dot diameter
  TavoRect frame;   // text
  std::string text;
  std::string color;
  bool operator==(const TavoChartPrimitive&) const = default;
};

// One tick band of a chart's y axis, in the axis view: direction 1 (a
// vertical axis), the label at its top, and either a dashed grid line
// across the plot 2 points above its lower edge (showHalvingLine) or a
// short tick.
class TAVO_EXPORT TavoPushAxisView {
 public:
  TavoPushAxisView(TavoRect frame,
                   int64_t direction,
                   std::string title,
                   bool showHalvingLine)
      : frame_(frame),
        direction_(direction),
        title_(std::move(title)),
        show_halving_line_(showHalvingLine) {}

  TavoRect frame() const { return frame_; }
  int64_t direction() const { return direction_; }
  const std::string& title() const { return title_; }
  bool showHalvingLine() const { return show_halving_line_; }

 private:
  TavoRect frame_;
  int64_t direction_;
  std::string title_;
  bool show_halving_line_;
};

// One chart with up to two series over a fixed y range.
class TAVO_EXPORT TavoPushLineChartView {
 public:
  // Each step of line 1 is this wide; 300 steps fill the canvas, and the
  // next point clears it.
  static constexpr double kXAxisSpaceInterval = 40;
  static constexpr int kMaxSteps = 300;

  TavoPushLineChartView(TavoRect frame,
                        std::string chartName,
                        int64_t chartMode,
                        double yAxisMinValue,
                        double yAxisMaxValue,
                        int64_t lineCount,
                        std::string unit,
                        double yAxisDataInterval);

  void setLineColors(std::string one, std::string two);
  // `x` labels the step; line 1 advances the plot, line 2 lands at the
  // x of the line-1 point just before it; other indexes draw nothing.
  void addPointWithX(const std::string& x, double y, int lineIndex);
  // Clears the plot; the lines go on from the left edge at their heights.
  void clearAllData();
  // Clears the plot and the lines' ends.
  void clearData();
  // Clears and relabels the y axis for a range of as many steps.
  void clearDataWithYAxisMaxValue(double max, double min);

  // The y of `value` in the plot (the bottom edge drawn one point up).
  double YFor(double value) const;
  const std::vector<TavoChartPrimitive>& primitives() const {
    return primitives_;
  }
  // The tick-band labels from the top, and the origin label.
  const std::vector<std::string>& tickLabels() const { return tick_labels_; }
  // The tick bands, from the top; the axis view is 1 point wide and as
  // high as the chart.
  const std::vector<TavoPushAxisView>& axisViews() const { return axis_views_; }
  const std::string& originLabel() const { return origin_label_; }
  double contentWidth() const { return content_width_; }
  double contentOffsetX() const { return offset_x_; }
  // The user's scrolling of the plot.
  void scrollTo(double x) { offset_x_ = x; }
  double yAxisMinValue() const { return y_min_; }
  double yAxisMaxValue() const { return y_max_; }
  TavoPoint lastPointOne() const { return last_one_; }
  TavoPoint lastPointTwo() const { return last_two_; }

 private:
  void SetupConstantYAxisSubView();

  const TavoRect frame_;
  const std::string name_;
  const int64_t mode_;
  double y_min_;
  double y_max_;
  const double y_interval_;
  double y_space_interval_;
  std::string color_one_ = "green";
  std::string color_two_ = "red";
  double content_width_ = 0;
  double canvas_width_;
  double offset_x_ = 0;
  TavoPoint last_one_;
  TavoPoint last_two_;
  std::vector<TavoChartPrimitive> primitives_;
  std::vector<std::string> tick_labels_;
  std::vector<TavoPushAxisView> axis_views_;
  std::string origin_label_;
};

// The five charts and the page's "stop" and "clear" buttons. Any thread.
class TAVO_EXPORT TavoPushDebugChartView {
 public:
  enum Chart { kPts = 0, kVideoFps, kAudioFps, kVideoBitrate, kAudioBitrate };

  // `width`: the page's width (the screen's).
  explicit TavoPushDebugChartView(double width);
  ~TavoPushDebugChartView();

  // One refresh; null is ignored, and nothing is added while stopped.
  void updateData(const TavoPushDebugInfo* info);
  void stopButtonAction();
  bool stopped() const;
  // "stop", or "start" while stopped.
  std::string stopButtonTitle() const;
  void clearButtonAction();
  double ptsViewMaxValue() const;

  // Reads one chart under the page's lock.
  template <class F>
  auto withChart(Chart chart, F&& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(*charts_[chart]);
  }
  // Tests: the user's scrolling of one chart.
  void scrollChart(Chart chart, double x);

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<TavoPushLineChartView>> charts_;
  bool stopped_ = false;                // guarded by mutex_
  double pts_view_max_value_ = 100000;  // guarded by mutex_
};

#endif  // API_PUSHER_DEBUG_TAVO_PUSH_DEBUG_CHART_VIEW_H_
