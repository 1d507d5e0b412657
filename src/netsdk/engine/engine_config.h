// The network SDK configuration: a map of string keys to decimal values,
// turned into the signaling, transport and QoS records plus the SRTP switch
// and the message queue size. Each key is held to its own range; a value
// outside it is ignored and only that field keeps its default.
#ifndef NETSDK_ENGINE_ENGINE_CONFIG_H_
#define NETSDK_ENGINE_ENGINE_CONFIG_H_

#include <cstdint>
#include <map>
#include <string>

#include "netsdk/common/netsdk_types.h"

namespace zephnet {

using ConfigMap = std::map<std::string, std::string>;

// The shortest "sfu_connect_timeout" the configuration accepts (ms).
constexpr int32_t kMinSfuConnectTimeoutMs = 3000;

// Reads a decimal number as the configuration does: leading white space, an
// optional sign, then digits up to the first other character. Numbers beyond
// 32 bits saturate at the int32 limits. False (and 0) when there is no digit.
bool ReadConfigNumber(const std::string& text, int32_t* value);
// The same, 0 when there is no digit.
int32_t ReadConfigNumber(const std::string& text);

// Every parsed value and the fields the engine derives from them.
struct NetsdkConfig {
  SignalConfig signal;
  TransConfig trans;
  QosConfig qos;
  int32_t use_srtp = 1;
  int32_t msg_queue_size = 2048;
  // Derived: 0 UDP, 1 TCP (WebSocket).
  int32_t transport_type = 0;
  bool degrade_blocked = false;
  // The SFU connect time-out before switching support shortened it.
  int32_t saved_connect_timeout = 0;
};

// The per-record readers; each logs its record at INFO when done.
void ConvertFromMap(const ConfigMap& map, SignalConfig* config);
void ConvertFromMap(const ConfigMap& map, TransConfig* config);
void ConvertFromMap(const ConfigMap& map, QosConfig* config);

// Reads every key over the values already in `config` (the defaults), in
// the order signaling, transport, SRTP, queue size, QoS, then derives the
// transport type and the degrade fields.
void ParseConfiguration(const ConfigMap& map, NetsdkConfig* config);

}  // namespace zephnet

#endif  // NETSDK_ENGINE_ENGINE_CONFIG_H_
