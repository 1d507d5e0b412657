// The adapters between the media stack's callback interfaces and the plain
// function pointers the engine's user registers: each copies the arguments
// into the engine interface's records and calls the registered function,
// at once or on the call's worker queue.
#ifndef RQSE_RQSE_CALLBACK_H_
#define RQSE_RQSE_CALLBACK_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "rqse/call/notify_callback.h"
#include "rqse/call/stat_event_callback.h"
#include "rqse/rqse_notify_types.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/video_dynamic_control/video_dynamic_control.h"

struct rqse_handle_s;

// What the engine tells its user about a sent RTP packet.
struct rqse_packet_info {
  int32_t packet_id = -1;
  uint8_t marker = 0;
  uint8_t payload_type = 0;
  uint8_t padding_size = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

// A first-packet, first-frame or value event. Times are kept in 64 bits: a
// monotonic millisecond clock passes 32 bits after about 49.7 days.
struct network_event_t {
  uint32_t ssrc = 0;
  uint32_t event_type = 0;
  int64_t time_ms = 0;
  uint32_t time_cost_ms = 0;
  int64_t key_time_ms = 0;
  uint32_t value = 0;
};

using rqse_send_rtp_callback = void (*)(void* user_data,
                                        const uint8_t* data,
                                        size_t length,
                                        const rqse_packet_info* info,
                                        int32_t packet_id);
using rqse_send_rtcp_callback = void (*)(void* user_data,
                                         const uint8_t* data,
                                         size_t length);
using rqse_notify_callback = void (*)(void* user_data,
                                      notify_event_type kind,
                                      uint32_t ssrc,
                                      uint8_t need_ack,
                                      notify_event_info info);
// The event lives for the call only; the callee copies what it keeps.
using rqse_qos_event_callback = void (*)(void* user_data,
                                         uint32_t ssrc,
                                         const network_event_t* event);

// The video dynamic control's strategies as the user receives them.
struct rqse_video_status_strategy {
  uint32_t ssrc;
  uint32_t br;
  uint16_t fps;
  uint16_t w;
  uint16_t h;
  uint8_t max_qp;
  uint8_t min_qp;
  uint8_t same_min_max_qp_svc;
  uint8_t svc_layers;
  uint8_t remove_ns;
  uint8_t fast_qp;
};
struct rqse_video_event_strategy {
  uint32_t value;
  uint8_t first;
  uint8_t second;
  int64_t wide;
};
using rqse_video_status_strategy_callback =
    void (*)(void* user_data,
             uint32_t ssrc,
             const rqse_video_status_strategy* result);
using rqse_video_event_strategy_callback =
    void (*)(void* user_data,
             uint32_t ssrc,
             const rqse_video_event_strategy* result);

namespace webrtc_qos {

class TransportImp : public Transport {
 public:
  explicit TransportImp(rqse_handle_s* handle) : handle_(handle) {}
  void SetRtpCallback(rqse_send_rtp_callback callback, void* user_data);
  void SetRtcpCallback(rqse_send_rtcp_callback callback, void* user_data);

  // False when nothing could be sent (no handle, no callback); only a packet
  // handed to the user is reported to the congestion controller.
  bool SendRtp(const uint8_t* packet,
               size_t length,
               const PacketOptions& options) override;
  bool SendRtcp(const uint8_t* packet, size_t length) override;

 private:
  rqse_handle_s* const handle_;
  void* user_data_ = nullptr;
  rqse_send_rtp_callback rtp_callback_ = nullptr;
  rqse_send_rtcp_callback rtcp_callback_ = nullptr;
};

class NotifyCallbackImpl : public NotifyCallback {
 public:
  explicit NotifyCallbackImpl(rqse_handle_s* handle) : handle_(handle) {}
  void SetCallback(rqse_notify_callback callback, void* user_data);

  void Scc(const std::string& msid, uint8_t need_ack, uint32_t ssrc) override;
  void Rcc(const std::string& msid, uint8_t need_ack, uint32_t ssrc) override;
  void RealSn(const std::string& msid,
              uint8_t need_ack,
              uint32_t ssrc,
              const RealSnReport& report) override;

 private:
  void ModifyCodec(const std::string& msid,
                   uint8_t need_ack,
                   uint32_t ssrc,
                   bool scc);

  rqse_handle_s* const handle_;
  rqse_notify_callback callback_ = nullptr;
  void* user_data_ = nullptr;
};

class StatEventCallbackImpl : public rqse_qos::StatEventCallback {
 public:
  explicit StatEventCallbackImpl(rqse_handle_s* handle) : handle_(handle) {}
  void SetCallback(rqse_qos_event_callback callback, void* user_data);

  void OnFirstPacketPubVideo(uint32_t cost_ms, uint32_t ssrc) override;
  void OnFirstPacketSubVideo(uint32_t cost_ms,
                             int64_t time_ms,
                             int64_t key_time_ms,
                             uint32_t ssrc) override;
  void OnFirstKeyPacketSubVideo(uint32_t cost_ms,
                                int64_t time_ms,
                                int64_t key_time_ms,
                                uint32_t ssrc) override;
  void OnFirstFramePubVideo(uint32_t cost_ms, uint32_t ssrc) override;
  void OnFirstFrameSubVideo(uint32_t cost_ms, uint32_t ssrc) override;
  void OnFirstPacketPubAudio(uint32_t cost_ms, uint32_t ssrc) override;
  void OnFirstFrameSubAudio(uint32_t cost_ms, uint32_t ssrc) override;
  void OnFirstFramePubAudio(uint32_t cost_ms, uint32_t ssrc) override;
  void OnFirstPacketSubAudio(uint32_t cost_ms,
                             int64_t time_ms,
                             uint32_t ssrc) override;
  void OnValueEvent9(uint32_t value, uint32_t ssrc) override;
  void OnValueEvent10(uint32_t value, uint32_t ssrc) override;

 private:
  void FirstEvent(const char* text,
                  uint32_t type,
                  uint32_t cost_ms,
                  const int64_t* time_ms,
                  const int64_t* key_time_ms,
                  uint32_t ssrc);
  void OnCallBack(const network_event_t& event);

  rqse_handle_s* const handle_;
  rqse_qos_event_callback callback_ = nullptr;
  void* user_data_ = nullptr;
};

// The video dynamic controls' observer: strategies to the user's two
// callbacks, bandwidth-pass requests to the handle; all on the call's worker
// queue.
class VideoDynamicObserverImpl : public VideoDynamicObserver {
 public:
  explicit VideoDynamicObserverImpl(rqse_handle_s* handle) : handle_(handle) {}
  void OnVideoStatusStrategy(uint32_t ssrc,
                             const UpdateStatusResult& result) override;
  void OnVideoEventStrategy(uint32_t ssrc,
                            const UpdateEventResult& result) override;
  void OnTriggerBWStragtegy(uint32_t ssrc) override;

 private:
  rqse_handle_s* const handle_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RQSE_CALLBACK_H_
