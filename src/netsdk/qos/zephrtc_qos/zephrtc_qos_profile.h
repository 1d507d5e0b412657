// The QoS object's tracks and the engine's stream records made from them:
// one zephnet::QosTrack per SSRC given to the engine, and the publish and
// subscribe records ("profiles") of a negotiated stream parameter.
#ifndef NETSDK_QOS_ZEPHRTC_QOS_ZEPHRTC_QOS_PROFILE_H_
#define NETSDK_QOS_ZEPHRTC_QOS_ZEPHRTC_QOS_PROFILE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "netsdk/common/stream_param.h"
#include "rqse/rqse_stream_types.h"

namespace zephnet {

// A received audio track's decoder, made by the application's factory and
// owned by the QoS object.
class AudioPacket;
class QosAudioDecoder {
 public:
  virtual ~QosAudioDecoder() = default;
  // Decodes `in` into `out` (which may take a new buffer); 0 on success.
  virtual int Decode(AudioPacket* in, AudioPacket* out, int32_t flags) = 0;
};

// A running value and its value at the last statistics report.
struct QosCounter {
  QosCounter() = default;
  QosCounter(const QosCounter& o) : value(o.value.load()), last(o.last) {}
  QosCounter& operator=(const QosCounter& o) {
    value = o.value.load();
    last = o.last;
    return *this;
  }
  std::atomic<uint64_t> value{0};
  uint64_t last = 0;
};

struct QosTrack {
  std::string url;
  uint32_t ssrc = 0;
  int32_t type = 0;  // 1 audio, 2 video
  // Shared by both table copies; the object destroys it, never the record.
  QosAudioDecoder* audio_decoder = nullptr;
  bool is_pub = false;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  // The audio parameter's word after the sample rate, for the decoder
  // factory only.
  int32_t audio_extra = 0;
  uint8_t media_pt = 0;
  int32_t stream_id = 0;
  std::string msid;
  int32_t codec = 0;
  uint32_t bitrate = 0;
  uint32_t fps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  TrackDesc desc;
  uint8_t ltr = 0;
  uint8_t scc = 0;
  uint8_t rcc = 0;
  uint32_t ts_offset = 0;
  uint32_t last_audio_ts = 0;
  bool pub_active = true;
  uint32_t last_rtp_ts = 0;
  uint32_t last_rtp_sn = 0;
  uint32_t min_bitrate = 0;
  // rp, rb, rp1, rb1, sp, sb, infrm, okFrm, nullFrm.
  QosCounter counters[9];
};

// A URL up to, not including, its first '?'; the whole URL without one.
std::string BaseUrl(const std::string& url);

// Track records of one audio or video track parameter (the decoder is the
// object's to make).
QosTrack GetQosTrack(const AudioTrackParam& track,
                     const std::string& url,
                     int32_t stream_id,
                     bool is_pub);
QosTrack GetQosVideoTrack(const VideoTrackParam& track,
                          const std::string& url,
                          int32_t stream_id,
                          bool is_pub);

// One engine record from a track; `track->media_pt` is written.
rqse_pub_stream GetQosPubProfile(QosTrack* track,
                                 const RtpExtensionUriList& extensions);
rqse_sub_stream GetQosSubProfile(QosTrack* track,
                                 const RtpExtensionUriList& extensions);

// The records of a stream parameter: audio tracks first, then video, one
// record per counted track (a track without SSRC leaves its record zero),
// and a copy of each track made. Empty records when the count is not
// positive (logged).
struct PubProfile {
  std::vector<rqse_pub_stream> records;
  std::vector<QosTrack> tracks;
};
struct SubProfile {
  std::vector<rqse_sub_stream> records;
  std::vector<QosTrack> tracks;
};
PubProfile GenerateQosPubProfile(const StreamParam& stream,
                                 const std::string& stream_name,
                                 const RtpExtensionUriList& audio_extensions,
                                 const RtpExtensionUriList& video_extensions);
SubProfile GenerateQosSubProfile(const StreamParam& stream,
                                 const std::string& stream_name,
                                 const RtpExtensionUriList& audio_extensions,
                                 const RtpExtensionUriList& video_extensions);

}  // namespace zephnet

#endif  // NETSDK_QOS_ZEPHRTC_QOS_ZEPHRTC_QOS_PROFILE_H_
