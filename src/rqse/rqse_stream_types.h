// The publish and subscribe stream records of the engine interface.
#ifndef RQSE_RQSE_STREAM_TYPES_H_
#define RQSE_RQSE_STREAM_TYPES_H_

#include <cstdint>

struct rqse_rtp_ext {
  char url[128];
  int32_t ext_id;
  bool used;
};

struct rqse_pub_stream {
  uint32_t ssrc;
  bool is_audio;
  char msid[128];
  char cname[64];
  char codec[16];  // "HEVC" selects HEVC for video, anything else H.264
  uint16_t pt;
  uint16_t red_pt;
  uint32_t spl_rt;
  uint8_t chn_cnt;
  uint16_t fec_type;
  uint16_t fec_pt;
  uint32_t def_bw;
  uint16_t W;
  uint16_t H;
  uint16_t fps;
  uint32_t min_bw;  // rewritten in place when the stream is configured
  bool scc;
  bool rcc;
  bool ltr;
  rqse_rtp_ext extensions[8];
};

struct rqse_sub_stream {
  uint32_t ssrc;
  bool is_audio;
  char msid[128];
  char cname[64];
  uint16_t pt;
  char codec[16];
  uint32_t spl_rt;
  uint8_t chn_cnt;
  uint16_t red_pt;
  uint16_t fec_type;
  uint16_t fec_pt;
  bool scc;
  bool rcc;
  bool ltr;
  rqse_rtp_ext extensions[8];
};

#endif  // RQSE_RQSE_STREAM_TYPES_H_
