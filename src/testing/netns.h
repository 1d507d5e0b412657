// Test support, header only: runs one test of this binary again inside
// private user, network and mount namespaces (`unshare -rnm`), where only
// a loopback interface exists and /etc/resolv.conf, /etc/hosts and
// /etc/nsswitch.conf are replaced by files pointing name resolution at
// 127.0.0.1:53. There a test may bind port 53 and any 127.x address, and no
// query can leave the machine.
//
//   TEST(DnsNetns, Inside) {                  // the outer test
//     EXPECT_PASSES_IN_NETNS("DnsNetnsInside.*", 1);
//   }
//   TEST(DnsNetnsInside, Resolve) {           // runs only in the namespace
//     if (!test::InPrivateNetns()) GTEST_SKIP() << "...";
//     ...
//   }
//
// Machines without unprivileged user namespaces skip the outer test (fail
// it when CI is set: testing/peer_check.h). Inside, the test is root of its
// user namespace: it may make further network namespaces, veth pairs and
// queueing disciplines (testing/shaped_link.h; a test that runs longer gives
// RunTestInNetns its own time-out).
#ifndef TESTING_NETNS_H_
#define TESTING_NETNS_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/peer_check.h"

extern char** environ;

namespace test {

inline constexpr char kNetnsEnv[] = "TAVO_IN_PRIVATE_NETNS";

inline bool InPrivateNetns() {
  return getenv(kNetnsEnv) != nullptr;
}

struct NetnsRun {
  bool available = false;  // the namespaces could be made
  int status = -1;         // exit status of the run (-1: killed, timed out)
  std::string output;      // its stdout and stderr
};

namespace netns_internal {

// Runs argv with `extra_env` added, collecting stdout+stderr; kills it after
// timeout_ms.
inline NetnsRun Spawn(const std::vector<std::string>& args,
                      const std::string& extra_env,
                      int timeout_ms) {
  NetnsRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    return run;
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    envp.push_back(*e);
  if (!extra_env.empty())
    envp.push_back(const_cast<char*>(extra_env.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return run;
  }
  int waited = 0;
  while (true) {
    pollfd p = {out[0], POLLIN, 0};
    const int n = poll(&p, 1, 100);
    if (n > 0) {
      char buf[4096];
      const ssize_t got = read(out[0], buf, sizeof(buf));
      if (got <= 0)
        break;
      run.output.append(buf, static_cast<size_t>(got));
      continue;
    }
    waited += 100;
    if (waited >= timeout_ms) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline std::string WriteTemp(const std::string& dir,
                             const std::string& name,
                             const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

}  // namespace netns_internal

inline constexpr char kDefaultNetnsHosts[] = "127.0.0.1 localhost\n";

// Runs the tests of this binary that `filter` (a --gtest_filter value)
// selects inside the namespaces, in one process: the binary starts once.
// `hosts` is the text of the namespace's /etc/hosts.
inline NetnsRun RunTestInNetns(
    const std::string& filter,
    int timeout_ms = 30000,
    const std::string& hosts_text = kDefaultNetnsHosts) {
  NetnsRun run;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0)
    return run;
  exe[n] = 0;
  char dir_template[] = "/tmp/tavo_netns_XXXXXX";
  if (!mkdtemp(dir_template))
    return run;
  const std::string dir = dir_template;
  using netns_internal::WriteTemp;
  const std::string resolv =
      WriteTemp(dir, "resolv.conf",
                "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  const std::string hosts = WriteTemp(dir, "hosts", hosts_text);
  const std::string nss = WriteTemp(dir, "nsswitch.conf", "hosts: files dns\n");
  // $1..$3 the files, then the command. `ip` brings the loopback up.
  const std::string setup =
      "ip link set lo up && mount --bind \"$1\" /etc/resolv.conf && "
      "mount --bind \"$2\" /etc/hosts && mount --bind \"$3\" /etc/nsswitch.conf"
      " && shift 3 && exec \"$@\"";
  const std::vector<std::string> probe = {
      "unshare", "-rnm", "sh", "-c", setup, "sh", resolv, hosts, nss, "true"};
  if (netns_internal::Spawn(probe, "", 10000).status == 0) {
    run = netns_internal::Spawn(
        {"unshare", "-rnm", "sh", "-c", setup, "sh", resolv, hosts, nss, exe,
         "--gtest_filter=" + filter},
        std::string(kNetnsEnv) + "=1", timeout_ms);
    run.available = true;
  }
  unlink(resolv.c_str());
  unlink(hosts.c_str());
  unlink(nss.c_str());
  rmdir(dir.c_str());
  return run;
}

// The outer half of namespace tests: skips when the machine cannot make
// the namespaces (fails instead when CI is set), fails unless all `count`
// tests `filter` selects ran there and passed.
#define EXPECT_PASSES_IN_NETNS(filter, count) \
  EXPECT_PASSES_IN_NETNS_WITH_HOSTS(filter, count, ::test::kDefaultNetnsHosts)

#define EXPECT_PASSES_IN_NETNS_WITH_HOSTS(filter, count, hosts)          \
  do {                                                                   \
    const ::test::NetnsRun run_ =                                        \
        ::test::RunTestInNetns(filter, 30000, hosts);                    \
    TAVO_REQUIRE_PEERS(run_.available                                    \
                           ? ""                                          \
                           : "no unprivileged user and network "         \
                             "namespaces (unshare -rnm, ip, mount)");    \
    EXPECT_EQ(0, run_.status) << run_.output;                            \
    EXPECT_NE(std::string::npos,                                         \
              run_.output.find("[  PASSED  ] " + std::to_string(count) + \
                               ((count) == 1 ? " test." : " tests.")))   \
        << run_.output;                                                  \
    EXPECT_EQ(std::string::npos, run_.output.find("[  SKIPPED ]"))       \
        << run_.output;                                                  \
  } while (0)

}  // namespace test

#endif  // TESTING_NETNS_H_
