// A process-wide blackboard of device and application state:
// the audio device records the microphone's state and the audio route, the
// system monitor whether the application is in the background, and the
// encoders read a snapshot of these flags. Values are text under text keys;
// readers poll, there is no notification.
#ifndef BASE_RTC_BASE_PROPERTY_DATABASE_H_
#define BASE_RTC_BASE_PROPERTY_DATABASE_H_

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>

namespace rtc {

// One dictionary of the database.
class DataDiction {
 public:
  DataDiction();
  virtual ~DataDiction();

  std::map<std::string, std::string> values;
};

// Snapshot of the application-state keys, one byte each (0 or 1).
struct AppState {
  uint8_t mic_open;           // "mic.bOpen"
  uint8_t mic_interrupted;    // "mic.bInterrupt"
  uint8_t cam_open;           // "cam.bOpen"
  uint8_t audio_disabled;     // not "audio.bEnable" (default true)
  uint8_t video_disabled;     // not "video.bEnable" (default true)
  uint8_t app_background;     // "app.bBackground"
  uint8_t accompany_playing;  // "audio.bAccompanyPlaying"
};
static_assert(sizeof(AppState) == 7, "AppState is seven bytes");

// Every operation takes a selector: true picks the primary dictionary, false
// the secondary one, each under its own lock (held only for the map access).
// Every caller in the system passes true. Safe from any thread.
class PropertyDatabase {
 public:
  // The process-wide instance; never null. It is never destroyed, so that
  // threads still running at exit can use it.
  static PropertyDatabase* Instance();

  PropertyDatabase();
  virtual ~PropertyDatabase();
  PropertyDatabase(const PropertyDatabase&) = delete;
  PropertyDatabase& operator=(const PropertyDatabase&) = delete;

  // Store "true"/"false", "%d" text or the string; replace any earlier value
  // of the key. Return 0.
  int SetBool(bool primary, const std::string& key, bool value);
  int SetInt(bool primary, const std::string& key, int value);
  int SetString(bool primary, const std::string& key, const std::string& value);

  // False only for the text "false"; any other stored text reads as true.
  bool GetBool(bool primary, const std::string& key, bool default_value);
  // Stream extraction of a decimal integer: leading blanks skipped, reading
  // stops at the first character that cannot belong to it; 0 for a text that
  // does not start with a number.
  int GetInt(bool primary, const std::string& key, int default_value);
  std::string GetString(bool primary,
                        const std::string& key,
                        const std::string& default_value);

  // The seven flags of the primary dictionary, each read on its own (the
  // snapshot is not atomic across keys).
  AppState GetAppState();

 private:
  // Runs `fn` on the selected dictionary's map under its lock.
  template <typename Fn>
  auto WithValues(bool primary, Fn fn);

  DataDiction primary_;
  std::mutex primary_lock_;
  DataDiction secondary_;
  std::mutex secondary_lock_;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_PROPERTY_DATABASE_H_
