/*
 * Turns configuration text into numbers and writes those that pass their check over the values the
 * caller has already set. ReadRange, ReadFlag and ReadPort share one pattern: find the key,
 * convert it with ReadConfigNumber, store it if accepted and otherwise leave the field alone. The
 * ConvertFromMap overloads apply them to one record each. ParseConfiguration runs them all and
 * derives the transport and degrade fields last, because those depend on both the signaling and
 * the transport record.
 */
#include "netsdk/engine/engine_config.h"

#include <ctype.h>

#include <limits>

#include "netsdk/common/logger.h"

namespace zephnet {

namespace {

// Stores the key's value in `field` when it lies in [min, max].
void ReadRange(const ConfigMap& map,
               const char* key,
               int32_t min,
               int32_t max,
               int32_t* field) {
  auto it = map.find(key);
  if (it == map.end())
    return;
  // Text without digits reads as 0. Every range used in this file starts above 0, so such text is
  // refused here: "abc" for timer_interval gives 0, below its minimum of 5.
  const int32_t value = ReadConfigNumber(it->second);
  if (value >= min && value <= max)
    *field = value;
}

// 0 or 1, tested unsigned so that negative numbers never pass.
void ReadFlag(const ConfigMap& map, const char* key, int32_t* field) {
  auto it = map.find(key);
  if (it == map.end())
    return;
  // Text without digits counts as 0 and is stored, so "yes" turns a flag off instead of keeping
  // its default.
  const int32_t value = ReadConfigNumber(it->second);
  if (static_cast<uint32_t>(value) < 2)
    *field = value;
}

// Accepts 0 to 65535 with a single unsigned test: -1 becomes 4294967295 and is refused. Port 0 is
// stored, and so is the 0 that text without digits yields.
void ReadPort(const ConfigMap& map, const char* key, int32_t* field) {
  auto it = map.find(key);
  if (it == map.end())
    return;
  const int32_t value = ReadConfigNumber(it->second);
  if (static_cast<uint32_t>(value) <= 65535)
    *field = value;
}

}  // namespace

bool ReadConfigNumber(const std::string& text, int32_t* value) {
  size_t i = 0;
  // The cast matters for bytes above 127: where char is signed they would be negative, which
  // isspace and isdigit do not allow.
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Saturates as soon as the magnitude leaves the int32 range, so a long
  // number can never wrap into a value that passes a range test.
  constexpr int64_t kLimit =
      static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  int64_t magnitude = 0;
  bool digits = false;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    digits = true;
    // Once the limit is reached, further digits are consumed but not added. The largest possible
    // magnitude is 2147483647 * 10 + 9 = 21474836479, far inside int64.
    if (magnitude < kLimit)
      magnitude = magnitude * 10 + (text[i] - '0');
  }
  if (!digits) {
    *value = 0;
    return false;
  }
  // The two signs saturate one apart: "2147483648" becomes 2147483647, while "-2147483648" is
  // exact. The cast of -magnitude is reached only below the limit, so it always fits.
  if (negative) {
    *value = magnitude >= kLimit ? std::numeric_limits<int32_t>::min()
                                 : static_cast<int32_t>(-magnitude);
  } else {
    *value = magnitude >= kLimit - 1 ? std::numeric_limits<int32_t>::max()
                                     : static_cast<int32_t>(magnitude);
  }
  return true;
}

int32_t ReadConfigNumber(const std::string& text) {
  int32_t value;
  // The other overload writes the value on both of its return paths, so it is never returned
  // uninitialized.
  ReadConfigNumber(text, &value);
  return value;
}

// The line logged at the end shows the values as configured. ParseConfiguration may afterwards
// change sfu_connect_timeout and netsdk_switch_ws_support, so the log can differ from what is in
// force.
void ConvertFromMap(const ConfigMap& map, SignalConfig* c) {
  ReadRange(map, "heartbeat_response_timeout", 4000, 90000,
            &c->heartbeat_response_timeout);
  ReadRange(map, "heartbeat_retransmission_interval", 1000, 10000,
            &c->heartbeat_retransmission_interval);
  ReadRange(map, "heartbeat_warn_interval", 2000, 90000,
            &c->heartbeat_warn_interval);
  ReadRange(map, "sfu_connect_timeout", kMinSfuConnectTimeoutMs, 90000,
            &c->sfu_connect_timeout);
  ReadRange(map, "signal_response_timeout", 3000, 90000,
            &c->signal_response_timeout);
  ReadRange(map, "signal_retransmission_interval", 10, 2000,
            &c->signal_retransmission_interval);
  ReadFlag(map, "netsdk_switch_ws_support", &c->netsdk_switch_ws_support);
  ReadRange(map, "netsdk_switch_ws_tcp_timeout", 3000, 90000,
            &c->netsdk_switch_ws_tcp_timeout);
  ZLOGI(
      "signal config:heartbeat=[%d,%d,%d],sfuTimeout=%d,respTimeout=%d,"
      "transInterval=%d,netsdkSwitchWsSupport=%d, "
      "netsdkSwitchWsTcpTimeout=%d",
      c->heartbeat_response_timeout, c->heartbeat_retransmission_interval,
      c->heartbeat_warn_interval, c->sfu_connect_timeout,
      c->signal_response_timeout, c->signal_retransmission_interval,
      c->netsdk_switch_ws_support, c->netsdk_switch_ws_tcp_timeout);
}

void ConvertFromMap(const ConfigMap& map, TransConfig* c) {
  ReadRange(map, "max_receive_buffer_size", 2048, 20971520, &c->recvBuf);
  ReadRange(map, "max_receive_cache_size", 4096, 4194304, &c->recvCache);
  ReadRange(map, "max_send_cache_size", 4096, 4194304, &c->sendCache);
  ReadRange(map, "timer_interval", 5, 50, &c->timerInterval);
  ReadRange(map, "ws_ping_pang_interval", 1000, 90000, &c->wsPingPangInterval);
  ReadRange(map, "ws_reconnect_interval", 5000, 90000, &c->wsReconnectInterval);
  // The range binds configured values only; a default may lie outside it and stays when the key is
  // absent or refused.
  ReadRange(map, "ws_ping_timeout", 20000, 90000, &c->wsPingTimeout);
  ReadFlag(map, "ws_support_reconnect", &c->wsSupportReconnect);
  ReadRange(map, "trans_stats_interval", 1000, 10000, &c->statsInterval);
  // Besides being stored, this flag decides in ParseConfiguration whether the engine starts on TCP
  // and whether degrading is blocked.
  ReadFlag(map, "trans_default_type", &c->trans_default_type);
  ReadFlag(map, "enable_io_thread", &c->ioThread);
  ReadPort(map, "ws_default_port", &c->ws_default_port);
  ZLOGI(
      "trans config:recvBuf=%d,recvCache=%d,sendCache=%d,ioThread=%d,"
      "timerInterval=%d,wsPingPangInterval=%d, wsReconnectInterval=%d, "
      "wsPingTimeout=%d, wsSupportReconnect=%d,statsInterval=%d, "
      "trans_default_type=%d, ws_default_port=%d",
      c->recvBuf, c->recvCache, c->sendCache, c->ioThread, c->timerInterval,
      c->wsPingPangInterval, c->wsReconnectInterval, c->wsPingTimeout,
      c->wsSupportReconnect, c->statsInterval, c->trans_default_type,
      c->ws_default_port);
}

void ConvertFromMap(const ConfigMap& map, QosConfig* c) {
  ReadRange(map, "rtp_packet_buffer_size", 100, 20000, &c->rtpBufSize);
  ReadRange(map, "rtp_packet_buffer_time", 50, 90000, &c->rtpBufTime);
  ReadRange(map, "qos_stats_interval", 1000, 10000, &c->stats_interval);
  ReadFlag(map, "qos_enable_netchange", &c->enable_netchange);
  ZLOGI(
      "qos config:rtpBufSize=%d, rtpBufTime=%d, stats_interval=%d, "
      "enable_netchange=%d",
      c->rtpBufSize, c->rtpBufTime, c->stats_interval, c->enable_netchange);
}

// Expects a config that still holds its defaults. On a second run over the same object with
// switching on and no sfu_connect_timeout key, the already shortened time-out would be the one
// saved.
void ParseConfiguration(const ConfigMap& map, NetsdkConfig* config) {
  ZLOGI("config size=%zu", map.size());
  ConvertFromMap(map, &config->signal);
  ConvertFromMap(map, &config->trans);
  ReadFlag(map, "netsdk_enable_kolt_use_srtp", &config->use_srtp);
  ZLOGI("srtp config: netsdk_enable_kolt_use_srtp=%d", config->use_srtp);
  ReadRange(map, "netsdk_msg_queue_size", 512, 8192, &config->msg_queue_size);
  ZLOGI("netsdk config:msg_queue_size=%d", config->msg_queue_size);
  ConvertFromMap(map, &config->qos);

  SignalConfig& signal = config->signal;
  if (config->trans.trans_default_type == 1) {
    ZLOGI("tran default tcp, no downgrade");
    // A connection that starts on TCP has nothing to degrade to, so this overrides a 1 from the
    // map. The SFU time-out keeps its configured value and saved_connect_timeout is not touched.
    signal.netsdk_switch_ws_support = 0;
    config->degrade_blocked = true;
  } else if (signal.netsdk_switch_ws_support == 1) {
    // The first connection runs over UDP with the short TCP time-out; a
    // degrade to WebSocket later gets the rest of the configured one.
    config->saved_connect_timeout = signal.sfu_connect_timeout;
    signal.sfu_connect_timeout = signal.netsdk_switch_ws_tcp_timeout;
    config->degrade_blocked = false;
  } else {
    // Switching is off, so there is no shortened first attempt and both time-outs stay as read.
    config->degrade_blocked = true;
  }
  config->transport_type = config->trans.trans_default_type != 0 ? 1 : 0;
}

}  // namespace zephnet
