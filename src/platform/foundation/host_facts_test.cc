/*
 * Checks the host facts against sources read independently, such as /proc/self/comm and uname, and
 * covers the main bundle and the alternate signal stack as well. The bundle is shared by the
 * process and a signal stack belongs to one thread, so those tests take care to put back what they
 * change. The bundle test resets before and after itself, and the stack test runs in a thread of
 * its own.
 */
#include "platform/foundation/host_facts.h"

#include <errno.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/crash_support/alt_signal_stack.h"
#include "platform/foundation/app_info.h"
#include "platform/foundation/device_info.h"

namespace platform {
namespace {

TEST(HostFactsTest, ProcessRecordOfThisProcess) {
  ProcessRecord record;
  ASSERT_EQ(0, ReadProcessRecord(getpid(), &record));
  EXPECT_EQ(getpid(), record.pid);
  EXPECT_EQ(getppid(), record.parent_pid);
  char comm[32] = {};
  FILE* f = fopen("/proc/self/comm", "r");
  ASSERT_TRUE(f);
  ASSERT_TRUE(fgets(comm, sizeof(comm), f));
  fclose(f);
  comm[strcspn(comm, "\n")] = '\0';
  EXPECT_STREQ(comm, record.comm);
  const int64_t now = time(nullptr);
  EXPECT_LE(record.start_seconds, now);
  // A start time built without the boot time would lie near 1970 and fail here; the bound assumes
  // the test process is less than a day old.
  EXPECT_GT(record.start_seconds, now - 24 * 3600);
  EXPECT_LT(record.start_microseconds, 1000000);

  ProcessRecord none;
  // Far above the highest pid Linux hands out, so no process can have it.
  EXPECT_EQ(ENOENT, ReadProcessRecord(0x7ffffff0, &none));
  EXPECT_EQ(0, none.pid);
}

TEST(HostFactsTest, SystemVersionAndBuild) {
  struct utsname uts;
  ASSERT_EQ(0, uname(&uts));
  const OperatingSystemVersion v = ProcessInfoOperatingSystemVersion();
  char text[64];
  // A release need not have a patch number, so only major and minor are compared.
  snprintf(text, sizeof(text), "%d.%d", v.major, v.minor);
  EXPECT_EQ(0, strncmp(uts.release, text, strlen(text))) << uts.release;

  size_t size = 0;
  ASSERT_EQ(0, sysctlbyname("kern.osversion", nullptr, &size, nullptr, 0));
  // size includes the terminating zero, so build ends in one and is compared as a C string below.
  std::string build(size, '\0');
  ASSERT_EQ(0, sysctlbyname("kern.osversion", build.data(), &size, nullptr, 0));
  EXPECT_STREQ(uts.version, build.c_str());
#if defined(__x86_64__)
  EXPECT_EQ(kCpuTypeX86_64, HostCpuType());
  EXPECT_STREQ("x86_64", HostArchitectureName());
#endif
}

TEST(HostFactsTest, RandomBytesDiffer) {
  unsigned char a[16], b[16];
  GetRandomBytes(a, sizeof(a));
  GetRandomBytes(b, sizeof(b));
  EXPECT_NE(0, memcmp(a, b, sizeof(a)));
}

TEST(AppInfoTest, DefaultBundleIsTheExecutablesFolder) {
  ResetMainBundleForTesting();
  const std::string exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  MainBundle bundle = GetMainBundle();
  EXPECT_EQ(exe, bundle.path + "/" + bundle.executable_name);
  EXPECT_FALSE(bundle.identifier);

  // Path and executable name stay unset here; the last check expects GetMainBundle to report the
  // executable's own all the same.
  MainBundle host;
  host.identifier = "com.example.host";
  host.info["CFBundleVersion"] = "7";
  SetMainBundle(host);
  bundle = GetMainBundle();
  EXPECT_EQ("com.example.host", bundle.identifier.value_or(""));
  EXPECT_EQ("7", bundle.info["CFBundleVersion"]);
  EXPECT_EQ(exe, bundle.path + "/" + bundle.executable_name);
  ResetMainBundleForTesting();
}

TEST(AltSignalStackTest, InstalledForTheScopeUnlessOneExists) {
  std::thread([] {
    // A sanitizer may have given the thread a stack of its own: set it
    // aside for the test and put it back after.
    stack_t theirs{};
    sigaltstack(nullptr, &theirs);
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    ASSERT_FALSE(HasAltSignalStack());
    {
      ScopedAltSignalStack outer;
      EXPECT_TRUE(outer.installed());
      EXPECT_TRUE(HasAltSignalStack());
      ScopedAltSignalStack inner;  // keeps the one there
      EXPECT_FALSE(inner.installed());
    }
    // Both scopes have ended, so the stack that outer installed must be gone.
    EXPECT_FALSE(HasAltSignalStack());
    if (!(theirs.ss_flags & SS_DISABLE))
      sigaltstack(&theirs, nullptr);
  }).join();
}

}  // namespace
}  // namespace platform
