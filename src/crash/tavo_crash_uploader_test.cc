// The uploader against a python3 HTTP server on 127.0.0.1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "crash/tavo_crash_capture_impl.h"
#include "crash/tavo_crash_darwin_network.h"
#include "crash/testing/upload_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace avbase {
namespace crash {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Response = CrashUploader::ResponseData;

// A report with a NUL byte and bytes that are not UTF-8.
const std::string kReport = "Incident Identifier: 1\n" + std::string(1, '\0') +
                            "\xff\xfe\r\n--TavoBoundary+not-the-end\n";

// One server serves the whole suite, while each test gets a fresh directory, report file and
// uploader.
class UploaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_server_ = new test::UploadServer(); }
  static void TearDownTestSuite() {
    delete shared_server_;
    shared_server_ = nullptr;
  }

  void SetUp() override {
    // Tests number their requests from 1, so what an earlier test sent has to be cleared first.
    server_.Reset();
    // A fatal failure in SetUp keeps the test body from running, so nothing is uploaded without a
    // usable port.
    ASSERT_GT(server_.port(), 0);
    path_ = dir_.path() + "/a_b_c_d_20260102030405_0_e.crash";
    ASSERT_TRUE(::test::WriteStringToFile(path_, kReport));
  }
  Response Sync(const std::string& url,
                const std::string& name,
                const std::string& path,
                uint64_t ms = 5000) {
    return uploader_.UploadFileSync(url, name, path, ms);
  }

  static test::UploadServer* shared_server_;
  // Bound as each fixture is built, which is after SetUpTestSuite has made the server.
  test::UploadServer& server_ = *shared_server_;
  ::test::ScopedTempDir dir_;
  std::string path_;
  // Declared last, so it is destroyed first, while the directory with the report still exists.
  CrashUploader uploader_;
};

test::UploadServer* UploaderTest::shared_server_ = nullptr;

TEST_F(UploaderTest, SendsTheReportUnchangedAsOneFilePart) {
  const std::string name = "a_b_c_d_20260102030405_0_e.crash";
  Response first = Sync(server_.Url(), name, path_);
  EXPECT_EQ(200, first.code);
  EXPECT_EQ("", first.text);
  ASSERT_TRUE(server_.WaitForCount(1));
  EXPECT_EQ(kReport, server_.Read(1, ".file"));
  EXPECT_EQ(name, server_.Read(1, ".name"));  // not the path

  const std::string body = server_.Read(1, ".body");
  std::smatch m;
  // The boundary differs per request, so it is read from the body's first line and then used to
  // rebuild the whole expected body byte for byte.
  ASSERT_TRUE(std::regex_search(
      body, m, std::regex("^--(TavoBoundary\\+[0-9A-F]{16})\r\n")));
  const std::string boundary = m[1];
  EXPECT_EQ("--" + boundary + "\r\n" +
                "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                name + "\"\r\nContent-Type: text/plain\r\n\r\n" + kReport +
                "\r\n--" + boundary + "--\r\n",
            body);
  const std::string headers = server_.Read(1, ".headers");
  EXPECT_THAT(
      headers,
      HasSubstr("Content-Type: multipart/form-data; boundary=" + boundary));
  // An Expect header would ask the server for an interim answer before the body is sent.
  EXPECT_THAT(headers, Not(HasSubstr("Expect")));

  // A second request gets a boundary of its own.
  EXPECT_EQ(200, Sync(server_.Url(), name, path_).code);
  ASSERT_TRUE(server_.WaitForCount(2));
  EXPECT_THAT(server_.Read(2, ".body"), Not(HasSubstr(boundary)));
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads which one. After the
// close nobody listens there, so a connection is refused as long as no other process takes the
// port meanwhile.
int RefusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The same code can come from the uploader or from the server, and the text tells them apart: a
// malformed URL gives 404 with "Url error", the server's own 404 gives an empty text. A refused
// connection has no HTTP status, hence code 0.
TEST_F(UploaderTest, OutcomeTable) {
  const std::string empty = dir_.path() + "/empty.crash";
  ASSERT_TRUE(::test::WriteStringToFile(empty, ""));
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/upload";
  struct Case {
    const char* what;
    std::string url, name, path;
    int64_t code;
    const char* text;  // nullptr: any non-empty text
  };
  const Case cases[] = {
      {"missing file", server_.Url(), "x.crash", dir_.path() + "/none", 400,
       "inner error! read file failed!!"},
      {"empty file", server_.Url(), "x.crash", empty, 400,
       "inner error! read file failed!!"},
      {"empty url", "", "x.crash", path_, 400, "Param error"},
      {"empty name", server_.Url(), "", path_, 400, "Param error"},
      {"bad url", "not a url", "x.crash", path_, 404, "Url error"},
      {"server error", server_.Url("/s500/upload"), "x.crash", path_, 500, ""},
      {"not found", server_.Url("/s404/upload"), "x.crash", path_, 404, ""},
      {"refused", refused, "x.crash", path_, 0, nullptr},
  };
  for (const Case& c : cases) {
    Response r = Sync(c.url, c.name, c.path);
    EXPECT_EQ(c.code, r.code) << c.what;
    if (c.text)
      EXPECT_EQ(c.text, r.text) << c.what;
    else
      EXPECT_FALSE(r.text.empty()) << c.what;
  }
  // Only the two answered by the server reached it.
  EXPECT_EQ(2, server_.Count());
}

TEST_F(UploaderTest, TimeoutThenLateAnswerDoesNoHarm) {
  Response r = Sync(server_.Url("/d800/upload"), "x.crash", path_, 100);
  EXPECT_EQ(408, r.code);
  EXPECT_EQ("Request Timeout", r.text);
  // The late completion stores into a slot nobody reads.
  std::promise<Response> next;
  // Uses the same uploader while the first request may still be open, to show that the timed-out
  // call does not disturb the next one.
  uploader_.UploadFile(server_.Url(), "x.crash", path_,
                       [&next](const Response& r) { next.set_value(r); });
  EXPECT_EQ(200, next.get_future().get().code);
  // Keeps the uploader and the test alive for the late answer, so that harm done by its completion
  // would show up here.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
}

// The first two tasks run and give "ab", the third blocks, and the fourth waits behind it.
// Destruction begins during the block, so neither the fourth task nor the one posted from inside
// the third may run.
TEST(TaskThreadTest, RunsInOrderAndDropsWhatIsPostedDuringDestruction) {
  auto loop = MakeTaskThread();
  std::string order;
  std::promise<void> started, release;
  std::atomic<bool> dropped_ran{false};
  loop->Post([&] { order += "a"; });
  loop->Post([&] { order += "b"; });
  // The task needs its own pointer, because `loop` gives its pointer up as soon as reset() starts.
  IThreadTaskLoop* raw = loop.get();
  loop->Post([&, raw] {
    started.set_value();
    release.get_future().wait();
    raw->Post([&] { dropped_ran = true; });  // destruction has begun
  });
  loop->Post([&] { dropped_ran = true; });  // queued, then dropped
  started.get_future().wait();
  // Runs on another thread because this one still has to release the blocked task; a destructor
  // waiting for that task would otherwise never return.
  std::thread destroy([&] { loop.reset(); });
  // Gives the destructor time to begin. Released earlier, the queued task could run quite properly
  // and fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  destroy.join();
  EXPECT_EQ("ab", order);
  EXPECT_FALSE(dropped_ran);
}

}  // namespace
}  // namespace crash
}  // namespace avbase
