// The description of one published or subscribed stream: URL, trace id,
// stream id and mode, and up to eight video and eight audio tracks with
// their codec settings and RTP identities. Copies follow fixed rules (counts
// capped at 8, parameter-set lengths never negative, an AAC configuration
// only when it fits), and slots above the copied counts keep what they held.
#ifndef NETSDK_COMMON_STREAM_PARAM_H_
#define NETSDK_COMMON_STREAM_PARAM_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zephnet {

constexpr int kMaxTracks = 8;
constexpr int kMaxPayloads = 8;
constexpr int kMaxAacConfig = 24;

// One RTP identity of a track: its SSRC and payload kinds with their RTP
// payload types (kind 2 RED, 4 a further payload, 5 Reed-Solomon FEC).
class TrackDesc {
 public:
  struct Payload {
    int32_t kind;
    uint8_t payload_type;
  };

  TrackDesc() { Clear(); }
  explicit TrackDesc(uint32_t ssrc_value) {
    Clear();
    ssrc = ssrc_value;
  }
  virtual ~TrackDesc() = default;
  TrackDesc(const TrackDesc&) = default;
  TrackDesc& operator=(const TrackDesc&) = default;

  void Clear();

  uint32_t ssrc;
  Payload payloads[kMaxPayloads];
  int32_t payload_size;  // valid entries, 0-8
};

enum TrackType : int32_t {
  kTrackAudio = 1,
  kTrackVideo = 2,
};

class TrackParam {
 public:
  virtual ~TrackParam() = default;

  std::string track_label;  // the msid; tracks are matched by it
  // The first entry is the track's primary SSRC.
  std::vector<TrackDesc> descs;
  int32_t codec = 0;
  int32_t type;
  uint32_t bitrate_bps;
  uint8_t active = 1;

 protected:
  TrackParam(int32_t track_type, uint32_t bitrate)
      : type(track_type), bitrate_bps(bitrate) {}
  TrackParam(const TrackParam&) = default;
  TrackParam& operator=(const TrackParam&) = default;
  void CopyBase(const TrackParam& other);
};

class VideoTrackParam : public TrackParam {
 public:
  VideoTrackParam() : TrackParam(kTrackVideo, 524288) {}
  VideoTrackParam(const VideoTrackParam& other);
  VideoTrackParam& operator=(const VideoTrackParam& other);

  // Lengths as set; copies never take a negative one, and never more than
  // the bytes actually held.
  int32_t sps_len = 0;
  int32_t pps_len_ = 0;
  int32_t vps_len_ = 0;
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  std::vector<uint8_t> vps_;
  int32_t width = 720;
  int32_t height = 1280;
  int32_t fps = 30;
  int32_t reserved = 0;  // copied with width, height and fps
  uint8_t ltr = 0;
  uint8_t scc = 0;
  uint8_t rcc = 0;
};

class AudioTrackParam : public TrackParam {
 public:
  AudioTrackParam() : TrackParam(kTrackAudio, 24576) {}
  AudioTrackParam(const AudioTrackParam& other);
  AudioTrackParam& operator=(const AudioTrackParam& other);

  int32_t sample_rate = 0;
  // For AAC, the audio object type minus one (1 LC, 4 HE, 28 HE v2 are
  // accepted for publishing).
  int32_t profile_ = 0;
  int32_t channels = 0;
  int32_t aac_config_len = 0;  // bytes used in aac_config, 0-24
  uint8_t aac_config[kMaxAacConfig] = {};
  uint8_t opus_inband_fec = 0;
  uint8_t opus_dtx = 0;
};

class StreamParam {
 public:
  StreamParam() = default;
  StreamParam(const StreamParam& other) { CopyConstruct(other); }
  StreamParam& operator=(const StreamParam& other) {
    CopyFrom(other);
    return *this;
  }
  virtual ~StreamParam() = default;

  void CopyConstruct(const StreamParam& other) { CopyFrom(other); }
  void CopyFrom(const StreamParam& other);

  std::string ToString() const;
  // Logs "<title>, StreamParam={<text form>}" at INFO with `tag`.
  static void PrintWithTitle(const StreamParam& stream,
                             const char* title,
                             const char* tag);

  // The first SSRC of every audio track in use, then of every video track
  // in use; tracks without descs are skipped.
  void GetSsrcs(std::vector<uint32_t>* ssrcs) const;

  // The counts as indices: clamped to 0..8, whatever was stored.
  int UsedVideoTracks() const;
  int UsedAudioTracks() const;

  std::string url;
  VideoTrackParam video_tracks[kMaxTracks];
  int32_t video_track_count = 0;
  AudioTrackParam audio_tracks[kMaxTracks];
  int32_t audio_track_count = 0;
  int32_t stream_mode = 0;
  int32_t stream_id = -1;
  std::string trace_id;
};

// A requested RTP header extension: the extension type and its id.
struct RtpExtension {
  int32_t type;
  uint8_t id;
};
// An answered RTP header extension: the id and its URI.
struct RtpExtensionUri {
  uint8_t id;
  std::string uri;
};
using RtpExtensionList = std::vector<RtpExtension>;
using RtpExtensionUriList = std::vector<RtpExtensionUri>;

// Refreshes the settings of `dst`'s video tracks in use from the first video
// track of `src` in use with the same label.
void UpdateTrackParam(StreamParam* dst, const StreamParam& src);

// True when every requested id was answered and both lists have the same
// length. Only ids are compared.
bool VerifyRtpHeaderExtentionResponse(const RtpExtensionList& requested,
                                      const RtpExtensionUriList& answered);

// "H264", "HEVC", "opus", "G722", "AAC", "PCM"; "" for any other number.
const char* CodecTypeName(int32_t codec);

}  // namespace zephnet

#endif  // NETSDK_COMMON_STREAM_PARAM_H_
