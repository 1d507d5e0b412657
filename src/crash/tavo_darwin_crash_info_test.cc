/*
 * Checks DarwinCrashInfo first on hand-built images, symbol lines and frame-pointer chains, then
 * on the running test process itself. The list from TwoImages feeds the address lookup and the
 * parse, resolve and format tests, which compare pointers into that list. The live tests read the
 * process's own images, symbols and threads. Thread collection depends on order: the sampler is
 * installed before the worker threads start, and both must report in before stacks are collected.
 */
#include "crash/tavo_darwin_crash_info.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/crash_support/fault_safe_read.h"
#include "platform/crash_support/task_threads.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace avbase {
namespace crash {
namespace {

using Info = DarwinCrashInfo;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::pmr::memory_resource* Heap() {
  return std::pmr::get_default_resource();
}

std::string Str(const CrashString& s) {
  return std::string(s);
}

// Builds two images sorted by end, with a gap between them. The first must be filled in before the
// second emplace_back, which may reallocate and leave the reference to it dangling.
Info::ImageList TwoImages() {
  Info::ImageList images(Heap());
  Info::BinaryImageInfo& a = images.emplace_back();
  a.start = 0x1000;
  a.end = 0x1fff;
  a.name = "liba.so";
  a.path = "/app/Bundle.app/liba.so";
  a.is64 = true;
  Info::BinaryImageInfo& b = images.emplace_back();
  b.start = 0x4000;
  b.end = 0x4fff;
  b.name = "a module name with spaces.so";
  b.path = "/usr/lib/a module name with spaces.so";
  b.is64 = true;
  return images;
}

TEST(DarwinCrashInfoTest, FindImageAtBothEnds) {
  const Info::ImageList images = TwoImages();
  struct Case {
    uint64_t address;
    int image;  // index, -1 for none
  };
  // Both ends are inclusive: 0x1fff still belongs to image 0, while 0x2000 falls into the gap
  // before 0x4000 and 0x5000 lies past the last image.
  const Case kCases[] = {{0xfff, -1},  {0x1000, 0}, {0x1fff, 0},
                         {0x2000, -1}, {0x4fff, 1}, {0x5000, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    const Info::BinaryImageInfo* found =
        Info::FindBinaryImage(images, c.address);
    EXPECT_EQ(c.image < 0 ? nullptr : &images[c.image], found);
  }
}

TEST(DarwinCrashInfoTest, ParseAndFormatFrames) {
  const Info::ImageList images = TwoImages();
  const std::string plain =
      "7   liba.so                             0x0000000000001010 f + 4";
  const std::string spaced =
      "8   a module name with spaces.so        0x0000000000004020 g + 8";
  CrashLines lines(Heap());
  lines.emplace_back(plain);
  lines.emplace_back(spaced);
  lines.emplace_back("9   short 0x1010");  // shorter than 58: no address
  Info::ThreadInfo thread = Info::MakeThreadInfo(lines, Heap());
  Info::ResolveImages(&thread, images);

  EXPECT_EQ("liba.so", Str(thread.frames[0].moduleName));
  EXPECT_EQ(0x1010u, thread.frames[0].address);
  EXPECT_EQ(&images[0], thread.frames[0].image);
  // The first 58 columns drop the symbol, and the offset follows in decimal: 0x1010 - 0x1000 =
  // 0x10, written as 16.
  EXPECT_EQ(plain.substr(0, 58) + " 16",
            Str(Info::FrameLine(thread.frames[0], Heap())));
  // A module name with a space is written out with its address instead of
  // the fixed columns.
  EXPECT_EQ("8   a module name with spaces.so 0x0000000000004020 32",
            Str(Info::FrameLine(thread.frames[1], Heap())));
  EXPECT_EQ(0u, thread.frames[2].address);
  EXPECT_EQ(nullptr, thread.frames[2].image);
  EXPECT_EQ("9   short 0x1010", Str(Info::FrameLine(thread.frames[2], Heap())));

  // Only the last component, /Bundle.app, has to occur in the image path, so the differing parent
  // /x/y does not matter. Frame 1 fails on its path, frame 2 for having no image.
  EXPECT_FALSE(Info::IsOutsideApp(thread.frames[0], "/x/y/Bundle.app"));
  EXPECT_TRUE(Info::IsOutsideApp(thread.frames[1], "/x/y/Bundle.app"));
  EXPECT_TRUE(Info::IsOutsideApp(thread.frames[2], "/x/y/Bundle.app"));
  EXPECT_TRUE(Info::ModuleContains(thread.frames[2], ""));
  EXPECT_TRUE(Info::ModuleContains(thread.frames[0], "iba"));
  EXPECT_FALSE(Info::ModuleContains(thread.frames[0], "libb"));
}

TEST(DarwinCrashInfoTest, ImageLineNamesTheRealArchitecture) {
  Info::ImageList images = TwoImages();
#if defined(__x86_64__)
  EXPECT_EQ(
      "            0x1000 -             0x1fff  liba.so x86_64  <> "
      "/app/Bundle.app/liba.so",
      Str(Info::ImageLine(images[0], Heap())));
#endif
}

// Frame records laid out as the processor's frame-pointer chain.
struct Frame {
  // The order of the fields matters: the saved frame pointer comes first and the return address in
  // the next eight bytes, as on the stack.
  uint64_t next;
  uint64_t return_address;
};

TEST(DarwinCrashInfoTest, FramePointerWalks) {
  // The walk should yield 0x99, 0x1111 and 0, a count of 3. chain[1] links to a valid chain[2], so
  // 0x3333 staying out shows that the zero return address ended the walk and not the link.
  Frame chain[3];
  chain[0] = {reinterpret_cast<uint64_t>(&chain[1]), 0x1111};
  chain[1] = {reinterpret_cast<uint64_t>(&chain[2]), 0};
  chain[2] = {0, 0x3333};
  // This record links to itself, so only the cap ends the walk: the program counter plus 50
  // returns fill all 51 entries of out.
  Frame loop[1];
  loop[0] = {reinterpret_cast<uint64_t>(&loop[0]), 0x4444};

  for (bool pipe_only : {false, true}) {
    SCOPED_TRACE(pipe_only ? "through the pipe" : "process_vm_readv");
    ASSERT_TRUE(platform::PrepareFaultSafeRead());
    platform::SetFaultSafeReadPipeOnlyForTesting(pipe_only);
    uint64_t out[Info::kMaxFramePointerReturns + 1];
    const char* error = nullptr;

    // A return address of 0 ends the chain, and is kept.
    ASSERT_EQ(
        3, Info::WalkFramePointers(0x99, reinterpret_cast<uintptr_t>(&chain[0]),
                                   out, &error));
    EXPECT_EQ(0x99u, out[0]);
    EXPECT_EQ(0x1111u, out[1]);
    EXPECT_EQ(0u, out[2]);

    // A loop is cut at 50 return addresses.
    EXPECT_EQ(Info::kMaxFramePointerReturns + 1,
              Info::WalkFramePointers(
                  0x99, reinterpret_cast<uintptr_t>(&loop[0]), out, &error));

    // No frame pointer, or an unreadable one: nothing, not even the
    // program counter.
    for (uintptr_t fp : {uintptr_t{0}, uintptr_t{16}}) {
      // Cleared on each pass so that the message left by the previous one cannot satisfy the
      // check.
      error = nullptr;
      EXPECT_EQ(0, Info::WalkFramePointers(0x99, fp, out, &error));
      EXPECT_STREQ("Fail to get frame pointer", error);
    }
  }
  platform::SetFaultSafeReadPipeOnlyForTesting(false);
}

TEST(DarwinCrashInfoTest, SymbolLinesKeepTheirColumns) {
  // The same address twice, so that the lookups can differ only through position: entry 0 is
  // treated as a program counter, entry 1 as a return address.
  const uint64_t addresses[] = {reinterpret_cast<uint64_t>(&getpid),
                                reinterpret_cast<uint64_t>(&getpid)};
  CrashLines lines = Info::SymbolizeFrames(addresses, 2, true, Heap());
  ASSERT_EQ(2u, lines.size());
  for (const CrashString& line : lines) {
    Info::BacktraceInfo frame = Info::ParseFrame(line, Heap());
    EXPECT_EQ(addresses[0], frame.address) << line;
    EXPECT_THAT(Str(frame.moduleName), StartsWith("libc.so"));
  }
  // A program counter is looked up where it points; a return address one
  // byte earlier, in whatever precedes the function.
  EXPECT_THAT(Str(lines[0]), HasSubstr("getpid + 0"));
  EXPECT_THAT(Str(lines[1]), ::testing::Not(HasSubstr("getpid + 0")));
  EXPECT_THAT(Str(lines[1]), StartsWith("1   "));
}

TEST(DarwinCrashInfoTest, LoadedImagesSortedWithBuildIds) {
  const Info::ImageList images = Info::LoadBinaryImages(Heap());
  ASSERT_GE(images.size(), 2u);
  for (size_t i = 1; i < images.size(); ++i)
    EXPECT_LT(images[i - 1].end, images[i].end);
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe));
  ASSERT_GT(n, 0);
  const std::string self(exe, static_cast<size_t>(n));
  const Info::BinaryImageInfo* own = Info::FindBinaryImage(
      images, reinterpret_cast<uint64_t>(&Info::LoadBinaryImages));
  ASSERT_NE(nullptr, own);
  EXPECT_EQ(self, Str(own->path));
  EXPECT_EQ(self.substr(self.rfind('/') + 1), Str(own->name));
  if (!::test::ProgramAvailable("readelf"))
    TAVO_REQUIRE_PEERS("readelf missing");
  int code = 0;
  std::string notes = ::test::RunProgram({"readelf", "-n", self}, &code);
  const size_t at = notes.find("Build ID: ");
  ASSERT_NE(std::string::npos, at);
  std::string id = notes.substr(at + 10, notes.find('\n', at) - at - 10);
  for (char& c : id)
    c = static_cast<char>(toupper(c));
  EXPECT_EQ(id, Str(own->uuid));
}

TEST(DarwinCrashInfoTest, NameTables) {
  struct Case {
    int64_t value;
    const char* exception;
    const char* signal;
  };
  // Each value is looked up in both tables independently; a row does not pair an exception with
  // its signal. Signals follow Linux numbering, such as 7 for SIGBUS.
  const Case kCases[] = {
      {1, "EXC_BAD_ACCESS", "SIGHUP"},
      {6, "EXC_BREAKPOINT", "SIGABRT"},
      {7, "EXC_SYSCALL", "SIGBUS"},
      {10, "EXC_CRASH", "SIGUSR1"},
      {11, "EXC_RESOURCE", "SIGSEGV"},
      {13, "EXC_CORPSE_NOTIFY", "SIGPIPE"},
      {31, "???", "SIGSYS"},
      {256, "EXC_CORPSE_VARIANT_BIT", "???"},
      {0, "???", "???"},
  };
  for (const Case& c : kCases) {
    EXPECT_STREQ(c.exception, Info::ExceptionName(c.value));
    EXPECT_STREQ(c.signal, Info::SignalName(c.value));
  }
  CrashLines lines = Info::ExceptionDescription(10, 6, -6, Heap());
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("EXC_CRASH (SIGABRT)", Str(lines[1]));
  EXPECT_EQ("0x0000000000000006, 0xfffffffffffffffa", Str(lines[3]));
}

// Gives the sampler a plain function to call. It runs in the signal handler of the sampled thread,
// so nothing that locks or allocates belongs here.
int UnwindForTest(const void* ucontext, uintptr_t* out, int max, int* error) {
  return Info::UnwindSignalContext(ucontext, out, max, error);
}

// Sets started on entry, after the caller has named its thread and changed its signal mask, so a
// waiter that sees the flag knows that setup is done.
__attribute__((noinline)) void IdleUntil(std::atomic<bool>* stop,
                                         std::atomic<bool>* started) {
  started->store(true);
  while (!stop->load())
    usleep(1000);
}

TEST(DarwinCrashInfoTest, OtherThreadsUnwindThemselves) {
  ASSERT_TRUE(platform::PrepareTaskThreadList());
  ASSERT_TRUE(platform::InstallThreadSampler(&UnwindForTest));
  std::atomic<bool> stop{false}, started{false}, deaf_started{false};
  std::thread sampled([&] {
    pthread_setname_np(pthread_self(), "TavoSampled");
    IdleUntil(&stop, &started);
  });
  // This one blocks the sampling signal, so it never answers.
  std::thread deaf([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, platform::ThreadSamplerSignal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_setname_np(pthread_self(), "TavoDeaf");
    IdleUntil(&stop, &deaf_started);
  });
  while (!started.load() || !deaf_started.load())
    usleep(1000);

  int32_t crashed = -1;
  // The 200 ms are one limit shared by all threads; the deaf thread runs it out, the sampled one
  // has to answer within it.
  Info::ThreadList threads = Info::CollectThreads(&crashed, Heap(), 200);
  // The threads are released and joined before the results are asserted: a failing ASSERT returns
  // from the test, and destroying a std::thread that is still joinable ends the process.
  stop.store(true);
  sampled.join();
  deaf.join();
  platform::UninstallThreadSampler();

  ASSERT_GE(crashed, 0);
  EXPECT_TRUE(threads[crashed].isCurrent);
  // Without these flags the test would pass even if neither thread was listed, as the checks in
  // the loop would not run.
  bool saw_sampled = false, saw_deaf = false;
  for (const Info::ThreadInfo& thread : threads) {
    if (thread.name == "TavoSampled") {
      saw_sampled = true;
      ASSERT_FALSE(thread.frames.empty()) << thread.errorText;
      std::string all;
      for (const auto& frame : thread.frames)
        all += Str(frame.line) + "\n";
      // The sampled thread sits in IdleUntil's usleep.
      EXPECT_THAT(all, HasSubstr("usleep")) << all;
    }
    if (thread.name == "TavoDeaf") {
      saw_deaf = true;
      EXPECT_TRUE(thread.frames.empty());
      EXPECT_EQ(
          "Fail to get information about thread: " + std::to_string(ETIMEDOUT),
          Str(thread.errorText));
    }
  }
  EXPECT_TRUE(saw_sampled);
  EXPECT_TRUE(saw_deaf);
}

}  // namespace
}  // namespace crash
}  // namespace avbase
