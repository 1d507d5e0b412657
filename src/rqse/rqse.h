// The rqse_ function interface of the QoS engine: one opaque handle per QoS
// object, stream records in, media and figures through registered plain
// callbacks. A null handle makes every function return at once (false or -1
// where a value is returned).
//
//   rqse_set_call_factory(&factory);          // once per process
//   rqse_handle_s* h = rqse_create();         // null without a factory
//   rqse_update_pub_streams(h, records, n, 1);
//   ...
//   rqse_destroy(h);
#ifndef RQSE_RQSE_H_
#define RQSE_RQSE_H_

#include <cstddef>
#include <cstdint>

#include "rqse/gray_config.h"
#include "rqse/rqse_callback.h"
#include "rqse/rqse_config_types.h"
#include "rqse/rqse_notify_types.h"
#include "rqse/rqse_stream_types.h"

struct rqse_handle_s;
struct qos_bw_alloc_stream;

namespace webrtc_qos {
class CallFactory;
}  // namespace webrtc_qos

// What the audio strategy callback receives.
struct rqse_audio_strategy {
  uint32_t ssrc;
  uint32_t bitrate;
  uint8_t reserved;
  uint8_t red_count;  // the tenth byte
};

using rqse_audio_strategy_callback = void (*)(void* user_data,
                                              uint32_t ssrc,
                                              const rqse_audio_strategy* s);
using rqse_net_change_callback = int64_t (*)(void* user_data, uint32_t mode);
namespace avbase {
class Buffer;
}  // namespace avbase

// One encoded audio frame the receive path asks the user to decode.
struct rqse_audio_encoded_frame {
  const uint8_t* data;
  uint32_t length;
  uint8_t flag;  // 1: decode even without bytes (concealment)
};
// Its decoded samples; zeroed by rqse_audio_frame_init before the call.
struct rqse_audio_decoded_frame {
  uint8_t sample_size;     // 1: 16-bit samples
  avbase::Buffer* buffer;  // counted; the decoder's output storage
  uint16_t channels;
  uint32_t sample_rate;
  uint32_t samples_per_channel;
  uint32_t ssrc;
  uint8_t extra_byte;
  uint16_t extra16;
};
void rqse_audio_frame_init(rqse_audio_decoded_frame* frame);

using rqse_audio_decode_callback =
    int64_t (*)(void* user_data,
                uint32_t ssrc,
                const rqse_audio_encoded_frame* encoded,
                rqse_audio_decoded_frame* decoded);

namespace avbase {
class Buffer;
}  // namespace avbase

// One encoded video frame: filled by the caller for rqse_send_video.
struct rqse_video_frame {
  uint16_t width;
  uint16_t height;
  avbase::Buffer* buffer;  // counted; the bytes from its offset
  uint32_t ssrc;           // not read when sending
  int64_t capture_time_us;
  int16_t duration;
  uint32_t codec_type;  // 2 H.264, 3 HEVC
  uint32_t frame_type;  // 1 key, anything else delta
  uint32_t reserved;    // the image's rotation
  // The eight picture-id bytes start here.
  uint8_t temp_idx;
  int16_t pic_id;
  uint8_t header[4];
  uint8_t frame_byte;
  uint16_t value16;
  int64_t render_time_ms;
  uint32_t qp;
  uint32_t content_type;
  uint8_t complete;
  uint8_t scc;
  uint8_t rcc;
  uint8_t last;
  // Sending: how many picture ids back the picture this delta frame is
  // predicted from lies (the encoder's figure); 0 for a key frame and for a
  // frame coded from a long-term reference. A caller that leaves it zero
  // sends every delta frame as a long-term-reference recovery frame, and a
  // receiver then hands it on without waiting for the frames before it.
  // Pulled: the delta the frame carried, -1 when it had none. Added after
  // the older fields so that their places are unchanged.
  int8_t ref_pic_delta;
};

// One encoded audio frame for rqse_send_audio (by value).
struct rqse_audio_frame {
  uint8_t opus;
  uint32_t frame_kind;  // the caller passes 1
  uint32_t timestamp;
  int64_t capture_time_us;
  int64_t duration_us;
  uint16_t pt;
  uint32_t ssrc;
  const uint8_t* data;
  uint32_t length;
  float level;
  uint8_t byte;
};

// What the caller knows of a received RTP packet.
struct rqse_rtp_desc {
  int32_t media_type;  // 0 SSRC unknown to the caller, 1 audio, 2 video
  uint8_t for_bwe;     // the packet only serves the bandwidth estimate
  uint8_t from_cache;  // replayed from the caller's cache: media only
  int32_t reserved;
};
struct rqse_rtcp_desc {
  int32_t media_type;
  int32_t reserved;
};

// Decoded audio pulled by rqse_get_audio_frame; released with
// rqse_release_audio_frame.
struct rqse_pulled_audio {
  int32_t lead;
  uint16_t channels;
  uint32_t sample_rate;
  uint32_t samples_per_channel;
  uint32_t ssrc;
  avbase::Buffer* buffer;  // counted: samples_per_channel x channels x 2
  uint8_t byte;
  int32_t vad_activity;
  uint8_t trailing;
};

// The application's decode of a pulled video frame, handed back.
struct rqse_video_decoded_result {
  int32_t rsult;  // 0 decoded, else the decoder's error code
  int32_t idr_nr;
  int32_t cur_fn;
  int64_t rpsi;
  uint8_t send_rpsi;
  uint8_t hardware_decoding;
  uint16_t picture_id;
  int32_t decode_cost_ms;
  int32_t qp;
  int32_t further;
  int64_t render_time_ms;
  uint8_t complete;
  uint8_t non_stand_scc;
  uint8_t non_stand_rcc;
};

// One publish stream's figures in rqse_status; bitrates in bps.
struct rqse_pub_status {
  uint32_t ssrc;
  uint8_t is_audio;
  uint32_t all_bw;
  uint32_t alc_src_bw;
  uint32_t src_bw;
  uint32_t pad_bw;
  uint32_t retr_bw;
  uint32_t red_ct;
  uint8_t ranking;
  uint32_t fec_bw;
  uint32_t nack_ct;
  uint16_t c_w;
  uint16_t c_h;
  uint16_t o_f;
  uint32_t rtp_ct;
  uint32_t rtp_ls;
  uint32_t enc_ms;
  uint32_t zero;
  uint32_t sfimax;
  uint32_t further;
  uint32_t updly;
};

// One receive stream's figures; the receive streams fill them.
struct rqse_sub_status {
  uint32_t ssrc;
  uint8_t is_audio;
  float loss[6];
  float end_ls;
  uint32_t figure;
  uint16_t pkt_iat;
  uint16_t act_jb;
  uint16_t tar_jb;
  uint32_t r_bw;
  uint32_t nak_ct;
  float expr;
  int32_t stut;
  uint32_t cur_jb;
  uint32_t dwndly;
  uint16_t exp_ct;
  int32_t eq_iat;
  uint16_t n_fps;
  int32_t f_iat_n;
  uint32_t f_iat_figure;
  int32_t f_iat_d;
  int32_t min_jb;
  uint32_t rtp_ct;
  uint32_t rtp_ls;
};

struct rqse_status_info {
  uint32_t gray[7];  // audio, video, audio_ex, audio_engine, video_ex, bbr,
                     // bbr_ex
  uint32_t twcc_bwe;
  float loss;
  uint16_t rtt;
  uint32_t max_rtt;
  uint32_t send_packets_lost;
  uint32_t send_packets;
  uint8_t recv_loss_rate;
  uint32_t recv_packets_lost;
  uint32_t recv_packets;
  uint32_t ab_ms;
  uint32_t vb_ms;
  rqse_pub_status pub[5];
  rqse_sub_status* sub;  // malloc'ed; the caller frees it
  uint16_t sub_count;
};

// rqse_api_event's type 4 record, freed by the engine.
struct rqse_audio_device_info {
  int32_t playout_delay;
  int32_t record_delay;
};

// The factory every later rqse_create takes its call from (not owned).
void rqse_set_call_factory(webrtc_qos::CallFactory* factory);
// Installs `factory` only when none is installed (a process's default that
// must not replace one a test or an embedder installed first). True when it
// was installed or is already the installed one.
bool rqse_set_default_call_factory(webrtc_qos::CallFactory* factory);

rqse_handle_s* rqse_create();
void rqse_destroy(rqse_handle_s* handle);

void rqse_update_pub_streams(rqse_handle_s* handle,
                             rqse_pub_stream* records,
                             int16_t count,
                             int32_t op);
void rqse_update_sub_streams(rqse_handle_s* handle,
                             const rqse_sub_stream* records,
                             int16_t count,
                             int32_t op);

void rqse_set_audio_strategy_callback(rqse_handle_s* handle,
                                      rqse_audio_strategy_callback callback,
                                      void* user_data);
void rqse_set_video_status_strategy_callback(
    rqse_handle_s* handle,
    rqse_video_status_strategy_callback callback,
    void* user_data);
void rqse_set_video_event_strategy_callback(
    rqse_handle_s* handle,
    rqse_video_event_strategy_callback callback,
    void* user_data);
void rqse_set_net_change_callback(rqse_handle_s* handle,
                                  rqse_net_change_callback callback,
                                  void* user_data);
void rqse_set_audio_decode_callback(rqse_handle_s* handle,
                                    rqse_audio_decode_callback callback,
                                    void* user_data);
void rqse_set_send_rtp_callback(rqse_handle_s* handle,
                                rqse_send_rtp_callback callback,
                                void* user_data);
void rqse_set_send_rtcp_callback(rqse_handle_s* handle,
                                 rqse_send_rtcp_callback callback,
                                 void* user_data);
void rqse_set_notify_callback(rqse_handle_s* handle,
                              rqse_notify_callback callback,
                              void* user_data);
void rqse_set_qos_event_callback(rqse_handle_s* handle,
                                 rqse_qos_event_callback callback,
                                 void* user_data);

// The bandwidth pass: demands from the send streams, limits to the call,
// shares from the allocator, then the audio and video controls.
void on_network_changed_process(rqse_handle_s* handle);
// The largest camera stream is pushed when none is; -1 when the participant
// rule holds it back or nothing was given.
int update_pub_by_max_profile(rqse_handle_s* handle,
                              qos_bw_alloc_stream* records,
                              int count);
// A congestion-controller estimate; a changed one runs the pass.
void rqse_on_network_update(rqse_handle_s* handle,
                            uint32_t bitrate_bps,
                            float loss,
                            int64_t rtt_ms);
void rqse_get_network_figures(rqse_handle_s* handle,
                              uint32_t* bitrate_bps,
                              float* loss,
                              int64_t* rtt_ms);

void rqse_on_notify(rqse_handle_s* handle,
                    notify_event_type kind,
                    notify_event_info info);

// False (never -1) for a null handle or frame, an unknown or suspended
// stream, or a stream its dynamic control holds back.
bool rqse_send_video(rqse_handle_s* handle,
                     uint32_t ssrc,
                     const rqse_video_frame* frame);
bool rqse_send_audio(rqse_handle_s* handle,
                     uint32_t ssrc,
                     rqse_audio_frame frame);

// Received packets into the call (any thread, no lock). The checks of
// rqse_media.h drop malformed RTP with a warning; `packet` may be rewritten
// (padding bit cleared).
void rqse_add_rtp(rqse_handle_s* handle,
                  uint8_t* packet,
                  size_t length,
                  const rqse_rtp_desc* desc);
void rqse_add_rtcp(rqse_handle_s* handle,
                   const uint8_t* packet,
                   size_t length,
                   const rqse_rtcp_desc* desc);
// The audio decode callback's result; -1 without a handle, frame or
// callback.
int64_t rqse_audio_decode(rqse_handle_s* handle,
                          uint32_t ssrc,
                          const rqse_audio_encoded_frame* encoded,
                          rqse_audio_decoded_frame* decoded);

// The next 10 ms of a subscribed audio stream: null for an unknown stream
// or a failed pull; a muted block comes as zeros so that playout runs on.
rqse_pulled_audio* rqse_get_audio_frame(rqse_handle_s* handle, uint32_t ssrc);
void rqse_release_audio_frame(rqse_pulled_audio* frame);
// The next complete frame of a subscribed video stream, or null for an
// unknown stream or when none is ready. The record's buffer holds the
// frame's bytes (one reference, the caller's); released with
// rqse_release_video_frame.
rqse_video_frame* rqse_get_video_frame(rqse_handle_s* handle, uint32_t ssrc);
void rqse_release_video_frame(rqse_video_frame* frame);
// Hands a decode outcome to the subscribed video stream of `ssrc`; nothing
// for an unknown stream or a null record.
void rqse_add_video_decoded_result(rqse_handle_s* handle,
                                   uint32_t ssrc,
                                   const rqse_video_decoded_result* result);

void rqse_status(rqse_handle_s* handle, rqse_status_info* info);
void rqse_update_gray_config(rqse_handle_s* handle,
                             const uint8_t* flags,
                             rqse_gray_config config);
void rqse_set_config(rqse_handle_s* handle, rqse_config config);
void rqse_set_perf_config(rqse_handle_s* handle, uint64_t word);
void rqse_api_event(rqse_handle_s* handle,
                    uint32_t type,
                    void* data,
                    uint32_t a,
                    uint32_t b,
                    uint32_t c);
bool rqse_get_playout_delay(rqse_handle_s* handle, int32_t* out);
bool rqse_get_record_delay(rqse_handle_s* handle, int32_t* out);

#endif  // RQSE_RQSE_H_
