// Plain records that travel inside the network SDK's messages: the three
// configuration records, the user configuration, signaling timing and the
// transport and signaling statistics.
#ifndef NETSDK_COMMON_NETSDK_TYPES_H_
#define NETSDK_COMMON_NETSDK_TYPES_H_

#include <cstdint>
#include <string>

namespace zephnet {

// Signaling timings (ms) and the switch to WebSocket.
struct SignalConfig {
  int32_t heartbeat_response_timeout = 90000;
  int32_t heartbeat_retransmission_interval = 2000;
  int32_t heartbeat_warn_interval = 15000;
  int32_t sfu_connect_timeout = 10000;
  int32_t signal_response_timeout = 30000;
  int32_t signal_retransmission_interval = 100;
  int32_t netsdk_switch_ws_support = 0;
  int32_t netsdk_switch_ws_tcp_timeout = 5000;
};

// Sent whole with every transport connect.
struct TransConfig {
  int32_t recvBuf = 4096;
  int32_t recvCache = 2097152;
  int32_t sendCache = 262144;
  int32_t ioThread = 1;
  int32_t timerInterval = 15;  // ms; also the transport plugin's tick
  int32_t wsPingPangInterval = 3000;
  int32_t wsReconnectInterval = 5000;
  // Below the accepted range on purpose: a configured value is >= 20000.
  int32_t wsPingTimeout = 5000;
  int32_t wsSupportReconnect = 1;
  int32_t statsInterval = 1000;
  int32_t trans_default_type = 0;  // 0 UDP, 1 WebSocket over TCP
  int32_t ws_default_port = 8080;
};

struct QosConfig {
  int32_t rtpBufSize = 2000;
  int32_t rtpBufTime = 1000;      // ms
  int32_t stats_interval = 1000;  // ms
  int32_t enable_netchange = 1;
};

// The user configuration, six 32-bit words: the type, an unused word, the
// client role, and three words passed through to the QoS plugin.
struct UserConfig {
  int32_t type = 0;
  int32_t word1 = 0;
  int32_t client_role = 0;
  int32_t word3 = 0;
  int32_t word4 = 0;
  int32_t word5 = 0;
};

// Timing of one signaling exchange.
class SignalCommonStatus {
 public:
  SignalCommonStatus() = default;
  SignalCommonStatus(const SignalCommonStatus&) = default;
  SignalCommonStatus& operator=(const SignalCommonStatus&) = default;
  virtual ~SignalCommonStatus() = default;

  int64_t sst = 0;  // send time: start of the exchange
  int64_t set = 0;  // response time: end of the exchange
  int64_t sct = 0;  // cost time in ms
  int32_t stc = 0;  // send count: transmissions of the request
};

// The transport's counters: totals, the same for the last period, and the
// time of the report.
struct TransportStatistic {
  uint64_t trb = 0;  // received bytes
  uint64_t trp = 0;  // received packets
  uint64_t tsb = 0;  // sent bytes
  uint64_t tsp = 0;  // sent packets
  uint64_t tsf = 0;  // send failures
  uint64_t prb = 0;
  uint64_t prp = 0;
  uint64_t psb = 0;
  uint64_t psp = 0;
  uint64_t psf = 0;
  uint64_t time_ms = 0;
};

// The signaling's counters: four period deltas, the totals and the time.
struct SignalingStatistic {
  int64_t period_sc = 0;
  int64_t period_ac = 0;
  int64_t period_rtc = 0;
  int64_t period_rc = 0;
  int64_t total_sc = 0;
  int64_t total_ac = 0;
  int64_t total_rtc = 0;
  int64_t total_rc = 0;
  int64_t report_time_ms = 0;
};

// What the engine tells the signaling plugin when it joins.
struct JoinInfo {
  std::string appid;
  std::string channelid;
  std::string userid;
  std::string nonce;
  int64_t timestamp = 0;
  std::string sessionid;
  std::string url;     // the stream URL of the join
  std::string slb_ip;  // the server address of the join
  std::string v;
};

}  // namespace zephnet

#endif  // NETSDK_COMMON_NETSDK_TYPES_H_
