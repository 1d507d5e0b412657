// FLV tag bodies for RTMP audio and video messages: AVC (codec id 7), HEVC
// (codec id 12) and AAC, and the H.264 SEI message the pusher inserts.
// Builders append to a byte vector so that the caller can keep room for the
// chunk header in front.
#ifndef OUTPUT_RTMP_FLV_TAG_H_
#define OUTPUT_RTMP_FLV_TAG_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace avcore {

// First byte of a video tag: frame type (high nibble) and codec id.
inline constexpr uint8_t kFlvAvcKeyFrame = 0x17;
inline constexpr uint8_t kFlvAvcInterFrame = 0x27;
inline constexpr uint8_t kFlvHevcKeyFrame = 0x1C;
inline constexpr uint8_t kFlvHevcInterFrame = 0x2C;
// AAC, 44 kHz, 16-bit, stereo: the flags FLV fixes for AAC whatever the
// stream is.
inline constexpr uint8_t kFlvAacTag = 0xAF;
inline constexpr size_t kSeiUuidSize = 16;
inline constexpr int kSeiMaxUserData = 4000;

// The 5-byte video tag header: first byte, packet type (0 sequence header,
// 1 frame) and the low 24 bits of the composition time.
void AppendVideoTagHeader(uint8_t first,
                          uint8_t packet_type,
                          int32_t composition_ms,
                          std::vector<char>* out);

// 0x17 0x00 00 00 00 and the AVCDecoderConfigurationRecord. The SPS must
// hold at least 4 bytes (its header and profile, compatibility, level).
void AppendAvcSequenceHeader(const uint8_t* sps,
                             size_t sps_len,
                             const uint8_t* pps,
                             size_t pps_len,
                             std::vector<char>* out);

// 0x1C 0x00 00 00 00 and the HEVCDecoderConfigurationRecord: the fixed
// record for 8-bit 4:2:0 Main streams; other streams get profile, tier,
// level, chroma format and bit depths from their SPS.
void AppendHevcSequenceHeader(const uint8_t* vps,
                              size_t vps_len,
                              const uint8_t* sps,
                              size_t sps_len,
                              const uint8_t* pps,
                              size_t pps_len,
                              std::vector<char>* out);

// The profile fields of an HEVC SPS NAL unit (with its 2-byte header).
struct HevcSpsProfile {
  uint8_t profile_space = 0;
  uint8_t tier = 0;
  uint8_t profile_idc = 0;
  uint32_t compatibility = 0;
  uint8_t constraints[6] = {0, 0, 0, 0, 0, 0};
  uint8_t level_idc = 0;
  uint32_t chroma_format_idc = 0;
  uint32_t bit_depth_luma = 0;
  uint32_t bit_depth_chroma = 0;
};
bool ParseHevcSpsProfile(const uint8_t* sps, size_t len, HevcSpsProfile* out);

// An H.264 SEI NAL unit (type 6) with one user-data-unregistered message
// (payload type 5): the UUID, then `data`; preceded by its 4-byte
// big-endian length. Emulation-prevention bytes are inserted so that user
// data containing 00 00 0x cannot end the NAL unit early. `data_len` must be
// 1 to kSeiMaxUserData.
void BuildSeiNal(const uint8_t* data,
                 size_t data_len,
                 const uint8_t uuid[kSeiUuidSize],
                 std::vector<uint8_t>* out);

// Inserts emulation-prevention bytes (00 00 0x -> 00 00 03 0x, x <= 3).
void AppendEscaped(const uint8_t* data, size_t len, std::vector<uint8_t>* out);

}  // namespace avcore

#endif  // OUTPUT_RTMP_FLV_TAG_H_
