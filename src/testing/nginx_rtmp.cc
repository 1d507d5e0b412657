/*
 * Runs an nginx RTMP server that lives in a temporary folder of its own. Start makes the folder,
 * writes nginx.conf with a probed port and launches through NginxProcess, trying again with a
 * newly probed port when that fails. Folder and port stay fixed after that, so Restart can reuse
 * the configuration and Url stays valid. Stop asks for a graceful end and falls back to a kill,
 * and the destructor stops the server before it deletes the folder.
 */
#include "testing/nginx_rtmp.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test {
namespace {

const char kRtmpModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

int Family(NginxRtmp::Listen listen) {
  return listen == NginxRtmp::Listen::kIPv6 ? AF_INET6 : AF_INET;
}

}  // namespace

std::string NginxRtmp::MissingReason() {
  if (access(kNginxBinary, X_OK) != 0)
    return "nginx is not installed (scripts/deps.sh installs it)";
  if (access(kRtmpModule, R_OK) != 0)
    return "nginx's rtmp module is not installed (libnginx-mod-rtmp)";
  return std::string();
}

std::unique_ptr<NginxRtmp> NginxRtmp::Start(Listen listen,
                                            const NginxRtmpOptions& options) {
  if (!MissingReason().empty())
    return nullptr;
  // From here on, returning null destroys this object, and its destructor removes the folder
  // again.
  std::unique_ptr<NginxRtmp> server(new NginxRtmp());
  server->listen_ = listen;
  server->folder_ = MakeNginxFolder("tavo_nginx_");
  if (server->folder_.empty())
    return nullptr;
  const std::string& dir = server->folder_;
  std::filesystem::create_directories(dir + "/rec");
  std::filesystem::create_directories(dir + "/logs");

  // A few tries in case another process takes the port between our probe
  // and nginx's bind.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server->port_ = FreeLoopbackPort(Family(listen));
    std::ofstream conf(dir + "/nginx.conf", std::ios::trunc);
    // With no daemon and no master, the spawned process is itself the one that serves, so the pid
    // that NginxProcess holds is the right target for SIGQUIT, SIGSTOP and SIGKILL. A daemonizing
    // nginx would exit at once in the parent and look like a failed start.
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
         << (options.record_unique ? "      record_unique on;\n" : "");
    if (options.drop_idle_publisher_s > 0) {
      conf << "      drop_idle_publisher " << options.drop_idle_publisher_s
           << "s;\n";
    }
    conf << "    }\n"
            "  }\n"
            "}\n";
    // Closing flushes the text, so that nginx finds the whole configuration when it starts.
    conf.close();

    if (server->Launch())
      return server;
    server->Kill();
  }
  return nullptr;
}

bool NginxRtmp::Launch() {
  if (nginx_.Launch(folder_, Family(listen_), port_))
    return true;
  Kill();
  return false;
}

// Reuses nginx.conf as it is, so unlike Start there is no second try on another port.
bool NginxRtmp::Restart() {
  Stop();
  return Launch();
}

NginxRtmp::~NginxRtmp() {
  Stop();
  if (!folder_.empty()) {
    // The error_code form keeps a failed delete from throwing out of the destructor.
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

// Directory order is unspecified, hence the sort; a missing folder gives an empty list.
std::vector<std::string> NginxRtmp::Recordings() const {
  std::vector<std::string> files;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator(folder_ + "/rec", ignored)) {
    if (entry.path().extension() == ".flv")
      files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string NginxRtmp::ErrorLog() const {
  std::ifstream in(folder_ + "/error.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void NginxRtmp::Stop() {
  if (!nginx_.running())
    return;
  // Graceful: nginx first reads what its clients sent before they left, so
  // the recordings hold everything that was published. A frozen server
  // must run again to see the request.
  nginx_.Signal(SIGQUIT);
  nginx_.Signal(SIGCONT);
  if (!nginx_.WaitForExit(5000))
    nginx_.Kill();
}

// SIGSTOP doesn't end the process, so running() stays true and a later Stop still acts on it.
void NginxRtmp::Freeze() {
  nginx_.Signal(SIGSTOP);
}

void NginxRtmp::Kill() {
  nginx_.Kill();
}

}  // namespace test
