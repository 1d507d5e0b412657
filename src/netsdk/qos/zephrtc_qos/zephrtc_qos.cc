#include "netsdk/qos/zephrtc_qos/zephrtc_qos.h"

#include <vector>

#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/qos/zephrtc_qos/zephrtc_qos_config.h"

namespace zephnet {

namespace {

// The update results carry no extension lists: their tracks keep none.
const RtpExtensionUriList& AudioExts(const StreamMsgBase& msg) {
  static const RtpExtensionUriList kNone;
  if (auto* r = dynamic_cast<const SignalingStreamResult*>(&msg))
    return r->audio_exts;
  if (auto* r = dynamic_cast<const StreamRequestMsg*>(&msg))
    return r->audio_exts;
  return kNone;
}
const RtpExtensionUriList& VideoExts(const StreamMsgBase& msg) {
  static const RtpExtensionUriList kNone;
  if (auto* r = dynamic_cast<const SignalingStreamResult*>(&msg))
    return r->video_exts;
  if (auto* r = dynamic_cast<const StreamRequestMsg*>(&msg))
    return r->video_exts;
  return kNone;
}

// The engine needs only the SSRC and the kind to delete a stream.
rqse_pub_stream PubKey(const QosTrack& t) {
  rqse_pub_stream r{};
  r.ssrc = t.ssrc;
  r.is_audio = t.type == kTrackAudio;
  return r;
}
rqse_sub_stream SubKey(const QosTrack& t) {
  rqse_sub_stream r{};
  r.ssrc = t.ssrc;
  r.is_audio = t.type == kTrackAudio;
  return r;
}

}  // namespace

ZephrtcQos::ZephrtcQos(const std::map<std::string, std::string>& config_map,
                       int32_t owner_value,
                       const RqseApi& api)
    : api_(api), owner_value_(owner_value) {
  ZLOGD("create zephrtcQos");
  rqse_gray_switch switches;
  rqse_gray_config gray = DefaultRqseGrayConfig();
  ParseGrayConfig(config_map, &switches, &gray);
  handle_ = api_.create();
  last_stats_time_ms_ = 0;
  api_.update_gray_config(handle_, reinterpret_cast<const uint8_t*>(&switches),
                          gray);
}

ZephrtcQos::~ZephrtcQos() {
  ZLOGI("start destroy zephrtcQos=%p, track size=%zu", static_cast<void*>(this),
        tracks_by_ssrc_.size());
  // First, so that no engine callback runs while the tables go.
  api_.destroy(handle_);
  handle_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& [ssrc, t] : tracks_by_ssrc_)
      delete t.audio_decoder;
    ZLOGI("finish destroy zephrtcQos=%p", static_cast<void*>(this));
  }
}

void ZephrtcQos::SetAudioDecoderFactory(QosAudioDecoderFactory* factory) {
  decoder_factory_ = factory;
}

void ZephrtcQos::SetMediaReadMode(bool audio_read, bool video_read) {
  ZLOGI("audio_read=%d video_read=%d", audio_read, video_read);
  audio_read_ = audio_read;
  video_read_ = video_read;
}

std::map<uint32_t, QosTrack> ZephrtcQos::TracksBySsrc() {
  std::lock_guard<std::mutex> lock(lock_);
  return tracks_by_ssrc_;
}

std::map<ZephrtcQos::TrackId, QosTrack> ZephrtcQos::TracksById() {
  std::lock_guard<std::mutex> lock(lock_);
  return tracks_by_id_;
}

void ZephrtcQos::MakeDecoders(SubProfile* profile) {
  for (QosTrack& t : profile->tracks) {
    if (t.type != kTrackAudio)
      continue;
    if (!decoder_factory_) {
      ZLOGE("audio decoder factory is null");
      continue;
    }
    // The extra field is the audio parameter's word after the sample rate.
    int32_t extra = 0;
    t.audio_decoder =
        decoder_factory_->Create(t.codec, t.sample_rate, t.channels, extra);
    if (!t.audio_decoder)
      ZLOGE("audio decoder create failed");
  }
}

void ZephrtcQos::AddSendStream(const StreamMsgBase& msg,
                               const std::string& stream_name) {
  StreamParam::PrintWithTitle(msg.stream, "Qos send stream",
                              stream_name.c_str());
  PubProfile p = GenerateQosPubProfile(msg.stream, stream_name, AudioExts(msg),
                                       VideoExts(msg));
  if (p.records.empty() || p.tracks.empty()) {
    ZLOGE_T(stream_name.c_str(), "add send stream fail for null profile");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const QosTrack& t : p.tracks) {
      tracks_by_ssrc_.emplace(t.ssrc, t);
      tracks_by_id_.emplace(TrackId{t.stream_id, t.msid}, t);
    }
  }
  api_.update_pub_streams(handle_, p.records.data(),
                          static_cast<int16_t>(p.records.size()), 1);
}

void ZephrtcQos::AddReceiveStream(const StreamMsgBase& msg,
                                  const std::string& stream_name) {
  StreamParam::PrintWithTitle(msg.stream, "Qos receive stream",
                              stream_name.c_str());
  SubProfile p = GenerateQosSubProfile(msg.stream, stream_name, AudioExts(msg),
                                       VideoExts(msg));
  if (p.records.empty() || p.tracks.empty()) {
    ZLOGE_T(stream_name.c_str(), "add receive stream fail for null profile");
    return;
  }
  MakeDecoders(&p);
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (QosTrack& t : p.tracks) {
      const bool added = tracks_by_ssrc_.emplace(t.ssrc, t).second;
      if (added) {
        tracks_by_id_.emplace(TrackId{t.stream_id, t.msid}, t);
      } else {
        // The stored track keeps its own decoder; the new one would be
        // owned by nobody.
        delete t.audio_decoder;
        t.audio_decoder = nullptr;
      }
    }
  }
  api_.update_sub_streams(handle_, p.records.data(),
                          static_cast<int16_t>(p.records.size()), 1);
}

void ZephrtcQos::RemoveTrack(uint32_t ssrc, const TrackId& id) {
  std::lock_guard<std::mutex> lock(lock_);
  tracks_by_id_.erase(id);
  tracks_by_ssrc_.erase(ssrc);
}

void ZephrtcQos::UpdateReceiveStream(const StreamMsgBase& msg,
                                     const std::string& stream_name) {
  StreamParam::PrintWithTitle(msg.stream, "Qos update receive stream",
                              stream_name.c_str());
  const RtpExtensionUriList& aexts = AudioExts(msg);
  const RtpExtensionUriList& vexts = VideoExts(msg);
  SubProfile p = GenerateQosSubProfile(msg.stream, stream_name, aexts, vexts);
  if (p.records.empty() || p.tracks.empty()) {
    ZLOGW_T(stream_name.c_str(), "update receive stream for null profile");
    return;
  }
  MakeDecoders(&p);
  const std::string base = BaseUrl(msg.stream.url);
  auto listed = [&p](uint32_t ssrc) {
    for (const QosTrack& t : p.tracks) {
      if (t.ssrc == ssrc)
        return true;
    }
    return false;
  };
  // Reads on the plugin thread need no lock; changes take it.
  std::vector<QosTrack> gone;
  for (auto& [ssrc, t] : tracks_by_ssrc_) {
    if (!t.is_pub && BaseUrl(t.url) == base && !listed(ssrc))
      gone.push_back(t);
  }
  for (QosTrack& t : gone) {
    rqse_sub_stream r =
        GetQosSubProfile(&t, t.type == kTrackAudio ? aexts : vexts);
    api_.update_sub_streams(handle_, &r, 1, 2);
    delete t.audio_decoder;
    ZLOGI_T(stream_name.c_str(), "resub delete track, ssrc=%u msid=%s url=%s",
            t.ssrc, t.msid.c_str(), t.url.c_str());
    rtp_cache_.Drop(t.ssrc);
    RemoveTrack(t.ssrc, TrackId{t.stream_id, t.msid});
  }
  for (QosTrack& t : p.tracks) {
    if (tracks_by_ssrc_.count(t.ssrc)) {
      ZLOGI_T(stream_name.c_str(), "resub saved track, ssrc=%u msid=%s url=%s",
              t.ssrc, t.msid.c_str(), t.url.c_str());
      delete t.audio_decoder;
      continue;
    }
    rqse_sub_stream r =
        GetQosSubProfile(&t, t.type == kTrackAudio ? aexts : vexts);
    ZLOGI_T(stream_name.c_str(), "resub add track, ssrc=%u msid=%s url=%s",
            t.ssrc, t.msid.c_str(), t.url.c_str());
    {
      std::lock_guard<std::mutex> lock(lock_);
      tracks_by_ssrc_.emplace(t.ssrc, t);
      tracks_by_id_.emplace(TrackId{t.stream_id, t.msid}, t);
    }
    api_.update_sub_streams(handle_, &r, 1, 1);
  }
  ZLOGI_T(stream_name.c_str(), "update receive stream for good");
}

void ZephrtcQos::UpdateSendStream(const StreamMsgBase& msg,
                                  const std::string& stream_name) {
  StreamParam::PrintWithTitle(msg.stream, "Qos update send stream",
                              stream_name.c_str());
  const RtpExtensionUriList& aexts = AudioExts(msg);
  const RtpExtensionUriList& vexts = VideoExts(msg);
  PubProfile p = GenerateQosPubProfile(msg.stream, stream_name, aexts, vexts);
  if (p.records.empty() || p.tracks.empty()) {
    ZLOGW_T(stream_name.c_str(), "update send stream for null profile");
    return;
  }
  const std::string base = BaseUrl(msg.stream.url);
  auto listed = [&p](uint32_t ssrc) {
    for (const QosTrack& t : p.tracks) {
      if (t.ssrc == ssrc)
        return true;
    }
    return false;
  };
  for (auto& [ssrc, stored] : tracks_by_ssrc_) {
    if (BaseUrl(stored.url) != base || listed(ssrc) || !stored.pub_active)
      continue;
    QosTrack t = stored;
    rqse_pub_stream r =
        GetQosPubProfile(&t, t.type == kTrackAudio ? aexts : vexts);
    api_.update_pub_streams(handle_, &r, 1, 3);
    ZLOGI_T(stream_name.c_str(),
            "repub unactive track, ssrc=%u msid=%s save_sample_count=%u "
            "url=%s",
            t.ssrc, t.msid.c_str(), t.last_audio_ts, t.url.c_str());
    std::lock_guard<std::mutex> lock(lock_);
    stored.pub_active = false;
    stored.ts_offset = stored.last_audio_ts;
    auto by_id = tracks_by_id_.find(TrackId{t.stream_id, t.msid});
    if (by_id != tracks_by_id_.end()) {
      by_id->second.pub_active = false;
      by_id->second.ts_offset = stored.last_audio_ts;
    }
  }
  for (QosTrack& t : p.tracks) {
    rqse_pub_stream r =
        GetQosPubProfile(&t, t.type == kTrackAudio ? aexts : vexts);
    auto stored = tracks_by_ssrc_.find(t.ssrc);
    const TrackId id{t.stream_id, t.msid};
    if (stored != tracks_by_ssrc_.end() && stored->second.pub_active) {
      ZLOGI_T(stream_name.c_str(),
              "repub update track, ssrc=%u msid=%s sample_count=%d", t.ssrc,
              t.msid.c_str(), static_cast<int>(stored->second.ts_offset));
      api_.update_pub_streams(handle_, &r, 1, 5);
      std::lock_guard<std::mutex> lock(lock_);
      auto refresh = [&t](QosTrack* s) {
        ZLOGI("track update protocol, ssrc=%u, msid=%s, sample_count=%u",
              s->ssrc, s->msid.c_str(), s->ts_offset);
        QosTrack fresh = t;
        fresh.ts_offset = s->ts_offset;
        fresh.last_audio_ts = s->last_audio_ts;
        fresh.last_rtp_ts = s->last_rtp_ts;
        fresh.last_rtp_sn = s->last_rtp_sn;
        for (int i = 0; i < 9; ++i)
          fresh.counters[i] = s->counters[i];
        *s = fresh;
      };
      refresh(&stored->second);
      auto by_id = tracks_by_id_.find(id);
      if (by_id != tracks_by_id_.end())
        refresh(&by_id->second);
      continue;
    }
    const bool resume = stored != tracks_by_ssrc_.end();
    api_.update_pub_streams(handle_, &r, 1, resume ? 4 : 1);
    ZLOGI_T(stream_name.c_str(), "repub %s track, ssrc=%u msid=%s url=%s",
            resume ? "resume" : "add", t.ssrc, t.msid.c_str(), t.url.c_str());
    std::lock_guard<std::mutex> lock(lock_);
    if (!resume) {
      tracks_by_ssrc_.emplace(t.ssrc, t);
      tracks_by_id_.emplace(id, t);
    } else {
      stored->second.pub_active = true;
      auto by_id = tracks_by_id_.find(id);
      if (by_id != tracks_by_id_.end())
        by_id->second.pub_active = true;
    }
  }
  ZLOGI_T(stream_name.c_str(), "update send stream for good");
}

void ZephrtcQos::TellEngineRemoved(const QosTrack& t) {
  if (t.is_pub) {
    rqse_pub_stream r = PubKey(t);
    api_.update_pub_streams(handle_, &r, 1, 2);
  } else {
    rqse_sub_stream r = SubKey(t);
    api_.update_sub_streams(handle_, &r, 1, 2);
    delete t.audio_decoder;
  }
}

void ZephrtcQos::RemoveSendStream(const std::string& url,
                                  const std::string& stream_name) {
  ZLOGI_T(stream_name.c_str(), "remove send stream, url=%s", url.c_str());
  const std::string base = BaseUrl(url);
  std::vector<QosTrack> gone;
  for (auto& [ssrc, t] : tracks_by_ssrc_) {
    rtp_cache_.Drop(ssrc);
    if (t.is_pub && BaseUrl(t.url) == base)
      gone.push_back(t);
  }
  for (const QosTrack& t : gone) {
    ZLOGI_T(stream_name.c_str(),
            "remove send track, msid=%s, type=%d, ssrc=%u, pt=%d",
            t.msid.c_str(), t.type, t.ssrc, t.media_pt);
    TellEngineRemoved(t);
    RemoveTrack(t.ssrc, TrackId{t.stream_id, t.msid});
  }
}

void ZephrtcQos::RemoveReceiveStream(const std::string& url,
                                     const std::string& stream_name) {
  ZLOGI_T(stream_name.c_str(), "remove recv stream, url=%s", url.c_str());
  const std::string base = BaseUrl(url);
  std::vector<QosTrack> gone;
  for (auto& [ssrc, t] : tracks_by_ssrc_) {
    rtp_cache_.Drop(ssrc);
    if (!t.is_pub && BaseUrl(t.url) == base)
      gone.push_back(t);
  }
  for (const QosTrack& t : gone) {
    ZLOGI_T(stream_name.c_str(),
            "remove recv track, msid=%s, type=%d, ssrc=%u, pt=%d",
            t.msid.c_str(), t.type, t.ssrc, t.media_pt);
    RemoveTrack(t.ssrc, TrackId{t.stream_id, t.msid});
    TellEngineRemoved(t);
  }
}

void ZephrtcQos::Reset() {
  ZLOGI("reset zephrtcQos, handler=%p, ssrc size=%zu",
        static_cast<void*>(handle_), tracks_by_ssrc_.size());
  rtp_cache_.Clear();
  std::map<uint32_t, QosTrack> gone;
  {
    // Out of the tables before their decoders go.
    std::lock_guard<std::mutex> lock(lock_);
    gone.swap(tracks_by_ssrc_);
    tracks_by_id_.clear();
  }
  for (auto& [ssrc, t] : gone) {
    ZLOGI("remove ssrc=%u, stream id=%d, msid=%s, track type=%d, is pub=%d",
          ssrc, t.stream_id, t.msid.c_str(), t.type, t.is_pub);
    TellEngineRemoved(t);
  }
  last_stats_time_ms_ = 0;
}

}  // namespace zephnet
