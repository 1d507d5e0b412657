#include "platform/foundation/user_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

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
    if (home && home[0] == '/') {
      dir = home;
    } else {
      // No usable HOME (a service, a cleared environment): the user's
      // home from the password database, never a folder relative to
      // wherever the process happens to run.
      struct passwd entry;
      struct passwd* found = nullptr;
      char buffer[4096];
      if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) != 0 ||
          !found || !found->pw_dir || found->pw_dir[0] != '/')
        return std::string();
      dir = found->pw_dir;
    }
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

std::string UserAppGroupDir() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    std::string dir = runtime;
    if (dir.back() != '/')
      dir += '/';
    return dir;
  }
  return UserCacheDir();
}

bool IsPrivateDir(const std::string& dir, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error)
      *error = "folder " + dir + " " + why;
    return false;
  };
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0)
    return fail(std::string("cannot be read: ") + std::strerror(errno));
  if (S_ISLNK(st.st_mode))
    return fail("is a link, not a folder");
  if (!S_ISDIR(st.st_mode))
    return fail("is not a folder");
  if (st.st_uid != geteuid()) {
    return fail("belongs to user " + std::to_string(st.st_uid) +
                ", not to this user (" + std::to_string(geteuid()) + ")");
  }
  if (st.st_mode & 077) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o",
             static_cast<unsigned>(st.st_mode & 07777));
    return fail(std::string("is open to other users (mode ") + mode +
                "; it must be 0700)");
  }
  return true;
}

bool MakeOwnPrivateDir(const std::string& dir, std::string* error) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  if (!MakePrivateDirs(path)) {
    if (error)
      *error = "folder " + path + " cannot be made";
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == geteuid() && (st.st_mode & 077)) {
    // Made by an earlier version, or under a lax umask: ours to close.
    chmod(path.c_str(), 0700);
  }
  return IsPrivateDir(path, error);
}

int OpenPrivateFile(const std::string& path, int flags) {
  // Non-blocking for the open only: a FIFO planted at the name would
  // otherwise hold the caller until someone reads it.
  const int fd = open(path.c_str(),
                      O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                          (flags & (O_APPEND | O_EXCL)),
                      0600);
  if (fd < 0)
    return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  // A file another user put at the name is theirs to read: nothing of
  // ours goes into it.
  if (st.st_uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  if (st.st_mode & 077)
    fchmod(fd, 0600);
  // Emptied only once it is known to be ours (O_TRUNC would empty another
  // user's file before the check).
  if ((flags & O_TRUNC) && ftruncate(fd, 0) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

FILE* OpenPrivateStream(const std::string& path, const char* mode) {
  const std::string m = mode ? mode : "";
  int fd = -1;
  if (m == "wb" || m == "w") {
    fd = OpenPrivateFile(path, O_TRUNC);
  } else if (m == "ab" || m == "a") {
    fd = OpenPrivateFile(path, O_APPEND);
  } else if (m == "r+b" || m == "rb+" || m == "r+") {
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                    st.st_uid != geteuid())) {
      close(fd);
      fd = -1;
      errno = EPERM;
    }
    if (fd >= 0) {
      if ((st.st_mode & 077) && st.st_uid == geteuid())
        fchmod(fd, 0600);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
  } else {
    errno = EINVAL;
    return nullptr;
  }
  if (fd < 0)
    return nullptr;
  FILE* file = fdopen(fd, mode);
  if (!file)
    close(fd);
  return file;
}

FILE* OpenRegularFileForReading(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "rb");
  if (!file)
    close(fd);
  return file;
}

}  // namespace platform
