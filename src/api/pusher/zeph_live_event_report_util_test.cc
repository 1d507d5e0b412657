/*
 * Exercises the live event reporter through its process-wide instance. The send tests commit
 * reports to a local HTTP recorder and then read back the request targets, so what they check is
 * what went over the wire: order, fixed path, sorted query, retries and the cache. The remaining
 * tests call the query encoder, the field builders, the time zone and the device id directly.
 * Because the instance, the environment, the main bundle and the defaults path are shared by the
 * whole process, tests that change them put them back. Sending is asynchronous, so a test waits
 * for idle before it counts requests or cached reports.
 */
#include "api/pusher/zeph_live_event_report_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/tavo_live_service_hosts.h"
#include "gtest/gtest.h"
#include "platform/foundation/app_info.h"
#include "platform/foundation/host_facts.h"
#include "platform/foundation/user_defaults.h"
#include "testing/http_request_recorder.h"
#include "testing/log_recorder.h"
#include "testing/peer_check.h"
#include "testing/python_peer.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tavo::report45::test_event_report {

using LocalReportServer = ::test::HttpRequestRecorder;

// The keys output may be null, as it is for callers that need just the fields. The sorting test
// passes a vector, because a map would sort the keys itself and hide their order on the wire.
std::map<std::string, std::string> DecodeQuery(const std::string& query,
                                               std::vector<std::string>* keys) {
  return ::test::DecodeQueryFields(query, keys);
}

// The report's own query: what follows "APIVersion=0.6.0&".
std::string ReportQuery(const std::string& target) {
  const std::string mark = "APIVersion=0.6.0&";
  // A target without the mark gives empty text, so the field checks that follow fail on their
  // values instead of the substring call throwing. For "/x?APIVersion=0.6.0&a=1" the result is
  // "a=1".
  const size_t at = target.find(mark);
  return at == std::string::npos ? "" : target.substr(at + mark.size());
}

// Gives each send test a fresh recorder and a reset reporter. The reporter outlives the fixture,
// so its cache and endpoint have to be cleaned on both sides of a test, or one test's failed
// reports would be retried into the next one's server.
class EventReportSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util().resetForTesting();
    ZephLiveEventReportUtil::setReportEndpoint(server_.Url());
  }
  void TearDown() override {
    // Held requests are let go first, since the reporter cannot become idle while one is
    // unanswered. The endpoint is cleared and the state reset after the wait, when no request
    // still depends on them.
    server_.Release();
    EXPECT_TRUE(util().waitIdleForTesting(20000));
    ZephLiveEventReportUtil::setReportEndpoint("");
    util().resetForTesting();
  }
  static ZephLiveEventReportUtil& util() {
    return ZephLiveEventReportUtil::sharedInstance();
  }
  void Commit(const std::string& value) {
    // Group type 2 is one the reporter accepts, and its reports arrive with the topic "event".
    // Types 6 and -1 are dropped, as a later test shows.
    util().commitMonitorWithGroupType(2, {{"value", value}});
  }
  // Commits one report and waits until it and any retry it caused are done.
  void CommitAndSettle(const std::string& value) {
    Commit(value);
    // A fatal assertion leaves just this helper. The calling test carries on with its next line.
    ASSERT_TRUE(util().waitIdleForTesting(20000));
  }
  // Compares the decoded value as a whole, so asking for "ok" does not pick up "ok1" as a text
  // search would. Retries carry the same value and are therefore included, in the order the server
  // lists them.
  std::vector<std::string> TargetsOf(const std::string& value) {
    std::vector<std::string> out;
    for (const auto& t : server_.Targets())
      if (DecodeQuery(ReportQuery(t), nullptr)["value"] == value)
        out.push_back(t);
    return out;
  }

  // Constructed with the fixture, before SetUp asks for its URL, and destroyed after TearDown has
  // drained the reporter.
  LocalReportServer server_;
};

// The six commits are made without waiting in between, so the order seen by the server comes from
// the reporter and not from the test's pacing.
TEST_F(EventReportSendTest, ReportsStartInCommitOrderAtTheFixedPathSorted) {
  for (int i = 0; i < 6; ++i)
    Commit("r" + std::to_string(i));
  ASSERT_TRUE(util().waitIdleForTesting(20000));
  const auto targets = server_.Targets();  // by connection order
  ASSERT_EQ(6u, targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string& t = targets[i];
    SCOPED_TRACE(t);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // check.
    EXPECT_EQ(0u,
              t.rfind("/logstores/zephlive-log/track?APIVersion=0.6.0&", 0));
    std::vector<std::string> keys;
    auto fields = DecodeQuery(ReportQuery(t), &keys);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ("r" + std::to_string(i), fields["value"]);
    EXPECT_EQ("event", fields["topic"]);
    EXPECT_EQ("ZephLiveSDK", fields["module"]);
    // The id is 32 characters long, while the session id checked further down has 36.
    EXPECT_EQ(32u, fields["duuid"].size());
  }
}

TEST_F(EventReportSendTest,
       FailedReportIsRetriedAfterSuccessesThreeTimesAtMost) {
  // A retry repeats the same query, so this match fails the first try and the later ones alike.
  server_.SetAnswer([](const std::string& t) {
    return t.find("value=lost") != std::string::npos ? 500 : 200;
  });
  CommitAndSettle("lost");
  // The failed report is cached, and nothing has retried it yet: a retry needs another report to
  // succeed.
  EXPECT_EQ(1u, util().cachedRequestCountForTesting());
  EXPECT_EQ(1u, TargetsOf("lost").size());
  // Each success sends one retry; the report is gone after its third try.
  for (const char* other : {"ok1", "ok2", "ok3", "ok4"})
    CommitAndSettle(other);
  // The three tries are the commit itself, the retry after "ok1" and the retry after "ok2". "ok3"
  // and "ok4" succeed as well and would bring out a fourth try if the report were still cached.
  const auto lost = TargetsOf("lost");
  ASSERT_EQ(3u, lost.size());
  for (size_t i = 1; i < lost.size(); ++i) {
    // The whole target is compared, so a retry must resend the original text, with its first time
    // and id, instead of building the fields anew. The marker is appended behind the sorted
    // fields.
    const std::string suffix = "&cache=true";
    EXPECT_EQ(lost[0] + suffix, lost[i]);
  }
  EXPECT_EQ(0u, util().cachedRequestCountForTesting());
}

TEST_F(EventReportSendTest, RetryThatSucceedsLeavesTheCache) {
  // One failure is enough: the first "once" gets 503 and its retry gets 200.
  int failures_left = 1;
  server_.SetAnswer([&failures_left](const std::string& t) {
    if (t.find("value=once") != std::string::npos && failures_left > 0) {
      --failures_left;
      return 503;
    }
    return 200;
  });
  CommitAndSettle("once");
  CommitAndSettle("ok");
  ASSERT_EQ(2u, TargetsOf("once").size());
  EXPECT_NE(std::string::npos, TargetsOf("once")[1].find("&cache=true"));
  EXPECT_EQ(0u, util().cachedRequestCountForTesting());
  // A further success would send the report again if it were still cached, so a count that stays
  // at two shows that it was removed.
  CommitAndSettle("ok2");
  EXPECT_EQ(2u, TargetsOf("once").size());
}

TEST_F(EventReportSendTest, HeldRequestDelaysNeitherCommitsNorLaterReports) {
  server_.SetHold([](const std::string& t) {
    return t.find("value=slow") != std::string::npos;
  });
  Commit("slow");
  // Waits until the slow request has reached the server. Without this, "quick" might be committed
  // before anything was held and the test would prove nothing.
  ASSERT_TRUE(server_.WaitFor([](const auto& t) { return t.size() == 1; }));
  Commit("quick");
  // The quick report is answered while the slow one is still held.
  EXPECT_TRUE(server_.WaitFor([](const auto& targets) {
    for (const auto& t : targets)
      if (t.find("value=quick") != std::string::npos)
        return true;
    return false;
  }));
  // With a zero timeout this asks for the present state. The held request still counts as work
  // under way, even though the later report has been answered.
  EXPECT_FALSE(util().waitIdleForTesting(0));
  server_.Release();
  EXPECT_TRUE(util().waitIdleForTesting(20000));
}

TEST_F(EventReportSendTest, OfflineCacheKeepsTheNewestTwoHundredReports) {
  // Atomic because the server's callback reads the flag while the test thread changes it.
  std::atomic<bool> offline{true};
  server_.SetAnswer(
      [&offline](const std::string&) { return offline ? 503 : 200; });
  // The five oldest fail first, one at a time; the rest fail together.
  const size_t kept = ZephLiveEventReportUtil::kMaxCachedRequests;
  // Settling each of these fixes the order in which they enter the cache. Were they to fail
  // together with the rest, nobody could say which five are the oldest.
  for (int i = 0; i < 5; ++i)
    CommitAndSettle("old" + std::to_string(i));
  for (size_t i = 0; i < kept; ++i)
    Commit("new" + std::to_string(i));
  ASSERT_TRUE(util().waitIdleForTesting(20000));
  EXPECT_EQ(kept, util().cachedRequestCountForTesting());

  // Back online: each success sends one retry, and a retry that succeeds is
  // a success too, so the kept reports drain one after another; the five
  // dropped ones never come back.
  offline = false;
  CommitAndSettle("back");
  const auto targets = server_.Targets();
  // The sum is five old reports, the kept ones' first tries, "back", and one retry for each kept
  // report. With 200 kept that is 5 + 200 + 1 + 200 = 406 requests, and the retries start at index
  // 206.
  ASSERT_EQ(5 + kept + 1 + kept, targets.size());
  std::set<std::string> retried;
  for (size_t k = 5 + kept + 1; k < targets.size(); ++k) {
    auto fields = DecodeQuery(ReportQuery(targets[k]), nullptr);
    EXPECT_EQ("new", fields["value"].substr(0, 3));
    EXPECT_EQ("true", fields["cache"]);
    // Collecting values in a set exposes repeats: there are exactly as many retries as kept
    // reports, so a report sent twice would leave the set too small.
    retried.insert(fields["value"]);
  }
  EXPECT_EQ(kept, retried.size());
  EXPECT_EQ(0u, util().cachedRequestCountForTesting());
}

TEST_F(EventReportSendTest, RefusingEndpointCachesWithoutBlocking) {
  // A port nobody listens on: every report is refused at once.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is zero, so the system picks a free port. The socket is bound but never put
  // into the listening state, and it stays open until the reports have failed so that no other
  // program can take the port meanwhile.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  // Reads back the port that was picked. It comes in network byte order, hence the ntohs below.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ZephLiveEventReportUtil::setReportEndpoint(
      "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  for (int i = 0; i < 3; ++i)
    Commit("refused" + std::to_string(i));
  ASSERT_TRUE(util().waitIdleForTesting(20000));
  close(fd);
  // Each of the three counts as a failure and is kept. With no success among them, no retry is
  // sent.
  EXPECT_EQ(3u, util().cachedRequestCountForTesting());
}

// A failure before any HTTP answer is handled like an error status: the report goes to the cache.
TEST_F(EventReportSendTest, FailedTlsHandshakeCachesTheReport) {
  // The local server speaks plain HTTP: a TLS client cannot verify it.
  ZephLiveEventReportUtil::setReportEndpoint(
      "https://127.0.0.1:" +
      server_.Url().substr(server_.Url().rfind(':') + 1));
  Commit("tls");
  ASSERT_TRUE(util().waitIdleForTesting(20000));
  EXPECT_EQ(1u, util().cachedRequestCountForTesting());
}

TEST_F(EventReportSendTest, ServiceSettingsSetAndClearTheEndpoint) {
  // Clears what SetUp installed, so that the endpoint found below can have come from the service
  // settings alone.
  ZephLiveEventReportUtil::setReportEndpoint("");
  TavoLiveServiceHosts hosts;
  hosts.reportEndpoint = server_.Url();
  TavoLiveServiceSettings::setServiceHosts(hosts);
  EXPECT_EQ(server_.Url(), ZephLiveEventReportUtil::reportEndpoint());
  CommitAndSettle("set");
  // A folder without an "ntp.hosts" file changes nothing.
  ::test::ScopedTempDir empty;
  EXPECT_FALSE(TavoLiveServiceSettings::setServiceHostsWithResourceFolder(
      empty.path(), TavoLiveServiceHosts()));
  EXPECT_EQ(server_.Url(), ZephLiveEventReportUtil::reportEndpoint());
  // Default hosts carry no report endpoint, and setting them takes the old one away instead of
  // leaving it in place. The report committed next therefore never reaches the server.
  TavoLiveServiceSettings::setServiceHosts(TavoLiveServiceHosts());
  CommitAndSettle("cleared");
  ASSERT_EQ(1u, server_.Targets().size());
  EXPECT_NE(std::string::npos, server_.Targets()[0].find("value=set"));
}

// A TLS server on 127.0.0.1 with a self-signed certificate for its address:
// prints "READY <port>", then "HANDSHAKE FAILED" or "GOT <request line>"
// per connection.
constexpr char kSelfSignedServer[] = R"PY(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4)
print("READY", s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    try:
        t = ctx.wrap_socket(c, server_side=True)
        line = t.makefile("rb").readline().decode(errors="replace").strip()
        print("GOT", line, flush=True)
        t.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        t.close()
    except (ssl.SSLError, OSError):
        print("HANDSHAKE FAILED", flush=True)
        c.close()
)PY";

// Reports over https verify the server: a self-signed certificate is
// refused before anything is sent, and the report is kept for a retry.
TEST_F(EventReportSendTest, SelfSignedCertificateIsRefused) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"openssl", "python3"}));
  ::test::ScopedTempDir dir;
  const std::string cert = dir.path() + "/cert.pem";
  const std::string key = dir.path() + "/key.pem";
  int code = -1;
  ::test::RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                      "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                      "-addext", "subjectAltName=IP:127.0.0.1"},
                     &code);
  ASSERT_EQ(0, code);
  ::test::PythonPeer server;
  ASSERT_TRUE(server.Start({"-c", kSelfSignedServer, cert, key}));
  // The server chooses its own port and prints it after it has begun to listen, so connecting
  // after this line cannot come too early.
  const std::string ready = server.ReadLine(15000);
  ASSERT_EQ(0u, ready.rfind("READY ", 0)) << ready;

  // Drops the six characters of "READY ", so "READY 4433" leaves "4433".
  ZephLiveEventReportUtil::setReportEndpoint("https://127.0.0.1:" +
                                             ready.substr(6));
  CommitAndSettle("tls");
  // The server would print "GOT" with the request line if the client had gone on to send its
  // report.
  EXPECT_EQ("HANDSHAKE FAILED", server.ReadLine(15000));
  EXPECT_EQ(1u, util().cachedRequestCountForTesting());
  server.Stop();
}

// Plain http to another machine is allowed, with one warning per host set;
// loopback and https are not worth one.
TEST(ServiceHostsWarningTest, PlainHttpToAnotherMachineWarnsOnce) {
  ::test::LogRecorder log(rtc::LS_WARNING, ::test::kFrontEndLogChannel);
  TavoLiveServiceHosts hosts;
  // The upper-case scheme must still be recognised as http. The user, password, port, path and
  // query are there to show that the warning names the host alone.
  hosts.reportEndpoint = "HTTP://user:pw@reports.example.com:8080/r?k=1";
  hosts.cloudConfigEndpoint = "https://config.example.com/c";
  hosts.crashUploadEndpoint = "http://127.0.0.1:9/crash";
  TavoLiveServiceSettings::setServiceHosts(hosts);
  // Removes the hosts this test installed and must not add a warning of its own, since the counts
  // are taken afterwards.
  TavoLiveServiceSettings::setServiceHosts(TavoLiveServiceHosts());
  // Counts the general wording over the three endpoints, so a warning about the https or the
  // loopback one would raise it to two or more.
  EXPECT_EQ(1, log.Count("is plain http to"));
  EXPECT_EQ(1, log.Count("reportEndpoint is plain http to reports.example.com:"
                         " what it carries is not encrypted"));
}

TEST_F(EventReportSendTest,
       WithoutEndpointNothingLeavesAndBadGroupsAreDropped) {
  ZephLiveEventReportUtil::setReportEndpoint("");
  // A report made without an endpoint is discarded, not cached. Had it been cached, the success of
  // "only" would send it as a retry and the server would see two requests.
  Commit("nowhere");
  ASSERT_TRUE(util().waitIdleForTesting(20000));
  ZephLiveEventReportUtil::setReportEndpoint(server_.Url());
  util().commitMonitorWithGroupType(6, {{"value", std::string("bad")}});
  util().commitMonitorWithGroupType(-1, {{"value", std::string("bad")}});
  CommitAndSettle("only");
  const auto targets = server_.Targets();
  ASSERT_EQ(1u, targets.size());
  EXPECT_NE(std::string::npos, targets[0].find("value=only"));
}

TEST_F(EventReportSendTest, HardwareReportAtOnceAndOnEachTickUntilStopped) {
  util().cyclistHarewareInfoEvent();
  ASSERT_TRUE(util().waitIdleForTesting(20000));
  // Calls the timer's action directly, so the test does not have to wait for the real interval.
  util().timerAction();
  ASSERT_TRUE(util().waitIdleForTesting(20000));
  util().stopHarewareInfoEvent();
  util().timerAction();
  ASSERT_TRUE(util().waitIdleForTesting(20000));
  const auto reports = TargetsOf("hardwareInfo");
  // One report comes from the start and one from the first tick. The tick after the stop adds
  // none.
  ASSERT_EQ(2u, reports.size());
  auto fields = DecodeQuery(ReportQuery(reports[0]), nullptr);
  EXPECT_EQ("event", fields["topic"]);
  EXPECT_EQ("-1.000000", fields["ele"]);
  EXPECT_FALSE(fields["cpu"].empty());
  EXPECT_FALSE(fields["mem"].empty());
}

TEST(EventReportQueryTest, EncodesKeysAndValuesAsTheServiceDecodes) {
  struct Case {
    ZephReportParams fields;
    const char* query;
  };
  // Whole doubles lose their fraction, booleans become 1 or 0, and a null leaves the bare key
  // without "=". A space becomes %20, never a plus sign, while "/" and "?" stay as they are. Text
  // outside ASCII is escaped byte by byte, so the two bytes C3 A9 become %C3%A9.
  const Case kCases[] = {
      {{{"b", int64_t{0}}, {"a", std::string("x")}}, "a=x&b=0"},
      {{{"d", 5.0}, {"e", 0.1}, {"f", -2.5e-7}}, "d=5&e=0.1&f=-2.5e-07"},
      {{{"t", true}, {"u", false}, {"n", nullptr}}, "n&t=1&u=0"},
      {{{"k y", std::string("a&b=c d+e:#[]@!$'()*,;")}},
       "k%20y=a%26b%3Dc%20d%2Be%3A%23%5B%5D%40%21%24%27%28%29%2A%2C%3B"},
      {{{"p", std::string("-._~/?")}}, "p=-._~/?"},
      {{{"u8", std::string("\xC3\xA9\xE4\xB8\xAD")}}, "u8=%C3%A9%E4%B8%AD"},
      // Byte order: upper case before lower case, "Z" before "a".
      {{{"a", int64_t{1}}, {"Z", int64_t{2}}, {"_", int64_t{3}}},
       "Z=2&_=3&a=1"},
      {{{"i", int64_t{-9000000000}}}, "i=-9000000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(c.query,
              ZephLiveEventReportUtil::queryStringFromParams(c.fields));
  }
}

// What the push test's callback reads in place of a real pusher. The test owns it through a shared
// pointer, and dropping that pointer plays the pusher's end.
struct FakePusherState {
  ZephReportPusherFields fields;
  bool alive = true;
};

TEST(EventReportFieldsTest, CommonAndPushFieldsWinAndEmptyTextsStay) {
  auto& util = ZephLiveEventReportUtil::sharedInstance();
  util.resetForTesting();
  // Passes "time" and "module" on purpose: the reporter's own values replace a caller's values
  // under the same keys.
  auto f = util.parseParam({{"value", std::string("v")},
                            {"time", std::string("mine")},
                            {"module", std::string("mine")},
                            {"empty", std::string()},
                            {"zero", int64_t{0}}});
  EXPECT_EQ("ZephLiveSDK", std::get<std::string>(f["module"]));
  EXPECT_NE("mine", std::get<std::string>(f["time"]));
  EXPECT_EQ(23u, std::get<std::string>(f["time"]).size());
  // An empty text leaves no field behind, while a number that is zero is kept.
  EXPECT_EQ(0u, f.count("empty"));
  EXPECT_EQ(int64_t{0}, std::get<int64_t>(f["zero"]));
  // No pusher.
  for (const char* key : {"isPush", "extern", "audioonly", "videoonly"})
    EXPECT_EQ("false", std::get<std::string>(f[key])) << key;
  EXPECT_EQ("Off", std::get<std::string>(f["openbeauty"]));
  EXPECT_EQ("basic", std::get<std::string>(f["liveMode"]));
  EXPECT_EQ(0u, f.count("pushurl"));
  EXPECT_EQ(0u, f.count("pushid"));
  for (const char* key :
       {"livesdkv", "lv", "tt", "den", "osn", "osv", "duuid", "sesid", "zone"})
    EXPECT_EQ(1u, f.count(key)) << key;
  // The session and zone are the process's, made once.
  const auto& common = ZephLiveEventReportCommonParams::shared();
  EXPECT_EQ(common.sessionId(), std::get<std::string>(f["sesid"]));
  // The usual UUID text: 32 hex digits and four hyphens.
  EXPECT_EQ(36u, common.sessionId().size());
  EXPECT_EQ(common.zone(), std::get<std::string>(f["zone"]));
  const auto hardware =
      ZephLiveEventReportCommonParams::getCommonCyclistParamDic();
  EXPECT_EQ(3u, hardware.size());
  EXPECT_EQ("-1.000000", std::get<std::string>(hardware.at("ele")));
}

TEST(EventReportFieldsTest, OnceFieldsDescribeTheDeviceAndNoReportCarriesThem) {
  auto& common = ZephLiveEventReportCommonParams::shared();
  const auto once = common.getCommonOnceParamDic();
  EXPECT_EQ(6u, once.size());
  EXPECT_EQ("unSupport", std::get<std::string>(once.at("ci")));
  EXPECT_EQ("unSupport", std::get<std::string>(once.at("gi")));
  EXPECT_EQ("Apple", std::get<std::string>(once.at("dma")));
  EXPECT_EQ(ZephLiveEventReportUtil::getDeviceBrand(),
            std::get<std::string>(once.at("db")));
  EXPECT_EQ(ZephLiveEventReportUtil::getCPUType(),
            std::get<std::string>(once.at("cp")));
  // Mesa's software driver makes ES 3 contexts.
  EXPECT_EQ("3", std::get<std::string>(once.at("gl_v")));
  // A second call must give equal contents, so the values are stable within a process.
  EXPECT_EQ(once, common.getCommonOnceParamDic());

  auto& util = ZephLiveEventReportUtil::sharedInstance();
  util.resetForTesting();
  const auto fields = util.parseParam({{"value", std::string("v")}});
  // These are the six keys of the dictionary above. An ordinary report must not contain them, even
  // though the same class supplies its common fields.
  for (const char* key : {"cp", "ci", "gi", "gl_v", "db", "dma"})
    EXPECT_EQ(0u, fields.count(key)) << key;

  // The session's UUID form, and a fresh one each time.
  const std::string a = ZephLiveEventReportCommonParams::createUUID();
  EXPECT_EQ(36u, a.size());
  EXPECT_NE(a, ZephLiveEventReportCommonParams::createUUID());
  EXPECT_EQ(common.zone(), ZephLiveEventReportCommonParams::getTimeZone());
  EXPECT_FALSE(ZephLiveEventReportCommonParams::getCommonParamsString());
}

TEST(EventReportFieldsTest, CpuTypeTextByTheHostsProcessorType) {
  // The processor type alone does not settle the x86 case, so the machine name is passed too: the
  // same type gives "x86_64" for an x86_64 machine and "x86" for an i686 one. Types without a text
  // of their own, such as PowerPC or -1, give "unSupport".
  struct Case {
    int type;
    const char* machine;
    const char* text;
  } cases[] = {
      {platform::kCpuTypeX86, "x86_64", "x86_64"},
      {platform::kCpuTypeX86, "i686", "x86"},
      {platform::kCpuTypeArm, "armv7l", "ARM"},
      {platform::kCpuTypeX86_64, "x86_64", "x86_64"},
      {platform::kCpuTypeArm64, "aarch64", "ARM64"},
      {platform::kCpuTypePowerPC, "ppc", "unSupport"},
      {-1, "riscv64", "unSupport"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.text, ZephLiveEventReportUtil::cpuTypeText(c.type, c.machine))
        << c.type << " " << c.machine;
#if defined(__x86_64__)
  // The real host's answer is known in advance just for an x86_64 build, so other builds skip this
  // check.
  EXPECT_EQ("x86_64", ZephLiveEventReportUtil::getCPUType());
#endif
}

TEST(EventReportFieldsTest, CommonPropertiesForTheEngineFromTheBundle) {
  platform::MainBundle bundle = platform::GetMainBundle();
  bundle.identifier = "com.example.reports";
  // Sets the plain name and version but neither the display name nor the short version, so the
  // properties below show the fallbacks.
  bundle.info = {{"CFBundleName", "Reporter"}, {"CFBundleVersion", "7"}};
  platform::SetMainBundle(bundle);
  auto p = ZephLiveEventReportUtil::getCommomProperties();
  EXPECT_EQ("com.example.reports", p["app_id"]);
  EXPECT_EQ("Reporter", p["app_n"]);
  EXPECT_EQ("7", p["app_v"]);
  EXPECT_EQ(32u, p["unique_id"].size());
  EXPECT_EQ(ZephLiveEventReportUtil::getPhoneUUID(), p["device_id"]);
  EXPECT_FALSE(p["osn"].empty());
  EXPECT_FALSE(p["den"].empty());
  EXPECT_EQ(1u, p.count("brand"));
  // Once present, the display name and the short version win over the plain ones: "Shown" replaces
  // "Reporter" and "7.1" replaces "7".
  bundle.info["CFBundleDisplayName"] = "Shown";
  bundle.info["CFBundleShortVersionString"] = "7.1";
  platform::SetMainBundle(bundle);
  EXPECT_EQ("Shown", ZephLiveEventReportUtil::getAppDisplayName());
  EXPECT_EQ("7.1", ZephLiveEventReportUtil::getAppVersion());
  // The bundle belongs to the whole process, so later tests would see this one's names without the
  // reset.
  platform::ResetMainBundleForTesting();
}

TEST(EventReportFieldsTest, PushFieldsFollowThePusherWhileItLives) {
  auto& util = ZephLiveEventReportUtil::sharedInstance();
  util.resetForTesting();
  auto state = std::make_shared<FakePusherState>();
  // The callback holds a weak pointer. A shared one would keep the state alive and the "pusher is
  // gone" part below could not happen.
  util.setLivePusher([weak = std::weak_ptr<FakePusherState>(
                          state)]() -> std::optional<ZephReportPusherFields> {
    auto s = weak.lock();
    if (!s)
      return std::nullopt;
    return s->fields;
  });
  util.setPushId("abc");
  util.setLivePusherMode(1);
  util.setBeautyStatus(true);
  struct Case {
    const char* url;
    const char* protocol;
  };
  // The protocol text is derived from the URL. "nuborx" has no "://" and still gives "duv", so the
  // match does not depend on a complete scheme.
  for (const Case& c :
       {Case{"nubo://h/live/a", "duv"}, Case{"rtmp://h/live/a", "rtmp"},
        Case{"nuborx", "duv"}}) {
    SCOPED_TRACE(c.url);
    // The callback is asked again on each parseParam call, so changing the state is enough and the
    // pusher need not be set again.
    state->fields.pushURL = c.url;
    auto f = util.parseParam({{"value", std::string("v")}});
    EXPECT_EQ(c.protocol, std::get<std::string>(f["pushprotocol"]));
    EXPECT_EQ(c.url, std::get<std::string>(f["pushurl"]));
  }
  state->fields.isPushing = true;
  state->fields.hasConfig = true;
  state->fields.audioOnly = true;
  state->fields.traceId = "tr";
  state->fields.businessTraceId = "biz";
  auto f = util.parseParam({{"value", std::string("v")}});
  EXPECT_EQ("true", std::get<std::string>(f["isPush"]));
  EXPECT_EQ("true", std::get<std::string>(f["audioonly"]));
  EXPECT_EQ("false", std::get<std::string>(f["videoonly"]));
  EXPECT_EQ("abc", std::get<std::string>(f["pushid"]));
  // Mode 1 reads "interactive", where the reset state gives "basic".
  EXPECT_EQ("interactive", std::get<std::string>(f["liveMode"]));
  EXPECT_EQ("Basic", std::get<std::string>(f["openbeauty"]));
  EXPECT_EQ("tr", std::get<std::string>(f["traceid"]));
  EXPECT_EQ("biz", std::get<std::string>(f["extra"]));
  // The level matters on top of the status set earlier: with both on, the text changes from
  // "Basic" to "Advance".
  util.setBeautyLevel(true);
  EXPECT_EQ("Advance",
            std::get<std::string>(util.parseParam({})["openbeauty"]));

  state.reset();  // the pusher is gone
  // The callback now returns nothing, so the flags fall back to "false" and the URL and trace id
  // disappear, although the push id and mode were never cleared by the test.
  f = util.parseParam({{"value", std::string("v")}});
  EXPECT_EQ("false", std::get<std::string>(f["isPush"]));
  EXPECT_EQ("false", std::get<std::string>(f["audioonly"]));
  EXPECT_EQ(0u, f.count("pushurl"));
  EXPECT_EQ(0u, f.count("traceid"));
  util.resetForTesting();
}

TEST(EventReportTimeZoneTest, FromTheRealOffset) {
  struct Case {
    const char* tz;  // POSIX TZ: the offset's sign is west-positive
    const char* text;
  };
  // "IST-5:30" means local time is five and a half hours ahead of UTC, which gives "UTC+5:30".
  // Minutes appear just when they are not zero, and a zero offset is written with a plus sign.
  const Case kCases[] = {{"CST-8", "UTC+8"}, {"AEST-10", "UTC+10"},
                         {"UTC0", "UTC+0"},  {"IST-5:30", "UTC+5:30"},
                         {"BRT3", "UTC-3"},  {"NST3:30", "UTC-3:30"}};
  const char* old = getenv("TZ");
  // Copied into a string because the pointer from getenv may not survive the setenv calls below.
  const std::string saved = old ? old : "";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(c.text, ZephLiveEventReportUtil::getTimeZone());
  }
  // An unset variable and an empty one are different things, so a variable that was unset is
  // removed again.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Makes the C library take up the restored zone, which changing the variable does not do by
  // itself.
  tzset();
}

TEST(EventReportDeviceIdTest, SurvivesARestartAndALostDefaultsFile) {
  test::ScopedTempDir dir;
  const char* old = getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  // Both storage places are moved into the temporary folder before the first id is asked for.
  // Otherwise the test would read or create the real user's id.
  setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
  const std::string defaults = dir.path() + "/defaults.plist";
  platform::SetStandardUserDefaultsPath(defaults);

  // The first call creates the id and stores it in both places, which is what the two recovery
  // steps below rely on.
  const std::string id = ZephLiveEventReportUtil::getPhoneUUID();
  ASSERT_EQ(32u, id.size());
  EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef"));
  EXPECT_EQ(id, ZephLiveEventReportUtil::getPhoneUUID());

  // A restart reads the defaults file again.
  platform::UserDefaults::Standard().Reload();
  EXPECT_EQ(id, ZephLiveEventReportUtil::getPhoneUUID());
  // Without the defaults file the keychain item answers.
  std::filesystem::remove(defaults);
  platform::UserDefaults::Standard().Reload();
  EXPECT_EQ(id, ZephLiveEventReportUtil::getPhoneUUID());

  const std::string item =
      dir.path() + "/data/TavoLivePush/keychain/ZephLiveEventReport.uuid";
  struct stat st;
  ASSERT_EQ(0, stat(item.c_str(), &st));
  // The mask strips the file type from the mode and leaves the permission bits, which must let the
  // owner alone read and write.
  EXPECT_EQ(0600u, st.st_mode & 0777);

  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  // Moves the defaults off the temporary folder, which is deleted when the test ends.
  platform::SetStandardUserDefaultsPath("");
}

}  // namespace tavo::report45::test_event_report
