// The application's user defaults: a persistent store of typed values under
// string keys (NSUserDefaults on the mobile OS), kept here in one file.
//
//   auto& defaults = platform::UserDefaults::Standard();
//   defaults.SetObject("key", std::string("value"));
//   defaults.Synchronize();
//   int token = defaults.AddObserver("key", [](auto& key, auto& value) {});
//   defaults.RemoveObserver(token);
#ifndef PLATFORM_FOUNDATION_USER_DEFAULTS_H_
#define PLATFORM_FOUNDATION_USER_DEFAULTS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace platform {

void SetStandardUserDefaultsPath(const std::string& path);

class UserDefaults {
 public:
  using Value = std::variant<bool, int64_t, double, std::string>;

  // The process's store. Its file is the one set with
  // SetStandardUserDefaultsPath, else "tavo/user_defaults" under the user's
  // cache folder.
  static UserDefaults& Standard();

  // A store kept in `path`; what the file holds is loaded at once (a
  // missing or unreadable file gives an empty store).
  explicit UserDefaults(std::string path);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  std::optional<Value> ObjectForKey(const std::string& key) const;
  void SetObject(const std::string& key, Value value);
  void RemoveObject(const std::string& key);

  // Writes the store to its file (a new file renamed over the old one, so a
  // reader never sees half of it). Only the keys this store set or removed
  // since it last loaded or synchronized are written over what the file
  // holds now, under a lock on the folder: two writers of one file (an
  // extension and its host app) never drop each other's keys. The store
  // then holds what was written, other writers' keys included. False when
  // it could not be written.
  bool Synchronize();

  // Reads the file again, dropping unsaved values: a store shared between
  // processes sees what another one synchronized last.
  void Reload();

  // Key observation across processes: the file is watched (inotify on its
  // folder) and, each time a writer synchronizes, every observed key whose
  // value differs from what the file held before is reported with its new
  // value (nullopt once removed). The store takes the new value too, so
  // ObjectForKey agrees with the callback. Writes in quick succession may
  // be reported as one change carrying the newest value; a rewrite of the
  // same value is no change. Callbacks run on the store's watch thread,
  // one at a time. Returns a token > 0, or 0 when the folder cannot be
  // watched. Observers follow the file the store had when the first one
  // was added.
  using KeyObserver = std::function<void(const std::string& key,
                                         const std::optional<Value>& value)>;
  int AddObserver(const std::string& key, KeyObserver observer);
  // Returns once the observer can no longer be called, unless called from
  // an observer (which may remove itself or any other).
  void RemoveObserver(int token);

  ~UserDefaults();

  const std::string& path() const { return path_; }

 private:
  friend void SetStandardUserDefaultsPath(const std::string& path);
  class Watch;
  void Load();
  // Takes the values another writer changed (from the watch thread).
  void Adopt(const std::map<std::string, std::optional<Value>>& changed);

  mutable std::mutex mutex_;
  std::string path_;
  std::map<std::string, Value> values_;
  // Keys set (a value) or removed (nullopt) since the last load or write.
  std::map<std::string, std::optional<Value>> dirty_;
  std::mutex watch_mutex_;
  std::shared_ptr<Watch> watch_;
};

// Moves the standard store to `path` and reloads it from there (the host's
// working directory; tests use temporary folders). An empty path restores
// the default file.
void SetStandardUserDefaultsPath(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_USER_DEFAULTS_H_
