/*
 * File and folder operations over POSIX calls, plus a lock file that keeps processes out of each
 * other's way. The helper functions are static and share no state, so what one call leaves on disk
 * is all the next one sees. Folders are removed in two ways: one recurses over growing paths and
 * leaves links alone, the other walks by descriptor and removes links too. The lock object owns
 * one descriptor from a successful try until it is unlocked or destroyed, and it trusts a name
 * only after comparing device and inode with the file it opened.
 */
#include "resin/resin_file_io_helper.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "resin/resin_log.h"

namespace resin {

void ResinFileIoHelper::WriteFile(const std::string& path,
                                  const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  if (!file)
    return;
  // Written by length, so null bytes inside the text are kept.
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
}

std::string ResinFileIoHelper::ReadFile(const std::string& path) {
  FILE* file = fopen(path.c_str(), "r");
  if (!file)
    return std::string();
  std::string text;
  char buffer[65536];
  size_t n;
  // A count of zero ends the loop at the end of the file and on a read error alike; the bytes
  // gathered so far are returned.
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
    text.append(buffer, n);
  fclose(file);
  return text;
}

// The answer comes from opening for reading, so a file that is present but unreadable gives false.
bool ResinFileIoHelper::IsFileExists(const std::string& path) {
  FILE* file = fopen(path.c_str(), "r");
  if (!file)
    return false;
  fclose(file);
  return true;
}

bool ResinFileIoHelper::IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t ResinFileIoHelper::GetFileSize(const std::string& path) {
  struct stat st;
  // Zero therefore means either an empty file or one that cannot be queried.
  if (stat(path.c_str(), &st) != 0)
    return 0;
  return static_cast<uint32_t>(st.st_size);
}

void ResinFileIoHelper::MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty() || access(path.c_str(), F_OK) == 0)
    return;
  std::string copy = path;
  if (copy.back() == '/')
    copy.pop_back();
  // Starts at 1 so that the slash of an absolute path makes no empty name. "/a/b/c/" loses its
  // last slash, then "/a" and "/a/b" are made here and "/a/b/c" after the loop; a parent that
  // exists just makes mkdir fail, which is ignored.
  for (size_t i = 1; i < copy.size(); ++i) {
    if (copy[i] == '/')
      mkdir(copy.substr(0, i).c_str(), mode);
  }
  if (!copy.empty())
    mkdir(copy.c_str(), mode);
}

std::vector<std::string> ResinFileIoHelper::ListFiles(
    const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return names;
  while (dirent* entry = readdir(dir)) {
    bool regular = entry->d_type == DT_REG;
    // Some file systems do not report the type in the entry. lstat then decides, so a link to a
    // regular file is not listed, just as when the type is known.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = lstat((folder + "/" + entry->d_name).c_str(), &st) == 0 &&
                S_ISREG(st.st_mode);
    }
    if (regular)
      names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

bool ResinFileIoHelper::RemovePath(const std::string& path, bool remove_self) {
  bool result = true;
  // lstat: a link given as the top path is not followed into its target.
  struct stat top;
  const bool is_dir = lstat(path.c_str(), &top) == 0 && S_ISDIR(top.st_mode);
  if (DIR* dir = is_dir ? opendir(path.c_str()) : nullptr) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      const std::string child = path + "/" + name;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (lstat(child.c_str(), &st) == 0) {
          // Whatever is neither folder nor regular file is labelled a link here, which the
          // branches below leave in place.
          type = S_ISDIR(st.st_mode)   ? DT_DIR
                 : S_ISREG(st.st_mode) ? DT_REG
                                       : DT_LNK;
        }
      }
      // The removal stands before "&& result" so that it still runs after an earlier failure. A
      // skipped link keeps its folder non-empty, so removing that folder fails and the false
      // travels up to the top call.
      if (type == DT_DIR)
        result = RemovePath(child, true) && result;
      else if (type == DT_REG)
        result = remove(child.c_str()) == 0 && result;
    }
    closedir(dir);
  }
  if (remove_self)
    result = remove(path.c_str()) == 0 && result;
  return result;
}

bool ResinFileIoHelper::RemoveTree(const std::string& path) {
  // One folder open at a time, walked by handle: a tree deeper than a path
  // can name (a hostile pack's) goes as well as a shallow one.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A folder that does not exist counts as removed; any other failure to open does not.
  if (fd < 0)
    return errno == ENOENT;
  std::vector<std::string> names;  // the folders below `path` we are in
  bool ok = true;
  // Each round empties the current folder up to its first sub-folder and enters that, or climbs
  // one level and removes the folder just left. For path/a/b: enter a, enter b, climb and remove
  // b, read a again, climb and remove a, then leave the loop and remove path itself.
  while (true) {
    std::string child;
    // closedir closes the descriptor it was given, so the stream gets a copy and fd stays usable
    // for the calls relative to it.
    const int dir_fd = dup(fd);
    if (DIR* dir = dir_fd >= 0 ? fdopendir(dir_fd) : nullptr) {
      // The copy shares the read position of earlier rounds: start over.
      rewinddir(dir);
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
          continue;
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        if (S_ISDIR(st.st_mode)) {
          child = name;
          break;
        }
        if (unlinkat(fd, name.c_str(), 0) != 0)
          ok = false;
      }
      closedir(dir);
    } else {
      if (dir_fd >= 0)
        close(dir_fd);
      ok = false;
    }
    if (!child.empty()) {
      const int next = openat(fd, child.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        close(fd);
        fd = next;
        names.push_back(child);
        continue;
      }
      // Cannot enter it: leave it and what is above it.
      ok = false;
    }
    // After any failure there is no climbing, since the folder just left could not be removed.
    // With no names left, fd is the top folder again.
    if (names.empty() || !ok)
      break;
    const int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = up;
    if (fd < 0 || unlinkat(fd, names.back().c_str(), AT_REMOVEDIR) != 0) {
      ok = false;
      break;
    }
    names.pop_back();
  }
  if (fd >= 0)
    close(fd);
  // rmdir only takes an empty folder, so an entry that was skipped above still turns the result
  // false.
  return ok && rmdir(path.c_str()) == 0;
}

bool ResinFileIoHelper::AppendData(std::ofstream& stream,
                                   const void* data,
                                   uint32_t length) {
  if (!stream.is_open())
    return false;
  const std::streamoff begin =
      stream.good() ? static_cast<std::streamoff>(stream.tellp()) : -1;
  stream.seekp(0, std::ios::end);
  if (stream.fail())
    stream.setstate(std::ios::failbit);
  stream.write(static_cast<const char*>(data), length);
  const std::streamoff end =
      stream.good() ? static_cast<std::streamoff>(stream.tellp()) : -1;
  if (stream.bad()) {
    RESIN_LOG(kResinError, "ResinFileIoHelper::AppendData BAD");
    return false;
  }
  // The growth in position must match the block: from 1010 to 1012 for two bytes. A stream that
  // had already failed gives -1 both times, a growth of 0, so a non-empty block is reported as not
  // added.
  if (end - begin == static_cast<std::streamoff>(length))
    return true;
  RESIN_LOG(kResinError,
            "ResinFileIoHelper::AppendData (posE - posB != dataLen)");
  return false;
}

int ResinFileLock::TryLock(const std::string& path) {
  // An earlier lock is given up first, even if this try then fails.
  Unlock();
  // A holder that lets go removes the file: the name may then be free, or
  // another's new file. A few rounds find a file that is still the one at
  // the name.
  for (int round = 0; round < 4; ++round) {
    const int fd =
        open(path.c_str(),
             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
      return errno;
    struct stat opened;
    // Checked on the descriptor, not the path, so the answer is about the very file that was
    // opened.
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      close(fd);
      return EEXIST;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(fd);
      return error == EINTR ? EWOULDBLOCK : error;
    }
    struct stat named;
    // Between open and flock the previous holder may have unlinked this file. Locking it then
    // would guard a file without a name while another process locks a new one at the same path, so
    // both must be the same inode.
    if (lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      fd_ = fd;
      path_ = path;
      return 0;
    }
    close(fd);
  }
  return EWOULDBLOCK;
}

void ResinFileLock::Unlock() {
  if (fd_ < 0)
    return;
  // Only our own file: one removed by hand may have a successor.
  struct stat opened, named;
  if (fstat(fd_, &opened) == 0 && lstat(path_.c_str(), &named) == 0 &&
      named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
    unlink(path_.c_str());
  // Closed only after the unlink: were the lock released first, another process could take this
  // file and then lose its name to our unlink.
  close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace resin
