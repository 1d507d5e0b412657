/*
 * Runs a private nginx on a loopback port out of a temporary folder that holds its configuration,
 * logs, certificate and served files. Start() prepares the folder and tries to launch. Launch()
 * and Terminate() are the only steps that start and stop the process, and Restart() and the
 * destructor build on them. The access log is the record of what clients asked for, read back from
 * disk at each call.
 */
#include "testing/nginx_http.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace test {

std::string NginxHttp::MissingReason() {
  if (access(kNginxBinary, X_OK) != 0)
    return "nginx is not installed (scripts/deps.sh installs it)";
  return std::string();
}

// `locations` is pasted into the server block as it stands, so it must be valid nginx
// configuration. Null means that nginx is missing, or that the folder, the certificate or all
// three launches failed.
std::unique_ptr<NginxHttp> NginxHttp::Start(const std::string& locations,
                                            bool tls) {
  if (!MissingReason().empty())
    return nullptr;
  std::string folder = MakeNginxFolder("tavo_nginx_http_");
  if (folder.empty())
    return nullptr;
  // From here on the object owns the folder, so an early return removes it through the destructor.
  std::unique_ptr<NginxHttp> server(new NginxHttp());
  server->folder_ = folder;
  const std::string& dir = server->folder_;
  std::filesystem::create_directories(dir + "/www");
  std::filesystem::create_directories(dir + "/tmp");
  server->tls_ = tls;
  if (tls) {
    // The certificate is self-signed and names the address as a subjectAltName IP, because clients
    // that check an address look for it there.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 2 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 -keyout '" +
        dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
    if (system(command.c_str()) != 0)
      return nullptr;
  }

  // Each attempt takes a new port and rewrites the configuration, since another process can grab a
  // port before nginx binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server->port_ = FreeLoopbackPort(AF_INET);
    // "daemon off" keeps nginx in the foreground, so the process that was started is the one that
    // Terminate() signals.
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
    // Flushes the text to disk before nginx reads it.
    conf.close();
    if (server->Launch())
      return server;
  }
  return nullptr;
}

bool NginxHttp::Launch() {
  if (nginx_.Launch(folder_, AF_INET, port_))
    return true;
  // Clears away a process that started but did not become usable, so the next attempt begins with
  // none.
  Terminate();
  return false;
}

void NginxHttp::Terminate() {
  if (!nginx_.running())
    return;
  // Asks for an orderly stop first and kills only when that takes too long.
  nginx_.Signal(SIGTERM);
  if (!nginx_.WaitForExit(5000))
    nginx_.Kill();
}

// Folder, port and configuration stay the same, so URLs handed out earlier keep working and the
// access log goes on growing.
bool NginxHttp::Restart() {
  Terminate();
  return Launch();
}

NginxHttp::~NginxHttp() {
  // nginx must be gone before its folder is deleted, as it still writes logs there.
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

// nginx logs a request when it finishes it, so a client can have its answer before the line is
// there. After a time-out the log is returned without the text, and the caller has to check. A
// timeout_ms of 25 allows three sleeps of 10 ms.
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
