// The QoS object's configuration: the network SDK's keys turned into the
// engine's gray configuration, its four QoS values, and the user
// configuration mapped onto the engine's configuration record.
#ifndef NETSDK_QOS_ZEPHRTC_QOS_ZEPHRTC_QOS_CONFIG_H_
#define NETSDK_QOS_ZEPHRTC_QOS_ZEPHRTC_QOS_CONFIG_H_

#include <map>
#include <string>

#include "netsdk/common/netsdk_types.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_config_types.h"

namespace zephnet {

// Words 2, 4 and 5 are 1, the rest 0.
rqse_gray_config DefaultRqseGrayConfig();

// Reads the eighteen keys in table order into both records; absent keys
// leave the caller's values.
void ParseGrayConfig(const std::map<std::string, std::string>& config,
                     rqse_gray_switch* switches,
                     rqse_gray_config* gray);

// The four QoS values as the object takes them: a cache size or time below
// 1 gives all four defaults.
QosConfig TakeQosConfig(const QosConfig& requested);

// The user configuration's six words on the engine's record:
//
//   word          rqse_config
//   type          type
//   word1         profile
//   client_role   role
//   word3         mode (bits 0-7), amd (8-15), dtx (16-23),
//                 engine_mode (24-31)
//   word4         h5_compatible_flag (bits 0-7)
//   word5         duv_mode
//
// So the network proxy's SetUserConfig(3, 0, ..., 2) is type 3 with
// duv_mode 2: the plain mode.
rqse_config UserConfigToRqseConfig(const UserConfig& config);

}  // namespace zephnet

#endif  // NETSDK_QOS_ZEPHRTC_QOS_ZEPHRTC_QOS_CONFIG_H_
