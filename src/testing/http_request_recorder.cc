/*
 * A loopback listener whose acceptor thread gives each connection a number and a handler thread of
 * its own. The handler reads one request, files its target under that number, picks a status,
 * perhaps waits, then replies and closes. One mutex guards the targets, callbacks and release flag
 * that handlers share with the test's thread, and one condition variable announces both new
 * targets and the release. Callbacks belong in place before the requests they should affect are
 * sent.
 */
#include "testing/http_request_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace test {

// Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back for
// Url(). The thread starts last because Accept() needs the listening socket.
HttpRequestRecorder::HttpRequestRecorder() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen(listen_fd_, 512);
  acceptor_ = std::thread([this] { Accept(); });
}

// Release() comes first so that handlers parked on a hold can finish, and shutdown wakes the
// blocked accept4. Once the acceptor is joined, no new handler can appear.
HttpRequestRecorder::~HttpRequestRecorder() {
  Release();
  shutdown(listen_fd_, SHUT_RDWR);
  close(listen_fd_);
  acceptor_.join();
  // Joined outside the lock, since a handler still needs mutex_ to finish.
  std::vector<std::thread> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers.swap(handlers_);
  }
  for (auto& t : handlers)
    t.join();
}

std::string HttpRequestRecorder::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Serve() runs the callback with mutex_ held, so it must not call back into this object: Targets()
// there would deadlock.
void HttpRequestRecorder::SetAnswer(std::function<int(const std::string&)> a) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = std::move(a);
}

void HttpRequestRecorder::SetHold(std::function<bool(const std::string&)> h) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = std::move(h);
}

// One-way: released_ is never reset, so later requests that match the hold are answered at once.
void HttpRequestRecorder::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

std::vector<std::string> HttpRequestRecorder::TargetsLocked() const {
  std::vector<std::string> out;
  // The map iterates by connection number. A connection whose request has not been read yet is
  // absent, so its target can later appear in front of ones already seen.
  for (const auto& [index, target] : targets_)
    out.push_back(target);
  return out;
}

std::vector<std::string> HttpRequestRecorder::Targets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return TargetsLocked();
}

// The predicate runs under mutex_ on a fresh copy of the targets, so it must not call this
// object's locking methods. After a time-out the result is the predicate's last verdict.
bool HttpRequestRecorder::WaitFor(
    const std::function<bool(const std::vector<std::string>&)>& pred) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(20),
                           [&] { return pred(TargetsLocked()); });
}

void HttpRequestRecorder::Accept() {
  // The number is fixed here, before the handlers race to read their requests.
  for (size_t index = 0;; ++index) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.emplace_back([this, fd, index] { Serve(fd, index); });
  }
}

void HttpRequestRecorder::Serve(int fd, size_t index) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0)
      break;
    request.append(buffer, static_cast<size_t>(n));
    // Not HTTP (a TLS handshake, say): hang up rather than wait for a
    // request line that never comes.
    if (request[0] < 'A' || request[0] > 'Z')
      break;
  }
  // For "GET /track?a=1 HTTP/1.1" the spaces are at 3 and 14, which leaves the 10 characters of
  // "/track?a=1". Without any space nothing is recorded.
  const size_t start = request.find(' ');
  if (start == std::string::npos) {
    close(fd);
    return;
  }
  const size_t end = request.find(' ', start + 1);
  const std::string target = request.substr(start + 1, end - start - 1);
  int status = 200;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded and announced before the hold, so that WaitFor() can see a request that is still
    // unanswered. The wait below gives up the mutex.
    targets_[index] = target;
    changed_.notify_all();
    if (answer_)
      status = answer_(target);
    if (hold_ && hold_(target))
      changed_.wait(lock, [this] { return released_; });
  }
  const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                            " X\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n";
  (void)!write(fd, reply.data(), reply.size());
  close(fd);
}

std::map<std::string, std::string> DecodeQueryFields(
    const std::string& query,
    std::vector<std::string>* keys) {
  auto decode = [](const std::string& s) {
    std::string d;
    for (size_t i = 0; i < s.size(); ++i) {
      // An escape needs two characters after the percent sign; a cut-off "%2" at the end is copied
      // as it stands.
      if (s[i] == '%' && i + 2 < s.size()) {
        d.push_back(static_cast<char>(
            std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
        i += 2;
      } else {
        d.push_back(s[i]);
      }
    }
    return d;
  };
  std::map<std::string, std::string> out;
  if (query.empty())
    return out;
  size_t pos = 0;
  // "a=1&b=%20" has 9 characters: the pairs start at 0 and 4, then pos becomes 10 and ends the
  // loop. With <= a trailing '&' still yields one last, empty key.
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos)
      end = query.size();
    const std::string pair = query.substr(pos, end - pos);
    const size_t eq = pair.find('=');
    const std::string key = decode(pair.substr(0, eq));
    if (keys)
      keys->push_back(key);
    // A repeated key keeps its last value here, while `keys` lists each occurrence.
    out[key] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    pos = end + 1;
  }
  return out;
}

}  // namespace test
