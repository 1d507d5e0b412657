// The one-line description of the last captured crash, kept beside the
// reports as ".crash_desc_info" and read back (then deleted) at the next
// start:
//   module|time|type|file name|path|result|crash id|app first index|
//   module first index|stack depth|tag|message|stack id|
// Crash id = MD5(uid + path); stack id: see MakeStackId.
#ifndef CRASH_TAVO_CRASH_DESC_INFO_H_
#define CRASH_TAVO_CRASH_DESC_INFO_H_

#include <cstdint>
#include <string>

#include "crash/tavo_crash_types.h"

namespace avbase {
namespace crash {

class CrashFileDescriptor;

struct CrashDescInfo {
  std::string crashModule;
  std::string crashTime;  // seconds since the epoch, decimal
  int32_t crashType = -1;
  std::string fileName;
  std::string filePath;
  int32_t captureResult = -1;
  std::string crashId;
  int32_t appFirstIndex = -1;
  int32_t moduleFirstIndex = -1;
  int32_t stackDeep = 0;
  std::string crashTag;
  std::string crashMsg;
  std::string stackId;

  bool empty() const { return crashModule.empty(); }
};

inline constexpr char kCrashDescFileName[] = ".crash_desc_info";

// Lowercase hexadecimal MD5 of `text`.
std::string Md5Hex(const std::string& text);
// MD5 of "appFirst,moduleFirst,depth,tag,msg," (each piece followed by a
// comma).
std::string MakeStackId(const CrashStackInfo& stack);
// The line of `record`, ending in "|" and a newline. Text fields have '|',
// CR and LF replaced by '_' so that the line always splits back into the
// same thirteen fields.
std::string FormatCrashDescLine(const CrashDescInfo& record);

// Builds the record of a crash and writes it over the description file in
// the descriptor's directory. An empty `module` gives the empty record and
// writes nothing.
CrashDescInfo saveCrashDescInfo(const std::string& uid,
                                const std::string& module,
                                const CrashStackInfo& stack,
                                int32_t type,
                                int32_t result,
                                CrashFileDescriptor& descriptor);

// Fills `*record` when `text` is a valid line (6, 7 or 13 fields); leaves it
// unchanged otherwise. Tag, message and stack id may be empty: a crash with
// no frame inside the application has neither tag nor message.
bool parseCrashDescContent(const std::string& text, CrashDescInfo* record);

// Reads `dir`'s description file into `*record` and deletes it (whatever it
// held); an empty file is left alone. True when a record was read.
bool parseCrashDescInfo(const std::string& dir, CrashDescInfo* record);

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_CRASH_DESC_INFO_H_
