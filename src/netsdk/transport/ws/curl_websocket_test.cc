#include "netsdk/transport/ws/curl_websocket.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "netsdk/transport/testing/standin.h"
#include "testing/peer_check.h"

namespace zephnet {
namespace {

// Puts the high four bits first, so byte 0xE8 becomes "e8" and the expected strings read in wire
// order.
std::string Hex(const void* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// The inverse of Hex: "03e8" gives the two bytes 03 and e8. A trailing odd digit is dropped, and
// std::stoi throws when a pair does not start with a hex digit.
std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Records every callback of a client as text.
struct Recorder {
  std::vector<std::string> events;
  bool free_on_close = false;
  CwsClient* client = nullptr;

  static Recorder* Of(void* d) { return static_cast<Recorder*>(d); }
  // The client keeps a bare pointer to this object, so the Recorder must stay at its address for
  // as long as the client can call back.
  void Attach(CwsClient* c) {
    client = c;
    c->data = this;
    c->on_connect = [](void* d, CURL*, const char* p) {
      Of(d)->events.push_back(std::string("connect:") + p);
    };
    c->on_text = [](void* d, CURL*, const char* t, size_t n) {
      Of(d)->events.push_back("text:" + std::string(t, n));
    };
    c->on_binary = [](void* d, CURL*, const void* m, size_t n) {
      // Only the first 16 bytes are kept as hex, next to the full length, so a 70000-byte message
      // still gives a short, readable event.
      Of(d)->events.push_back("binary:" + std::to_string(n) + ":" +
                              Hex(m, std::min<size_t>(n, 16)));
    };
    c->on_pong = [](void* d, CURL*, const char* t, size_t n) {
      Of(d)->events.push_back("pong:" + std::string(t, n));
    };
    c->on_close = [](void* d, CURL*, int status, const char* r, size_t n) {
      Recorder* self = Of(d);
      // A null reason is written as "(null)" to tell it from an empty one. The length is printed
      // as signed, so the marker for a zero-terminated reason reads -1, as in "close:-1:unexpected
      // opcode:-1".
      self->events.push_back(
          "close:" + std::to_string(status) + ":" +
          (r ? std::string(r, n == static_cast<size_t>(-1) ? strlen(r) : n)
             : std::string("(null)")) +
          ":" + std::to_string(static_cast<long>(n)));
      // The event is stored first; `self` belongs to the test and not to the client, so it
      // outlives the free.
      if (self->free_on_close)
        cws_free(self->client, false);
    };
  }
};

// The frames the client queued, unmasked: "op[/nofin]:payload-hex".
std::vector<std::string> SentFrames(const CwsClient& c) {
  std::vector<std::string> out;
  uint64_t pos = 0;
  const uint8_t* b = c.send_buffer;
  while (pos + 2 <= c.send_len) {
    const uint8_t op = b[pos] & 0x0F;
    // Seven bits hold a length up to 125; 126 and 127 announce a 16-bit or 64-bit length in the
    // next bytes, high byte first.
    uint64_t len = b[pos + 1] & 0x7F;
    EXPECT_TRUE(b[pos + 1] & 0x80) << "client frames are masked";
    pos += 2;
    if (len == 126) {
      len = (b[pos] << 8) | b[pos + 1];
      pos += 2;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i)
        len = (len << 8) | b[pos + i];
      pos += 8;
    }
    // The mask is four bytes long and repeats: payload byte i was XORed with key[i & 3], and the
    // same XOR restores it.
    const uint8_t* key = b + pos;
    pos += 4;
    std::string payload;
    for (uint64_t i = 0; i < len; ++i)
      payload += static_cast<char>(b[pos + i] ^ key[i & 3]);
    pos += len;
    out.push_back(std::to_string(op) + ":" +
                  Hex(payload.data(), payload.size()));
  }
  // Ending anywhere but on send_len means that a frame is incomplete or its length field is wrong.
  EXPECT_EQ(pos, c.send_len);
  return out;
}

struct FeedResult {
  std::vector<std::string> events;
  std::vector<std::string> sent;
};

// Feeds `stream` in chunks chosen by `next_chunk`.
FeedResult FeedServer(const std::string& stream,
                      const std::function<size_t(size_t)>& next_chunk) {
  // No handles are made: the parser and the frame queue work on the struct alone.
  CwsClient c;
  Recorder rec;
  rec.Attach(&c);
  size_t pos = 0;
  while (pos < stream.size()) {
    const size_t n =
        std::min(stream.size() - pos, next_chunk(stream.size() - pos));
    // A smaller return value would make libcurl abort the transfer, so the client has to claim the
    // whole chunk even after a protocol error.
    EXPECT_EQ(n, _cws_receive_data(stream.data() + pos, 1, n, &c));
    pos += n;
  }
  // Both lists are copied out before cws_free releases send_buffer.
  FeedResult r{rec.events, SentFrames(c)};
  cws_free(&c, false);
  return r;
}

// `b0` is the frame's raw first byte: 0x80 marks the final fragment and the low bits are the
// opcode. So 0x81 is a whole text message, 0x01 opens a fragmented one, 0x00 continues it and 0x80
// ends it. The payload stays unmasked, as a server must send it.
std::string ServerFrame(uint8_t b0, const std::string& payload) {
  std::string f(1, static_cast<char>(b0));
  // Picks the shortest length form: 5 bytes give 05, 200 give 7e 00 c8, and 70000 give 7f followed
  // by eight bytes ending in 01 11 70.
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i)
      f += static_cast<char>(static_cast<uint64_t>(payload.size()) >> (8 * i));
  }
  return f + payload;
}

// One size for each extended length form: 200 needs the 16-bit field, and 70000 is above 65535 and
// needs the 64-bit one.
TEST(CurlWebsocketTest, FramesSmallAndLargeMessagesMasked) {
  for (size_t n : {200u, 70000u}) {
    CwsClient c;
    std::string msg(n, '\0');
    // The bytes change with their position, so a shifted payload or a wrong mask byte shows up in
    // the comparison.
    for (size_t i = 0; i < n; ++i)
      msg[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(cws_send(&c, kCwsBinary, msg.data(), msg.size()));
    const std::string head = Hex(c.send_buffer, n == 200 ? 4 : 10);
    // 82 is the final flag plus opcode 2. fe and ff are the mask bit 0x80 plus 126 or 127, and the
    // length follows: 200 is 0xc8, 70000 is 0x11170.
    EXPECT_EQ(n == 200 ? "82fe00c8" : "82ff0000000000011170", head);
    // The extra 4 is the mask key, so the totals are 208 and 70014 bytes.
    EXPECT_EQ(c.send_len, (n == 200 ? 4u : 10u) + 4 + n);
    const std::vector<std::string> frames = SentFrames(c);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("2:" + Hex(msg.data(), n), frames[0]);
    cws_free(&c, false);
  }
}

// The pair is the worked example of RFC 6455, so the expected value does not come from this code.
TEST(CurlWebsocketTest, AcceptValueOfTheSampleKey) {
  EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
            cws_accept_for_key("dGhlIHNhbXBsZSBub25jZQ=="));
}

TEST(CurlWebsocketTest, ServerStreamsGiveTheSameResultsInAnyChunking) {
  // A close payload starts with the status, high byte first: 03e8 is 1000.
  const std::string bye = Bytes("03e8") + "bye";
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
    std::vector<std::string> sent;
  };
  // In the expected replies 03ea is status 1002 and 03f1 is 1009. Three cases (non-final ping,
  // stray continuation, text inside a fragment) expect a close frame but no callback. The size
  // cases sit just past the limit of 16777216: one announces 16777217 bytes, and another adds a
  // final fragment of 16777215 to the 10 bytes already held. They send the header alone, so the
  // refusal cannot wait for the payload.
  const std::vector<Case> cases = {
      {"close 1000 bye",
       ServerFrame(0x88, bye),
       {"close:1000:bye:3"},
       {"8:" + Hex(bye.data(), bye.size())}},
      {"close empty", ServerFrame(0x88, ""), {"close:1005::0"}, {"8:"}},
      {"close one byte",
       ServerFrame(0x88, "x"),
       {"close:1005::0"},
       {"8:03ea" + Hex("invalid close payload length", 28)}},
      {"close 1004",
       ServerFrame(0x88, Bytes("03ec")),
       {"close:1002::0"},
       {"8:03ea" + Hex("invalid close reason", 20)}},
      {"close 3500",
       ServerFrame(0x88, Bytes("0dac")),
       {"close:3500::0"},
       {"8:0dac"}},
      {"close 4999",
       ServerFrame(0x88, Bytes("1387")),
       {"close:4999::0"},
       {"8:1387"}},
      {"rsv1", ServerFrame(0xC2, "zz"), {"close:-2:(null):0"}, {"8:03ea"}},
      {"masked server frame",
       std::string("\x82\x82\x01\x02\x03\x04", 6),
       {"close:-2:(null):0"},
       {"8:03ea"}},
      {"reserved opcode",
       ServerFrame(0x83, "q"),
       {"close:-1:unexpected opcode:-1"},
       {"8:03ea" + Hex("unexpected opcode", 17)}},
      {"non-final ping", ServerFrame(0x09, "p"), {}, {"8:03ea"}},
      {"stray continuation",
       ServerFrame(0x80, "c"),
       {},
       {"8:03ea" + Hex("nothing to continue", 19)}},
      {"text inside fragment",
       ServerFrame(0x01, "ab") + ServerFrame(0x81, "cd"),
       {},
       {"8:03ea" + Hex("expected continuation or control frames", 39)}},
      {"three-frame text",
       ServerFrame(0x01, "ab") + ServerFrame(0x00, "cd") +
           ServerFrame(0x80, "ef"),
       {"text:abcdef"},
       {}},
      {"ping inside fragmented binary",
       ServerFrame(0x02, "ab") + ServerFrame(0x89, "hi") +
           ServerFrame(0x80, "cd"),
       {"binary:4:61626364"},
       {"10:" + Hex("hi", 2)}},
      {"empty binary then pong",
       ServerFrame(0x82, "") + ServerFrame(0x8A, "7"),
       {"binary:0:", "pong:7"},
       {}},
      {"length 2^64-1",
       std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10) + "junk",
       {"close:1009:message too big:15"},
       {"8:03f1" + Hex("message too big", 15)}},
      {"length over the cap",
       std::string("\x82\x7f\x00\x00\x00\x00\x01\x00\x00\x01", 10),
       {"close:1009:message too big:15"},
       {"8:03f1" + Hex("message too big", 15)}},
      {"fragments summed over the cap",
       ServerFrame(0x02, "0123456789") +
           std::string("\x80\x7f\x00\x00\x00\x00\x00\xff\xff\xff", 10),
       {"close:1009:message too big:15"},
       {"8:03f1" + Hex("message too big", 15)}},
  };
  // The fixed seed repeats the same chunk sizes on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const FeedResult whole =
        FeedServer(k.stream, [](size_t left) { return left; });
    EXPECT_EQ(k.events, whole.events);
    EXPECT_EQ(k.sent, whole.sent);
    // Single bytes split even the two-byte header and the length field, so the parser has to carry
    // its state from call to call.
    const FeedResult bytewise = FeedServer(k.stream, [](size_t) { return 1; });
    EXPECT_EQ(whole.events, bytewise.events);
    EXPECT_EQ(whole.sent, bytewise.sent);
    for (int round = 0; round < 5; ++round) {
      const FeedResult random = FeedServer(k.stream, [&](size_t left) {
        // Gives 1 to 9 bytes and no more than are left. A chunk of 0 would keep FeedServer's loop
        // from ending.
        return 1 + rng() % std::min<size_t>(left, 9);
      });
      EXPECT_EQ(whole.events, random.events);
    }
  }
}

TEST(CurlWebsocketTest, CallbackMayFreeItsClient) {
  CwsClient c;
  Recorder rec;
  rec.Attach(&c);
  rec.free_on_close = true;
  // The text frame sits behind the close in the same buffer, so the parser still has input in hand
  // when the callback frees its client. The single expected event shows that it stops there.
  const std::string stream =
      ServerFrame(0x88, Bytes("03e8")) + ServerFrame(0x81, "after");
  _cws_receive_data(stream.data(), 1, stream.size(), &c);
  EXPECT_EQ(std::vector<std::string>{"close:1000::0"}, rec.events);
  EXPECT_EQ(nullptr, c.send_buffer);  // released once the callback returned
  // The struct lives on the test's stack and can still be read: cws_free releases what the client
  // holds, not the client itself.
  EXPECT_FALSE(c.deleted);
}

TEST(CurlWebsocketTest, SendAfterCloseFails) {
  CwsClient c;
  // After a close frame no data frame may follow, so the send has to fail and leave the queue as
  // it was: one close with 1000 (03e8) and "Bye".
  ASSERT_TRUE(cws_close_client(&c, 1000, "Bye", 3));
  EXPECT_FALSE(cws_send(&c, kCwsBinary, "x", 1));
  EXPECT_EQ(std::vector<std::string>{"8:03e8" + Hex("Bye", 3)}, SentFrames(c));
  cws_free(&c, false);
}

TEST(CurlWebsocketTest, UpgradeHeadersDecideAcceptance) {
  const char* key_accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  };
  // The accepted case has a lower-case header name and blanks around the value, so neither may
  // matter. In the last case the accept value arrives with the 302 and must be forgotten when the
  // 101 begins, which leaves the upgrade without one.
  const std::vector<Case> cases = {
      {"accepted",
       {"HTTP/1.1 101 Switching\r\n",
        std::string("sec-websocket-accept:  ") + key_accept + " \r\n",
        "Sec-WebSocket-Protocol: p1\r\n", "\r\n"},
       {"connect:p1"}},
      {"missing accept",
       {"HTTP/1.1 101 Switching\r\n", "\r\n"},
       {"close:1011:server didn't accept the websocket upgrade:42"}},
      {"short accept",
       {"HTTP/1.1 101 Switching\r\n", "Sec-WebSocket-Accept: abc\r\n", "\r\n"},
       {"close:1011:server didn't accept the websocket upgrade:42"}},
      {"extension selected",
       {"HTTP/1.1 101 Switching\r\n",
        std::string("Sec-WebSocket-Accept: ") + key_accept + "\r\n",
        "Sec-WebSocket-Extensions: permessage-deflate\r\n", "\r\n"},
       {"close:1011:server didn't accept the websocket upgrade:42"}},
      {"only the final response counts",
       {"HTTP/1.1 302 Found\r\n",
        std::string("Sec-WebSocket-Accept: ") + key_accept + "\r\n",
        "Sec-WebSocket-Protocol: old\r\n", "\r\n", "HTTP/1.1 101 Switching\r\n",
        "\r\n"},
       {"close:1011:server didn't accept the websocket upgrade:42"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CwsClient c;
    Recorder rec;
    rec.Attach(&c);
    // Copies the 28 characters without a terminator; the array has 29 zeroed bytes, so the string
    // still ends.
    memcpy(c.accept_key, key_accept, 28);
    size_t last = 0;
    // One call per line, as libcurl delivers headers. The verdict falls on the empty line that
    // ends them, so only the last return value is kept.
    for (const std::string& line : k.lines)
      last = _cws_receive_header(line.data(), 1, line.size(), &c);
    EXPECT_EQ(k.events, rec.events);
    // On success the empty line's 2 bytes are reported as taken. A refusal returns 0, which
    // libcurl treats as an error and which ends the transfer.
    EXPECT_EQ(k.events[0].rfind("connect", 0) == 0 ? 2u : 0u, last);
    cws_free(&c, false);
  }
}

TEST(CurlWebsocketTest, TargetUrlAndResolveEntry) {
  struct Case {
    const char* url;
    const char* addr;
    uint32_t port;
    const char* want_url;
    const char* want_resolve;
  };
  const Case cases[] = {
      {"ws://example.test", "10.0.0.1", 0, "http://example.test:80",
       "example.test:80:10.0.0.1"},
      {"wss://example.test:9/a/b?x=1", "10.0.0.1", 0,
       "https://example.test:443/a/b?x=1", "example.test:443:10.0.0.1"},
      {"ws://h:1/p", "10.0.0.2", 8080, "http://h:8080/p", "h:8080:10.0.0.2"},
      {"ftp://h/p", "10.0.0.2", 21, "", "h:21:10.0.0.2"},
      {"ws://h/p", nullptr, 0, "http://h/p", ""},
      {"wss://h/p", nullptr, 0, "https://h/p", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    const CwsTarget t = cws_make_target(k.url, k.addr, k.port);
    EXPECT_EQ(k.want_url, t.url);
    EXPECT_EQ(k.want_resolve, t.resolve);
  }
}

// ---- against the stand-in server -------------------------------------

class CurlWebsocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = zephnet_test::Standin::Start();
    if (!server_)
      TAVO_REQUIRE_PEERS("python3 cannot run the stand-in server");
  }

  // Drives the transfer until `done` or `ms` pass.
  void Pump(CwsClient* c, int ms, const std::function<bool()>& done) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // `done` can run twice in a pass: before curl_multi_perform and right after it, which saves
    // the last wait. Callbacks run inside curl_multi_perform on this thread, so the Recorder needs
    // no lock.
    while (std::chrono::steady_clock::now() < end && !done()) {
      int running = 0;
      curl_multi_perform(c->multi, &running);
      if (done())
        return;
      // Sleeps until a socket is ready, 10 ms at most, so that the loop neither spins nor misses
      // its deadline by much.
      curl_multi_wait(c->multi, nullptr, 0, 10, nullptr);
    }
  }

  std::unique_ptr<zephnet_test::Standin> server_;
};

// rfind with position 0 can match only at the start, which makes it a prefix test.
bool Has(const std::vector<std::string>& v, const std::string& prefix) {
  for (const std::string& s : v)
    if (s.rfind(prefix, 0) == 0)
      return true;
  return false;
}

TEST_F(CurlWebsocketServerTest, EchoesFramesThroughTheRawServer) {
  CwsClient c;
  Recorder rec;
  rec.Attach(&c);
  ASSERT_TRUE(cws_new("ws://standin.test/raw/echo", "127.0.0.1",
                      server_->port("raw"), nullptr, &c));
  Pump(&c, 3000, [&] { return Has(rec.events, "connect"); });
  ASSERT_EQ(std::vector<std::string>{"connect:"}, rec.events);
  std::string small(200, 'a');
  std::string large(70000, 'b');
  ASSERT_TRUE(cws_send_message(c.easy, false, small.data(), small.size()));
  ASSERT_TRUE(cws_send_message(c.easy, false, large.data(), large.size()));
  ASSERT_TRUE(cws_ping(c.easy, "0", -1));
  // Four events are the connect, the two echoed messages and the pong.
  Pump(&c, 3000, [&] { return rec.events.size() >= 4; });
  EXPECT_EQ((std::vector<std::string>{
                "connect:", "binary:200:" + Hex(small.data(), 16),
                "binary:70000:" + Hex(large.data(), 16), "pong:0"}),
            rec.events);
  const std::string frames = server_->Command("raw_frames");
  EXPECT_NE(std::string::npos, frames.find("2,1,1,200,82fe00c8")) << frames;
  EXPECT_NE(std::string::npos, frames.find("2,1,1,70000,82ff0000000000011170"))
      << frames;
  const std::string headers = server_->Command("raw_headers");
  EXPECT_NE(std::string::npos, headers.find("Host: standin.test:"));
  // With no extension offered the server may not select one, so frames arrive uncompressed.
  EXPECT_EQ(std::string::npos, headers.find("Sec-WebSocket-Extensions"));
  // A chunked request body would put chunk sizes between the frames, and the server would read
  // them as frame bytes.
  EXPECT_EQ(std::string::npos, headers.find("Transfer-Encoding"));
  cws_free(&c, false);
}

TEST_F(CurlWebsocketServerTest, RefusedUpgradesCloseWith1011) {
  for (const char* path : {"noaccept", "badaccept", "extension"}) {
    SCOPED_TRACE(path);
    CwsClient c;
    Recorder rec;
    rec.Attach(&c);
    ASSERT_TRUE(cws_new((std::string("ws://127.0.0.1/raw/") + path).c_str(),
                        "127.0.0.1", server_->port("raw"), nullptr, &c));
    bool running = true;
    // Pump does not report how many transfers run, so the condition calls curl_multi_perform
    // itself. The wait ends when the refused transfer has stopped, not merely when the event was
    // recorded.
    Pump(&c, 3000, [&] {
      int n = 0;
      curl_multi_perform(c.multi, &n);
      running = n > 0;
      return !running;
    });
    EXPECT_FALSE(running);
    EXPECT_EQ(
        std::vector<std::string>{
            "close:1011:server didn't accept the websocket upgrade:42"},
        rec.events);
    cws_free(&c, false);
  }
}

TEST_F(CurlWebsocketServerTest, FollowsARedirectAndReadsByteByByteWrites) {
  CwsClient c;
  Recorder rec;
  rec.Attach(&c);
  // The frames travel as hex in the URL path. The lengths count the two header bytes too: 2 + 2
  // for "he", 2 + 3 for "llo", and 2 + 3 for the close with status 0bb8 (3000) and "x".
  const std::string frames =
      Hex(ServerFrame(0x01, "he").data(), 4) +
      Hex(ServerFrame(0x80, "llo").data(), 5) +
      Hex(ServerFrame(0x88, Bytes("0bb8") + "x").data(), 5);
  ASSERT_TRUE(
      cws_new(("ws://127.0.0.1/raw/send/" + frames + "/bytewise").c_str(),
              "127.0.0.1", server_->port("raw"), nullptr, &c));
  Pump(&c, 4000, [&] { return Has(rec.events, "close"); });
  EXPECT_EQ(
      (std::vector<std::string>{"connect:", "text:hello", "close:3000:x:1"}),
      rec.events);
  cws_free(&c, false);

  CwsClient r;
  Recorder rec2;
  rec2.Attach(&r);
  ASSERT_TRUE(cws_new("ws://127.0.0.1/raw/redirect", "127.0.0.1",
                      server_->port("raw"), nullptr, &r));
  Pump(&r, 3000, [&] { return !rec2.events.empty(); });
  // Exactly one connect: the redirect response itself must cause neither a connect nor a close.
  EXPECT_EQ(std::vector<std::string>{"connect:"}, rec2.events)
      << (rec2.events.empty() ? "" : rec2.events[0]);
  cws_free(&r, false);
}

TEST_F(CurlWebsocketServerTest, WorksWithCompressionCapableServer) {
  // Port 0 tells that the server for this name is not there.
  if (server_->port("wsz") == 0)
    TAVO_REQUIRE_PEERS("python3-websockets is missing");
  for (const char* name : {"ws", "wsz"}) {
    SCOPED_TRACE(name);
    CwsClient c;
    Recorder rec;
    rec.Attach(&c);
    ASSERT_TRUE(cws_new("ws://127.0.0.1/", "127.0.0.1", server_->port(name),
                        nullptr, &c));
    Pump(&c, 3000, [&] { return !rec.events.empty(); });
    ASSERT_EQ(std::vector<std::string>{"connect:"}, rec.events);
    // Repeated letters compress well, so a server that used compression would send far fewer
    // bytes; the echo must come back as 3000 plain ones.
    const std::string payload(3000, 'z');
    ASSERT_TRUE(cws_send(&c, kCwsBinary, payload.data(), payload.size()));
    Pump(&c, 3000, [&] { return rec.events.size() >= 2; });
    EXPECT_EQ((std::vector<std::string>{
                  "connect:", "binary:3000:" + Hex(payload.data(), 16)}),
              rec.events);
    cws_free(&c, false);
  }
}

}  // namespace
}  // namespace zephnet
