/*
 * Drives the chart page through its public calls and checks the primitives it records. The fixture
 * owns a simulated clock and a 375-point page, whose charts are therefore 315 wide and 400 high.
 * Refresh feeds one snapshot and then advances the clock, while Prims and Series copy a chart's
 * drawing out under the page's lock. The tests cover the first step's exact geometry, the moving
 * PTS range, stopping, the 300-step limit and scrolling.
 */
#include "api/pusher/debug/tavo_push_debug_chart_view.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace tavo_debug::test_charts {

using Chart = TavoPushDebugChartView::Chart;
using Prim = TavoChartPrimitive;

class ChartPageTest : public ::testing::Test {
 protected:
  // One refresh with these values; the clock moves 3 s.
  void Refresh(int fps, uint64_t audio_pts, uint64_t video_pts = 0) {
    // Fields not set here keep their defaults; the two bitrates are fixed at half of their charts'
    // maximum, so they plot at y = 200.
    TavoPushDebugInfo info;
    info.videoCaptureFPS = fps;
    info.audioUploadFPS = fps;
    info.videoUploadBitrate = 1000;
    info.audioUploadBitrate = 50;
    info.currentUploadAudioPts = audio_pts;
    info.currentUploadVideoPts = video_pts;
    page_.updateData(&info);
    clock_.AdvanceMs(3000);
  }
  std::vector<Prim> Prims(Chart c) const {
    return page_.withChart(
        c, [](const TavoPushLineChartView& v) { return v.primitives(); });
  }
  // The series segments (width 2) of a chart, in order.
  std::vector<Prim> Series(Chart c) const {
    std::vector<Prim> out;
    for (const auto& p : Prims(c))
      if (p.kind == Prim::kSegment && p.size == 2)
        out.push_back(p);
    return out;
  }

  // Declared before page_, so it is constructed first and destroyed last.
  rtc::ScopedSimulatedClock clock_{1'700'000'000'000};
  TavoPushDebugChartView page_{375};
};

TEST_F(ChartPageTest, FirstRefreshDrawsFromTheBottomLeftCorner) {
  Refresh(20, 0);
  struct FirstCase {
    Chart chart;
    double y;
    const char* color;
  };
  const FirstCase kCases[] = {
      {TavoPushDebugChartView::kPts, 399, "red"},
      {TavoPushDebugChartView::kVideoFps, 200, "green"},  // 20 of 0..40
      {TavoPushDebugChartView::kAudioFps, 200, "green"},
      {TavoPushDebugChartView::kVideoBitrate, 200, "red"},  // 1000 of 2000
      {TavoPushDebugChartView::kAudioBitrate, 200, "red"},  // 50 of 100
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.chart);
    const auto prims = Prims(c.chart);
    // Fatal on failure, because the lines below index up to prims[4]. A line-1 step records, in
    // order, baseline, tick, label, series segment and dot.
    ASSERT_GE(prims.size(), 5u);
    EXPECT_EQ((Prim{Prim::kSegment, {0, 399}, {40, 399}, 1, {}, "", "gray"}),
              prims[0]);
    EXPECT_EQ((Prim{Prim::kSegment, {40, 399}, {40, 397}, 1, {}, "", "gray"}),
              prims[1]);
    EXPECT_EQ(Prim::kText, prims[2].kind);
    EXPECT_EQ((TavoRect{{0, 389}, {40, 10}}), prims[2].frame);
    EXPECT_EQ(5u, prims[2].text.size()) << "mm:ss";
    EXPECT_EQ((Prim{Prim::kSegment, {0, 399}, {40, c.y}, 2, {}, "", c.color}),
              prims[3]);
    EXPECT_EQ((Prim{Prim::kDot, {40, c.y}, {}, 4, {}, "", c.color}), prims[4]);
  }
  // The PTS chart's second series lands at the same x, with a smaller dot.
  EXPECT_EQ(7u, Prims(TavoPushDebugChartView::kPts).size());
  EXPECT_EQ(2, Prims(TavoPushDebugChartView::kPts)[6].size);
  page_.withChart(
      TavoPushDebugChartView::kVideoFps, [](const TavoPushLineChartView& v) {
        // 45 / 2 * 20 = 450 points up from the bottom edge at 400.
        EXPECT_EQ(-50, v.YFor(45)) << "above the plot, not clamped";
        EXPECT_EQ(399, v.YFor(0));
        EXPECT_EQ("40", v.tickLabels().front());
        EXPECT_EQ("2", v.tickLabels().back());
        EXPECT_EQ(20u, v.tickLabels().size());
        // Twenty 20-point bands down the 400-point axis, each
        // with its label and a grid line.
        const auto& bands = v.axisViews();
        EXPECT_EQ(20u, bands.size());
        for (size_t i = 0; i < bands.size(); ++i) {
          EXPECT_EQ((TavoRect{{0, 20.0 * i}, {1, 20}}), bands[i].frame());
          EXPECT_EQ(1, bands[i].direction());
          EXPECT_EQ(v.tickLabels()[i], bands[i].title());
          EXPECT_TRUE(bands[i].showHalvingLine());
        }
        return 0;
      });
}

TEST_F(ChartPageTest, PtsWindowMovesUpOnlyWithPlausibleAudioPts) {
  Refresh(0, 150000000);  // not plausible: plotted as 0, no move
  EXPECT_EQ(100000, page_.ptsViewMaxValue());
  // Index 1 is the audio segment; its zeroed value sits on the baseline.
  EXPECT_EQ(399, Series(TavoPushDebugChartView::kPts)[1].end.y);

  // Equal to the current maximum, which is enough to move the range.
  Refresh(0, 100000);
  EXPECT_EQ(200000, page_.ptsViewMaxValue());
  page_.withChart(TavoPushDebugChartView::kPts,
                  [](const TavoPushLineChartView& v) {
                    EXPECT_EQ(10u, v.tickLabels().size());
                    EXPECT_EQ("200000", v.tickLabels().front());
                    EXPECT_EQ("110000", v.tickLabels().back());
                    EXPECT_EQ("100000", v.originLabel());
                    // Cleared, then this refresh's two points.
                    EXPECT_EQ(7u, v.primitives().size());
                    return 0;
                  });
  // From a maximum of 200000 one move gives 300000, which already covers 250000.
  Refresh(0, 250000);  // one window per refresh at most
  EXPECT_EQ(300000, page_.ptsViewMaxValue());

  // "clear" empties the charts but keeps the range: a PTS below it plots
  // below the visible plot.
  page_.clearButtonAction();
  EXPECT_TRUE(Prims(TavoPushDebugChartView::kVideoFps).empty());
  EXPECT_EQ(300000, page_.ptsViewMaxValue());
  Refresh(0, 5000);
  // The range is 200000..300000 at 40 points per 10000, so 5000 lands at 400 + 19.5 * 40 = 1180.
  EXPECT_GT(Series(TavoPushDebugChartView::kPts)[1].end.y, 400);
}

TEST_F(ChartPageTest, StopSuppressesPointsUntilStartedAgain) {
  Refresh(10, 0);
  EXPECT_EQ("stop", page_.stopButtonTitle());
  page_.stopButtonAction();
  EXPECT_EQ("start", page_.stopButtonTitle());
  for (int i = 0; i < 10; ++i)
    Refresh(30, 0);
  // Still the five primitives of the first refresh: the ten refreshes made while stopped added
  // none.
  EXPECT_EQ(5u, Prims(TavoPushDebugChartView::kVideoFps).size());
  page_.stopButtonAction();
  Refresh(30, 0);
  const auto series = Series(TavoPushDebugChartView::kVideoFps);
  ASSERT_EQ(2u, series.size());
  EXPECT_EQ(series[0].end, series[1].start) << "follows the last drawn point";
  // The pause leaves no gap: the second drawn step ends at 2 * 40, however far the clock has
  // moved.
  EXPECT_EQ(80, series[1].end.x);
  page_.updateData(nullptr);
  EXPECT_EQ(10u, Prims(TavoPushDebugChartView::kVideoFps).size());
}

TEST_F(ChartPageTest, ThreeHundredStepsThenTheNextClears) {
  for (int i = 0; i < 300; ++i)
    Refresh(i % 2 ? 20 : 10, 0);
  // The primitives a chart can hold: five per step, seven with two lines.
  EXPECT_EQ(2100u, Prims(TavoPushDebugChartView::kPts).size());
  EXPECT_EQ(1500u, Prims(TavoPushDebugChartView::kVideoFps).size());
  // The last refresh had i = 299, so 20 frames and a height of 200.
  const double last_y = Series(TavoPushDebugChartView::kVideoFps).back().end.y;
  Refresh(10, 0);
  const auto series = Series(TavoPushDebugChartView::kVideoFps);
  // The 301st step found 300 * 40 = 12000 points, cleared the chart and then drew itself, starting
  // from the old height at x = 0.
  ASSERT_EQ(1u, series.size());
  EXPECT_EQ((TavoPoint{0, last_y}), series[0].start);
  EXPECT_EQ(40, series[0].end.x);
}

TEST_F(ChartPageTest, FollowsTheNewestPointUnlessScrolledBack) {
  const Chart fps = TavoPushDebugChartView::kVideoFps;
  auto offset = [&] {
    return page_.withChart(
        fps, [](const TavoPushLineChartView& v) { return v.contentOffsetX(); });
  };
  for (int i = 0; i < 7; ++i)  // 280 points: fits the 315-point plot
    Refresh(10, 0);
  EXPECT_EQ(0, offset());
  for (int i = 0; i < 3; ++i)  // 400 points
    Refresh(10, 0);
  // Ten steps of 40 points minus the 315 visible ones.
  EXPECT_EQ(400 - 315, offset());
  page_.scrollChart(fps, 10);
  // Content grows to 440, so the end is 125 and following would need an offset of at least 85; 10
  // is below that.
  Refresh(10, 0);
  EXPECT_EQ(10, offset()) << "scrolled back: stays";
  // Exactly the end of the 440-point content. The next step moves the end to 165, and 125 is just
  // within the 40-point tolerance.
  page_.scrollChart(fps, 440 - 315);
  Refresh(10, 0);
  EXPECT_EQ(480 - 315, offset()) << "at the end again: follows";
}

}  // namespace tavo_debug::test_charts
