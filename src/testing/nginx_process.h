// The life of one nginx process for the nginx test servers: spawned on a
// folder that holds its nginx.conf, its logs and its prefix, watched through
// a pidfd, signalled and reaped. What the server serves, and how it is
// asked to stop, stays with the server.
//
//   test::NginxProcess nginx;
//   if (!nginx.Launch(folder, AF_INET, port)) {
//     nginx.Kill();
//     ...
//   }
//   nginx.Signal(SIGTERM);
//   if (!nginx.WaitForExit(5000))
//     nginx.Kill();
//
// Has no test-framework dependency so that benchmarks can use it too.
#ifndef TESTING_NGINX_PROCESS_H_
#define TESTING_NGINX_PROCESS_H_

#include <sys/types.h>

#include <string>

namespace test {

// Where nginx is installed.
extern const char kNginxBinary[];

// A port on the loopback address of `family` (AF_INET or AF_INET6) that was
// free a moment ago; 0 when none could be found.
int FreeLoopbackPort(int family);

// A new private folder under $TMPDIR (or /tmp) named `prefix` and six random
// characters; empty when it could not be made.
std::string MakeNginxFolder(const std::string& prefix);

class NginxProcess {
 public:
  NginxProcess() = default;
  // Kills a process still running.
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  // Spawns nginx with `folder` as its prefix, `folder`/nginx.conf and
  // `folder`/error.log (stdout and stderr to `folder`/stdout.log), then
  // polls the loopback `port` of `family` until it accepts. False when
  // nginx could not be spawned, exited first or did not listen within about
  // five seconds; a process left running is the caller's to end, in its own
  // way.
  bool Launch(const std::string& folder, int family, int port);

  bool running() const { return pid_ > 0; }
  // Sends `signal` while it runs.
  void Signal(int signal);
  // Waits up to `timeout_ms` (-1: for ever) for it to exit and reaps it;
  // false when it still runs. True when nothing runs.
  bool WaitForExit(int timeout_ms);
  // SIGKILL, then reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

}  // namespace test

#endif  // TESTING_NGINX_PROCESS_H_
