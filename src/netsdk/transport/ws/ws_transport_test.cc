#include "netsdk/transport/ws/ws_transport.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <string>
#include <thread>

#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/transport/testing/fake_receiver.h"
#include "netsdk/transport/testing/standin.h"
#include "testing/peer_check.h"

namespace zephnet {
namespace {

using zephnet_test::FakeReceiver;

TEST(WsTransportTest, UrlRewrite) {
  EXPECT_EQ("ws://h/p", ToWsUrl("nubo://h/p"));
  EXPECT_EQ("ws://h:9/p?x=nubo://", ToWsUrl("xx nubo://h:9/p?x=nubo://"));
  EXPECT_EQ("ws://h/p", ToWsUrl("ws://h/p"));
  EXPECT_EQ("", ToWsUrl(""));
}

SendItem WsItem(const std::string& bytes, bool user_disconnect = false) {
  return SendItem{CopyToBuffer(bytes.data(), bytes.size()), user_disconnect};
}

class WsTransportServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = zephnet_test::Standin::Start();
    if (!server_)
      TAVO_REQUIRE_PEERS("python3 cannot run the stand-in server");
    config_.wsPingPangInterval = 100;
    config_.wsReconnectInterval = 300;
    config_.wsPingTimeout = 600;
  }
  std::string Url(const std::string& path) {
    return "nubo://standin.test/raw/" + path;
  }

  std::unique_ptr<zephnet_test::Standin> server_;
  TransConfig config_;
  FakeReceiver rx_;
};

TEST_F(WsTransportServerTest, QueuedPacketsLeaveInOrderAndPingsAreNumbered) {
  zephnet_test::ScopedNetsdkLog log;
  WsTransport t(&rx_);
  // Queued before the upgrade has even started.
  ASSERT_EQ(0, t.Send(WsItem("first")));
  ASSERT_EQ(0, t.Send(WsItem("second")));
  ASSERT_EQ(0, t.Connect("127.0.0.1", server_->port("raw"), config_, "inv1",
                         Url("echo")));
  // While the first connection runs, another Connect fails with -1 and logs its own id; "third"
  // still comes back below, so the first connection goes on.
  EXPECT_EQ(-1, t.Connect("127.0.0.1", server_->port("raw"), config_, "inv2",
                          Url("echo")));
  EXPECT_EQ(1, log.Count("create websocket failed invoke id inv2"));
  t.Send(WsItem("third"));
  ASSERT_TRUE(rx_.WaitFor(3000, [&] { return rx_.packets_.size() >= 3; }));
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}),
            rx_.packets());
  EXPECT_EQ((std::vector<uint64_t>{5, 6, 5}), rx_.sent());
  // Pings every 100 ms; the echo server answers each.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  t.DisConnect("inv1");
  const std::string frames = server_->Command("raw_frames");
  // Ping payloads "0", "1", "2": hex 30, 31, 32.
  EXPECT_NE(std::string::npos, frames.find("9,1,1,1,")) << frames;
  // The 350 ms span three ping intervals, but only pings 0 and 1 are demanded, which leaves room
  // for a slow machine.
  EXPECT_NE(std::string::npos, frames.find(",30;")) << frames;
  EXPECT_NE(std::string::npos, frames.find(",31;")) << frames;
  EXPECT_GE(log.Count("[websocket] OnPong reason: seq: 0 "), 1);
  ASSERT_FALSE(rx_.events().empty());
  EXPECT_EQ(kTransEventConnected, rx_.events()[0].type);
  for (const FakeReceiver::Event& e : rx_.events())
    EXPECT_NE(kTransEventError, e.type);
}

TEST_F(WsTransportServerTest, SilentServerEndsInPongTimeoutWithDefaults) {
  TransConfig defaults;
  WsTransport t(&rx_);
  const int64_t start = FakeReceiver::NowMs();
  ASSERT_EQ(0, t.Connect("127.0.0.1", server_->port("raw"), defaults, "i",
                         Url("nopong")));
  ASSERT_TRUE(rx_.WaitFor(8000, [&] {
    for (const auto& e : rx_.events_)
      if (e.type == kTransEventError)
        return true;
    return false;
  }));
  const std::vector<FakeReceiver::Event> events = rx_.events();
  // The exact count shows that the time-out is reported once, with no other event between
  // connecting and failing.
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(kTransEventConnected, events[0].type);
  EXPECT_EQ(kTransEventError, events[1].type);
  EXPECT_EQ(5, events[1].error);
  EXPECT_NEAR(5000, events[1].at_ms - start, 600);
}

TEST_F(WsTransportServerTest,
       RefusedOrDroppedConnectionStallsIntoConnectFailure) {
  for (const char* path : {"refuse", "drop", "noaccept"}) {
    SCOPED_TRACE(path);
    // Receiver and transport are new for each path, and the receiver is declared first so that it
    // outlives the transport that points to it.
    FakeReceiver rx;
    WsTransport t(&rx);
    const int64_t start = FakeReceiver::NowMs();
    ASSERT_EQ(0, t.Connect("127.0.0.1", server_->port("raw"), config_, "i",
                           Url(path)));
    ASSERT_TRUE(rx.WaitFor(3000, [&] {
      for (const auto& e : rx.events_)
        if (e.type == kTransEventConnectFail)
          return true;
      return false;
    }));
    const FakeReceiver::Event last = rx.events().back();
    EXPECT_EQ(4, last.error);
    EXPECT_EQ(server_->port("raw"), static_cast<int>(last.port));
    // Even a refusal is not reported at once: the failure comes only after wsReconnectInterval,
    // 300 ms here, has passed.
    EXPECT_GE(last.at_ms - start, config_.wsReconnectInterval);
  }
}

TEST_F(WsTransportServerTest, DisconnectSendsUserDisconnectThenBye) {
  WsTransport t(&rx_);
  ASSERT_EQ(0, t.Connect("127.0.0.1", server_->port("raw"), config_, "i",
                         Url("nopong")));
  ASSERT_TRUE(rx_.WaitFor(3000, [&] { return !rx_.events_.empty(); }));
  t.Send(WsItem("media"));
  t.Send(WsItem("leave", true));
  const int64_t start = FakeReceiver::NowMs();
  t.DisConnect("i");
  EXPECT_LT(FakeReceiver::NowMs() - start, 400);
  std::string frames;
  // The server may list the last frames a little after DisConnect has returned, so this polls for
  // the close frame, at most 50 times with 10 ms between.
  for (int i = 0; i < 50; ++i) {
    frames = server_->Command("raw_frames");
    if (frames.find("8,1,1,5,") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // "leave" = 6c65617665, then close 1000 "Bye".
  const size_t leave = frames.find(",6c65617665");
  // The 5 is the payload length of the close frame: two bytes of status, 03e8 = 1000, and the
  // three letters of "Bye".
  const size_t bye = frames.find("8,1,1,5,");
  ASSERT_NE(std::string::npos, leave) << frames;
  ASSERT_NE(std::string::npos, bye) << frames;
  EXPECT_LT(leave, bye);
  EXPECT_NE(std::string::npos, frames.find(",03e8427965", bye)) << frames;
}

TEST_F(WsTransportServerTest, ForeignPongPayloadsAreIgnored) {
  zephnet_test::ScopedNetsdkLog log;
  config_.wsPingPangInterval = 60000;  // only the first ping goes out
  WsTransport t(&rx_);
  // Pongs "abc", "99999999999" and "-1" before any ping of ours.
  const std::string frames =
      "8a03616263"
      "8a0b3939393939393939393939"
      "8a022d31";
  // Each 8a starts a final pong frame and the next byte is its length: 03, 0b = 11 and 02. The
  // eleven nines do not fit an int32_t sequence number.
  ASSERT_EQ(0, t.Connect("127.0.0.1", server_->port("raw"), config_, "i",
                         Url("send/" + frames)));
  for (int i = 0; i < 300 && log.Count("OnPong reason: seq: ") < 4; ++i)
    usleep(10000);
  // Three foreign pongs, then the echo answer to our ping 0.
  EXPECT_EQ(3, log.Count("OnPong reason: seq: -1 "));
  EXPECT_EQ(1, log.Count("OnPong reason: seq: 0 "));
  // Ping 0 was taken off the list by its own answer, and the 60 s interval keeps a new ping from
  // joining it before this check.
  EXPECT_EQ(0u, t.pending_pings());
}

}  // namespace
}  // namespace zephnet
