// The download manager's file-system operations over POSIX path strings.
// None throws; each returns a plain result and otherwise ignores failures.
#ifndef RESIN_RESIN_FILE_IO_HELPER_H_
#define RESIN_RESIN_FILE_IO_HELPER_H_

#include <sys/types.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace resin {

class ResinFileIoHelper {
 public:
  // Creates or truncates the file and writes the text as it is.
  static void WriteFile(const std::string& path, const std::string& text);
  // Every byte of the file; empty when it cannot be opened.
  static std::string ReadFile(const std::string& path);
  static bool IsFileExists(const std::string& path);
  static bool IsDirectory(const std::string& path);
  // The size truncated to 32 bits; 0 when the path cannot be queried.
  static uint32_t GetFileSize(const std::string& path);
  // Creates the folder and every missing parent; failures are ignored.
  static void MakeDirs(const std::string& path, mode_t mode);
  // Names of the regular files directly inside the folder.
  static std::vector<std::string> ListFiles(const std::string& folder);
  // Removes a folder's contents (and the path itself when `remove_self`).
  // Symbolic links are neither followed nor removed, also when `path` is one
  // (then only `remove_self` removes the link). True when every removal
  // attempted succeeded.
  static bool RemovePath(const std::string& path, bool remove_self);
  // Removes the folder `path` and everything below it, however deep (no
  // path is ever longer than one name): links are removed, never followed.
  // True when nothing is left.
  static bool RemoveTree(const std::string& path);
  // Appends one block to an open binary stream and checks that exactly
  // `length` bytes were added.
  static bool AppendData(std::ofstream& stream,
                         const void* data,
                         uint32_t length);
};

// An exclusive lock on a lock file, held against other processes and other
// attempts of this one (a lock of its own open file). The file is removed
// while the lock is held: a lock file on disk is held by someone or was left
// by a killed process, whose lock went with it.
class ResinFileLock {
 public:
  ResinFileLock() = default;
  ~ResinFileLock() { Unlock(); }
  ResinFileLock(const ResinFileLock&) = delete;
  ResinFileLock& operator=(const ResinFileLock&) = delete;

  // One try, never waits: 0 when held, EWOULDBLOCK while another holds it,
  // else why the lock file could not be had (a link or anything but a plain
  // file at `path` is never locked: ELOOP, EISDIR or EEXIST).
  int TryLock(const std::string& path);
  bool held() const { return fd_ >= 0; }
  // Removes the lock file, then lets go.
  void Unlock();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace resin

#endif  // RESIN_RESIN_FILE_IO_HELPER_H_
