#include "resin/resin_download_manager.h"

#include <lzma.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/curl_setup.h"
#include "resin/network_connector.h"
#include "resin/resin_download_task_runnable.h"
#include "resin/resin_settings.h"
#include "resin/resin_utils.h"
#include "testing/http_fault_server.h"
#include "testing/nginx_http.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace resin {
namespace {

namespace fs = std::filesystem;
using Status = ResinDownloadTaskStatus;

std::string Pattern(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (char& c : data)
    c = static_cast<char>(rng());
  return data;
}

// Every report one caller receives, and a wait for the last one.
class Recorder {
 public:
  ResinDownloadCallback Callback() {
    return [this](const ResinTaskPtr&, Status status, uint32_t size,
                  uint32_t total, const std::string& error) {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(status);
      last_size_ = size;
      last_error_ = error;
      cond_.notify_all();
    };
  }
  // Waits for Complete or Failed; false after `seconds`.
  bool WaitForEnd(int seconds = 30) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(seconds), [this] {
      return !statuses_.empty() && (statuses_.back() == Status::kComplete ||
                                    statuses_.back() == Status::kFailed);
    });
  }
  std::vector<Status> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  // The statuses with runs of Progress folded into one.
  std::vector<Status> Folded() {
    std::vector<Status> folded;
    for (Status s : statuses()) {
      if (s == Status::kProgress && !folded.empty() && folded.back() == s)
        continue;
      folded.push_back(s);
    }
    return folded;
  }
  std::string last_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Status> statuses_;
  uint32_t last_size_ = 0;
  std::string last_error_;
};

int Count(const std::vector<Status>& statuses, Status status) {
  return static_cast<int>(std::count(statuses.begin(), statuses.end(), status));
}

class ResinDownloadManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(test::HttpFaultServer::MissingReason());
    server_ = test::HttpFaultServer::Start();
    ASSERT_TRUE(server_) << "the fault server did not start";
    manager_ = ResinDownloadManager::GetInstance();
    manager_->Init({record_path(), resource_path()});
    // Retries wait on the injected sleep, not the real 5 to 30 s.
    ResinDownloadTaskRunnable::SetSleepForTesting([this](int64_t ms) {
      std::lock_guard<std::mutex> lock(waits_mutex_);
      waits_.push_back(ms);
    });
  }
  void TearDown() override {
    if (manager_)
      EXPECT_TRUE(manager_->PauseAllAndWait(10000));
    ResinDownloadTaskRunnable::SetSleepForTesting(nullptr);
  }
  std::string record_path() const { return dir_.path() + "/record"; }
  std::string resource_path() const { return dir_.path() + "/resource"; }
  ResinTaskPtr Add(const std::string& url,
                   Recorder* recorder,
                   const std::string& folder = "",
                   const std::string& name = "") {
    return manager_->AddTask({url, folder, name, DownloadType::kDefault, ""},
                             recorder ? recorder->Callback() : nullptr);
  }
  // Waits until the server has logged `count` requests.
  bool WaitForRequests(size_t count) {
    for (int i = 0; i < 1500; ++i) {
      if (server_->Requests().size() >= count)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Lets held requests through: those held under `name`, all when empty.
  void Release(const std::string& name) {
    ASSERT_TRUE(test::WriteStringToFile(
        server_->root() + "/release" + (name.empty() ? "" : "_" + name), ""));
  }
  std::vector<int64_t> waits() {
    std::lock_guard<std::mutex> lock(waits_mutex_);
    return waits_;
  }

  test::ScopedTempDir dir_;
  std::unique_ptr<test::HttpFaultServer> server_;
  std::shared_ptr<ResinDownloadManager> manager_;
  std::mutex waits_mutex_;
  std::vector<int64_t> waits_;
};

TEST(ResinDownloadManagerNameTest, FileNameFromUrl) {
  const std::string kLong(300, 'a');
  const struct {
    std::string url;
    std::string name;  // "" for the URL's MD5
  } kCases[] = {
      {"http://h/a/pack.zip?x=1", "pack.zip"},
      {"http://h/a/pack.zip", "pack.zip"},
      {"http://h/a/pack.zip?next=/b/c.zip", "pack.zip"},
      {"http://h/a/pack.zip#frag/x", "pack.zip"},
      {"pack.zip", "pack.zip"},
      {"http://h/a/", ""},
      {"http://h/a/.", ""},
      {"http://h/a/..", ""},
      {"http://h/a/..?x=1", ""},
      {"http://h/" + kLong, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.name.empty() ? Md5Hex(c.url) : c.name,
              ResinDownloadManager::GetFileNameFromUrl(c.url));
  }
}

// Three attempts at most: the fourth URL's request comes only when one of
// the three has ended for good, not while one is being retried.
TEST_F(ResinDownloadManagerTest, RunsThreeAtATime) {
  for (const char* name : {"a", "b", "c", "d"})
    ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/" + name, name));
  Recorder a, b, c, d;
  Add(server_->Url("a", "hold=a"), &a);
  Add(server_->Url("b", "hold=b"), &b);
  Add(server_->Url("c", "hold=c&status=500"), &c);
  Add(server_->Url("d", "hold=d"), &d);
  ASSERT_TRUE(WaitForRequests(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(3u, server_->Requests().size());
  EXPECT_EQ(3u, manager_->RunningCount());
  // c fails six times; only its final failure frees the slot for d.
  Release("c");
  ASSERT_TRUE(c.WaitForEnd());
  EXPECT_EQ(Status::kFailed, c.statuses().back());
  ASSERT_TRUE(WaitForRequests(9));
  std::vector<std::string> requests = server_->Requests();
  ASSERT_EQ(9u, requests.size());
  // a, b and c start together, in any order; all six of c's attempts come
  // before d's first.
  size_t c_attempts = 0;
  for (size_t i = 0; i < 8; ++i)
    c_attempts += requests[i].find("/obj/c?") != std::string::npos;
  EXPECT_EQ(6u, c_attempts);
  EXPECT_NE(std::string::npos, requests[8].find("/obj/d?"));
  Release("");
  for (Recorder* r : {&a, &b, &d}) {
    ASSERT_TRUE(r->WaitForEnd());
    EXPECT_EQ(Status::kComplete, r->statuses().back());
  }
}

TEST_F(ResinDownloadManagerTest, FailingUrlIsRetriedFiveTimesThenReported) {
  rtc::ScopedSimulatedClock clock(1700000000000);
  Recorder recorder;
  ResinTaskPtr task = Add(server_->Url("obj.bin", "status=500"), &recorder);
  ASSERT_TRUE(task);
  ASSERT_TRUE(recorder.WaitForEnd());
  const std::vector<Status> statuses = recorder.statuses();
  EXPECT_EQ(6, Count(statuses, Status::kStart));
  EXPECT_EQ(5, Count(statuses, Status::kWait));
  EXPECT_EQ(1, Count(statuses, Status::kFailed));
  EXPECT_EQ(Status::kFailed, statuses.back());
  EXPECT_EQ("Internal Server Error", recorder.last_error());
  // The clock stands still: each wait is the whole interval.
  EXPECT_EQ((std::vector<int64_t>{5000, 5000, 10000, 10000, 30000}), waits());
  const std::string record = test::ReadFileToString(
      record_path() + "/.progress_re/" + Md5Hex(task->taskUrl));
  EXPECT_NE(std::string::npos, record.find("\"taskStatus\":-1")) << record;
  EXPECT_NE(std::string::npos, record.find("\"retryTimes\":5")) << record;
  EXPECT_EQ(6u, server_->Requests().size());

  // A new request finds the task, with a fresh count.
  Recorder again;
  EXPECT_EQ(task, Add(task->taskUrl, &again));
  ASSERT_TRUE(again.WaitForEnd());
  EXPECT_EQ(6, Count(again.statuses(), Status::kStart));
  EXPECT_EQ(12u, server_->Requests().size());
}

// The waits in real time, measured from each failure to the next attempt:
// the whole schedule (60 s) under TAVO_SOAK, a table a hundred times shorter
// otherwise.
TEST_F(ResinDownloadManagerTest, RetryWaitsInRealTime) {
  const bool soak = getenv("TAVO_SOAK") != nullptr;
  std::vector<int64_t> waits(std::begin(ResinDownloadManager::kRetryWaitsMs),
                             std::end(ResinDownloadManager::kRetryWaitsMs));
  if (!soak) {
    for (int64_t& w : waits)
      w /= 100;
    ResinDownloadManager::SetRetryWaitsForTesting(waits);
  }
  ResinDownloadTaskRunnable::SetSleepForTesting(nullptr);
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<Clock::time_point> started_at;
  Recorder recorder;
  ResinDownloadCallback record = recorder.Callback();
  ResinTaskPtr task =
      manager_->AddTask({server_->Url("obj.bin", "status=500"), "", "",
                         DownloadType::kDefault, ""},
                        [&](const ResinTaskPtr& t, Status status, uint32_t size,
                            uint32_t total, const std::string& error) {
                          {
                            std::lock_guard<std::mutex> lock(mutex);
                            if (status == Status::kStart)
                              started_at.push_back(Clock::now());
                          }
                          record(t, status, size, total, error);
                        });
  ASSERT_TRUE(recorder.WaitForEnd(soak ? 120 : 30));
  ResinDownloadManager::SetRetryWaitsForTesting({});
  ASSERT_EQ(6u, started_at.size());
  for (size_t i = 1; i < started_at.size(); ++i) {
    const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(
                            started_at[i] - started_at[i - 1])
                            .count();
    RecordProperty("wait_" + std::to_string(i) + "_ms", std::to_string(gap));
    EXPECT_GE(gap, waits[i - 1]) << i;
    EXPECT_LT(gap, waits[i - 1] + 3000) << i;
  }
}

TEST_F(ResinDownloadManagerTest, ChecksumFailureStartsTheRetryFromScratch) {
  const std::string source = Pattern(3000, 7);
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/obj.bin", source));
  Recorder recorder;
  ResinTaskPtr task = Add(server_->Url("obj.bin", "crc=off1"), &recorder);
  ASSERT_TRUE(recorder.WaitForEnd());
  EXPECT_EQ(ResinDownloadTaskRunnable::kChecksumError, recorder.last_error());
  EXPECT_FALSE(fs::exists(task->TargetFile()));
  EXPECT_FALSE(fs::exists(task->PartFile()));
  std::vector<std::string> requests = server_->Requests();
  ASSERT_EQ(6u, requests.size());
  for (const std::string& r : requests)
    EXPECT_NE(std::string::npos, r.find("\"range\": null")) << r;
}

// Failures that asking again cannot mend, with the real retry waits: each
// ends in one Failed report with its own text long before the first wait
// (5 s) is over, after one request, leaving no file behind.
TEST_F(ResinDownloadManagerTest, FailuresRetryingCannotMendEndAtOnce) {
  TAVO_REQUIRE_PEERS(test::NginxHttp::MissingReason() +
                     test::MissingProgramsReason({"openssl"}));
  ResinDownloadTaskRunnable::SetSleepForTesting(nullptr);
  ASSERT_TRUE(
      test::WriteStringToFile(server_->root() + "/obj.bin", Pattern(5000, 11)));
  auto tls = test::NginxHttp::Start(
      "location = /down { return 302 " + server_->Url("obj.bin") + "; }\n",
      /*tls=*/true);
  ASSERT_TRUE(tls) << "nginx with TLS did not start";
  ASSERT_TRUE(test::WriteStringToFile(tls->root() + "/x.bin", "x"));
  struct Case {
    const char* name;
    std::string url;
    std::string ca_file;       // the certificate trusted
    uint64_t max_download;     // the transfer limit
    const char* error_prefix;  // of the report's text
    size_t fault_requests;     // requests the fault server sees
    // The errno the side file's open, or its first write, fails with.
    int open_errno = 0;
    int write_errno = 0;
  };
  const uint64_t kDefaultLimit = ResinTransferLimits().max_download_bytes;
  const Case kCases[] = {
      {"certificate", tls->Url("/x.bin"), "", kDefaultLimit,
       "SSL certificate problem", 0},
      {"https to http", tls->Url("/down"), tls->ca_file(), kDefaultLimit,
       "resin refuses a redirect from https to http", 0},
      {"redirect loop", server_->Url("obj.bin", "redirect=1"), "",
       kDefaultLimit, "Maximum (10) redirects followed", 11},
      {"body over the limit", server_->Url("obj.bin", "chunked=1"), "", 1000,
       "resin body larger than the download limit", 1},
      {"announced over the limit", server_->Url("obj.bin", "huge_length=1"), "",
       kDefaultLimit, "resin body larger than the download limit", 1},
      {"headers too large", server_->Url("obj.bin", "big_header=70000"), "",
       kDefaultLimit, "resin response headers too large", 1},
      {"header line too large", server_->Url("obj.bin", "big_header=200000"),
       "", kDefaultLimit, "resin response headers too large", 1},
      {"404", server_->Url("obj.bin", "status=404"), "", kDefaultLimit,
       "Not Found", 1},
      {"403", server_->Url("obj.bin", "status=403"), "", kDefaultLimit,
       "Forbidden", 1},
      {"missing CA file", tls->Url("/x.bin"), dir_.path() + "/no/ca.pem",
       kDefaultLimit, "resin cannot read the CA file", 0},
      {"empty host", "http:///obj/obj.bin", "", kDefaultLimit,
       "request url is invalid", 0},
      {"port 0", "http://127.0.0.1:0/obj/obj.bin", "", kDefaultLimit,
       "request url is invalid", 0},
      {"read-only folder", server_->Url("obj.bin"), "", kDefaultLimit,
       "resin write file error: Read-only file system", 1, EROFS},
      {"no permission", server_->Url("obj.bin"), "", kDefaultLimit,
       "resin write file error: Permission denied", 1, EACCES},
      {"disk full", server_->Url("obj.bin"), "", kDefaultLimit,
       "resin write file error: no space left on the device", 1, 0, ENOSPC},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResinSettings settings;
    settings.transfer.max_download_bytes = c.max_download;
    SetResinSettings(settings);
    platform::SetTlsCaFile(c.ca_file);
    ResinDownloadTaskRunnable::SetFileErrorForTesting(
        [&c](bool open) { return open ? c.open_errno : c.write_errno; });
    const size_t before = server_->Requests().size();
    const std::string target = std::string(c.name) + ".bin";
    Recorder recorder;
    const auto start = std::chrono::steady_clock::now();
    ResinTaskPtr task = Add(c.url, &recorder, "", target);
    // A retry would wait 5 s first.
    const bool ended = recorder.WaitForEnd(4);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    RecordProperty(std::string("final_report_ms_") + c.name,
                   std::to_string(took.count()));
    EXPECT_TRUE(ended) << "still retrying after " << took.count() << " ms";
    if (!ended)
      EXPECT_TRUE(manager_->PauseAllAndWait(10000));
    platform::SetTlsCaFile("");
    SetResinSettings(ResinSettings());
    ResinDownloadTaskRunnable::SetFileErrorForTesting(nullptr);
    ASSERT_FALSE(recorder.statuses().empty());
    EXPECT_EQ(Status::kFailed, recorder.statuses().back());
    EXPECT_EQ(1, Count(recorder.statuses(), Status::kStart));
    EXPECT_EQ(0, Count(recorder.statuses(), Status::kWait));
    EXPECT_EQ(0u, recorder.last_error().rfind(c.error_prefix, 0))
        << recorder.last_error();
    EXPECT_EQ(c.fault_requests, server_->Requests().size() - before);
    EXPECT_FALSE(fs::exists(task->TargetFile()));
    // Not even a part: a full disk keeps nothing that would keep it full.
    EXPECT_FALSE(fs::exists(task->PartFile()));
    EXPECT_EQ(0u, task->retryTimes);
  }
}

// Failures that may pass keep their retries, and a short body its resume.
TEST_F(ResinDownloadManagerTest, FailuresThatMayPassAreRetried) {
  const std::string source = Pattern(5000, 12);
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/obj.bin", source));
  std::string refused_url;
  {
    auto gone = test::HttpFaultServer::Start();
    ASSERT_TRUE(gone);
    refused_url = gone->Url("obj.bin");
  }
  struct Case {
    const char* name;
    std::string url;
    uint32_t stall_seconds;  // the low-speed period; 0: the default
    Status last;
    size_t waits;   // retries
    size_t ranged;  // requests asking for the rest
  };
  const Case kCases[] = {
      {"refused connection", refused_url, 0, Status::kFailed, 5, 0},
      {"503", server_->Url("obj.bin", "status=503"), 0, Status::kFailed, 5, 0},
      {"429", server_->Url("obj.bin", "status=429"), 0, Status::kFailed, 5, 0},
      // 1500 bytes an attempt, each resuming where the last stopped.
      {"short body", server_->Url("obj.bin", "cut=1500"), 0, Status::kComplete,
       3, 3},
      // The first attempt gets no answer and times out; the server answers
      // the retry.
      {"time-out", server_->Url("obj.bin", "hold=t"), 1, Status::kComplete, 1,
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResinSettings settings;
    if (c.stall_seconds)
      settings.transfer.low_speed_seconds = c.stall_seconds;
    SetResinSettings(settings);
    size_t waits = 0;
    ResinDownloadTaskRunnable::SetSleepForTesting([&](int64_t) {
      if (waits++ == 0 && c.stall_seconds)
        Release("t");
    });
    const size_t before = server_->Requests().size();
    Recorder recorder;
    ResinTaskPtr task = Add(c.url, &recorder, "", std::string(c.name) + ".bin");
    ASSERT_TRUE(recorder.WaitForEnd());
    SetResinSettings(ResinSettings());
    ResinDownloadTaskRunnable::SetSleepForTesting(nullptr);
    EXPECT_EQ(c.last, recorder.statuses().back()) << recorder.last_error();
    EXPECT_EQ(c.waits, waits);
    EXPECT_EQ(static_cast<int>(c.waits) + 1,
              Count(recorder.statuses(), Status::kStart));
    std::vector<std::string> requests = server_->Requests();
    size_t ranged = 0;
    for (size_t i = before; i < requests.size(); ++i)
      ranged += requests[i].find("\"range\": \"bytes=") != std::string::npos;
    EXPECT_EQ(c.ranged, ranged);
    if (c.last == Status::kComplete)
      EXPECT_EQ(source, test::ReadFileToString(task->TargetFile()));
  }
}

// A caller's stop ends the attempt with Stopped and releases its callback:
// asking again with the same callback, each later report arrives once.
TEST_F(ResinDownloadManagerTest, StopReleasesTheCallback) {
  ASSERT_TRUE(
      test::WriteStringToFile(server_->root() + "/obj.bin", Pattern(3000, 13)));
  const std::string url = server_->Url("obj.bin", "hold=s");
  Recorder recorder;
  ResinDownloadCallback callback = recorder.Callback();
  ResinTaskPtr task =
      manager_->AddTask({url, "", "", DownloadType::kDefault, ""}, callback);
  ASSERT_TRUE(WaitForRequests(1));
  manager_->StopTask(task);
  // At once, while the stopped attempt may still be ending.
  EXPECT_EQ(task, manager_->AddTask({url, "", "", DownloadType::kDefault, ""},
                                    callback));
  ASSERT_TRUE(WaitForRequests(2));
  Release("s");
  ASSERT_TRUE(recorder.WaitForEnd());
  // Give a doubled report time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<Status> statuses = recorder.statuses();
  EXPECT_EQ(1, Count(statuses, Status::kStopped));
  EXPECT_EQ(2, Count(statuses, Status::kStart));
  EXPECT_EQ(1, Count(statuses, Status::kConnected));
  EXPECT_EQ(1, Count(statuses, Status::kProgress));
  EXPECT_EQ(1, Count(statuses, Status::kComplete));
  EXPECT_EQ(Status::kComplete, statuses.back());
  EXPECT_EQ(2u, server_->Requests().size());
}

// A failure removes only what the task wrote itself: a folder at the
// target's name is refused before any request, a link at the target's name
// is replaced (never written through), a link at the side file's name is
// refused; nothing outside the folder changes.
TEST_F(ResinDownloadManagerTest, NothingButItsOwnFileIsTouched) {
  const std::string source = Pattern(5000, 15);
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/obj.bin", source));
  const std::string outside = dir_.path() + "/outside";
  fs::create_directories(outside);
  fs::create_directories(resource_path() + "/f.bin/sub");
  ASSERT_TRUE(test::WriteStringToFile(resource_path() + "/f.bin/sub/keep",
                                      "folder's file"));
  ASSERT_TRUE(test::WriteStringToFile(outside + "/x.bin", "outside"));
  fs::create_symlink(outside + "/x.bin", resource_path() + "/link.bin");
  struct Case {
    const char* name;
    std::string url;
    uint64_t max_download;
    const char* target;
    Status last;
    std::string error_prefix;
    size_t requests;
  };
  const uint64_t kDefaultLimit = ResinTransferLimits().max_download_bytes;
  const Case kCases[] = {
      {"folder at the target", server_->Url("obj.bin", "chunked=1"), 1000,
       "f.bin", Status::kFailed,
       std::string(ResinDownloadTaskRunnable::kTargetIsFolderError) + ": " +
           resource_path() + "/f.bin",
       0},
      {"link, bad checksum", server_->Url("obj.bin", "crc=off1"), kDefaultLimit,
       "link.bin", Status::kFailed, ResinDownloadTaskRunnable::kChecksumError,
       6},
      {"link, good body", server_->Url("obj.bin"), kDefaultLimit, "link.bin",
       Status::kComplete, "", 1},
      {"link at the side file", server_->Url("obj.bin", "side=link"),
       kDefaultLimit, "side.bin", Status::kFailed,
       "resin write file error: Too many levels of symbolic links", 1},
  };
  ResinTaskPtr probe = std::make_shared<ResinDownloadTaskBean>();
  probe->taskUrl = server_->Url("obj.bin", "side=link");
  probe->taskTargetPath = resource_path();
  probe->taskTargetFileName = "side.bin";
  fs::create_symlink(outside + "/x.bin", probe->PartFile());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResinSettings settings;
    settings.transfer.max_download_bytes = c.max_download;
    SetResinSettings(settings);
    const size_t before = server_->Requests().size();
    Recorder recorder;
    ResinTaskPtr task = Add(c.url, &recorder, "", c.target);
    ASSERT_TRUE(recorder.WaitForEnd());
    SetResinSettings(ResinSettings());
    EXPECT_EQ(c.last, recorder.statuses().back());
    EXPECT_EQ(0u, recorder.last_error().rfind(c.error_prefix, 0))
        << recorder.last_error();
    EXPECT_EQ(c.requests, server_->Requests().size() - before);
    EXPECT_EQ("folder's file",
              test::ReadFileToString(resource_path() + "/f.bin/sub/keep"));
    EXPECT_EQ("outside", test::ReadFileToString(outside + "/x.bin"));
  }
  // The good body replaced the link itself.
  EXPECT_FALSE(fs::is_symlink(resource_path() + "/link.bin"));
  EXPECT_EQ(source, test::ReadFileToString(resource_path() + "/link.bin"));
  EXPECT_TRUE(fs::is_symlink(probe->PartFile()));
}

// A caller's name is one plain name: nothing is fetched or written for a
// name that would leave the folder.
TEST_F(ResinDownloadManagerTest, CallersNameMustStayInItsFolder) {
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/obj.bin", "body"));
  fs::create_directories(resource_path());
  for (const std::string& name :
       std::vector<std::string>{"../../outside/x.bin", "../x.bin", "a/b.bin",
                                "..", ".", std::string(300, 'n')}) {
    SCOPED_TRACE(name);
    Recorder recorder;
    ResinTaskPtr task = Add(server_->Url("obj.bin"), &recorder, "", name);
    ASSERT_TRUE(recorder.WaitForEnd(1));
    EXPECT_EQ((std::vector<Status>{Status::kFailed}), recorder.statuses());
    EXPECT_EQ(0u, recorder.last_error().rfind(
                      ResinDownloadManager::kBadFileNameError, 0))
        << recorder.last_error();
  }
  EXPECT_EQ(0u, server_->Requests().size());
  EXPECT_FALSE(fs::exists(dir_.path() + "/outside"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/x.bin"));
  EXPECT_TRUE(fs::is_empty(resource_path()));
}

// A completed file is replaced only by a new complete, verified body:
// asking again (in a new run of the application, or in this one) while the
// server breaks every transfer leaves the first file whole.
TEST_F(ResinDownloadManagerTest, CompletedFileIsNeverReplacedByAWorseOne) {
  const std::string source = Pattern(1000000, 16);
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/big.bin", source));
  const std::string url = server_->Url("big.bin");
  const std::string target = resource_path() + "/big.bin";
  Recorder first;
  Add(url, &first);
  ASSERT_TRUE(first.WaitForEnd());
  ASSERT_EQ(Status::kComplete, first.statuses().back());
  ASSERT_TRUE(source == test::ReadFileToString(target));
  for (bool new_run : {true, false}) {
    SCOPED_TRACE(new_run ? "new run" : "same run");
    if (new_run)
      manager_->Init({record_path(), resource_path()});
    // Half the body, then the server fails for good.
    ASSERT_TRUE(
        test::WriteStringToFile(server_->root() + "/faults", "cut=500000"));
    bool whole_meanwhile = true;
    ResinDownloadTaskRunnable::SetSleepForTesting([&](int64_t) {
      whole_meanwhile =
          whole_meanwhile && source == test::ReadFileToString(target);
      test::WriteStringToFile(server_->root() + "/faults", "status=500");
    });
    const size_t before = server_->Requests().size();
    Recorder again;
    Add(url, &again);
    ASSERT_TRUE(again.WaitForEnd());
    EXPECT_EQ(Status::kFailed, again.statuses().back());
    EXPECT_EQ(6u, server_->Requests().size() - before);
    EXPECT_TRUE(whole_meanwhile);
    EXPECT_TRUE(source == test::ReadFileToString(target));
    fs::remove(server_->root() + "/faults");
  }
}

// With every slot taken, a task stopped while it waits leaves the queue: its
// caller hears Stopped once, and nothing is fetched until it is asked for
// again.
TEST_F(ResinDownloadManagerTest, StopTaskTakesAQueuedTaskOutOfTheQueue) {
  for (const char* name : {"a", "b", "c", "d"})
    ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/" + name, name));
  Recorder a, b, c, d;
  Add(server_->Url("a", "hold=a"), &a);
  Add(server_->Url("b", "hold=b"), &b);
  Add(server_->Url("c", "hold=c"), &c);
  ResinTaskPtr queued = Add(server_->Url("d"), &d);
  manager_->StopTask(queued);
  EXPECT_EQ((std::vector<Status>{Status::kStopped}), d.statuses());
  ASSERT_TRUE(WaitForRequests(3));
  Release("");
  for (Recorder* r : {&a, &b, &c}) {
    ASSERT_TRUE(r->WaitForEnd());
    EXPECT_EQ(Status::kComplete, r->statuses().back());
  }
  for (int i = 0; i < 100 && manager_->RunningCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ((std::vector<Status>{Status::kStopped}), d.statuses());
  EXPECT_EQ(3u, server_->Requests().size());
  EXPECT_FALSE(fs::exists(queued->TargetFile()));
  // Asked for again, it runs.
  Recorder again;
  EXPECT_EQ(queued, Add(server_->Url("d"), &again));
  ASSERT_TRUE(again.WaitForEnd());
  EXPECT_EQ(Status::kComplete, again.statuses().back());
  EXPECT_EQ("d", test::ReadFileToString(queued->TargetFile()));
  EXPECT_EQ((std::vector<Status>{Status::kStopped}), d.statuses());
}

// Two callers of one URL share a transfer only when they share its file: a
// request for another file while the first runs is refused at once, and
// once the first is complete it gets its own file. Two URLs for one file
// are refused the same way.
TEST_F(ResinDownloadManagerTest, EachCallersFileExistsWhenItHearsComplete) {
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/obj.bin", "body"));
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/get", "other"));
  const std::string url = server_->Url("obj.bin", "hold=x");
  const std::string folder_a = dir_.path() + "/A";
  const std::string folder_b = dir_.path() + "/B";
  Recorder a, b, c;
  Add(url, &a, folder_a, "a.bin");
  Add(url, &b, folder_b, "b.bin");
  ASSERT_TRUE(b.WaitForEnd(1));
  EXPECT_EQ((std::vector<Status>{Status::kFailed}), b.statuses());
  EXPECT_EQ(std::string(ResinDownloadManager::kOtherTargetError) + ": " +
                folder_a + "/a.bin",
            b.last_error());
  Add(server_->Url("get", "seed=2"), &c, folder_a, "a.bin");
  ASSERT_TRUE(c.WaitForEnd(1));
  EXPECT_EQ((std::vector<Status>{Status::kFailed}), c.statuses());
  EXPECT_EQ(std::string(ResinDownloadManager::kOtherUrlError) + ": " +
                folder_a + "/a.bin",
            c.last_error());
  Release("");
  ASSERT_TRUE(a.WaitForEnd());
  EXPECT_EQ(Status::kComplete, a.statuses().back());
  EXPECT_EQ("body", test::ReadFileToString(folder_a + "/a.bin"));
  EXPECT_FALSE(fs::exists(folder_b + "/b.bin"));
  Recorder b_again;
  Add(url, &b_again, folder_b, "b.bin");
  ASSERT_TRUE(b_again.WaitForEnd());
  EXPECT_EQ(Status::kComplete, b_again.statuses().back());
  EXPECT_EQ("body", test::ReadFileToString(folder_b + "/b.bin"));
  EXPECT_EQ(2u, server_->Requests().size());
}

// A task nobody waits for, asked for into another file, takes its new
// target; the file its old target names is no longer the task's and stays.
TEST_F(ResinDownloadManagerTest, ReplacedIdleTaskLeavesItsOldTarget) {
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/obj.bin", "body"));
  const std::string url = server_->Url("obj.bin", "hold=x");
  const std::string old_target = dir_.path() + "/A/a.bin";
  fs::create_directories(dir_.path() + "/A");
  ASSERT_TRUE(test::WriteStringToFile(old_target, "kept"));
  Recorder a;
  ResinTaskPtr old_task = Add(url, &a, dir_.path() + "/A", "a.bin");
  ASSERT_TRUE(WaitForRequests(1));
  manager_->StopTask(old_task);
  Release("");
  for (int i = 0; i < 1000 && Count(a.statuses(), Status::kStopped) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(1, Count(a.statuses(), Status::kStopped));
  ASSERT_TRUE(test::WriteStringToFile(old_task->PartFile(), "bo"));
  Recorder b;
  Add(url, &b, dir_.path() + "/B", "b.bin");
  ASSERT_TRUE(b.WaitForEnd());
  EXPECT_EQ(Status::kComplete, b.statuses().back());
  EXPECT_EQ("body", test::ReadFileToString(dir_.path() + "/B/b.bin"));
  EXPECT_EQ("kept", test::ReadFileToString(old_target));
  EXPECT_FALSE(fs::exists(old_task->PartFile()));
}

TEST_F(ResinDownloadManagerTest, SecondRequestForAUrlSharesItsAttempt) {
  const std::string source = Pattern(2000, 8);
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/obj.bin", source));
  Recorder first, second;
  const std::string url = server_->Url("obj.bin", "hold=x");
  ResinTaskPtr task = Add(url, &first);
  ASSERT_TRUE(WaitForRequests(1));
  EXPECT_EQ(task, Add(url, &second));
  Release("");
  ASSERT_TRUE(first.WaitForEnd());
  ASSERT_TRUE(second.WaitForEnd());
  EXPECT_EQ(1u, server_->Requests().size());
  EXPECT_EQ(Status::kComplete, second.statuses().back());
  // Both hear everything from the second request on.
  const std::vector<Status> a = first.statuses();
  const std::vector<Status> b = second.statuses();
  ASSERT_LE(b.size(), a.size());
  EXPECT_TRUE(std::equal(b.rbegin(), b.rend(), a.rbegin()));
  EXPECT_EQ(Status::kConnected, b.front());
}

TEST_F(ResinDownloadManagerTest, DefaultFolderAndName) {
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/pack.zip", "zip"));
  Recorder recorder;
  ResinTaskPtr task = Add(server_->Url("pack.zip", "x=1"), &recorder);
  ASSERT_TRUE(recorder.WaitForEnd());
  EXPECT_EQ(resource_path(), task->taskTargetPath);
  EXPECT_EQ("pack.zip", task->taskTargetFileName);
  EXPECT_EQ("zip", test::ReadFileToString(resource_path() + "/pack.zip"));
  Recorder other;
  task = Add(server_->Url("pack.zip", "y=1"), &other, dir_.path() + "/mine",
             "given.bin");
  ASSERT_TRUE(other.WaitForEnd());
  EXPECT_EQ("zip", test::ReadFileToString(dir_.path() + "/mine/given.bin"));
}

// Two processes on one folder, one URL and an unfinished record of it: one
// writes the side file at a time, and each caller's Complete finds the
// whole body at the target.
TEST_F(ResinDownloadManagerTest, TwoProcessesOnOneFolderNeverCorruptAFile) {
  const std::string source = Pattern(1200000, 21);
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/big.bin", source));
  const std::string url = server_->Url("big.bin", "hold=x");
  NetworkConnectorApple probe(server_->Url("big.bin"));
  probe.Connect(true);
  auto task = std::make_shared<ResinDownloadTaskBean>();
  task->taskUrl = url;
  task->taskTargetPath = resource_path();
  task->taskTargetFileName = "big.bin";
  task->taskStatus = Status::kProgress;
  task->downloadSize = 400000;
  task->totalSize = 1200000;
  task->ETag = probe.GetResponseHeader("ETag");
  ASSERT_FALSE(task->ETag.empty());
  fs::create_directories(resource_path());
  ASSERT_TRUE(
      test::WriteStringToFile(task->PartFile(), source.substr(0, 400000)));
  ResinDownloadTaskManager(record_path()).PutTask(task, true);
  const std::string target = task->TargetFile();
  // Each caller checks the target when it hears Complete.
  auto run = [&]() -> std::string {
    manager_->Init({record_path(), resource_path()});
    std::mutex mutex;
    std::condition_variable cond;
    std::string outcome;
    manager_->AddTask(
        {url, "", "", DownloadType::kDefault, ""},
        [&](const ResinTaskPtr&, Status status, uint32_t, uint32_t,
            const std::string& error) {
          if (status != Status::kComplete && status != Status::kFailed)
            return;
          std::string result = status == Status::kFailed ? "failed: " + error
                               : test::ReadFileToString(target) == source
                                   ? "ok"
                                   : "complete over a wrong file of " +
                                         std::to_string(fs::file_size(target)) +
                                         " bytes";
          std::lock_guard<std::mutex> lock(mutex);
          outcome = result;
          cond.notify_all();
        });
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait_for(lock, std::chrono::seconds(60),
                  [&] { return !outcome.empty(); });
    return outcome.empty() ? "no end" : outcome;
  };
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0)
    _exit(run() == "ok" ? 0 : 1);
  // Both are on their way before the first is answered (without the lock
  // both requests would be waiting here).
  std::thread release([&] {
    WaitForRequests(2);  // the probe and the first
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Release("");
  });
  EXPECT_EQ("ok", run());
  release.join();
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(source, test::ReadFileToString(target));
  // One resumed the side file, the other, after it, fetched the whole body
  // anew: no attempt was spoilt by the other's writes.
  const std::vector<std::string> requests = server_->Requests();
  std::string all;
  for (const std::string& r : requests)
    all += r + "\n";
  ASSERT_EQ(3u, requests.size()) << all;  // the probe's first
  EXPECT_NE(std::string::npos, requests[1].find("bytes=400000-")) << all;
  EXPECT_EQ(std::string::npos, requests[2].find("bytes=")) << all;
}

// Unfinished tasks of an earlier run resume (Range and If-Match) with the
// first request; a final failure and a stop stay where they are (a stopped
// one runs, resuming, once asked for). A record is held to the rules of a
// new request: one that leads out of its folder, names no http(s) URL,
// holds an unknown status or can be changed by others runs nothing, and one
// for a folder outside the resource folder waits until it is asked for.
TEST_F(ResinDownloadManagerTest, RestartResumesUnfinishedRecords) {
  const std::string source = Pattern(4000, 9);
  struct Record {
    const char* name;  // on the server
    std::string folder;
    std::string file;
    Status status;
    bool runs;
  };
  const std::string outside = dir_.path() + "/outside";
  const Record kRecords[] = {
      {"p4", resource_path(), "p4", Status::kProgress, true},
      {"p2", resource_path(), "p2", Status::kStopped, false},
      {"p1", resource_path(), "p1", Status::kFailed, false},
      {"up", resource_path(), "../../escaped.bin", Status::kProgress, false},
      {"sub", resource_path(), "a/b.bin", Status::kProgress, false},
      {"dots", resource_path() + "/../outside", "d.bin", Status::kProgress,
       false},
      {"relative", "relative-folder", "r.bin", Status::kProgress, false},
      {"elsewhere", outside, "e.bin", Status::kProgress, false},
      {"status", resource_path(), "s.bin", static_cast<Status>(99), false},
      {"shared", resource_path(), "g.bin", Status::kProgress, false},
  };
  for (const Record& r : kRecords)
    ASSERT_TRUE(
        test::WriteStringToFile(server_->root() + "/" + r.name, source));
  NetworkConnectorApple probe(server_->Url("p4"));
  probe.Connect(true);
  const std::string etag = probe.GetResponseHeader("ETag");
  ASSERT_FALSE(etag.empty());
  fs::create_directories(resource_path());
  {
    ResinDownloadTaskManager records(record_path());
    for (const Record& r : kRecords) {
      auto task = std::make_shared<ResinDownloadTaskBean>();
      task->taskUrl = server_->Url(r.name);
      task->taskTargetPath = r.folder;
      task->taskTargetFileName = r.file;
      task->taskStatus = r.status;
      task->downloadSize = 1000;
      task->totalSize = 4000;
      task->ETag = etag;
      if (std::string(r.name).size() == 2) {
        ASSERT_TRUE(
            test::WriteStringToFile(task->PartFile(), source.substr(0, 1000)));
      }
      records.PutTask(task, true);
      // Writable by the group: anyone in it could have planted it.
      if (std::string(r.name) == "shared") {
        fs::permissions(records.GetProgressRecordPath(
                            ResinDownloadTaskManager::GetRecordKey(task)),
                        fs::perms::group_write, fs::perm_options::add);
      }
    }
  }
  manager_->Init({record_path(), resource_path()});
  Recorder recorder;
  Add(server_->Url("new"), &recorder);
  ASSERT_TRUE(recorder.WaitForEnd());
  // The probe, the new URL and the resumed task.
  ASSERT_TRUE(WaitForRequests(3));
  for (int i = 0; i < 500 && manager_->RunningCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Asked for, the stopped one resumes.
  Recorder stopped;
  Add(server_->Url("p2"), &stopped, resource_path(), "p2");
  ASSERT_TRUE(stopped.WaitForEnd());
  std::vector<std::string> requests = server_->Requests();
  std::string all;
  for (const std::string& r : requests)
    all += r + "\n";
  EXPECT_EQ(4u, requests.size()) << all;
  for (const Record& r : kRecords) {
    SCOPED_TRACE(r.name);
    if (std::string(r.name) == "p4" || std::string(r.name) == "p2") {
      EXPECT_NE(
          std::string::npos,
          all.find(std::string("\"/obj/") + r.name +
                   "\", \"range\": \"bytes=1000-\", \"if_match\": " + "\"\\\""))
          << all;
      EXPECT_EQ(source, test::ReadFileToString(resource_path() + "/" + r.name));
    } else {
      EXPECT_EQ(std::string::npos,
                all.find(std::string("\"/obj/") + r.name + "\""))
          << all;
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() + "/escaped.bin"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists("relative-folder"));
}

// nginx announcing a checksum the body does not have: after the last retry
// nothing is left under the file's name, and the report says so.
TEST(ResinDownloadManagerNginxTest, WrongChecksumLeavesNoFile) {
  TAVO_REQUIRE_PEERS(test::NginxHttp::MissingReason());
  auto server = test::NginxHttp::Start(
      "location = /bad.bin { add_header X-Kest-Hash-Crc64ecma \"12345\"; }\n");
  ASSERT_TRUE(server) << "nginx did not start";
  ASSERT_TRUE(test::WriteStringToFile(server->root() + "/bad.bin",
                                      Pattern(1 << 20, 14)));
  test::ScopedTempDir dir;
  auto manager = ResinDownloadManager::GetInstance();
  manager->Init({dir.path() + "/record", dir.path() + "/resource"});
  ResinDownloadTaskRunnable::SetSleepForTesting([](int64_t) {});
  Recorder recorder;
  ResinTaskPtr task = manager->AddTask(
      {server->Url("/bad.bin"), "", "", DownloadType::kDefault, ""},
      recorder.Callback());
  ASSERT_TRUE(recorder.WaitForEnd());
  EXPECT_TRUE(manager->PauseAllAndWait(10000));
  ResinDownloadTaskRunnable::SetSleepForTesting(nullptr);
  EXPECT_EQ(Status::kFailed, recorder.statuses().back());
  EXPECT_EQ(6, Count(recorder.statuses(), Status::kStart));
  EXPECT_EQ(ResinDownloadTaskRunnable::kChecksumError, recorder.last_error());
  EXPECT_FALSE(fs::exists(dir.path() + "/resource/bad.bin"));
  EXPECT_EQ(0u, task->downloadSize);
}

// nginx stopped mid-body and back within the first wait: the retry
// resumes and the file completes whole.
TEST(ResinDownloadManagerNginxTest, ResumesAfterTheServerCameBack) {
  TAVO_REQUIRE_PEERS(test::NginxHttp::MissingReason());
  constexpr size_t kSize = 8 << 20;
  const std::string source = Pattern(kSize, 10);
  const std::string crc = std::to_string(
      lzma_crc64(reinterpret_cast<const uint8_t*>(source.data()), kSize, 0));
  auto server = test::NginxHttp::Start(
      "location = /big.bin {\n"
      "  if (-f $document_root/slow) { set $limit_rate 2m; }\n"
      "  add_header X-Kest-Hash-Crc64ecma \"" +
      crc + "\";\n}\n");
  ASSERT_TRUE(server) << "nginx did not start";
  ASSERT_TRUE(test::WriteStringToFile(server->root() + "/big.bin", source));
  ASSERT_TRUE(test::WriteStringToFile(server->root() + "/slow", ""));
  test::ScopedTempDir dir;
  auto manager = ResinDownloadManager::GetInstance();
  manager->Init({dir.path() + "/record", dir.path() + "/resource"});
  Recorder recorder;
  bool killed = false;
  std::thread killer;
  // The wait before the retry is where the server comes back, once it has
  // gone whole (the fixture is used from one thread at a time).
  bool restarted = false;
  ResinDownloadTaskRunnable::SetSleepForTesting([&](int64_t ms) {
    EXPECT_GT(ms, 4000);
    EXPECT_LE(ms, 5000);
    if (killer.joinable())
      killer.join();
    fs::remove(server->root() + "/slow");
    restarted = server->Restart();
  });
  ResinDownloadCallback callback = recorder.Callback();
  ResinTaskPtr task = manager->AddTask(
      {server->Url("/big.bin"), "", "", DownloadType::kDefault, ""},
      [&](const ResinTaskPtr& t, Status status, uint32_t size, uint32_t total,
          const std::string& error) {
        callback(t, status, size, total, error);
        // A few blocks in, the server goes away.
        if (status == Status::kProgress && size >= (2u << 20) && !killed) {
          killed = true;
          killer = std::thread([&] { server->Terminate(); });
        }
      });
  ASSERT_TRUE(recorder.WaitForEnd(60));
  if (killer.joinable())
    killer.join();
  EXPECT_TRUE(manager->PauseAllAndWait(10000));
  ResinDownloadTaskRunnable::SetSleepForTesting(nullptr);
  EXPECT_TRUE(restarted);
  EXPECT_EQ((std::vector<Status>{Status::kStart, Status::kConnected,
                                 Status::kProgress, Status::kWait,
                                 Status::kStart, Status::kConnected,
                                 Status::kProgress, Status::kComplete}),
            recorder.Folded());
  EXPECT_TRUE(source ==
              test::ReadFileToString(dir.path() + "/resource/big.bin"));
  const std::string log = server->WaitForAccessLog(" 206 range=\"bytes=");
  EXPECT_NE(std::string::npos, log.find(" 206 range=\"bytes=")) << log;
  EXPECT_NE(std::string::npos, log.find("if_match=\"\\x22")) << log;
}

}  // namespace
}  // namespace resin
