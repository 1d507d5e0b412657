/*
 * Keeps a one-line record of the last crash and reads it back later. saveCrashDescInfo fills a
 * record from the stack and the file descriptor, FormatCrashDescLine turns it into thirteen
 * bar-terminated fields, and the line replaces the old file content. parseCrashDescInfo reads a
 * bounded amount of that file, hands it to parseCrashDescContent for checking, then removes the
 * file. The formatter and the parser share only the field order, so a change to one needs the same
 * change in the other.
 */
#include "crash/tavo_crash_desc_info.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/md5.h"
#include "crash/tavo_crash_log.h"
#include "crash/tavo_darwin_crash_file_descriptor.h"

namespace avbase {
namespace crash {
namespace {

// A line is far shorter; a larger file is not the SDK's.
constexpr size_t kMaxDescFileBytes = 64 * 1024;

// The writer passes the descriptor's separator and the reader passes "/"; both must arrive at the
// same file.
std::string DescPath(const std::string& dir, const std::string& separator) {
  return dir + separator + kCrashDescFileName;
}

// Replaces byte for byte, so the length stays the same: "line\r\nbreak" becomes "line__break".
std::string Clean(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '|' || c == '\r' || c == '\n')
      c = '_';
  }
  return out;
}

// write may take only part of the text, so the loop goes on from where it stopped. An interrupted
// call is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// An optional "-" then at least one digit.
bool IsDecimal(const std::string& text) {
  // For "-" start is 1 and the size is 1, so the size test below refuses it; the empty string
  // fails in the same way with 0 and 0.
  size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  return text.size() > start &&
         text.find_first_not_of("0123456789", start) == std::string::npos;
}

// Writes `*value` only on success.
bool ParseInt32(const std::string& text, int32_t* value) {
  if (!IsDecimal(text))
    return false;
  const bool negative = text[0] == '-';
  int64_t v = 0;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    v = v * 10 + (text[i] - '0');
    // Checking after each digit keeps v far from int64 overflow: "99999999999999999999" is refused
    // at its tenth digit. The limit is one above the int32 maximum because 2147483648 is still
    // valid with a minus sign.
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1)
      return false;
  }
  if (negative)
    v = -v;
  // Refuses a positive 2147483648, which the loop let through; "-2147483648" passes.
  if (v > std::numeric_limits<int32_t>::max() ||
      v < std::numeric_limits<int32_t>::min()) {
    return false;
  }
  *value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

std::string Md5Hex(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  const std::string digest = Md5Digest(text.data(), text.size());
  std::string hex;
  hex.reserve(32);
  // The bytes must be unsigned: 0x90 >> 4 is then 9, where a negative char would index before the
  // table.
  for (unsigned char byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 15]);
  }
  return hex;
}

// Hashes the tag and message as given, before any separator is replaced. An id recomputed from a
// parsed record can therefore differ from the stored one.
std::string MakeStackId(const CrashStackInfo& stack) {
  return Md5Hex(std::to_string(stack.appFirstIndex) + "," +
                std::to_string(stack.moduleFirstIndex) + "," +
                std::to_string(stack.stackDeep) + "," + stack.crashTag + "," +
                stack.crashMsg + ",");
}

std::string FormatCrashDescLine(const CrashDescInfo& r) {
  std::string line;
  // The last field gets its bar too, which is how the parser knows that a field is complete.
  auto add = [&line](const std::string& field) {
    line += field;
    line += '|';
  };
  add(Clean(r.crashModule));
  // saveCrashDescInfo makes the time with to_string and the crash id with Md5Hex, so neither can
  // contain a separator.
  add(r.crashTime);
  add(std::to_string(r.crashType));
  add(Clean(r.fileName));
  add(Clean(r.filePath));
  add(std::to_string(r.captureResult));
  add(r.crashId);
  add(std::to_string(r.appFirstIndex));
  add(std::to_string(r.moduleFirstIndex));
  add(std::to_string(r.stackDeep));
  add(Clean(r.crashTag));
  add(Clean(r.crashMsg));
  add(r.stackId);
  line += '\n';
  return line;
}

// The returned record keeps the original text, while the file holds the cleaned text. The record
// is returned whether or not the file could be written.
CrashDescInfo saveCrashDescInfo(const std::string& uid,
                                const std::string& module,
                                const CrashStackInfo& stack,
                                int32_t type,
                                int32_t result,
                                CrashFileDescriptor& descriptor) {
  CrashDescInfo record;
  if (module.empty()) {
    CrashLog(2, "saveCrashDescInfo failed: crashModule is empty");
    return record;
  }
  record.crashModule = module;
  record.crashType = type;
  record.captureResult = result;
  record.crashTime = std::to_string(descriptor.GetCrashTime());
  record.fileName = descriptor.GetFileName();
  record.filePath = descriptor.GetFullPath();
  record.crashId = Md5Hex(uid + record.filePath);
  record.appFirstIndex = stack.appFirstIndex;
  record.moduleFirstIndex = stack.moduleFirstIndex;
  record.stackDeep = stack.stackDeep;
  record.crashTag = stack.crashTag;
  record.crashMsg = stack.crashMsg;
  record.stackId = stack.stackId;

  const std::string line = FormatCrashDescLine(record);
  // The length leaves out the final newline.
  CrashLog(2, "saveCrashDescInfo{%.*s}", static_cast<int>(line.size() - 1),
           line.c_str());
  const std::string path =
      DescPath(descriptor.GetDirectory(), descriptor.PathSeparator());
  // Non-blocking: a FIFO planted at the name would hold the crash path
  // until someone read it. Only a plain file takes the line.
  int fd = open(path.c_str(),
                O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st;
  // The file is emptied here and not by an open flag, so nothing is truncated before fstat has
  // shown a regular file. A FIFO that has a reader opens successfully and is turned away at this
  // point.
  if (fd >= 0 &&
      (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0)) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    WriteAll(fd, line);
    fsync(fd);
    close(fd);
  }
  return record;
}

bool parseCrashDescContent(const std::string& text, CrashDescInfo* record) {
  // Fields collect in a local record, copied out only at the end, so a failure halfway leaves the
  // caller's record as it was.
  CrashDescInfo r;
  int count = 0;
  size_t start = 0;
  // Only text closed by a bar counts as a field, so the newline after the last bar is ignored and
  // an unclosed last field is missing from the count.
  for (size_t bar = text.find('|'); bar != std::string::npos;
       start = bar + 1, bar = text.find('|', start)) {
    const std::string field = text.substr(start, bar - start);
    ++count;
    // Tag, message and stack id may be empty; every other field may not.
    if (field.empty() && count < 11)
      return false;
    bool ok = true;
    switch (count) {
      case 1:
        r.crashModule = field;
        break;
      case 2:
        // The time stays text and has no range check; a negative value is accepted.
        ok = IsDecimal(field);
        r.crashTime = field;
        break;
      case 3:
        ok = ParseInt32(field, &r.crashType) && r.crashType >= 0 &&
             r.crashType <= 4;
        break;
      case 4:
        r.fileName = field;
        break;
      case 5:
        r.filePath = field;
        break;
      case 6:
        // Compares the text itself, so "00" is refused although its number is 0.
        ok = field == "0" || field == "1";
        r.captureResult = field == "1" ? 1 : 0;
        break;
      case 7:
        r.crashId = field;
        break;
      case 8:
        ok = ParseInt32(field, &r.appFirstIndex);
        break;
      case 9:
        ok = ParseInt32(field, &r.moduleFirstIndex);
        break;
      case 10:
        ok = ParseInt32(field, &r.stackDeep);
        break;
      case 11:
        r.crashTag = field;
        break;
      case 12:
        r.crashMsg = field;
        break;
      case 13:
        r.stackId = field;
        break;
      default:
        ok = false;
        break;
    }
    if (!ok)
      return false;
  }
  // Six fields gain a crash id from the path alone and become seven. Seven then count as thirteen,
  // with the stack fields at their defaults of -1, -1 and 0. Totals such as 8 or 12 fall through
  // to the refusal.
  if (count == 6) {
    r.crashId = Md5Hex(r.filePath);
    ++count;
  }
  if (count == 7)
    count += 6;
  if (count != 13)
    return false;
  *record = r;
  CrashLog(2, "parseCrashDescContent end");
  return true;
}

bool parseCrashDescInfo(const std::string& dir, CrashDescInfo* record) {
  const std::string path = DescPath(dir, "/");
  std::string text;
  // Only a regular file of the SDK's naming, never through a link, and no
  // more of it than a line can hold: the file is then removed.
  const int fd =
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[4096];
    ssize_t n;
    // The size is tested before each read, so the last chunk may run past the limit; the resize
    // below cuts the excess.
    while (text.size() < kMaxDescFileBytes &&
           (n = read(fd, buffer, sizeof(buffer))) > 0)
      text.append(buffer, static_cast<size_t>(n));
    text.resize(std::min(text.size(), kMaxDescFileBytes));
  }
  if (fd >= 0)
    close(fd);
  CrashLog(2, "parseCrashDescInfo{%s}", text.c_str());
  // A file that is absent, a link or not regular also ends here, and nothing is deleted.
  if (text.empty())
    return false;
  const bool parsed = parseCrashDescContent(text, record);
  // Removed even when parsing failed, so a bad line is not met again at the next start.
  unlink(path.c_str());
  return parsed;
}

}  // namespace crash
}  // namespace avbase
