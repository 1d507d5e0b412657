// Writes the crash report: two key-value header blocks, the exception
// block, the crashed thread's and every thread's backtrace, the binary
// images, and the "Application Stats:" and "User Info:" brace blocks. Also
// decides whether a crash concerns the SDK at all (a filter module in the
// crashing backtrace) and calls the reporter's callback.
//
// Everything here runs on the crashing thread inside a crash handler: the
// report is composed in the memory resource of its sources (reserved before
// the crash) and written piece by piece with write(2).
#ifndef CRASH_TAVO_CRASH_REPORT_WRITER_H_
#define CRASH_TAVO_CRASH_REPORT_WRITER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <string_view>

#include "crash/tavo_crash_darwin_utils.h"
#include "crash/tavo_crash_types.h"
#include "crash/tavo_darwin_crash_info.h"

namespace avbase {
namespace crash {

class CrashFileDescriptor;

using CrashMap = std::pmr::map<CrashString, CrashString>;

// What a report is made from.
struct CrashReportSources {
  const CrashHostFacts* facts = nullptr;
  const CrashDumpInfoProvider* provider = nullptr;
  int32_t exceptionType = 10;  // EXC_CRASH
  int64_t crashSignal = 6;     // SIGABRT
  int64_t crashCode = 0;
  std::pmr::memory_resource* memory = nullptr;
  // The threads of the report; DarwinCrashInfo::CollectThreads when null.
  DarwinCrashInfo::ThreadList (*collectThreads)(
      int32_t* crashed_index,
      std::pmr::memory_resource* memory) = nullptr;
  // The incident identifier; a new UUID when null.
  void (*makeIncidentId)(char out[37]) = nullptr;
};

// The stack summary while it is built (its text lives in the report's
// memory).
struct CrashStackSummary {
  explicit CrashStackSummary(std::pmr::memory_resource* memory)
      : crashTag(memory), crashMsg(memory) {}

  int32_t appFirstIndex = -1;
  int32_t moduleFirstIndex = -1;
  int32_t stackDeep = 0;
  CrashString crashTag;
  CrashString crashMsg;
};

// Key width = longest key + 2; one "key:" padded to the width plus value
// line per pair of the even-length list.
CrashString FormatKeyValueBlock(const CrashLines& list,
                                std::pmr::memory_resource* memory);
// "{\n", entries in byte order of keys joined by ",\n" (four spaces, the
// key in quotes, ": ", the value, quoted when `quote`), then "\n}\n".
CrashString FormatBraceBlock(const CrashMap& map,
                             bool quote,
                             std::pmr::memory_resource* memory);

// Writes the report to `path`. Returns false when nothing was written; a
// report that could not be finished is removed, never left behind empty or
// cut short. On success fills `summary`.
bool WriteCrashReport(const CrashReportSources& sources,
                      const DarwinCrashInfo::ImageList& images,
                      const DarwinCrashInfo::ThreadInfo& crashed,
                      std::string_view matched_module,
                      std::string_view extra_text,
                      const char* path,
                      CrashStackSummary* summary);

// The whole handling of one crash with a backtrace: match a filter module,
// name and write the report, call `callback` (when set). Returns whether
// the report was written.
bool HandleCrashWith(const CrashReportSources& sources,
                     const std::shared_ptr<CrashFileDescriptor>& descriptor,
                     const CrashCallback* callback,
                     CrashType type,
                     const CrashLines& backtrace,
                     std::string_view extra_text);

// HandleCrashWith with the process-wide capture's provider, descriptor,
// callback, exception fields and install-time facts.
bool HandleCrash(CrashType type,
                 const CrashLines& backtrace,
                 std::string_view extra_text);

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_CRASH_REPORT_WRITER_H_
