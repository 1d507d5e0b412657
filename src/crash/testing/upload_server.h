// A python3 HTTP server on 127.0.0.1 that takes report uploads, for the
// upload and reporter tests. Each request is kept in the server's folder:
//   req-<n>.body     the raw body          req-<n>.headers  the headers
//   req-<n>.name     the file part's name  req-<n>.file     its content
// (the last two parsed with Python's own multipart reader). The answer
// depends on the path: "/upload" answers `status` after `delay_ms`;
// "/s<code>/..." answers that code; "/d<ms>/..." waits that long first;
// "/hold/..." waits until Release() (or the server stops).
#ifndef CRASH_TESTING_UPLOAD_SERVER_H_
#define CRASH_TESTING_UPLOAD_SERVER_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace avbase {
namespace crash {
namespace test {

inline constexpr char kUploadServerScript[] = R"PY(
import email.parser, email.policy, http.server, os, re, socketserver, sys
import threading, time
folder, status, delay_ms = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
lock = threading.Lock()
count = [0]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with lock:
            count[0] += 1
            n = count[0]
        base = os.path.join(folder, "req-%d" % n)
        with open(base + ".headers", "w") as f:
            f.write(str(self.headers))
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + self.headers.get("Content-Type", "").encode() +
            b"\r\n\r\n" + body)
        for part in message.iter_parts() if message.is_multipart() else []:
            with open(base + ".file", "wb") as f:
                f.write(part.get_payload(decode=True) or b"")
            with open(base + ".name", "w") as f:
                f.write(part.get_filename() or "")
        with open(base + ".body.tmp", "wb") as f:
            f.write(body)
        os.rename(base + ".body.tmp", base + ".body")
        code, wait = status, delay_ms
        m = re.match(r"/s(\d+)/", self.path)
        if m:
            code = int(m.group(1))
        m = re.match(r"/d(\d+)/", self.path)
        if m:
            wait = int(m.group(1))
        if self.path.startswith("/hold/"):
            while not os.path.exists(os.path.join(folder, "release")):
                time.sleep(0.02)
        time.sleep(wait / 1000.0)
        answer = b'{"result":"ok"}'
        try:
            self.send_response(code)
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
        except OSError:
            pass
class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    def server_bind(self):
        # Skips the host name look-up, which can hang without DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "127.0.0.1", self.server_address[1]
server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

class UploadServer {
 public:
  explicit UploadServer(int status = 200, int delay_ms = 0) {
    const std::string script = dir_.path() + "/server.py";
    ::test::WriteStringToFile(script, kUploadServerScript);
    int out[2];
    if (pipe(out) != 0)
      return;
    const std::string status_text = std::to_string(status);
    const std::string delay_text = std::to_string(delay_ms);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", script.c_str(), dir_.path().c_str(),
             status_text.c_str(), delay_text.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
      line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~UploadServer() {
    Release();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }
  std::string Url(const std::string& path = "/upload") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& folder() const { return dir_.path(); }
  void Release() { ::test::WriteStringToFile(dir_.path() + "/release", ""); }

  // Lets one server serve several tests: later counts and reads start after
  // the requests seen so far, and "/hold/" holds again.
  void Reset() {
    offset_ += Count();
    unlink((dir_.path() + "/release").c_str());
  }

  // Requests whose body has arrived so far.
  int Count() const {
    int n = 0;
    while (Exists(n + 1, ".body"))
      ++n;
    return n;
  }
  // Waits up to `ms` for `n` requests.
  bool WaitForCount(int n, int ms = 5000) const {
    for (int waited = 0; waited < ms; waited += 10) {
      if (Count() >= n)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Count() >= n;
  }
  std::string Read(int n, const char* suffix) const {
    return ::test::ReadFileToString(dir_.path() + "/req-" +
                                    std::to_string(offset_ + n) + suffix);
  }

 private:
  bool Exists(int n, const char* suffix) const {
    return access((dir_.path() + "/req-" + std::to_string(offset_ + n) + suffix)
                      .c_str(),
                  F_OK) == 0;
  }

  ::test::ScopedTempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int offset_ = 0;
};

}  // namespace test
}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TESTING_UPLOAD_SERVER_H_
