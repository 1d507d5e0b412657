// The mini SDP: the compact stream description that publish, subscribe and
// update messages carry as nested TLV blocks, the small configuration
// strings inside a track, and the one-line dump the signaling logs.
#ifndef NETSDK_SIGNALING_KOLT_MINI_SDP_H_
#define NETSDK_SIGNALING_KOLT_MINI_SDP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "netsdk/signaling/kolt/tlv.h"

namespace zephnet {
namespace kolt {

struct MiniSdpAttributes {
  ByteBuffer text;    // 1
  uint8_t value = 0;  // 2
  ByteBuffer item3, item4, item5, item6;
};

struct MiniSdpHead {
  uint8_t present = 0;  // not on the wire: 1 once a head has been read
  uint8_t sdp_version = 1;
  ByteBuffer rtp_ext;  // pairs [type][id]
  MiniSdpAttributes attributes;
  ByteBuffer caps;
  ByteBuffer extra;
  uint8_t flag = 0;
};

struct MiniSdpAudioTrack {
  uint8_t enable = 0;
  uint8_t active = 1;
  uint8_t pt = 0;
  ByteBuffer msid;
  uint32_t ssrc = 0;
  ByteBuffer codec_config;  // codec u8, sample rate u32, channels u8
  ByteBuffer bitrate;       // max, min, avg u16 in 1024 bit/s
  ByteBuffer aac_config;
  ByteBuffer opus_config;
  ByteBuffer trans_config;
  ByteBuffer fec_alg;
  ByteBuffer fec_config;
  ByteBuffer rtx_config;
  ByteBuffer red_config;
};

struct MiniSdpVideoTrack {
  uint8_t enable = 0;
  uint8_t active = 1;
  uint8_t pt = 0;
  ByteBuffer msid;
  uint32_t ssrc = 0;
  uint8_t codec = 1;  // 1 H264, 2 H265, 3 H264 screen content
  ByteBuffer trans_config;
  ByteBuffer fec_alg;
  ByteBuffer fec_config;
  ByteBuffer rtx_config;
  ByteBuffer red_config;
  ByteBuffer sps, pps, vps;
  std::vector<ByteBuffer> correlative_msids;  // raw entries, see below
  ByteBuffer msid_info;
  ByteBuffer item16;
  uint8_t ltr = 0;
  uint8_t rcc = 0;
};

struct MiniSdp {
  MiniSdpHead head;
  std::vector<MiniSdpAudioTrack> audio_tracks;
  std::vector<MiniSdpVideoTrack> video_tracks;
};

// trans_config: byte 0 direction (bits 7-6), NACK (5-4), RTX (3-2),
// FEC (1-0); byte 1 RED when 0x40 or more.
struct TransConfig {
  int direction = 0;
  bool nack = false;
  bool rtx = false;
  bool fec = false;
  bool red = false;
};
TransConfig ReadTransConfig(const ByteBuffer& bytes);
ByteBuffer MakeTransConfig(int direction,
                           bool nack,
                           bool rtx,
                           int fec,
                           bool red);

struct AudioCodecConfig {
  uint8_t codec = 0;  // 1 AAC, 2 opus, 3 G722, 4 PCMA
  uint32_t sample_rate = 0;
  uint8_t channels = 0;
};
// False (and `out` untouched) when the string is shorter than its layout.
bool ReadAudioCodecConfig(const ByteBuffer& bytes, AudioCodecConfig* out);
ByteBuffer MakeAudioCodecConfig(const AudioCodecConfig& config);

struct BitrateConfig {
  uint16_t max = 0, min = 0, avg = 0;
};
bool ReadBitrateConfig(const ByteBuffer& bytes, BitrateConfig* out);
ByteBuffer MakeBitrateConfig(const BitrateConfig& config);

struct RtxConfig {
  uint8_t pt = 0, apt = 0;
  uint32_t ssrc = 0;
};
bool ReadRtxConfig(const ByteBuffer& bytes, RtxConfig* out);
ByteBuffer MakeRtxConfig(const RtxConfig& config);

struct FecConfig {
  uint8_t type = 0, pt = 0;
  uint32_t primary_ssrc = 0, fec_ssrc = 0;
};
bool ReadFecConfig(const ByteBuffer& bytes, FecConfig* out);
ByteBuffer MakeFecConfig(const FecConfig& config);

struct RedConfig {
  uint8_t type = 0, pt = 0;
};
bool ReadRedConfig(const ByteBuffer& bytes, RedConfig* out);
ByteBuffer MakeRedConfig(const RedConfig& config);

// msid_info: priority (bits 7-4) and type (bits 3-0), then max, min, avg.
struct MsidInfo {
  uint8_t priority = 0, type = 0;
  uint16_t max = 0, min = 0, avg = 0;
};
bool ReadMsidInfo(const ByteBuffer& bytes, MsidInfo* out);
ByteBuffer MakeMsidInfo(const MsidInfo& info);

// A correlative msid entry: msid length (u16), msid, then a msid_info.
struct CorrelativeMsid {
  std::string msid;
  MsidInfo info;
};
// False for an entry whose length prefix or fields run past its end.
bool ReadCorrelativeMsid(const ByteBuffer& bytes, CorrelativeMsid* out);
ByteBuffer MakeCorrelativeMsid(const CorrelativeMsid& entry);

// Item 4 of a request: one item 2 block per enabled audio track, one item 3
// block per enabled video track; the head travels in the session block.
void WriteMiniSdp(const MiniSdp& sdp, TLVWriter* writer);
void WriteMiniSdpHead(const MiniSdpHead& head, TLVWriter* writer);
// Reads a whole mini SDP (head item 1, audio items 2, video items 3).
void ReadMiniSdp(const uint8_t* data, size_t size, MiniSdp* sdp);
void ReadMiniSdpHead(const uint8_t* data, size_t size, MiniSdpHead* head);

// "mini_sdp:{ sdp_version:1 rtp_ext: { num:... } AUDIO[0]: { ... } ... } "
std::string DumpMiniSdp(const MiniSdp& sdp);

}  // namespace kolt
}  // namespace zephnet

#endif  // NETSDK_SIGNALING_KOLT_MINI_SDP_H_
