// Applies the Kolt server's notifications to the engine: network figures
// into the context, codec changes to the video send streams, subscribed
// labels to the subscription list; and the hooks through which the media
// stack raises its own notifications towards the QoS object.
#ifndef RQSE_COMPONENTS_KOLT_NOTIFY_APP_KOLT_NOTIFY_APP_H_
#define RQSE_COMPONENTS_KOLT_NOTIFY_APP_KOLT_NOTIFY_APP_H_

#include <cstdint>
#include <map>
#include <string>

#include "rqse/rqse_notify_types.h"

namespace webrtc_qos {

struct rqse_context;
struct RealSnReport;
class NotifyCallback;
class VideoSendStream;

void ProcessUpstreamInfo(rqse_context* context, const notify_event_info& info);
void ProcessDownstreamInfo(rqse_context* context,
                           const notify_event_info& info);
void ProcessModifyCodec(const std::map<uint32_t, VideoSendStream*>& streams,
                        rqse_context* context,
                        const notify_event_info& info);
// True when the subscription list changed (the caller then runs the
// bandwidth pass).
bool ProcessVideoSub(rqse_context* context, const notify_event_info& info);

// The raise hooks: nothing without a callback.
void kolt_notify_scc(const std::string& msid,
                     uint8_t need_ack,
                     uint32_t ssrc,
                     NotifyCallback* callback);
void kolt_notify_rcc(const std::string& msid,
                     uint8_t need_ack,
                     uint32_t ssrc,
                     NotifyCallback* callback);
void kolt_notify_real_sn(const std::string& msid,
                         uint8_t need_ack,
                         uint32_t ssrc,
                         const RealSnReport& report,
                         NotifyCallback* callback);

}  // namespace webrtc_qos

#endif  // RQSE_COMPONENTS_KOLT_NOTIFY_APP_KOLT_NOTIFY_APP_H_
