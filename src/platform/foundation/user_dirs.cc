#include "platform/foundation/user_dirs.h"

#include <stdlib.h>

namespace platform {

namespace {

// $<xdg_variable> when absolute, else $HOME/<home_relative>; with a final
// "/", or empty.
std::string XdgDir(const char* xdg_variable, const char* home_relative) {
  const char* xdg = getenv(xdg_variable);
  std::string dir;
  if (xdg && xdg[0] == '/') {
    dir = xdg;
  } else {
    const char* home = getenv("HOME");
    if (!home || !home[0])
      return std::string();
    dir = home;
    if (dir.back() != '/')
      dir += '/';
    dir += home_relative;
  }
  if (dir.back() != '/')
    dir += '/';
  return dir;
}

}  // namespace

std::string UserCacheDir() {
  return XdgDir("XDG_CACHE_HOME", ".cache");
}

std::string UserDocumentsDir() {
  return XdgDir("XDG_DATA_HOME", ".local/share");
}

}  // namespace platform
