/*
 * Converts one negotiated stream into two parallel results: the fixed-layout records the engine
 * takes and the QosTrack entries the object keeps. Both public generators run the same Generate
 * template, which walks the audio tracks and then the video tracks, builds a QosTrack from each,
 * and passes it to the send or receive record maker. The maker also writes the chosen media
 * payload type back into the track, so a track is stored only after its record is made. Tracks
 * without an SSRC description leave a zeroed record and no track, so the two lists can differ in
 * length.
 */
#include "netsdk/qos/zephrtc_qos/zephrtc_qos_profile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "netsdk/common/logger.h"

namespace zephnet {

namespace {

// FillExtensions gets a bare pointer and can't see the array's length, so this must not exceed the
// extension slots of either stream record.
constexpr int kMaxExtensions = 8;

// Copies `text` into a fixed field, cut to leave the terminating zero.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text, size_t max_chars) {
  // The smallest of three limits wins: the text, the caller's own cap and the room left for the
  // zero. Longer text is cut without an error.
  const size_t n = std::min({text.size(), max_chars, N - 1});
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

void FillExtensions(rqse_rtp_ext* out, const RtpExtensionUriList& list) {
  // Entries past the limit are dropped. Slots that aren't filled keep the zeros of the caller's
  // memset, so their `used` stays false.
  const size_t n = std::min<size_t>(list.size(), kMaxExtensions);
  for (size_t k = 0; k < n; ++k) {
    CopyField(out[k].url, list[k].uri, 127);
    out[k].ext_id = list[k].id;
    out[k].used = true;
  }
}

// Stream id 7 gives "stream7". The buffer holds 15 characters and the zero, so ids of up to nine
// characters fit whole.
void Cname(char (&field)[64], int32_t stream_id) {
  char text[16];
  std::snprintf(text, sizeof(text), "stream%d", stream_id);
  CopyField(field, text, 15);
}

// Clamps the stated count to the array, so that callers can loop to `count` without further
// checks; a negative size gives 0. The pointer leads into `t` itself and is good only as long as
// that track is.
const TrackDesc::Payload* Payloads(const QosTrack& t, int* count) {
  *count = std::clamp(t.desc.payload_size, 0, kMaxPayloads);
  return t.desc.payloads;
}

// A template because the audio and video parameters share these member names. The caller sets the
// type and the fields of its own medium afterwards.
template <typename Track>
void CommonTrack(const Track& track,
                 const std::string& url,
                 int32_t stream_id,
                 bool is_pub,
                 QosTrack* out) {
  // Only the first description is used. Without one, `desc` and `ssrc` keep the defaults of
  // QosTrack.
  if (!track.descs.empty()) {
    out->desc = track.descs[0];
    out->ssrc = out->desc.ssrc;
  }
  out->url = url;
  out->is_pub = is_pub;
  out->stream_id = stream_id;
  out->msid = track.track_label;
  out->codec = track.codec;
  out->bitrate = track.bitrate_bps;
}

// Media (3, 4), RED (2) and FEC (5) pairs into a stream record; a later
// pair overrides an earlier one.
template <typename Record>
void ApplyPayloadPairs(const TrackDesc::Payload* p,
                       int n,
                       QosTrack* t,
                       Record* r) {
  // With the pairs (3, 111), (2, 127), (4, 96), pt is first 111 and ends as 96, and red_pt is 127.
  // Unknown kinds are passed over.
  for (int i = 0; i < n; ++i) {
    switch (p[i].kind) {
      case 3:
      case 4:
        r->pt = p[i].payload_type;
        // Kept on the track as well, so that it agrees with the record's pt.
        t->media_pt = p[i].payload_type;
        break;
      case 2:
        r->red_pt = p[i].payload_type;
        break;
      case 5:
        // Set only along with a FEC payload type; without such a pair both fields keep the zeros
        // of the memset.
        r->fec_type = 2;
        r->fec_pt = p[i].payload_type;
        break;
      default:
        break;
    }
  }
}

}  // namespace

std::string BaseUrl(const std::string& url) {
  // Without a '?', find returns npos and substr gives back the whole url; "a/b?c=1" becomes "a/b".
  return url.substr(0, url.find('?'));
}

QosTrack GetQosTrack(const AudioTrackParam& track,
                     const std::string& url,
                     int32_t stream_id,
                     bool is_pub) {
  QosTrack t;
  CommonTrack(track, url, stream_id, is_pub, &t);
  t.type = kTrackAudio;
  t.sample_rate = static_cast<uint32_t>(track.sample_rate);
  t.audio_extra = track.profile_;
  t.channels = static_cast<uint32_t>(track.channels);
  return t;
}

QosTrack GetQosVideoTrack(const VideoTrackParam& track,
                          const std::string& url,
                          int32_t stream_id,
                          bool is_pub) {
  QosTrack t;
  CommonTrack(track, url, stream_id, is_pub, &t);
  t.type = kTrackVideo;
  t.width = static_cast<uint32_t>(track.width);
  t.height = static_cast<uint32_t>(track.height);
  t.fps = static_cast<uint32_t>(track.fps);
  // Reduced to 0 or 1 here, while scc and rcc keep their values and become flags only in the
  // records.
  t.ltr = track.ltr != 0 ? 1 : 0;
  t.scc = track.scc;
  t.rcc = track.rcc;
  return t;
}

// Changes its argument: the media payload type found among the pairs is stored in `t`, so the
// caller must copy the track after this call, not before.
rqse_pub_stream GetQosPubProfile(QosTrack* t,
                                 const RtpExtensionUriList& extensions) {
  rqse_pub_stream r;
  // Whatever isn't assigned below, such as the payload types of absent pairs and the unused
  // extension slots, reaches the engine as 0.
  std::memset(&r, 0, sizeof(r));
  r.ssrc = t->desc.ssrc;
  r.is_audio = t->type == kTrackAudio;
  CopyField(r.msid, t->msid, 127);
  Cname(r.cname, t->stream_id);
  CopyField(r.codec, CodecTypeName(t->codec), 15);
  int n;
  const TrackDesc::Payload* p = Payloads(*t, &n);
  for (int i = 0; i < n; ++i) {
    if (p[i].kind == 3) {
      r.pt = p[i].payload_type;
      t->media_pt = p[i].payload_type;
    } else if (p[i].kind == 2) {
      r.red_pt = p[i].payload_type;
    }
  }
  r.def_bw = t->bitrate;
  r.spl_rt = t->sample_rate;
  r.chn_cnt = static_cast<uint8_t>(t->channels);
  // The record holds these in 16 bits, so values up to 65535 carry over unchanged.
  r.W = static_cast<uint16_t>(t->width);
  r.H = static_cast<uint16_t>(t->height);
  r.fps = static_cast<uint16_t>(t->fps);
  r.ltr = t->ltr != 0;
  r.scc = t->scc != 0;
  r.rcc = t->rcc != 0;
  r.min_bw = t->min_bitrate;
  // The second pass decides: a later pair overrides an earlier one.
  ApplyPayloadPairs(p, n, t, &r);
  FillExtensions(r.extensions, extensions);
  if (!r.is_audio)
    ZLOGI("pub video ltr=%d", r.ltr ? 1 : 0);
  return r;
}

// The receive counterpart: it fills in no bitrate, picture size or frame rate, and it too stores
// the media payload type in `t`.
rqse_sub_stream GetQosSubProfile(QosTrack* t,
                                 const RtpExtensionUriList& extensions) {
  rqse_sub_stream r;
  std::memset(&r, 0, sizeof(r));
  r.ssrc = t->desc.ssrc;
  r.is_audio = t->type == kTrackAudio;
  CopyField(r.msid, t->msid, 127);
  Cname(r.cname, t->stream_id);
  CopyField(r.codec, CodecTypeName(t->codec), 15);
  // A default that must be set before ApplyPayloadPairs runs: a negotiated RED pair then replaces
  // it, while in the other order the default would overwrite the negotiated value.
  r.red_pt = r.is_audio ? 127 : 98;
  r.spl_rt = t->sample_rate;
  r.chn_cnt = static_cast<uint8_t>(t->channels);
  r.ltr = t->ltr != 0;
  r.scc = t->scc != 0;
  r.rcc = t->rcc != 0;
  int n;
  const TrackDesc::Payload* p = Payloads(*t, &n);
  ApplyPayloadPairs(p, n, t, &r);
  FillExtensions(r.extensions, extensions);
  return r;
}

namespace {

template <typename Profile, typename Record, typename MakeRecord>
Profile Generate(const StreamParam& stream,
                 const std::string& stream_name,
                 bool is_pub,
                 const RtpExtensionUriList& audio_extensions,
                 const RtpExtensionUriList& video_extensions,
                 MakeRecord make_record) {
  Profile out;
  StreamParam::PrintWithTitle(
      stream, is_pub ? "Qos gen pub profile" : "Qos gen sub profile",
      stream_name.c_str());
  // Widened to 64 bits before adding, so that two large counts can't overflow.
  const int64_t stated =
      int64_t{stream.audio_track_count} + stream.video_track_count;
  // The arrays hold eight tracks of each kind: counts past them (or below
  // zero) would read outside the stream parameter.
  const int audio = stream.UsedAudioTracks();
  const int video = stream.UsedVideoTracks();
  if (stated <= 0 || audio + video <= 0) {
    ZLOGE_T(stream_name.c_str(), "invalid stream count=%lld",
            static_cast<long long>(stated));
    // The profile is still empty here, with no records and no tracks.
    return out;
  }
  if (stated != audio + video) {
    ZLOGW_T(stream_name.c_str(),
            "stream count=%lld beyond the track arrays, using %d",
            static_cast<long long>(stated), audio + video);
  }
  // One record per used track, sized up front so each can be written by index. With two audio
  // tracks and one video track, the video record is records[2], even if an audio track is skipped.
  out.records.resize(static_cast<size_t>(audio + video));
  // Clears the slots in advance, because a skipped track never gets to make_record and its record
  // is still part of the result.
  for (Record& r : out.records)
    std::memset(&r, 0, sizeof(r));
  for (int i = 0; i < audio; ++i) {
    const AudioTrackParam& a = stream.audio_tracks[i];
    if (a.descs.empty()) {
      ZLOGE_T(stream_name.c_str(),
              is_pub ? "audio send track, empty ssrc, i=%d, msid=%s"
                     : "audio receive track, empty ssrc, i=%d, msid=%s",
              i, a.track_label.c_str());
      continue;
    }
    QosTrack t = GetQosTrack(a, stream.url, stream.stream_id, is_pub);
    out.records[static_cast<size_t>(i)] = make_record(&t, audio_extensions);
    if (is_pub) {
      ZLOGI_T(stream_name.c_str(),
              "qos pub audio, ssrc=%u, msid=%s, codec_name=%s, bps=%u, "
              "sample rate=%u, channels=%u, ext size=%zu",
              t.ssrc, t.msid.c_str(), CodecTypeName(t.codec), t.bitrate,
              t.sample_rate, t.channels, audio_extensions.size());
    } else {
      ZLOGI_T(stream_name.c_str(),
              "qos sub audio, ssrc=%u, msid=%s, codecname=%s, sample rate=%u, "
              "channels=%u, ext size=%zu",
              t.ssrc, t.msid.c_str(), CodecTypeName(t.codec), t.sample_rate,
              t.channels, audio_extensions.size());
    }
    // Comes after make_record so that the copy includes media_pt. Since skipped tracks add
    // nothing, an index into `tracks` can't be used for `records`.
    out.tracks.push_back(t);
  }
  for (int j = 0; j < video; ++j) {
    const VideoTrackParam& v = stream.video_tracks[j];
    if (v.descs.empty()) {
      ZLOGE_T(stream_name.c_str(),
              is_pub ? "video send track, empty ssrc, j=%d, msid=%s"
                     : "video receive track, empty ssrc, j=%d, msid=%s",
              j, v.track_label.c_str());
      continue;
    }
    QosTrack t = GetQosVideoTrack(v, stream.url, stream.stream_id, is_pub);
    // Video records follow all the audio slots, including those of skipped audio tracks.
    out.records[static_cast<size_t>(audio + j)] =
        make_record(&t, video_extensions);
    if (is_pub) {
      ZLOGI_T(stream_name.c_str(),
              "qos pub video, ssrc=%u, msid=%s, codec_name=%s, w=%u, h=%u, "
              "fps=%u, bps=%u, ext size=%zu, ltr=%d, scc=%d, rcc=%d",
              t.ssrc, t.msid.c_str(), CodecTypeName(t.codec), t.width, t.height,
              t.fps, t.bitrate, video_extensions.size(), t.ltr, t.scc, t.rcc);
    } else {
      ZLOGI_T(stream_name.c_str(),
              "qos sub video, ssrc=%u, msid=%s, codec_name=%s, ext size=%zu, "
              "ltr=%d, scc=%d, rcc=%d",
              t.ssrc, t.msid.c_str(), CodecTypeName(t.codec),
              video_extensions.size(), t.ltr, t.scc, t.rcc);
    }
    out.tracks.push_back(t);
  }
  return out;
}

}  // namespace

PubProfile GenerateQosPubProfile(const StreamParam& stream,
                                 const std::string& stream_name,
                                 const RtpExtensionUriList& audio_extensions,
                                 const RtpExtensionUriList& video_extensions) {
  // The record type, the `true` and the record maker must all name the same direction: the flag
  // also goes into each track as is_pub and picks the log texts.
  return Generate<PubProfile, rqse_pub_stream>(
      stream, stream_name, true, audio_extensions, video_extensions,
      GetQosPubProfile);
}

SubProfile GenerateQosSubProfile(const StreamParam& stream,
                                 const std::string& stream_name,
                                 const RtpExtensionUriList& audio_extensions,
                                 const RtpExtensionUriList& video_extensions) {
  return Generate<SubProfile, rqse_sub_stream>(
      stream, stream_name, false, audio_extensions, video_extensions,
      GetQosSubProfile);
}

}  // namespace zephnet
