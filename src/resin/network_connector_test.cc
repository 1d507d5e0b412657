/*
 * Drives the connector through real HTTP exchanges with servers started by the tests: a fault
 * server that can cut, stall, slow or overfill a response, and nginx for header case, HTTP/2 and
 * redirects. A typical test builds one connector per request, calls Connect, checks the status and
 * headers, drains the body and only then looks at the error, because an error that strikes
 * mid-body shows up after the last readable byte. Transfer settings and the TLS CA file are
 * process-wide, so tests set them before connecting and put them back afterwards.
 */
#include "resin/network_connector.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/curl_setup.h"
#include "resin/resin_settings.h"
#include "testing/http_fault_server.h"
#include "testing/nginx_http.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace resin {
namespace {

// Byte i is 'a' + i % 26, so a wrong offset shows up as wrong content and not only as a wrong
// length: offset 400 holds 'k' (400 = 15 * 26 + 10), which a resumed range must start with.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>('a' + i % 26);
  return data;
}

// Reads the whole body in blocks of `block`; the sizes of the reads, the
// last one the first that was not positive.
std::vector<int32_t> ReadAll(NetworkConnectorApple& c,
                             uint32_t block,
                             std::string* body) {
  // The closing 0 or -1 is kept in the result too, so a caller can check how the body ended.
  // `body` is appended to, never cleared.
  std::vector<int32_t> reads;
  std::vector<char> buffer(block);
  while (true) {
    const int32_t n = c.Read(buffer.data(), block);
    reads.push_back(n);
    if (n < 1)
      return reads;
    body->append(buffer.data(), static_cast<size_t>(n));
  }
}

int FreePort() {
  // A port nothing listens on: nginx's own probe is not exposed, so take
  // one from a server that is then stopped.
  auto server = test::HttpFaultServer::Start();
  // The port is read before `server` is destroyed on leaving the function, so by the time the
  // caller has the number its listener is gone. Port 1 stands in when no server could start.
  return server ? server->port() : 1;
}

class NetworkConnectorTest : public testing::Test {
 protected:
  // A failed ASSERT here returns from SetUp and gtest then skips the test body, so tests may use
  // server_ without a null check. Each test gets its own server and a fresh 1000-byte obj.bin, the
  // size that the expected lengths and ranges below are worked out from.
  void SetUp() override {
    TAVO_REQUIRE_PEERS(test::HttpFaultServer::MissingReason());
    server_ = test::HttpFaultServer::Start();
    ASSERT_TRUE(server_) << "the fault server did not start";
    ASSERT_TRUE(
        test::WriteStringToFile(server_->root() + "/obj.bin", Pattern(1000)));
  }
  // Runs even when a test stopped at a failed assertion, so a small download limit or short stall
  // limit can't leak into the next test.
  void TearDown() override { SetResinSettings(ResinSettings()); }
  std::unique_ptr<test::HttpFaultServer> server_;
};

// A request that never gets a response still leaves a status, 400, and its Read gives -1 rather
// than the 0 of a finished body.
TEST_F(NetworkConnectorTest, RequestsThatGetNoResponse) {
  const int closed_port = FreePort();
  struct Case {
    std::string url;
    std::string error_prefix;
  };
  const Case kCases[] = {
      {"", "request url is empty"},
      {"not a url", "request url is invalid: not a url"},
      {"http://exa mple.com/", "request url is invalid: http://exa mple.com/"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/x",
       "Failed to connect to 127.0.0.1 port"},
      {"ftp://127.0.0.1/x", "Protocol \"ftp\" not supported"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    NetworkConnectorApple connector(c.url);
    connector.Connect(true);
    EXPECT_EQ(400, connector.GetResponseCode());
    // rfind with position 0 can match only at index 0, so a result of 0 means "starts with the
    // prefix". Only the start is compared, as the rest of a libcurl message may vary.
    EXPECT_EQ(0u, connector.GetLastError().rfind(c.error_prefix, 0))
        << connector.GetLastError();
    char buffer[16];
    EXPECT_EQ(-1, connector.Read(buffer, sizeof(buffer)));
    EXPECT_EQ("", connector.GetResponseHeader("Content-Length"));
  }
}

TEST_F(NetworkConnectorTest, BodyInBlocksAndHeadersInAnyCase) {
  NetworkConnectorApple connector(server_->Url("obj.bin"));
  connector.Connect(true);
  EXPECT_EQ(200, connector.GetResponseCode());
  EXPECT_EQ("", connector.GetLastError());
  // The server sends the checksum header in lower case.
  const std::string crc = connector.GetResponseHeader("x-kest-hash-crc64ecma");
  EXPECT_FALSE(crc.empty());
  EXPECT_EQ(crc, connector.GetResponseHeader("X-Kest-Hash-Crc64ecma"));
  EXPECT_EQ("1000", connector.GetResponseHeader("content-length"));
  EXPECT_EQ("1000", connector.GetResponseHeader("Content-Length"));
  EXPECT_EQ("", connector.GetResponseHeader("Content-Range"));

  std::string body;
  // 1000 bytes in blocks of 300 are three full reads, a short one of 100 and the closing 0. The
  // extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ((std::vector<int32_t>{300, 300, 300, 100, 0}),
            ReadAll(connector, 300, &body));
  EXPECT_EQ(Pattern(1000), body);
  char buffer[8];
  // Reading again after the end must go on giving 0; it must not turn into -1 or raise an error.
  EXPECT_EQ(0, connector.Read(buffer, sizeof(buffer)));
  EXPECT_EQ("", connector.GetLastError());
}

TEST_F(NetworkConnectorTest, StatusCodesAndRanges) {
  {
    NetworkConnectorApple connector(server_->Url("obj.bin", "status=404"));
    connector.Connect(true);
    EXPECT_EQ(404, connector.GetResponseCode());
    // An HTTP error status sets the error text as soon as Connect returns, yet the body of that
    // response can still be read.
    EXPECT_EQ("Not Found", connector.GetLastError());
    std::string body;
    ReadAll(connector, 512, &body);
    EXPECT_EQ("fault body", body);
  }
  {
    NetworkConnectorApple connector(server_->Url("obj.bin"));
    // An open range from 400 covers bytes 400 to 999 inclusive, 600 bytes, which is what
    // substr(400) of the pattern gives.
    connector.AddHeader("Range", "bytes=400-");
    connector.Connect(true);
    EXPECT_EQ(206, connector.GetResponseCode());
    EXPECT_EQ("", connector.GetLastError());
    EXPECT_EQ("bytes 400-999/1000",
              connector.GetResponseHeader("content-range"));
    std::string body;
    ReadAll(connector, 4096, &body);
    EXPECT_EQ(Pattern(1000).substr(400), body);
  }
  {
    NetworkConnectorApple connector(server_->Url("obj.bin"));
    connector.AddHeader("Range", "bytes=400-");
    // The file's entity tag is not "other", so the precondition fails and the server answers 412
    // instead of sending a part of a changed file.
    connector.AddHeader("If-Match", "\"other\"");
    connector.Connect(true);
    EXPECT_EQ(412, connector.GetResponseCode());
    EXPECT_EQ("Precondition Failed", connector.GetLastError());
  }
  EXPECT_STREQ("Range Not Satisfiable",
               NetworkConnectorApple::ReasonPhrase(416));
  // 499 has no standard phrase of its own and gets the general one for the 4xx class.
  EXPECT_STREQ("Client Error", NetworkConnectorApple::ReasonPhrase(499));
}

// The 600 bytes that arrive come out as 512 and then 88. The error stays empty even when all of
// them have been handed out, and appears only after the next read gives 0, so a caller can store
// every byte before it sees the failure.
TEST_F(NetworkConnectorTest, CutBodyStaysReadableAndReportsAfterTheLastByte) {
  NetworkConnectorApple connector(server_->Url("obj.bin", "cut=600"));
  connector.Connect(true);
  EXPECT_EQ(200, connector.GetResponseCode());
  char buffer[512];
  EXPECT_EQ(512, connector.Read(buffer, sizeof(buffer)));
  EXPECT_EQ("", connector.GetLastError());
  EXPECT_EQ(88, connector.Read(buffer, sizeof(buffer)));
  EXPECT_EQ("", connector.GetLastError());
  EXPECT_EQ(0, connector.Read(buffer, sizeof(buffer)));
  EXPECT_NE("", connector.GetLastError());
}

TEST_F(NetworkConnectorTest, StalledServerEndsTheRequest) {
  ResinSettings settings;
  settings.transfer.connect_seconds = 5;
  settings.transfer.low_speed_seconds = 2;  // 1 KB/s as by default
  SetResinSettings(settings);
  for (const char* query : {"stall=1", "stall_body=1", "slow=1"}) {
    SCOPED_TRACE(query);
    NetworkConnectorApple connector(server_->Url("obj.bin", query));
    // The test's own deadline: without the stall limit the request would
    // wait for the server (minutes); cancelled, it ends without an error.
    std::mutex mutex;
    std::condition_variable cond;
    bool finished = false;
    // wait_for with a predicate returns false only if 15 s pass with `finished` still unset, and
    // only then is the request cancelled. A cancelled request reports no error, so the checks
    // below fail instead of the test hanging.
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!cond.wait_for(lock, std::chrono::seconds(15),
                         [&] { return finished; }))
        connector.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    connector.Connect(true);
    char buffer[8];
    // The error is tested first so that a request that already failed in Connect is not read; a
    // stall during the body ends the loop through a Read that is not positive.
    while (connector.GetLastError().empty() &&
           connector.Read(buffer, sizeof(buffer)) > 0) {
    }
    const std::string error = connector.GetLastError();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    {
      // The flag changes under the mutex so that the watchdog can't miss the wake-up between
      // testing it and going to sleep.
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    cond.notify_all();
    // The thread refers to the connector, mutex and flag of this iteration, so it must end before
    // they go out of scope; destroying a joinable std::thread would also terminate the process.
    watchdog.join();
    // Far below the 60 s defaults, with room for a loaded machine.
    EXPECT_LT(elapsed, std::chrono::seconds(12));
    EXPECT_NE("", error);
    EXPECT_NE("request cancelled", error);
  }
}

// Bodies that break their own announcement or the download limit: what
// arrived within the bounds stays readable, then the error is reported, and
// no buffer is ever sized from a header.
TEST_F(NetworkConnectorTest, BodiesBeyondTheirBoundsFail) {
  // One row per way a body can break its bounds. Code 400 marks a response refused on its
  // announced length alone, with nothing readable; the other rows keep their status and fail only
  // while the body is read. In the 999 row the announced 1000 bytes are one too many.
  struct Case {
    const char* query;
    const char* range;         // request header, "" for none
    uint64_t max_download;     // the setting
    int32_t code;              // response code Connect leaves
    size_t readable;           // bytes read before the end
    const char* error_prefix;  // once read past the end
  };
  const Case kCases[] = {
      // 1 GiB announced, 10 bytes sent, connection closed.
      {"gib_length=1", "", uint64_t{2} << 30, 200, 10, "transfer closed"},
      // An announcement above the limit is refused before any body.
      {"huge_length=1", "", uint64_t{2} << 30, 400, 0,
       "resin body larger than the download limit"},
      {"", "", 999, 400, 0, "resin body larger than the download limit"},
      // A chunked body is counted as it comes.
      {"chunked=1", "", 700, 200, 700,
       "resin body larger than the download limit"},
      // A 206 whose body runs past its Content-Range.
      {"extra=5", "bytes=400-", uint64_t{2} << 30, 206, 600,
       "resin body longer than announced"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    ResinSettings settings;
    settings.transfer.max_download_bytes = c.max_download;
    SetResinSettings(settings);
    // The peak is shared by all connectors, so it is reset per row; otherwise an earlier, larger
    // body would count against this one.
    NetworkConnectorApple::ResetPeakBufferedBytesForTesting();
    NetworkConnectorApple connector(server_->Url("obj.bin", c.query));
    if (*c.range)
      connector.AddHeader("Range", c.range);
    connector.Connect(true);
    EXPECT_EQ(c.code, connector.GetResponseCode());
    std::string body;
    ReadAll(connector, 4096, &body);
    EXPECT_GE(c.readable, body.size());
    // For a refused response the bound of 0 above already demands an empty body; the other rows
    // must also deliver every byte that arrived within the bounds.
    if (c.code != 400)
      EXPECT_EQ(c.readable, body.size());
    EXPECT_EQ(0u, connector.GetLastError().rfind(c.error_prefix, 0))
        << connector.GetLastError();
    // A buffer sized from the header would show here: the first row announces 1 GiB but may hold
    // at most the 10 bytes sent.
    EXPECT_LE(NetworkConnectorApple::PeakBufferedBytesForTesting(), c.readable);
  }
}

TEST_F(NetworkConnectorTest, CancelEndsABlockedReadPromptly) {
  NetworkConnectorApple connector(server_->Url("obj.bin", "slow=1"));
  connector.Connect(true);
  // Asserted before the thread starts, because a fatal assertion returns at once and would destroy
  // a thread not yet joined.
  ASSERT_EQ(200, connector.GetResponseCode());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    connector.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  std::string body;
  ReadAll(connector, 4096, &body);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  // One byte every 3 s: without the cancel the read would wait for more.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  // The single byte allowed for is one that may have arrived before the cancel; what was read
  // stays read, and the cancel leaves the error empty.
  EXPECT_LE(body.size(), 1u);
  EXPECT_EQ("", connector.GetLastError());
}

TEST(NetworkConnectorNginxTest, FindsHeadersSentInAnyCase) {
  TAVO_REQUIRE_PEERS(test::NginxHttp::MissingReason());
  auto server = test::NginxHttp::Start(
      "location = /canon.bin { add_header X-Kest-Hash-Crc64ecma \"123\"; }\n"
      "location = /lower.bin { add_header x-kest-hash-crc64ecma \"456\"; }\n");
  ASSERT_TRUE(server) << "nginx did not start";
  for (const char* name : {"canon.bin", "lower.bin"})
    ASSERT_TRUE(test::WriteStringToFile(server->root() + "/" + name, "x"));
  NetworkConnectorApple canon(server->Url("/canon.bin"));
  canon.Connect(true);
  EXPECT_EQ("123", canon.GetResponseHeader("x-kest-hash-crc64ecma"));
  EXPECT_EQ("1", canon.GetResponseHeader("content-length"));
  EXPECT_NE("", canon.GetResponseHeader("etag"));
  NetworkConnectorApple lower(server->Url("/lower.bin"));
  lower.Connect(true);
  EXPECT_EQ("456", lower.GetResponseHeader("X-Kest-Hash-Crc64ecma"));
}

// Over HTTP/2 every header name arrives in lower case.
TEST(NetworkConnectorNginxTest, FindsHeadersOverHttp2) {
  TAVO_REQUIRE_PEERS(test::NginxHttp::MissingReason() +
                     test::MissingProgramsReason({"openssl"}));
  auto server = test::NginxHttp::Start(
      "location = /canon.bin { add_header X-Kest-Hash-Crc64ecma \"123\"; }\n",
      /*tls=*/true);
  ASSERT_TRUE(server) << "nginx with TLS did not start";
  ASSERT_TRUE(test::WriteStringToFile(server->root() + "/canon.bin", "xyz"));
  platform::SetTlsCaFile(server->ca_file());
  NetworkConnectorApple connector(server->Url("/canon.bin"));
  connector.Connect(true);
  // The CA file is needed only while Connect makes the TLS connection, so it is put back before
  // the checks.
  platform::SetTlsCaFile("");
  EXPECT_EQ(200, connector.GetResponseCode()) << connector.GetLastError();
  EXPECT_EQ("123", connector.GetResponseHeader("X-Kest-Hash-Crc64ecma"));
  EXPECT_EQ("3", connector.GetResponseHeader("Content-Length"));
  EXPECT_NE("", connector.GetResponseHeader("ETag"));
  // The log line may be written a little after the client has its response, hence the wait.
  // Finding it proves that HTTP/2 was really negotiated and the header checks did not pass over
  // HTTP/1.1.
  const std::string log = server->WaitForAccessLog("HTTP/2.0 200");
  EXPECT_NE(std::string::npos, log.find("HTTP/2.0 200")) << log;
}

TEST(NetworkConnectorNginxTest, RefusesARedirectFromHttpsToHttp) {
  TAVO_REQUIRE_PEERS(test::NginxHttp::MissingReason() +
                     test::MissingProgramsReason({"openssl"}));
  // The plain server has to start first, since its URL with the chosen port goes into the TLS
  // server's redirect.
  auto plain = test::NginxHttp::Start();
  ASSERT_TRUE(plain) << "nginx did not start";
  ASSERT_TRUE(test::WriteStringToFile(plain->root() + "/x.bin", "secret"));
  auto tls = test::NginxHttp::Start(
      "location = /down { return 302 " + plain->Url("/x.bin") +
          "; }\n"
          "location = /up { return 302 /x.bin; }\n",
      /*tls=*/true);
  ASSERT_TRUE(tls) << "nginx with TLS did not start";
  ASSERT_TRUE(test::WriteStringToFile(tls->root() + "/x.bin", "fine"));
  platform::SetTlsCaFile(tls->ca_file());
  NetworkConnectorApple down(tls->Url("/down"));
  down.Connect(true);
  NetworkConnectorApple same(tls->Url("/up"));
  same.Connect(true);
  platform::SetTlsCaFile("");
  EXPECT_EQ(400, down.GetResponseCode());
  EXPECT_EQ("resin refuses a redirect from https to http", down.GetLastError());
  // An empty log shows that the redirect was refused before any request went out in clear text,
  // not merely that its answer was dropped.
  EXPECT_EQ("", plain->AccessLog());
  // A redirect that stays on https is followed.
  EXPECT_EQ(200, same.GetResponseCode()) << same.GetLastError();
  std::string body;
  ReadAll(same, 64, &body);
  // The two servers hold different text under the same name, so this also shows which of them
  // answered.
  EXPECT_EQ("fine", body);
}

}  // namespace
}  // namespace resin
