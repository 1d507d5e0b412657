/*
 * Holds the state of a floating debug overlay as plain data: a draggable ball, a panel it opens
 * into, and pages on top of the panel. Touch calls move between these views and recompute the
 * frame that takes touches. From show() on, a self-rescheduling tick asks the installed block for
 * a snapshot, feeds the charts, formats the data list and updates the CPU and memory labels. Two
 * mutexes are used, one for the process-wide settings and one for the controller; they are not
 * held together, so methods fetch the screen size before locking the controller. Blocks,
 * schedulers and hardware readers run with neither lock held.
 */
#include "api/pusher/debug/tavo_push_floating_window.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "api/pusher/tavo_live_assist_tools.h"
#include "api/pusher/tavo_live_pusher_hardware_info.h"
#include "api/pusher/tavo_live_url_tools.h"
#include "base/rtc_base/time_utils.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/application.h"

namespace {

// Geometry of the views, in points.
constexpr double kFwBallSize = 50;
constexpr double kFwPanelWidth = 200;
constexpr double kFwPanelHeight = 240;
constexpr double kFwScreenMargin = 3;
constexpr double kFwTouchBorder = 10;
constexpr float kFwDimmedAlpha = 0.5f;
constexpr char kFwLogStart[] = "Start Debug...\n";
constexpr char kFwEmptyData[] = "Empty Data";

// Guards the settings that are shared by the whole process rather than kept in the controller.
// Users copy a value out and release the lock before acting on it.
std::mutex g_fw_static_mutex;
TavoSize g_fw_screen{375, 812};                          // guarded
TavoPushFloatingWindow::Scheduler g_fw_scheduler;        // guarded
std::function<std::pair<float, float>()> g_fw_hardware;  // guarded
// Atomic, so the question whether the window exists needs neither a lock nor the creation of the
// window.
std::atomic<bool> g_fw_exists{false};

TavoRect FwGrown(const TavoRect& r, double by) {
  return {{r.origin.x - by, r.origin.y - by},
          {r.size.width + 2 * by, r.size.height + 2 * by}};
}

// Half-open: the left and top edges count as inside, the right and bottom ones do not.
bool FwContains(const TavoRect& r, TavoPoint p) {
  return p.x >= r.origin.x && p.x < r.origin.x + r.size.width &&
         p.y >= r.origin.y && p.y < r.origin.y + r.size.height;
}

// Keeps `frame` 3 points inside the screen, each axis by itself; the far
// edge wins for a view wider than the screen.
TavoRect FwConstrained(TavoRect frame, TavoSize screen) {
  // The near edge is corrected first and the far edge last, which is why the far edge wins. On a
  // 375-point screen a 50-point ball at x = 400 ends at 375 - 3 - 50 = 322, and one at x = -20
  // ends at 3.
  if (frame.origin.x < kFwScreenMargin)
    frame.origin.x = kFwScreenMargin;
  if (frame.origin.x + frame.size.width > screen.width - kFwScreenMargin)
    frame.origin.x = screen.width - kFwScreenMargin - frame.size.width;
  if (frame.origin.y < kFwScreenMargin)
    frame.origin.y = kFwScreenMargin;
  if (frame.origin.y + frame.size.height > screen.height - kFwScreenMargin)
    frame.origin.y = screen.height - kFwScreenMargin - frame.size.height;
  return frame;
}

std::string FwFormat(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
std::string FwFormat(const char* format, ...) {
  // vsnprintf cuts the text at 511 bytes, so one call has to stay within one line of the list;
  // dataListTextFor joins many such calls.
  char buf[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  return buf;
}

// The main queue's thread is 1; other threads are numbered by their first
// line.
int FwThreadNumber() {
  // Starts at 2 because 1 is reserved for the main queue. The main-queue test comes before the
  // stored number, so main-queue lines do not use one up.
  static std::atomic<int> next{2};
  thread_local int number = 0;
  if (platform::IsOnMainQueue())
    return 1;
  if (number == 0)
    number = next++;
  return number;
}

std::string FwClockText() {
  const time_t seconds =
      static_cast<time_t>(TavoLiveAssistTools::getCurrentTime() / 1000);
  tm local{};
  localtime_r(&seconds, &local);
  char buf[16];
  strftime(buf, sizeof(buf), "%H:%M:%S", &local);
  return buf;
}

void FwRunTick(void* context) {
  // Takes ownership of the heap copy made by FwMainQueueScheduler and frees it once it has run.
  auto* tick = static_cast<std::function<void()>*>(context);
  (*tick)();
  delete tick;
}

void FwMainQueueScheduler(int64_t delay_ms, std::function<void()> tick) {
  // The dispatch call takes a plain function and a context pointer, so the closure travels as a
  // heap object that FwRunTick deletes. Its delay is in nanoseconds: 1000 ms becomes 1000000000.
  platform::dispatch_after_f(
      platform::dispatch_time(platform::DISPATCH_TIME_NOW, delay_ms * 1000000),
      platform::dispatch_get_main_queue(),
      new std::function<void()>(std::move(tick)), &FwRunTick);
}

}  // namespace

std::string TavoPushFloatingWindow::dataListTextFor(
    const TavoPushDebugInfo& i) {
  const char* const kGap = "          ";  // ten spaces
  std::string t;
  // The page is shown and saved: the URL's keys stay masked.
  t += FwFormat("URL : %s\n", TavoLiveURLTools::printableURL(i.url).c_str());
  t += "\n<System Data>\n";
  t += FwFormat("CPU : %.2f%%%sMEM : %.2fMB\n", i.cpu, kGap, i.memory);
  t += "\n<Basic Data>\n";
  t += FwFormat("Channel : %d, SampleRate: %d\n", i.audioChannel, i.samplerate);
  t += FwFormat("AudioEncoderMode : %d\n", i.audioEncoderMode);
  t += FwFormat("VideoEncoderMode : %d\n", i.videoEncoderMode);
  t += FwFormat("RES : %s%sUploadBitrate : %dkb/s\n", i.resolution.c_str(),
                kGap, i.allUploadBitrate);
  t += FwFormat("VideoUploadBitrate : %dkb/s%sAudioUploadBitrate : %dkb/s\n",
                i.videoUploadBitrate, kGap, i.audioUploadBitrate);
  // uint64_t is not unsigned long long on every platform, so the cast makes the argument match
  // %llu.
  t += FwFormat("Width : %d, Heigth: %llu\n", i.videoWidth,
                static_cast<unsigned long long>(i.videoHeight));
  t += FwFormat("AudioEncodeBitrate: %d, VideoEncodeBitrate: %d\n",
                i.audioEncodedBitrate, i.videoEncodedBitrate);
  t += "\n<Queue Buffer>\n";
  t += FwFormat("VideoRender : %d\n", i.videoRenderBuffer);
  t += FwFormat("VideoEncode : %d%sAudioEncode : %d\n", i.videoEncodeBuffer,
                kGap, i.audioEncodeBuffer);
  t += FwFormat("VideoUpload : %d%sAudioUpload : %d\n", i.videoUploadBuffer,
                kGap, i.audioUploadBuffer);
  t += "\n<FPS>\n";
  t += FwFormat("VideoCapture : %d%sVideoRender : %d\n", i.videoCaptureFPS,
                kGap, i.videoRenderFPS);
  t += FwFormat("VideoEncode : %d%sVideoUpload : %d\n", i.videoEncodeFPS, kGap,
                i.videoUploadFPS);
  t += "\n<Drop Packet>\n";
  t += FwFormat("VideoUpload : %d%sAudioUpload : %d\n", i.videoUploadDropCount,
                kGap, i.audioUploadDropCount);
  t += "\n<Bitrate Control>\n";
  t += FwFormat("AudioUploadLast : %d Kbps\n", i.latestUploadAudioBitrate);
  t += FwFormat("VideoUploadLast : %d Kbps\n", i.latestUploadVideoBitrate);
  t += FwFormat("BufferSizeLast : %d\n", i.latestUploadSendSize);
  t += FwFormat("SendTimeLast : %d\n", i.latestUploadSendTime);
  return t;
}

// The window's root controller: the state of the views it owns (the ball,
// the panel and the three pages), which of them is active (0 ball, 1 panel,
// 2 panel with a page on top) and the frame where touches are taken.
struct TavoPushFloatingController {
  using DebugDataBlock = TavoPushFloatingWindow::DebugDataBlock;
  using Label = TavoPushFloatingWindow::Label;
  using Page = TavoPushFloatingWindow::Page;
  static constexpr Page kNoPage = TavoPushFloatingWindow::kNoPage;

  mutable std::mutex mutex;
  // Everything below is guarded by mutex.
  bool built = false;
  // While false, hitTest refuses every point and a pending tick ends without rescheduling.
  bool shown = false;
  // show() and remove() both raise it. A tick carries the value it was scheduled with and ends
  // when the two differ, so a quick remove() and show() cannot leave two timers running.
  uint64_t generation = 0;  // of the refresh timer; a stopped one is stale
  DebugDataBlock block;
  // Time of the last show() or accepted touch; the dimming delay counts from here.
  int64_t last_click_ms = 0;
  TavoRect active_frame;
  int64_t currentActiveView = 0;
  Page page = kNoPage;
  TavoRect ball;
  TavoRect panel;
  // True when the last clamping had to move a view back inside the screen. Callers set it to false
  // before Constrain, which can then turn it on.
  bool animated = false;
  float ball_alpha = 1.0f;
  float panel_alpha = 1.0f;
  // Oldest first, and bounded by addDebugLog.
  std::deque<std::string> log_entries;
  std::string data_list = kFwEmptyData;
  // Shared, so a tick or a caller of chartView() can go on using the charts after the controller
  // has let go of them.
  std::shared_ptr<TavoPushDebugChartView> charts;
  // The previous refresh's readings, from which the change labels are computed.
  float last_cpu = 0;
  float last_mem = 0;
  Label cpu_now{"0.0", "black"}, cpu_change{"0.0", "black"};
  Label mem_now{"0.0", "black"}, mem_change{"0.0", "black"};

  TavoRect PageFrame(TavoSize screen) const {
    // The margin scales with the screen's width: 45 points at 320 wide, about 52.7 at 375. It is
    // taken off at the top and the bottom.
    const double margin = 45 * screen.width / 320;
    return {{0, margin}, {screen.width, screen.height - 2 * margin}};
  }
  // Has to follow each change of the active view or of its frame, or touches would be tested
  // against the old place. It also ends dimming, since its callers are reacting to the user or
  // building the views. The caller holds the mutex.
  void updateActiveFrame(TavoSize screen) {
    ball_alpha = panel_alpha = 1.0f;
    switch (currentActiveView) {
      case 0:
        // The touch area reaches 10 points beyond the view on each side, so the 50-point ball
        // takes touches over 70 by 70.
        active_frame = FwGrown(ball, kFwTouchBorder);
        break;
      case 1:
        active_frame = FwGrown(panel, kFwTouchBorder);
        break;
      case 2:
        active_frame = FwGrown(PageFrame(screen), kFwTouchBorder);
        break;
      default:
        active_frame = {};
    }
  }
  // Clamps in place and records in animated whether that moved anything. It leaves the flag alone
  // otherwise, so two calls in a row report whether either view moved.
  void Constrain(TavoRect* frame, TavoSize screen) {
    const TavoRect inside = FwConstrained(*frame, screen);
    if (!(inside == *frame)) {
      *frame = inside;
      animated = true;
    }
  }
};

TavoPushFloatingWindow::TavoPushFloatingWindow()
    : controller_(std::make_unique<TavoPushFloatingController>()) {}

TavoPushFloatingWindow* TavoPushFloatingWindow::sharedInstance() {
  // A function-local static is initialised once even when threads race here. The window is not
  // deleted, so ticks that captured its pointer can still run late.
  static TavoPushFloatingWindow* window = [] {
    g_fw_exists = true;
    return new TavoPushFloatingWindow();
  }();
  return window;
}

bool TavoPushFloatingWindow::instanceExists() {
  return g_fw_exists;
}

void TavoPushFloatingWindow::setScreenBounds(TavoSize size) {
  std::lock_guard<std::mutex> lock(g_fw_static_mutex);
  // Frames that already exist are not touched; they meet the new size the next time they are
  // clamped or the active frame is recomputed.
  g_fw_screen = size;
}

TavoSize TavoPushFloatingWindow::screenBounds() {
  std::lock_guard<std::mutex> lock(g_fw_static_mutex);
  return g_fw_screen;
}

void TavoPushFloatingWindow::setScheduler(Scheduler scheduler) {
  std::lock_guard<std::mutex> lock(g_fw_static_mutex);
  // Read at each scheduling, so a change applies from the next tick on. An empty function selects
  // the main queue.
  g_fw_scheduler = std::move(scheduler);
}

void TavoPushFloatingWindow::setHardwareReader(
    std::function<std::pair<float, float>()> r) {
  std::lock_guard<std::mutex> lock(g_fw_static_mutex);
  // An empty function falls back to TavoLivePusherHardwareInfo.
  g_fw_hardware = std::move(r);
}

void TavoPushFloatingWindow::show() {
  const TavoSize screen = screenBounds();
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(controller_->mutex);
    TavoPushFloatingController& s = *controller_;
    // The views are built on the first show() only; after remove() and another show() they keep
    // their positions, log and charts.
    if (!s.built) {
      s.built = true;
      s.charts = std::make_shared<TavoPushDebugChartView>(screen.width);
      // On a 375 by 812 screen the ball starts at (0, 406), flush with the left edge. The panel's
      // bottom edge meets the ball's top, at y = 166, and clamping moves the panel to x = 3.
      s.ball = {{0, screen.height / 2}, {kFwBallSize, kFwBallSize}};
      s.panel = {{s.ball.origin.x, s.ball.origin.y - kFwPanelHeight},
                 {kFwPanelWidth, kFwPanelHeight}};
      s.panel = FwConstrained(s.panel, screen);
      s.currentActiveView = 0;
      s.updateActiveFrame(screen);
    }
    s.shown = true;
    s.last_click_ms = rtc::TimeMillis();
    // Calling show() while already shown restarts the timer: the earlier chain finds a newer
    // generation at its next tick and ends.
    generation = ++s.generation;
  }
  // Outside the block above, because a tick locks the same mutex and a scheduler is free to run it
  // at once.
  ScheduleTick(generation);
}

void TavoPushFloatingWindow::remove() {
  DebugDataBlock dropped;
  {
    std::lock_guard<std::mutex> lock(controller_->mutex);
    controller_->shown = false;
    // Makes the pending tick stale even if show() is called again before it fires.
    ++controller_->generation;
    dropped = std::move(controller_->block);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly;
    // hasDebugData() relies on that.
    controller_->block = nullptr;
  }
  // Outside the lock: the block may hold the last reference of a pusher,
  // whose destruction comes back here.
  dropped = nullptr;
}

bool TavoPushFloatingWindow::isShown() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->shown;
}

void TavoPushFloatingWindow::startUpdateDebugData(DebugDataBlock block) {
  // Declared outside the locked scope, so the replaced block is destroyed after the mutex is
  // released. Its destructor may run code that calls back into the window.
  DebugDataBlock old;
  {
    std::lock_guard<std::mutex> lock(controller_->mutex);
    old = std::exchange(controller_->block, std::move(block));
  }
}

void TavoPushFloatingWindow::stopUpdateDebugData() {
  // Destroyed after the unlock, as in startUpdateDebugData. The timer goes on, and its next
  // refresh shows the empty-data text.
  DebugDataBlock old;
  {
    std::lock_guard<std::mutex> lock(controller_->mutex);
    old = std::exchange(controller_->block, nullptr);
  }
}

bool TavoPushFloatingWindow::hasDebugData() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return static_cast<bool>(controller_->block);
}

void TavoPushFloatingWindow::addDebugLog(
    const std::optional<std::string>& line) {
  // An absent line is ignored, whereas an empty one is logged with its stamp.
  if (!line)
    return;
  // Stamped on the writer's thread, as the writer saw it.
  const std::string entry = "[" + FwClockText() +
                            "]<thread:" + std::to_string(FwThreadNumber()) +
                            "> " + *line + "\n";
  std::lock_guard<std::mutex> lock(controller_->mutex);
  // Nothing is kept before the first show(). After remove() lines are still collected, since built
  // stays true.
  if (!controller_->built)
    return;
  // One entry in, at most one out: the size cannot exceed kMaxLogEntries, and the oldest line is
  // the one to go.
  controller_->log_entries.push_back(entry);
  if (controller_->log_entries.size() > kMaxLogEntries)
    controller_->log_entries.pop_front();
}

void TavoPushFloatingWindow::ScheduleTick(uint64_t generation) {
  Scheduler scheduler;
  {
    std::lock_guard<std::mutex> lock(g_fw_static_mutex);
    // Copied so that the scheduler is called without the lock; it may then use the window's static
    // setters itself.
    scheduler = g_fw_scheduler;
  }
  if (!scheduler)
    scheduler = &FwMainQueueScheduler;
  // Schedules a single tick, which schedules the next after its own work. Refreshes in one chain
  // therefore do not overlap, and the interval runs from the end of one to the start of the next.
  // The first refresh comes one interval after show().
  scheduler(kRefreshIntervalMs, [this, generation] {
    {
      std::lock_guard<std::mutex> lock(controller_->mutex);
      if (controller_->generation != generation || !controller_->shown)
        return;  // a stopped or restarted timer
    }
    // The lock is released by now, so remove() may slip in before this call. One more refresh can
    // then run, and the tick scheduled after it ends at the generation check.
    updateTimerAction();
    ScheduleTick(generation);
  });
}

void TavoPushFloatingWindow::updateTimerAction() {
  DebugDataBlock block;
  std::shared_ptr<TavoPushDebugChartView> charts;
  {
    std::lock_guard<std::mutex> lock(controller_->mutex);
    if (!controller_->built)
      return;
    // Copies keep the block and the charts alive while they are used unlocked, even if remove()
    // runs in the meantime.
    block = controller_->block;
    charts = controller_->charts;
  }
  // Called without the mutex, because the block may call back into the window, for instance to
  // log, and std::mutex cannot be locked twice by one thread. No block or a null result means no
  // data: the charts skip this refresh and the list shows the empty text.
  std::shared_ptr<TavoPushDebugInfo> info = block ? block() : nullptr;
  // Lets go of this copy while nothing is locked. If remove() ran meanwhile it may be the last
  // one, and destroying it can re-enter the window.
  block = nullptr;
  // The charts build their history whether or not their page is open.
  charts->updateData(info.get());
  std::function<std::pair<float, float>()> hardware;
  {
    std::lock_guard<std::mutex> lock(g_fw_static_mutex);
    hardware = g_fw_hardware;
  }
  // Readings are taken with no lock held and are independent of the block, so the CPU and memory
  // labels move even without push data.
  const auto [cpu, mem] =
      hardware ? hardware()
               : std::pair<float, float>{
                     TavoLivePusherHardwareInfo::getCurrentCPU(),
                     TavoLivePusherHardwareInfo::getCurrentMemoryUsed()};
  const std::string list = info ? TavoPushFloatingWindow::dataListTextFor(*info)
                                : std::string(kFwEmptyData);
  // Read before locking. A touch recorded after this moment makes the difference below negative,
  // which simply means no dimming.
  const int64_t now = rtc::TimeMillis();

  std::lock_guard<std::mutex> lock(controller_->mutex);
  TavoPushFloatingController& s = *controller_;
  s.data_list = list;
  // A rise or no change is red with an explicit plus; a fall is green, its minus coming from the
  // number itself. Going from 12.50 to 10.00 gives "-2.50".
  auto change = [](float delta) {
    return delta >= 0 ? Label{FwFormat("+%.2f", delta), "red"}
                      : Label{FwFormat("%.2f", delta), "green"};
  };
  s.cpu_now = {FwFormat("%.2f", cpu), "black"};
  s.mem_now = {FwFormat("%.2f", mem), "black"};
  // Must come before last_cpu and last_mem are overwritten. On the first refresh the previous
  // value is 0, so the change equals the whole reading: "+12.50" for 12.50.
  s.cpu_change = change(cpu - s.last_cpu);
  s.mem_change = change(mem - s.last_mem);
  s.last_cpu = cpu;
  s.last_mem = mem;
  // An open page is never dimmed: it is being read.
  if (now - s.last_click_ms > kDimAfterMs && s.currentActiveView != 2)
    s.ball_alpha = s.panel_alpha = kFwDimmedAlpha;
}

bool TavoPushFloatingWindow::hitTest(TavoPoint point) {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  if (!controller_->shown || !FwContains(controller_->active_frame, point))
    return false;
  // An accepted touch restarts the dimming delay. The alphas themselves return to 1 when
  // updateActiveFrame runs for the tap or drag that follows.
  controller_->last_click_ms = rtc::TimeMillis();
  return true;
}

TavoRect TavoPushFloatingWindow::activeFrame() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->active_frame;
}

int64_t TavoPushFloatingWindow::currentActiveView() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->currentActiveView;
}

TavoPushFloatingWindow::Page TavoPushFloatingWindow::currentPage() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->page;
}

TavoRect TavoPushFloatingWindow::ballFrame() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->ball;
}

TavoRect TavoPushFloatingWindow::panelFrame() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->panel;
}

TavoRect TavoPushFloatingWindow::pageFrame() const {
  const TavoSize screen = screenBounds();
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->PageFrame(screen);
}

bool TavoPushFloatingWindow::lastMoveAnimated() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->animated;
}

float TavoPushFloatingWindow::ballAlpha() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->ball_alpha;
}

float TavoPushFloatingWindow::panelAlpha() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->panel_alpha;
}

void TavoPushFloatingWindow::tapBall() {
  const TavoSize screen = screenBounds();
  std::lock_guard<std::mutex> lock(controller_->mutex);
  TavoPushFloatingController& s = *controller_;
  // The views form a chain, 0 to 1 to 2 and back, and each call acts from its own starting view; a
  // tap that arrives in another state is ignored.
  if (!s.built || s.currentActiveView != 0)
    return;
  s.currentActiveView = 1;
  s.animated = false;
  // The panel was dragged along with the ball while hidden, so it may lie off screen and is
  // clamped before it takes touches.
  s.Constrain(&s.panel, screen);
  s.updateActiveFrame(screen);
}

void TavoPushFloatingWindow::tapPanelBack() {
  const TavoSize screen = screenBounds();
  std::lock_guard<std::mutex> lock(controller_->mutex);
  TavoPushFloatingController& s = *controller_;
  // No built check is needed: view 1 can be reached only through tapBall, which makes it.
  if (s.currentActiveView != 1)
    return;
  s.currentActiveView = 0;
  s.animated = false;
  s.Constrain(&s.ball, screen);
  s.updateActiveFrame(screen);
}

void TavoPushFloatingWindow::openPage(Page page) {
  const TavoSize screen = screenBounds();
  std::lock_guard<std::mutex> lock(controller_->mutex);
  TavoPushFloatingController& s = *controller_;
  // Pages open from the panel alone, so switching pages means closing the current one first.
  // kNoPage would leave view 2 without a page and is refused.
  if (s.currentActiveView != 1 || page == kNoPage)
    return;
  s.page = page;
  s.currentActiveView = 2;
  s.updateActiveFrame(screen);
}

void TavoPushFloatingWindow::closePage() {
  const TavoSize screen = screenBounds();
  std::lock_guard<std::mutex> lock(controller_->mutex);
  TavoPushFloatingController& s = *controller_;
  if (s.currentActiveView != 2)
    return;
  // Cleared together with leaving view 2, so a page is set exactly while view 2 is active.
  s.page = kNoPage;
  s.currentActiveView = 1;
  s.updateActiveFrame(screen);
}

void TavoPushFloatingWindow::touchesMoved(double dx, double dy) {
  const TavoSize screen = screenBounds();
  std::lock_guard<std::mutex> lock(controller_->mutex);
  TavoPushFloatingController& s = *controller_;
  if (!s.built || s.currentActiveView == 2)
    return;  // a page covers the screen: nothing to drag
  // The ball and panel travel together, on screen or not.
  s.ball.origin.x += dx;
  s.ball.origin.y += dy;
  s.panel.origin.x += dx;
  s.panel.origin.y += dy;
  s.updateActiveFrame(screen);
}

void TavoPushFloatingWindow::touchesEnded() {
  const TavoSize screen = screenBounds();
  std::lock_guard<std::mutex> lock(controller_->mutex);
  TavoPushFloatingController& s = *controller_;
  if (!s.built || s.currentActiveView == 2)
    return;
  s.animated = false;
  // Each view is clamped by itself, so their distance may change here: a ball at x = 400 and a
  // panel at x = 403 on a 375-point screen end at 322 and 172.
  s.Constrain(&s.ball, screen);
  s.Constrain(&s.panel, screen);
  s.updateActiveFrame(screen);
}

const char* TavoPushFloatingWindow::ballTitle() {
  return "调试";
}

std::vector<std::string> TavoPushFloatingWindow::panelTexts() const {
  // Fetched before locking, so the lock covers only the copying of the labels.
  const std::string app = TavoLivePusherHardwareInfo::getAPPName();
  std::lock_guard<std::mutex> lock(controller_->mutex);
  const TavoPushFloatingController& s = *controller_;
  // Three texts to a row: the header, CPU, memory, then the row that begins with the back button's
  // text; the chart entry stands last by itself.
  return {app,       "当前",         "变化",
          "CPU(%)",  s.cpu_now.text, s.cpu_change.text,
          "MEM(MB)", s.mem_now.text, s.mem_change.text,
          "一",      "日志查看",     "数据列表",
          "图表调试"};
}

std::string TavoPushFloatingWindow::logText() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  std::string text = kFwLogStart;
  // Entries end in a newline and get another one in front, which leaves a blank line between them.
  for (const auto& entry : controller_->log_entries)
    text += "\n" + entry;
  return text;
}

void TavoPushFloatingWindow::clearLog() {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  controller_->log_entries.clear();
}

std::shared_ptr<TavoPushDebugChartView> TavoPushFloatingWindow::chartView()
    const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  // Null before the first show() and after a reset. The charts do their own locking, so the
  // returned object can be used without this mutex.
  return controller_->charts;
}

std::string TavoPushFloatingWindow::dataListText() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->data_list;
}

TavoPushFloatingWindow::Label TavoPushFloatingWindow::currentCPULabel() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->cpu_now;
}
TavoPushFloatingWindow::Label TavoPushFloatingWindow::changeCPULabel() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->cpu_change;
}
TavoPushFloatingWindow::Label TavoPushFloatingWindow::currentMemLabel() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->mem_now;
}
TavoPushFloatingWindow::Label TavoPushFloatingWindow::changeMemLabel() const {
  std::lock_guard<std::mutex> lock(controller_->mutex);
  return controller_->mem_change;
}

void TavoPushFloatingWindow::resetForTesting() {
  // Declared before the lock guard and so destroyed after it: the block goes away once the mutex
  // is free.
  DebugDataBlock dropped;
  std::lock_guard<std::mutex> lock(controller_->mutex);
  TavoPushFloatingController& s = *controller_;
  dropped = std::move(s.block);
  s.block = nullptr;
  s.built = s.shown = s.animated = false;
  // Not set back to 0, because a tick left over from before the reset could then match a later
  // show().
  ++s.generation;
  s.last_click_ms = 0;
  s.active_frame = s.ball = s.panel = {};
  s.currentActiveView = 0;
  s.page = kNoPage;
  s.ball_alpha = s.panel_alpha = 1.0f;
  s.log_entries.clear();
  s.data_list = kFwEmptyData;
  s.charts.reset();
  s.last_cpu = s.last_mem = 0;
  s.cpu_now = s.cpu_change = s.mem_now = s.mem_change = {"0.0", "black"};
}
