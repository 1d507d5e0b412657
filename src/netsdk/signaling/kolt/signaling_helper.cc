/*
 * Converts between StreamParam, the SDK's description of a stream, and the records and mini SDPs
 * that Kolt messages carry. The Build functions fill a request record: the SDP head first, because
 * the audio step reads its version, then one SDP entry per track, then the session data where the
 * request has any. Adding a track also rewrites the payload list of the caller's first track
 * description, so building a request changes the stream. ParseSdpToStreamParam goes the other way
 * and appends the tracks of an answer to a stream. The codec and payload type tables serve both
 * directions and have to agree.
 */
#include "netsdk/signaling/kolt/signaling_helper.h"

#include <algorithm>
#include <cstring>

#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/signaling/rtp_extension_types.h"

namespace zephnet {
namespace kolt {

namespace {

constexpr char kLargeCameraLabel[] = "halden_video_camera_large";

// Has to run before tracks are added, since RtcpAppAddAudioConfig chooses payload types and
// channels by head.sdp_version.
void MiniSdpPreamble(MiniSdp* sdp) {
  sdp->head.present = 1;
  sdp->head.sdp_version = 1;
  sdp->head.attributes.text = {'2', '0'};
  sdp->head.caps = {0x80};
}

// Replaces the list by resetting the size and overwriting from the front; entries past the new
// size keep old values and must not be read. The bound is not checked here, so a list must fit
// into `payloads`.
void SetPayloads(TrackDesc* desc,
                 std::initializer_list<TrackDesc::Payload> payloads) {
  desc->payload_size = 0;
  for (const TrackDesc::Payload& p : payloads)
    desc->payloads[desc->payload_size++] = p;
}

// `rtp_ext` is a flat run of [type][id] pairs. A type already present keeps its first id: adding
// type 3 with id 5 and then type 3 with id 7 leaves just 03 05.
void AppendExtensions(const RtpExtensionList& extensions,
                      ByteBuffer* rtp_ext,
                      const char* what,
                      const char* trace) {
  for (const RtpExtension& ext : extensions) {
    bool seen = false;
    // Steps over pairs, so an id that happens to equal a type is not mistaken for one. A lone last
    // byte is not examined.
    for (size_t i = 0; i + 1 < rtp_ext->size(); i += 2)
      seen = seen || (*rtp_ext)[i] == static_cast<uint8_t>(ext.type);
    if (!seen) {
      rtp_ext->push_back(static_cast<uint8_t>(ext.type));
      rtp_ext->push_back(ext.id);
    }
  }
  ZLOGI_T(trace, "build rtp-ext for %s, size=%zu", what, extensions.size());
  for (const RtpExtension& ext : extensions) {
    ZLOGI_T(trace, "build rtp-ext for %s, type=%d, id=%u", what, ext.type,
            ext.id);
  }
}

// Common body of the publish and subscribe updates. They differ in the log text and in
// `subscribe`, which also lets tracks without a description into the SDP.
template <typename Update>
void BuildUpdParam(PubUpdParam* out,
                   StreamParam* stream,
                   const std::vector<Update>& updates,
                   bool subscribe,
                   const std::string& trace) {
  out->url = stream->url;
  for (const Update& u : updates) {
    // The logged command is capped at 3, so 3 in the log means 3 or more; such updates are logged
    // but not sent.
    ZLOGI_T(trace.c_str(), "cmd_type=%d, msid=%s",
            static_cast<int>(std::min<uint32_t>(u.command, 3)), u.msid.c_str());
    if (u.command <= 2)
      out->msid_updates.push_back({static_cast<uint8_t>(u.command), u.msid});
  }
  const int audio = stream->UsedAudioTracks();
  const int video = stream->UsedVideoTracks();
  if (subscribe) {
    ZLOGI_T(trace.c_str(), "sub upd msid size=%zu, audio num=%d, video num=%d",
            out->msid_updates.size(), audio, video);
  } else {
    ZLOGI_T(trace.c_str(), "sub upd msid size=%zu", out->msid_updates.size());
  }
  MiniSdpPreamble(&out->mini_sdp);
  for (int i = 0; i < audio; ++i) {
    // A subscribed track without a description still gets an entry, through the branch of
    // RtcpAppAddAudioConfig that handles a missing one. A published track without one is left out.
    if (subscribe || !stream->audio_tracks[i].descs.empty()) {
      RtcpAppAddAudioConfig(stream->stream_mode, &stream->audio_tracks[i],
                            &out->mini_sdp);
    }
  }
  for (int i = 0; i < video; ++i) {
    if (subscribe || !stream->video_tracks[i].descs.empty()) {
      RtcpAppAddVideoConfig(stream->stream_mode, &stream->video_tracks[i],
                            &out->mini_sdp);
    }
  }
  StreamParam::PrintWithTitle(*stream,
                              subscribe ? "Siganling build sub update param"
                                        : "Siganling build pub update param",
                              trace.c_str());
}

}  // namespace

// PCMA and PCMU appear in the payload type table below but have no number here, so they give 0 and
// an error line.
uint8_t GetKoltAudioCodecType(int32_t codec) {
  switch (codec) {
    case kNetsdkAac:
      return 1;
    case kNetsdkOpus:
      return 2;
    case kNetsdkG722:
      return 3;
    default:
      ZLOGE("invalid netsdk audio codec=%d", codec);
      return 0;
  }
}

// Inverse of GetKoltAudioCodecType. An SDP track without a codec configuration arrives here as 0
// and takes the error path.
int32_t GetNetsdkAudioCodecType(uint8_t codec) {
  switch (codec) {
    case 1:
      return kNetsdkAac;
    case 2:
      return kNetsdkOpus;
    case 3:
      return kNetsdkG722;
    default:
      ZLOGE("invalid kolt audio codec=%d", codec);
      return 0;
  }
}

// H.264 has two numbers, 3 with scc equal to 1 and 1 otherwise. For HEVC the flag has no effect
// and does not survive the trip.
uint8_t GetKoltVideoCodecType(int32_t codec, uint8_t scc) {
  switch (codec) {
    case kNetsdkHevc:
      return 2;
    case kNetsdkH264:
      return scc == 1 ? 3 : 1;
    default:
      ZLOGE("invalid netsdk video codec=%d", codec);
      return 0;
  }
}

// Writes *scc only for the two H.264 numbers, so the caller must initialise it;
// ParseSdpToStreamParam starts with 0.
int32_t GetNetsdkVideoCodecType(uint8_t codec, uint8_t* scc) {
  switch (codec) {
    case 1:
      *scc = 0;
      return kNetsdkH264;
    case 3:
      *scc = 1;
      return kNetsdkH264;
    case 2:
      return kNetsdkHevc;
    default:
      ZLOGE("invalid kolt video codec=%d", codec);
      return 0;
  }
}

// Picks the payload type that implies codec, rate and channels at once, which
// AudioCodecFromPayloadType undoes on the other side. Combinations without an entry give 0, for
// example Opus at 24000 or with three channels at 48000.
uint8_t DefaultAudioPayloadType(int32_t codec,
                                int32_t sample_rate,
                                int32_t channels) {
  switch (codec) {
    case kNetsdkOpus:
      if (sample_rate == 8000)
        return 112;
      if (sample_rate == 16000)
        return 96;
      if (sample_rate == 48000)
        return channels == 1 ? 111 : channels == 2 ? 115 : 0;
      return 0;
    case kNetsdkG722:
      return 9;
    case kNetsdkPcma:
      return 8;
    default:
      return 0;
  }
}

// An unlisted payload type leaves the track as it was. Entries for Opus, G722 and PCMA must match
// DefaultAudioPayloadType, or the two ends would disagree about the codec.
void AudioCodecFromPayloadType(uint8_t pt, AudioTrackParam* t) {
  struct Entry {
    uint8_t pt;
    int32_t codec, rate, channels;
  };
  static const Entry kTable[] = {
      {0, kNetsdkPcmu, 8000, 1},    {8, kNetsdkPcma, 8000, 1},
      {9, kNetsdkG722, 8000, 1},    {96, kNetsdkOpus, 16000, 1},
      {111, kNetsdkOpus, 48000, 1}, {112, kNetsdkOpus, 8000, 1},
      {115, kNetsdkOpus, 48000, 2},
  };
  for (const Entry& e : kTable) {
    if (e.pt == pt) {
      t->codec = e.codec;
      t->sample_rate = e.rate;
      t->channels = e.channels;
      return;
    }
  }
}

// Codes outside the list, such as 500, all become 4. `trace` and `url` are used only for the log
// line.
int32_t KoltCodeToSignalingCode(uint16_t code,
                                const std::string& trace,
                                const std::string& url) {
  int32_t result;
  switch (code) {
    case 200:
      result = 0;
      break;
    case 404:
      result = 1;
      break;
    case 403:
      result = 2;
      break;
    case 611:
      result = 3;
      break;
    case 511:
      result = 5;
      break;
    case 501:
      result = 7;
      break;
    default:
      result = 4;
      break;
  }
  ZLOGI_T(trace.c_str(), "kolt code=%u, sig result=%d, url=%s", code, result,
          url.c_str());
  return result;
}

// Turns a success into kSignalOkWithoutStream when stream mode 1 ended up with no tracks at all.
// It must run after the answer has been parsed into the stream; tracks skipped there as disabled
// or inactive are not in the counts. A result other than 0 is left alone.
void CheckSignalSuccessWithoutStreams(const StreamParam& stream,
                                      const std::string& trace,
                                      int32_t* result) {
  if (stream.stream_mode == 1 && *result == 0 &&
      stream.audio_track_count == 0 && stream.video_track_count == 0) {
    *result = kSignalOkWithoutStream;
    ZLOGE_T(trace.c_str(), "signal ok without stream, traceid=%s url=%s",
            stream.trace_id.c_str(), stream.url.c_str());
  }
}

// Reads the start of an MPEG-4 AudioSpecificConfig. The bytes 12 10 hold object type 2, frequency
// index 4 and channel value 2, and give type 1, 44100 Hz and two channels. `out` is written only
// on success.
bool ParseAacConfig(const uint8_t* data, size_t size, AacConfig* out) {
  if (data == nullptr || size < 2)
    return false;
  // Fifteen entries suffice, because index 15 means an explicit rate and never reaches the table.
  static const int32_t kRates[] = {96000, 88200, 64000, 48000, 44100,
                                   32000, 24000, 22050, 16000, 12000,
                                   11025, 8000,  7350,  0,     0};
  // Bits: object type (5), frequency index (4), [frequency (24)], channels (4).
  auto bits = [&](size_t offset, size_t count) {
    uint32_t v = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t bit = offset + i;
      // Takes the bits from the most significant end of each byte, so a field may cross a byte
      // border, as the index does in the example of 12 10.
      v = v << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return v;
  };
  const int32_t object_type = static_cast<int32_t>(bits(0, 5));
  const uint32_t index = bits(5, 4);
  size_t offset = 9;
  int32_t rate;
  if (index == 15) {
    // With an explicit rate the fields take 5 + 4 + 24 + 4 = 37 bits, so five bytes are needed
    // instead of two.
    if (size < 5)
      return false;
    rate = static_cast<int32_t>(bits(9, 24));
    if (rate == 0)
      return false;
    offset += 24;
  } else {
    rate = kRates[index];
  }
  // Stored one lower than the object type, so AAC-LC (2) becomes 1, the same value
  // ParseSdpToStreamParam falls back to.
  out->type = object_type - 1;
  out->sample_rate = rate;
  // Only the value 1 counts as mono; every other value is reported as two channels.
  out->channels = bits(offset, 4) == 1 ? 1 : 2;
  return true;
}

bool IsAudioRtpHeaderExtension(int32_t type) {
  return IsAudioExtensionType(type);
}

bool IsVideoRtpHeaderExtension(int32_t type) {
  return IsVideoExtensionType(type);
}

// Sorts the [type][id] pairs written by AppendExtensions into the lists of audio and video URIs,
// appending to both. Halving the size ignores an odd last byte.
void BuildRtpHeaderExtentionParam(const ByteBuffer& rtp_ext,
                                  RtpExtensionUriList* audio,
                                  RtpExtensionUriList* video) {
  const unsigned pairs = static_cast<unsigned>(rtp_ext.size() / 2);
  ZLOGI("rtp header extension count=%u", pairs);
  for (unsigned i = 0; i < pairs; ++i) {
    const int type = rtp_ext[2 * i];
    const uint8_t id = rtp_ext[2 * i + 1];
    ZLOGI("rtp header ext, i=%u, type=%d, id=%d", i, type, id);
    const char* uri = KoltRtpExtensionUri(type);
    if (uri == nullptr)
      continue;
    // Two separate tests rather than an else, so a type valid for both kinds goes into both lists.
    if (IsAudioRtpHeaderExtension(type)) {
      audio->push_back({id, uri});
      ZLOGI("audio ext, url=%s", uri);
    }
    if (IsVideoRtpHeaderExtension(type)) {
      video->push_back({id, uri});
      ZLOGI("video ext, url=%s", uri);
    }
  }
  ZLOGI("audio ext size=%zu, video ext size=%zu", audio->size(), video->size());
}

// Works in two steps: it chooses payload types and stores them in the track's first description,
// then builds the SDP entry from that description. Later descriptions are not used. In stream
// modes other than 0 and 1 the payloads already in the description are kept.
void RtcpAppAddAudioConfig(int32_t stream_mode,
                           AudioTrackParam* track,
                           MiniSdp* sdp) {
  TrackDesc* desc = track->descs.empty() ? nullptr : &track->descs[0];
  if (desc != nullptr) {
    if (stream_mode == 0) {
      const uint8_t pt =
          sdp->head.sdp_version > 1
              ? 88
              : DefaultAudioPayloadType(track->codec, track->sample_rate,
                                        track->channels);
      // Kind 3 is the codec's payload type and kind 2 that of RED; the loop below turns them into
      // a.pt and a.red_config.
      SetPayloads(desc, {{3, pt}, {2, 127}});
    } else if (stream_mode == 1) {
      const uint8_t pt = track->codec == kNetsdkG722 ? 9 : 99;
      // AAC gets no RED entry, so `red` stays false below and the transport configuration says the
      // same.
      if (track->codec == kNetsdkAac)
        SetPayloads(desc, {{3, pt}});
      else
        SetPayloads(desc, {{3, pt}, {2, 127}});
    }
  }
  MiniSdpAudioTrack a;
  a.enable = 1;
  a.active = track->active;
  a.msid.assign(track->track_label.begin(), track->track_label.end());
  // Without a description there is no ssrc and no payload to announce. The entry goes out with
  // label, activity and a default transport configuration only.
  if (desc == nullptr) {
    ZLOGE("empty audio track, msid=%s", track->track_label.c_str());
    a.trans_config = MakeTransConfig(3, true, false, 0, true);
    sdp->audio_tracks.push_back(std::move(a));
    return;
  }
  a.ssrc = desc->ssrc;
  const uint8_t fec = track->opus_inband_fec;
  const uint8_t dtx = track->opus_dtx;
  // One byte is always written, with in-band FEC in bit 6 and DTX in bit 4: both at 1 give 0x50,
  // DTX alone 0x10, FEC alone 0x40.
  if (dtx != 0)
    a.opus_config = {static_cast<uint8_t>(fec << 6 | 0x10)};
  else if (fec != 0)
    a.opus_config = {0x40};
  else
    a.opus_config = {0};
  // The length is capped to the slot before copying; zero or a negative length leaves the
  // configuration empty.
  const int32_t aac_len = std::min(track->aac_config_len, kMaxAacConfig);
  if (aac_len > 0)
    a.aac_config.assign(track->aac_config, track->aac_config + aac_len);
  AudioCodecConfig codec;
  codec.codec = GetKoltAudioCodecType(track->codec);
  int32_t channels = track->channels != 0 ? track->channels : 1;
  bool red = false;
  // The size comes from the caller's stream, so it is clamped before it indexes the fixed array.
  const int payloads = std::clamp(desc->payload_size, 0, kMaxPayloads);
  for (int i = 0; i < payloads; ++i) {
    const TrackDesc::Payload& p = desc->payloads[i];
    ZLOGI("audio config, pt type=%d, value=%d", p.kind, p.payload_type);
    if (p.kind == 2) {
      a.red_config = MakeRedConfig({1, p.payload_type});
      red = true;
    } else if (p.kind == 3) {
      a.pt = p.payload_type;
      // In stream mode 0 with SDP version 1, Opus at 48000 with one channel was given 111 above
      // and is announced with two channels here.
      if (p.payload_type == 111 && stream_mode == 0 &&
          sdp->head.sdp_version < 2) {
        channels = 2;
      }
    }
  }
  codec.sample_rate = static_cast<uint32_t>(
      track->sample_rate != 0 ? track->sample_rate : 16000);
  codec.channels = static_cast<uint8_t>(channels);
  a.codec_config = MakeAudioCodecConfig(codec);
  a.trans_config = MakeTransConfig(3, true, false, 0, red);
  // Rates travel in 16 bits as units of 1024 bit/s, rounded down: 64000 becomes 62. The parser
  // multiplies by 1024, so a rate does not come back exactly.
  a.bitrate = MakeBitrateConfig(
      {static_cast<uint16_t>(track->bitrate_bps >> 10), 0, 0});
  sdp->audio_tracks.push_back(std::move(a));
}

// Same two steps as for audio, with kind 4 for the video codec, 5 for FEC and 2 for RED.
void RtcpAppAddVideoConfig(int32_t stream_mode,
                           VideoTrackParam* track,
                           MiniSdp* sdp) {
  TrackDesc* desc = track->descs.empty() ? nullptr : &track->descs[0];
  if (desc != nullptr) {
    if (stream_mode == 0) {
      SetPayloads(desc, {{4, 127}, {5, 101}, {2, 98}});
    } else if (stream_mode == 1) {
      // Stream mode 1 lists only the codec, so neither FEC nor RED is found below and `protect` is
      // false. The label decides between 127 and 100.
      SetPayloads(
          desc,
          {{4, static_cast<uint8_t>(
                   track->track_label == kLargeCameraLabel ? 127 : 100)}});
    }
  }
  MiniSdpVideoTrack v;
  v.enable = 1;
  v.active = track->active;
  v.msid.assign(track->track_label.begin(), track->track_label.end());
  v.ltr = track->ltr;
  v.rcc = track->rcc;
  if (desc == nullptr) {
    v.trans_config = MakeTransConfig(3, true, false, 1, true);
    sdp->video_tracks.push_back(std::move(v));
    return;
  }
  v.ssrc = desc->ssrc;
  v.codec = GetKoltVideoCodecType(track->codec, track->scc);
  // -1 means not listed; if a kind is listed twice, the last position counts.
  int fec_pos = -1;
  int red_pos = -1;
  const int payloads = std::clamp(desc->payload_size, 0, kMaxPayloads);
  for (int i = 0; i < payloads; ++i) {
    const TrackDesc::Payload& p = desc->payloads[i];
    ZLOGI("video config, pt type=%d, value=%d", p.kind, p.payload_type);
    if (p.kind == 5)
      fec_pos = i;
    else if (p.kind == 4)
      v.pt = p.payload_type;
    else if (p.kind == 2)
      red_pos = i;
  }
  ZLOGI("video config, rs fec pos=%d, red pos=%d, bps=%u", fec_pos, red_pos,
        track->bitrate_bps);
  // FEC and RED are announced together or not at all: a description with only one of them sends
  // neither configuration.
  const bool protect = fec_pos >= 0 && red_pos >= 0;
  if (protect) {
    v.fec_alg = {2};
    // Type 2 here and type 1 for RED are the only types ParseSdpToStreamParam accepts.
    v.fec_config = MakeFecConfig(
        {2, desc->payloads[fec_pos].payload_type, v.ssrc, v.ssrc});
    v.red_config = MakeRedConfig({1, desc->payloads[red_pos].payload_type});
  }
  // The flags must match the configurations sent, because the parser ignores an FEC or RED
  // configuration whose flag is off.
  v.trans_config = MakeTransConfig(3, true, false, protect ? 1 : 0, protect);
  v.msid_info = MakeMsidInfo(
      {0, 0, static_cast<uint16_t>(track->bitrate_bps >> 10), 0, 0});
  sdp->video_tracks.push_back(std::move(v));
}

// Fills a publish request. Tracks without a description are left out altogether, so their labels
// are not announced.
void BuildPubParam(PubParam* out,
                   StreamParam* stream,
                   const std::string& cookie,
                   const RtpExtensionList& extensions,
                   const std::string& trace) {
  out->url = stream->url;
  out->stream_mode = static_cast<uint8_t>(stream->stream_mode);
  MiniSdpPreamble(&out->mini_sdp);
  const int audio = stream->UsedAudioTracks();
  const int video = stream->UsedVideoTracks();
  for (int i = 0; i < audio; ++i) {
    if (!stream->audio_tracks[i].descs.empty()) {
      RtcpAppAddAudioConfig(stream->stream_mode, &stream->audio_tracks[i],
                            &out->mini_sdp);
    }
  }
  for (int i = 0; i < video; ++i) {
    if (!stream->video_tracks[i].descs.empty()) {
      RtcpAppAddVideoConfig(stream->stream_mode, &stream->video_tracks[i],
                            &out->mini_sdp);
    }
  }
  out->session.cookie = cookie;
  // Nonzero, so WriteSessionBlock writes the item. BuildSubParam does not set the flag.
  out->session.flag = 1;
  out->session.head.present = 1;
  out->session.head.sdp_version = 1;
  out->session.head.attributes.text = {'2', '0'};
  out->session.head.caps = {0x80};
  StreamParam::PrintWithTitle(*stream, "Siganling build pub param",
                              trace.c_str());
  // The extensions go into the session's head only; the head inside the mini SDP stays without
  // them.
  AppendExtensions(extensions, &out->session.head.rtp_ext, "pub",
                   trace.c_str());
}

// Fills a subscribe request. Every track's label goes into `msids`, but only described tracks get
// an SDP entry, so a stream known by its labels alone can be subscribed to.
void BuildSubParam(SubParam* out,
                   StreamParam* stream,
                   const std::string& cookie,
                   const RtpExtensionList& extensions,
                   const std::string& trace) {
  out->url = stream->url;
  out->subscribe_flag = 0;
  const int audio = stream->UsedAudioTracks();
  const int video = stream->UsedVideoTracks();
  bool has_group = false;
  for (int i = 0; i < audio; ++i) {
    out->msids.push_back(stream->audio_tracks[i].track_label);
    has_group = has_group || !stream->audio_tracks[i].descs.empty();
  }
  for (int i = 0; i < video; ++i) {
    out->msids.push_back(stream->video_tracks[i].track_label);
    has_group = has_group || !stream->video_tracks[i].descs.empty();
  }
  // With no described track the mini SDP is left untouched, without even a head.
  if (has_group) {
    MiniSdpPreamble(&out->mini_sdp);
    for (int i = 0; i < audio; ++i) {
      if (!stream->audio_tracks[i].descs.empty()) {
        RtcpAppAddAudioConfig(stream->stream_mode, &stream->audio_tracks[i],
                              &out->mini_sdp);
      }
    }
    for (int i = 0; i < video; ++i) {
      if (!stream->video_tracks[i].descs.empty()) {
        RtcpAppAddVideoConfig(stream->stream_mode, &stream->video_tracks[i],
                              &out->mini_sdp);
      }
    }
  }
  StreamParam::PrintWithTitle(*stream, "Siganling build sub param",
                              trace.c_str());
  out->stream_mode = static_cast<uint8_t>(stream->stream_mode);
  out->session.cookie = cookie;
  // Copied before the extensions are added, so they end up only in the session's copy. The head is
  // the one set by MiniSdpPreamble if any track was described.
  out->session.head = out->mini_sdp.head;
  AppendExtensions(extensions, &out->session.head.rtp_ext, "sub",
                   trace.c_str());
}

void BuildPubUpdParam(PubUpdParam* out,
                      StreamPubUpdateMsg* msg,
                      const std::string& trace) {
  BuildUpdParam(out, &msg->stream, msg->updates, /*subscribe=*/false, trace);
}

void BuildSubUpdParam(SubUpdParam* out,
                      StreamSubUpdateMsg* msg,
                      const std::string& trace) {
  BuildUpdParam(out, &msg->stream, msg->updates, /*subscribe=*/true, trace);
}

// Appends the usable tracks of an SDP to the stream, behind those it already has; the counts are
// not reset. Disabled and inactive tracks are skipped, so a track's index in the stream can differ
// from its index in the SDP.
void ParseSdpToStreamParam(const MiniSdp& sdp,
                           StreamParam* stream,
                           const std::string& trace) {
  const char* tag = trace.c_str();
  // In stream mode 0 with SDP version 0 or 1 the payload type alone tells codec, rate and
  // channels; in all other cases the codec configuration does.
  const bool by_codec = stream->stream_mode != 0 || sdp.head.sdp_version > 1;
  // Limits how many entries are looked at, skipped ones included. The check inside the loop
  // separately guards the slots, since the stream may already hold tracks.
  const size_t audio = std::min<size_t>(sdp.audio_tracks.size(), kMaxTracks);
  for (size_t i = 0; i < audio; ++i) {
    const MiniSdpAudioTrack& a = sdp.audio_tracks[i];
    const std::string label(a.msid.begin(), a.msid.end());
    if (a.enable == 0 || a.active == 0) {
      ZLOGI_T(tag, "skip audio track lable=%s, enable=%d, active=%d",
              label.c_str(), a.enable, a.active);
      continue;
    }
    // The count is also the index of the next slot, so a negative or full one ends the loop before
    // the array is touched.
    if (stream->audio_track_count < 0 ||
        stream->audio_track_count >= kMaxTracks) {
      break;
    }
    AudioTrackParam& t = stream->audio_tracks[stream->audio_track_count++];
    // A configuration the slot cannot hold is dropped whole: a length with
    // no bytes behind it would send readers past the slot.
    if (a.aac_config.size() <= static_cast<size_t>(kMaxAacConfig)) {
      t.aac_config_len = static_cast<int32_t>(a.aac_config.size());
      if (!a.aac_config.empty())
        std::memcpy(t.aac_config, a.aac_config.data(), a.aac_config.size());
    } else {
      t.aac_config_len = 0;
      ZLOGE_T(tag, "aac config too long, len=%zu, track=%s",
              a.aac_config.size(), label.c_str());
    }
    t.track_label = label;
    TrackDesc desc(a.ssrc);
    // The codec's payload goes first, and RED follows only if its configuration can be read and
    // has type 1.
    desc.payloads[desc.payload_size++] = {3, a.pt};
    RedConfig red;
    if (ReadRedConfig(a.red_config, &red) && red.type == 1)
      desc.payloads[desc.payload_size++] = {2, red.pt};
    t.descs.push_back(desc);
    if (by_codec) {
      AudioCodecConfig codec;
      ReadAudioCodecConfig(a.codec_config, &codec);
      // An empty configuration counts as codec 0, which GetNetsdkAudioCodecType logs and maps to
      // 0.
      const uint8_t codec_byte = a.codec_config.empty() ? 0 : a.codec_config[0];
      t.codec = GetNetsdkAudioCodecType(codec_byte);
      t.sample_rate = static_cast<int32_t>(codec.sample_rate);
      t.channels = codec.channels;
      if (codec_byte == 1) {
        AacConfig aac;
        // For AAC the stream's own configuration takes precedence over the rate and channels read
        // above. It is parsed from the message's bytes, not from the slot, so one too long to be
        // stored still supplies them.
        if (ParseAacConfig(a.aac_config.data(), a.aac_config.size(), &aac)) {
          t.profile_ = aac.type;
          t.sample_rate = aac.sample_rate;
          t.channels = aac.channels;
        } else {
          // Without a readable AAC configuration the announced values stand, and zeros become one
          // channel and 48000 Hz.
          t.channels = codec.channels != 0 ? codec.channels : 1;
          t.sample_rate = codec.sample_rate != 0
                              ? static_cast<int32_t>(codec.sample_rate)
                              : 48000;
          t.profile_ = 1;
        }
      }
    } else {
      AudioCodecFromPayloadType(a.pt, &t);
    }
    BitrateConfig bitrate;
    // Without rate information the slot keeps the bitrate it had.
    if (ReadBitrateConfig(a.bitrate, &bitrate)) {
      t.bitrate_bps = static_cast<uint32_t>(bitrate.max) * 1024;
    } else {
      ZLOGW_T(tag, "audio has no rateinfo, track=%s, ssrc=%u", label.c_str(),
              a.ssrc);
    }
  }

  const size_t video = std::min<size_t>(sdp.video_tracks.size(), kMaxTracks);
  for (size_t i = 0; i < video; ++i) {
    const MiniSdpVideoTrack& v = sdp.video_tracks[i];
    const std::string label(v.msid.begin(), v.msid.end());
    if (v.enable == 0 || v.active == 0) {
      ZLOGI_T(tag, "skip video track lable=%s, enable=%d, active=%d",
              label.c_str(), v.enable, v.active);
      continue;
    }
    if (stream->video_track_count < 0 ||
        stream->video_track_count >= kMaxTracks) {
      break;
    }
    VideoTrackParam& t = stream->video_tracks[stream->video_track_count++];
    uint8_t scc = 0;
    t.codec = GetNetsdkVideoCodecType(v.codec, &scc);
    t.scc = scc;
    t.track_label = label;
    t.ltr = v.ltr;
    t.rcc = v.rcc;
    TrackDesc desc(v.ssrc);
    desc.payloads[desc.payload_size++] = {4, v.pt};
    const TransConfig trans = ReadTransConfig(v.trans_config);
    FecConfig fec;
    // FEC needs three things: the flag in the transport configuration, a readable configuration
    // and type 2. RED below follows the same rule with type 1, so a description ends up with one
    // to three payloads.
    if (trans.fec && ReadFecConfig(v.fec_config, &fec) && fec.type == 2)
      desc.payloads[desc.payload_size++] = {5, fec.pt};
    RedConfig red;
    if (trans.red && ReadRedConfig(v.red_config, &red) && red.type == 1) {
      desc.payloads[desc.payload_size++] = {2, red.pt};
      ZLOGI_T(tag, "video red, pt=%u", red.pt);
    }
    t.descs.push_back(desc);
    // Parameter sets are replaced together with their lengths, and only when the SDP carries them;
    // an empty one leaves the slot's value and length as they were.
    if (!v.pps.empty()) {
      t.pps = v.pps;
      t.pps_len_ = static_cast<int32_t>(v.pps.size());
    }
    if (!v.sps.empty()) {
      t.sps = v.sps;
      t.sps_len = static_cast<int32_t>(v.sps.size());
    }
    if (!v.vps.empty()) {
      t.vps_ = v.vps;
      t.vps_len_ = static_cast<int32_t>(v.vps.size());
    }
    MsidInfo info;
    if (ReadMsidInfo(v.msid_info, &info)) {
      ZLOGI_T(tag,
              "video track, msid info: priority=%u, type=%u, "
              "max_rate=%u, min_rate=%u, avg_rate=%u",
              info.priority, info.type, info.max, info.min, info.avg);
      // Undoes the shift by 10 bits in RtcpAppAddVideoConfig: 1000000 bit/s is sent as 976 and a
      // received 976 becomes 999424.
      t.bitrate_bps = static_cast<uint32_t>(info.max) * 1024;
    }
  }
  StreamParam::PrintWithTitle(*stream, "Siganling build stream param with sdp",
                              tag);
}

}  // namespace kolt
}  // namespace zephnet
