#include "platform/foundation/user_dirs.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool MakePrivateDirs(const std::string& dir) {
  if (dir.empty())
    return false;
  for (size_t end = dir.find('/', 1); end != std::string::npos;
       end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  if (dir.back() != '/' && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return false;
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access(dir.c_str(), W_OK) == 0;
}

}  // namespace platform
