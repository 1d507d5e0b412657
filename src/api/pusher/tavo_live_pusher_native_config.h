// The engine configuration a push configuration becomes. Engine-facing,
// so kept out of the public headers.
#ifndef API_PUSHER_TAVO_LIVE_PUSHER_NATIVE_CONFIG_H_
#define API_PUSHER_TAVO_LIVE_PUSHER_NATIVE_CONFIG_H_

#include "api/pusher/tavo_live_push_config.h"
#include "pusher/live_pusher_config.h"

avcore::LivePusherConfig transTavoLivePushConfigToNativeLivePusherConfig(
    const TavoLivePushConfig& config);

#endif  // API_PUSHER_TAVO_LIVE_PUSHER_NATIVE_CONFIG_H_
