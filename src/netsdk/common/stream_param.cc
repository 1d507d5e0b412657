/*
 * Copies, updates, prints and checks stream descriptions. A stream copy goes down through its
 * tracks to their descs and parameter sets, bringing counts and lengths into range on the way. The
 * tracks' copy constructors delegate to their assignment operators, so the copy rules live in one
 * place. Fields are listed by hand there, so a new field is copied only once it is added. Code
 * that reads tracks without copying takes its loop bounds from UsedVideoTracks and
 * UsedAudioTracks, because the stored counts are public and can hold any number.
 */
#include "netsdk/common/stream_param.h"

#include <string.h>

#include <algorithm>

#include "netsdk/common/logger.h"

namespace zephnet {

namespace {

// Turns a stored count into a usable loop bound: with max 8, -3 gives 0, 5 stays 5 and 12 gives 8.
int ClampCount(int32_t count, int max) {
  return std::clamp<int32_t>(count, 0, max);
}

// Copies a parameter set: a negative length becomes 0, and no more bytes
// than the source holds are taken.
void CopyParameterSet(int32_t src_len,
                      const std::vector<uint8_t>& src,
                      int32_t* dst_len,
                      std::vector<uint8_t>* dst) {
  // The negative length has to be raised to 0 before the cast. Cast first, -1 would become a huge
  // unsigned number and the minimum would select the whole source. A length of 10 over 4 held
  // bytes gives 4, and a length of 2 takes the first 2.
  const size_t n =
      std::min(static_cast<size_t>(std::max(src_len, 0)), src.size());
  // `src` and `dst` must be different vectors, as assign may not be given iterators into its own
  // vector. The callers ensure this by returning early on self-assignment.
  dst->assign(src.begin(), src.begin() + n);
  *dst_len = static_cast<int32_t>(n);
}

// Writes each byte in decimal with no separator, so {1, 23} and {12, 3} both become "123". The
// text is for reading in logs and cannot be turned back into bytes.
void AppendBytes(std::string* out, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    out->append(std::to_string(bytes[i]));
}

void AppendParameterSet(std::string* out,
                        int32_t len,
                        const std::vector<uint8_t>& bytes) {
  // The length is a public field that may disagree with the vector, so it is limited here as well
  // and not only when copying.
  const size_t n =
      std::min(static_cast<size_t>(std::max(len, 0)), bytes.size());
  AppendBytes(out, bytes.data(), n);
}

// ", ssrc=..., payload_size=..., payload={kind=pt,...}" of the first desc;
// a track without desc prints ssrc=0 and no payload.
void AppendPrimaryDesc(std::string* out, const TrackParam& track) {
  const TrackDesc* desc = track.descs.empty() ? nullptr : &track.descs[0];
  out->append(", ssrc=");
  out->append(std::to_string(desc ? desc->ssrc : 0u));
  out->append(", payload_size=");
  out->append(std::to_string(desc ? desc->payload_size : 0));
  out->append(", payload={");
  if (desc) {
    // The stored size is printed as it is, but indexing uses the clamped one: a size of 12 prints
    // "payload_size=12" followed by eight entries.
    const int n = ClampCount(desc->payload_size, kMaxPayloads);
    for (int i = 0; i < n; ++i) {
      out->append(std::to_string(desc->payloads[i].kind));
      out->append("=");
      // The uint8_t is promoted to int, so payload type 96 prints as "96" and not as a character.
      // Each entry ends with a comma, the last one included.
      out->append(std::to_string(desc->payloads[i].payload_type));
      out->append(",");
    }
  }
  out->append("}");
}

}  // namespace

// The constructors rely on this, since the fields have no initializers. Only the payload array is
// wiped with memset: the class has virtual functions, and clearing the whole object would destroy
// its dispatch pointer.
void TrackDesc::Clear() {
  ssrc = 0;
  memset(payloads, 0, sizeof(payloads));
  payload_size = 0;
}

// Shared part of both track assignment operators; a field added to TrackParam must be added here
// to survive a copy.
void TrackParam::CopyBase(const TrackParam& other) {
  track_label = other.track_label;
  codec = other.codec;
  type = other.type;
  descs = other.descs;
  bitrate_bps = other.bitrate_bps;
  active = other.active;
}

// The base needs explicit arguments because it has no default constructor. The members start from
// their in-class defaults, and the assignment then replaces these along with the type and bitrate
// given here.
VideoTrackParam::VideoTrackParam(const VideoTrackParam& other)
    : TrackParam(kTrackVideo, 524288) {
  *this = other;
}

VideoTrackParam& VideoTrackParam::operator=(const VideoTrackParam& other) {
  // Needed because CopyParameterSet must not read from the vector it is assigning to.
  if (this == &other)
    return *this;
  CopyBase(other);
  // Afterwards each length equals the size of its vector: a source with sps_len 40 and 30 held
  // bytes yields 30 in the copy.
  CopyParameterSet(other.sps_len, other.sps, &sps_len, &sps);
  CopyParameterSet(other.pps_len_, other.pps, &pps_len_, &pps);
  CopyParameterSet(other.vps_len_, other.vps_, &vps_len_, &vps_);
  ltr = other.ltr;
  scc = other.scc;
  rcc = other.rcc;
  width = other.width;
  height = other.height;
  fps = other.fps;
  reserved = other.reserved;
  return *this;
}

AudioTrackParam::AudioTrackParam(const AudioTrackParam& other)
    : TrackParam(kTrackAudio, 24576) {
  *this = other;
}

AudioTrackParam& AudioTrackParam::operator=(const AudioTrackParam& other) {
  // Without this check the memset below would erase the configuration before it is read.
  if (this == &other)
    return *this;
  CopyBase(other);
  // Clears the full array, so no bytes of a longer earlier configuration remain behind a shorter
  // new one.
  memset(aac_config, 0, sizeof(aac_config));
  // A length outside 1 to 24 drops the configuration entirely instead of cutting it: 24 copies all
  // bytes, while 25 leaves length 0 and zeroed bytes.
  if (other.aac_config_len >= 1 && other.aac_config_len <= kMaxAacConfig) {
    aac_config_len = other.aac_config_len;
    memcpy(aac_config, other.aac_config, aac_config_len);
  } else {
    aac_config_len = 0;
  }
  channels = other.channels;
  sample_rate = other.sample_rate;
  profile_ = other.profile_;
  opus_inband_fec = other.opus_inband_fec;
  opus_dtx = other.opus_dtx;
  return *this;
}

// Copying a two-track stream over a five-track one leaves slots 2 to 4 as they were, so readers
// must go by the counts and not by slot contents.
void StreamParam::CopyFrom(const StreamParam& other) {
  if (this == &other)
    return;
  url = other.url;
  // Limits only the upper end: 12 becomes 8, whereas -1 is stored unchanged, copies no track and
  // reads as 0 through UsedVideoTracks.
  video_track_count = std::min(other.video_track_count, kMaxTracks);
  for (int i = 0; i < video_track_count; ++i)
    video_tracks[i] = other.video_tracks[i];
  audio_track_count = std::min(other.audio_track_count, kMaxTracks);
  for (int i = 0; i < audio_track_count; ++i)
    audio_tracks[i] = other.audio_tracks[i];
  stream_mode = other.stream_mode;
  trace_id = other.trace_id;
  stream_id = other.stream_id;
}

int StreamParam::UsedVideoTracks() const {
  return ClampCount(video_track_count, kMaxTracks);
}

int StreamParam::UsedAudioTracks() const {
  return ClampCount(audio_track_count, kMaxTracks);
}

// Builds one line of text, audio tracks before video tracks. The two counts are printed as stored
// while the loops use the clamped ones, so a stored 12 shows as 12 with eight tracks after it.
std::string StreamParam::ToString() const {
  std::string out;
  out.reserve(256);
  out.append("trace_id=").append(trace_id);
  out.append(", stream_id=").append(std::to_string(stream_id));
  out.append(", url=").append(url);
  out.append(", stream_mode=").append(std::to_string(stream_mode));
  out.append(", audio_track_count=").append(std::to_string(audio_track_count));
  out.append(", video_track_count=").append(std::to_string(video_track_count));
  for (int i = 0; i < UsedAudioTracks(); ++i) {
    const AudioTrackParam& t = audio_tracks[i];
    out.append(", audio_track_").append(std::to_string(i));
    out.append("={track_label=").append(t.track_label);
    out.append(", active=").append(std::to_string(t.active));
    AppendPrimaryDesc(&out, t);
    out.append(", codec=").append(std::to_string(t.codec));
    out.append(", type=").append(std::to_string(t.type));
    out.append(", bitrate_bps=").append(std::to_string(t.bitrate_bps));
    out.append(", sample_rate=").append(std::to_string(t.sample_rate));
    out.append(", channels=").append(std::to_string(t.channels));
    out.append(", aac_config_len=").append(std::to_string(t.aac_config_len));
    out.append(", aac_config=");
    // aac_config_len may have been set to anything, so it is clamped to keep the read inside the
    // 24-byte array.
    AppendBytes(&out, t.aac_config,
                ClampCount(t.aac_config_len, kMaxAacConfig));
    out.append(", opus_inband_fec=").append(std::to_string(t.opus_inband_fec));
    out.append(", opus_dtx=").append(std::to_string(t.opus_dtx));
    out.append("}");
  }
  for (int i = 0; i < UsedVideoTracks(); ++i) {
    const VideoTrackParam& t = video_tracks[i];
    out.append(", video_track_").append(std::to_string(i));
    out.append("={track_label=").append(t.track_label);
    out.append(", active=").append(std::to_string(t.active));
    AppendPrimaryDesc(&out, t);
    out.append(", codec=").append(std::to_string(t.codec));
    out.append(", type=").append(std::to_string(t.type));
    out.append(", bitrate_bps=").append(std::to_string(t.bitrate_bps));
    out.append(", width=").append(std::to_string(t.width));
    out.append(", height=").append(std::to_string(t.height));
    out.append(", fps=").append(std::to_string(t.fps));
    out.append(", ltr=").append(std::to_string(t.ltr));
    out.append(", scc=").append(std::to_string(t.scc));
    out.append(", rcc=").append(std::to_string(t.rcc));
    out.append(", sps_len=").append(std::to_string(t.sps_len));
    out.append(", sps=");
    AppendParameterSet(&out, t.sps_len, t.sps);
    out.append(", pps_len_=").append(std::to_string(t.pps_len_));
    out.append(", pps=");
    AppendParameterSet(&out, t.pps_len_, t.pps);
    out.append(", vps_len_=").append(std::to_string(t.vps_len_));
    out.append(", vps_=");
    AppendParameterSet(&out, t.vps_len_, t.vps_);
    out.append("}");
  }
  return out;
}

void StreamParam::PrintWithTitle(const StreamParam& stream,
                                 const char* title,
                                 const char* tag) {
  // Checked first so that the whole text is not built when INFO lines are off.
  if (!Logger::Instance().IsEnabled(kLogInfo))
    return;
  // A null title becomes an empty string, because passing null for %s is undefined.
  ZLOGI_T(tag, "%s, StreamParam={%s}", title ? title : "",
          stream.ToString().c_str());
}

// Appends to `ssrcs` without clearing it, so results of several streams can be collected in one
// vector. A first desc whose SSRC is 0 still adds an entry.
void StreamParam::GetSsrcs(std::vector<uint32_t>* ssrcs) const {
  for (int i = 0; i < UsedAudioTracks(); ++i) {
    if (!audio_tracks[i].descs.empty())
      ssrcs->push_back(audio_tracks[i].descs[0].ssrc);
  }
  for (int i = 0; i < UsedVideoTracks(); ++i) {
    if (!video_tracks[i].descs.empty())
      ssrcs->push_back(video_tracks[i].descs[0].ssrc);
  }
}

// Matches by label, so the two streams may list their tracks in different orders. A track of `dst`
// without a match keeps its settings, and codec, descs, active flag and parameter sets are left
// alone even on a match.
void UpdateTrackParam(StreamParam* dst, const StreamParam& src) {
  for (int i = 0; i < dst->UsedVideoTracks(); ++i) {
    VideoTrackParam& track = dst->video_tracks[i];
    for (int j = 0; j < src.UsedVideoTracks(); ++j) {
      const VideoTrackParam& from = src.video_tracks[j];
      if (from.track_label != track.track_label)
        continue;
      track.bitrate_bps = from.bitrate_bps;
      track.width = from.width;
      track.height = from.height;
      track.fps = from.fps;
      track.reserved = from.reserved;
      ZLOGI(
          "Update video track param, i=%d, track=%s, w=%d, h=%d, fps=%d, "
          "bps=%d",
          i, track.track_label.c_str(), track.width, track.height, track.fps,
          static_cast<int>(track.bitrate_bps));
      // The first match wins; a later track in `src` with the same label is not looked at.
      break;
    }
  }
}

bool VerifyRtpHeaderExtentionResponse(const RtpExtensionList& requested,
                                      const RtpExtensionUriList& answered) {
  // Equal lengths mean that surplus answers fail too: two requested and three answered returns
  // false even if both ids are among them.
  if (requested.size() != answered.size()) {
    ZLOGE("verify rtp header ext, size fail, request=%zu, response=%zu",
          requested.size(), answered.size());
    return false;
  }
  for (size_t i = 0; i < requested.size(); ++i) {
    // Searches the whole answer for each request, so order does not matter: ids 1, 2 answered as
    // 2, 1 pass, while 2, 3 fail on the first request. That first missing id is the one logged.
    const bool found = std::any_of(
        answered.begin(), answered.end(),
        [&](const RtpExtensionUri& a) { return a.id == requested[i].id; });
    if (!found) {
      ZLOGE("verify rtp header ext, request[%d] fail, type=%d, id=%u",
            static_cast<int>(i), requested[i].type,
            static_cast<unsigned>(requested[i].id));
      return false;
    }
  }
  return true;
}

// The numbers are those of CodecType in rtp.h, so a codec added there needs a case here to get a
// name. The results are string literals: never null, and not to be freed.
const char* CodecTypeName(int32_t codec) {
  switch (codec) {
    case 3:
      return "H264";
    case 4:
      return "HEVC";
    case 1000:
      return "opus";
    case 1001:
      return "G722";
    case 1006:
      return "AAC";
    case 1007:
      return "PCM";
    default:
      return "";
  }
}

}  // namespace zephnet
