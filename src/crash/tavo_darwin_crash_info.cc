/*
 * Turns raw crash state into the text and records of a report: loaded images, backtraces, thread
 * lists and exception names. Addresses come from a live stack walk, from a signal context or from
 * sampled threads, and SymbolizeFrames prints them as lines with fixed columns. ParseFrame reads
 * those columns back into frames, ResolveImages ties the frames to the sorted image list, and
 * FrameLine prints them again with offsets into the image. Results are built in the memory
 * resource the caller passes in, so that resource must outlive them.
 */
#include "crash/tavo_darwin_crash_info.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "crash/tavo_crash_log.h"
#include "platform/crash_support/fault_safe_read.h"
#include "platform/crash_support/loaded_images.h"
#include "platform/crash_support/stack_unwind.h"
#include "platform/crash_support/task_threads.h"
#include "platform/foundation/host_facts.h"

namespace avbase {
namespace crash {
namespace {

using Info = DarwinCrashInfo;

// These columns mirror the format strings in SymbolizeFrames: a 4-wide index, a 35-wide module,
// one space, then "0x" with 16 digits. Changing one side alone makes ParseFrame read the wrong
// text.
constexpr size_t kModuleColumn = 4;
constexpr size_t kModuleWidth = 35;
constexpr size_t kAddressColumn = 40;
constexpr size_t kAddressWidth = 18;
constexpr size_t kHeadWidth = kAddressColumn + kAddressWidth;  // 58

// Formats into a stack buffer first and allocates the exact size only for longer text. A
// formatting error gives an empty string.
__attribute__((format(printf, 2, 3))) CrashString
Format(std::pmr::memory_resource* memory, const char* format, ...) {
  char local[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(local, sizeof(local), format, args);
  va_end(args);
  if (n < 0)
    return CrashString(memory);
  // The returned length leaves out the NUL, so a length of 512 no longer fits and 511 is the
  // longest that does.
  if (static_cast<size_t>(n) < sizeof(local))
    return CrashString(local, static_cast<size_t>(n), memory);
  CrashString text(static_cast<size_t>(n), '\0', memory);
  // The first vsnprintf used up the argument list, so it has to be started again for the second
  // pass.
  va_start(args, format);
  // The extra byte is the string's own terminator, which vsnprintf overwrites with another NUL.
  vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

// Gives a view into the caller's path, so the path must live as long as the result.
// "/usr/lib/libc.so" gives "libc.so", and a path without a slash comes back whole.
std::string_view LastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct LoadState {
  Info::ImageList* images;
  std::pmr::memory_resource* memory;
};

bool AddImage(const platform::LoadedImage& loaded, void* context) {
  auto* state = static_cast<LoadState*>(context);
  // Executables and shared objects only; an image without a code segment
  // cannot hold a frame.
  if ((loaded.elf_type != ET_EXEC && loaded.elf_type != ET_DYN) ||
      loaded.exec_size == 0) {
    return true;
  }
  Info::BinaryImageInfo& image = state->images->emplace_back();
  image.start = loaded.load_bias + loaded.exec_vaddr;
  // The end is inclusive: a bias of 0x1000, a segment at 0x200 and a size of 0x100 give 0x1200 to
  // 0x12ff. The zero-size check above keeps the end from falling below the start.
  image.end = image.start + loaded.exec_size - 1;
  image.path.assign(loaded.path);
  image.name.assign(LastComponent(loaded.path));
  image.is64 = loaded.is64;
  static const char kHex[] = "0123456789ABCDEF";
  image.uuid.reserve(loaded.build_id_size * 2);
  for (size_t i = 0; i < loaded.build_id_size; ++i) {
    // High half first, so each byte gives two upper-case digits in reading order.
    image.uuid.push_back(kHex[loaded.build_id[i] >> 4]);
    image.uuid.push_back(kHex[loaded.build_id[i] & 0x0F]);
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// "0x" and up to 16 hexadecimal digits, as "0x%016llx" reads them.
uint64_t ReadAddress(std::string_view text) {
  // At least one digit must follow the prefix; anything else reads as address 0.
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return 0;
  uint64_t value = 0;
  // Stopping at 18 characters allows 16 digits, so the shift below cannot push bits out of the
  // 64-bit value.
  for (size_t i = 2; i < text.size() && i < 18; ++i) {
    const int digit = HexDigit(text[i]);
    // The first character that is no digit ends the number and keeps what was read: "0x1f " gives
    // 0x1f.
    if (digit < 0)
      break;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

}  // namespace

Info::ImageList DarwinCrashInfo::LoadBinaryImages(
    std::pmr::memory_resource* memory) {
  ImageList images(memory);
  images.reserve(256);
  LoadState state{&images, memory};
  platform::ForEachLoadedImage(&AddImage, &state);
  // FindBinaryImage does a binary search on the end addresses and depends on this order. Sorting
  // also moves elements, so pointers into the list may be taken only afterwards.
  std::sort(images.begin(), images.end(),
            [](const BinaryImageInfo& a, const BinaryImageInfo& b) {
              return a.end < b.end;
            });
  return images;
}

// Finds the first image whose end is not below the address, then checks that it starts early
// enough. With images at 0x1000-0x1fff and 0x3000-0x3fff, 0x1fff hits the first, while 0x2500
// arrives at the second and yields null because it lies in the gap. The list must be sorted by end
// and its ranges must not overlap. The result points into the list.
const Info::BinaryImageInfo* DarwinCrashInfo::FindBinaryImage(
    const ImageList& images,
    uint64_t address) {
  auto it = std::lower_bound(
      images.begin(), images.end(), address,
      [](const BinaryImageInfo& image, uint64_t a) { return image.end < a; });
  if (it == images.end() || it->start > address)
    return nullptr;
  return &*it;
}

CrashString DarwinCrashInfo::ImageLine(const BinaryImageInfo& image,
                                       std::pmr::memory_resource* memory) {
  // The host name describes a 64-bit process, so a 32-bit image gets the 32-bit name of the same
  // processor family.
  const char* arch = platform::HostArchitectureName();
  if (!image.is64)
    arch = strcmp(arch, "arm64") == 0 ? "armv7" : "i386";
  if (image.is64) {
    // The width of 18 includes the "0x" and pads with spaces on the left; 32-bit images use 10 in
    // the same way.
    return Format(memory, "%#18llx - %#18llx  %s %s  <%s> %s",
                  static_cast<unsigned long long>(image.start),
                  static_cast<unsigned long long>(image.end),
                  image.name.c_str(), arch, image.uuid.c_str(),
                  image.path.c_str());
  }
  return Format(memory, "%#10llx - %#10llx  %s %s  <%s> %s",
                static_cast<unsigned long long>(image.start),
                static_cast<unsigned long long>(image.end), image.name.c_str(),
                arch, image.uuid.c_str(), image.path.c_str());
}

CrashString DarwinCrashInfo::ImageLines(const ImageList& images,
                                        std::pmr::memory_resource* memory) {
  CrashString text(memory);
  for (const BinaryImageInfo& image : images) {
    text += ImageLine(image, memory);
    text += '\n';
  }
  return text;
}

// Cuts by column instead of splitting at spaces, because a module name may contain spaces itself.
// The original line is kept for FrameLine. A line too short for a column leaves that field as
// constructed.
Info::BacktraceInfo DarwinCrashInfo::ParseFrame(
    std::string_view line,
    std::pmr::memory_resource* memory) {
  BacktraceInfo frame(memory);
  frame.line.assign(line);
  if (line.size() >= kModuleColumn + 1) {
    std::string_view module = line.substr(kModuleColumn, kModuleWidth);
    // Removes the padding that "%-35.35s" put behind a short name.
    while (!module.empty() && module.back() == ' ')
      module.remove_suffix(1);
    frame.moduleName.assign(module);
  }
  if (line.size() >= kHeadWidth)
    frame.address = ReadAddress(line.substr(kAddressColumn, kAddressWidth));
  return frame;
}

Info::ThreadInfo DarwinCrashInfo::MakeThreadInfo(
    const CrashLines& lines,
    std::pmr::memory_resource* memory) {
  ThreadInfo thread(memory);
  thread.frames.reserve(lines.size());
  for (const CrashString& line : lines)
    thread.frames.push_back(ParseFrame(line, memory));
  return thread;
}

// Frames keep pointers into the image list, so the list must stay alive and unchanged while they
// are in use. Frames outside all images keep their parsed module name.
void DarwinCrashInfo::ResolveImages(ThreadInfo* thread,
                                    const ImageList& images) {
  for (BacktraceInfo& frame : thread->frames) {
    const BinaryImageInfo* image = FindBinaryImage(images, frame.address);
    if (!image)
      continue;
    frame.image = image;
    // The parsed name was cut to 35 characters; the image has the full one.
    frame.moduleName = image->name;
  }
}

// Prints the frame with its decimal offset from the image start in place of the symbol: address
// 0x1234 in an image starting at 0x1000 ends in " 564". A frame without an image keeps its
// original line.
CrashString DarwinCrashInfo::FrameLine(const BacktraceInfo& frame,
                                       std::pmr::memory_resource* memory) {
  if (!frame.image)
    return CrashString(frame.line, memory);
  CrashString head(memory);
  // Such a name does not fit the fixed columns or cannot be told apart by spaces, so the head is
  // rebuilt with the full name; otherwise the first 58 characters are reused.
  if (frame.moduleName.size() > kModuleWidth ||
      frame.moduleName.find(' ') != CrashString::npos) {
    head.assign(std::string_view(frame.line).substr(0, kModuleColumn));
    head += Format(memory, "%s 0x%016llx", frame.moduleName.c_str(),
                   static_cast<unsigned long long>(frame.address));
  } else {
    head.assign(std::string_view(frame.line).substr(0, kHeadWidth));
  }
  head += Format(
      memory, " %llu",
      static_cast<unsigned long long>(frame.address - frame.image->start));
  return head;
}

bool DarwinCrashInfo::IsOutsideApp(const BacktraceInfo& frame,
                                   std::string_view bundle_path) {
  if (!frame.image)
    return true;
  // Only the last component counts, with its slash: "/var/app/Demo.app" is searched for as
  // "/Demo.app", so a different parent directory still matches. An empty bundle path matches every
  // resolved image. A frame without an image counts as outside.
  const size_t slash = bundle_path.rfind('/');
  const std::string_view tail =
      slash == std::string_view::npos ? bundle_path : bundle_path.substr(slash);
  return std::string_view(frame.image->path).find(tail) ==
         std::string_view::npos;
}

bool DarwinCrashInfo::ModuleContains(const BacktraceInfo& frame,
                                     std::string_view text) {
  // An empty text places no condition and accepts each frame.
  return text.empty() || std::string_view(frame.moduleName).find(text) !=
                             std::string_view::npos;
}

// Must not be inlined, because the number of dropped entries counts this routine as a frame of its
// own.
__attribute__((noinline)) CrashLines DarwinCrashInfo::CaptureLiveBacktrace(
    int skip,
    std::pmr::memory_resource* memory) {
  uintptr_t raw[kMaxLiveFrames];
  // Entry 0 lies in this routine.
  const int n = platform::CaptureLiveStack(raw, kMaxLiveFrames);
  // With 10 entries and a skip of 2, three are dropped and seven remain.
  const int drop = skip + 1;
  if (n <= drop)
    return CrashLines(memory);
  uint64_t addresses[kMaxLiveFrames];
  int count = 0;
  for (int i = drop; i < n; ++i)
    addresses[count++] = raw[i];
  // What remains are return addresses, so none is marked as an exact program counter.
  return SymbolizeFrames(addresses, count, false, memory);
}

// Looks for the interrupted program counter in a live walk of the current stack and copies from
// there on: handler, signal frame, pc, caller becomes pc, caller. It therefore has to run in the
// handler, on the thread that was interrupted. If the pc does not turn up, it follows frame
// pointers instead. The error is set only when 0 is returned.
int DarwinCrashInfo::UnwindSignalContext(const void* ucontext,
                                         uintptr_t* out,
                                         int max,
                                         int* error) {
  platform::ContextRegisters regs;
  if (!platform::ReadContextRegisters(ucontext, &regs)) {
    *error = ENOTSUP;
    return 0;
  }
  // The unwind tables know every frame, also those of libraries built
  // without frame pointers; the walk from here passes this handler and the
  // kernel's signal frame before it meets the interrupted one.
  uintptr_t live[kMaxLiveFrames + 32];
  const int n = platform::CaptureLiveStack(live, kMaxLiveFrames + 32);
  for (int i = 0; i < n; ++i) {
    if (live[i] != regs.pc)
      continue;
    int count = 0;
    for (int k = i; k < n && count < max; ++k)
      out[count++] = live[k];
    return count;
  }
  // One slot for the pc itself and one for each return address the walk may add.
  uint64_t walked[kMaxFramePointerReturns + 1];
  const char* walk_error = nullptr;
  const int walked_count =
      WalkFramePointers(regs.pc, regs.fp, walked, &walk_error);
  if (walked_count == 0) {
    *error = EFAULT;
    return 0;
  }
  int count = 0;
  for (int k = 0; k < walked_count && count < max; ++k)
    out[count++] = static_cast<uintptr_t>(walked[k]);
  return count;
}

// The skip matters only for the fallback, since a context already tells where the interrupted code
// begins. A null context goes straight to the live backtrace.
CrashLines DarwinCrashInfo::CaptureSignalBacktrace(
    const void* ucontext,
    int skip,
    std::pmr::memory_resource* memory) {
  if (ucontext) {
    uintptr_t raw[kMaxLiveFrames];
    int error = 0;
    const int n = UnwindSignalContext(ucontext, raw, kMaxLiveFrames, &error);
    if (n > 0) {
      uint64_t addresses[kMaxLiveFrames];
      for (int i = 0; i < n; ++i)
        addresses[i] = raw[i];
      // The first entry is the interrupted instruction itself and not a return address.
      return SymbolizeFrames(addresses, n, true, memory);
    }
    CrashLog(4, "got signal crash backtrace error: %s",
             "Fail to get frame pointer");
  }
  // One more is skipped to hide this routine as well.
  return CaptureLiveBacktrace(skip + 1, memory);
}

// Each frame record is read as two 64-bit words, the caller's frame pointer and the return
// address. The output needs kMaxFramePointerReturns + 1 entries. The step limit also ends a chain
// that loops back on itself.
int DarwinCrashInfo::WalkFramePointers(uintptr_t pc,
                                       uintptr_t fp,
                                       uint64_t* out,
                                       const char** error) {
  int count = 0;
  out[count++] = pc;
  int reads = 0;
  for (int step = 0; step < kMaxFramePointerReturns; ++step) {
    if (fp == 0)
      break;
    uint64_t pair[2];
    // A damaged frame pointer is to be expected after a crash; an unreadable record ends the walk
    // and keeps the entries found so far.
    if (!platform::FaultSafeRead(fp, pair, sizeof(pair)))
      break;
    ++reads;
    fp = static_cast<uintptr_t>(pair[0]);
    out[count++] = pair[1];
    // Checked after storing, so a closing return address of 0 or 1 is still the last entry of the
    // output.
    if (pair[1] < 2)
      break;
  }
  // A pc without a single readable frame counts as failure, even though it was already written to
  // the output.
  if (reads == 0) {
    *error = "Fail to get frame pointer";
    return 0;
  }
  return count;
}

int DarwinCrashInfo::WalkFramePointers(const void* ucontext,
                                       uint64_t* out,
                                       const char** error) {
  platform::ContextRegisters regs;
  if (!platform::ReadContextRegisters(ucontext, &regs)) {
    *error = "Fail to get frame pointer";
    return 0;
  }
  return WalkFramePointers(regs.pc, regs.fp, out, error);
}

// Prints one line per address in the columns that ParseFrame expects. Names are padded or cut to
// 35 characters to hold those columns.
CrashLines DarwinCrashInfo::SymbolizeFrames(const uint64_t* addresses,
                                            int count,
                                            bool first_is_program_counter,
                                            std::pmr::memory_resource* memory) {
  CrashLines lines(memory);
  lines.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const uint64_t address = addresses[i];
    const bool exact = i == 0 && first_is_program_counter;
    // A return address points behind its call. If the call is the last instruction of a function,
    // that is already the next function, so the lookup goes one byte back. The line still shows
    // the unchanged address. Zero is left alone because subtracting would wrap.
    const uint64_t lookup = exact || address == 0 ? address : address - 1;
    Dl_info info = {};
    const bool found =
        lookup != 0 && dladdr(reinterpret_cast<void*>(lookup), &info) != 0;
    const char* module = "???";
    if (found && info.dli_fname && info.dli_fname[0]) {
      const char* slash = strrchr(info.dli_fname, '/');
      module = slash ? slash + 1 : info.dli_fname;
    }
    CrashString line(memory);
    if (found && info.dli_sname) {
      line = Format(memory, "%-4d%-35.35s 0x%016llx %s + %llu", i, module,
                    static_cast<unsigned long long>(address), info.dli_sname,
                    static_cast<unsigned long long>(
                        address - reinterpret_cast<uintptr_t>(info.dli_saddr)));
    } else {
      // Without a symbol, the line gives the image base and the offset from it, such as "0x1000 +
      // 564". With no image the base is 0, and the offset is the whole address.
      const uintptr_t base =
          found ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
      line = Format(memory, "%-4d%-35.35s 0x%016llx 0x%llx + %llu", i, module,
                    static_cast<unsigned long long>(address),
                    static_cast<unsigned long long>(base),
                    static_cast<unsigned long long>(address - base));
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Lists the task's threads and samples all but the calling one, whose frames stay empty for the
// caller to fill. The index is written only if the calling thread is in the list, so the caller
// must set it beforehand. If listing fails, the result is empty.
Info::ThreadList DarwinCrashInfo::CollectThreads(
    int32_t* crashed_index,
    std::pmr::memory_resource* memory,
    int deadline_ms) {
  ThreadList threads(memory);
  std::pmr::vector<pid_t> tids(platform::kMaxSampledThreads, memory);
  const int n =
      platform::ListTaskThreads(tids.data(), platform::kMaxSampledThreads);
  if (n <= 0)
    return threads;
  const pid_t self = platform::CurrentKernelThreadId();
  std::pmr::vector<pid_t> others(memory);
  others.reserve(static_cast<size_t>(n));
  threads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ThreadInfo& thread = threads.emplace_back();
    thread.index = i;
    thread.isCurrent = tids[i] == self;
    char name[64];
    if (platform::ReadTaskThreadName(tids[i], name, sizeof(name)))
      thread.name.assign(name);
    if (thread.isCurrent)
      *crashed_index = i;
    else
      others.push_back(tids[i]);
  }
  // The extra element keeps the vector from being empty when there is no other thread.
  std::pmr::vector<platform::ThreadSample> samples(others.size() + 1, memory);
  platform::SampleThreads(others.data(), static_cast<int>(others.size()),
                          samples.data(), deadline_ms);
  // Samples follow the order of the other threads. The current thread has none, so it must be
  // passed over before the counter moves, or the later threads would get each other's stacks.
  int next = 0;
  for (ThreadInfo& thread : threads) {
    if (thread.isCurrent)
      continue;
    const platform::ThreadSample& sample = samples[next++];
    if (sample.count == 0) {
      // A thread without frames carries an explanation in place of a backtrace.
      if (sample.error == EFAULT) {
        thread.errorText.assign("Fail to get frame pointer");
      } else {
        thread.errorText = Format(
            memory, "Fail to get information about thread: %d", sample.error);
      }
      continue;
    }
    uint64_t addresses[platform::kMaxSampledFrames];
    for (int k = 0; k < sample.count; ++k)
      addresses[k] = sample.frames[k];
    CrashLines lines = SymbolizeFrames(addresses, sample.count, true, memory);
    thread.frames.reserve(lines.size());
    for (const CrashString& line : lines)
      thread.frames.push_back(ParseFrame(line, memory));
  }
  return threads;
}

// Gives titles and values in turn, four lines in all. Type 1 with SIGSEGV gives "EXC_BAD_ACCESS
// (SIGSEGV)", and the codes line holds the signal first and then the code, each with 16 digits.
CrashLines DarwinCrashInfo::ExceptionDescription(
    int32_t exception_type,
    int64_t signal,
    int64_t code,
    std::pmr::memory_resource* memory) {
  CrashLines lines(memory);
  lines.emplace_back("Exception Type");
  lines.push_back(Format(memory, "%s (%s)", ExceptionName(exception_type),
                         SignalName(signal)));
  lines.emplace_back("Exception Codes");
  lines.push_back(Format(memory, "0x%016llx, 0x%016llx",
                         static_cast<unsigned long long>(signal),
                         static_cast<unsigned long long>(code)));
  return lines;
}

const char* DarwinCrashInfo::ExceptionName(int64_t exception_type) {
  switch (exception_type) {
    case 1:
      return "EXC_BAD_ACCESS";
    case 2:
      return "EXC_BAD_INSTRUCTION";
    case 3:
      return "EXC_ARITHMETIC";
    case 4:
      return "EXC_EMULATION";
    case 5:
      return "EXC_SOFTWARE";
    case 6:
      return "EXC_BREAKPOINT";
    case 7:
      return "EXC_SYSCALL";
    case 8:
      return "EXC_MACH_SYSCALL";
    case 9:
      return "EXC_RPC_ALERT";
    case 10:
      return "EXC_CRASH";
    case 11:
      return "EXC_RESOURCE";
    case 12:
      return "EXC_GUARD";
    case 13:
      return "EXC_CORPSE_NOTIFY";
    case 256:
      return "EXC_CORPSE_VARIANT_BIT";
    default:
      return "???";
  }
}

// Compares with the platform's constants because signal numbers differ between systems. The two
// signals that not every system defines are guarded. An alias with the same number, such as
// SIGPOLL beside SIGIO on Linux, cannot be added as a second case.
const char* DarwinCrashInfo::SignalName(int64_t signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
#ifdef SIGSTKFLT
    case SIGSTKFLT:
      return "SIGSTKFLT";
#endif
    case SIGCHLD:
      return "SIGCHLD";
    case SIGCONT:
      return "SIGCONT";
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    case SIGURG:
      return "SIGURG";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGWINCH:
      return "SIGWINCH";
    case SIGIO:
      return "SIGIO";
#ifdef SIGPWR
    case SIGPWR:
      return "SIGPWR";
#endif
    case SIGSYS:
      return "SIGSYS";
    default:
      return "???";
  }
}

}  // namespace crash
}  // namespace avbase
