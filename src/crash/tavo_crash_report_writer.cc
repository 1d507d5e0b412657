/*
 * Turns one crash into a text report on disk and tells the host how that went. HandleCrashWith
 * resolves the crashing backtrace against the loaded images and goes on only if a filter module
 * occurs in it; WriteCrashReport then composes the sections in file order, and the outcome goes to
 * the callback. The text is built in the memory resource of the sources, so running out of it
 * arrives as bad_alloc and unwinds through the guard that deletes the partial file. The stack
 * summary is filled late in the writing, because its values also go into the last block.
 */
#include "crash/tavo_crash_report_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "base/rtc_base/time_utils.h"
#include "crash/tavo_crash_log.h"
#include "crash/tavo_darwin_crash_file_descriptor.h"

namespace avbase {
namespace crash {
namespace {

using Info = DarwinCrashInfo;

// Lower-case yyyy is the calendar year. The week-based YYYY would print 2025 for 30 December 2024.
constexpr char kDatePattern[] = "yyyy-MM-dd HH:mm:ss.SSS Z";

// The longest value, the lowest 64-bit number, takes 20 characters with its sign, so the text is
// never cut and n is its exact length.
CrashString Decimal(long long value, std::pmr::memory_resource* memory) {
  char text[32];
  const int n = snprintf(text, sizeof(text), "%lld", value);
  return CrashString(text, static_cast<size_t>(n), memory);
}

// Takes microseconds since the Unix epoch. The count FormatLocalTime returns is used as the
// string's length, and the pattern shows no more than milliseconds.
CrashString LocalTime(int64_t micros, std::pmr::memory_resource* memory) {
  char text[128];
  const size_t n = FormatLocalTime(micros, kDatePattern, text, sizeof(text));
  return CrashString(text, n, memory);
}

// Seconds with six fractional digits, from whole microseconds (no floating
// point formatting inside a crash handler).
CrashString Seconds(int64_t micros, std::pmr::memory_resource* memory) {
  char text[48];
  const bool negative = micros < 0;
  // Negating after the cast to unsigned is defined for the lowest int64_t too, where negating the
  // signed value would overflow. For example, -1500000 gives the magnitude 1500000 and the text
  // "-1.500000"; 79123000 gives "79.123000".
  const unsigned long long magnitude =
      negative ? -static_cast<unsigned long long>(micros) : micros;
  const int n =
      snprintf(text, sizeof(text), "%s%llu.%06llu", negative ? "-" : "",
               magnitude / 1000000, magnitude % 1000000);
  return CrashString(text, static_cast<size_t>(n), memory);
}

// One piece of the report: the text and a newline, in one write(2) call
// (repeated for what a short write left).
bool WritePiece(int fd, std::string_view text) {
  // The newline is added even to text that ends in one. That second newline makes the blank line
  // between the report's sections, while a bare heading such as "Binary Images:" just gets its
  // line end.
  char newline = '\n';
  struct iovec parts[2] = {
      {const_cast<char*>(text.data()), text.size()},
      {&newline, 1},
  };
  int first = 0;
  while (first < 2) {
    ssize_t n = writev(fd, parts + first, 2 - first);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero counts as failure as well: with bytes still to write, repeating such a call might never
    // end.
    if (n <= 0)
      return false;
    size_t done = static_cast<size_t>(n);
    // Steps over the parts that are done, then moves into the one that was cut. With a 5-byte
    // text, a write of 3 leaves first at 0 with 2 bytes to go; a write of 5 moves on to the
    // newline. An empty text has length 0 and is stepped over here too.
    while (first < 2 && done >= parts[first].iov_len) {
      done -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
  return true;
}

// Frames in a watched image are formatted anew by FrameLine; the others keep the line they were
// captured with. In the golden test a watched frame captured as "other + 32" comes out as "32".
CrashString BacktraceText(
    const Info::ThreadInfo& thread,
    const std::pmr::vector<const Info::BinaryImageInfo*>& watched,
    std::pmr::memory_resource* memory) {
  CrashString text(memory);
  // A thread without frames still gets a body: its error text, which may be empty, takes the place
  // of the backtrace.
  if (thread.frames.empty()) {
    text += thread.errorText;
    text += '\n';
    return text;
  }
  for (const Info::BacktraceInfo& frame : thread.frames) {
    bool is_watched = false;
    // Images are compared by address, so the frames must have been resolved against the same list
    // that watched points into. A frame without an image never matches.
    for (const Info::BinaryImageInfo* image : watched)
      is_watched = is_watched || (frame.image && frame.image == image);
    if (is_watched)
      text += Info::FrameLine(frame, memory);
    else
      text += frame.line;
    text += '\n';
  }
  return text;
}

// Indexes count from the top of the whole stack, and -1 means that no such frame exists. If frames
// 0 and 1 lie outside the app and frame 2 is the matched module at 0x1040, both indexes become 2
// and the tag is "0000000000001040".
void Summarize(const Info::ThreadInfo& crashed,
               std::string_view matched_module,
               std::string_view bundle_path,
               CrashStackSummary* summary) {
  summary->stackDeep = static_cast<int32_t>(crashed.frames.size());
  summary->appFirstIndex = -1;
  summary->moduleFirstIndex = -1;
  summary->crashTag.clear();
  summary->crashMsg.clear();
  for (size_t i = 0; i < crashed.frames.size(); ++i) {
    const Info::BacktraceInfo& frame = crashed.frames[i];
    // This test comes before the module test, so a matching module outside the app's bundle leaves
    // moduleFirstIndex at -1 and the tag and message empty.
    if (Info::IsOutsideApp(frame, bundle_path))
      continue;
    if (summary->appFirstIndex == -1)
      summary->appFirstIndex = static_cast<int32_t>(i);
    if (Info::ModuleContains(frame, matched_module)) {
      summary->moduleFirstIndex = static_cast<int32_t>(i);
      char tag[24];
      snprintf(tag, sizeof(tag), "%016llx",
               static_cast<unsigned long long>(frame.address));
      summary->crashTag.assign(tag);
      summary->crashMsg.assign(frame.moduleName);
      break;
    }
  }
}

}  // namespace

CrashString FormatKeyValueBlock(const CrashLines& list,
                                std::pmr::memory_resource* memory) {
  size_t width = 2;
  // Keys stand at even positions. The 2 makes room for the colon and at least one space.
  for (size_t i = 0; i < list.size(); i += 2)
    width = std::max(width, list[i].size() + 2);
  CrashString text(memory);
  for (size_t i = 0; i + 1 < list.size(); i += 2) {
    text += list[i];
    text += ':';
    // The colon takes the 1. With the keys "a" and "abc" the width is 5, so "a:" is followed by 3
    // spaces and "abc:" by 1. The count cannot drop below 1, because the width is at least the
    // key's length plus 2.
    text.append(width - list[i].size() - 1, ' ');
    text += list[i + 1];
    text += '\n';
  }
  return text;
}

CrashString FormatBraceBlock(const CrashMap& map,
                             bool quote,
                             std::pmr::memory_resource* memory) {
  CrashString text("{\n", memory);
  bool first = true;
  for (const auto& [key, value] : map) {
    // The separator goes before an entry rather than after it, so the last entry has no trailing
    // comma.
    if (!first)
      text += ",\n";
    first = false;
    text += "    \"";
    text += key;
    text += "\": ";
    if (quote)
      text += '"';
    text += value;
    if (quote)
      text += '"';
  }
  text += "\n}\n";
  return text;
}

// The pointers facts, provider and memory in sources must be set. The frames of crashed must
// already be resolved against this same images list, which must stay unchanged during the call
// because the code below keeps pointers into it.
bool WriteCrashReport(const CrashReportSources& sources,
                      const Info::ImageList& images,
                      const Info::ThreadInfo& crashed,
                      std::string_view matched_module,
                      std::string_view extra_text,
                      const char* path,
                      CrashStackSummary* summary) {
  std::pmr::memory_resource* memory = sources.memory;
  // Never through a link planted at the predictable name (the uploader
  // would send its target), and never into anything but a regular file
  // (a FIFO there would hold the crashing process).
  const int fd = open(
      path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
      0600);
  // Nothing is removed on this path: whatever holds the name, such as a link that made open fail,
  // stays there.
  if (fd < 0)
    return false;
  struct stat st;
  // O_NONBLOCK makes opening a FIFO that has no reader fail at once; one that has a reader does
  // open and is turned away here. The guard below does not exist yet, so the descriptor is closed
  // by hand and the foreign object is not unlinked.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // An unfinished report is removed (also when the reserved memory runs
  // out): an empty or cut file would be picked up and uploaded at every
  // later start.
  struct Unfinished {
    int fd;
    const char* path;
    bool finished = false;
    // Runs on every return below and when an exception passes through, so those paths need no
    // clean-up of their own.
    ~Unfinished() {
      close(fd);
      if (!finished)
        unlink(path);
    }
  } file{fd, path};
  auto fail = [] { return false; };

  // Threads are collected before the first section is written, since the exception block near the
  // top already prints this index.
  int32_t crashed_index = 0;
  Info::ThreadList threads =
      sources.collectThreads ? sources.collectThreads(&crashed_index, memory)
                             : Info::CollectThreads(&crashed_index, memory);
  if (threads.empty())
    return fail();

  const CrashHostFacts& facts = *sources.facts;
  const CrashSDKInfo& sdk = sources.provider->GetSDKInfo();
  const CrashMap business = sources.provider->GetBusinessInfo(memory);
  // Read once, so that the report's date and its active time describe the same moment.
  const int64_t now_micros = rtc::TimeUTCMicros();

  // A UUID has 36 characters, plus the terminator. The cast picks the char* form of
  // CreateUuidString and gives the conditional a plain function pointer.
  char incident[37];
  (sources.makeIncidentId
       ? sources.makeIncidentId
       : static_cast<void (*)(char*)>(&CreateUuidString))(incident);
  char parent[32];
  snprintf(parent, sizeof(parent), "? [%d]", facts.parentPid);

  CrashLines first(memory);
  // 17 pairs make 34 strings. Growing step by step would take further blocks from the reserved
  // memory.
  first.reserve(34);
  // Appends key and value together, which keeps the list's length even, as FormatKeyValueBlock
  // needs.
  auto pair = [&](CrashLines& list, const char* key, std::string_view value) {
    list.emplace_back(key);
    list.emplace_back(value);
  };
  pair(first, "Incident Identifier", incident);
  pair(first, "CrashReporter Key", facts.deviceId);
  pair(first, "Hardware Model", facts.hardwareModel);
  pair(first, "Process", facts.processNameAndPid);
  pair(first, "Path", facts.executablePath);
  pair(first, "Identifier", facts.bundleIdentifier);
  pair(first, "Version", sdk.sdkVersion);
  pair(first, "AppVersion", facts.appShortVersion);
  pair(first, "BundleVersion", facts.appBundleVersion);
  pair(first, "k_crash_ver", "1.4.0");
  pair(first, "UDID", sdk.uid);
  pair(first, "Code Type", facts.cpuTypeName);
  pair(first, "Parent Process", parent);
  pair(first, "SdkSubVer", sdk.sdkSubVer);
  pair(first, "SdkBuildId", sdk.sdkBuildId);
  pair(first, "SdkBuildTime", sdk.sdkBuildTime);
  pair(first, "SdkBuildType", sdk.sdkBuildType);

  // A list of its own gives this block its own column: values start after 16 characters here
  // ("Report Version" plus 2), but after 21 in the first block ("Incident Identifier" plus 2).
  CrashLines second(memory);
  pair(second, "Date/Time", LocalTime(now_micros, memory));
  // The launch time in whole seconds, as the process record gives it.
  pair(second, "Launch Time",
       LocalTime(static_cast<int64_t>(facts.launchMicros / 1000000 * 1000000),
                 memory));
  pair(second, "OS Version", facts.osDescription);
  pair(second, "Report Version", "104");

  CrashString header = FormatKeyValueBlock(first, memory);
  header += '\n';
  header += FormatKeyValueBlock(second, memory);
  if (!WritePiece(fd, header))
    return fail();

  CrashLines exception = Info::ExceptionDescription(
      sources.exceptionType, sources.crashSignal, sources.crashCode, memory);
  // Added to the exception's own list so that the three values line up in one block.
  pair(exception, "Crashed Thread", Decimal(crashed_index, memory));
  if (!WritePiece(fd, FormatKeyValueBlock(exception, memory)))
    return fail();

  // An empty text must be skipped, because WritePiece would still write its newline and leave a
  // stray blank line.
  if (!extra_text.empty() && !WritePiece(fd, extra_text))
    return fail();

  // Each filter module marks at most one image: the first, in end-address
  // order, whose file name contains it.
  CrashLines filters = sources.provider->GetFilterModules(memory);
  // With the filters "TavoLivePusher" and "Other", the image libTavoLivePusherOther.so uses up the
  // first one only, and "Other" is left for libOther.so. An empty filter takes the next image,
  // whatever its name.
  std::pmr::vector<const Info::BinaryImageInfo*> watched(memory);
  for (const Info::BinaryImageInfo& image : images) {
    for (auto it = filters.begin(); it != filters.end(); ++it) {
      if (it->empty() || image.name.find(*it) != CrashString::npos) {
        watched.push_back(&image);
        // Erasing invalidates the iterator, so the inner loop must end right after it.
        filters.erase(it);
        break;
      }
    }
  }

  if (!WritePiece(fd, "Last Exception Backtrace:") ||
      !WritePiece(fd, BacktraceText(crashed, watched, memory))) {
    return fail();
  }

  for (Info::ThreadInfo& thread : threads) {
    Info::ResolveImages(&thread, images);
    char line[128];
    // The name is appended to a string instead of being formatted into line, so a long one is not
    // cut at 128 bytes.
    if (!thread.name.empty()) {
      snprintf(line, sizeof(line),
               "Thread %u name:  ", static_cast<unsigned>(thread.index));
      CrashString name_line(line, memory);
      name_line += thread.name;
      if (!WritePiece(fd, name_line))
        return fail();
    }
    snprintf(line, sizeof(line),
             "Thread %u%s:", static_cast<unsigned>(thread.index),
             thread.isCurrent ? " Crashed" : "");
    if (!WritePiece(fd, line))
      return fail();
    // The crashed thread shows the backtrace passed in, not the frames the collector found for it.
    const Info::ThreadInfo& shown = thread.isCurrent ? crashed : thread;
    if (!WritePiece(fd, BacktraceText(shown, watched, memory)))
      return fail();
  }

  if (!WritePiece(fd, "Binary Images:") ||
      !WritePiece(fd, Info::ImageLines(images, memory))) {
    return fail();
  }

  // Uses the launch time in full microseconds, not the whole seconds printed above. The result is
  // negative if the clock now stands before the launch time.
  const CrashString active =
      Seconds(now_micros - static_cast<int64_t>(facts.launchMicros), memory);
  const char* app_active = IsAppActive() ? "true" : "false";
  // No earlier crash is looked up, so the "since_last_crash" entries hold the same values as their
  // "since_launch" counterparts.
  CrashMap stats(memory);
  stats.emplace("active_time_since_last_crash", active);
  stats.emplace("active_time_since_launch", active);
  stats.emplace("application_active", app_active);
  stats.emplace("application_in_foreground", app_active);
  stats.emplace("background_time_since_last_crash", "0");
  stats.emplace("background_time_since_launch", "0");
  stats.emplace("launches_since_last_crash", "1");
  stats.emplace("sessions_since_last_crash", "1");
  stats.emplace("sessions_since_launch", "1");
  if (!WritePiece(fd, "Application Stats:") ||
      !WritePiece(fd, FormatBraceBlock(stats, false, memory))) {
    return fail();
  }

  CrashMap user(memory);
  // A later value replaces an earlier one under the same key, so the order of the puts below
  // decides who wins.
  auto put = [&](std::string_view key, std::string_view value) {
    user.insert_or_assign(CrashString(key, memory), CrashString(value, memory));
  };
  put("yq_sdkVersion", sdk.sdkVersion);
  put("yq_sdkSubVer", sdk.sdkSubVer);
  put("yq_sdkBuildId", sdk.sdkBuildId);
  put("yq_sdkBuildTime", sdk.sdkBuildTime);
  put("yq_sdkType", sdk.sdkBuildType);
  put("yq_appPkgName", sdk.appPkgName);
  // Business entries come after the SDK's own and override them: "sdkVersion" replaces
  // yq_sdkVersion here, though not the Version line in the header.
  for (const auto& [key, value] : business) {
    CrashString prefixed("yq_", memory);
    prefixed += key;
    put(prefixed, value);
  }
  // The stack values are put last, so a business entry named "crashTag" cannot displace the
  // computed one.
  Summarize(crashed, matched_module, facts.bundlePath, summary);
  put("yq_appFirstIndex", Decimal(summary->appFirstIndex, memory));
  put("yq_moduleFirstIndex", Decimal(summary->moduleFirstIndex, memory));
  put("yq_stackDeep", Decimal(summary->stackDeep, memory));
  put("yq_crashTag", summary->crashTag);
  put("yq_crashMsg", summary->crashMsg);
  if (!WritePiece(fd, "User Info:") ||
      !WritePiece(fd, FormatBraceBlock(user, true, memory))) {
    return fail();
  }
  // Set only after the last write has succeeded; until then the destructor of file deletes the
  // report.
  file.finished = true;
  return true;
}

bool HandleCrashWith(const CrashReportSources& sources,
                     const std::shared_ptr<CrashFileDescriptor>& descriptor,
                     const CrashCallback* callback,
                     CrashType type,
                     const CrashLines& backtrace,
                     std::string_view extra_text) {
  std::pmr::memory_resource* memory = sources.memory;
  bool written = false;
  bool found = false;
  CrashStackSummary summary(memory);
  CrashString matched(memory);
  try {
    Info::ImageList images = Info::LoadBinaryImages(memory);
    Info::ThreadInfo crashed = Info::MakeThreadInfo(backtrace, memory);
    Info::ResolveImages(&crashed, images);

    const CrashLines filters = sources.provider->GetFilterModules(memory);
    // Filters form the outer loop, so the first filter in list order that occurs anywhere in the
    // stack wins, even if another one matches a frame nearer the top.
    for (const CrashString& filter : filters) {
      for (const Info::BacktraceInfo& frame : crashed.frames) {
        if (Info::ModuleContains(frame, filter)) {
          found = true;
          break;
        }
      }
      if (found) {
        matched = filter;
        break;
      }
    }
    if (!found)
      return false;

    // The name must be made before GetFullPath is called. It is made only after a match, and the
    // callback receives the same descriptor.
    descriptor->MakeName(rtc::TimeUTCMicros() / 1000000, *sources.provider);
    written = WriteCrashReport(sources, images, crashed, matched, extra_text,
                               descriptor->GetFullPath().c_str(), &summary);
  } catch (const std::bad_alloc&) {
    // The reserved memory ran out; WriteCrashReport removed its file.
    CrashLog(4, "crash report too large for the reserved memory");
    // Memory that runs out before a match counts as no match, and the callback stays silent. After
    // a match the code goes on, so the host still learns that no report was written.
    if (!found)
      return false;
  }
  if (callback && *callback) {
    try {
      CrashStackInfo info;
      // A failed report may have filled part of the summary, so info then keeps its defaults.
      if (written) {
        info.appFirstIndex = summary.appFirstIndex;
        info.moduleFirstIndex = summary.moduleFirstIndex;
        info.stackDeep = summary.stackDeep;
        info.crashTag.assign(summary.crashTag);
        info.crashMsg.assign(summary.crashMsg);
      }
      std::string module(matched);
      (*callback)(module, type,
                  written ? kCaptureResultWritten : kCaptureResultNotWritten,
                  info, descriptor);
    } catch (...) {
      // An exception from the host's callback ends here and does not change the result returned
      // below.
      CrashLog(4, "crash callback failed");
    }
  }
  return written;
}

}  // namespace crash
}  // namespace avbase
