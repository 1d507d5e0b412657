/*
 * Connects the SDK's stream messages and media packets to an engine reached through a table of C
 * functions, and turns the engine's callbacks into calls on one callback object. Stream messages
 * fill two track tables, one by SSRC and one by stream id and msid, before the engine hears of the
 * stream; cached RTP is replayed last. The tables hold separate copies of a track that share one
 * decoder pointer, so a decoder is freed once. lock_ guards table changes against the engine's
 * threads and is not held during engine calls. Process pulls decoded media, reports statistics and
 * ages the RTP cache.
 */
#include "netsdk/qos/zephrtc_qos/zephrtc_qos.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "netsdk/common/framework_utils.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/media_event.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/qos/time_cost.h"
#include "netsdk/qos/zephrtc_qos/production_call_factory.h"
#include "netsdk/qos/zephrtc_qos/zephrtc_qos_config.h"
#include "netsdk/signaling/qos_msg_param.h"

namespace zephnet {

namespace {

// Codec ids of the audio a track hands on: PCM pushed by Process, and the
// id the read mode's pull carries.
constexpr int32_t kPulledPcmCodec = 1007;
constexpr int32_t kReadPcmCodec = 1001;
// Process pushes 10 ms audio blocks as time passes; a late timer catches
// up by at most this many blocks, beyond which the backlog is dropped.
constexpr int64_t kAudioBlockMs = 10;
constexpr int kMaxAudioCatchUp = 8;

// The update results carry no extension lists: their tracks keep none.
const RtpExtensionUriList& AudioExts(const StreamMsgBase& msg) {
  // The static outlives its callers, but the other two returns refer into the message, so the
  // result must not be kept longer than the message itself.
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
  // Value-initialised, so the fields that are not set here do not reach the engine as stack
  // garbage. SubKey does the same for receive streams.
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

// Creates the engine handle, hands it the gray configuration and then registers the callbacks.
// Each callback gets `this` as its user data, so the object has to stay at its address until the
// destructor destroys the handle.
ZephrtcQos::ZephrtcQos(const std::map<std::string, std::string>& config_map,
                       int32_t owner_value,
                       const RqseApi& api)
    : api_(api), owner_value_(owner_value) {
  ZLOGD("create zephrtcQos");
  rqse_gray_switch switches;
  rqse_gray_config gray = DefaultRqseGrayConfig();
  ParseGrayConfig(config_map, &switches, &gray);
  // The real engine has no call without a factory; a fake engine needs none.
  if (api_.create == &rqse_create)
    InstallProductionCallFactory();
  handle_ = api_.create();
  last_stats_time_ms_ = 0;
  // The switches travel as raw bytes: the memory layout of the struct is what the engine receives,
  // so a field cannot be moved on this side alone.
  api_.update_gray_config(handle_, reinterpret_cast<const uint8_t*>(&switches),
                          gray);
  api_.set_audio_strategy_callback(handle_, &ZephrtcQos::AudioStrategyCallback,
                                   this);
  api_.set_video_status_strategy_callback(
      handle_, &ZephrtcQos::VideoStatusStrategyCallback, this);
  api_.set_video_event_strategy_callback(
      handle_, &ZephrtcQos::VideoEventStrategyCallback, this);
  api_.set_qos_event_callback(handle_, &ZephrtcQos::QosEventCallback, this);
  api_.set_notify_callback(handle_, &ZephrtcQos::NotifySendCallback, this);
  api_.set_send_rtp_callback(handle_, &ZephrtcQos::SendRtpCallback, this);
  api_.set_send_rtcp_callback(handle_, &ZephrtcQos::SendRtcpCallback, this);
  api_.set_audio_decode_callback(handle_, &ZephrtcQos::AudioDecodeCallback,
                                 this);
  api_.set_net_change_callback(handle_, &ZephrtcQos::NetChangeCallback, this);
}

ZephrtcQos::~ZephrtcQos() {
  ZLOGI("start destroy zephrtcQos=%p, track size=%zu", static_cast<void*>(this),
        tracks_by_ssrc_.size());
  // First, so that no engine callback runs while the tables go.
  api_.destroy(handle_);
  handle_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Walking the SSRC table is enough, because the entries by id hold the same decoder pointers
    // and a second walk would free them twice. Deleting a null pointer does nothing, so tracks
    // without a decoder need no check.
    for (auto& [ssrc, t] : tracks_by_ssrc_)
      delete t.audio_decoder;
    ZLOGI("finish destroy zephrtcQos=%p", static_cast<void*>(this));
  }
}

// The factory is borrowed and not deleted here. It has to be set before a receive stream with
// audio is added: decoders are made at that moment, and a track that got none is refused in
// AudioDecodeCallback.
void ZephrtcQos::SetAudioDecoderFactory(QosAudioDecoderFactory* factory) {
  decoder_factory_ = factory;
}

// Chooses who fetches decoded media. For a kind whose flag is true, Process leaves the frames in
// the engine and the consumer fetches them with GetAudioFrame or GetVideoFrame; for a false flag
// Process pushes them to the callback.
void ZephrtcQos::SetMediaReadMode(bool audio_read, bool video_read) {
  ZLOGI("audio_read=%d video_read=%d", audio_read, video_read);
  audio_read_ = audio_read;
  video_read_ = video_read;
}

// Returns a copy made under the lock, so the caller can walk it while the engine's threads go on.
// The decoder pointers inside still belong to the table and must not be deleted or kept.
std::map<uint32_t, QosTrack> ZephrtcQos::TracksBySsrc() {
  std::lock_guard<std::mutex> lock(lock_);
  return tracks_by_ssrc_;
}

std::map<ZephrtcQos::TrackId, QosTrack> ZephrtcQos::TracksById() {
  std::lock_guard<std::mutex> lock(lock_);
  return tracks_by_id_;
}

// Creates a decoder for the audio tracks of a profile that is not in the tables yet. A failed
// creation is logged and leaves the pointer null, and the track is still added. The caller owns
// the new decoders: it must store each track or delete its decoder.
void ZephrtcQos::MakeDecoders(SubProfile* profile) {
  for (QosTrack& t : profile->tracks) {
    if (t.type != kTrackAudio)
      continue;
    if (!decoder_factory_) {
      ZLOGE("audio decoder factory is null");
      continue;
    }
    t.audio_decoder = decoder_factory_->Create(t.codec, t.sample_rate,
                                               t.channels, t.audio_extra);
    if (!t.audio_decoder)
      ZLOGE("audio decoder create failed");
  }
}

// Builds a profile of engine records and tracks from the message, stores the tracks and then
// announces the records to the engine. An empty profile returns before anything has changed.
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
    // Stored before the engine is told, so that a callback for a new SSRC already finds its track.
    // emplace leaves an existing entry alone, so a repeated SSRC keeps its counters and
    // timestamps.
    std::lock_guard<std::mutex> lock(lock_);
    for (const QosTrack& t : p.tracks) {
      tracks_by_ssrc_.emplace(t.ssrc, t);
      tracks_by_id_.emplace(TrackId{t.stream_id, t.msid}, t);
    }
  }
  // The last argument is the operation. As used in this class, 1 adds, 2 deletes, 3 makes a send
  // track inactive, 4 resumes it and 5 updates an active one.
  api_.update_pub_streams(handle_, p.records.data(),
                          static_cast<int16_t>(p.records.size()), 1);
}

// Works like AddSendStream, with two more steps: decoders are made before the tracks are stored,
// and RTP that arrived ahead of the signaling is replayed at the end.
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
      // The SSRC table decides whether a track is new. The entry by id is made only together with
      // it, so both copies point to the same decoder.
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
  // lock_ has been released by now. The engine's callbacks take the same mutex, which is not
  // recursive, so an engine call under it could deadlock.
  api_.update_sub_streams(handle_, p.records.data(),
                          static_cast<int16_t>(p.records.size()), 1);
  // Has to come last: the replay looks the SSRC up in the table and hands packets to a stream the
  // engine must already know.
  ProcessCachedRtpPackets(stream_name);
}

// Copies the tracks so that callers can call the engine and erase table entries while they loop.
// The figures in a copy may be out of date at once, and writing to a copy does not change the
// table.
std::vector<QosTrack> ZephrtcQos::Snapshot() {
  // The engine's threads write a track's RTP figures under the lock, so
  // even the plugin thread copies tracks under it.
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<QosTrack> out;
  out.reserve(tracks_by_ssrc_.size());
  for (const auto& [ssrc, t] : tracks_by_ssrc_)
    out.push_back(t);
  return out;
}

// Takes the lock itself, so the caller must not hold it. The decoder is not freed here; that stays
// with the caller, which holds a copy of the track.
void ZephrtcQos::RemoveTrack(uint32_t ssrc, const TrackId& id) {
  std::lock_guard<std::mutex> lock(lock_);
  tracks_by_id_.erase(id);
  tracks_by_ssrc_.erase(ssrc);
}

// Treats the message as the full list of receive tracks under its base URL and applies the
// difference. With 10 and 11 stored and 11 and 12 listed, 10 is deleted, 11 stays as it is and 12
// is added. Tracks of other base URLs and send tracks are not touched.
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
  // Decoders are made for the whole list before it is known which tracks are new, so the branch
  // for stored tracks below has to delete its spare one.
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
  for (QosTrack& t : Snapshot()) {
    // The base URL limits the deletion to this stream; without that test, an update of one stream
    // would remove the tracks of the others.
    if (!t.is_pub && BaseUrl(t.url) == base && !listed(t.ssrc))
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
      // The stored track goes on with the decoder it has, and with it the decoding state. Nothing
      // else would own the one just made for this copy.
      delete t.audio_decoder;
      continue;
    }
    rqse_sub_stream r =
        GetQosSubProfile(&t, t.type == kTrackAudio ? aexts : vexts);
    ZLOGI_T(stream_name.c_str(), "resub add track, ssrc=%u msid=%s url=%s",
            t.ssrc, t.msid.c_str(), t.url.c_str());
    {
      // A scope of its own, so that the lock is gone before the engine call below.
      std::lock_guard<std::mutex> lock(lock_);
      tracks_by_ssrc_.emplace(t.ssrc, t);
      tracks_by_id_.emplace(TrackId{t.stream_id, t.msid}, t);
    }
    api_.update_sub_streams(handle_, &r, 1, 1);
  }
  ZLOGI_T(stream_name.c_str(), "update receive stream for good");
  ProcessCachedRtpPackets(stream_name);
}

// Applies a full list of send tracks under one base URL. Unlike receive tracks, missing ones are
// not deleted but made inactive, so that they can be resumed later. With 20 and 21 active and 21
// and 22 listed, 20 becomes inactive, 21 is updated and 22 is added; if a later message lists 20
// again, it is resumed.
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
  for (QosTrack& t : Snapshot()) {
    // An inactive track is skipped, so the engine is not told a second time and the saved offset
    // is not overwritten.
    if (!t.is_pub || BaseUrl(t.url) != base || listed(t.ssrc) || !t.pub_active)
      continue;
    rqse_pub_stream r =
        GetQosPubProfile(&t, t.type == kTrackAudio ? aexts : vexts);
    api_.update_pub_streams(handle_, &r, 1, 3);
    ZLOGI_T(stream_name.c_str(),
            "repub unactive track, ssrc=%u msid=%s save_sample_count=%u "
            "url=%s",
            t.ssrc, t.msid.c_str(), t.last_audio_ts, t.url.c_str());
    std::lock_guard<std::mutex> lock(lock_);
    // t is a snapshot copy, so the change has to be made on the stored entry, looked up again
    // under the lock.
    auto stored = tracks_by_ssrc_.find(t.ssrc);
    if (stored == tracks_by_ssrc_.end())
      continue;
    stored->second.pub_active = false;
    // SendAudio adds ts_offset to the timestamp of each packet. If the entry's last timestamp was
    // 48000, an encoder that starts over and delivers 960 after the resume is sent as 48960, so
    // the receiver sees time go on instead of jumping back.
    stored->second.ts_offset = stored->second.last_audio_ts;
    auto by_id = tracks_by_id_.find(TrackId{t.stream_id, t.msid});
    if (by_id != tracks_by_id_.end()) {
      by_id->second.pub_active = false;
      by_id->second.ts_offset = stored->second.last_audio_ts;
    }
  }
  for (QosTrack& t : p.tracks) {
    rqse_pub_stream r =
        GetQosPubProfile(&t, t.type == kTrackAudio ? aexts : vexts);
    auto stored = tracks_by_ssrc_.find(t.ssrc);
    const TrackId id{t.stream_id, t.msid};
    // Splits the listed tracks three ways: stored and active ones are updated here, and below a
    // stored inactive one is resumed and an unknown one is added.
    if (stored != tracks_by_ssrc_.end() && stored->second.pub_active) {
      ZLOGI_T(stream_name.c_str(),
              "repub update track, ssrc=%u msid=%s sample_count=%d", t.ssrc,
              t.msid.c_str(), static_cast<int>(stored->second.ts_offset));
      api_.update_pub_streams(handle_, &r, 1, 5);
      std::lock_guard<std::mutex> lock(lock_);
      // Takes the new description but carries over the running state. Without the offset and last
      // timestamps, audio time would lose its base; without the counters, the first-frame logs,
      // which fire on a zero counter, would appear again in mid-stream. It runs on both tables,
      // since each holds its own copy.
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
    // Active tracks have left the loop by now, so a stored one here is inactive.
    const bool resume = stored != tracks_by_ssrc_.end();
    api_.update_pub_streams(handle_, &r, 1, resume ? 4 : 1);
    ZLOGI_T(stream_name.c_str(), "repub %s track, ssrc=%u msid=%s url=%s",
            resume ? "resume" : "add", t.ssrc, t.msid.c_str(), t.url.c_str());
    std::lock_guard<std::mutex> lock(lock_);
    if (!resume) {
      tracks_by_ssrc_.emplace(t.ssrc, t);
      tracks_by_id_.emplace(id, t);
    } else {
      // Just the flag changes, so the offset saved when the track became inactive is still there
      // for the next audio packet.
      stored->second.pub_active = true;
      auto by_id = tracks_by_id_.find(id);
      if (by_id != tracks_by_id_.end())
        by_id->second.pub_active = true;
    }
  }
  ZLOGI_T(stream_name.c_str(), "update send stream for good");
}

// Deletes the stream in the engine and, for a receive track, frees the decoder afterwards. The
// track is passed as a copy, so the caller must see to it that no table entry goes on using the
// decoder, and must call this once per track.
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

// Collects the send tracks under the base URL from a snapshot and then removes them one by one, so
// the table is not changed while it is being walked.
void ZephrtcQos::RemoveSendStream(const std::string& url,
                                  const std::string& stream_name) {
  ZLOGI_T(stream_name.c_str(), "remove send stream, url=%s", url.c_str());
  const std::string base = BaseUrl(url);
  std::vector<QosTrack> gone;
  for (QosTrack& t : Snapshot()) {
    // Done for each stored SSRC, not just for this stream's. Once an SSRC is stored, AddRtp passes
    // its packets straight to the engine, so a list left in the cache has no further use.
    rtp_cache_.Drop(t.ssrc);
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

// Mirrors RemoveSendStream for receive tracks, but with the table entry removed before the engine
// is told, because these tracks own decoders.
void ZephrtcQos::RemoveReceiveStream(const std::string& url,
                                     const std::string& stream_name) {
  ZLOGI_T(stream_name.c_str(), "remove recv stream, url=%s", url.c_str());
  const std::string base = BaseUrl(url);
  std::vector<QosTrack> gone;
  for (QosTrack& t : Snapshot()) {
    rtp_cache_.Drop(t.ssrc);
    if (!t.is_pub && BaseUrl(t.url) == base)
      gone.push_back(t);
  }
  for (const QosTrack& t : gone) {
    ZLOGI_T(stream_name.c_str(),
            "remove recv track, msid=%s, type=%d, ssrc=%u, pt=%d",
            t.msid.c_str(), t.type, t.ssrc, t.media_pt);
    // The order matters. AudioDecodeCallback holds the lock while it decodes, so this removal
    // waits for a running decode to end, and later ones no longer find the track. After that
    // TellEngineRemoved can free the decoder.
    RemoveTrack(t.ssrc, TrackId{t.stream_id, t.msid});
    TellEngineRemoved(t);
  }
}

// Removes every track, send and receive, but keeps the engine handle, the callbacks and the
// configuration, so streams can be added again at once.
void ZephrtcQos::Reset() {
  ZLOGI("reset zephrtcQos, handler=%p, ssrc size=%zu",
        static_cast<void*>(handle_), tracks_by_ssrc_.size());
  rtp_cache_.Clear();
  std::map<uint32_t, QosTrack> gone;
  {
    // Out of the tables before their decoders go.
    std::lock_guard<std::mutex> lock(lock_);
    // The swap moves the entries out in one step and keeps the lock short; the engine calls follow
    // without it. `gone` now holds the last pointers to the decoders.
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

namespace {

// Copies at most N - 1 bytes and terminates the field, so a text that is too long is cut: "hello"
// in a field of 4 becomes "hel". The bytes after the terminator are not touched.
template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

void FillEntry(notify_stream_info* out, const QosStreamEntry& e) {
  CopyText(out->msid, e.msid);
  out->stream_type_level = e.stream_type_level;
  out->ssrc = e.ssrc;
  out->alloc_bw = e.alloc_bw;
  out->actual_bW = e.actual_bW;
  out->status_code = e.status_code;
  out->sub_num_native = e.sub_num_native;
  out->sub_num_h5 = e.sub_num_h5;
  out->sub_num_mcu = e.sub_num_mcu;
  out->real_loss = e.real_loss;
  out->fps = e.fps;
  out->expand_rate = e.expand_rate;
  out->begin_real_sn = e.begin_real_sn;
  out->end_real_sn = e.end_real_sn;
  out->recv_real_sn_cnt = e.recv_real_sn_cnt;
}

QosStreamEntry EntryOf(const notify_stream_info& in) {
  QosStreamEntry e;
  // strnlen stops at the end of the field, so an msid that fills it without a terminator is not
  // read past its end.
  e.msid.assign(in.msid, strnlen(in.msid, sizeof(in.msid)));
  e.stream_type_level = in.stream_type_level;
  e.ssrc = in.ssrc;
  e.alloc_bw = in.alloc_bw;
  e.actual_bW = in.actual_bW;
  e.status_code = in.status_code;
  e.sub_num_native = in.sub_num_native;
  e.sub_num_h5 = in.sub_num_h5;
  e.sub_num_mcu = in.sub_num_mcu;
  e.real_loss = in.real_loss;
  e.fps = in.fps;
  e.expand_rate = in.expand_rate;
  e.begin_real_sn = in.begin_real_sn;
  e.end_real_sn = in.end_real_sn;
  e.recv_real_sn_cnt = in.recv_real_sn_cnt;
  return e;
}

}  // namespace

// Turns a notification the engine wants to send into a reference-counted message and passes it to
// the callback. The kind tells which part of the record is filled. Upstream reports and codec
// changes are translated; other kinds are dropped without a message.
void ZephrtcQos::NotifySendCallback(void* user_data,
                                    notify_event_type kind,
                                    uint32_t ssrc,
                                    uint8_t need_ack,
                                    notify_event_info info) {
  auto* self = static_cast<ZephrtcQos*>(user_data);
  if (!self || !self->callback_)
    return;
  rtc::scoped_refptr<QosMsgParamBase> record;
  if (kind == NOTIFY_UPSTREAM_INFO) {
    const notify_upstream_info& u = info.upstream;
    rtc::scoped_refptr<QosMsgParamUpStream> up = QosMsgParamUpStream::Create();
    up->rtt_ms = u.rtt_ms;
    up->loss_rate = u.loss_rate;
    up->audio_bw_kbps = u.audio_bw_kbps;
    up->video_bw_large_kbps = u.video_bw_large_kbps;
    up->video_bw_small_kbps = u.video_bw_small_kbps;
    up->video_bw_super_kbps = u.video_bw_super_kbps;
    up->video_bw_screen_kbps = u.video_bw_screen_kbps;
    up->consumer_id.assign(u.consumer_id,
                           strnlen(u.consumer_id, sizeof(u.consumer_id)));
    up->msg_code = u.msg_code;
    // The streams are keyed by SSRC, so of two entries with the same SSRC the later one wins. A
    // null array or a count of zero or below leaves the map empty.
    for (int32_t i = 0; u.stream_infos && i < u.stream_info_count; ++i)
      up->streams[u.stream_infos[i].ssrc] = EntryOf(u.stream_infos[i]);
    record = up;
  } else if (kind == NOTIFY_MODIFY_CODEC) {
    const notify_modify_codec_info& c = info.modify_codec;
    rtc::scoped_refptr<QosMsgParamModifyCodec> m =
        QosMsgParamModifyCodec::Create();
    m->msid.assign(c.msid, strnlen(c.msid, sizeof(c.msid)));
    // In this direction 1 and 2 pass and other values become 0; OnReceivedNotify also lets 3
    // through.
    m->type = c.scc == 1 || c.scc == 2 ? c.scc : 0;
    m->remove_ns = c.rcc == 1 ? 1 : 0;
    m->modify_codec_max_qp = static_cast<uint8_t>(c.max_qp);
    record = m;
  } else {
    return;
  }
  record->ssrc = ssrc;
  record->need_ack = need_ack != 0;
  self->callback_->OnNotifySend(record);
}

// The reverse of NotifySendCallback: a message from the peer is laid out as the engine's C record.
// The kind alone selects the static_cast, so it has to agree with the real type of the object. The
// arrays a case builds live until its end, so the pointers in the record are good for the duration
// of the call and no longer.
void ZephrtcQos::OnReceivedNotify(rtc::scoped_refptr<QosMsgParamBase> param) {
  if (!param)
    return;
  notify_event_info info;
  // Clears the whole record, so whatever a case leaves unset reaches the engine as zero or null.
  std::memset(&info, 0, sizeof(info));
  switch (param->kind) {
    case kQosMsgUpStream: {
      auto* up = static_cast<QosMsgParamUpStream*>(param.get());
      notify_upstream_info& u = info.upstream;
      u.rtt_ms = up->rtt_ms;
      u.loss_rate = up->loss_rate;
      u.audio_bw_kbps = up->audio_bw_kbps;
      u.video_bw_large_kbps = up->video_bw_large_kbps;
      u.video_bw_small_kbps = up->video_bw_small_kbps;
      u.video_bw_super_kbps = up->video_bw_super_kbps;
      u.video_bw_screen_kbps = up->video_bw_screen_kbps;
      CopyText(u.consumer_id, up->consumer_id);
      u.msg_code = up->msg_code;
      // Sized up front, so the entries do not move while they are filled and the pointer taken
      // below stays valid.
      std::vector<notify_stream_info> entries(up->streams.size());
      size_t i = 0;
      for (const auto& [ssrc, e] : up->streams)
        FillEntry(&entries[i++], e);
      // An empty vector may return a non-null data pointer; the engine gets a plain null with a
      // count of 0.
      u.stream_infos = entries.empty() ? nullptr : entries.data();
      u.stream_info_count = static_cast<int32_t>(entries.size());
      api_.on_notify(handle_, NOTIFY_UPSTREAM_INFO, info);
      break;
    }
    case kQosMsgDownStream: {
      auto* down = static_cast<QosMsgParamDownStream*>(param.get());
      notify_downstream_info& d = info.downstream;
      d.msg_code = down->msg_code;
      CopyText(d.url, down->url);
      d.pub_rtt = down->pub_rtt;
      d.pub_loss_rate = down->pub_loss_rate;
      d.pub_total_bw = down->pub_total_bw;
      d.sub_rtt = down->sub_rtt;
      d.sub_loss_rate = down->sub_loss_rate;
      d.sub_total_bw = down->sub_total_bw;
      std::vector<notify_stream_info> pub(down->pub_streams.size());
      std::vector<notify_stream_info> sub(down->sub_streams.size());
      for (size_t i = 0; i < pub.size(); ++i)
        FillEntry(&pub[i], down->pub_streams[i]);
      for (size_t i = 0; i < sub.size(); ++i)
        FillEntry(&sub[i], down->sub_streams[i]);
      ZLOGD("notify pub stream info num is %zu sub is %zu", pub.size(),
            sub.size());
      d.pub_stream_infos = pub.empty() ? nullptr : pub.data();
      d.pub_stream_info_count = static_cast<int32_t>(pub.size());
      d.sub_stream_infos = sub.empty() ? nullptr : sub.data();
      d.sub_stream_info_count = static_cast<int32_t>(sub.size());
      api_.on_notify(handle_, NOTIFY_DOWNSTREAM_INFO, info);
      break;
    }
    case kQosMsgModifyCodec: {
      auto* m = static_cast<QosMsgParamModifyCodec*>(param.get());
      // Without an msid there is no track to which the change could apply, so the engine is not
      // called.
      if (m->msid.empty())
        return;
      notify_modify_codec_info& c = info.modify_codec;
      CopyText(c.msid, m->msid);
      c.scc = m->type >= 1 && m->type <= 3 ? m->type : 0;
      c.rcc = m->remove_ns == 1 ? 1 : 0;
      c.max_qp = m->modify_codec_max_qp;
      ZLOGD(
          "notify modify codec msid[%s] type[%d] remove_ns[%d] "
          "modify_codec_max_qp[%d]",
          m->msid.c_str(), m->type, m->remove_ns, m->modify_codec_max_qp);
      api_.on_notify(handle_, NOTIFY_MODIFY_CODEC, info);
      break;
    }
    case kQosMsgSubInfo: {
      auto* s = static_cast<QosMsgParamSubInfo*>(param.get());
      std::vector<std::string> labels;
      // The first empty label ends the list: "a", "", "b" passes on just "a".
      for (const std::string& t : s->tracks) {
        if (t.empty())
          break;
        ZLOGD(
            "notify sub video: qos receive sub info track size is %zu "
            "string is %s",
            labels.size(), t.c_str());
        labels.push_back(t);
      }
      std::vector<char*> pointers;
      // Pointers are collected in a second pass, once `labels` has stopped growing. A push_back
      // can move the strings, and short ones keep their text inside the object, so pointers taken
      // earlier could dangle.
      for (std::string& l : labels)
        pointers.push_back(l.data());
      info.video_sub.labels = pointers.empty() ? nullptr : pointers.data();
      info.video_sub.count = static_cast<uint32_t>(pointers.size());
      api_.on_notify(handle_, NOTIFY_VIDEO_SUB, info);
      break;
    }
    default:
      break;
  }
}

// Keeps the configuration that TakeQosConfig returns and applies that one, not the argument. The
// cache limits take effect on the next Add, Take or ageing; Process reads the statistics interval
// from it, and NetChangeCallback needs enable_netchange to be exactly 1.
void ZephrtcQos::SetQosConfig(const QosConfig& config) {
  ZLOGI("qos config, rtp size=%d", config.rtpBufSize);
  qos_config_ = TakeQosConfig(config);
  SetRtpCacheLimits(qos_config_.rtpBufSize, qos_config_.rtpBufTime);
  net_change_enabled_ = qos_config_.enable_netchange;
}

void ZephrtcQos::SetUserConfig(const UserConfig& config) {
  api_.set_config(handle_, UserConfigToRqseConfig(config));
}

void ZephrtcQos::SetPerfConfig(uint64_t word) {
  api_.set_perf_config(handle_, word);
}

void ZephrtcQos::OnUserEvent(uint32_t type, void* value) {
  api_.api_event(handle_, type, value, 0, 0, 0);
}

// Takes over the result, copies its fields into the engine's record and frees it before the engine
// is called. The record lives on the stack, so its address holds just for the call. A null result
// is ignored.
void ZephrtcQos::AddVideoDecodedResult(
    uint32_t ssrc,
    std::unique_ptr<VideoDecodedResult> result) {
  if (!result)
    return;
  rqse_video_decoded_result r{};
  r.rsult = result->rsult;
  r.idr_nr = result->idr_nr;
  r.cur_fn = result->cur_fn;
  r.rpsi = result->rpsi;
  r.send_rpsi = result->send_rpsi;
  r.hardware_decoding = result->hardware_decoding;
  r.picture_id = result->picture_id;
  r.decode_cost_ms = result->decode_cost_ms;
  r.qp = result->qp;
  r.further = result->further;
  r.render_time_ms = result->render_time_ms;
  r.complete = result->complete;
  r.non_stand_scc = result->non_stand_scc;
  r.non_stand_rcc = result->non_stand_rcc;
  result.reset();
  ZLOGD(
      "video decoded rsult=%d. idr_nr =%d. cur_fn=%d.rpsi nat str=%lld. "
      "send_rpsi=%d. hardware_decoding=%d. decode_cost_ms=%d. picture "
      "id=%d.rend time ms=%lld.complete=%d. qp=%d.non_stand_scc=%d."
      "non_stand_rcc=%d. ",
      r.rsult, r.idr_nr, r.cur_fn, static_cast<long long>(r.rpsi), r.send_rpsi,
      r.hardware_decoding, r.decode_cost_ms, r.picture_id,
      static_cast<long long>(r.render_time_ms), r.complete, r.qp,
      r.non_stand_scc, r.non_stand_rcc);
  api_.add_video_decoded_result(handle_, ssrc, &r);
}

// Starts from the default configuration again, as the constructor does, so values of an earlier
// update are not carried over into this one.
void ZephrtcQos::UpdateRqse(
    const std::map<std::string, std::string>& config_map) {
  rqse_gray_switch switches;
  rqse_gray_config gray = DefaultRqseGrayConfig();
  ParseGrayConfig(config_map, &switches, &gray);
  api_.update_gray_config(handle_, reinterpret_cast<const uint8_t*>(&switches),
                          gray);
}

// The periodic step, driven by a timer: pushes decoded frames for the kinds not in read mode, then
// reports statistics and ages the cache when due. With no track stored it returns at once, before
// the ageing too; Take still filters by age when the stream is added.
void ZephrtcQos::Process() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (tracks_by_ssrc_.empty())
      return;
  }
  if (!(audio_read_ && video_read_)) {
    for (const QosTrack& t : Snapshot()) {
      if (t.is_pub)
        continue;
      if (t.type != kTrackAudio && !video_read_) {
        uint64_t frames = 0;
        // Video is drained: the loop runs until the engine has no further frame, so several frames
        // can go out in one tick. A tick without a frame counts as one empty pull.
        while (rqse_video_frame* f = api_.get_video_frame(handle_, t.ssrc)) {
          ++frames;
          if (callback_) {
            rtc::scoped_refptr<VideoPacket> packet = PulledVideoPacket(*f);
            ZLOGD(
                "frame pass through picture id = %hu, rend time = %lld, "
                "complete = %d, qp = %d, non stand scc = %d, non stand rcc "
                "= %d",
                f->value16, static_cast<long long>(f->render_time_ms),
                f->complete, static_cast<int>(f->qp), f->scc, f->rcc);
            callback_->OnSendVideoPacket(packet, f->ssrc, t.stream_id, t.msid);
          }
          // Each pulled frame goes back to the engine, with or without a callback. The packet
          // holds its own reference to the buffer, so its data outlives this release.
          api_.release_video_frame(f);
        }
        if (frames > 0)
          CountPull(t.ssrc, 7, frames);
        else
          CountPull(t.ssrc, 8, 1);
      } else if (t.type == kTrackAudio && !audio_read_) {
        // The timer ticks every 15 ms: one block per tick would play the
        // stream at two thirds of its speed. Pull the blocks that are due.
        const int64_t now = ZephnetNowMillis();
        // A new track is due at once. After that the due time moves in steps of 10 ms: ticks at 0,
        // 15, 30, 45 and 60 pull 1, 1, 2, 1 and 2 blocks, which is 7 blocks for the due times 0 to
        // 60.
        auto due = audio_due_ms_.try_emplace(t.ssrc, now).first;
        // At 79 ms behind, the loop below still pulls 8 blocks; from 80 ms on, the due time jumps
        // to now and a single block is pulled, so a long stall is not followed by a burst.
        if (now - due->second >= kMaxAudioCatchUp * kAudioBlockMs)
          due->second = now;  // too far behind: drop the backlog
        while (due->second <= now) {
          // Moved on before the pull, so a block the engine cannot deliver uses up its slot. The
          // break then leaves the other due blocks to the next tick.
          due->second += kAudioBlockMs;
          rqse_pulled_audio* f = api_.get_audio_frame(handle_, t.ssrc);
          if (!f) {
            CountPull(t.ssrc, 8, 1);
            break;
          }
          if (callback_) {
            rtc::scoped_refptr<AudioPacket> packet =
                PulledAudioPacket(*f, kPulledPcmCodec);
            ZLOGD("packet data %p size %d ts %d samplerate %d channels %d",
                  static_cast<void*>(packet->buffer.get()),
                  packet->buffer ? packet->buffer->size() : 0,
                  static_cast<int>(packet->pts), packet->sample_rate,
                  packet->channels);
            callback_->OnSendAudioPacket(packet, f->ssrc, t.stream_id, t.msid);
          }
          CountPull(t.ssrc, 7, 1);
          api_.release_audio_frame(f);
        }
      }
    }
  }
  const int64_t now = ZephnetNowMillis();
  // An interval of zero or below means 1000 ms. The comparison is strict, so a report comes after
  // more than the interval has passed, at the next tick.
  const int64_t interval =
      qos_config_.stats_interval > 0 ? qos_config_.stats_interval : 1000;
  if (now - last_stats_time_ms_ > interval) {
    last_stats_time_ms_ = now;
    ReportNetStats();
  }
  if (!rtp_cache_.empty())
    RemoveAgeingRtpPackets();
}

// Adds to one counter of a stored track and ignores an SSRC that is gone. By their use in this
// class, 0 and 1 are received packets and bytes, 2 and 3 the same for RTCP, 4 and 5 sent packets
// and bytes, 6 frames handed in, 7 frames pulled and 8 empty pulls. It takes the lock, so the
// caller must not hold it.
void ZephrtcQos::CountPull(uint32_t ssrc, int counter, uint64_t n) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = tracks_by_ssrc_.find(ssrc);
  if (it != tracks_by_ssrc_.end())
    it->second.counters[counter].value += n;
}

// Wraps the engine's buffer without copying the picture. The scoped_refptr adds a reference of its
// own, so the caller still has to release the frame.
rtc::scoped_refptr<VideoPacket> ZephrtcQos::PulledVideoPacket(
    const rqse_video_frame& f) {
  rtc::scoped_refptr<VideoPacket> packet =
      VideoPacket::Create(rtc::scoped_refptr<avbase::Buffer>(f.buffer));
  // The engine counts codecs from 0 and the SDK from 1: 0 to 3 become 1 to 4, and a higher value
  // falls back to H.264. SendVideo applies the reverse shift.
  packet->codec =
      f.codec_type <= 3 ? static_cast<int32_t>(f.codec_type) + 1 : kCodecH264;
  // Microseconds to whole milliseconds, cut off: 1234567 becomes 1234. Presentation and decoding
  // time get the same value.
  packet->time_ms = f.capture_time_us / 1000;
  packet->pts = packet->time_ms;
  packet->dts = packet->time_ms;
  // The value 5 is odd, and SendVideo maps odd frame types back to the engine's 1. Other frames
  // keep the packet's initial type.
  if (f.frame_type == 1)
    packet->frame_type = 5;
  packet->width = f.width;
  packet->height = f.height;
  packet->recv_picture_id = f.value16;
  packet->render_time_ms = f.render_time_ms;
  packet->qp = static_cast<int32_t>(f.qp);
  // The content type rides in the packet's spare word.
  packet->reserved = static_cast<int32_t>(f.content_type);
  packet->complete = f.complete;
  packet->non_standard_scc = f.scc;
  packet->non_standard_rcc = f.rcc;
  return packet;
}

// Shares the engine's buffer in the same way as PulledVideoPacket. The codec id is a parameter
// because pushed and read audio carry different ids.
rtc::scoped_refptr<AudioPacket> ZephrtcQos::PulledAudioPacket(
    const rqse_pulled_audio& f,
    int32_t codec) {
  rtc::scoped_refptr<AudioPacket> packet =
      AudioPacket::Create(rtc::scoped_refptr<avbase::Buffer>(f.buffer));
  packet->codec = codec;
  packet->sample_rate = static_cast<int32_t>(f.sample_rate);
  packet->channels = f.channels;
  return packet;
}

// Fetches one block for the read mode, at the pace of the consumer rather than of Process. Null
// means that the engine has nothing now and is counted as an empty pull. Besides the samples, the
// packet carries the frame's extra byte and voice activity, which the pushed packets do not.
rtc::scoped_refptr<AudioPacket> ZephrtcQos::GetAudioFrame(uint32_t ssrc) {
  rqse_pulled_audio* f = api_.get_audio_frame(handle_, ssrc);
  if (!f) {
    CountPull(ssrc, 8, 1);
    return nullptr;
  }
  rtc::scoped_refptr<AudioPacket> packet = PulledAudioPacket(*f, kReadPcmCodec);
  packet->send_flag = f->byte;
  packet->reserved = static_cast<uint16_t>(f->vad_activity);
  // Last use of f: the fields above must be read before the frame goes back to the engine.
  api_.release_audio_frame(f);
  CountPull(ssrc, 7, 1);
  return packet;
}

// Returns one frame per call, while Process drains the queue; null counts as an empty pull.
rtc::scoped_refptr<VideoPacket> ZephrtcQos::GetVideoFrame(uint32_t ssrc) {
  rqse_video_frame* f = api_.get_video_frame(handle_, ssrc);
  if (!f) {
    CountPull(ssrc, 8, 1);
    return nullptr;
  }
  rtc::scoped_refptr<VideoPacket> packet = PulledVideoPacket(*f);
  api_.release_video_frame(f);
  CountPull(ssrc, 7, 1);
  return packet;
}

// Asks the engine for its status, converts it into a NetStats object, adds the per-track figures
// and gives the object away to the callback. Without a callback the figures are still logged and
// the counters' reference values still advance.
void ZephrtcQos::ReportNetStats() {
  rqse_status_info info;
  std::memset(&info, 0, sizeof(info));
  api_.status(handle_, &info);
  auto stats = std::make_unique<NetStats>();
  for (int i = 0; i < 7; ++i)
    stats->gray[i] = info.gray[i];
  stats->send_bitrate_bps = info.twcc_bwe;
  stats->loss = info.loss;
  stats->rtt_ms = info.rtt;
  stats->max_rtt_ms = info.max_rtt;
  stats->send_packets_lost = info.send_packets_lost;
  stats->send_packets = info.send_packets;
  stats->recv_packets_lost = info.recv_packets_lost;
  stats->recv_packets = info.recv_packets;
  for (const rqse_pub_status& p : info.pub) {
    // SSRC 0 marks an unused slot in the array of send streams.
    if (p.ssrc == 0)
      continue;
    if (p.is_audio) {
      NetStats::AudioSendStream a;
      a.ssrc = p.ssrc;
      a.tbs = p.all_bw;
      a.pbs = p.pad_bw;
      a.rbs = p.retr_bw;
      a.nak = p.nack_ct;
      stats->audio_send_streams.push_back(a);
    } else {
      NetStats::VideoSendStream v;
      v.ssrc = p.ssrc;
      v.tbs = p.all_bw;
      v.pbs = p.pad_bw;
      v.fbs = p.fec_bw;
      v.rbs = p.retr_bw;
      v.nak = p.nack_ct;
      v.encoder_delay_ms = static_cast<int32_t>(p.enc_ms);
      stats->video_send_streams.push_back(v);
    }
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A null array is skipped whatever its count says. Entries whose SSRC is not stored are left
    // out, because the stream id comes from the table.
    for (uint16_t i = 0; info.sub && i < info.sub_count; ++i) {
      const rqse_sub_status& e = info.sub[i];
      auto it = tracks_by_ssrc_.find(e.ssrc);
      if (e.ssrc == 0 || it == tracks_by_ssrc_.end())
        continue;
      NetStats::ReceiveStream r;
      r.ssrc = e.ssrc;
      r.stream_id = it->second.stream_id;
      r.is_audio = e.is_audio != 0;
      r.loss_percent = e.loss[0];
      r.end_loss_percent = e.end_ls;
      r.bitrate_bps = e.r_bw;
      r.nack_count = e.nak_ct;
      r.jitter_buffer_ms = e.cur_jb;
      r.fps = e.n_fps;
      r.packets = e.rtp_ct;
      r.lost = e.rtp_ls;
      stats->receive_streams.push_back(r);
    }
  }
  // The engine allocates this array and leaves it to the caller to free, so it has to come after
  // the last read of info.sub. free accepts null.
  std::free(info.sub);
  // Locks lock_ itself, which is why the scope above had to end first.
  GetTrackRunningStats(stats.get());
  if (callback_)
    callback_->OnNetStats(std::move(stats));
}

void ZephrtcQos::SetRtpCacheLimits(int32_t size, int32_t time_ms) {
  rtp_cache_.SetLimits(size, time_ms);
  rtp_cache_time_ms_ = time_ms;
}

// Fills the engine's record from an encoded frame. The record borrows the packet's buffer without
// adding a reference; the caller's packet keeps it alive during the call.
void ZephrtcQos::SendVideo(QosTrack* t, const VideoPacket& packet) {
  // fetch_add returns the value before the addition, so the log line comes with the first frame
  // and not again.
  if (t->counters[6].value.fetch_add(1) == 0) {
    ZLOGI("[first_frame] first pub video frame, ssrc=%u track=%s codec=%d",
          t->ssrc, t->msid.c_str(), packet.codec);
  }
  rqse_video_frame f{};
  f.width = static_cast<uint16_t>(packet.width);
  f.height = static_cast<uint16_t>(packet.height);
  f.buffer = packet.buffer.get();
  f.ssrc = t->ssrc;
  f.capture_time_us = packet.time_ms * 1000;
  f.duration = static_cast<int16_t>(packet.end_ms - packet.begin_ms);
  // SDK codecs 1 to 4 become 0 to 3. An id outside that range is sent as 2, which
  // PulledVideoPacket would turn into 3.
  f.codec_type = packet.codec >= 1 && packet.codec <= 4
                     ? static_cast<uint32_t>(packet.codec - 1)
                     : 2;
  f.frame_type = (packet.frame_type & 1) ? 1 : 2;
  f.temp_idx = packet.temporal_index;
  f.pic_id = packet.picture_id;
  for (int i = 0; i < 4; ++i)
    f.header[i] = packet.send_options[i];
  f.frame_byte = packet.send_options[4];
  f.ref_pic_delta = packet.ref_picture_delta;
  api_.send_video(handle_, t->ssrc, &f);
}

// Sends one encoded audio frame on the track's own timeline. by_id tells which AddAudioPacket was
// used: it selects the wording of the warning and whether the codec is taken from the track or
// from the packet.
void ZephrtcQos::SendAudio(QosTrack* t, const AudioPacket& packet, bool by_id) {
  if (t->counters[6].value.fetch_add(1) == 0) {
    ZLOGI("[first_frame] first pub audio frame, ssrc=%u track=%s codec=%d",
          t->ssrc, t->msid.c_str(), packet.codec);
  }
  // Unsigned 32-bit arithmetic, so the sum wraps: offset 4294967000 plus 960 gives 664. A
  // timestamp below the last one, after such a wrap too, causes a warning, and the frame is sent
  // all the same.
  const uint32_t timestamp = t->ts_offset + packet.rtp_timestamp;
  if (timestamp < t->last_audio_ts) {
    if (by_id) {
      ZLOGW(
          "revert on audio time, ssrc=%u, last_timestamp=%u, "
          "sample_count=%u, encoded_timestamp=%u",
          t->ssrc, t->last_audio_ts, t->ts_offset, packet.rtp_timestamp);
    } else {
      ZLOGW(
          "revert on audio time, ssrc=%u, sample_count=%u, last_time=%u, "
          "now_time=%u, encoded_times=%u",
          t->ssrc, t->ts_offset, t->last_audio_ts, timestamp,
          packet.rtp_timestamp);
    }
  }
  t->last_audio_ts = timestamp;
  rqse_audio_frame f{};
  f.opus = (by_id ? t->codec : packet.codec) == kCodecOpus ? 1 : 0;
  f.frame_kind = 1;
  f.timestamp = timestamp;
  f.capture_time_us = packet.time_ms * 1000;
  // Milliseconds to microseconds: a packet from 100 to 120 lasts 20000.
  f.duration_us = (packet.end_ms - packet.begin_ms) * 1000;
  f.pt = t->media_pt;
  f.ssrc = t->ssrc;
  // A packet without a buffer goes out as a null pointer with length 0.
  f.data = packet.buffer ? packet.buffer->payload() : nullptr;
  f.length = packet.buffer ? static_cast<uint32_t>(packet.buffer->size()) : 0;
  f.byte = packet.send_flag;
  api_.send_audio(handle_, t->ssrc, f);
}

// Sends through the entry of the SSRC table. A null packet or an unknown SSRC is logged and
// dropped; nothing is queued for a track that may come later.
void ZephrtcQos::AddVideoPacket(rtc::scoped_refptr<VideoPacket> packet,
                                uint32_t ssrc) {
  auto it = tracks_by_ssrc_.find(ssrc);
  if (!packet || it == tracks_by_ssrc_.end()) {
    ZLOGE("Invalid ssrc! ssrc is %ld, AddVideoPacket failed",
          static_cast<long>(ssrc));
    return;
  }
  SendVideo(&it->second, *packet);
}

// Looks the track up by stream id and label instead. This uses the other table's copy of the
// track, with its own first-frame counter.
void ZephrtcQos::AddVideoPacket(rtc::scoped_refptr<VideoPacket> packet,
                                int32_t stream_id,
                                const std::string& track_label) {
  auto it = tracks_by_id_.find(TrackId{stream_id, track_label});
  if (!packet || it == tracks_by_id_.end()) {
    ZLOGE("video packet error, stream=%d, track_label=%s", stream_id,
          track_label.c_str());
    return;
  }
  SendVideo(&it->second, *packet);
}

void ZephrtcQos::AddAudioPacket(rtc::scoped_refptr<AudioPacket> packet,
                                uint32_t ssrc) {
  auto it = tracks_by_ssrc_.find(ssrc);
  if (!packet || it == tracks_by_ssrc_.end()) {
    ZLOGE("Invalid ssrc! ssrc is %u, AddAudioPacket failed", ssrc);
    return;
  }
  SendAudio(&it->second, *packet, false);
}

// The id entry has its own ts_offset and last_audio_ts, and SendAudio works on those, so the check
// for time running back compares packets sent this way with each other.
void ZephrtcQos::AddAudioPacket(rtc::scoped_refptr<AudioPacket> packet,
                                int32_t stream_id,
                                const std::string& track_label) {
  auto it = tracks_by_id_.find(TrackId{stream_id, track_label});
  if (!packet || it == tracks_by_id_.end()) {
    ZLOGE("audio packet error, stream=%d, track_label=%s", stream_id,
          track_label.c_str());
    return;
  }
  SendAudio(&it->second, *packet, true);
}

// Hands a received RTP packet to the engine, as media if the SSRC is stored. For an unknown SSRC
// the packet goes in marked for_bwe with media type 0, and a copy of the reference is cached so
// that it can be replayed as media once signaling announces the stream.
void ZephrtcQos::AddRtp(rtc::scoped_refptr<RtpPacket> packet) {
  if (!packet || !packet->data())
    return;
  const RtpHeader& h = packet->header();
  rqse_rtp_desc desc{};
  auto it = tracks_by_ssrc_.find(h.ssrc);
  if (it == tracks_by_ssrc_.end()) {
    // A datagram whose header did not parse has no trustworthy SSRC: were
    // it cached, it would be replayed as media of whatever track the
    // half-read SSRC names (0 for one too short for a header).
    if (!packet->for_bwe && packet->valid()) {
      if (rtp_cache_.packets(h.ssrc) == 0) {
        ZLOGI(
            "[first_frame] cache rtp, packet ssrc %d seq number %u "
            "payload type %d",
            static_cast<int>(h.ssrc), h.sequence_number, h.payload_type);
      }
      rtp_cache_.Add(h.ssrc, ZephnetNowMillis(), packet);
    }
    desc.media_type = 0;
    desc.for_bwe = 1;
  } else {
    QosTrack& t = it->second;
    desc.media_type = t.type == kTrackAudio ? 1 : 2;
    desc.for_bwe = packet->for_bwe;
    // Packet and byte counters change together under the lock, so a report does not see one
    // without the other. The scope ends before the engine is called.
    std::lock_guard<std::mutex> lock(lock_);
    if (t.counters[0].value.fetch_add(1) == 0) {
      ZLOGI(
          "[first_frame] first sub %s packet ssrc %d seq number %u "
          "payload type %d",
          t.type == kTrackAudio ? "audio" : "video", static_cast<int>(h.ssrc),
          h.sequence_number, h.payload_type);
    }
    t.counters[1].value += static_cast<uint64_t>(packet->size());
  }
  // The engine may clear the padding bit in place: the packet is this
  // path's, handed on and not read again.
  api_.add_rtp(handle_, const_cast<uint8_t*>(packet->data()),
               static_cast<size_t>(packet->size()), &desc);
}

// Replays cached RTP of SSRCs that have become known. It runs after each add or update of a
// receive stream and looks at the whole cache, not just at the stream named in the argument, which
// serves the log.
void ZephrtcQos::ProcessCachedRtpPackets(const std::string& stream_name) {
  ZLOGI_T(stream_name.c_str(), "process cached rtp, map size=%zu",
          rtp_cache_.size());
  // ssrcs() returns a copy of the keys, so Drop and Take can erase lists during the loop.
  for (uint32_t ssrc : rtp_cache_.ssrcs()) {
    ZLOGI_T(stream_name.c_str(), "cached rtp pkt, ssrc=%u, size=%zu", ssrc,
            rtp_cache_.packets(ssrc));
    auto it = tracks_by_ssrc_.find(ssrc);
    if (it == tracks_by_ssrc_.end()) {
      ZLOGI_T(stream_name.c_str(), "stream not received resp");
      // Still unknown: the list stays for a later stream, or until it ages out.
      continue;
    }
    QosTrack& t = it->second;
    ZLOGI_T(stream_name.c_str(), "track info, stream id=%d, type=%d, is pub=%d",
            t.stream_id, t.type, t.is_pub);
    // The SSRC belongs to a track this side sends, so the cached packets are not played back into
    // the engine as received media.
    if (t.is_pub) {
      rtp_cache_.Drop(ssrc);
      continue;
    }
    const std::vector<rtc::scoped_refptr<RtpPacket>> young =
        rtp_cache_.Take(ssrc, ZephnetNowMillis());
    uint64_t bytes = 0;
    for (const auto& packet : young) {
      rqse_rtp_desc desc{};
      desc.media_type = t.type == kTrackAudio ? 1 : 2;
      // Tells the engine that the packet is a late replay rather than a fresh arrival.
      desc.from_cache = 1;
      bytes += static_cast<uint64_t>(packet->size());
      api_.add_rtp(handle_, const_cast<uint8_t*>(packet->data()),
                   static_cast<size_t>(packet->size()), &desc);
    }
    std::lock_guard<std::mutex> lock(lock_);
    // AddRtp does not count a packet of an unknown SSRC, so adding the replayed ones here counts
    // them once.
    t.counters[0].value += young.size();
    t.counters[1].value += bytes;
  }
}

void ZephrtcQos::RemoveAgeingRtpPackets() {
  rtp_cache_.RemoveAgeing(ZephnetNowMillis());
}

// Passes RTCP to the engine and counts it for the track whose SSRC is in the header. Without a
// matching track the media type stays 0, and the engine gets the packet all the same.
void ZephrtcQos::AddRtcp(rtc::scoped_refptr<avbase::Buffer> buffer) {
  if (!buffer || !buffer->payload()) {
    ZLOGD("Failed to AddRtcp, buffer %p ", static_cast<void*>(buffer.get()));
    return;
  }
  const uint8_t* b = buffer->payload();
  const int32_t length = buffer->size();
  uint32_t ssrc = 0;
  if (length < 8) {
    ZLOGW("rtcp length < 8 byte.");
  } else {
    // In RTCP the sender's SSRC follows the four header bytes, most significant byte first: 00 00
    // 04 D2 gives 1234. A shorter packet keeps SSRC 0 and is still passed on.
    ssrc = (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) |
           (uint32_t{b[6]} << 8) | b[7];
  }
  rqse_rtcp_desc desc{};
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = tracks_by_ssrc_.find(ssrc);
    if (it != tracks_by_ssrc_.end()) {
      desc.media_type = it->second.type == kTrackAudio ? 1 : 2;
      it->second.counters[2].value += 1;
      it->second.counters[3].value += static_cast<uint64_t>(length);
    }
  }
  // A negative size would turn into a huge size_t, so it is raised to 0 first.
  api_.add_rtcp(handle_, b, static_cast<size_t>(std::max(length, 0)), &desc);
}

// Builds the log line and, if stats is given, one entry per track, from what was added since the
// previous call. A counter at 150 with a last value of 100 reports 50 and remembers 150. Each call
// thus starts a new interval: a second caller would take its share out of the periodic report.
std::string ZephrtcQos::GetTrackRunningStats(NetStats* stats) {
  std::lock_guard<std::mutex> lock(lock_);
  std::string text = "netsdk_stats:";
  // Each counter's increase since the last report, which it then becomes.
  uint64_t d[9];
  for (auto& [ssrc, t] : tracks_by_ssrc_) {
    for (int i = 0; i < 9; ++i) {
      const uint64_t now = t.counters[i].value.load();
      d[i] = now - t.counters[i].last;
      t.counters[i].last = now;
    }
    // Captures d by reference, so it reads the increases just computed for this track.
    auto n = [&d](int i) { return std::to_string(d[i]); };
    NetStats::TrackEntry e;
    e.ssrc = ssrc;
    e.is_pub = t.is_pub ? 1 : 0;
    e.rtcp_packets = static_cast<int32_t>(d[2]);
    // A send track reports sent packets and bytes and the frames handed in; a receive track
    // reports received packets and bytes and the results of the pulls. RTCP is in both.
    if (t.is_pub) {
      text += "{pub=" + t.msid + " ssrc=" + std::to_string(ssrc) +
              " sp=" + n(4) + " sb=" + n(5) + " infrm=" + n(6) +
              " rp1=" + n(2) + " rb1=" + n(3) + "},";
      e.in_frames = static_cast<int32_t>(d[6]);
      e.packets = static_cast<int32_t>(d[4]);
      e.bytes = static_cast<int32_t>(d[5]);
    } else {
      text += "{sub=" + t.msid + " ssrc=" + std::to_string(ssrc) +
              " rp=" + n(0) + " rb=" + n(1) + " okFrm=" + n(7) +
              " nullFrm=" + n(8) + " rp1=" + n(2) + " rb1=" + n(3) + "},";
      e.ok_frames = static_cast<int32_t>(d[7]);
      e.null_frames = static_cast<int32_t>(d[8]);
      e.packets = static_cast<int32_t>(d[0]);
      e.bytes = static_cast<int32_t>(d[1]);
    }
    if (stats)
      stats->tracks.push_back(e);
  }
  ZLOGI("%s", text.c_str());
  return text;
}

// Gives an outgoing RTP packet to the transport first and does the bookkeeping afterwards, outside
// and then under the lock. A packet that cannot be parsed or whose SSRC is not stored has
// therefore been sent; it is just missing from the counters.
void ZephrtcQos::SendRtpCallback(void* user_data,
                                 const uint8_t* data,
                                 size_t length,
                                 const rqse_packet_info* info,
                                 int32_t) {
  auto* self = static_cast<ZephrtcQos*>(user_data);
  if (!self || !self->callback_ || !data)
    return;
  self->callback_->OnSendRtp(
      MakeCountedBuffer(data, static_cast<int32_t>(length)));
  uint32_t ssrc;
  int32_t seq;
  uint32_t timestamp;
  int pt;
  // The engine's own description is preferred; the header is parsed only when none came with the
  // packet.
  if (info) {
    ssrc = info->ssrc;
    seq = info->sequence_number;
    timestamp = info->timestamp;
    pt = info->payload_type;
  } else {
    RtpHeader h;
    if (ParseHeader(&h, data, static_cast<int32_t>(length)) != 0)
      return;
    ssrc = h.ssrc;
    seq = static_cast<int32_t>(h.sequence_number);
    timestamp = h.timestamp;
    pt = h.payload_type;
  }
  std::lock_guard<std::mutex> lock(self->lock_);
  auto it = self->tracks_by_ssrc_.find(ssrc);
  if (it == self->tracks_by_ssrc_.end())
    return;
  QosTrack& t = it->second;
  // The first packet sets the reference values, so the checks below do not report a step back
  // against the initial ones.
  if (t.counters[4].value.load() == 0) {
    t.last_rtp_sn = static_cast<uint32_t>(seq);
    t.last_rtp_ts = timestamp;
    ZLOGI("[first_frame] first pub %s packet, ssrc=%u track=%s seq=%d pt=%d",
          t.type == kTrackAudio ? "audio" : "video", ssrc, t.msid.c_str(), seq,
          pt);
  }
  t.counters[4].value += 1;
  t.counters[5].value += length;
  // Serves the debug log alone. A plain comparison also reports the normal wrap of the sequence
  // number from 65535 to 0, so such a line does not prove reordering.
  if (seq < static_cast<int32_t>(t.last_rtp_sn)) {
    ZLOGD("revert on rtp sn, ssrc=%u, track=%s, last_sn_=%d, now_sn=%d", ssrc,
          t.msid.c_str(), static_cast<int32_t>(t.last_rtp_sn), seq);
  }
  t.last_rtp_sn = static_cast<uint32_t>(seq);
  if (timestamp < t.last_rtp_ts) {
    ZLOGD(
        "revert on rtp timestamp, ssrc=%u, track=%s, last_time=%u, "
        "now_time=%u",
        ssrc, t.msid.c_str(), t.last_rtp_ts, timestamp);
  }
  t.last_rtp_ts = timestamp;
}

void ZephrtcQos::SendRtcpCallback(void* user_data,
                                  const uint8_t* data,
                                  size_t length) {
  auto* self = static_cast<ZephrtcQos*>(user_data);
  if (!self || !self->callback_ || !data)
    return;
  self->callback_->OnSendRtcp(
      MakeCountedBuffer(data, static_cast<int32_t>(length)));
}

// Translates the engine's "first packet" and "first frame" events into an AVFirstEvent filled from
// the stored track. An event for an unknown SSRC or with a type above 8 is dropped.
void ZephrtcQos::QosEventCallback(void* user_data,
                                  uint32_t ssrc,
                                  const network_event_t* event) {
  auto* self = static_cast<ZephrtcQos*>(user_data);
  if (!self) {
    ZLOGI("rqse qos event without user_data");
    return;
  }
  if (!event) {
    ZLOGI("rqse qos event without status_strategy");
    return;
  }
  if (!self->callback_) {
    ZLOGE("qos call back is null.");
    return;
  }
  struct Kind {
    int32_t code;
    const char* line;
  };
  // The engine's event type is the index, so the order of the rows is part of the mapping: type 0
  // gives code 9 and type 3 gives code 13. A new row needs the bound below raised with it. Each
  // text takes the SSRC as its one argument.
  static const Kind kKinds[] = {
      {9, "[first_frame] qos event:first pub video frame ssrc %d"},
      {8, "[first_frame] qos event:first pub video packet ssrc %d"},
      {12, "[first_frame] qos event:first sub video packet ssrc %d"},
      {13, "[first_frame] qos event:first sub video key packet ssrc %d"},
      {14, "[first_frame] qos event:first sub video frame ssrc %d"},
      {7, "[first_frame] qos event:first pub audio packet ssrc %d"},
      {10, "[first_frame] qos event:first pub audio frame ssrc %d"},
      {11, "[first_frame] qos event:first sub audio packet ssrc %d"},
      {15, "[first_frame] qos event:first sub audio frame ssrc %d"},
  };
  AVFirstEvent* e = nullptr;
  {
    // Filled under the lock because it reads the track; the callback runs after the scope has
    // ended, so it may call back into this object. The event is handed over as a raw pointer and
    // not deleted here.
    std::lock_guard<std::mutex> lock(self->lock_);
    auto it = self->tracks_by_ssrc_.find(ssrc);
    if (it == self->tracks_by_ssrc_.end() || event->event_type > 8)
      return;
    const Kind& k = kKinds[event->event_type];
    ZLOGI(k.line, static_cast<int>(ssrc));
    const QosTrack& t = it->second;
    e = new AVFirstEvent(k.code);
    e->stream_id = t.stream_id;
    e->ssrc = ssrc;
    e->track = t.msid;
    e->url = t.url;
    e->ct = static_cast<int32_t>(event->time_cost_ms);
    e->pt = event->time_ms;
    e->kpt = event->key_time_ms;
    e->codec = t.codec;
    e->vw = static_cast<int32_t>(t.width);
    e->vh = static_cast<int32_t>(t.height);
  }
  self->callback_->OnQosEvent(e);
}

// Called by the engine to decode one audio frame into the buffer it lends. Checks the frame and
// the track, runs the track's decoder and describes the PCM in the record. Returns 0 on success
// and -1 otherwise, in which case the record is left as it was.
int64_t ZephrtcQos::AudioDecodeCallback(void* user_data,
                                        uint32_t ssrc,
                                        const rqse_audio_encoded_frame* encoded,
                                        rqse_audio_decoded_frame* decoded) {
  auto* self = static_cast<ZephrtcQos*>(user_data);
  if (!self || !decoded || !decoded->buffer) {
    ZLOGE("Invalid decoded_frame! ssrc is %u.", ssrc);
    return -1;
  }
  const bool has_bytes = encoded && encoded->data && encoded->length > 0;
  // Flag 1 asks for concealment, which needs no input bytes: the decoder then gets a packet with
  // an empty buffer reference and option_c set.
  const bool conceal = encoded && encoded->flag == 1;
  // The input wraps the engine's bytes; the output shares the record's
  // buffer.
  rtc::scoped_refptr<AudioPacket> in = AudioPacket::Create(
      has_bytes ? rtc::scoped_refptr<avbase::Buffer>(
                      new CountedBuffer(const_cast<uint8_t*>(encoded->data),
                                        static_cast<int32_t>(encoded->length),
                                        /*owns_data=*/false, false))
                : rtc::scoped_refptr<avbase::Buffer>());
  if (conceal)
    in->option_c = 1;
  rtc::scoped_refptr<AudioPacket> out =
      AudioPacket::Create(rtc::scoped_refptr<avbase::Buffer>(decoded->buffer));
  if (!(has_bytes || conceal) || out->buffer->capacity() <= 0) {
    ZLOGE("Invalid pkt! ssrc=%u inpkt=%p outpkt=%p", ssrc,
          static_cast<void*>(in.get()), static_cast<void*>(out.get()));
    return -1;
  }
  // Held through the decode on purpose: RemoveReceiveStream needs this lock to take the track out,
  // so the decoder cannot be freed while it is working. In turn, a slow decode keeps others
  // waiting for the lock.
  std::lock_guard<std::mutex> lock(self->lock_);
  auto it = self->tracks_by_ssrc_.find(ssrc);
  if (it == self->tracks_by_ssrc_.end()) {
    ZLOGE("Invalid ssrc! ssrc is %u.", ssrc);
    return -1;
  }
  const QosTrack& t = it->second;
  if (!t.audio_decoder) {
    ZLOGE("Without audio decoder, ssrc=%u", ssrc);
    return -1;
  }
  // Samples per channel divide by the channel count: a track described
  // without channels cannot say how many there are.
  if (t.channels == 0) {
    ZLOGE("audio track without channels, ssrc=%u: not decoded", ssrc);
    return -1;
  }
  int ret;
  {
    // The inner scope ends the timer right after Decode, so the logged time leaves out the checks
    // and the conversion.
    TimeCost cost(ZephnetNowMillis(), 100, "audio decode cost");
    ret = t.audio_decoder->Decode(in.get(), out.get(), 0);
  }
  if (ret != 0) {
    ZLOGE("audio frame failed to decode, ssrc=%u ret=%d", ssrc, ret);
    return -1;
  }
  decoded->sample_size = 1;
  if (out->buffer.get() != decoded->buffer) {
    // The decoder wrote into storage of its own. The record gets a reference
    // to it; the engine still holds the buffer it lent and releases both.
    out->buffer->AddRef();
    decoded->buffer = out->buffer.get();
  }
  decoded->channels = static_cast<uint16_t>(t.channels);
  decoded->sample_rate = t.sample_rate;
  // Bytes to 16-bit samples to samples per channel: 3840 bytes of stereo give 1920 samples, 960
  // per channel. A negative size counts as 0.
  decoded->samples_per_channel =
      static_cast<uint32_t>(std::max(out->buffer->size(), 0)) / 2 / t.channels;
  decoded->ssrc = ssrc;
  decoded->extra_byte = out->send_flag;
  decoded->extra16 = out->reserved;
  return 0;
}

// Copies the identity of the track into an event for the strategy callbacks. False means that the
// track is gone and the event is untouched, and the caller then drops it. The lock is released on
// return, so the callback that follows runs without it.
bool ZephrtcQos::FillFromTrack(uint32_t ssrc, NetEventBase* event) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = tracks_by_ssrc_.find(ssrc);
  if (it == tracks_by_ssrc_.end())
    return false;
  event->stream_id = it->second.stream_id;
  event->ssrc = ssrc;
  event->track = it->second.msid;
  event->url = it->second.url;
  return true;
}

// Forwards the engine's audio bitrate and redundancy advice. The three strategy callbacks share
// one path: check the pointers, fill the identity from the track, copy the advice and give the
// event away.
void ZephrtcQos::AudioStrategyCallback(void* user_data,
                                       uint32_t ssrc,
                                       const rqse_audio_strategy* result) {
  auto* self = static_cast<ZephrtcQos*>(user_data);
  if (!self) {
    ZLOGI("rqse codec audio strategy without user_data");
    return;
  }
  if (!result) {
    ZLOGI("rqse codec audio strategy without status_strategy");
    return;
  }
  ZLOGI("rqse codec Audio return ssrc %u bitrate %u red_count %d", result->ssrc,
        result->bitrate, result->red_count);
  if (!self->callback_) {
    ZLOGE("qos callback is null.");
    return;
  }
  auto e = std::make_unique<AudioEncodingStrategy>();
  if (!self->FillFromTrack(ssrc, e.get()))
    return;
  e->bitrate = result->bitrate;
  e->red_count = result->red_count;
  self->callback_->OnAudioEncodingStrategy(std::move(e));
}

// Forwards the target size, rate and quantiser range for a video track, on the same path as
// AudioStrategyCallback.
void ZephrtcQos::VideoStatusStrategyCallback(
    void* user_data,
    uint32_t ssrc,
    const rqse_video_status_strategy* result) {
  ZLOGD("rqse codec video status return ");
  auto* self = static_cast<ZephrtcQos*>(user_data);
  if (!self) {
    ZLOGI("rqse codec video status without user_data");
    return;
  }
  if (!result) {
    ZLOGI("rqse codec video status without status_strategy");
    return;
  }
  if (!self->callback_) {
    ZLOGE("qos callback is null.");
    return;
  }
  auto e = std::make_unique<VideoEncodingStatusStrategy>();
  if (!self->FillFromTrack(ssrc, e.get()))
    return;
  e->bitrate = result->br;
  e->fps = result->fps;
  e->vw = result->w;
  e->vh = result->h;
  e->max_qp = result->max_qp;
  e->min_qp = result->min_qp;
  e->same_min_max_qp_svc = result->same_min_max_qp_svc;
  e->svc_layers = result->svc_layers;
  e->remove_ns = result->remove_ns;
  // The event carries this value in two fields; both have to follow the engine's one.
  e->remove_ns_again = result->remove_ns;
  e->fast_qp = result->fast_qp;
  self->callback_->OnVideoEncodingStatusStrategy(std::move(e));
}

// Forwards advice for single frames, where VideoStatusStrategyCallback carries the lasting encoder
// settings.
void ZephrtcQos::VideoEventStrategyCallback(
    void* user_data,
    uint32_t ssrc,
    const rqse_video_event_strategy* result) {
  auto* self = static_cast<ZephrtcQos*>(user_data);
  if (!self) {
    ZLOGI("rqse codec video event without user_data");
    return;
  }
  if (!result) {
    ZLOGI("rqse codec video event without status_strategy");
    return;
  }
  if (!self->callback_) {
    ZLOGE("qos callback is null.");
    return;
  }
  auto e = std::make_unique<VideoEncodingEventStrategy>();
  if (!self->FillFromTrack(ssrc, e.get()))
    return;
  // The video dynamic control's record: `first` is its drop decision,
  // `second` its key-frame request, `wide` the long-term reference asked
  // for; `value` repeats the SSRC.
  e->drop_frame = result->first;
  e->key_frame = result->second;
  e->ltr = result->wide;
  self->callback_->OnVideoEncodingEventStrategy(std::move(e));
}

// Passes a network mode to the transport and tells the engine whether it was taken: 0 once the
// callback has been called, -1 for a refusal. Modes 0 to 4 are accepted, and only while the
// configuration has the feature set to 1.
int64_t ZephrtcQos::NetChangeCallback(void* user_data, uint32_t mode) {
  ZLOGI("net change cb, user_data=%p, mode=%d", user_data,
        static_cast<int>(mode));
  auto* self = static_cast<ZephrtcQos*>(user_data);
  if (!self || mode == 0xffffffffu || !self->callback_) {
    ZLOGE("invalid param");
    return -1;
  }
  if (self->net_change_enabled_ != 1) {
    ZLOGE("config no net change");
    return -1;
  }
  // A mode the transport does not know is refused, not answered as taken.
  if (mode > 4) {
    ZLOGE("net change mode %u out of range", mode);
    return -1;
  }
  self->callback_->OnNetChange(mode);
  return 0;
}

}  // namespace zephnet
