#ifndef RQSE_RQSE_CONTEXT_H_
#define RQSE_RQSE_CONTEXT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rqse/relaxed_atomic.h"
#include "rqse/rqse_notify_types.h"

namespace webrtc_qos {
class NotifyCallback;
struct RealSnReport;
namespace rtcp {
class ReceiverReport;
}  // namespace rtcp

// Where the RTCP sender diverts receiver-report blocks (may be null).
using RrReportCallback = void (*)(const char* media_kind,
                                  uint8_t flag,
                                  uint32_t remote_ssrc,
                                  const rtcp::ReceiverReport* report,
                                  void* context);

// Which published streams have subscribers (rtp_rtcp/kolt_subscription_list.h);
// made with the context, so it lives as long as the engine handle.
class KoltSubscriptionList;

// One published video stream in the context's publication map.
struct VideoPublication {
  std::string track_name;
  int32_t stream_type = 0;
  bool suspended = false;
  bool not_pushing = false;
  bool excluded = false;
};

// The numbers of the engine context: read without a lock by the call, the
// senders, the pacer and the controllers while the engine and the
// controllers write them, hence relaxed atomics. Copyable, so a test can
// save and restore them (see rqse/testing/scoped_rqse_state.h).
struct rqse_context_values {
  // The header mode; 4 is the extended mode of the whole stack.
  RelaxedAtomic<int32_t> mode{4};

  // Network state, all good at the start: the call's IsNetworkOk needs the
  // six; the server's notifications set the last five.
  RelaxedAtomic<bool> g_is_network_ok{true};
  RelaxedAtomic<bool> is_downlink_ok{true};
  RelaxedAtomic<bool> is_small_ok{true};
  RelaxedAtomic<bool> is_large_ok{true};
  RelaxedAtomic<bool> is_super_ok{true};
  RelaxedAtomic<bool> is_screen_ok{true};
  // A screen stream is being published; set by the bandwidth pass, so it
  // starts false (no stream exists yet).
  RelaxedAtomic<bool> g_rqse_is_pub_stream_have_screen{false};

  // The single field that starts at -1: the transport-feedback RTT, unknown
  // until the first feedback.
  RelaxedAtomic<int32_t> twcc_rtt{-1};
  // Uplink loss from transport feedback, percent.
  RelaxedAtomic<int32_t> twcc_loss_rate{0};
  // Smoothed longest run of consecutive losses (audio RED reads it).
  RelaxedAtomic<int32_t> continual_loss{0};
  // Last feedback loss percent / 100.
  RelaxedAtomic<float> loss_fraction{0.0f};
  RelaxedAtomic<uint32_t> target_bitrate_bps{0};
  // The playout device's second delay figure (ms) the engine holds; -1: none.
  RelaxedAtomic<int32_t> device_delay2_ms{-1};
  // The engine's RTT for the video receivers (ms); -1: none.
  RelaxedAtomic<int32_t> rtt_override_ms{0};

  // Pacer-queue figures, ms.
  RelaxedAtomic<int32_t> video_buffer_ms{0};
  RelaxedAtomic<int32_t> screen_buffer_ms{0};
  RelaxedAtomic<int32_t> video_t2_buffer_ms{0};

  // Targeted padding.
  RelaxedAtomic<uint32_t> first_padding_ssrc{0};
  RelaxedAtomic<uint32_t> second_padding_ssrc{0};
  RelaxedAtomic<uint32_t> main_audio_ssrc{0};
  RelaxedAtomic<uint32_t> padding_prefer_ssrc_v{0};

  // The downlink report of the engine; used when at most 4000 ms old.
  RelaxedAtomic<int64_t> downlink_report_time_ms{0};
  RelaxedAtomic<uint8_t> downlink_loss_rate{0};
  RelaxedAtomic<uint16_t> downlink_value{0};
  RelaxedAtomic<int32_t> download_and_up_loss_avg{0};
  RelaxedAtomic<int32_t> up_bwe{0};

  // Upstream figures of the server's notifications (kbps; loss in 1/256).
  RelaxedAtomic<uint16_t> r_rtt{0};
  RelaxedAtomic<uint8_t> r_los{0};
  RelaxedAtomic<uint16_t> r_a{0};
  RelaxedAtomic<uint16_t> r_lrg{0};
  RelaxedAtomic<uint16_t> r_sml{0};
  RelaxedAtomic<uint16_t> r_sup{0};
  RelaxedAtomic<uint16_t> r_scr{0};
  RelaxedAtomic<int64_t> last_upstream_info_ms{0};
  // The subscribing leg.
  RelaxedAtomic<uint16_t> s_rtt{0};
  RelaxedAtomic<uint16_t> s_bw{0};
  RelaxedAtomic<uint8_t> s_ls{0};

  // Stream configuration written by the engine.
  RelaxedAtomic<int32_t> duv_mode{0};  // 2: plain (no RS-FEC, no RED)
  RelaxedAtomic<int32_t> max_resend_age_ms{1500};  // 10000 in duv mode
  RelaxedAtomic<bool> degrade_mode{false};
  RelaxedAtomic<uint8_t> pacing_off{0};
  RelaxedAtomic<uint8_t> dtx{0};
  RelaxedAtomic<uint8_t> h5_compatible_flag{0};
  RelaxedAtomic<bool> hwl_nack_sn{false};
  RelaxedAtomic<bool> period_ltr_off{false};
  // rqse_set_config and rqse_set_perf_config.
  RelaxedAtomic<int32_t> client_role{0};
  RelaxedAtomic<int32_t> client_profile{0};
  RelaxedAtomic<int32_t> stream_mode{0};
  RelaxedAtomic<uint8_t> audio_mode{0};
  RelaxedAtomic<uint8_t> amd{0};
  RelaxedAtomic<uint8_t> engine_mode{0};
  RelaxedAtomic<uint8_t> video_quality_first{0};
  RelaxedAtomic<uint8_t> bypass_bitrate_control{0};
  RelaxedAtomic<int32_t> enable_video_quality_mode{0};

  // Video send configuration: a packet history of 1000 instead of 600, and
  // encoder parameters pinned to the configured maxima.
  RelaxedAtomic<bool> large_packet_history{false};
  RelaxedAtomic<bool> fixed_encoder_params{false};

  // Audio RED.
  RelaxedAtomic<uint8_t> fix_audio_red{3};
  RelaxedAtomic<int32_t> tar_red{3};
  RelaxedAtomic<int32_t> tar_red_br{0};

  // Video RS-FEC: the smoothed loss percent it stores, and its pause flag.
  RelaxedAtomic<int32_t> rsfec_loss_percent{0};
  RelaxedAtomic<uint8_t> rsfec_pause{0};

  RelaxedAtomic<RrReportCallback> rr_report_callback{nullptr};
  RelaxedAtomic<void*> rr_report_context{nullptr};
  // The engine handle that owns the record.
  RelaxedAtomic<void*> owner{nullptr};
};

// The engine context record: one per engine handle, handed to the call,
// every stream configuration and the notify application. Later parts of the
// engine add their fields here, never in a record beside it.
struct rqse_context : rqse_context_values {
  rqse_context();
  ~rqse_context();
  rqse_context(const rqse_context&) = delete;
  rqse_context& operator=(const rqse_context&) = delete;

  // Set when the engine is built, read afterwards.
  std::string audio_track_name = "halden_audio";
  std::string video_track_name_large = "halden_video_camera_large";
  std::string video_track_name_small;
  std::string video_track_name_screen;

  // Published audio: SSRC to track name.
  std::map<uint32_t, std::string> send_audio_map;
  // Published video, under its own lock.
  std::mutex video_map_mutex;
  std::map<uint32_t, VideoPublication> send_video_map;
  // Upstream stream table (the notify application's): SSRC to the last
  // report of the stream and when it came (ms).
  struct UpstreamStream {
    notify_stream_info info{};
    int64_t last_recv_time_ms = 0;
  };
  std::map<uint32_t, UpstreamStream> upstream_streams;
  std::string r_consumer_id;
  uint8_t r_msg_code = 0;
  int64_t first_upstream_info_ms = 0;  // 0 before the first notification
  // Downstream figures of the last notification (the subscribing leg's are
  // s_rtt, s_ls and s_bw above).
  uint8_t d_msg_code = 0;
  std::string d_url;
  uint16_t pub_rtt = 0;
  uint8_t pub_loss_rate = 0;
  uint16_t pub_total_bw = 0;
  // Notification counters, for log thinning.
  uint32_t upstream_notify_count = 0;
  uint32_t downstream_notify_count = 0;

  // How the media stack raises scc, rcc and real-sequence-number
  // notifications; set by rqse_create.
  void (*kolt_notify_scc)(const std::string& msid,
                          uint8_t need_ack,
                          uint32_t ssrc,
                          NotifyCallback* callback) = nullptr;
  void (*kolt_notify_rcc)(const std::string& msid,
                          uint8_t need_ack,
                          uint32_t ssrc,
                          NotifyCallback* callback) = nullptr;
  void (*kolt_notify_real_sn)(const std::string& msid,
                              uint8_t need_ack,
                              uint32_t ssrc,
                              const RealSnReport& report,
                              NotifyCallback* callback) = nullptr;

  std::unique_ptr<KoltSubscriptionList> subscription_list;
};

}  // namespace webrtc_qos

#endif  // RQSE_RQSE_CONTEXT_H_
