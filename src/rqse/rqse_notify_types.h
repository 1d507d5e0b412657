// The engine interface's notification records: what the QoS object hands to
// rqse_on_notify, and what the engine's notify adapter hands back.
#ifndef RQSE_RQSE_NOTIFY_TYPES_H_
#define RQSE_RQSE_NOTIFY_TYPES_H_

#include <cstdint>

enum notify_event_type : int32_t {
  NOTIFY_UPSTREAM_INFO = 1,
  NOTIFY_DOWNSTREAM_INFO = 2,
  NOTIFY_MODIFY_CODEC = 3,
  NOTIFY_VIDEO_SUB = 4,
};

// One stream's state as the server reports it (also the real-sequence-number
// report the media stack raises).
struct notify_stream_info {
  char msid[128];
  uint8_t stream_type_level;
  uint32_t ssrc;
  uint16_t alloc_bw;
  uint16_t actual_bW;
  uint8_t status_code;
  uint16_t sub_num_native;
  uint16_t sub_num_h5;
  uint8_t sub_num_mcu;
  uint8_t real_loss;
  uint8_t fps;
  uint8_t expand_rate;
  uint16_t begin_real_sn;
  uint16_t end_real_sn;
  uint16_t recv_real_sn_cnt;
};

struct notify_upstream_info {
  uint16_t rtt_ms;
  uint8_t loss_rate;  // 1/256
  uint16_t audio_bw_kbps;
  uint16_t video_bw_large_kbps;
  uint16_t video_bw_small_kbps;
  uint16_t video_bw_super_kbps;
  uint16_t video_bw_screen_kbps;
  char consumer_id[128];
  uint8_t msg_code;
  notify_stream_info* stream_infos;
  int32_t stream_info_count;
};

struct notify_downstream_info {
  uint8_t msg_code;
  char url[128];
  uint16_t pub_rtt;
  uint8_t pub_loss_rate;
  uint16_t pub_total_bw;
  notify_stream_info* pub_stream_infos;
  int32_t pub_stream_info_count;
  uint16_t sub_rtt;
  uint16_t sub_total_bw;
  uint8_t sub_loss_rate;
  notify_stream_info* sub_stream_infos;
  int32_t sub_stream_info_count;
};

struct notify_modify_codec_info {
  char msid[128];
  int32_t scc;
  int32_t rcc;
  int32_t max_qp;  // copied, not used by the engine
};

struct notify_video_sub_info {
  char** labels;
  uint32_t count;
};

// Passed by value; the kind says which member is filled.
struct notify_event_info {
  union {
    notify_upstream_info upstream;
    notify_downstream_info downstream;
    notify_modify_codec_info modify_codec;
    notify_video_sub_info video_sub;
  };
};

#endif  // RQSE_RQSE_NOTIFY_TYPES_H_
