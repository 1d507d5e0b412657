#include "resin/resin_download_task_runnable.h"

#include <lzma.h>
#include <string.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "resin/network_connector.h"
#include "resin/resin_settings.h"
#include "resin/resin_utils.h"
#include "testing/http_fault_server.h"
#include "testing/nginx_http.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace resin {
namespace {

using Status = ResinDownloadTaskStatus;

struct Report {
  Status status;
  uint32_t download_size;
  uint32_t total_size;
  std::string text;
  bool operator==(const Report& o) const {
    return status == o.status && download_size == o.download_size &&
           total_size == o.total_size && text == o.text;
  }
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << static_cast<int>(r.status) << ", " << r.download_size
            << ", " << r.total_size << ", \"" << r.text << "\"}";
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (char& c : data)
    c = static_cast<char>(rng());
  return data;
}

// Like RandomBytes, eight bytes a step of a xorshift generator: fast
// enough for hundreds of megabytes under sanitizers.
std::string FastRandomBytes(size_t size, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::string data(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const uint64_t word = x * 0x2545F4914F6CDD1Dull;
    memcpy(&data[i], &word, 8);
  }
  return data;
}

std::string Crc64Text(const std::string& data) {
  return std::to_string(lzma_crc64(
      reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0));
}

// Runs one attempt of `task` to its end and returns its reports. The status
// callback applies each report to the task as the download manager does.
// The only owner of the runnable drops it inside the end callback; the
// attempt is over when the runnable is gone.
std::vector<Report> RunAttempt(
    const ResinTaskPtr& task,
    std::function<void(ResinDownloadTaskRunnable*, const Report&)> on_report =
        nullptr) {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Report> reports;
  bool ended = false;
  auto runnable = std::make_shared<ResinDownloadTaskRunnable>(task);
  std::weak_ptr<ResinDownloadTaskRunnable> weak = runnable;
  auto holder =
      std::make_shared<std::shared_ptr<ResinDownloadTaskRunnable>>(runnable);
  ResinDownloadTaskRunnable* raw = runnable.get();
  runnable->SetCallbacks(
      [&](const ResinTaskPtr& t, Status status, uint32_t size, uint32_t total,
          const std::string& text) {
        t->taskStatus = status;
        if (status == Status::kConnected) {
          t->totalSize = total;
        } else if (status == Status::kProgress || status == Status::kFailed ||
                   status == Status::kComplete) {
          t->downloadSize = size;
          t->totalSize = total;
        }
        Report report{status, size, total, text};
        if (on_report)
          on_report(raw, report);
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(report);
      },
      [&, holder](const ResinTaskPtr&, const std::string& id) {
        EXPECT_EQ(32u, id.size());
        holder->reset();  // the last owner goes, inside the callback
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        cond.notify_all();
      });
  runnable->Begin();
  runnable.reset();
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(
      cond.wait_for(lock, std::chrono::seconds(30), [&] { return ended; }));
  lock.unlock();
  for (int i = 0; i < 1000 && !weak.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(weak.expired());
  return reports;
}

std::vector<Status> Statuses(const std::vector<Report>& reports) {
  std::vector<Status> statuses;
  for (const Report& r : reports)
    statuses.push_back(r.status);
  return statuses;
}

class DownloadTaskFaultTest : public testing::Test {
 public:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(test::HttpFaultServer::MissingReason());
    server_ = test::HttpFaultServer::Start();
    ASSERT_TRUE(server_) << "the fault server did not start";
    source_ = RandomBytes(5000, 1);
    ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/obj.bin", source_));
  }

  ResinTaskPtr Task(const std::string& query = "") {
    auto task = std::make_shared<ResinDownloadTaskBean>();
    task->taskUrl = server_->Url("obj.bin", query);
    task->taskTargetPath = dir_.path() + "/out";
    task->taskTargetFileName = "obj.bin";
    return task;
  }

  // The task as a first attempt cut after 1000 bytes would leave it.
  ResinTaskPtr PartialTask(const std::string& query = "") {
    auto task = Task(query);
    NetworkConnectorApple probe(server_->Url("obj.bin"));
    probe.Connect(true);
    task->ETag = probe.GetResponseHeader("ETag");
    EXPECT_FALSE(task->ETag.empty());
    task->totalSize = 5000;
    task->downloadSize = 1000;
    std::filesystem::create_directories(task->taskTargetPath);
    EXPECT_TRUE(
        test::WriteStringToFile(task->PartFile(), source_.substr(0, 1000)));
    return task;
  }

  // The fault server's log line of the last request.
  std::string LastRequest() {
    std::vector<std::string> requests = server_->Requests();
    return requests.empty() ? std::string() : requests.back();
  }

  test::ScopedTempDir dir_;
  std::unique_ptr<test::HttpFaultServer> server_;
  std::string source_;
};

TEST_F(DownloadTaskFaultTest, ChecksumDecidesCompletion) {
  struct Case {
    const char* query;
    Report last;
  };
  const Case kCases[] = {
      {"", {Status::kComplete, 5000, 5000, ""}},
      {"crc_case=canon", {Status::kComplete, 5000, 5000, ""}},
      {"crc=off1",
       {Status::kFailed, 0, 5000, ResinDownloadTaskRunnable::kChecksumError}},
      {"corrupt=17",
       {Status::kFailed, 0, 5000, ResinDownloadTaskRunnable::kChecksumError}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    auto task = Task(c.query);
    std::vector<Report> reports = RunAttempt(task);
    EXPECT_EQ((std::vector<Status>{Status::kStart, Status::kConnected,
                                   Status::kProgress, c.last.status}),
              Statuses(reports));
    EXPECT_EQ(c.last, reports.back());
    // The announced checksum is kept with the task; a body that does not
    // match it is deleted, with its validators, and the file the first case
    // completed stays as it was.
    const bool complete = c.last.status == Status::kComplete;
    if (complete)
      EXPECT_EQ(Crc64Text(source_), task->hashCrc64ecma);
    EXPECT_EQ(complete, !task->ETag.empty());
    EXPECT_FALSE(std::filesystem::exists(task->PartFile()));
    EXPECT_EQ(source_, test::ReadFileToString(task->TargetFile()));
  }
}

TEST_F(DownloadTaskFaultTest, ResumesAPartialFileWithItsValidator) {
  auto task = PartialTask();
  const std::string etag = task->ETag;
  std::vector<Report> reports = RunAttempt(task);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ((Report{Status::kComplete, 5000, 5000, ""}), reports.back());
  const std::string request = LastRequest();
  EXPECT_NE(std::string::npos, request.find("\"range\": \"bytes=1000-\""))
      << request;
  EXPECT_NE(std::string::npos,
            request.find("\"if_match\": \"\\\"" +
                         etag.substr(1, etag.size() - 2) + "\\\"\""))
      << request;
  EXPECT_EQ(source_, test::ReadFileToString(task->TargetFile()));
}

TEST_F(DownloadTaskFaultTest, RefusedResumesKeepThePartialFile) {
  struct Case {
    const char* query;
    std::string error;
  };
  const Case kCases[] = {
      {"status=404", "Not Found"},
      {"status=503", "Service Unavailable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    auto task = PartialTask(c.query);
    std::vector<Report> reports = RunAttempt(task);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ((Report{Status::kFailed, 1000, 5000, c.error}), reports.back());
    EXPECT_EQ(source_.substr(0, 1000),
              test::ReadFileToString(task->PartFile()));
    EXPECT_FALSE(std::filesystem::exists(task->TargetFile()));
  }
}

TEST_F(DownloadTaskFaultTest, StartsOverWhenResumingCannotWork) {
  struct Case {
    const char* name;
    const char* query;
    // Prepares the task, the server's file and the one on disk.
    std::function<void(DownloadTaskFaultTest*, ResinTaskPtr*)> prepare;
    int requests;
    bool first_has_range;
  };
  const Case kCases[] = {
      // The object changed on the server: 412, then a fresh GET.
      {"changed", "",
       [](DownloadTaskFaultTest* t, ResinTaskPtr* task) {
         *task = t->PartialTask();
         t->source_ = RandomBytes(6000, 2);
         test::WriteStringToFile(t->server_->root() + "/obj.bin", t->source_);
       },
       2, true},
      // The server ignores Range and sends everything with 200.
      {"ignore range", "ignore_range=1",
       [](DownloadTaskFaultTest* t, ResinTaskPtr* task) {
         *task = t->PartialTask("ignore_range=1");
       },
       1, true},
      // The whole file is already there: fetched again from the start.
      {"complete on disk", "",
       [](DownloadTaskFaultTest* t, ResinTaskPtr* task) {
         *task = t->PartialTask();
         test::WriteStringToFile((*task)->PartFile(), t->source_);
       },
       1, false},
      // No validator: the bytes on disk may be another object's.
      {"no etag", "",
       [](DownloadTaskFaultTest* t, ResinTaskPtr* task) {
         *task = t->PartialTask();
         (*task)->ETag.clear();
         test::WriteStringToFile((*task)->PartFile(), std::string(1000, 'z'));
       },
       1, false},
      // A 206 that cannot be appended (another part of the object, or no
      // Content-Range) is discarded with the part on disk: asking the same
      // way again would only get it again.
      {"range elsewhere", "range_start=900",
       [](DownloadTaskFaultTest* t, ResinTaskPtr* task) {
         *task = t->PartialTask("range_start=900");
       },
       2, true},
      {"no content range", "no_content_range=1",
       [](DownloadTaskFaultTest* t, ResinTaskPtr* task) {
         *task = t->PartialTask("no_content_range=1");
       },
       2, true},
      // The rest of the object under another checksum than the part on disk
      // began with.
      {"other checksum", "",
       [](DownloadTaskFaultTest* t, ResinTaskPtr* task) {
         *task = t->PartialTask();
         (*task)->hashCrc64ecma = "12345";
       },
       2, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_->Requests().size();
    ResinTaskPtr task;
    c.prepare(this, &task);
    const size_t probes = server_->Requests().size() - before;
    std::vector<Report> reports = RunAttempt(task);
    ASSERT_FALSE(reports.empty());
    const uint32_t size = static_cast<uint32_t>(source_.size());
    EXPECT_EQ((Report{Status::kComplete, size, size, ""}), reports.back());
    EXPECT_EQ(source_, test::ReadFileToString(task->TargetFile()));
    std::vector<std::string> requests = server_->Requests();
    ASSERT_EQ(before + probes + c.requests, requests.size());
    EXPECT_EQ(c.first_has_range,
              requests[before + probes].find("bytes=") != std::string::npos);
    // A second request starts from 0.
    if (c.requests == 2)
      EXPECT_EQ(std::string::npos, requests.back().find("bytes="));
  }
}

// A resumed answer without a checksum keeps the one the body began with:
// a part on disk that is not the object's start fails the check.
TEST_F(DownloadTaskFaultTest, ResumedAnswerWithoutChecksumIsStillChecked) {
  auto task = PartialTask("no_crc=1");
  task->hashCrc64ecma = Crc64Text(source_);
  ASSERT_TRUE(
      test::WriteStringToFile(task->PartFile(), std::string(1000, 'z')));
  std::vector<Report> reports = RunAttempt(task);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ((Report{Status::kFailed, 0, 5000,
                    ResinDownloadTaskRunnable::kChecksumError}),
            reports.back());
  EXPECT_FALSE(std::filesystem::exists(task->TargetFile()));
}

TEST_F(DownloadTaskFaultTest, RangeNotSatisfiableStartsOver) {
  // The object shrank below the part on disk but kept its validator.
  auto task = PartialTask();
  source_ = source_.substr(0, 800);
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/obj.bin", source_));
  NetworkConnectorApple probe(server_->Url("obj.bin"));
  probe.Connect(true);
  task->ETag = probe.GetResponseHeader("ETag");
  std::vector<Report> reports = RunAttempt(task);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ((Report{Status::kComplete, 800, 800, ""}), reports.back());
  EXPECT_EQ(source_, test::ReadFileToString(task->TargetFile()));
}

TEST_F(DownloadTaskFaultTest, BodyLengthCases) {
  ASSERT_TRUE(
      test::WriteStringToFile(server_->root() + "/ten.bin", "0123456789"));
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/empty.bin", ""));
  struct Case {
    const char* name;
    const char* query;
    Report last;
    const char* file;  // the target file afterwards; null: not created
  };
  const Case kCases[] = {
      // Without a length, a body that ends cleanly (the chunked end, or the
      // connection's close) and matches its checksum is complete.
      {"ten.bin", "chunked=1", {Status::kComplete, 10, 10, ""}, "0123456789"},
      {"ten.bin",
       "close_delimited=1",
       {Status::kComplete, 10, 10, ""},
       "0123456789"},
      {"ten.bin",
       "chunked=1&corrupt=3",
       {Status::kFailed, 0, 10, ResinDownloadTaskRunnable::kChecksumError},
       nullptr},
      // A chunked body cut short did not end cleanly.
      {"ten.bin", "chunked=1&cut=4", {Status::kFailed, 4, 0, ""}, nullptr},
      {"empty.bin", "chunked=1", {Status::kComplete, 0, 0, ""}, ""},
      {"empty.bin", "", {Status::kComplete, 0, 0, ""}, ""},
      // A part of the body to a request for all of it is no body, with or
      // without a length.
      {"ten.bin",
       "partial=1",
       {Status::kFailed, 0, 10,
        "resin unexpected answer: HTTP 206 to a request for the whole file"},
       nullptr},
      {"empty.bin",
       "partial=1&close_delimited=1",
       {Status::kFailed, 0, 0,
        "resin unexpected answer: HTTP 206 to a request for the whole file"},
       nullptr},
      // Beyond the download limit (and what the 32-bit sizes describe).
      {"ten.bin",
       "huge_length=1",
       {Status::kFailed, 0, 0, "resin body larger than the download limit"},
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.query);
    auto task = Task();
    task->taskUrl = server_->Url(c.name, c.query);
    task->taskTargetFileName = c.name;
    std::filesystem::remove(task->TargetFile());
    std::vector<Report> reports = RunAttempt(task);
    ASSERT_FALSE(reports.empty());
    Report last = reports.back();
    // The text of a cut is libcurl's: only that there is one is checked.
    if (c.last.status == Status::kFailed && c.last.text.empty()) {
      EXPECT_NE("", last.text);
      last.text.clear();
    }
    EXPECT_EQ(c.last, last);
    EXPECT_EQ(c.file != nullptr, std::filesystem::exists(task->TargetFile()));
    if (c.file)
      EXPECT_EQ(c.file, test::ReadFileToString(task->TargetFile()));
  }
}

TEST_F(DownloadTaskFaultTest, CutBodyKeepsWhatArrivedForTheNextAttempt) {
  auto task = Task("cut=1500");
  std::vector<Report> reports = RunAttempt(task);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(Status::kFailed, reports.back().status);
  EXPECT_EQ(1500u, reports.back().download_size);
  EXPECT_NE("", reports.back().text);
  EXPECT_EQ(source_.substr(0, 1500), test::ReadFileToString(task->PartFile()));
  EXPECT_FALSE(std::filesystem::exists(task->TargetFile()));
  // The next attempt asks for the rest (without the fault: the side file
  // goes with the new URL).
  const std::string part = task->PartFile();
  task->taskUrl = server_->Url("obj.bin");
  std::filesystem::rename(part, task->PartFile());
  reports = RunAttempt(task);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ((Report{Status::kComplete, 5000, 5000, ""}), reports.back());
  EXPECT_NE(std::string::npos, LastRequest().find("bytes=1500-"));
  EXPECT_EQ(source_, test::ReadFileToString(task->TargetFile()));
}

// The server sent the headers and nothing since: a pause ends the attempt
// at once, not when the stall limit (shortened here so that a pause that
// waits for it fails soon) runs out.
TEST_F(DownloadTaskFaultTest, PauseEndsAStalledTransferAtOnce) {
  ResinSettings settings;
  settings.transfer.low_speed_seconds = 3;
  SetResinSettings(settings);
  using Clock = std::chrono::steady_clock;
  auto task = Task("stall_body=1");
  Clock::time_point paused, stopped;
  std::thread pauser;
  std::vector<Report> reports = RunAttempt(
      task, [&](ResinDownloadTaskRunnable* runnable, const Report& r) {
        if (r.status == Status::kConnected) {
          pauser = std::thread([weak = runnable->weak_from_this(), &paused] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            paused = Clock::now();
            if (auto r = weak.lock())
              r->Pause();
          });
        }
        if (r.status == Status::kStopped || r.status == Status::kFailed)
          stopped = Clock::now();
      });
  pauser.join();
  SetResinSettings(ResinSettings());
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ((Report{Status::kStopped, 0, 5000, ""}), reports.back());
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(stopped - paused);
  RecordProperty("pause_to_stopped_ms", std::to_string(latency.count()));
  EXPECT_LT(latency.count(), 200);
}

TEST_F(DownloadTaskFaultTest, UnreachableServerAndUnwritableTarget) {
  auto task = Task();
  task->taskUrl = "not a url";
  std::vector<Report> reports = RunAttempt(task);
  EXPECT_EQ((std::vector<Report>{
                {Status::kStart, 0, 0, ""},
                {Status::kFailed, 0, 0, "request url is invalid: not a url"}}),
            reports);

  // The target folder's place is taken by a file.
  task = Task();
  std::filesystem::remove_all(task->taskTargetPath);
  ASSERT_TRUE(test::WriteStringToFile(task->taskTargetPath, "file"));
  reports = RunAttempt(task);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ((Report{Status::kFailed, 0, 0,
                    "resin write file error: Not a directory (" +
                        task->LockFile() + ")"}),
            reports.back());
}

TEST_F(DownloadTaskFaultTest, RetriedAttemptWaitsOutItsInterval) {
  rtc::ScopedSimulatedClock clock(int64_t{1797097297000});
  std::vector<int64_t> sleeps;
  ResinDownloadTaskRunnable::SetSleepForTesting([&](int64_t ms) {
    sleeps.push_back(ms);
    clock.AdvanceMs(ms);
  });
  auto task = Task();
  task->retryInterval = 5000;
  task->lastRetryTime = clock.TimeMs() - 1000;
  std::vector<Report> reports = RunAttempt(task);
  EXPECT_EQ((std::vector<int64_t>{4000}), sleeps);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ((Report{Status::kWait, 0, 0, ""}), reports[0]);
  EXPECT_EQ(Status::kStart, reports[1].status);
  EXPECT_EQ(Status::kComplete, reports.back().status);

  // Once the interval has passed: Wait is still reported, without a sleep.
  sleeps.clear();
  reports = RunAttempt(task);
  EXPECT_TRUE(sleeps.empty());
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(Status::kWait, reports[0].status);
  ResinDownloadTaskRunnable::SetSleepForTesting(nullptr);
}

TEST_F(DownloadTaskFaultTest, RetryIntervalSleepsInRealTime) {
  auto task = Task();
  task->retryInterval = 500;
  task->lastRetryTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() -
                        100;
  const auto start = std::chrono::steady_clock::now();
  std::vector<Report> reports = RunAttempt(task);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(350));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(Status::kWait, reports[0].status);
}

class DownloadTaskNginxTest : public testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(test::NginxHttp::MissingReason());
  }
  ResinTaskPtr Task(const std::string& url) {
    auto task = std::make_shared<ResinDownloadTaskBean>();
    task->taskUrl = url;
    task->taskTargetPath = dir_.path() + "/out";
    task->taskTargetFileName = "file.bin";
    return task;
  }
  test::ScopedTempDir dir_;
};

TEST_F(DownloadTaskNginxTest, FreshDownloadReportsEveryBlock) {
  auto server = test::NginxHttp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  const std::string source = RandomBytes(1 << 20, 3);
  ASSERT_TRUE(test::WriteStringToFile(server->root() + "/mib.bin", source));
  auto task = Task(server->Url("/mib.bin"));
  std::vector<Report> reports = RunAttempt(task);
  EXPECT_EQ((std::vector<Report>{{Status::kStart, 0, 0, ""},
                                 {Status::kConnected, 0, 0, ""},
                                 {Status::kProgress, 524288, 1048576, ""},
                                 {Status::kProgress, 1048576, 1048576, ""},
                                 {Status::kComplete, 1048576, 1048576, ""}}),
            reports);
  EXPECT_EQ(source, test::ReadFileToString(task->TargetFile()));
  EXPECT_EQ('"', task->ETag.front());  // nginx's strong validator
}

TEST_F(DownloadTaskNginxTest, PauseBetweenBlocksStops) {
  auto server = test::NginxHttp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  ASSERT_TRUE(test::WriteStringToFile(server->root() + "/mib.bin",
                                      RandomBytes(1 << 20, 4)));
  auto task = Task(server->Url("/mib.bin"));
  std::vector<Report> reports = RunAttempt(
      task, [](ResinDownloadTaskRunnable* runnable, const Report& r) {
        if (r.status == Status::kProgress)
          runnable->Pause();
      });
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ((Report{Status::kStopped, 524288, 1048576, ""}), reports.back());
  EXPECT_EQ(524288u, std::filesystem::file_size(task->PartFile()));
  EXPECT_FALSE(std::filesystem::exists(task->TargetFile()));
}

TEST_F(DownloadTaskNginxTest, ResumesAfterTheServerWasKilledMidTransfer) {
  constexpr size_t kSize = 20 << 20;
  const std::string source = RandomBytes(kSize, 5);
  const std::string crc = Crc64Text(source);
  // Slow only while the flag file exists: the restarted server sends the
  // rest at full speed.
  auto server = test::NginxHttp::Start(
      "location = /status { stub_status; }\n"
      "location = /big.bin {\n"
      "  if (-f $document_root/slow) { set $limit_rate 4m; }\n"
      "  add_header X-Kest-Hash-Crc64ecma \"" +
      crc + "\";\n}\n");
  ASSERT_TRUE(server) << "nginx did not start";
  ASSERT_TRUE(test::WriteStringToFile(server->root() + "/big.bin", source));
  ASSERT_TRUE(test::WriteStringToFile(server->root() + "/slow", ""));

  auto task = Task(server->Url("/big.bin"));
  std::thread killer([&] {
    // Once the transfer runs (the status request itself is the other
    // connection), a few megabytes at the limited rate.
    for (int i = 0; i < 1000; ++i) {
      NetworkConnectorApple status(server->Url("/status"));
      status.Connect(true);
      char text[256] = {};
      status.Read(text, sizeof(text) - 1);
      if (strstr(text, "Writing: 2"))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    server->Terminate();
  });
  std::vector<Report> reports = RunAttempt(task);
  killer.join();
  ASSERT_FALSE(reports.empty());
  const Report cut = reports.back();
  RecordProperty("cut_bytes", std::to_string(cut.download_size));
  RecordProperty("cut_error", cut.text);
  EXPECT_EQ(Status::kFailed, cut.status);
  EXPECT_NE("", cut.text);
  EXPECT_GT(cut.download_size, 0u);
  EXPECT_LT(cut.download_size, kSize);
  EXPECT_EQ(cut.download_size, std::filesystem::file_size(task->PartFile()));
  EXPECT_FALSE(std::filesystem::exists(task->TargetFile()));
  EXPECT_EQ(cut.download_size, task->downloadSize);
  EXPECT_EQ(kSize, task->totalSize);
  EXPECT_FALSE(task->ETag.empty());
  EXPECT_EQ(crc, task->hashCrc64ecma);

  // The record written after the failure brings the task back in the next
  // run of the application.
  {
    ResinDownloadTaskManager records(dir_.path() + "/records");
    task->needSave = true;
    records.PutTask(task, true);
  }
  ResinDownloadTaskManager records(dir_.path() + "/records");
  std::vector<ResinTaskPtr> restored = records.GetTasks(0);
  ASSERT_EQ(1u, restored.size());
  EXPECT_EQ(ResinDownloadTaskManager::SerializeRecord(task),
            ResinDownloadTaskManager::SerializeRecord(restored[0]));
  task = restored[0];

  std::filesystem::remove(server->root() + "/slow");
  ASSERT_TRUE(server->Restart());
  reports = RunAttempt(task);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ((Report{Status::kComplete, kSize, kSize, ""}), reports.back());
  EXPECT_TRUE(source == test::ReadFileToString(task->TargetFile()));
  const std::string resumed =
      " 206 range=\"bytes=" + std::to_string(cut.download_size) +
      "-\" if_match=\"\\x22";
  const std::string log = server->WaitForAccessLog(resumed);
  EXPECT_NE(std::string::npos, log.find(resumed)) << log;
}

// 20 MB at 4 MB/s: the transfer reports as it goes, and a pause 1 s in
// takes effect within a second, keeping what arrived for a resumed attempt.
TEST_F(DownloadTaskNginxTest, ThrottledTransferStreamsAndPausesPromptly) {
  constexpr size_t kSize = 20 << 20;
  const std::string source = FastRandomBytes(kSize, 6);
  auto server = test::NginxHttp::Start(
      "location = /big.bin {\n"
      "  if (-f $document_root/slow) { set $limit_rate 4m; }\n}\n");
  ASSERT_TRUE(server) << "nginx did not start";
  ASSERT_TRUE(test::WriteStringToFile(server->root() + "/big.bin", source));
  ASSERT_TRUE(test::WriteStringToFile(server->root() + "/slow", ""));
  using Clock = std::chrono::steady_clock;

  {
    // Whole, to count its reports.
    auto task = Task(server->Url("/big.bin"));
    Clock::time_point start, connected;
    int progress = 0;
    std::vector<Report> reports =
        RunAttempt(task, [&](ResinDownloadTaskRunnable*, const Report& r) {
          if (r.status == Status::kStart)
            start = Clock::now();
          if (r.status == Status::kConnected)
            connected = Clock::now();
          if (r.status == Status::kProgress && r.download_size < kSize)
            ++progress;
        });
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ((Report{Status::kComplete, kSize, kSize, ""}), reports.back());
    EXPECT_LT(connected - start, std::chrono::seconds(1));
    EXPECT_GE(progress, 8);
    EXPECT_TRUE(source == test::ReadFileToString(task->TargetFile()));
  }

  auto task = Task(server->Url("/big.bin"));
  std::filesystem::remove(task->TargetFile());
  Clock::time_point paused;
  std::thread pauser;
  std::vector<Report> reports = RunAttempt(
      task, [&](ResinDownloadTaskRunnable* runnable, const Report& r) {
        if (r.status == Status::kConnected) {
          // Pauses from another thread, as a caller would: holding the
          // runnable, which may otherwise end and go while Pause returns.
          pauser = std::thread([weak = runnable->weak_from_this(), &paused] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            paused = Clock::now();
            if (auto r = weak.lock())
              r->Pause();
          });
        }
      });
  const auto stopped = Clock::now();
  pauser.join();
  ASSERT_FALSE(reports.empty());
  const Report last = reports.back();
  EXPECT_EQ(Status::kStopped, last.status);
  EXPECT_LT(stopped - paused, std::chrono::seconds(1));
  EXPECT_GT(last.download_size, 0u);
  EXPECT_LT(last.download_size, kSize);
  EXPECT_EQ(last.download_size, std::filesystem::file_size(task->PartFile()));

  // The next attempt asks for the rest, guarded by the validator.
  std::filesystem::remove(server->root() + "/slow");
  reports = RunAttempt(task);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ((Report{Status::kComplete, kSize, kSize, ""}), reports.back());
  EXPECT_TRUE(source == test::ReadFileToString(task->TargetFile()));
  const std::string resumed =
      " 206 range=\"bytes=" + std::to_string(last.download_size) +
      "-\" if_match=\"\\x22";
  const std::string log = server->WaitForAccessLog(resumed);
  EXPECT_NE(std::string::npos, log.find(resumed)) << log;
}

// AddressSanitizer and ThreadSanitizer both reserve and keep memory of
// their own, which neither an RSS figure nor an address-space limit allows
// for.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RESIN_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RESIN_UNDER_SANITIZER 1
#endif

// A /proc/self/status figure in KiB.
long ProcStatusKib(const char* key) {
  const std::string status = test::ReadFileToString("/proc/self/status");
  const size_t at = status.find(key);
  return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(key));
}

// 200 MB unthrottled on loopback: the connector never holds more than its
// bound, and the file arrives whole.
TEST_F(DownloadTaskNginxTest, LargeDownloadHoldsABoundedBuffer) {
  constexpr size_t kSize = 200u << 20;
  constexpr size_t kChunk = 1 << 20;
  // A sparse file with each mebibyte stamped with its index: cheap to make
  // and serve, yet a lost, doubled or misplaced block changes the checksum,
  // which the download checks against this one (liblzma's).
  auto chunk_at = [](uint64_t i) {
    std::string chunk(kChunk, '\0');
    memcpy(&chunk[0], &i, sizeof(i));
    return chunk;
  };
  uint64_t crc = 0;
  for (size_t i = 0; i < kSize / kChunk; ++i) {
    const std::string chunk = chunk_at(i);
    crc = lzma_crc64(reinterpret_cast<const uint8_t*>(chunk.data()),
                     chunk.size(), crc);
  }
  auto server = test::NginxHttp::Start(
      "location = /huge.bin { add_header X-Kest-Hash-Crc64ecma \"" +
      std::to_string(crc) + "\"; }\n");
  ASSERT_TRUE(server) << "nginx did not start";
  {
    std::ofstream out(server->root() + "/huge.bin", std::ios::binary);
    for (uint64_t i = 0; i < kSize / kChunk; ++i) {
      out.seekp(static_cast<std::streamoff>(i * kChunk));
      out.write(reinterpret_cast<const char*>(&i), sizeof(i));
    }
    out.seekp(kSize - 1);
    out.put('\0');
    ASSERT_TRUE(out.good());
  }
  auto task = Task(server->Url("/huge.bin"));
  NetworkConnectorApple::ResetPeakBufferedBytesForTesting();
  // Peak RSS from here on.
  test::WriteStringToFile("/proc/self/clear_refs", "5");
  const long rss_before = ProcStatusKib("VmRSS:");
  std::vector<Report> reports = RunAttempt(task);
  const long peak = ProcStatusKib("VmHWM:");
  ASSERT_FALSE(reports.empty());
  // Complete: whole, and the checksum matched.
  EXPECT_EQ((Report{Status::kComplete, kSize, kSize, ""}), reports.back());
  EXPECT_EQ(std::to_string(crc), task->hashCrc64ecma);
  EXPECT_LE(NetworkConnectorApple::PeakBufferedBytesForTesting(),
            NetworkConnectorApple::kMaxBufferedBytes);
  RecordProperty(
      "peak_buffered_bytes",
      std::to_string(NetworkConnectorApple::PeakBufferedBytesForTesting()));
  RecordProperty("peak_rss_growth_kib", std::to_string(peak - rss_before));
#if !defined(RESIN_UNDER_SANITIZER)
  // Sanitizers keep freed blocks in quarantine: only the plain build says
  // what the transfer holds.
  EXPECT_LT(peak - rss_before, 50 * 1024);
#endif
}

#if !defined(RESIN_UNDER_SANITIZER)
// A Content-Length of 1 GiB with 10 bytes sent, in a child process under a
// 600 MB address-space limit (sanitizers reserve far more than that): the
// announcement is never allocated.
TEST_F(DownloadTaskFaultTest, HugeAnnouncementFitsASmallAddressSpace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(
      test::WriteStringToFile(server_->root() + "/ten.bin", "0123456789"));
  const std::string url = server_->Url("ten.bin", "gib_length=1");
  auto child = [&] {
    struct rlimit limit = {600000ul * 1024, 600000ul * 1024};
    setrlimit(RLIMIT_AS, &limit);
    auto task = Task();
    task->taskUrl = url;
    std::vector<Report> reports = RunAttempt(task);
    const bool failed = !reports.empty() &&
                        reports.back().status == Status::kFailed &&
                        reports.back().download_size == 10;
    fprintf(stderr, "%s\n", failed ? "failed as it should" : "wrong");
    _exit(failed ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "failed as it should");
}
#endif

}  // namespace
}  // namespace resin
