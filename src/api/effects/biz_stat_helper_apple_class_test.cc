/*
 * Runs the uploader against a local Python collector that logs each post as one line of JSON, and
 * checks what arrives and which events are sent again. Most tests send through their own instance,
 * stats_, then poll the log with Posts and the cache with Settle, since uploads finish on another
 * thread. Files written into the shared temporary directory change how the collector answers. The
 * host and the default sink are process-wide, so the fixture sets them up and clears them around
 * each test. The last test needs no server and checks compression alone.
 */
#include "api/effects/biz_stat_helper_apple_class.h"

#include <lz4.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/biz_stat_helper.h"
#include "platform/foundation/device_info.h"
#include "rapidjson/document.h"
#include "testing/peer_check.h"
#include "testing/python_peer.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

// The statistics host of test/servers/stat_collector.py.
class StatHostTest : public testing::Test {
 protected:
  // The order matters: the collector picks its port and reports it, and only then can the host be
  // set.
  void SetUp() override {
    // PythonPeer runs the system's interpreter, which python3-lz4 serves.
    int code = -1;
    // Probes the same interpreter the collector needs, so a missing module is reported as a
    // missing peer and not as a failed start.
    test::RunProgram({"/usr/bin/python3", "-c", "import lz4.block"}, &code);
    TAVO_REQUIRE_PEERS(code == 0 ? "" : "python3-lz4 is missing");
    ASSERT_TRUE(peer_.Start({TAVO_STAT_COLLECTOR, "--root=" + dir_.path(),
                             "--log=" + dir_.path() + "/posts.log"}));
    const std::string line = peer_.ReadLine(15000);
    // rfind with position 0 only tests for a prefix; from a line "READY 8123", substr(6) below
    // yields "8123".
    ASSERT_EQ(0u, line.rfind("READY ", 0)) << line;
    BizStatHelperAppleClass::SetHost("http://127.0.0.1:" + line.substr(6));
    // A fresh instance starts with an empty cache, so no event from an earlier test joins this
    // one's posts.
    stats_ = std::make_shared<BizStatHelperAppleClass>();
  }
  // Clearing the host also puts the recording sink back, so later tests in the process do not post
  // to a stopped server.
  void TearDown() override {
    BizStatHelperAppleClass::SetHost("");
    peer_.Stop();
  }
  // The posts so far, parsed; waits until there are `count`.
  std::vector<rapidjson::Document> Posts(size_t count) {
    // Polls up to 1000 times, 10 ms apart, so about ten seconds. On timeout it returns what it
    // has, which is why callers check the size before indexing.
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) {
      lines.clear();
      const std::string log =
          test::ReadFileToString(dir_.path() + "/posts.log");
      size_t start = 0, end;
      // Counts only lines ended by a newline, so a record still being written is never parsed.
      while ((end = log.find('\n', start)) != std::string::npos) {
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
      }
      if (lines.size() >= count)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<rapidjson::Document> posts(lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
      posts[i].Parse(lines[i].c_str());
    return posts;
  }
  // The "event" of each log in a post's group.
  static std::vector<std::string> Events(const rapidjson::Document& post) {
    std::vector<std::string> events;
    const auto& logs = post["group"]["__logs__"];
    for (const auto& log : logs.GetArray())
      events.push_back(log["event"].GetString());
    // Sorted so that comparisons do not depend on the order within the group.
    std::sort(events.begin(), events.end());
    return events;
  }
  // Waits until no event is in flight.
  void Settle() {
    // A post can be in the log before its answer has reached OnPosted, so Posts alone does not
    // show the final status. Gives up silently after about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      bool sending = false;
      for (const auto& [key, status] : stats_->StatusesForTesting())
        sending |= status == BizStatHelperAppleClass::kSending;
      if (!sending)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Declared first and so destroyed last: the collector's directory outlives the collector.
  test::ScopedTempDir dir_;
  test::PythonPeer peer_;
  std::shared_ptr<BizStatHelperAppleClass> stats_;
};

TEST_F(StatHostTest, PostCarriesTheGroupWithItsTags) {
  stats_->statWithEvent("ev", "a=1&b=2", false);
  // The debug flag only selects the other path; both events go to the same host.
  stats_->statWithEvent("dbg", "x=1", true);
  std::vector<rapidjson::Document> posts = Posts(2);
  ASSERT_EQ(2u, posts.size());
  // The two groups go out on their own uploads, in either order.
  for (const auto& post : posts)
    ASSERT_TRUE(post.IsObject() && post.HasMember("path"));
  // Puts the posts in path order: "/logstores/https_log" sorts before
  // "/logstores/testing_https_log".
  if (std::string(posts[0]["path"].GetString()) > posts[1]["path"].GetString())
    posts[0].Swap(posts[1]);
  const rapidjson::Document& p = posts[0];
  EXPECT_STREQ("/logstores/https_log/track", p["path"].GetString());
  EXPECT_STREQ("/logstores/testing_https_log/track",
               posts[1]["path"].GetString());
  EXPECT_STREQ("0.6.0", p["apiversion"].GetString());
  EXPECT_STREQ("lz4", p["compresstype"].GetString());
  ASSERT_TRUE(p["group"].IsObject()) << "the body did not decode";
  const auto& g = p["group"];
  EXPECT_STREQ("topic", g["__topic__"].GetString());
  EXPECT_STREQ("source", g["__source__"].GetString());
  ASSERT_EQ(1u, g["__logs__"].Size());
  EXPECT_STREQ("ev", g["__logs__"][0]["event"].GetString());
  EXPECT_STREQ("a=1&b=2", g["__logs__"][0]["args"].GetString());
  // Present-day milliseconds since the epoch have 13 digits.
  EXPECT_EQ(13u, g["__logs__"][0]["stm"].GetStringLength());
  const auto& tags = g["__tags__"];
  // Must match the number of Put calls in Tags(); a new tag changes this count.
  EXPECT_EQ(11u, tags.MemberCount());
  EXPECT_STREQ("Linux", tags["os"].GetString());
  EXPECT_STREQ("2.4.0-kavi-full", tags["sdkv"].GetString());
  EXPECT_STREQ("v1.0", tags["logv"].GetString());
  EXPECT_STREQ("1", tags["per"].GetString());
  EXPECT_EQ(platform::UIDeviceModelName(), tags["mo"].GetString());
  EXPECT_EQ(platform::UIDeviceMakerName(), tags["br"].GetString());
  EXPECT_EQ(stats_->sessionID(), tags["sid"].GetString());
  const std::string uid = tags["uid"].GetString();
  EXPECT_EQ(32u, uid.size());
  EXPECT_EQ(std::string::npos, uid.find_first_not_of("0123456789ABCDEF"));
  EXPECT_EQ(BizStatHelperAppleClass::getUUID(), uid);
  // The raw size is the JSON's length: the decoder needed exactly it.
  EXPECT_GT(std::stoul(p["rawsize"].GetString()), 0u);
}

// Failed posts travel with the next event; delivered events are dropped at
// the next scan; a refusal (4xx/5xx) is not a delivery.
TEST_F(StatHostTest, DeliveryState) {
  // While this file exists the collector answers with the status written in it.
  ASSERT_TRUE(test::WriteStringToFile(dir_.path() + "/status", "503"));
  stats_->statWithEvent("e1", "x", false);
  Posts(1);
  // Without this wait e1 could still be kSending when e2 is scanned, and would be left out of the
  // second post.
  Settle();
  std::remove((dir_.path() + "/status").c_str());
  stats_->statWithEvent("e2", "x", false);
  Posts(2);
  // Here the wait lets e1 and e2 become kSent, so the scan for e3 erases them instead of skipping
  // them as in flight.
  Settle();
  stats_->statWithEvent("e3", "x", false);
  std::vector<rapidjson::Document> posts = Posts(3);
  ASSERT_EQ(3u, posts.size());
  EXPECT_EQ((std::vector<std::string>{"e1"}), Events(posts[0]));
  // The refused e1 went from kSendFailed back to kSending and shares a group with e2.
  EXPECT_EQ((std::vector<std::string>{"e1", "e2"}), Events(posts[1]));
  EXPECT_EQ((std::vector<std::string>{"e3"}), Events(posts[2]));
}

// A stalled host holds no caller, and what is in flight is not sent twice.
TEST_F(StatHostTest, StalledHostBlocksNobody) {
  // The collector still logs a post while this file exists but holds back the answer, so e1 stays
  // in flight.
  ASSERT_TRUE(test::WriteStringToFile(dir_.path() + "/stall", ""));
  const auto start = std::chrono::steady_clock::now();
  stats_->statWithEvent("e1", "x", false);
  Posts(1);
  stats_->statWithEvent("e2", "x", false);
  // The limit also covers the wait for the first post to be logged, not just the two calls.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  std::vector<rapidjson::Document> posts = Posts(2);
  ASSERT_EQ(2u, posts.size());
  // The scan for e2 passed over e1, which was still kSending.
  EXPECT_EQ((std::vector<std::string>{"e2"}), Events(posts[1]));
}

TEST_F(StatHostTest, SameNameInOneMillisecondIsOneEvent) {
  // With the clock standing still both calls get the same stamp, and therefore the same cache key.
  rtc::ScopedSimulatedClock clock(1700000000000);
  stats_->statWithEvent("x", "1", false);
  stats_->statWithEvent("x", "2", false);
  EXPECT_EQ(1u, stats_->StatusesForTesting().size());
}

// An engine's helper posts through the uploader while a host is set and
// records locally otherwise, whenever the engine was made.
TEST_F(StatHostTest, HostMakesTheUploaderTheEnginesSink) {
  // Made without a sink of its own, so it follows the process default. Its events go through
  // shared(), not through stats_.
  marlo::SharedRef<marlo::BizStatHelper> helper =
      marlo::BizStatHelperApple::Create();
  auto& recorder = *marlo::RecordingBizStatSink::Shared();
  // The recorder is shared by the process and may hold events from earlier tests.
  recorder.ClearRecords();
  helper->stat("wired", "k=1", false);
  std::vector<rapidjson::Document> posts = Posts(1);
  ASSERT_EQ(1u, posts.size());
  EXPECT_EQ((std::vector<std::string>{"wired"}), Events(posts[0]));
  EXPECT_TRUE(recorder.Records().empty());

  // Switches the sink under the existing helper, which must follow without being made again.
  BizStatHelperAppleClass::SetHost("");
  helper->stat("local", "k=2", false);
  ASSERT_EQ(1u, recorder.Records().size());
  EXPECT_EQ("local", recorder.Records()[0].event);
  recorder.ClearRecords();
}

TEST(StatCompressionTest, IncompressibleGroupStillFits) {
  // A fixed seed gives the same bytes on every run.
  std::mt19937 rng(5);
  std::string random(65536, '\0');
  for (char& c : random)
    c = static_cast<char>(rng());
  // Covers input that hardly compresses and can grow, input that shrinks greatly, and a very short
  // text.
  for (const std::string& data :
       {random, std::string(65536, 'a'), std::string("{\"a\":1}")}) {
    const std::string packed =
        BizStatHelperAppleClass::getLz4CompressDataWithSrcData(data);
    ASSERT_FALSE(packed.empty());
    // A raw block does not state its decoded size, so the buffer is made exactly as long as the
    // original.
    std::string back(data.size(), '\0');
    // Returns the number of bytes decoded, or a negative value for a malformed block, so equality
    // also rules out a short result.
    EXPECT_EQ(static_cast<int>(data.size()),
              LZ4_decompress_safe(packed.data(), back.data(),
                                  static_cast<int>(packed.size()),
                                  static_cast<int>(back.size())));
    // EXPECT_TRUE keeps a failure from printing both 64 KiB strings.
    EXPECT_TRUE(data == back);
  }
}

}  // namespace
