/*
 * Unpacks a zip archive into a folder through minizip, under limits on bytes and entries.
 * UnzipFile walks the archive's directory: each name is first checked as text, then its parent
 * folders are opened one by one from the root descriptor, and the data is written relative to the
 * last of them. All entries draw on one byte budget. A refused or damaged entry makes the result
 * false but the walk goes on, while a passed limit or an unreadable directory ends it. Entries
 * already extracted stay on disk after a failure, for the caller to remove.
 */
#include "resin/resin_unzip.h"

#include <fcntl.h>
#include <limits.h>
#include <minizip/unzip.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "resin/resin_file_io_helper.h"
#include "resin/resin_log.h"

namespace resin {

namespace {

constexpr mode_t kUnzipFolderMode = 0774;
constexpr uint64_t kMaxBlock = 2097152;

// write() may take fewer bytes than asked, so the loop moves on by what was taken until nothing is
// left. On false, part of the data may already be in the file.
bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n <= 0)
      return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// UnzipFile stops at kOverLimit; after kCorrupt or kWriteFailed it records the failure and tries
// the next entry.
enum class EntryResult { kOk, kCorrupt, kWriteFailed, kOverLimit };

// Opens (making it when missing) each folder of `dirs` below `root_fd`, one
// component at a time: a component that is a symbolic link or not a folder
// is refused, so no link planted in the tree leads the entry outside it.
// The caller closes the result; -1 when refused.
int OpenEntryFolder(int root_fd, const std::string& dirs) {
  // A duplicate, because the loop closes each descriptor it leaves and the caller closes the
  // result, while root_fd must last for the later entries.
  int fd = dup(root_fd);
  size_t start = 0;
  while (fd >= 0 && start < dirs.size()) {
    size_t end = dirs.find('/', start);
    if (end == std::string::npos)
      end = dirs.size();
    const std::string part = dirs.substr(start, end - start);
    start = end + 1;
    // "a//b" and "./a" add no level here. A ".." would climb out, so names must have passed
    // IsSafeEntryName first.
    if (part.empty() || part == ".")
      continue;
    // The result is ignored: the folder often exists from an earlier entry, and a real failure
    // shows in the openat below.
    mkdirat(fd, part.c_str(), kUnzipFolderMode);
    const int next = openat(fd, part.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

// Copies the current entry to `name` in the folder `dir_fd`; deletes what
// it wrote on failure.
EntryResult ExtractEntry(unzFile zip,
                         const unz_file_info64& info,
                         int dir_fd,
                         const std::string& name,
                         const std::string& shown_path,
                         uint64_t* budget) {
  // An entry that declares more than is left is refused before its file is created.
  if (info.uncompressed_size > *budget)
    return EntryResult::kOverLimit;
  if (unzOpenCurrentFile(zip) != UNZ_OK)
    return EntryResult::kCorrupt;
  // O_NOFOLLOW: a link already in the folder is not written through.
  const int fd =
      openat(dir_fd, name.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (fd < 0) {
    RESIN_LOG(kResinError, "UnzipFile cannot open the output file %s",
              shown_path.c_str());
    unzCloseCurrentFile(zip);
    return EntryResult::kWriteFailed;
  }
  // The buffer is as large as the entry, but at least 1 byte and at most 2 MiB: 10 bytes for a
  // 10-byte entry, 2 MiB for a 5 MiB one.
  const size_t block = static_cast<size_t>(std::max<uint64_t>(
      1, std::min<uint64_t>(info.uncompressed_size, kMaxBlock)));
  std::unique_ptr<char[]> buffer(new char[block]);
  EntryResult result = EntryResult::kOk;
  uint64_t written = 0;
  while (true) {
    const int n = unzReadCurrentFile(zip, buffer.get(), block);
    if (n < 0) {
      result = EntryResult::kCorrupt;
      break;
    }
    if (n == 0)
      break;
    // The directory's size may lie: the bytes actually inflated count.
    if (static_cast<uint64_t>(n) > *budget) {
      result = EntryResult::kOverLimit;
      break;
    }
    *budget -= static_cast<uint64_t>(n);
    written += static_cast<uint64_t>(n);
    if (!WriteAll(fd, buffer.get(), static_cast<size_t>(n))) {
      result = EntryResult::kWriteFailed;
      break;
    }
  }
  // Closing can report a write error that was delayed until now; an earlier failure keeps its own
  // result.
  if (close(fd) != 0 && result == EntryResult::kOk)
    result = EntryResult::kWriteFailed;
  // UNZ_CRCERROR: the data does not match its checksum.
  const int close_result = unzCloseCurrentFile(zip);
  // minizip compares the checksum only once all declared bytes were read, so the length is checked
  // too: 60 bytes out of a declared 100 is corrupt even if closing succeeds.
  if (result == EntryResult::kOk &&
      (close_result != UNZ_OK || written != info.uncompressed_size))
    result = EntryResult::kCorrupt;
  // Folders made for the entry stay, and the budget it used is not given back.
  if (result != EntryResult::kOk)
    unlinkat(dir_fd, name.c_str(), 0);
  return result;
}

}  // namespace

// With no default case, a compiler can warn about a value that lacks a text. The manager's tests
// compare these texts word for word.
const char* UnzipFailureText(UnzipFailure failure) {
  switch (failure) {
    case UnzipFailure::kNone:
      return "";
    case UnzipFailure::kNotAZip:
      return "not a zip archive";
    case UnzipFailure::kPathEscape:
      return "an entry's path leads out of the folder";
    case UnzipFailure::kTooLarge:
      return "the pack unpacks to more than the size limit";
    case UnzipFailure::kTooManyEntries:
      return "the pack has more entries than the limit";
    case UnzipFailure::kCorrupt:
      return "the pack is truncated or corrupt";
    case UnzipFailure::kWriteFailed:
      return "an entry could not be written";
  }
  return "";
}

// Looks at the text alone; links on disk are left to OpenEntryFolder and O_NOFOLLOW. A NUL is
// refused because system calls would stop at it and use a shorter name than the one checked.
bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name.size() >= PATH_MAX || name[0] == '/' ||
      name.find('\0') != std::string::npos)
    return false;
  size_t start = 0;
  // With <=, a trailing slash yields one last empty segment, which passes: "sub/" gives "sub",
  // then "".
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos)
      end = name.size();
    const std::string segment = name.substr(start, end - start);
    // Whole segments are compared, so "a..b" passes, while "a/../b" is refused although it would
    // stay inside.
    if (segment == ".." || segment.size() > NAME_MAX)
      return false;
    start = end + 1;
  }
  return true;
}

bool UnzipFile(const std::string& folder,
               const std::string& zip_path,
               const UnzipLimits& limits,
               UnzipFailure* failure) {
  UnzipFailure unused = UnzipFailure::kNone;
  UnzipFailure& first = failure ? *failure : unused;
  first = UnzipFailure::kNone;
  // Keeps the first reason, since the walk can meet more failures after it.
  auto fail = [&first](UnzipFailure why) {
    if (first == UnzipFailure::kNone)
      first = why;
  };
  unzFile zip = unzOpen64(zip_path.c_str());
  if (!zip) {
    RESIN_LOG(kResinError, "UnzipFile cannot open the zip archive");
    fail(UnzipFailure::kNotAZip);
    return false;
  }
  if (!ResinFileIoHelper::IsFileExists(folder))
    ResinFileIoHelper::MakeDirs(folder, kUnzipFolderMode);
  // Entries are opened relative to this descriptor, so renaming the folder meanwhile does not
  // redirect them.
  const int root_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    unzClose(zip);
    fail(UnzipFailure::kWriteFailed);
    return false;
  }

  bool ok = true;
  // Shared by all entries: with 256 MiB, a 200 MiB entry leaves 56 MiB for the rest.
  uint64_t budget = limits.max_total_bytes;
  uint64_t entries = 0;
  std::vector<char> name_buffer;
  int step = unzGoToFirstFile(zip);
  // An end of list at the first step is no failure: an archive without entries succeeds.
  if (step != UNZ_OK && step != UNZ_END_OF_LIST_OF_FILE) {
    ok = false;
    fail(UnzipFailure::kCorrupt);
  }
  while (step == UNZ_OK) {
    unz_file_info64 info;
    // The name's real length first: a fixed buffer would leave a long name
    // unterminated.
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr,
                                0) != UNZ_OK) {
      ok = false;
      fail(UnzipFailure::kCorrupt);
      break;
    }
    // One byte more than the name, for the terminator the second call writes.
    name_buffer.assign(info.size_filename + 1, '\0');
    if (unzGetCurrentFileInfo64(zip, &info, name_buffer.data(),
                                name_buffer.size(), nullptr, 0, nullptr,
                                0) != UNZ_OK) {
      ok = false;
      fail(UnzipFailure::kCorrupt);
      break;
    }
    // Built from the length, so that a NUL inside the name survives for IsSafeEntryName to see.
    const std::string name(name_buffer.data(), info.size_filename);
    // Folder entries and refused ones count too; with a limit of 50, the 51st stops the walk.
    if (++entries > limits.max_entries) {
      RESIN_LOG(kResinWarn, "UnzipFile stops: more than %u entries",
                limits.max_entries);
      ok = false;
      fail(UnzipFailure::kTooManyEntries);
      break;
    }
    if (!IsSafeEntryName(name)) {
      // The name is hostile: no control bytes reach the log.
      std::string shown = name.substr(0, 128);
      for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          c = '?';
      }
      RESIN_LOG(kResinWarn, "UnzipFile refuses entry \"%s\"", shown.c_str());
      ok = false;
      fail(UnzipFailure::kPathEscape);
    } else {
      // "sub/a.txt" splits into "sub" and "a.txt". Without a slash, npos + 1 wraps to 0 below, and
      // the whole name is the file's.
      const size_t slash = name.rfind('/');
      const std::string dirs =
          slash == std::string::npos ? std::string() : name.substr(0, slash);
      const int dir_fd = OpenEntryFolder(root_fd, dirs);
      if (dir_fd < 0) {
        RESIN_LOG(kResinWarn, "UnzipFile refuses entry below a non-folder");
        ok = false;
        fail(UnzipFailure::kPathEscape);
      } else {
        // A name ending in a slash is a folder, which OpenEntryFolder has already made.
        if (name.back() != '/') {
          const EntryResult result =
              ExtractEntry(zip, info, dir_fd, name.substr(slash + 1),
                           folder + "/" + name, &budget);
          if (result == EntryResult::kOverLimit) {
            RESIN_LOG(kResinWarn, "UnzipFile stops: more than %llu bytes",
                      static_cast<unsigned long long>(limits.max_total_bytes));
            ok = false;
            fail(UnzipFailure::kTooLarge);
            // The break skips the close at the end of this branch.
            close(dir_fd);
            break;
          }
          if (result != EntryResult::kOk) {
            ok = false;
            fail(result == EntryResult::kCorrupt ? UnzipFailure::kCorrupt
                                                 : UnzipFailure::kWriteFailed);
          }
        }
        close(dir_fd);
      }
    }
    step = unzGoToNextFile(zip);
    if (step != UNZ_OK && step != UNZ_END_OF_LIST_OF_FILE) {
      ok = false;
      fail(UnzipFailure::kCorrupt);
    }
  }
  close(root_fd);
  unzClose(zip);
  return ok;
}

}  // namespace resin
