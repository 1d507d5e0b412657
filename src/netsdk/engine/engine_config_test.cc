/*
 * Checks the configuration parser from the outside: small maps go in, and the resulting fields and
 * log lines are compared. Because Parse starts from a fresh NetsdkConfig, a refused value shows up
 * as the field's default. Separate tests cover the range of single keys, the log output, the
 * derived transport fields and the number reader on its own.
 */
#include "netsdk/engine/engine_config.h"

#include <functional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "netsdk/common/testing/netsdk_log_capture.h"

namespace zephnet {
namespace {

using zephnet_test::ScopedNetsdkLog;

NetsdkConfig Parse(const ConfigMap& map) {
  NetsdkConfig config;
  ParseConfiguration(map, &config);
  return config;
}

// Each row sets a single key and reads one field back through its accessor. Several keys are tried
// on both sides of a limit: 3999 is refused and leaves 90000, while 4000 is stored.
TEST(EngineConfigTest, KeysHeldToTheirOwnRanges) {
  struct Case {
    const char* key;
    const char* value;
    std::function<int32_t(const NetsdkConfig&)> field;
    int32_t expected;
  };
  auto hb = [](const NetsdkConfig& c) {
    return c.signal.heartbeat_response_timeout;
  };
  auto timer = [](const NetsdkConfig& c) { return c.trans.timerInterval; };
  auto ping = [](const NetsdkConfig& c) { return c.trans.wsPingTimeout; };
  auto ws = [](const NetsdkConfig& c) {
    return c.signal.netsdk_switch_ws_support;
  };
  auto port = [](const NetsdkConfig& c) { return c.trans.ws_default_port; };
  auto queue = [](const NetsdkConfig& c) { return c.msg_queue_size; };
  auto io = [](const NetsdkConfig& c) { return c.trans.ioThread; };
  auto retrans = [](const NetsdkConfig& c) {
    return c.signal.signal_retransmission_interval;
  };
  auto buf = [](const NetsdkConfig& c) { return c.qos.rtpBufSize; };
  // The oversized numbers are chosen so that a 32-bit wrap would land on an acceptable value:
  // 4294971296 and -4294963296 would both become 4000, 4294967297 would become port 1, and
  // 4294967296 would turn the flag to 0. Saturation keeps all of them out, so the defaults are
  // expected.
  const Case kCases[] = {
      {"heartbeat_response_timeout", "3999", hb, 90000},
      {"heartbeat_response_timeout", "4000", hb, 4000},
      {"heartbeat_response_timeout", "  +4500ms", hb, 4500},
      {"timer_interval", "51", timer, 15},
      {"timer_interval", "5", timer, 5},
      {"ws_ping_timeout", "5000", ping, 5000},  // below its range: ignored
      {"ws_ping_timeout", "20000", ping, 20000},
      {"netsdk_switch_ws_support", "yes", ws, 0},  // no digits read as 0
      {"netsdk_switch_ws_support", "2", ws, 0},
      {"ws_default_port", "-1", port, 8080},
      {"ws_default_port", "0", port, 0},
      {"ws_default_port", "65536", port, 8080},
      {"netsdk_msg_queue_size", "100", queue, 2048},
      {"netsdk_msg_queue_size", "8192", queue, 8192},
      {"enable_io_thread", "-1", io, 1},
      {"enable_io_thread", "0", io, 0},
      {"signal_retransmission_interval", "10", retrans, 10},
      {"rtp_packet_buffer_size", "20001", buf, 2000},
      // Beyond 32 bits: saturated, never wrapped into range.
      {"enable_io_thread", "4294967296", io, 1},
      {"ws_default_port", "4294967297", port, 8080},
      {"heartbeat_response_timeout", "4294971296", hb, 90000},
      {"heartbeat_response_timeout", "-4294963296", hb, 90000},
      {"unknown_key", "1", hb, 90000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    ScopedNetsdkLog quiet(-1);
    EXPECT_EQ(c.expected, c.field(Parse({{c.key, c.value}})));
  }
}

TEST(EngineConfigTest, EmptyMapKeepsDefaultsAndLogsEachRecord) {
  ScopedNetsdkLog log;
  const NetsdkConfig config = Parse({});
  EXPECT_EQ(0, config.transport_type);
  // The struct starts with false; true comes from ParseConfiguration's last branch, taken because
  // switching support is 0 by default.
  EXPECT_TRUE(config.degrade_blocked);
  EXPECT_EQ(0, config.saved_connect_timeout);
  EXPECT_EQ(10000, config.signal.sfu_connect_timeout);
  EXPECT_EQ(1, config.use_srtp);
  const char* const kLines[] = {
      "config size=0",
      "signal config:heartbeat=[90000,2000,15000],sfuTimeout=10000,"
      "respTimeout=30000,transInterval=100,netsdkSwitchWsSupport=0, "
      "netsdkSwitchWsTcpTimeout=5000",
      "trans config:recvBuf=4096,recvCache=2097152,sendCache=262144,"
      "ioThread=1,timerInterval=15,wsPingPangInterval=3000, "
      "wsReconnectInterval=5000, wsPingTimeout=5000, wsSupportReconnect=1,"
      "statsInterval=1000, trans_default_type=0, ws_default_port=8080",
      "srtp config: netsdk_enable_kolt_use_srtp=1",
      "netsdk config:msg_queue_size=2048",
      "qos config:rtpBufSize=2000, rtpBufTime=1000, stats_interval=1000, "
      "enable_netchange=1",
  };
  const auto lines = log.Lines();
  // Must be an ASSERT: the loop below indexes six lines and would read past the end of a shorter
  // list.
  ASSERT_EQ(6u, lines.size());
  // Lines are matched by position, so this also fixes the order in which the records are read.
  // EndsWith leaves room for whatever the logger puts in front of the text.
  for (size_t i = 0; i < 6; ++i)
    EXPECT_THAT(lines[i], testing::EndsWith(kLines[i]));
}

TEST(EngineConfigTest, DerivedTransportAndDegradeFields) {
  struct Case {
    ConfigMap map;
    int32_t transport_type;
    bool degrade_blocked;
    int32_t sfu_timeout;
    int32_t saved_timeout;
    int32_t switch_support;
  };
  // The first row uses default time-outs: the connect time-out drops from 10000 to 5000 and 10000
  // is saved. In the second, TCP as the default wins over switching support, which is reset to 0
  // with nothing saved. The last repeats the first with both time-outs configured, to show that
  // the swap uses the values read from the map.
  const Case kCases[] = {
      {{{"netsdk_switch_ws_support", "1"}}, 0, false, 5000, 10000, 1},
      {{{"netsdk_switch_ws_support", "1"}, {"trans_default_type", "1"}},
       1,
       true,
       10000,
       0,
       0},
      {{{"trans_default_type", "1"}}, 1, true, 10000, 0, 0},
      {{{"netsdk_switch_ws_support", "1"},
        {"sfu_connect_timeout", "20000"},
        {"netsdk_switch_ws_tcp_timeout", "4000"}},
       0,
       false,
       4000,
       20000,
       1},
  };
  for (const Case& c : kCases) {
    ScopedNetsdkLog log;
    const NetsdkConfig config = Parse(c.map);
    EXPECT_EQ(c.transport_type, config.transport_type);
    EXPECT_EQ(c.degrade_blocked, config.degrade_blocked);
    EXPECT_EQ(c.sfu_timeout, config.signal.sfu_connect_timeout);
    EXPECT_EQ(c.saved_timeout, config.saved_connect_timeout);
    EXPECT_EQ(c.switch_support, config.signal.netsdk_switch_ws_support);
    // The message belongs to the TCP branch alone, so its count shows which branch ran.
    EXPECT_EQ(config.trans.trans_default_type == 1 ? 1 : 0,
              log.Count("tran default tcp, no downgrade"));
  }
}

TEST(EngineConfigTest, NumberReader) {
  struct Case {
    const char* text;
    bool digits;
    int32_t value;
  };
  // The smallest int32 is written as -2147483647 - 1 because 2147483648 does not fit an int before
  // the minus is applied. The rows around 2147483647 check that the positive side saturates while
  // the negative limit is read exactly.
  const Case kCases[] = {
      {"42", true, 42},
      {" \t-7x", true, -7},
      {"+0", true, 0},
      {"", false, 0},
      {"-", false, 0},
      {"x1", false, 0},
      {"2147483647", true, 2147483647},
      {"2147483648", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"99999999999999999999999", true, 2147483647},
      {"-99999999999999999999999", true, -2147483647 - 1},
  };
  for (const Case& c : kCases) {
    // Starts at a value no row expects, so the rows without digits prove that 0 is really written.
    int32_t value = 123;
    EXPECT_EQ(c.digits, ReadConfigNumber(c.text, &value)) << c.text;
    EXPECT_EQ(c.value, value) << c.text;
  }
}

}  // namespace
}  // namespace zephnet
