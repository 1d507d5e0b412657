// Names one crash report file inside the crash directory:
//   "%s_%s_%s_%s_%4d%02d%02d%02d%02d%02d_0_%s.crash"
// with the app id, the upload version, the SDK build time, the uid, the
// local crash time and the sub-version. Descriptors made from names found in
// the directory read the crash time back.
#ifndef CRASH_TAVO_DARWIN_CRASH_FILE_DESCRIPTOR_H_
#define CRASH_TAVO_DARWIN_CRASH_FILE_DESCRIPTOR_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace avbase {
namespace crash {

class CrashDumpInfoProvider;

class CrashFileDescriptor {
 public:
  // File names stay within what every file system takes in one component.
  static constexpr size_t kMaxFileNameBytes = 255;

  explicit CrashFileDescriptor(std::string directory);
  virtual ~CrashFileDescriptor();

  // Reads the crash time from `name` (field 4 of the "_"-separated name).
  virtual bool ParseName(const std::string& name);
  // Makes the name for `crash_time` (seconds since the epoch) from the
  // provider's SDK information. Runs inside crash handlers: it formats into
  // storage reserved at construction and allocates only when a name is
  // longer than any made before.
  virtual void MakeName(int64_t crash_time,
                        const CrashDumpInfoProvider& provider);
  virtual std::string PathSeparator() const;

  const std::string& GetFileName() const { return fileName_; }
  const std::string& GetDirectory() const { return directory_; }
  int64_t GetCrashTime() const { return crashTime_; }
  // directory + "/" + file name, made on first request; "" before a name.
  const std::string& GetFullPath();

  void SetCrashTime(int64_t crash_time) { crashTime_ = crash_time; }

 private:
  std::string directory_;
  std::string fileName_;
  std::string fullPath_;
  int64_t crashTime_ = 0;
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_DARWIN_CRASH_FILE_DESCRIPTOR_H_
