/*
 * Creates streams, hands out their ids and SSRCs, and answers lookups by id, URL base or SSRC. A
 * creation fills a StreamInfo, then picks an id and enters the table under one lock, and only
 * afterwards settles the SSRCs of the tracks, which are indexed under that id. The table, the SSRC
 * index and the record of generated SSRCs have a mutex apiece, and no function here holds two of
 * those three at once. Lookups return counted references, so a stream outlives its removal from
 * the table for as long as a caller holds it.
 */
#include "netsdk/engine/stream_info_manager.h"

#include "base/rtc_base/checks.h"
#include "base/rtc_base/helpers.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/engine/engine_helper.h"
#include "netsdk/signaling/rtp_extension_types.h"

namespace zephnet {

namespace {

const char* OperationName(int32_t service) {
  if (service == kServiceSubscribe)
    return "sub";
  if (service == kServicePublish)
    return "pub";
  return "idle";
}

// Statuses in which a URL may be created again under its old id. Any other status, kStreamCreated
// included, makes the URL busy.
bool IsRedoable(int32_t status) {
  return status == kStreamDnsFailed || status == kStreamFailed ||
         status == kStreamStopping;
}

// The default header extensions of a new stream, by stream mode and service.
RtpExtensionList DefaultExtensions(int32_t stream_mode, int32_t service) {
  if (stream_mode == 1) {
    if (service == kServicePublish)
      return {{1, 5}, {10, 14}, {2, 12}};
    // Differs from the publish list only in order. Since type 2 joins neither the audio nor the
    // video list, both services end up with the same extensions in mode 1.
    return {{1, 5}, {2, 12}, {10, 14}};
  }
  return {{1, 5}, {9, 12}, {7, 13}};
}

}  // namespace

rtc::scoped_refptr<StreamInfo> StreamInfo::Create() {
  // The constructor and destructor of StreamInfo are protected, so an instance has to be made
  // through the counted wrapper and goes away when its last reference is dropped.
  return rtc::scoped_refptr<StreamInfo>(
      new avbase::ReferCountedObject<StreamInfo>());
}

void StreamInfo::SetStatus(int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The mutex orders writers and IsStatus; the atomic is what lets GetStatus read without the
  // lock. Relaxed order publishes nothing but the status itself, so a reader must not infer from
  // it that other fields are up to date.
  status_.store(status, std::memory_order_relaxed);
}

bool StreamInfo::IsStatus(int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_.load(std::memory_order_relaxed) == status;
}

EngineResetCallBackMsg::EngineResetCallBackMsg(
    std::vector<StreamInfoRef> affected)
    : Msg(kMsgEngineResetCallBack), streams(std::move(affected)) {}

EngineResetCallBackMsg::~EngineResetCallBackMsg() = default;

StreamInfoManager::StreamInfoManager() = default;

StreamInfoManager::~StreamInfoManager() = default;

int32_t StreamInfoManager::FindStreamId(const std::string& url) {
  const std::string base = GetUrlWithoutParams(url);
  int32_t id = -1;
  for (const auto& [stream_id, info] : streams_) {
    if (GetUrlWithoutParams(info->param.url) == base) {
      id = stream_id;
      break;
    }
  }
  ZLOGI("stream id=%d, url=%s", id, url.c_str());
  return id;
}

// Decides between a new id, an old one and refusal. The caller holds streams_mutex_ and must keep
// it until the id is in the table, or another thread could be given an id for the same URL base.
int32_t StreamInfoManager::CreateNewStreamIdLocked(const std::string& url,
                                                   int32_t service) {
  const char* op = OperationName(service);
  const int32_t found = FindStreamId(url);
  if (found < 0) {
    int32_t candidate = static_cast<int32_t>(next_id_++);
    // The counter is unsigned, so past 2147483647 the cast turns negative and 0 is tried instead;
    // the check below refuses it if a stream still has that id.
    if (candidate < 0)
      candidate = 0;
    if (streams_.count(candidate)) {
      ZLOGE("Gen duplicate stream id , stream_id=%d, url=%s", candidate,
            url.c_str());
      return -1;
    }
    ZLOGI("Add %s stream, id=%d, url=%s", op, candidate, url.c_str());
    return candidate;
  }
  // The lookup by index cannot insert an empty entry, because FindStreamId has just found this id
  // under the same lock.
  StreamInfo* info = streams_[found].get();
  const int32_t status = info->GetStatus();
  if (IsRedoable(status)) {
    ZLOGI_T(info->trace_id.c_str(),
            "redo %s stream, stream_id=%d status=%d url=%s", op, found, status,
            url.c_str());
    return found;
  }
  ZLOGE("Repeat operation %s stream, stream_id=%d status=%d url=%s", op, found,
        status, url.c_str());
  return -1;
}

// Reserves nothing in the table: two calls for one unknown URL return two different ids, such as 0
// and then 1. GenStreamInfoRef goes to the locked variant directly because std::mutex cannot be
// locked twice by one thread.
int32_t StreamInfoManager::CreateNewStreamId(const std::string& url,
                                             int32_t service) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  return CreateNewStreamIdLocked(url, service);
}

StreamInfoRef StreamInfoManager::GenStreamInfoRef(
    int32_t stream_mode,
    int32_t service,
    const std::string& url,
    const StreamParam& description,
    const std::string& trace_id) {
  // Filled before it is listed, so a concurrent lookup never sees a stream
  // without its URL, and the id is taken and used under one lock: two
  // creations of one URL base cannot both succeed.
  StreamInfoRef info = StreamInfo::Create();
  info->service = service;
  info->trace_id = trace_id;
  info->SetStatus(kStreamCreated);
  // This assignment replaces the whole param, so the URL, mode and stream id have to be set after
  // it. The description's own URL is kept in requested_url, since param.url is overwritten with
  // the URL used for lookups.
  info->param = description;
  info->requested_url = description.url;
  info->param.url = url;
  info->param.stream_mode = stream_mode;
  int32_t id;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    id = CreateNewStreamIdLocked(url, service);
    if (id >= 0) {
      // Records the first stream that was accepted; refused attempts do not count. Neither a later
      // redo nor Clear changes the recorded URL and trace id.
      if (first_stream_pending_) {
        first_stream_pending_ = false;
        first_url_ = url;
        first_trace_id_ = trace_id;
      }
      info->param.stream_id = id;
      // On a redo this replaces the old StreamInfo under the same id. Holders of the old reference
      // keep an object that the table no longer knows.
      streams_[id] = info;
    }
  }
  // A refused stream was not listed and has no SSRC registered, so dropping the only reference is
  // all the cleanup there is.
  if (id < 0) {
    ZLOGE_T(trace_id.c_str(), "Subscribe fail, stream=%s", url.c_str());
    return nullptr;
  }

  // Other modes keep their tracks as described and get no extensions. The id must be set by now,
  // because GenNewTrack registers SSRCs under param.stream_id.
  if (stream_mode == 0 || stream_mode == 1) {
    // Only a publisher invents SSRCs. A subscribed track keeps the first one from its description,
    // or stays without any.
    const bool generate = service == kServicePublish;
    StreamParam& param = info->param;
    for (int i = 0; i < param.UsedAudioTracks(); ++i)
      GenNewTrack(param, &param.audio_tracks[i], kTrackAudio, generate, true);
    for (int i = 0; i < param.UsedVideoTracks(); ++i)
      GenNewTrack(param, &param.video_tracks[i], kTrackVideo, generate, true);
    const RtpExtensionList defaults = DefaultExtensions(stream_mode, service);
    for (size_t i = 0; i < defaults.size(); ++i) {
      const RtpExtension& ext = defaults[i];
      // Two separate tests, not an either-or, because a type can belong to both kinds. In mode 0
      // the defaults {1,5}, {9,12}, {7,13} give audio types 1 and 9 and video types 1 and 7.
      if (IsAudioExtensionType(ext.type)) {
        info->audio_exts.push_back(ext);
        ZLOGI("stream, audio rtp ext i=%d, type=%d, id=%d", static_cast<int>(i),
              ext.type, ext.id);
      }
      if (IsVideoExtensionType(ext.type)) {
        info->video_exts.push_back(ext);
        ZLOGI("stream, video rtp ext i=%d, type=%d, id=%d", static_cast<int>(i),
              ext.type, ext.id);
      }
    }
  }
  ZLOGI(
      "[first_frame] Create new stream info, stream_mode=%d type=%d id=%d, "
      "audio track count=%d, video track count=%d, url=%s",
      stream_mode, service, id, info->param.audio_track_count,
      info->param.video_track_count, url.c_str());
  return info;
}

StreamInfoRef StreamInfoManager::GetStreamInfo(int32_t id) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

StreamInfoRef StreamInfoManager::FindStreamInfo(const std::string& url) {
  const std::string base = GetUrlWithoutParams(url);
  std::lock_guard<std::mutex> lock(streams_mutex_);
  for (const auto& [id, info] : streams_) {
    if (GetUrlWithoutParams(info->param.url) == base)
      return info;
  }
  return nullptr;
}

int32_t StreamInfoManager::RemoveStoppedStream(const std::string& url) {
  const std::string base = GetUrlWithoutParams(url);
  StreamInfoRef removed;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (GetUrlWithoutParams(it->second->param.url) == base &&
          it->second->GetStatus() == kStreamStopping) {
        // Keeping a reference beyond the locked block means erasing cannot destroy the stream
        // while streams_mutex_ is held, and its id can still be read below.
        removed = it->second;
        streams_.erase(it);
        break;
      }
    }
  }
  return removed ? removed->param.stream_id : -1;
}

// Appends to the output in ascending id order without clearing it first. IsStatus locks the
// stream's own mutex while streams_mutex_ is held, so that is the order to keep.
void StreamInfoManager::CollectStreamsByStatus(
    const std::vector<int32_t>& statuses,
    std::vector<StreamInfoRef>* out) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  for (const auto& [id, info] : streams_) {
    for (int32_t status : statuses) {
      if (info->IsStatus(status)) {
        out->push_back(info);
        // Stops at the first match, so a stream is added once even if the list repeats a status.
        break;
      }
    }
  }
}

int32_t StreamInfoManager::GetStreamIdBySsrc(uint32_t ssrc) {
  {
    std::lock_guard<std::mutex> lock(ssrc_mutex_);
    auto it = ssrc_map_.find(ssrc);
    if (it != ssrc_map_.end())
      return it->second;
  }
  ZLOGE("ssrc info is wrong, cannot find stream correct, ssrc=%u", ssrc);
  return -1;
}

void StreamInfoManager::OnUpdateSsrcToTrackList(const StreamParam& d) {
  // One lock covers both the removal and the refill, so a lookup cannot catch the stream with its
  // old SSRCs gone and the new ones not yet in.
  std::lock_guard<std::mutex> lock(ssrc_mutex_);
  for (auto it = ssrc_map_.begin(); it != ssrc_map_.end();) {
    if (it->second == d.stream_id)
      it = ssrc_map_.erase(it);
    else
      ++it;
  }
  for (int i = 0; i < d.UsedAudioTracks(); ++i) {
    const AudioTrackParam& t = d.audio_tracks[i];
    if (t.descs.empty())
      continue;
    // An SSRC that was mapped to another stream moves to this one.
    ssrc_map_[t.descs[0].ssrc] = d.stream_id;
    ZLOGI(
        "Update audio track, i=%d, msid=%s, ssrc size=%zu, codec=%d, "
        "samplerate=%d, channel=%d",
        i, t.track_label.c_str(), t.descs.size(), t.codec, t.sample_rate,
        t.channels);
  }
  for (int i = 0; i < d.UsedVideoTracks(); ++i) {
    const VideoTrackParam& t = d.video_tracks[i];
    if (t.descs.empty())
      continue;
    ssrc_map_[t.descs[0].ssrc] = d.stream_id;
    ZLOGI(
        "Update video track, i=%d, msid=%s, ssrc size=%zu, codec=%d, "
        "sps=[%p:%d], pps=[%p:%d], vps=[%p:%d]",
        i, t.track_label.c_str(), t.descs.size(), t.codec,
        static_cast<const void*>(t.sps.data()), t.sps_len,
        static_cast<const void*>(t.pps.data()), t.pps_len_,
        static_cast<const void*>(t.vps_.data()), t.vps_len_);
  }
  // The size logged counts SSRC entries across the whole map, not streams: two audio tracks and
  // one video track with distinct SSRCs add three.
  ZLOGI("Update track list, current stream size=%zu", ssrc_map_.size());
}

void StreamInfoManager::GenNewTrack(const StreamParam& description,
                                    TrackParam* track,
                                    int32_t kind,
                                    bool generate,
                                    bool register_ssrc) {
  uint32_t ssrc;
  if (track->descs.empty()) {
    if (!generate)
      return;
    ssrc = GenerateSsrc();
  } else {
    // Read before the clear, which destroys the desc. The rebuilt desc has the SSRC alone, so
    // payloads from the description are dropped.
    ssrc = track->descs[0].ssrc;
    track->descs.clear();
  }
  track->descs.emplace_back(ssrc);
  if (kind == kTrackAudio) {
    ZLOGI("id=%d mode=%d new audio ssrc=%u", description.stream_id,
          description.stream_mode, ssrc);
  } else {
    ZLOGI("id=%d mode=%d new video ssrc=%u", description.stream_id,
          description.stream_mode, ssrc);
  }
  if (register_ssrc) {
    std::lock_guard<std::mutex> lock(ssrc_mutex_);
    ssrc_map_[ssrc] = description.stream_id;
  }
}

uint32_t StreamInfoManager::GenerateSsrc() {
  // SSRCs only have to be unpredictable and distinct; the secure generator
  // keeps two engines made in the same second from sharing them.
  rtc::SecureRandomGenerator generator;
  std::lock_guard<std::mutex> lock(generator_mutex_);
  // Draws again on zero or on a number generated before. The record survives Clear, so a cleared
  // manager still does not reuse an SSRC it generated.
  while (true) {
    uint32_t ssrc = 0;
    // A failing generator ends the process here, so callers have no error value to check.
    RTC_CHECK(generator.Generate(&ssrc, sizeof(ssrc)));
    if (ssrc != 0 && ssrcs_handed_out_.insert(ssrc).second)
      return ssrc;
  }
}

void StreamInfoManager::Clear() {
  std::map<int32_t, StreamInfoRef> streams;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    // Swapping leaves the table empty at once and moves the release of the streams outside the
    // lock. Ids are not reset: the next new stream continues the count.
    streams.swap(streams_);
  }
  streams.clear();
  std::lock_guard<std::mutex> lock(ssrc_mutex_);
  ssrc_map_.clear();
}

size_t StreamInfoManager::StreamCount() {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  return streams_.size();
}

size_t StreamInfoManager::SsrcCount() {
  std::lock_guard<std::mutex> lock(ssrc_mutex_);
  return ssrc_map_.size();
}

std::string StreamInfoManager::GetFirstUrl() {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  // Returns a copy made under the lock, as another thread may be storing the first URL; empty
  // until a stream has been accepted.
  return first_url_;
}

std::string StreamInfoManager::GetFirstTraceId() {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  return first_trace_id_;
}

}  // namespace zephnet
