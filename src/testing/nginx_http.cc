#include "testing/nginx_http.h"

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

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in a = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string NginxHttp::MissingReason() {
  if (access(kNginx, X_OK) != 0)
    return "nginx is not installed (scripts/deps.sh installs it)";
  return std::string();
}

std::unique_ptr<NginxHttp> NginxHttp::Start(const std::string& locations,
                                            bool tls) {
  if (!MissingReason().empty())
    return nullptr;
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp && tmp[0] ? tmp : "/tmp") + "/tavo_nginx_http_XXXXXX";
  if (!mkdtemp(pattern.data()))
    return nullptr;
  std::unique_ptr<NginxHttp> server(new NginxHttp());
  server->folder_ = pattern;
  const std::string& dir = server->folder_;
  std::filesystem::create_directories(dir + "/www");
  std::filesystem::create_directories(dir + "/tmp");
  server->tls_ = tls;
  if (tls) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 2 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 -keyout '" +
        dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
    if (system(command.c_str()) != 0)
      return nullptr;
  }

  for (int attempt = 0; attempt < 3; ++attempt) {
    server->port_ = FreeLoopbackPort();
    std::ofstream conf(dir + "/nginx.conf", std::ios::trunc);
    // As root the workers would otherwise switch to "nobody", who cannot
    // read the private temporary folder.
    conf << (geteuid() == 0 ? "user root;\n" : "")
         << "daemon off;\n"
            "master_process on;\n"
            "worker_processes 1;\n"
         << "error_log " << dir << "/error.log info;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "events { worker_connections 64; }\n"
            "http {\n"
         // Every temporary path in the folder: the defaults may not be
         // writable.
         << "  client_body_temp_path " << dir << "/tmp/body;\n"
         << "  proxy_temp_path " << dir << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << dir
         << "/tmp/scgi;\n"
         // Each request with the validators it carried.
         << "  log_format resin '$request $status range=\"$http_range\" "
            "if_match=\"$http_if_match\" sent=$body_bytes_sent';\n"
         << "  access_log " << dir
         << "/access.log resin;\n"
            "  default_type application/octet-stream;\n"
            "  sendfile on;\n"
            "  server {\n"
         << "    listen 127.0.0.1:" << server->port_
         << (tls ? " ssl http2" : "") << ";\n"
         << (tls ? "    ssl_certificate " + dir +
                       "/cert.pem;\n    ssl_certificate_key " + dir +
                       "/key.pem;\n"
                 : std::string())
         << "    root " << dir << "/www;\n"
         << locations << "\n"
         << "  }\n"
            "}\n";
    conf.close();
    if (server->Launch())
      return server;
  }
  return nullptr;
}

bool NginxHttp::Launch() {
  const std::string prefix = folder_ + "/";
  const std::string conf_path = folder_ + "/nginx.conf";
  const std::string err_path = folder_ + "/error.log";
  const char* argv[] = {
      kNginx,           "-p",   prefix.c_str(), "-c", conf_path.c_str(), "-e",
      err_path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out_path = folder_ + "/stdout.log";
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
  for (int i = 0; i < 500; ++i) {
    if (CanConnect(port_))
      return true;
    pollfd p{pidfd_, POLLIN, 0};
    if (pidfd_ >= 0 && poll(&p, 1, 10) > 0)
      break;  // it exited (for example the port was taken)
  }
  Terminate();
  return false;
}

void NginxHttp::Terminate() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  bool exited = true;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    exited = poll(&p, 1, 5000) > 0;
  }
  if (!exited)
    kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  if (pidfd_ >= 0) {
    close(pidfd_);
    pidfd_ = -1;
  }
}

bool NginxHttp::Restart() {
  Terminate();
  return Launch();
}

NginxHttp::~NginxHttp() {
  Terminate();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string NginxHttp::Url(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(port_) + path;
}

std::string NginxHttp::AccessLog() const {
  std::ifstream in(folder_ + "/access.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string NginxHttp::WaitForAccessLog(const std::string& text,
                                        int timeout_ms) const {
  std::string log = AccessLog();
  for (int waited = 0;
       log.find(text) == std::string::npos && waited < timeout_ms;
       waited += 10) {
    usleep(10000);
    log = AccessLog();
  }
  return log;
}

}  // namespace test
