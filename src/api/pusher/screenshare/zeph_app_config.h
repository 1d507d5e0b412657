// The extension side's shared settings, the control-message keys and names
// both ends of the screen-share bridge use, and the small helpers the
// extension needs: frame-rate limiting, device figures, a monotonic clock
// and its error texts.
#ifndef API_PUSHER_SCREENSHARE_ZEPH_APP_CONFIG_H_
#define API_PUSHER_SCREENSHARE_ZEPH_APP_CONFIG_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "api/tavo_export.h"
#include "platform/media/core_foundation.h"

// A control message: keys below to numbers, booleans or strings.
using ZephMessage = platform::CFDictionary;

inline constexpr char kZephKeyIPCMode[] = "KEY_USER_DEFAULT_IPC_MODE";
inline constexpr char kZephKeyShareMode[] = "KEY_USER_DEFAULT_SHARE_MODE";
inline constexpr char kZephKeyVideoEncoding[] =
    "KEY_USER_DEFAULT_VIDEO_ENCODING";
inline constexpr char kZephKeyFps[] = "KEY_USER_DEFAULT_VIDEO_PROFILE_FPS";
inline constexpr char kZephKeyBps[] = "KEY_USER_DEFAULT_VIDEO_PROFILE_BPS";
inline constexpr char kZephKeyWidth[] = "KEY_USER_DEFAULT_VIDEO_PROFILE_WIDTH";
inline constexpr char kZephKeyHeight[] =
    "KEY_USER_DEFAULT_VIDEO_PROFILE_HEIGHT";
inline constexpr char kZephKeyProfileLevel[] = "KEY_USER_DEFAULT_PROFILE_LEVEL";

inline constexpr char kZephClientStarted[] =
    "HALDEN_CFN_ON_BROADCAST_CLIENT_STARTED";
inline constexpr char kZephClientPaused[] =
    "HALDEN_CFN_ON_BROADCAST_CLIENT_PAUSED";
inline constexpr char kZephClientResumed[] =
    "HALDEN_CFN_ON_BROADCAST_CLIENT_RESUMED";
inline constexpr char kZephClientFinished[] =
    "HALDEN_CFN_ON_BROADCAST_CLIENT_FINISHED";
inline constexpr char kZephServerStarted[] =
    "HALDEN_CFN_ON_BROADCAST_SERVER_STARTED";
inline constexpr char kZephServerFinished[] =
    "HALDEN_CFN_ON_BROADCAST_SERVER_FINISHED";
inline constexpr char kZephServerRequestKeyFrame[] =
    "HALDEN_CFN_ON_BROADCAST_SERVER_REQUEST_KEY_FRAME";
inline constexpr char kZephServerSetBpsFps[] =
    "HALDEN_CFN_ON_BROADCAST_SERVER_SET_BPS_FPS";
inline constexpr char kZephServerSetFps[] =
    "HALDEN_CFN_ON_BROADCAST_SERVER_SET_FPS";
inline constexpr char kZephServerShareModeChange[] =
    "HALDEN_CFN_ON_BROADCAST_SERVER_SHARE_MODE_CHANGE";
inline constexpr char kZephServerVideoEncoding[] =
    "HALDEN_CFN_ON_BROADCAST_SERVER_VIDEO_ENCODING";
inline constexpr char kZephServerSetResolution[] =
    "HALDEN_CFN_ON_BROADCAST_SERVER_SET_RESOLUTION";
inline constexpr char kZephServerProfileLevel[] =
    "HALDEN_CFN_ON_BROADCAST_SERVER_PROFILE_LEVEL";

// kVTProfileLevel_H264_Main_AutoLevel of the compression session.
inline constexpr char kZephDefaultProfileLevel[] = "H264_Main_AutoLevel";

// The settings are read on the sample thread and written on the main queue:
// each field is read and written whole under the object's lock.
class TAVO_EXPORT ZephAppConfig {
 public:
  static ZephAppConfig& shared();
  // Modes 0 and 1 use the socket; 2 and above (and negative values, read
  // unsigned) the shared defaults.
  static bool isUseSocket(int64_t ipc_mode);

  void updateWithConfig(const ZephMessage* config);

  int64_t screenShareIPCMode() const;
  void setScreenShareIPCMode(int64_t v);
  int64_t screenShareMode() const;
  void setScreenShareMode(int64_t v);
  bool videoEncoding() const;
  void setVideoEncoding(bool v);
  int64_t bitrate() const;
  void setBitrate(int64_t v);
  int64_t framerate() const;
  void setFramerate(int64_t v);
  int64_t width() const;
  int64_t height() const;
  void setResolution(int64_t width, int64_t height);
  int64_t blockSize() const;
  std::string profileLevel() const;
  void setProfileLevel(const std::string& v);

  // Back to the defaults (tests; a new broadcast in the same process).
  void reset();

 private:
  mutable std::mutex mutex_;
  int64_t ipc_mode_ = 0;
  int64_t share_mode_ = 0;
  bool video_encoding_ = true;
  int64_t bitrate_ = 2560000;
  int64_t framerate_ = 5;
  int64_t width_ = 0;
  int64_t height_ = 0;
  int64_t block_size_ = 4;
  std::string profile_level_ = kZephDefaultProfileLevel;
};

// Integer and boolean values of a message; numbers of either kind convert.
TAVO_EXPORT std::optional<int64_t> ZephMessageInteger(const ZephMessage& m,
                                                      const char* key);

// Keeps frames to a target rate. Not thread-safe: one caller (under the
// extension's lock).
class TAVO_EXPORT ZephFramerateController {
 public:
  bool keepFrameStrict(int64_t fps);
  bool keepFrameFlexible(int64_t fps);
  bool keepFrameStrict(int64_t fps, int64_t in_timestamp_ms);
  bool keepFrameFlexible(int64_t fps, int64_t in_timestamp_ms);
  int64_t next_frame_timestamp_ms() const { return next_frame_timestamp_ms_; }

 private:
  int64_t next_frame_timestamp_ms_ = 0;
};

class TAVO_EXPORT ZephDeviceUtils {
 public:
  // Private dirty memory of the process in MB (what the system counts
  // against an extension); 2^63 when it cannot be read.
  static double memoryFootprint();
  static double memoryThreshold() { return 10; }
  // Percent of one core used by the process since the previous call (since
  // the process started, the first time); -1 when it cannot be read.
  static double cpuUsage();
  static bool isIPhone6AndHigher() { return false; }
  // Tests: a fixed footprint in MB; nullopt reads the process again.
  static void setMemoryFootprintForTesting(std::optional<double> mb);
};

class TAVO_EXPORT ZephTimeUtils {
 public:
  static int64_t SystemTimeNanos();
  static int64_t TimeMillis();
};

// The extension's error texts by code, in Chinese when the user's first
// language (LC_ALL, LC_MESSAGES, LANG) begins with "zh", else in English.
// A code without a text takes code 0's.
TAVO_EXPORT std::string ZephReplayKitErrorText(int code);
inline constexpr char kZephReplayKitErrorDomain[] = "ZephReplayKitErrorDomain";

#endif  // API_PUSHER_SCREENSHARE_ZEPH_APP_CONFIG_H_
