// What a crash report needs from the running process: the loaded images, the
// threads with their names and stacks, backtraces of the crashing thread,
// the symbol lines of frames and their resolution to images, and the names
// of exceptions and signals. Runs on the crashing thread; everything it
// builds lives in the memory resource it is given (a CrashArena at a crash).
//
// Symbol lines have fixed columns, which the parser relies on: a 4-column
// index, the module name in 35 columns, a space, the address as "0x" and 16
// hexadecimal digits (columns 40 to 57), then the symbol and its offset.
#ifndef CRASH_TAVO_DARWIN_CRASH_INFO_H_
#define CRASH_TAVO_DARWIN_CRASH_INFO_H_

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

namespace avbase {
namespace crash {

using CrashString = std::pmr::string;
using CrashLines = std::pmr::vector<CrashString>;

class DarwinCrashInfo {
 public:
  using allocator_type = std::pmr::polymorphic_allocator<std::byte>;

  // One loaded image.
  struct BinaryImageInfo {
    using allocator_type = DarwinCrashInfo::allocator_type;
    explicit BinaryImageInfo(allocator_type a = {})
        : name(a), path(a), uuid(a) {}
    BinaryImageInfo(const BinaryImageInfo& o, allocator_type a)
        : start(o.start),
          end(o.end),
          name(o.name, a),
          path(o.path, a),
          is64(o.is64),
          uuid(o.uuid, a) {}
    BinaryImageInfo(BinaryImageInfo&& o, allocator_type a)
        : start(o.start),
          end(o.end),
          name(std::move(o.name), a),
          path(std::move(o.path), a),
          is64(o.is64),
          uuid(std::move(o.uuid), a) {}
    BinaryImageInfo(BinaryImageInfo&&) = default;
    BinaryImageInfo& operator=(BinaryImageInfo&&) = default;

    uint64_t start = 0;  // load bias + address of the code segment
    uint64_t end = 0;    // start + segment size - 1 (inclusive)
    CrashString name;    // last path component
    CrashString path;
    bool is64 = false;
    CrashString uuid;  // the whole GNU build-id, upper-case hexadecimal
  };
  using ImageList = std::pmr::vector<BinaryImageInfo>;

  // One frame.
  struct BacktraceInfo {
    using allocator_type = DarwinCrashInfo::allocator_type;
    explicit BacktraceInfo(allocator_type a = {}) : line(a), moduleName(a) {}
    BacktraceInfo(const BacktraceInfo& o, allocator_type a)
        : line(o.line, a),
          image(o.image),
          moduleName(o.moduleName, a),
          address(o.address) {}
    BacktraceInfo(BacktraceInfo&& o, allocator_type a)
        : line(std::move(o.line), a),
          image(o.image),
          moduleName(std::move(o.moduleName), a),
          address(o.address) {}
    BacktraceInfo(BacktraceInfo&&) = default;
    BacktraceInfo& operator=(BacktraceInfo&&) = default;

    CrashString line;  // the symbol line as captured
    // The image holding `address` (an element of the image list the frame
    // was resolved against); null until resolved.
    const BinaryImageInfo* image = nullptr;
    CrashString moduleName;  // the line's module column, then the image name
    uint64_t address = 0;
  };

  // One thread.
  struct ThreadInfo {
    using allocator_type = DarwinCrashInfo::allocator_type;
    explicit ThreadInfo(allocator_type a = {})
        : name(a), errorText(a), frames(a) {}
    ThreadInfo(const ThreadInfo& o, allocator_type a)
        : isCurrent(o.isCurrent),
          index(o.index),
          name(o.name, a),
          errorText(o.errorText, a),
          frames(o.frames, a) {}
    ThreadInfo(ThreadInfo&& o, allocator_type a)
        : isCurrent(o.isCurrent),
          index(o.index),
          name(std::move(o.name), a),
          errorText(std::move(o.errorText), a),
          frames(std::move(o.frames), a) {}
    ThreadInfo(ThreadInfo&&) = default;
    ThreadInfo& operator=(ThreadInfo&&) = default;

    bool isCurrent = false;  // the thread running the inspection
    int32_t index = 0;
    CrashString name;
    CrashString errorText;  // why there are no frames
    std::pmr::vector<BacktraceInfo> frames;
  };
  using ThreadList = std::pmr::vector<ThreadInfo>;

  // Most return addresses of a frame-pointer walk, and of a live stack.
  static constexpr int kMaxFramePointerReturns = 50;
  static constexpr int kMaxLiveFrames = 128;

  // Executables and shared objects, sorted by `end` ascending.
  static ImageList LoadBinaryImages(std::pmr::memory_resource* memory);
  // The image containing `address`, or null.
  static const BinaryImageInfo* FindBinaryImage(const ImageList& images,
                                                uint64_t address);
  static CrashString ImageLine(const BinaryImageInfo& image,
                               std::pmr::memory_resource* memory);
  // Every image's line followed by "\n".
  static CrashString ImageLines(const ImageList& images,
                                std::pmr::memory_resource* memory);

  static BacktraceInfo ParseFrame(std::string_view line,
                                  std::pmr::memory_resource* memory);
  // The crashed thread built from symbol lines.
  static ThreadInfo MakeThreadInfo(const CrashLines& lines,
                                   std::pmr::memory_resource* memory);
  static void ResolveImages(ThreadInfo* thread, const ImageList& images);
  // The line of a frame of a watched image: the first 58 columns (or index,
  // module and address when the module name does not fit its column), a
  // space and the address's offset into the image in decimal.
  static CrashString FrameLine(const BacktraceInfo& frame,
                               std::pmr::memory_resource* memory);
  // Whether the frame lies outside the application: no image, or an image
  // whose path lacks the bundle path's last component (from its last "/").
  static bool IsOutsideApp(const BacktraceInfo& frame,
                           std::string_view bundle_path);
  static bool ModuleContains(const BacktraceInfo& frame, std::string_view text);

  // Symbol lines of the calling thread's stack, dropping this routine's own
  // frame and `skip` callers.
  static CrashLines CaptureLiveBacktrace(int skip,
                                         std::pmr::memory_resource* memory);
  // Symbol lines of the thread a signal interrupted: the unwind tables from
  // the context's program counter on, else its frame-pointer chain, else the
  // live stack less `skip` + 1 frames.
  static CrashLines CaptureSignalBacktrace(const void* ucontext,
                                           int skip,
                                           std::pmr::memory_resource* memory);
  // Unwinds the calling thread's stack from the frame a signal interrupted:
  // the unwind tables' addresses cut at the context's program counter, else
  // the frame-pointer walk. Returns the count (0 with `*error` EFAULT when
  // neither gave anything). Runs inside signal handlers.
  static int UnwindSignalContext(const void* ucontext,
                                 uintptr_t* out,
                                 int max,
                                 int* error);
  // The program counter followed by at most 50 return addresses read along
  // the frame-pointer chain with fault-safe reads; stops at a zero frame
  // pointer, a failed read, or after a return address below 2. Returns the
  // count; 0 with `*error` set to "Fail to get frame pointer" when not one
  // read succeeded. `out` holds kMaxFramePointerReturns + 1 entries.
  static int WalkFramePointers(uintptr_t pc,
                               uintptr_t fp,
                               uint64_t* out,
                               const char** error);
  static int WalkFramePointers(const void* ucontext,
                               uint64_t* out,
                               const char** error);
  // One symbol line per address. Return addresses are looked up at address
  // - 1, since a call that never returns may be the last instruction of its
  // function; the first address is looked up as it is when it is a program
  // counter. Lines show the addresses as captured.
  static CrashLines SymbolizeFrames(const uint64_t* addresses,
                                    int count,
                                    bool first_is_program_counter,
                                    std::pmr::memory_resource* memory);
  // The process's threads with names and stacks; `*crashed_index` gets the
  // index of the calling thread. Other threads unwind themselves (one
  // deadline of `deadline_ms` for all); those that cannot carry an error
  // text instead of frames.
  static ThreadList CollectThreads(int32_t* crashed_index,
                                   std::pmr::memory_resource* memory,
                                   int deadline_ms = 500);

  // "Exception Type", "%s (%s)" of the names, "Exception Codes",
  // "0x%016llx, 0x%016llx" of signal and code.
  static CrashLines ExceptionDescription(int32_t exception_type,
                                         int64_t signal,
                                         int64_t code,
                                         std::pmr::memory_resource* memory);
  static const char* ExceptionName(int64_t exception_type);
  static const char* SignalName(int64_t signal);
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_DARWIN_CRASH_INFO_H_
