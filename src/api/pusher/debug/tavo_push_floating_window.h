// The debug overlay as a headless model: no window is drawn, but every
// state, frame, alpha and text the overlay would show is kept and can be
// read. Collapsed it is a 50-point "ball"; a tap opens a panel (CPU and
// memory, three buttons), whose buttons open a page (log, data list,
// charts) on top. A refresh every 3 s pulls a snapshot from the installed
// data source; 10 s without a touch dims the ball and panel. Touches are
// the calls tapBall, tapPanelBack, openPage, closePage, touchesMoved and
// touchesEnded; hitTest says whether a touch is the overlay's.
//
//   auto* w = TavoPushFloatingWindow::sharedInstance();
//   w->show();                             // showDebugView does this
//   w->startUpdateDebugData([] { return snapshot; });
//   w->updateTimerAction();                // what each 3 s tick runs
//   w->dataListText();                     // "URL : rtmp://...\n..."
//
// Times come from the base clock (simulated in tests); the 3 s ticks come
// from a scheduler that tests replace. Any thread may call any method.
#ifndef API_PUSHER_DEBUG_TAVO_PUSH_FLOATING_WINDOW_H_
#define API_PUSHER_DEBUG_TAVO_PUSH_FLOATING_WINDOW_H_

#include <stddef.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/pusher/debug/tavo_push_debug_chart_view.h"
#include "api/pusher/debug/tavo_push_debug_info.h"
#include "api/pusher/tavo_geometry.h"
#include "api/tavo_export.h"

struct TavoPushFloatingController;

class TAVO_EXPORT TavoPushFloatingWindow {
 public:
  using DebugDataBlock = std::function<std::shared_ptr<TavoPushDebugInfo>()>;
  // Runs `tick` once after `delay_ms`; the window schedules the next one
  // from inside the tick.
  using Scheduler =
      std::function<void(int64_t delay_ms, std::function<void()> tick)>;

  static constexpr int64_t kRefreshIntervalMs = 3000;
  static constexpr int64_t kDimAfterMs = 10000;
  // The log page keeps this many entries: diagnostics only, and a page
  // without a bound grows for as long as a push runs.
  static constexpr size_t kMaxLogEntries = 5000;

  enum Page { kNoPage = 0, kLogPage, kTextPage, kChartPage };
  struct Label {
    std::string text;
    std::string color;  // "black", "red", "green"
  };

  static TavoPushFloatingWindow* sharedInstance();
  // Whether sharedInstance ever made the window.
  static bool instanceExists();
  // The main screen in points (375 x 812 unless the application says).
  static void setScreenBounds(TavoSize size);
  static TavoSize screenBounds();
  // Null puts the main queue's delayed work back.
  static void setScheduler(Scheduler scheduler);

  // Builds the views on first use, shows them and (re)starts the refresh.
  void show();
  // Hides; drops the data source and stops the refresh at once.
  void remove();
  bool isShown() const;

  void startUpdateDebugData(DebugDataBlock block);
  void stopUpdateDebugData();
  bool hasDebugData() const;

  // A finished line from any thread; dropped before the first show.
  void addDebugLog(const std::optional<std::string>& line);

  // One refresh: the data source's snapshot to the pages, the panel's CPU
  // and memory, and the dimming after 10 s without a touch.
  void updateTimerAction();

  // True when `point` falls in the active frame (the touch is taken and
  // counts as a touch); false lets it through to the application.
  bool hitTest(TavoPoint point);
  TavoRect activeFrame() const;

  // The controller: 0 ball, 1 panel, 2 panel with a page on top.
  int64_t currentActiveView() const;
  Page currentPage() const;
  TavoRect ballFrame() const;
  TavoRect panelFrame() const;
  TavoRect pageFrame() const;
  // Whether the last drop or state change moved the ball or panel with the
  // spring animation (to a frame kept 3 points inside the screen).
  bool lastMoveAnimated() const;
  float ballAlpha() const;
  float panelAlpha() const;

  void tapBall();
  // The panel's "一" button.
  void tapPanelBack();
  // The panel's three page buttons.
  void openPage(Page page);
  // The open page's "X".
  void closePage();
  // A drag step of the ball or panel by (dx, dy), and its end.
  void touchesMoved(double dx, double dy);
  void touchesEnded();

  // The ball's title, and the panel's texts: its 3 x 3 grid row by row
  // (application name, "当前", "变化"; "CPU(%)" and the CPU labels;
  // "MEM(MB)" and the memory labels), then its buttons from the top.
  static const char* ballTitle();
  std::vector<std::string> panelTexts() const;

  std::string logText() const;
  // The log page's "clear".
  void clearLog();
  std::string dataListText() const;
  // The 25-step text of the data-list page for one snapshot.
  static std::string dataListTextFor(const TavoPushDebugInfo& info);
  // The chart page; null before the first show.
  std::shared_ptr<TavoPushDebugChartView> chartView() const;
  Label currentCPULabel() const;
  Label changeCPULabel() const;
  Label currentMemLabel() const;
  Label changeMemLabel() const;

  // Tests: the CPU and memory readings of the panel; null for the
  // process's own.
  static void setHardwareReader(std::function<std::pair<float, float>()> r);
  // Tests: back to the state before the first show.
  void resetForTesting();

 private:
  TavoPushFloatingWindow();
  void ScheduleTick(uint64_t generation);
  std::unique_ptr<TavoPushFloatingController> controller_;
};

#endif  // API_PUSHER_DEBUG_TAVO_PUSH_FLOATING_WINDOW_H_
