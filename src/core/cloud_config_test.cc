/*
 * Runs the configuration client against a real HTTP service on the loopback address, a python
 * child that is steered through files in a temporary folder. A fixture test lays down the answer,
 * calls Start, then looks at the values served, the cache file, the log lines and the requests the
 * service recorded. Resetting the client stands for the end of a process, so one test can play
 * several starts over the same cache folder. The service outlives single tests, so the reset,
 * which waits for the worker, has to come before its files are cleared. The last tests call the
 * HTTP exchange and the session generator directly.
 */
#include "core/cloud_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "core/core_test_util.h"
#include "core/event_msg.h"
#include "core/event_report.h"
#include "core/json_value.h"
#include "core/micro_core.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace avcore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

// A configuration service on 127.0.0.1: answers POSTs with the file
// "response" of its folder (status from "status", default 200, after
// "delay" seconds when present) and appends each request body as one line
// to "requests".
constexpr char kServerScript[] = R"PY(
import os, socket, sys, time
d = sys.argv[1]
def read(name, default):
    try:
        with open(os.path.join(d, name), 'rb') as f: return f.read()
    except OSError: return default
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(8)
with open(os.path.join(d, 'port.tmp'), 'w') as f: f.write(str(s.getsockname()[1]))
os.rename(os.path.join(d, 'port.tmp'), os.path.join(d, 'port'))
while True:
    c, _ = s.accept()
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = c.recv(65536)
        if not chunk: break
        data += chunk
    head, _, body = data.partition(b'\r\n\r\n')
    lines = head.split(b'\r\n')
    length = 0
    for line in lines[1:]:
        k, _, v = line.partition(b':')
        if k.strip().lower() == b'content-length': length = int(v)
    while len(body) < length:
        chunk = c.recv(65536)
        if not chunk: break
        body += chunk
    path = lines[0].split(b' ')[1] if lines and b' ' in lines[0] else b''
    with open(os.path.join(d, 'requests'), 'ab') as f:
        f.write(path + b' ' + body + b'\n')
    time.sleep(float(read('delay', b'0')))
    out = read('response', b'')
    status = int(read('status', b'200'))
    c.sendall(b'HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n'
              % (status, len(out)) + out)
    c.close()
)PY";

class ConfigServer {
 public:
  // The child turns into the python service while the parent polls for the "port" file. The script
  // writes "port.tmp" and renames it, so once "port" can be read its number is complete.
  ConfigServer() {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", "-S", "-c", kServerScript,
             dir_.path().c_str(), static_cast<char*>(nullptr));
      // Reached only when the exec fails. _exit skips the exit handlers and buffered output the
      // child copied from the test process, which exit would run a second time.
      _exit(127);
    }
    // Generous: python starts slowly on a loaded machine.
    EXPECT_TRUE(test::WaitUntil(
        [this] { return access(File("port").c_str(), R_OK) == 0; }, 30000));
    port_ = ::test::ReadFileToString(File("port"));
  }
  // The guard matters: after a failed fork pid_ is -1, and kill(-1) would signal every process
  // this user may signal. waitpid reaps the child so no zombie stays behind.
  ~ConfigServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string endpoint() const { return "http://127.0.0.1:" + port_; }
  // The script reads both files anew for each request, and only after the delay has passed, so the
  // answer can change without a restart, even while a request is being held.
  void Answer(const std::string& text, int status = 200) {
    ::test::WriteStringToFile(File("status"), std::to_string(status));
    ::test::WriteStringToFile(File("response"), text);
  }
  // The number travels as text: 0.3 is written as "0.300000", which the script turns back with
  // float().
  void Delay(double seconds) {
    ::test::WriteStringToFile(File("delay"), std::to_string(seconds));
  }
  // Back to a plain 200 with an empty body and no requests seen.
  void Clear() {
    // "port" is left out because the script writes it just once, at its start. For a missing
    // "status", "response" or "delay" the script falls back to 200, an empty body and no delay.
    for (const char* name : {"requests", "delay", "status", "response"})
      unlink(File(name).c_str());
  }
  // Each entry is the path, a space and the body. Text after the last newline is dropped, so a
  // half-written line does not count as a request. A body holding a newline would be split in two;
  // the compact JSON the client sends has none.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::string all = ::test::ReadFileToString(File("requests"));
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos;
         start = end + 1)
      lines.push_back(all.substr(start, end - start));
    return lines;
  }

 private:
  std::string File(const char* name) const { return dir_.path() + "/" + name; }
  ::test::ScopedTempDir dir_;
  pid_t pid_ = -1;
  std::string port_;
};

// The fraction 3.9 is there to show how an integer read treats it, and the switch is a real JSON
// boolean, unlike the one in kOtherAnswer.
constexpr char kGoodAnswer[] =
    R"({"code":0,"msg":"all ok","config":{"device_config":{"audioMode":3.9,)"
    R"("useHardwareAEC":true},"sdk_config":{"crash_sdk_enabled":true}}})";
// An acceptable document whose switch is the number 1 instead of true: it replaces the one in
// force, yet a boolean read of the switch falls back to the caller's default.
constexpr char kOtherAnswer[] =
    R"({"code":0,"msg":"ok","config":{"sdk_config":{"crash_sdk_enabled":1}}})";

class CloudConfigTest : public ::testing::Test {
 protected:
  // One service for the suite: starting python is slow on a busy machine.
  static void SetUpTestSuite() { server_ = new ConfigServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The reset comes first: a worker still running could otherwise add its request after the files
  // were cleared.
  void SetUp() override {
    CloudConfigManager::ResetForTesting();
    server_->Clear();
  }
  void TearDown() override { CloudConfigManager::ResetForTesting(); }

  // Init and Fetch as the engine runs them.
  void Start(const std::string& endpoint, int32_t timeout_ms = 2000) {
    // Endpoints go in before Init, which settles the URL. Environment 0 uses the production one,
    // so the pre-release one can stay empty; an empty `endpoint` means no request at all.
    CloudConfigManager::SetServiceEndpoints(endpoint, "");
    auto* client = CloudConfigManager::Instance();
    client->Init(0, cache_dir());
    auto params = CloudConfigManager::MakeDefaultRequestParams();
    // Fixed values, because the first test matches the whole request body against them.
    params.sdk_version = "4.4.8";
    params.client_appid = "com.example.app";
    client->Fetch(params, true, timeout_ms, true);
  }
  // Lets a new "process" start with what the last one left behind.
  void WaitForWorker() { CloudConfigManager::ResetForTesting(); }

  std::string cache_dir() const { return dir_.path() + "/"; }
  std::string cache_file() const { return cache_dir() + kCloudConfigCacheFile; }
  std::string CacheText() const {
    return ::test::ReadFileToString(cache_file());
  }

  ::test::ScopedTempDir dir_;
  static ConfigServer* server_;
};

ConfigServer* CloudConfigTest::server_ = nullptr;

TEST_F(CloudConfigTest, FetchesOnceParsesAndCachesTheAnswer) {
  ConfigServer& server = *server_;
  server.Answer(kGoodAnswer);
  MicroCoreHandler core;
  std::vector<std::shared_ptr<ExEventMsg>> reports;
  std::mutex reports_mutex;
  // The handler may be called from another thread than the test's, hence the lock around the list.
  core.SetNotifyHandler([&](std::shared_ptr<PluginMsg> msg) {
    std::lock_guard<std::mutex> lock(reports_mutex);
    if (auto e = std::dynamic_pointer_cast<ExEventMsg>(msg))
      reports.push_back(e);
    return 0;
  });
  SetEventReportCore(&core);
  // The name an older writer would have used is taken (another process
  // writing there): the cache is written through a name of its own.
  const std::string taken = cache_file() + ".tmp";
  // A directory under that name cannot be opened for writing, so a writer that insisted on it
  // would leave no cache file and the comparison below would fail.
  ASSERT_EQ(0, mkdir(taken.c_str(), 0700));

  Start(server.endpoint());
  auto* client = CloudConfigManager::Instance();
  // The first fetch waits for the answer: the values are in force now.
  EXPECT_TRUE(client->GetDeviceConfigBool("useHardwareAEC", false));
  // 3.9 is cut to 3, not rounded to 4, and the default 7 is not used.
  EXPECT_EQ(3, client->GetDeviceConfigInt("audioMode", 7));
  // Prefix and key are joined to "crash_sdk_enabled" and looked up in "sdk_config".
  EXPECT_TRUE(client->GetSdkConfigBool("crash", "sdk_enabled", false));
  // Two ways to reach the default: here the section exists without the key, on the next line the
  // section itself is absent.
  EXPECT_EQ(7, client->GetDeviceConfigInt("audioSource", 7));
  EXPECT_FALSE(client->GetBool("network_config", "x", false));

  // A second engine in the same process asks nothing more.
  client->Init(0, cache_dir());
  client->Fetch(CloudConfigManager::MakeDefaultRequestParams(), true, 300,
                true);
  // The worker has to be finished before the core is unregistered, or its report could be lost;
  // `core` is a local, so it must not stay registered past this test.
  WaitForWorker();
  ClearEventReportCore(&core);

  auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  // The match covers the entire line, so key order counts as well as the values. os_version may be
  // empty, device_name may not.
  EXPECT_THAT(requests[0],
              MatchesRegex("/configservice/v2/getLivePushConfig "
                           "\\{\"host\":\"\",\"client_appid\":\"com\\."
                           "example\\.app\",\"device_id\":\"\",\"session\":"
                           "\"[0-9a-f]{40}\",\"sdk_version\":\"4\\.4\\.8\","
                           "\"os_name\":\"ios\",\"url\":\"\",\"os_version\":"
                           "\"[^\"]*\",\"device_name\":\"[^\"]+\","
                           "\"brand_name\":\"apple\"\\}"));
  // The raw answer, blanks and all, replaced atomically.
  EXPECT_EQ(kGoodAnswer, CacheText());
  // Only the cache file and the directory made above remain, so the writer's own temporary name is
  // gone too.
  EXPECT_THAT(
      ::test::ListDir(dir_.path()),
      UnorderedElementsAre(kCloudConfigCacheFile,
                           std::string(kCloudConfigCacheFile) + ".tmp"));

  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(kEventReport, reports[0]->event_id);
  EXPECT_EQ(1, reports[0]->value5);
  EXPECT_EQ("cloudConfig", reports[0]->text0);
  EXPECT_THAT(reports[0]->text1,
              HasSubstr("\\/configservice\\/v2\\/getLivePushConfig"));
  // The answer sits in the report as a string inside JSON, so its quotes arrive escaped: {"code":0
  // becomes {\"code\":0.
  EXPECT_THAT(reports[0]->text1, HasSubstr("\"data\":\"{\\\"code\\\":0"));
}

// What a later process sees, given the cache the first one left and what
// the service answers then.
TEST_F(CloudConfigTest, LaterStartsUseTheCacheAtOnce) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    bool crash_enabled;  // in force after the worker is done
    std::string cache;   // the cache file afterwards
    const char* log;
  };
  // The first four answers are rejected, each for its own reason, and leave both the values and
  // the file as they were. The last is accepted: the file changes, and the switch reads false
  // because 1 is not a boolean.
  const Case cases[] = {
      {"refused", R"({"code":1,"msg":"no such app","config":{}})", 200, true,
       kGoodAnswer, "invalid config, code=1, error=no such app"},
      {"server error", "", 500, true, kGoodAnswer, "status=500"},
      {"not json", "<html>", 200, true, kGoodAnswer, "parse json failed"},
      {"no config", R"({"code":0,"msg":"x"})", 200, true, kGoodAnswer,
       "can't find 'config' item"},
      {"new answer", kOtherAnswer, 200, false, kOtherAnswer,
       "invalid data type for module[sdk_config] key[crash_sdk_enabled]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so a round does not depend on what the one before left in the
    // shared folder.
    ASSERT_TRUE(::test::WriteStringToFile(cache_file(), kGoodAnswer));
    ConfigServer& server = *server_;
    server.Clear();
    server.Answer(c.answer, c.status);
    // The delay keeps the answer away while the cached value is checked. In the last case the same
    // read gives true before the answer lands and false after it.
    server.Delay(0.3);
    test::LogRecorder log;
    Start(server.endpoint(), 5000);
    // With a cache in force nothing waits for the network.
    EXPECT_EQ(0u, log.Count("wait for fetch config result"));
    EXPECT_TRUE(CloudConfigManager::Instance()->cache_loaded());
    EXPECT_TRUE(CloudConfigManager::Instance()->GetSdkConfigBool(
        "crash", "sdk_enabled", false));
    log.Expect("fetch config takes");
    // The checks below rely on this line being logged once the new document is in force and the
    // cache is written.
    ASSERT_TRUE(log.WaitFor());
    EXPECT_EQ(c.crash_enabled, CloudConfigManager::Instance()->GetSdkConfigBool(
                                   "crash", "sdk_enabled", false));
    // In the last case the message names a module and key, so it comes from the read just above; a
    // second such read before this count would make it 2.
    EXPECT_EQ(1u, log.Count(c.log));
    EXPECT_EQ(c.cache, CacheText());
    WaitForWorker();
  }
}

// The cache is replaced through a temporary name, so a rewrite would give the file a new inode. An
// unchanged inode therefore shows that nothing was written, and the single request shows that the
// service was really asked.
TEST_F(CloudConfigTest, TheSameAnswerIsNeitherParsedNorWritten) {
  ASSERT_TRUE(::test::WriteStringToFile(cache_file(), kGoodAnswer));
  struct stat before;
  ASSERT_EQ(0, stat(cache_file().c_str(), &before));
  ConfigServer& server = *server_;
  server.Answer(kGoodAnswer);
  test::LogRecorder log;
  log.Expect("fetch config takes");
  Start(server.endpoint());
  ASSERT_TRUE(log.WaitFor());
  WaitForWorker();
  struct stat after;
  ASSERT_EQ(0, stat(cache_file().c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(1u, server.Requests().size());
}

TEST_F(CloudConfigTest, ASlowServiceHoldsTheFirstStartOnlyUntilTheTimeout) {
  ConfigServer& server = *server_;
  server.Answer(kGoodAnswer);
  server.Delay(1.0);
  test::LogRecorder log;
  // A steady clock, so a change of the wall clock cannot distort the measured wait.
  const auto start = std::chrono::steady_clock::now();
  Start(server.endpoint(), 300);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The limit is 300 ms; 10 ms of slack allow for timer rounding. The service needs a full second,
  // so Start returns before any answer.
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_EQ(1u, log.Count("wait for fetch config result: 1"));
  EXPECT_FALSE(CloudConfigManager::Instance()->GetSdkConfigBool(
      "crash", "sdk_enabled", false));
  // kGoodAnswer has no "audioSampleRate", so this default would hold after the answer as well; the
  // switch above is the value that changes.
  EXPECT_EQ(16000, CloudConfigManager::Instance()->GetDeviceConfigInt(
                       "audioSampleRate", 16000));
  // The late answer still lands.
  log.Expect("fetch config takes");
  ASSERT_TRUE(log.WaitFor());
  EXPECT_TRUE(CloudConfigManager::Instance()->GetSdkConfigBool(
      "crash", "sdk_enabled", false));
  EXPECT_EQ(kGoodAnswer, CacheText());
}

TEST_F(CloudConfigTest, WithoutAServiceNothingIsAskedAndTheCacheServes) {
  ConfigServer& server = *server_;  // running, but nobody is told about it
  ASSERT_TRUE(::test::WriteStringToFile(cache_file(), kGoodAnswer));
  // With an empty endpoint the values can only come from the cache file that Init loads.
  Start("");
  EXPECT_EQ("", CloudConfigManager::Instance()->url());
  EXPECT_TRUE(CloudConfigManager::Instance()->GetSdkConfigBool(
      "crash", "sdk_enabled", false));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(CloudConfigTest, AnUnreachableServiceLeavesTheDefaults) {
  // A port nothing listens on: the request fails at once.
  Start("http://127.0.0.1:1", 300);
  WaitForWorker();
  // A failed request must not leave a cache file behind, so the text read here is empty.
  EXPECT_FALSE(::test::ReadFileToString(cache_file()).size());
  EXPECT_TRUE(CloudConfigManager::Instance()->GetDeviceConfigBool(
      "manualConfigAEC", true));
}

TEST(CloudConfigHttpTest, RefusesWhatIsNotHttp) {
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", ""}) {
    HttpResult r = CloudConfigHttpRequest(url, 1, {}, "{}");
    EXPECT_EQ(400, r.status);
    EXPECT_EQ("bad request, invalid url", r.text);
  }
  // A well-formed http URL gets past the check and fails in the transport: the status is the same
  // 400, and only the text tells the two apart.
  HttpResult r = CloudConfigHttpRequest("http://127.0.0.1:1/", 1, {}, "{}");
  EXPECT_EQ(400, r.status);
  EXPECT_EQ("callfailed, error != nil", r.text);
}

// The kernel completes the handshake for a listening socket without any accept call, so the client
// connects, sends and then waits until its own limit ends the exchange.
TEST(CloudConfigHttpTest, AServerThatNeverAnswersFailsAtTheTimeOut) {
  // Listening, so the connection is made, but nothing ever reads or answers.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  // The port in `addr` is still 0, which lets the kernel pick a free one; getsockname then writes
  // the chosen port back into `addr` for the URL.
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), length));
  ASSERT_EQ(0, listen(fd, 4));
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  EXPECT_GT(kCloudConfigRequestTimeoutMs, 0);
  const int64_t start = rtc::TimeMillis();
  const HttpResult r = CloudConfigHttpRequest(url, 1, {}, "{}", 300);
  const int64_t took = rtc::TimeMillis() - start;
  close(fd);
  EXPECT_EQ(400, r.status);
  EXPECT_EQ("callfailed, error != nil", r.text);
  // The lower bound proves the call really waited for its 300 ms limit, with 50 ms of slack; the
  // upper one is wide for a loaded machine but far below the 15000 ms default.
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 5000);
}

// The second call happens in the same process, so a generator started from a fixed seed each time
// would fail here.
TEST(CloudConfigSessionTest, FortyHexDigitsThatDiffer) {
  const std::string a = MakeCloudConfigSession();
  EXPECT_THAT(a, MatchesRegex("[0-9a-f]{40}"));
  EXPECT_NE(a, MakeCloudConfigSession());
}

}  // namespace
}  // namespace avcore
