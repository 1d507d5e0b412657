/*
 * Drives the shared downloader end to end against two local servers, nginx with TLS and a
 * fault-injecting server for plain http, and checks the outcome, the file on disk and, for the
 * cache rules, how many requests were made. RunOperation turns the asynchronous completion into a
 * plain Outcome that a test can compare. Each fixture changes a setting that lives outside it, the
 * TLS CA file or the switch that keeps plain http, and undoes it in TearDown, so tests of the two
 * fixtures must not overlap in one process.
 */
#include "api/effects/marlo_file_downloader.h"

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/effects/marlo_media_class.h"
#include "gtest/gtest.h"
#include "platform/foundation/curl_setup.h"
#include "testing/http_fault_server.h"
#include "testing/nginx_http.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Op = MarloDownloadOperation;

// What the completion saw, copied out because the operation may change afterwards. If no
// completion arrives in time the defaults come back, with response_type still -1.
struct Outcome {
  bool success = false;
  bool has_error = false;
  int64_t code = 0;
  int64_t response_type = -1;
  bool streamed = false;
};

// Runs `op` through the shared downloader and waits for its outcome.
Outcome RunOperation(const std::shared_ptr<Op>& op) {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  Outcome outcome;
  // Set before addOperation, since the completion may run on another thread as soon as the
  // operation is queued.
  op->completion = [&](bool success, Op* o, const MarloError* error) {
    std::lock_guard<std::mutex> lock(mutex);
    outcome.success = success;
    outcome.has_error = error != nullptr;
    outcome.code = error ? error->code : 0;
    outcome.response_type = o->responseType();
    outcome.streamed = o->isOutputStream();
    done = true;
    // Notified with the lock held, so the waiter cannot return and destroy the condition variable
    // while notify_all is still using it.
    cond.notify_all();
  };
  MarloFileDownloader::sharedInstance().addOperation(op);
  std::unique_lock<std::mutex> lock(mutex);
  // EXPECT rather than ASSERT, because an ASSERT needs a function that returns void. The predicate
  // also covers a completion that ran before the wait began.
  EXPECT_TRUE(
      cond.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
  // The outcome ran under the operation's lock; let it return.
  lock.unlock();
  // Up to 200 polls 5 ms apart, about one second. An operation still unfinished after that is not
  // reported as a failure here.
  for (int i = 0; i < 200 && !op->isFinished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return outcome;
}

// Repeatable test data in which neighbouring 4096-byte blocks differ, so a lost or swapped block
// shows up in a comparison. Byte 0 is 0, while byte 4096 is 4096 * 131 + 1, which is 1 once cut to
// eight bits. The pattern repeats after 1 MiB.
std::string Bytes(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>(i * 131 + i / 4096);
  return data;
}

// Moves both the access and the modification time back by `hours`. A failed ASSERT leaves this
// helper but does not stop the calling test.
void SetAgeHours(const std::string& path, int hours) {
  const time_t when = time(nullptr) - hours * 3600;
  struct utimbuf times = {when, when};
  ASSERT_EQ(0, utime(path.c_str(), &times));
}

TEST(MarloFileDownloaderTest, NormalizesOnlyTheScheme) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"http://h/p", "https://h/p"},
      {"//host/p", "https://host/p"},
      {"HTTP://h/p", "https://h/p"},
      {"hTtP://h/p", "https://h/p"},
      {"https://h/p?next=http://x/y", "https://h/p?next=http://x/y"},
      {"http://h/p?next=http://x/y", "https://h/p?next=http://x/y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, Op::NormalizeUrl(c.in));
  }
  // The cache path is the URL's as given.
  auto op = Op::operationWithURL("http://h/p", std::nullopt, {});
  EXPECT_EQ(Op::fileCachePathWithURL("http://h/p", ""), op->filePath);
  // A path derived from the upgraded URL would be the same for both spellings, and this check
  // would fail.
  EXPECT_NE(Op::fileCachePathWithURL("https://h/p", ""), op->filePath);
  EXPECT_NE(std::string::npos,
            op->filePath.find("MarloCache/FileDownloadCache/"));
}

class MarloFileDownloaderTlsTest : public testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(test::NginxHttp::MissingReason() +
                       test::MissingProgramsReason({"openssl"}));
    // The fixed "fresh" reply carries no Last-Modified header, which CacheRules depends on. The 8k
    // rate slows slow.bin to 8 KiB a second for the timer test.
    server_ = test::NginxHttp::Start(
        "location = /nolm { return 200 \"fresh\"; }\n"
        "location = /slow.bin { limit_rate 8k; }\n",
        /*tls=*/true);
    ASSERT_TRUE(server_) << "nginx with TLS did not start";
    platform::SetTlsCaFile(server_->ca_file());
  }
  void TearDown() override { platform::SetTlsCaFile(""); }
  std::shared_ptr<Op> Make(const std::string& path, const std::string& file) {
    auto op = Op::operationWithURL(server_->Url(path), file, {});
    // With cacheType 0 a recent local file does not replace the transfer. Tests that put an
    // "earlier" file in place need this, or they would succeed without reaching the server.
    op->cacheType = 0;
    return op;
  }
  // Counts log lines, one per request. nginx writes the line when a request ends, so a caller has
  // to wait for the entry before comparing counts.
  int Requests() {
    const std::string log = server_->AccessLog();
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  test::ScopedTempDir dir_;
  std::unique_ptr<test::NginxHttp> server_;
};

TEST_F(MarloFileDownloaderTlsTest, CacheRules) {
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/a.bin", "new"));
  const std::string file = dir_.path() + "/c/a.bin";
  fs::create_directories(dir_.path() + "/c");
  // Brackets the age limit of cacheType 1: a copy 47 hours old is used without a request, one 49
  // hours old is fetched again. The 47-hour pass must come first, while the log holds no a.bin
  // entry that could end the later wait early.
  for (int hours : {47, 49}) {
    SCOPED_TRACE(hours);
    ASSERT_TRUE(test::WriteStringToFile(file, "old"));
    SetAgeHours(file, hours);
    auto op = Make("/a.bin", file);
    op->cacheType = 1;
    const int before = Requests();
    const Outcome o = RunOperation(op);
    EXPECT_TRUE(o.success);
    // For 47 hours no entry is expected, so the short wait just gives a stray request time to
    // appear. For 49 hours the entry must arrive, hence the longer limit.
    server_->WaitForAccessLog("a.bin", hours == 47 ? 300 : 5000);
    EXPECT_EQ(hours == 47 ? before : before + 1, Requests());
    EXPECT_EQ(hours == 47 ? "old" : "new", test::ReadFileToString(file));
  }
  // No Last-Modified: the local copy is current.
  auto op = Make("/nolm", file);
  // The file still holds "new" from the 49-hour pass. Had the reply been saved, it would now read
  // "fresh".
  op->cacheType = 2;
  const Outcome o = RunOperation(op);
  EXPECT_TRUE(o.success);
  EXPECT_EQ(Op::kLocalCurrent, o.response_type);
  EXPECT_EQ("new", test::ReadFileToString(file));
}

TEST_F(MarloFileDownloaderTlsTest, SmallBodiesStayInMemoryLargeOnesStream) {
  // One byte over the limit: the first kMemoryLimit bytes form the largest body kept in memory,
  // and the full string is the smallest one that streams.
  const std::string big = Bytes(Op::kMemoryLimit + 1);
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/limit.bin",
                                      big.substr(0, Op::kMemoryLimit)));
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/over.bin", big));
  for (const char* name : {"limit.bin", "over.bin"}) {
    SCOPED_TRACE(name);
    const std::string file = dir_.path() + "/" + name;
    const Outcome o = RunOperation(Make(std::string("/") + name, file));
    EXPECT_TRUE(o.success);
    EXPECT_EQ(Op::kSaved, o.response_type);
    EXPECT_EQ(std::string(name) == "over.bin", o.streamed);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies.
    EXPECT_TRUE(test::ReadFileToString(server_->root() + "/" + name) ==
                test::ReadFileToString(file));
  }
  // Four operations on one file at once: each has its own temporary file.
  std::vector<std::thread> threads;
  std::vector<Outcome> outcomes(4);
  const std::string shared = dir_.path() + "/shared.bin";
  // `i` is captured by value because the loop goes on changing it. Each thread writes its own
  // element of a vector that is not resized, so no lock is needed, and the results are read after
  // the joins.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back(
        [&, i] { outcomes[i] = RunOperation(Make("/over.bin", shared)); });
  for (auto& t : threads)
    t.join();
  for (const Outcome& o : outcomes)
    EXPECT_TRUE(o.success);
  EXPECT_TRUE(big == test::ReadFileToString(shared));
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(std::string::npos, e.path().string().find(".temp")) << e.path();

  // Saved files and the folders made for them are the user's alone.
  const mode_t old_umask = umask(0);
  for (const char* name : {"limit.bin", "over.bin"}) {
    // This folder does not exist yet, so the downloader has to make it. The two names cover both
    // the in-memory and the streamed way of saving.
    const std::string made = dir_.path() + "/made_" + name;
    const std::string file = made + "/" + name;
    EXPECT_TRUE(RunOperation(Make(std::string("/") + name, file)).success);
    struct stat st;
    ASSERT_EQ(0, stat(made.c_str(), &st)) << made;
    EXPECT_EQ(0700u, st.st_mode & 0777) << made;
    ASSERT_EQ(0, stat(file.c_str(), &st)) << file;
    EXPECT_EQ(0600u, st.st_mode & 0777) << file;
  }
  umask(old_umask);
}

// A response in time is not cut off by the timer, though its body takes
// longer than the time-out.
TEST_F(MarloFileDownloaderTlsTest, ResponseTimerAfterTheResponseDoesNothing) {
  // 24 KiB at 8 KiB a second takes about 3 seconds, well past the timeOut of 1 set below.
  const std::string body = Bytes(24 << 10);
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/slow.bin", body));
  auto op = Make("/slow.bin", dir_.path() + "/slow.bin");
  op->timeOut = 1;
  const Outcome o = RunOperation(op);
  EXPECT_TRUE(o.success) << o.code;
  EXPECT_TRUE(body == test::ReadFileToString(dir_.path() + "/slow.bin"));
}

TEST_F(MarloFileDownloaderTlsTest, FailuresKeepTheEarlierFile) {
  const std::string file = dir_.path() + "/keep.bin";
  ASSERT_TRUE(test::WriteStringToFile(file, "earlier"));
  // 404: reported failed without an error; the file stays.
  Outcome o = RunOperation(Make("/missing.bin", file));
  EXPECT_FALSE(o.success);
  EXPECT_FALSE(o.has_error);
  EXPECT_EQ(Op::kFailed, o.response_type);
  EXPECT_EQ("earlier", test::ReadFileToString(file));
  // No path: 1001, nothing sent.
  auto op = Make("/nolm", "");
  // Cleared on the finished operation, so the downloader meets an empty path whatever the factory
  // made of "".
  op->filePath.clear();
  o = RunOperation(op);
  EXPECT_FALSE(o.success);
  EXPECT_EQ(Op::kCannotSend, o.code);
  // A save that cannot land (a folder in the file's place) fails.
  fs::create_directories(dir_.path() + "/dir.bin/x");
  // The folder holds a subfolder, so a file can neither be renamed over it nor take its place
  // after a simple remove.
  o = RunOperation(Make("/nolm", dir_.path() + "/dir.bin"));
  EXPECT_FALSE(o.success);
}

// Plain-http peers, reached with the upgrade to https switched off.
class MarloFileDownloaderFaultTest : public testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(test::HttpFaultServer::MissingReason());
    server_ = test::HttpFaultServer::Start();
    ASSERT_TRUE(server_) << "the fault server did not start";
    // Otherwise the http URLs of this fixture would be upgraded to https, which this server does
    // not speak.
    Op::SetKeepPlainHttpForTesting(true);
  }
  void TearDown() override { Op::SetKeepPlainHttpForTesting(false); }
  // Without the checksum header, which this downloader never reads: the
  // server's pure-Python checksum of a large body costs seconds.
  std::string Url(const std::string& name, const std::string& query) {
    // An empty query becomes "no_crc=1", and "chunked=1" becomes "chunked=1&no_crc=1".
    return server_->Url(name, query.empty() ? "no_crc=1" : query + "&no_crc=1");
  }
  test::ScopedTempDir dir_;
  std::unique_ptr<test::HttpFaultServer> server_;
};

TEST_F(MarloFileDownloaderFaultTest, UnknownLengthMovesToAFileAtTheLimit) {
  // A chunked reply announces no length, so the move to a file can be decided only while the body
  // arrives. The second size passes the limit by 4096 bytes.
  for (size_t size : {size_t{1} << 20, size_t(Op::kMemoryLimit) + 4096}) {
    SCOPED_TRACE(size);
    const std::string body = Bytes(size);
    ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/u.bin", body));
    const std::string file = dir_.path() + "/u.bin";
    auto op = Op::operationWithURL(Url("u.bin", "chunked=1"), file, {});
    // The second pass reuses the file name, so the copy saved by the first must not be taken for
    // the answer.
    op->cacheType = 0;
    const Outcome o = RunOperation(op);
    EXPECT_TRUE(o.success);
    EXPECT_EQ(size > size_t(Op::kMemoryLimit), o.streamed);
    EXPECT_TRUE(body == test::ReadFileToString(file));
  }
}

// The media helper's download: no URL ends at once; otherwise the shared
// downloader runs it, a fresh local copy standing in for the transfer.
TEST_F(MarloFileDownloaderFaultTest, MediaClassForwardsWithTheCacheRule) {
  // Collects completions in order of arrival. The blocks capture `this`, so the object must
  // outlive the downloads it is given to.
  struct Done {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> outcomes;
    MarloDownloadOperation::Completion Block() {
      return [this](bool ok, Op* op, const MarloError* error) {
        std::lock_guard<std::mutex> lock(mutex);
        outcomes.push_back(std::string(ok ? "ok" : "failed") +
                           (op ? "" : " no-op") + (error ? " error" : ""));
        cond.notify_all();
      };
    }
    // Waits for the nth completion of the whole test, counted from 1. A wait that runs out returns
    // "timeout", which fails the caller's comparison.
    std::string Wait(size_t n) {
      std::unique_lock<std::mutex> lock(mutex);
      cond.wait_for(lock, std::chrono::seconds(30),
                    [&] { return outcomes.size() >= n; });
      return outcomes.size() >= n ? outcomes[n - 1] : "timeout";
    }
  } done;
  const std::string file = dir_.path() + "/m.bin";
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>("")})
    EXPECT_EQ(nullptr, MarloMediaClass::downloadWithURLString(
                           none, file, nullptr, done.Block()));
  // Both calls, with no URL and with an empty one, have completed with a null operation and no
  // error.
  EXPECT_EQ("failed no-op", done.Wait(2));

  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/m.bin", "remote"));
  const std::string url = Url("m.bin", "");
  auto op =
      MarloMediaClass::downloadWithURLString(url, file, nullptr, done.Block());
  ASSERT_TRUE(op);
  EXPECT_EQ(1, op->cacheType);
  EXPECT_EQ("ok", done.Wait(3));
  EXPECT_EQ("remote", test::ReadFileToString(file));
  EXPECT_EQ(1u, server_->Requests().size());
  // Now the copy is fresh: used as it is, nothing asked.
  ASSERT_TRUE(
      MarloMediaClass::downloadWithURLString(url, file, nullptr, done.Block()));
  EXPECT_EQ("ok", done.Wait(4));
  EXPECT_EQ(1u, server_->Requests().size());
}

TEST_F(MarloFileDownloaderFaultTest, TimeOuts) {
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/t.bin", "data"));
  const std::string file = dir_.path() + "/t.bin";
  ASSERT_TRUE(test::WriteStringToFile(file, "earlier"));
  // No response: 1002, the earlier file kept.
  auto op = Op::operationWithURL(Url("t.bin", "stall=1"), file, {});
  // The "earlier" file was written a moment ago, so a cache rule that accepts recent copies would
  // skip the stalled request.
  op->cacheType = 0;
  op->timeOut = 1;
  Outcome o = RunOperation(op);
  EXPECT_FALSE(o.success);
  EXPECT_EQ(Op::kNoResponse, o.code);
  EXPECT_EQ(Op::kTimedOut, o.response_type);
  EXPECT_EQ("earlier", test::ReadFileToString(file));
}

// The whole transfer is bounded: a body or an announced length past
// maxBytes, or a transfer past totalTimeOut however steadily it trickles,
// fails with the limit's code and keeps the earlier file.
TEST_F(MarloFileDownloaderFaultTest, WholeTransferIsBounded) {
  ASSERT_TRUE(
      test::WriteStringToFile(server_->root() + "/big.bin", Bytes(3 << 19)));
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/t.bin", "data"));
  // big.bin has 3 << 19 = 1,572,864 bytes against a limit of 1 << 20 = 1,048,576. Sent chunked, it
  // can be caught only by counting received bytes; sent with its length, it can be refused from
  // the header.
  const struct {
    const char* name;
    const char* query;
    int64_t max_bytes;
    int64_t total_seconds;
    int64_t code;
  } kCases[] = {
      {"big.bin", "chunked=1", 1 << 20, Op::kTotalTimeOutSeconds,
       Op::kTooLarge},
      {"big.bin", "", 1 << 20, Op::kTotalTimeOutSeconds, Op::kTooLarge},
      // 5,000,000,000 bytes announced: refused before the body.
      {"t.bin", "huge_length=1", Op::kMaxDownloadBytes,
       Op::kTotalTimeOutSeconds, Op::kTooLarge},
      // A byte every 3 s never trips the idle limit.
      {"t.bin", "slow=1", Op::kMaxDownloadBytes, 1, Op::kTooLong},
  };
  const std::string file = dir_.path() + "/out.bin";
  // Written once for all cases, so damage done by one of them is also seen by those after it.
  ASSERT_TRUE(test::WriteStringToFile(file, "earlier"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.name << "?" << c.query);
    auto op = Op::operationWithURL(Url(c.name, c.query), file, {});
    op->cacheType = 0;
    op->maxBytes = c.max_bytes;
    op->totalTimeOut = c.total_seconds;
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = RunOperation(op);
    EXPECT_FALSE(o.success);
    EXPECT_EQ(c.code, o.code);
    // Well under the 30 seconds RunOperation would wait, so the failure has to come from the limit
    // being tested.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(10));
    EXPECT_EQ("earlier", test::ReadFileToString(file));
  }
}

}  // namespace
