/*
 * Stores each value as text in one of two maps, and converts it on the way in and out. The bool
 * and int setters format their value and go through SetString; GetBool and GetAppState build on
 * GetString in turn. All map access passes through WithValues, which holds the chosen map's lock
 * for one lookup or store, so a sequence of calls is not atomic.
 */
#include "base/rtc_base/property_database.h"

#include <stdio.h>

#include <sstream>

namespace rtc {

DataDiction::DataDiction() = default;
DataDiction::~DataDiction() = default;

PropertyDatabase* PropertyDatabase::Instance() {
  // Initialization of a local static is thread-safe, so concurrent first callers get the same
  // object.
  static PropertyDatabase* const instance = new PropertyDatabase();
  return instance;
}

PropertyDatabase::PropertyDatabase() = default;
PropertyDatabase::~PropertyDatabase() = default;

// Picks lock and map by the same flag, so they cannot be mismatched. `fn` must not call back into
// the same dictionary, since the mutex is not recursive. The plain `auto` returns by value, so no
// reference into the map escapes the lock.
template <typename Fn>
auto PropertyDatabase::WithValues(bool primary, Fn fn) {
  std::mutex& lock = primary ? primary_lock_ : secondary_lock_;
  DataDiction& diction = primary ? primary_ : secondary_;
  std::lock_guard<std::mutex> guard(lock);
  return fn(diction.values);
}

int PropertyDatabase::SetBool(bool primary,
                              const std::string& key,
                              bool value) {
  return SetString(primary, key, value ? "true" : "false");
}

int PropertyDatabase::SetInt(bool primary, const std::string& key, int value) {
  // The longest 32-bit value, -2147483648, takes 11 characters and the terminator.
  char text[16];
  snprintf(text, sizeof(text), "%d", value);
  return SetString(primary, key, text);
}

int PropertyDatabase::SetString(bool primary,
                                const std::string& key,
                                const std::string& value) {
  WithValues(primary, [&](std::map<std::string, std::string>& values) {
    values[key] = value;
  });
  return 0;
}

bool PropertyDatabase::GetBool(bool primary,
                               const std::string& key,
                               bool default_value) {
  // The default travels as text too, so a missing key passes the same comparison and comes back as
  // the default.
  const std::string text =
      GetString(primary, key, default_value ? "true" : "false");
  return text != "false";
}

int PropertyDatabase::GetInt(bool primary,
                             const std::string& key,
                             int default_value) {
  // Tells a missing key from text that reads as 0: with a default of 99, a stored "true" gives 0
  // and a missing key gives 99.
  bool found = false;
  std::string text =
      WithValues(primary, [&](std::map<std::string, std::string>& values) {
        auto it = values.find(key);
        if (it == values.end())
          return std::string();
        found = true;
        return it->second;
      });
  if (!found)
    return default_value;
  // Works on a copy, after the lock is released. A number too large for int is clamped to the
  // nearest limit by the extraction.
  std::istringstream stream(text);
  int value = 0;
  stream >> value;  // Leaves 0 when the text does not start with a number.
  return value;
}

std::string PropertyDatabase::GetString(bool primary,
                                        const std::string& key,
                                        const std::string& default_value) {
  return WithValues(primary, [&](std::map<std::string, std::string>& values) {
    auto it = values.find(key);
    return it == values.end() ? default_value : it->second;
  });
}

AppState PropertyDatabase::GetAppState() {
  AppState state{};
  state.mic_open = GetBool(true, "mic.bOpen", false);
  state.mic_interrupted = GetBool(true, "mic.bInterrupt", false);
  state.cam_open = GetBool(true, "cam.bOpen", false);
  // The default is true before the negation, so a key never written gives 0, like the other flags.
  state.audio_disabled = !GetBool(true, "audio.bEnable", true);
  state.video_disabled = !GetBool(true, "video.bEnable", true);
  state.app_background = GetBool(true, "app.bBackground", false);
  state.accompany_playing = GetBool(true, "audio.bAccompanyPlaying", false);
  return state;
}

}  // namespace rtc
