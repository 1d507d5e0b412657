/*
 * Keeps the screen-share settings, thins frames to a target rate, reads the process's memory and
 * CPU figures from /proc and picks error texts by language. Control messages enter through
 * updateWithConfig(), which turns each value into an integer and stores it under the same mutex
 * the getters and setters take. The frame limiter has no lock, only one timestamp saying when the
 * next frame is due. The /proc readers return an empty result or false on failure, and the public
 * device functions turn that into a marker number.
 */
#include "api/pusher/screenshare/zeph_app_config.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"

// Built on the first call; the language makes that initialization thread-safe.
ZephAppConfig& ZephAppConfig::shared() {
  static ZephAppConfig config;
  return config;
}

// The cast turns a negative mode into a huge number, -1 into 2^64 - 1, so one comparison rules out
// both ends.
bool ZephAppConfig::isUseSocket(int64_t ipc_mode) {
  return static_cast<uint64_t>(ipc_mode) < 2;
}

// An absent key and a value of another type, such as a string, both give nullopt, so callers can't
// tell them apart.
std::optional<int64_t> ZephMessageInteger(const ZephMessage& m,
                                          const char* key) {
  auto it = m.find(key);
  if (it == m.end())
    return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&it->second))
    return *i;
  if (const auto* b = std::get_if<bool>(&it->second))
    return *b ? 1 : 0;
  // The cast cuts toward zero: 29.97 becomes 29.
  if (const auto* d = std::get_if<double>(&it->second))
    return static_cast<int64_t>(*d);
  return std::nullopt;
}

// Applies a partial update: a key that is absent or has an unusable type leaves its field as it
// was. All fields of one message change under a single lock. Width and height are not taken from
// here; they change through setResolution().
void ZephAppConfig::updateWithConfig(const ZephMessage* config) {
  RTC_LOG(LS_INFO) << "updateWithConfig: " << (config ? config->size() : 0)
                   << " keys";
  if (config == nullptr || config->empty())
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto v = ZephMessageInteger(*config, kZephKeyIPCMode))
    ipc_mode_ = *v;
  if (auto v = ZephMessageInteger(*config, kZephKeyShareMode))
    share_mode_ = *v;
  if (auto v = ZephMessageInteger(*config, kZephKeyVideoEncoding))
    video_encoding_ = *v != 0;
  if (auto v = ZephMessageInteger(*config, kZephKeyFps))
    framerate_ = *v;
  if (auto v = ZephMessageInteger(*config, kZephKeyBps))
    bitrate_ = *v;
  auto it = config->find(kZephKeyProfileLevel);
  if (it != config->end()) {
    // Both a value that isn't a string and an empty string keep the current level.
    const auto* s = std::get_if<std::string>(&it->second);
    if (s != nullptr && !s->empty())
      profile_level_ = *s;
  }
}

// Each generated getter or setter holds the lock for one field only. Two getter calls in a row are
// therefore not a snapshot: an update can fall between them.
#define ZEPH_FIELD(type, getter, setter, field) \
  type ZephAppConfig::getter() const {          \
    std::lock_guard<std::mutex> lock(mutex_);   \
    return field;                               \
  }                                             \
  void ZephAppConfig::setter(type v) {          \
    std::lock_guard<std::mutex> lock(mutex_);   \
    field = v;                                  \
  }
ZEPH_FIELD(int64_t, screenShareIPCMode, setScreenShareIPCMode, ipc_mode_)
ZEPH_FIELD(int64_t, screenShareMode, setScreenShareMode, share_mode_)
ZEPH_FIELD(bool, videoEncoding, setVideoEncoding, video_encoding_)
ZEPH_FIELD(int64_t, bitrate, setBitrate, bitrate_)
ZEPH_FIELD(int64_t, framerate, setFramerate, framerate_)
#undef ZEPH_FIELD

int64_t ZephAppConfig::width() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return width_;
}
int64_t ZephAppConfig::height() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return height_;
}
void ZephAppConfig::setResolution(int64_t width, int64_t height) {
  std::lock_guard<std::mutex> lock(mutex_);
  width_ = width;
  height_ = height;
}
int64_t ZephAppConfig::blockSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return block_size_;
}
std::string ZephAppConfig::profileLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return profile_level_;
}
void ZephAppConfig::setProfileLevel(const std::string& v) {
  std::lock_guard<std::mutex> lock(mutex_);
  profile_level_ = v;
}

// These values repeat the member initializers in the header; change both together, or a reset
// object will differ from a new one.
void ZephAppConfig::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  ipc_mode_ = 0;
  share_mode_ = 0;
  video_encoding_ = true;
  bitrate_ = 2560000;
  framerate_ = 5;
  width_ = height_ = 0;
  block_size_ = 4;
  profile_level_ = kZephDefaultProfileLevel;
}

// The one-argument forms use the monotonic clock. Don't mix them on one controller with timestamps
// from another clock, since both forms move the same schedule.
bool ZephFramerateController::keepFrameStrict(int64_t fps) {
  return keepFrameStrict(fps, ZephTimeUtils::TimeMillis());
}

bool ZephFramerateController::keepFrameFlexible(int64_t fps) {
  return keepFrameFlexible(fps, ZephTimeUtils::TimeMillis());
}

// Drops every frame that comes before its due time while the schedule holds. A rate outside 1 to
// 1000 keeps the frame and leaves the schedule alone; the bound also keeps the interval at 1 ms or
// more.
bool ZephFramerateController::keepFrameStrict(int64_t fps, int64_t now) {
  if (fps < 1 || fps > 1000)
    return true;
  const int64_t interval = 1000 / fps;
  int64_t& next = next_frame_timestamp_ms_;
  // Zero means no schedule yet. The due time moves by whole intervals, not from now, so small
  // delays don't add up. At 10 fps with 1000 due, a frame at 950 is dropped and one at 1000 is
  // kept, making 1100 due; one at 1300 is 200 ms off, no longer under two intervals, and restarts
  // at 1350.
  if (next != 0 && std::llabs(next - now) < 2 * interval) {
    if (next > now)
      return false;
    next += interval;
    return true;
  }
  // Half an interval leaves room for jitter: the next frame of a steady source comes about half an
  // interval after its due time.
  next = now + interval / 2;
  return true;
}

// Like the strict form, but lets a frame through somewhat early and restarts only when far behind.
bool ZephFramerateController::keepFrameFlexible(int64_t fps, int64_t now) {
  if (fps < 1 || fps > 1000)
    return true;
  const int64_t interval = 1000 / fps;
  int64_t& next = next_frame_timestamp_ms_;
  if (next == 0) {
    next = now + interval / 2;
    return true;
  }
  const int64_t diff = next - now;
  if (diff < -99) {
    // 100 ms or more behind: start the schedule again from now.
    next = now + interval / 2;
    return true;
  }
  if (diff < 0) {
    next += interval;
    return true;
  }
  // Below 30 fps a frame may be up to 32 ms early, from 30 fps on up to 99 ms. At 5 fps with 1100
  // due, a frame at 1080 passes and makes 1300 due; one at 1200 is then 100 ms early and is
  // dropped.
  if (diff >= (fps < 30 ? 33 : 100))
    return false;
  next += interval;
  return true;
}

namespace {

std::mutex g_footprint_mutex;
std::optional<double> g_footprint_for_testing;

// Sum of the Private_Dirty lines (kB) of smaps_rollup.
std::optional<double> PrivateDirtyMb() {
  std::ifstream in("/proc/self/smaps_rollup");
  if (!in)
    return std::nullopt;
  std::string line;
  double kb = 0;
  bool found = false;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test.
    if (line.rfind("Private_Dirty:", 0) == 0) {
      // strtod skips the padding before the number and stops at the unit after it.
      kb += std::strtod(line.c_str() + std::strlen("Private_Dirty:"), nullptr);
      found = true;
    }
  }
  if (!found)
    return std::nullopt;
  return kb / 1024.0;
}

// Process CPU time in clock ticks and the process's start in ticks since
// boot, from /proc/self/stat. Kept here until the pusher's process figures
// offer the same.
bool ReadProcessTicks(uint64_t* cpu_ticks, uint64_t* start_ticks) {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)),
                  std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or ')', so the fields are
  // counted from the last ')'.
  const size_t close = all.rfind(')');
  if (close == std::string::npos)
    return false;
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  uint64_t utime = 0, stime = 0, start = 0;
  // Field 3 (state) is the first after the name; utime is 14, stime 15,
  // starttime 22.
  for (int i = 3; i <= 22 && fields >> f; ++i) {
    if (i == 14)
      utime = std::strtoull(f.c_str(), nullptr, 10);
    else if (i == 15)
      stime = std::strtoull(f.c_str(), nullptr, 10);
    else if (i == 22)
      start = std::strtoull(f.c_str(), nullptr, 10);
  }
  // Zero means field 22 was not reached or not a number; the outputs are then left unset.
  if (start == 0)
    return false;
  *cpu_ticks = utime + stime;
  *start_ticks = start;
  return true;
}

std::optional<double> UptimeSeconds() {
  std::ifstream in("/proc/uptime");
  double up = 0;
  if (!(in >> up))
    return std::nullopt;
  return up;
}

}  // namespace

// The testing value wins, and the lock is released before the file is read. The fallback lies far
// above memoryThreshold(), so an unreadable figure compares as over the limit.
double ZephDeviceUtils::memoryFootprint() {
  {
    std::lock_guard<std::mutex> lock(g_footprint_mutex);
    if (g_footprint_for_testing)
      return *g_footprint_for_testing;
  }
  return PrivateDirtyMb().value_or(9223372036854775808.0);
}

void ZephDeviceUtils::setMemoryFootprintForTesting(std::optional<double> mb) {
  std::lock_guard<std::mutex> lock(g_footprint_mutex);
  g_footprint_for_testing = mb;
}

// The previous sample is static, so all callers share it and each call ends the interval of the
// one before. With 2.0 s of CPU at uptime 100 and 2.5 s at uptime 102, the result is 0.5 / 2 * 100
// = 25. Several busy threads can take it above 100.
double ZephDeviceUtils::cpuUsage() {
  static std::mutex mutex;
  static double last_cpu_s = -1, last_wall_s = 0;
  uint64_t cpu_ticks = 0, start_ticks = 0;
  const long hz = sysconf(_SC_CLK_TCK);
  std::optional<double> up = UptimeSeconds();
  if (hz <= 0 || !up || !ReadProcessTicks(&cpu_ticks, &start_ticks))
    return -1;
  const double cpu_s = static_cast<double>(cpu_ticks) / hz;
  std::lock_guard<std::mutex> lock(mutex);
  double since_cpu = cpu_s,
         since_wall = *up - static_cast<double>(start_ticks) / hz;
  // A negative last_cpu_s marks the first call, which measures from the process's start instead.
  if (last_cpu_s >= 0) {
    since_cpu = cpu_s - last_cpu_s;
    since_wall = *up - last_wall_s;
  }
  last_cpu_s = cpu_s;
  last_wall_s = *up;
  // Two calls can read the same uptime; this avoids dividing by zero.
  if (since_wall <= 0)
    return 0;
  return since_cpu / since_wall * 100.0;
}

int64_t ZephTimeUtils::SystemTimeNanos() {
  return rtc::TimeNanos();
}

int64_t ZephTimeUtils::TimeMillis() {
  return rtc::TimeMillis();
}

std::string ZephReplayKitErrorText(int code) {
  std::string language;
  // The first variable that is set and not empty decides; later ones are not consulted.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      language = v;
      break;
    }
  }
  // Lower case lets "ZH_TW" match as well. The unsigned char cast is needed because tolower is
  // undefined for negative values other than EOF.
  for (char& c : language)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool zh = language.rfind("zh", 0) == 0;
  switch (code) {
    case 1:
      return zh ? "投屏已结束" : "Screencast is stopped";
    case 2:
      return zh ? "主进程数据通道中断"
                : "Main process data channel was interrupted";
    case 3:
      // The %@ placeholders are returned unfilled.
      return zh ? "%@投屏服务已终止，请从%@开启投屏"
                : "%@’s screencasting service has been terminated, please "
                  "start the screencasting from %@";
    default:
      return zh ? "未知错误" : "Unknown error";
  }
}
