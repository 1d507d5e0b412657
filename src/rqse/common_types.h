#ifndef RQSE_COMMON_TYPES_H_
#define RQSE_COMMON_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace webrtc_qos {

// Video codec type numbers; 7 and 9 have no name (9: no codec chosen yet).
enum VideoCodecType : int32_t {
  kVideoCodecVP8 = 0,
  kVideoCodecVP9 = 1,
  kVideoCodecH264 = 2,
  kVideoCodecHEVC = 3,
  kVideoCodecI420 = 4,
  kVideoCodecRED = 5,
  kVideoCodecULPFEC = 6,
  kVideoCodecGeneric = 8,
  kVideoCodecUnknown = 9,
  kVideoCodecRSFEC = 10,
};

// The payload name of a codec, compared without regard to ASCII case.
std::optional<VideoCodecType> PayloadStringToCodecType(const std::string& name);

// True for the extended header mode (4), in which the picture-id extension
// is 8 bytes and carries the packet indexes.
inline bool IsExtendedHeaderMode(int mode) {
  return mode == 4;
}

enum class H264Profile : int32_t {
  kConstrainedBaseline = 0,
  kBaseline = 1,
  kMain = 2,
  kConstrainedHigh = 3,
  kHigh = 4,
};

enum class H264Level : int32_t {
  kLevel1_b = 0,
  kLevel1 = 10,
  kLevel1_1 = 11,
  kLevel1_2 = 12,
  kLevel1_3 = 13,
  kLevel2 = 20,
  kLevel2_1 = 21,
  kLevel2_2 = 22,
  kLevel3 = 30,
  kLevel3_1 = 31,
  kLevel3_2 = 32,
  kLevel4 = 40,
  kLevel4_1 = 41,
  kLevel4_2 = 42,
  kLevel5 = 50,
  kLevel5_1 = 51,
  kLevel5_2 = 52,
};

struct H264ProfileLevelId {
  H264Profile profile;
  H264Level level;
};

// The profile and level of a codec's SDP parameters ("profile-level-id");
// constrained baseline 3.1 without one, nothing for a value it cannot read.
std::optional<H264ProfileLevelId> H264ProfileFromSdp(
    const std::map<std::string, std::string>& parameters);

struct VideoCodecVP8 {
  int32_t complexity;
  int32_t number_of_temporal_layers;
  bool denoising_on;
  bool automatic_resize_on;
  bool frame_dropping_on;
  int32_t key_frame_interval;
};

struct VideoCodecVP9 {
  int32_t complexity;
  int32_t number_of_temporal_layers;
  bool denoising_on;
  bool frame_dropping_on;
  int32_t key_frame_interval;
  bool adaptive_qp_mode;
  bool automatic_resize_on;
  int32_t number_of_spatial_layers;
  bool flexible_mode;
};

struct VideoCodecH264 {
  bool frame_dropping_on;
  int32_t key_frame_interval;
  const uint8_t* sps_data;
  size_t sps_len;
  const uint8_t* pps_data;
  size_t pps_len;
  int32_t profile;  // H264Profile, from "profile-level-id"
};

union VideoCodecUnion {
  VideoCodecVP8 VP8;
  VideoCodecVP9 VP9;
  VideoCodecH264 H264;
};

struct SpatialLayer {
  uint16_t width;
  uint16_t height;
  uint8_t number_of_temporal_layers;
  uint32_t max_bitrate;
  uint32_t target_bitrate;
  uint32_t min_bitrate;
  uint32_t qp_max;
  bool active;
};

constexpr size_t kMaxSimulcastStreams = 4;
constexpr size_t kMaxSpatialLayers = 5;
constexpr size_t kMaxTemporalStreams = 4;

// The description of one decoder, filled by the video receive stream.
struct VideoCodec {
  VideoCodec();

  VideoCodecType codecType{};
  char plName[32]{};
  uint8_t plType{};
  uint16_t width{};
  uint16_t height{};
  uint32_t startBitrate{};
  uint32_t maxBitrate{};
  uint32_t minBitrate{};
  uint32_t targetBitrate{};
  uint32_t maxFramerate{};
  uint32_t qpMax{};
  uint8_t numberOfSimulcastStreams{};
  SpatialLayer simulcastStream[kMaxSimulcastStreams]{};
  SpatialLayer spatialLayers[kMaxSpatialLayers]{};

  VideoCodecUnion* CodecSpecific() { return &codec_specific_; }
  VideoCodecVP8* VP8() { return &codec_specific_.VP8; }
  VideoCodecVP9* VP9() { return &codec_specific_.VP9; }
  VideoCodecH264* H264() { return &codec_specific_.H264; }

 private:
  VideoCodecUnion codec_specific_{};
};

// An audio codec description as the audio receive path registers it.
struct CodecInst {
  int pltype = 0;
  char plname[32] = {};
  int plfreq = 0;
  int pacsize = 0;
  size_t channels = 0;
  int rate = 0;
};

// An audio format as negotiated: name, clock rate, channel count and
// format parameters.
struct SdpAudioFormat {
  std::string name;
  int clockrate_hz = 0;
  size_t num_channels = 0;
  std::map<std::string, std::string> parameters;
};

// The in-memory form of the picture-id header extension.
struct PictureIdForFecH264Info {
  uint16_t picid = 0xFFFF;  // 0xFFFF: unset
  bool has_tid = false;
  uint8_t tid = 0xFF;  // 0xFF: unset
  bool has_refpicid_delta = false;
  uint8_t refpicid_delta = 0xFF;  // 0xFF: unset
  bool has_real_sn = false;
  uint16_t real_sn = 0;
  bool is_hardware_encoder = false;
  bool non_stand_scc = false;
  bool non_stand_rcc = false;
  bool keyframe = false;
  uint8_t frame_tag = 0;
  // Extended header mode only.
  bool has_packet_index = false;
  uint8_t packet_index = 0;
  // Packets of the frame that follow this one (0 on the last).
  uint8_t last_packet_index = 0;
};

struct VideoSendTiming {
  uint16_t encode_start_delta_ms = 0;
  uint16_t encode_finish_delta_ms = 0;
  uint16_t packetization_finish_delta_ms = 0;
  uint16_t pacer_exit_delta_ms = 0;
  uint16_t network_timestamp_delta_ms = 0;
  uint16_t network2_timestamp_delta_ms = 0;
  bool is_timing_frame = false;
};

struct PlayoutDelay {
  int32_t min_ms = -1;
  int32_t max_ms = -1;
};

constexpr size_t kStreamIdMaxSize = 16;

// An identifier of up to 16 characters; NUL-terminated when shorter.
void StreamIdSet(char* field, const char* data, size_t size);

// The fixed header of a Reed-Solomon FEC packet: 8 bytes with the short
// mask, 54 with the long one (flag 0x40).
struct RsFecExtension {
  uint8_t n_k = 0;
  uint8_t i = 0;
  uint16_t sn_base = 0;
  uint8_t num = 0;
  uint8_t flags = 0;
  uint8_t mask[48] = {};
};

struct RTPHeaderExtension {
  bool hasTransmissionTimeOffset = false;
  int32_t transmissionTimeOffset = 0;
  bool hasAbsoluteSendTime = false;
  uint32_t absoluteSendTime = 0;
  bool hasTransportSequenceNumber = false;
  uint16_t transportSequenceNumber = 0;

  bool hasAudioRankingLevel = false;
  bool audioRankingFlag = false;
  uint8_t audioRankingReserved = 0;
  uint8_t audioRankingLevel = 0;
  uint16_t audioRankingValue = 0;

  bool hasAudioLevel = false;
  bool voiceActivity = false;
  uint8_t audioLevel = 0;

  bool hasVideoRotation = false;
  int32_t videoRotation = 0;  // degrees

  bool hasVideoContentType = false;
  uint8_t videoContentType = 0;

  bool has_video_timing = false;
  VideoSendTiming video_timing;

  PlayoutDelay playout_delay;

  bool hasPictureId = false;
  PictureIdForFecH264Info pictureId;

  bool hasExtensionMediaData = false;
  uint8_t extensionMediaData[8] = {};

  char stream_id[kStreamIdMaxSize] = {};
  char repaired_stream_id[kStreamIdMaxSize] = {};

  // Set for a FEC packet by the RS-FEC receive path; zero otherwise.
  RsFecExtension rsfec_extension;
};

constexpr size_t kRtpCsrcSize = 15;

// The legacy RTP header record that the parsers fill.
struct RTPHeader {
  RTPHeader() = default;

  bool markerBit = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t numCSRCs = 0;
  uint32_t arrOfCSRCs[kRtpCsrcSize] = {};
  size_t paddingLength = 0;
  size_t headerLength = 0;
  int32_t payload_type_frequency = 0;
  RTPHeaderExtension extension;
  uint64_t reserved = 0;
};

// Bitrates per spatial and temporal layer, with their sum.
class VideoBitrateAllocation {
 public:
  VideoBitrateAllocation();

  // False, and nothing changed, when the sum would not fit in 32 bits.
  bool SetBitrate(size_t spatial_index,
                  size_t temporal_index,
                  uint32_t bitrate_bps);
  uint32_t GetBitrate(size_t spatial_index, size_t temporal_index) const;
  uint32_t get_sum_bps() const { return sum_; }

 private:
  uint32_t sum_;
  uint32_t bitrates_[kMaxSpatialLayers][kMaxTemporalStreams];
};

}  // namespace webrtc_qos

#endif  // RQSE_COMMON_TYPES_H_
