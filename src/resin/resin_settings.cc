/*
 * Holds one settings value behind a mutex and copies it whole, so readers get consistent
 * snapshots.
 */
#include "resin/resin_settings.h"

#include <mutex>

namespace resin {

namespace {

std::mutex& SettingsMutex() {
  // Never deleted, so threads still running at process exit can lock it.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

ResinSettings& SettingsLocked() {
  static ResinSettings* settings = new ResinSettings;
  return *settings;
}
}  // namespace

ResinSettings GetResinSettings() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  return SettingsLocked();
}

void SetResinSettings(const ResinSettings& settings) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  SettingsLocked() = settings;
}

}  // namespace resin
