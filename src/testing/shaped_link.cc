/*
 * Builds a rate-limited veth link between the caller's network namespace and a second one, by
 * running ip and tc and by spawning a sleeping process that holds the second namespace. Build
 * comes first: it opens far_ns_, which InFar enters on a short-lived thread. Far sockets and
 * relays are made through InFar, while ReadQdisc and LimitSegmentation act on the near device. The
 * destructor undoes as much of Build as was reached, going by veth_made_, far_ns_ and holder_.
 */
#include "testing/shaped_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "testing/python_peer.h"
#include "testing/subprocess.h"

extern char** environ;

namespace test {
namespace {

constexpr char kFarDevice[] = "shp1";

std::string NsLink(pid_t pid) {
  return "/proc/" + std::to_string(pid) + "/ns/net";
}

std::string ReadLink(const std::string& path) {
  char buf[256];
  const ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs one command; on failure says which and what it printed.
bool Run(const std::vector<std::string>& argv, std::string* error) {
  // RunProgram leaves -1 here when the program could not be started or died by a signal, so both
  // count as failures.
  int code = -1;
  std::string err;
  const std::string out = RunProgram(argv, &code, &err);
  if (code == 0)
    return true;
  std::string line;
  for (const std::string& a : argv)
    line += a + " ";
  *error = line + "failed (" + std::to_string(code) + "): " + out + err;
  return false;
}

// The number after `"key":` in tc's JSON, or -1.
int64_t JsonNumber(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos)
    return -1;
  // The 3 covers the two quotes and the colon: for the key drops, the number is read from 5 + 3 =
  // 8 characters after the match.
  return std::strtoll(json.c_str() + at + key.size() + 3, nullptr, 10);
}

}  // namespace

std::string ShapedLink::MissingReason() {
  return MissingProgramsReason({"ip", "tc", "unshare", "sleep"});
}

ShapedLink::~ShapedLink() {
  relays_.clear();  // each ends when its stdin closes
  // Deleting one end of a veth pair removes the other as well, even from another namespace.
  if (veth_made_) {
    int code;
    RunProgram({"ip", "link", "del", kNearDevice}, &code);
  }
  if (far_ns_ >= 0)
    close(far_ns_);
  if (holder_ > 0) {
    kill(holder_, SIGKILL);
    waitpid(holder_, nullptr, 0);
  }
}

bool ShapedLink::Build(const ShapedLinkConfig& config, std::string* error) {
  config_ = config;
  // The far namespace lives as long as a process in it: `unshare -n`
  // replaces itself with the sleep once the namespace is made.
  std::vector<const char*> argv = {"unshare", "-n", "sleep", "86400", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Nor ctest's output pipe: a test that dies would leave the day-long
  // sleep holding it, and ctest waiting for its time-out.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A stray inherited pipe would outlive a test that dies.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = posix_spawnp(&holder_, "unshare", &actions, nullptr,
                              const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    holder_ = -1;
    *error = "could not start unshare -n";
    return false;
  }
  // Until unshare has made the new namespace, the child's link names the same one as ours, and
  // opening it then would put the far end on the near side. So the loop waits for a different
  // name, for 200 tries of 10 ms, about two seconds.
  const std::string own = ReadLink("/proc/self/ns/net");
  for (int i = 0; i < 200 && far_ns_ < 0; ++i) {
    int status;
    if (waitpid(holder_, &status, WNOHANG) == holder_) {
      // The child is already reaped: clearing the pid keeps the destructor from signalling a
      // process that is no longer ours.
      holder_ = -1;
      *error = "unshare -n ended at once (no right to make a namespace?)";
      return false;
    }
    const std::string theirs = ReadLink(NsLink(holder_));
    if (!theirs.empty() && theirs != own)
      far_ns_ = open(NsLink(holder_).c_str(), O_RDONLY | O_CLOEXEC);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (far_ns_ < 0) {
    *error = "the far namespace did not appear";
    return false;
  }
  const std::string near = std::string(kNearAddress) + "/24";
  const std::string far = std::string(kFarAddress) + "/24";
  if (!Run({"ip", "link", "set", "lo", "up"}, error) ||
      !Run({"ip", "link", "add", kNearDevice, "type", "veth", "peer", "name",
            kFarDevice},
           error)) {
    return false;
  }
  // Set as soon as the pair exists, so that the destructor deletes it even when a later step
  // fails.
  veth_made_ = true;
  if (!Run({"ip", "link", "set", kFarDevice, "netns", std::to_string(holder_)},
           error) ||
      !Run({"ip", "addr", "add", near, "dev", kNearDevice}, error) ||
      !Run({"ip", "link", "set", kNearDevice, "up"}, error)) {
    return false;
  }
  // The far device can only be configured from inside, once it has been moved. Two results are
  // needed: InFar tells whether the namespace was entered, far_ok whether the commands worked, in
  // which case of failure Run has already filled error.
  bool far_ok = false;
  if (!InFar([&] {
        far_ok = Run({"ip", "link", "set", "lo", "up"}, error) &&
                 Run({"ip", "addr", "add", far, "dev", kFarDevice}, error) &&
                 Run({"ip", "link", "set", kFarDevice, "up"}, error);
      }) ||
      !far_ok) {
    if (error->empty())
      *error = "could not enter the far namespace";
    return false;
  }
  // With the default 1000000 bit/s and 100 ms, about 1000000 / 8 * 0.1 = 12500 bytes may wait in
  // the queue besides the burst; packets beyond that are dropped.
  return Run({"tc", "qdisc", "add", "dev", kNearDevice, "root", "tbf", "rate",
              std::to_string(config.rate_bps) + "bit", "burst",
              std::to_string(config.burst_bytes), "latency",
              std::to_string(config.latency_ms) + "ms"},
             error);
}

bool ShapedLink::InFar(const std::function<void()>& fn) {
  if (far_ns_ < 0)
    return false;
  bool entered = false;
  // A network namespace is a thread's own: the thread that enters it takes
  // nothing else of the process with it.
  std::thread t([&] {
    entered = setns(far_ns_, CLONE_NEWNET) == 0;
    if (entered)
      fn();
  });
  t.join();
  return entered;
}

int ShapedLink::OpenUdp(bool far, uint16_t* port) {
  int fd = -1;
  const auto open_socket = [&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return;
    // The port stays 0, so bind picks a free one and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, far ? kFarAddress : kNearAddress, &addr.sin_addr);
    socklen_t len = sizeof(addr);
    const int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    *port = ntohs(addr.sin_port);
  };
  if (far) {
    // A socket stays in the namespace it was created in, so the caller can use it from its own
    // thread after the helper thread has ended.
    if (!InFar(open_socket))
      return -1;
  } else {
    open_socket();
  }
  return fd;
}

int ShapedLink::StartRelay(const std::string& listen_host,
                           const std::string& to,
                           const std::vector<std::string>& options) {
  auto relay = std::make_unique<PythonPeer>();
  std::vector<std::string> args = {
      std::string(TAVO_TEST_SERVERS_DIR) + "/lossy_relay.py",
      "--listen-host",
      listen_host,
      "--to",
      to,
      "--stdin-exit",
      "--deadline",
      "86400"};
  args.insert(args.end(), options.begin(), options.end());
  bool started = false;
  // The relay inherits the namespace of the thread that spawns it, while its pipes can be used
  // from this thread.
  if (!InFar([&] { started = relay->Start(args); }) || !started)
    return 0;
  const std::string line = relay->ReadLine(10000);
  int port = 0;
  // "READY 40123" gives 40123, as the prefix is 6 characters long. Any other line, or an empty one
  // after a time-out, leaves port at 0; the relay is then not kept, and its destructor stops it on
  // return.
  if (line.rfind("READY ", 0) == 0)
    port = std::atoi(line.c_str() + 6);
  // What it prints at the end is not read.
  relay->CloseOutput();
  if (port > 0)
    relays_.push_back(std::move(relay));
  return port;
}

QdiscCounters ShapedLink::ReadQdisc() const {
  QdiscCounters c;
  int code = -1;
  const std::string json = RunProgram(
      {"tc", "-s", "-j", "qdisc", "show", "dev", kNearDevice}, &code);
  if (code != 0 || json.find("\"kind\":\"tbf\"") == std::string::npos)
    return c;
  c.sent_bytes = JsonNumber(json, "bytes");
  c.sent_packets = JsonNumber(json, "packets");
  c.dropped = JsonNumber(json, "drops");
  c.overlimits = JsonNumber(json, "overlimits");
  c.backlog_bytes = JsonNumber(json, "backlog");
  // Only these two decide: the other counters may hold -1 for a key that was not found even when
  // valid is true.
  c.valid = c.sent_packets >= 0 && c.dropped >= 0;
  return c;
}

bool ShapedLink::LimitSegmentation(std::string* error) {
  return Run({"ip", "link", "set", "dev", kNearDevice, "gso_max_size", "1500",
              "gso_max_segs", "1"},
             error);
}

}  // namespace test
