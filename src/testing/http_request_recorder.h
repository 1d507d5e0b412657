// A small HTTP server on 127.0.0.1 for report senders: records the target
// of each request in the order the connections were accepted and answers
// with the status `SetAnswer` picks (200 by default). A request for which
// the hold predicate is true is answered only after Release(). A client
// that does not speak HTTP (TLS, say) is hung up on.
//
//   test::HttpRequestRecorder server;
//   server.SetAnswer([](const std::string& t) { return 500; });
//   Send(server.Url() + "/track?a=1");
//   EXPECT_EQ("/track?a=1", server.Targets().at(0));
#ifndef TESTING_HTTP_REQUEST_RECORDER_H_
#define TESTING_HTTP_REQUEST_RECORDER_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

class HttpRequestRecorder {
 public:
  HttpRequestRecorder();
  ~HttpRequestRecorder();
  HttpRequestRecorder(const HttpRequestRecorder&) = delete;
  HttpRequestRecorder& operator=(const HttpRequestRecorder&) = delete;

  // http://127.0.0.1:<port>
  std::string Url() const;
  void SetAnswer(std::function<int(const std::string& target)> answer);
  void SetHold(std::function<bool(const std::string& target)> hold);
  void Release();
  // Request targets ("/path?query") by acceptance order.
  std::vector<std::string> Targets();
  // Waits (20 s at most) until `pred` holds for the targets.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& p);

 private:
  void Accept();
  void Serve(int fd, size_t index);
  std::vector<std::string> TargetsLocked() const;

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> handlers_;      // guarded by mutex_
  std::map<size_t, std::string> targets_;  // guarded by mutex_
  std::function<int(const std::string&)> answer_;
  std::function<bool(const std::string&)> hold_;
  bool released_ = false;
};

// The decoded fields of a query ("a=1&b=%20"); `keys` (optional) gets the
// keys in their order.
std::map<std::string, std::string> DecodeQueryFields(
    const std::string& query,
    std::vector<std::string>* keys = nullptr);

}  // namespace test

#endif  // TESTING_HTTP_REQUEST_RECORDER_H_
