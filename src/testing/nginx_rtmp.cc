#include "testing/nginx_rtmp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace test {
namespace {

const char kNginx[] = "/usr/sbin/nginx";
const char kRtmpModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

// The loopback address of the family, `port` set.
sockaddr_storage Loopback(NginxRtmp::Listen listen, int port, socklen_t* len) {
  sockaddr_storage storage{};
  if (listen == NginxRtmp::Listen::kIPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    *len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    *len = sizeof(*a);
  }
  return storage;
}

int FreeLoopbackPort(NginxRtmp::Listen listen) {
  socklen_t len = 0;
  sockaddr_storage addr = Loopback(listen, 0, &len);
  int fd = socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0)
    return 0;
  int port = 0;
  sockaddr* sa = reinterpret_cast<sockaddr*>(&addr);
  if (bind(fd, sa, len) == 0 && getsockname(fd, sa, &len) == 0) {
    port = addr.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  close(fd);
  return port;
}

bool CanConnect(NginxRtmp::Listen listen, int port) {
  socklen_t len = 0;
  sockaddr_storage addr = Loopback(listen, port, &len);
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  close(fd);
  return ok;
}

std::string MakeTempFolder() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp && tmp[0] ? tmp : "/tmp") + "/tavo_nginx_XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

}  // namespace

std::string NginxRtmp::MissingReason() {
  if (access(kNginx, X_OK) != 0)
    return "nginx is not installed (scripts/deps.sh installs it)";
  if (access(kRtmpModule, R_OK) != 0)
    return "nginx's rtmp module is not installed (libnginx-mod-rtmp)";
  return std::string();
}

std::unique_ptr<NginxRtmp> NginxRtmp::Start(Listen listen) {
  if (!MissingReason().empty())
    return nullptr;
  std::unique_ptr<NginxRtmp> server(new NginxRtmp());
  server->listen_ = listen;
  server->folder_ = MakeTempFolder();
  if (server->folder_.empty())
    return nullptr;
  const std::string& dir = server->folder_;
  std::filesystem::create_directories(dir + "/rec");
  std::filesystem::create_directories(dir + "/logs");

  // A few tries in case another process takes the port between our probe
  // and nginx's bind.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server->port_ = FreeLoopbackPort(listen);
    std::ofstream conf(dir + "/nginx.conf", std::ios::trunc);
    conf << "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
         << "error_log " << dir << "/error.log info;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "load_module " << kRtmpModule << ";\n"
         << "events { worker_connections 64; }\n"
            "rtmp {\n"
         // In the folder: the default one may not be writable (a user
         // namespace maps its owner away).
         << "  access_log " << dir << "/access.log;\n"
         << "  server {\n"
         << "    listen " << (listen == Listen::kIPv6 ? "[::1]:" : "127.0.0.1:")
         << server->port_ << (listen == Listen::kIPv6 ? " ipv6only=on" : "")
         << ";\n"
         << "    application live {\n"
            "      live on;\n"
            "      record all;\n"
         << "      record_path " << dir << "/rec;\n"
         << "    }\n"
            "  }\n"
            "}\n";
    conf.close();

    if (server->Launch())
      return server;
    server->Kill();
  }
  return nullptr;
}

bool NginxRtmp::Launch() {
  const std::string& dir = folder_;
  const std::string prefix = dir + "/";
  const std::string conf_path = dir + "/nginx.conf";
  const std::string err_path = dir + "/error.log";
  const char* argv[] = {
      kNginx,           "-p",   prefix.c_str(), "-c", conf_path.c_str(), "-e",
      err_path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out_path = dir + "/stdout.log";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kNginx, &actions, nullptr,
                       const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return false;
  pid_ = pid;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  // nginx is another process: poll its port until it listens or exits.
  for (int i = 0; i < 500; ++i) {
    if (CanConnect(listen_, port_))
      return true;
    pollfd p{pidfd_, POLLIN, 0};
    if (pidfd_ >= 0 && poll(&p, 1, 10) > 0)
      break;  // it exited (for example the port was taken)
  }
  Kill();
  return false;
}

bool NginxRtmp::Restart() {
  Stop();
  return Launch();
}

NginxRtmp::~NginxRtmp() {
  Stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string NginxRtmp::Url(std::string_view stream,
                           std::string_view app) const {
  std::ostringstream url;
  url << (listen_ == Listen::kIPv6 ? "rtmp://[::1]:" : "rtmp://127.0.0.1:")
      << port_ << "/" << app << "/" << stream;
  return url.str();
}

std::string NginxRtmp::Recording(std::string_view stream) const {
  return folder_ + "/rec/" + std::string(stream) + ".flv";
}

std::string NginxRtmp::ErrorLog() const {
  std::ifstream in(folder_ + "/error.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool NginxRtmp::WaitForExit(int timeout_ms) {
  if (pid_ <= 0)
    return true;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
      return false;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (pidfd_ >= 0) {
    close(pidfd_);
    pidfd_ = -1;
  }
  return true;
}

void NginxRtmp::Stop() {
  if (pid_ <= 0)
    return;
  // Graceful: nginx first reads what its clients sent before they left, so
  // the recordings hold everything that was published. A frozen server
  // must run again to see the request.
  kill(pid_, SIGQUIT);
  kill(pid_, SIGCONT);
  if (!WaitForExit(5000))
    Kill();
}

void NginxRtmp::Freeze() {
  if (pid_ > 0)
    kill(pid_, SIGSTOP);
}

void NginxRtmp::Kill() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGKILL);
  WaitForExit(-1);
}

}  // namespace test
