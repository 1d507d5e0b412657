/*
 * Picks the user's cache directory, with a trailing slash: an absolute XDG_CACHE_HOME, else .cache
 * under HOME, else an empty string.
 */
#include "platform/user_dirs.h"

#include <stdlib.h>

namespace platform {

std::string UserCacheDir() {
  const char* xdg = getenv("XDG_CACHE_HOME");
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
    dir += ".cache";
  }
  if (dir.back() != '/')
    dir += '/';
  return dir;
}

}  // namespace platform
