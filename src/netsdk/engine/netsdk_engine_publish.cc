// Publishing through the engine: the public stream calls, the connect step
// that picks a server (from the URL or by name resolution) and asks the
// transport to connect, and the handling of the answers.
#include <algorithm>
#include <utility>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/dns/dns_plugin.h"
#include "netsdk/engine/netsdk_engine.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/qos/time_cost.h"
#include "netsdk/signaling/signaling_plugin.h"
#include "netsdk/transport/transport_plugin.h"

namespace zephnet {
namespace {

constexpr int64_t kDnsTimeoutMs = 2000;

// An unknown mode is not fatal: the request still goes out, asking for no extensions.
RtpExtensionList PublishExtensions(int32_t stream_mode) {
  if (stream_mode == 1)
    return {{1, 5}, {10, 14}, {2, 12}};
  if (stream_mode == 0)
    return {{1, 5}, {9, 12}, {7, 13}};
  ZLOGW("invalid stream_mode=%d", stream_mode);
  return {};
}

// Shared by the publish check and WriteFrame, so a codec added here is accepted in both places.
// The same goes for IsAudioCodec.
bool IsVideoCodec(int32_t codec) {
  return codec == 3 || codec == 4;
}

bool IsAudioCodec(int32_t codec) {
  return codec == 1000 || codec == 1001 || codec == 1006 || codec == 1007;
}

}  // namespace

// The signaling result is the index into the table, so the order of the entries matters: 0 stays
// 0, 6 and 8 both become -4, and 9 becomes -14. A negative result, or 10 and above, gives -1.
int NetsdkEngine::MapSignalingResult(int32_t result) {
  static constexpr int kCodes[] = {0, -5, -3, -8, -1, -7, -4, -12, -4, -14};
  if (result < 0 || result >= static_cast<int32_t>(std::size(kCodes)))
    return -1;
  return kCodes[result];
}

// Stops at the first rule that fails, logs it and returns false. With tracks_optional set, a
// stream without any track passes; Publish does not allow that.
bool NetsdkEngine::VerifyPubStreamConfig(const StreamParam& param,
                                         const std::string& trace_id,
                                         bool tracks_optional) {
  const char* tag = trace_id.c_str();
  const int32_t videos = param.video_track_count;
  const int32_t audios = param.audio_track_count;
  // The counts are checked before the loops because they bound the indexes into the fixed track
  // arrays. The log prints them as unsigned, so a count of -1 appears as 4294967295.
  if (param.url.empty() || videos < 0 || videos > kMaxTracks || audios < 0 ||
      audios > kMaxTracks) {
    ZLOGE_T(tag, "invalid param, audio count=%u, video count=%u, url=%s",
            static_cast<unsigned>(audios), static_cast<unsigned>(videos),
            param.url.c_str());
    return false;
  }
  if (videos == 0 && audios == 0 && !tracks_optional) {
    ZLOGE_T(tag, "no track, audio count=%u, video count=%u",
            static_cast<unsigned>(audios), static_cast<unsigned>(videos));
    return false;
  }
  for (int i = 0; i < videos; ++i) {
    const VideoTrackParam& t = param.video_tracks[i];
    if (t.type != 2 || !IsVideoCodec(t.codec) || t.bitrate_bps == 0) {
      ZLOGE_T(tag, "invalid video param, i=%d, type=%d, codec=%d, bps=%u", i,
              t.type, t.codec, t.bitrate_bps);
      return false;
    }
  }
  for (int i = 0; i < audios; ++i) {
    const AudioTrackParam& t = param.audio_tracks[i];
    if (t.type != 1 || !IsAudioCodec(t.codec) ||
        (t.channels != 1 && t.channels != 2) || t.bitrate_bps == 0) {
      ZLOGE_T(
          tag,
          "invalid audio param, i=%d, type=%d, codec=%d, channel=%d, bps=%u", i,
          t.type, t.codec, t.channels, t.bitrate_bps);
      return false;
    }
    switch (t.sample_rate) {
      case 8000:
      case 16000:
      case 22050:
      case 24000:
      case 32000:
      case 44100:
      case 48000:
        break;
      default:
        ZLOGE_T(tag, "invalid audio param, i=%d, sample_rate_=%d", i,
                t.sample_rate);
        return false;
    }
    // The profile matters for codec 1006 alone; the other audio codecs pass with whatever profile_
    // holds.
    if (t.codec == 1006 && t.profile_ != 1 && t.profile_ != 4 &&
        t.profile_ != 28) {
      ZLOGE_T(tag, "invalid audio aac param, i=%d, profile_=%d", i, t.profile_);
      return false;
    }
  }
  return true;
}

// Returns the stream id, which may be 0, or -1 when the request is refused. An id means that the
// publish is under way, not that the server has accepted it: that answer comes later through
// OnPublishResult. The lock is held throughout, as ConnectStepLocked requires.
int NetsdkEngine::Publish(const StreamParam& param,
                          const std::string& trace_id) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (state_ < kEngineStarted) {
    ZLOGE("Engine is off working, state=%d", state_);
    return -1;
  }
  if (!VerifyPubStreamConfig(param, trace_id, false)) {
    ZLOGE_T(trace_id.c_str(), "pub fail due to pub config");
    return -1;
  }
  const std::string name = GetStreamName(param.url);
  StreamInfoRef stream = streams_.GenStreamInfoRef(duv_mode_, kServicePublish,
                                                   name, param, trace_id);
  if (stream == nullptr) {
    ZLOGE("fail to publish stream=%s", name.c_str());
    return -1;
  }
  // Has to be set before ConnectStepLocked, which reads the server from it. The stream itself is
  // filed under the shorter name, so the parameters of the URL survive only here.
  stream->requested_url = param.url;
  ZLOGI("[n_eng][inf][pub][inv:%s] param: %s", trace_id.c_str(),
        param.ToString().c_str());
  ConnectStepLocked(stream, trace_id);
  return stream->param.stream_id;
}

// Moves a stream as far as the engine's state allows; the caller holds state_mutex_. A started
// engine picks a server and connects, or begins a name lookup. A connected one sends the stream
// request straight away. While a lookup is running nothing is sent, and OnDnsResult picks the
// stream up later.
void NetsdkEngine::ConnectStepLocked(const StreamInfoRef& stream,
                                     const std::string& trace_id) {
  const bool subscribe = stream->service == kServiceSubscribe;
  if (state_ == kEngineStarted) {
    const std::string& url = stream->requested_url;
    // The redirect address goes in as well, so a URL that names no server can still produce an
    // entry after OnRemoteIpChange has stored one.
    BuildServerList(redirect_ip_, redirect_port_, url, &servers_);
    std::string ip;
    uint32_t port = 0;
    if (GetServer(&servers_, &ip, &port, /*next=*/false)) {
      // The join is posted ahead of the stream request, and both go to the signaling plugin.
      if (duv_mode_ == 0)
        SendJoinInfo2SignalingLocked(url, ip);
      TransPortConnectRequestLocked(url, ip, port, trace_id);
      // Set as soon as the connect has been requested, not when the transport reports success.
      // Streams published from now on skip the server choice and just send their request.
      state_ = kEngineConnected;
      if (subscribe)
        SubscribeStreamLocked(stream, trace_id);
      else
        PublishStreamLocked(stream, trace_id);
    } else {
      DnsRequestLocked(GetStreamName(url), trace_id);
      state_ = kEngineResolving;
    }
  } else if (state_ == kEngineConnected) {
    if (subscribe) {
      ZLOGI("[n_eng][sub][inv:%s]sub use previous dns results",
            trace_id.c_str());
      SubscribeStreamLocked(stream, trace_id);
    } else {
      ZLOGI("pub use previous dns results");
      PublishStreamLocked(stream, trace_id);
    }
  }
  // Resolving: the stream waits in state 1 for the result.
}

void NetsdkEngine::PublishStreamLocked(const StreamInfoRef& stream,
                                       const std::string& trace_id) {
  // OnPublish accepts an answer only for a stream in this state, so the status is set before the
  // request leaves.
  stream->SetStatus(kStreamRequestSent);
  auto msg = std::make_unique<StreamPubMsg>(stream->param);
  msg->trace_id = trace_id;
  msg->requested_exts = PublishExtensions(duv_mode_);
  if (PostMsgTo(std::move(msg), signaling_->GetAddr()) != 0)
    ZLOGE("post StreamPubMsg msg failed");
}

void NetsdkEngine::DnsRequestLocked(const std::string& name,
                                    const std::string& trace_id) {
  ZLOGI("[n_eng]DnsRequest url %s", name.c_str());
  // Remembered because a DNS result may come back without a URL; OnDnsResult then fills in this
  // name.
  dns_request_name_ = name;
  auto msg = std::make_unique<DnsGetIpMsg>(name, trace_id);
  msg->timeout_ms = kDnsTimeoutMs;
  PostMsgTo(std::move(msg), dns_->GetAddr());
}

void NetsdkEngine::SendJoinInfo2SignalingLocked(const std::string& url,
                                                const std::string& ip) {
  // The address goes into the line: a join that went to the wrong server is
  // otherwise hard to tell from the log.
  ZLOGI("SendJoinInfo, url=%s, ip=%s", url.c_str(), ip.c_str());
  // join_ is a member, so its other fields carry over from earlier joins and just the URL and the
  // address change here.
  join_.url = url;
  join_.slb_ip = ip;
  auto msg = std::make_unique<JoinInfoMsg>();
  msg->join = join_;
  if (PostMsgTo(std::move(msg), signaling_->GetAddr()) != 0)
    ZLOGE("post JoinInfoMsg failed");
}

void NetsdkEngine::TransPortConnectRequestLocked(const std::string& url,
                                                 const std::string& ip,
                                                 uint32_t port,
                                                 const std::string& trace_id) {
  ZLOGI("TransPortConnectRequest ip %s port %d", ip.c_str(),
        static_cast<int>(port));
  uint32_t connect_port = port;
  // Over WebSocket a configured default port replaces the one passed in: a URL with port 45984 and
  // a default of 8080 connects to 8080. A default of 0 keeps the given port.
  if (config_.transport_type == 1 && config_.trans.ws_default_port != 0) {
    connect_port = static_cast<uint32_t>(config_.trans.ws_default_port);
    ZLOGI("TransPortConnectRequest ip %s port %d", ip.c_str(),
          static_cast<int>(connect_port));
  }
  auto msg = std::make_unique<TransportConnectMsg>();
  msg->trace_id = trace_id;
  msg->server = ip;
  msg->port = connect_port;
  msg->url = url;
  msg->trans_type = config_.transport_type;
  msg->config = config_.trans;
  if (PostMsgTo(std::move(msg), transport_->GetAddr()) == 0) {
    // Recorded only when the message could be posted. OnPublish builds the server text for the
    // user from these two values.
    last_connect_ip_ = ip;
    last_connect_port_ = static_cast<int32_t>(port);
  } else {
    ZLOGE("post TransportConnectMsg msg failed");
  }
}

// Works in three steps: settle the engine state under the lock, move the waiting streams along,
// then tell the user about a failure with no lock held.
void NetsdkEngine::OnDnsResult(Msg* msg) {
  auto* result = static_cast<DnsResultMsg*>(msg);
  const bool ok = result->code == 0;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // An answer can arrive after the engine has moved on, for example when Degrade has put it back
    // to started. Acting on it would connect to an address nobody is waiting for.
    if (state_ != kEngineResolving) {
      ZLOGI("engine state[%d] change ,ignore dnsResult msg", state_);
      return;
    }
    if (result->url.empty())
      result->url = dns_request_name_;
    if (!ok) {
      // Back to started, so the next Publish goes through the whole server choice again and may
      // begin a new lookup.
      state_ = kEngineStarted;
      ZLOGE("DnsFail, code=%d, url=%s", result->code, result->url.c_str());
    } else {
      ZLOGI("on dns success, sfu ip=%s, url=%s", result->ip.c_str(),
            result->url.c_str());
      state_ = kEngineConnected;
      // The lookup yields an address without a port, so the default port is used.
      TransPortConnectRequestLocked(result->url, result->ip,
                                    kDefaultRedirectPort, result->trace_id);
    }
  }
  std::vector<StreamInfoRef> waiting;
  // Streams left over from an earlier failed lookup are collected too, so one later success also
  // starts those.
  streams_.CollectStreamsByStatus({kStreamCreated, kStreamDnsFailed}, &waiting);
  for (const StreamInfoRef& stream : waiting) {
    if (!ok) {
      stream->SetStatus(kStreamDnsFailed);
      continue;
    }
    if (stream->service == kServicePublish) {
      ZLOGI("On dns success, PublishStream id=%d, url=%s",
            stream->param.stream_id, stream->param.url.c_str());
      // Taken anew for each stream, since PublishStreamLocked expects it and the scope above has
      // already released it.
      std::lock_guard<std::mutex> lock(state_mutex_);
      PublishStreamLocked(stream, stream->trace_id);
    } else if (stream->service == kServiceSubscribe) {
      ZLOGI("On dns success, SubscribeStream id=%d, url=%s",
            stream->param.stream_id, stream->param.url.c_str());
      std::lock_guard<std::mutex> lock(state_mutex_);
      SubscribeStreamLocked(stream, stream->trace_id);
    }
    stream->SetStatus(kStreamRequestSent);
  }
  // One event per failed lookup, however many streams were waiting. It carries the name that was
  // looked up.
  if (!ok && callback_ != nullptr) {
    NetEventBase event(kNetEventDnsFailed);
    event.url = result->url;
    TimeCost cost(rtc::TimeMillis(), 0, "cb cost for dnsfail");
    callback_->OnMediaEvents(&event);
  }
}

// Matches the answer to a stream by URL, stores the negotiated parameters, passes them to the QoS
// side and reports to the user. A first answer of 8 takes another route and restarts everything
// over WebSocket.
void NetsdkEngine::OnPublish(Msg* msg) {
  auto* answer = static_cast<SignalingPubResult*>(msg);
  const char* tag = answer->tag();
  ZLOGI("[n_eng][event] netsdk engine pub result %d url %s", answer->result,
        answer->stream.url.c_str());
  if (answer->result == 8 && !config_.degrade_blocked) {
    Degrade();
    config_.degrade_blocked = true;
    ZLOGI(
        "[n_eng][event][pub][inv:%s][first_frame]first pub timeout and "
        "degrade, url=%s",
        tag, answer->stream.url.c_str());
    // The user is told nothing yet. Degrade has requested the streams again, and the answer to the
    // new request is the one that gets reported.
    return;
  }
  StreamInfoRef stream = streams_.FindStreamInfo(answer->stream.url);
  if (stream == nullptr) {
    ZLOGE("[n_eng][event][pub][inv:%s][first_frame]invalid stream, url=%s", tag,
          answer->stream.url.c_str());
    return;
  }
  stream->signal_status = answer->status;
  // The answer came from the signaling side, while the user knows the stream by the engine's id.
  // The id is filled in here because answer->stream is what the callback receives.
  answer->stream.stream_id = stream->param.stream_id;
  const int code = MapSignalingResult(answer->result);
  std::string server;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!last_connect_ip_.empty())
      server = last_connect_ip_ + ":" + std::to_string(last_connect_port_);
    // An answer that arrives after UnPublish finds the stream stopping. It is dropped without a
    // callback, so it cannot bring the stream back to working.
    if (stream->GetStatus() != kStreamRequestSent) {
      ZLOGE("[n_eng][event][pub][inv:%s][first_frame] invalid status=%d", tag,
            stream->GetStatus());
      return;
    }
    if (code != 0) {
      ZLOGE(
          "[n_eng][event][pub][inv:%s][first_frame]pub fail, ret=%d, id=%d, "
          "signal_cost=%lld, transmitt_count=%d, url=%s",
          tag, code, stream->param.stream_id,
          static_cast<long long>(answer->status.sct), answer->status.stc,
          answer->stream.url.c_str());
      stream->SetStatus(kStreamFailed);
    } else {
      // A mismatch in the extensions is just logged; the publish goes on with what the server
      // answered.
      if (!VerifyRtpHeaderExtentionResponse(stream->audio_exts,
                                            answer->audio_exts))
        ZLOGW("on pub, audio rtp ext fail");
      if (!VerifyRtpHeaderExtentionResponse(stream->video_exts,
                                            answer->video_exts))
        ZLOGW("on pub, video rtp ext fail");
      // The answer replaces the stored parameters as a whole two lines below, so the stream mode
      // and the local track details are merged into it first. Without that they would be lost.
      answer->stream.stream_mode = stream->param.stream_mode;
      UpdateTrackParam(&answer->stream, stream->param);
      stream->param = answer->stream;
      stream->answered_audio_exts = answer->audio_exts;
      stream->answered_video_exts = answer->video_exts;
      ZLOGI(
          "[n_eng][event][pub][inv:%s][first_frame] on pub, stream id=%d, "
          "result=%d, signal_cost_time=%lld, sendcnt=%d, param=%s",
          tag, stream->param.stream_id, code,
          static_cast<long long>(answer->status.sct), answer->status.stc,
          stream->param.ToString().c_str());
      auto to_qos = std::make_unique<StreamPubMsg>(stream->param);
      to_qos->trace_id = answer->trace_id;
      to_qos->audio_exts = stream->answered_audio_exts;
      to_qos->video_exts = stream->answered_video_exts;
      PostMsgTo(std::move(to_qos), qos_->GetAddr());
      // Set after the QoS side has been sent the stream. WriteFrame turns frames away until this
      // status, so no frame can be queued there ahead of the stream it belongs to.
      stream->SetStatus(kStreamWorking);
    }
  }
  // Runs after the lock is released, so the user may call Publish or UnPublish from inside the
  // callback without deadlocking.
  if (callback_ != nullptr) {
    StreamResult result{answer->trace_id, answer->stream, answer->status,
                        server};
    TimeCost cost(rtc::TimeMillis(), 0, "cb cost for onpub");
    callback_->OnPublishResult(result, code);
  }
  // Once an answer has been handled, accepted or failed, a later 8 no longer triggers a degrade
  // and is reported as -4. Answers dropped above for an unknown stream or a wrong status do not
  // get here.
  config_.degrade_blocked = true;
}

// Returns 0 once the request is posted. The stream stays in streams_ as stopping until the
// signaling side answers and OnUnPublish removes it.
int NetsdkEngine::UnPublish(int32_t stream_id, const std::string& trace_id) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (state_ < kEngineStarted) {
    ZLOGE("Engine is off working, state=%d", state_);
    return -1;
  }
  StreamInfoRef stream = streams_.GetStreamInfo(stream_id);
  if (stream == nullptr) {
    ZLOGE("invalid streamId=%d", stream_id);
    return -1;
  }
  ZLOGI(
      "[n_eng][inf][unpub][inv:%s] undo pub, stream id=%d, service=%d, "
      "status=%d, url=%s",
      trace_id.c_str(), stream_id, stream->service, stream->GetStatus(),
      stream->param.url.c_str());
  if (stream->service != kServicePublish) {
    ZLOGE("not pub stream, id=%d", stream_id);
    return -1;
  }
  stream->trace_id = trace_id;
  // From here on WriteFrame answers -3 for this stream, so the user's frames stop before the QoS
  // side is told to drop it.
  stream->SetStatus(kStreamStopping);
  auto to_qos = std::make_unique<StreamUnpubMsg>(stream->param.url);
  to_qos->trace_id = trace_id;
  PostMsgTo(std::move(to_qos), qos_->GetAddr());
  auto to_signaling = std::make_unique<StreamUnpubMsg>(stream->param.url);
  to_signaling->trace_id = trace_id;
  if (PostMsgTo(std::move(to_signaling), signaling_->GetAddr()) != 0) {
    ZLOGE("post StreamUnpubMsg msg failed");
    return -1;
  }
  return 0;
}

void NetsdkEngine::OnUnPublish(Msg* msg) {
  auto* answer = static_cast<SignalingUnpubResult*>(msg);
  ZLOGI("[n_eng][event] netsdk engine unpub result %d url %s", answer->result,
        answer->url.c_str());
  // The stream is removed whatever the result says, so a failed unpublish still frees its entry
  // and the user gets both the id and the error code. An unknown URL produces no callback.
  const int32_t id = streams_.RemoveStoppedStream(answer->url);
  if (id < 0) {
    ZLOGE("on unpub, invalid url=%s", answer->url.c_str());
    return;
  }
  const int code = MapSignalingResult(answer->result);
  ZLOGI(
      "[n_eng][event][unpub][inv:%s]OnUnPublish stream id=%d, result=%d, "
      "signal_cost_time=%lld, sendcnt=%d",
      answer->tag(), id, code, static_cast<long long>(answer->status.sct),
      answer->status.stc);
  if (callback_ != nullptr) {
    StreamIdResult result{answer->trace_id, id, answer->status};
    TimeCost cost(rtc::TimeMillis(), 0, "cb cost for onunpub");
    callback_->OnUnPublishResult(result, code);
  }
}

// Returns -3 when the engine or the stream is not ready, -1 for a bad argument, and otherwise what
// posting to the QoS side returns. The state lock covers only the first check, so it is not held
// while the packet is examined and posted.
int NetsdkEngine::WriteFrame(int32_t stream_id,
                             const std::string& msid,
                             const rtc::scoped_refptr<Packet>& packet) {
  StreamInfoRef stream;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ < kEngineStarted) {
      ZLOGE("Engine is off working, state=%d", state_);
      return -3;
    }
  }
  stream = streams_.GetStreamInfo(stream_id);
  if (packet == nullptr || stream == nullptr) {
    ZLOGE("invalid param, stream id=%d, frame=%p", stream_id,
          static_cast<void*>(packet.get()));
    return -1;
  }
  if (stream->service != kServicePublish) {
    ZLOGE("not pub, stream id=%d, service=%d", stream_id, stream->service);
    return -1;
  }
  const int32_t status = stream->GetStatus();
  // A stream whose update is still pending goes on accepting frames, so an update does not
  // interrupt the media.
  if (status != kStreamWorking && status != kStreamUpdatePending) {
    ZLOGE("pub not working, stream id=%d, status=%d, msid=%s, codec=%d",
          stream_id, status, msid.c_str(), packet->codec);
    return -3;
  }
  // The codec decides the kind; a packet object of the other kind is
  // refused rather than misread.
  std::unique_ptr<Msg> msg;
  auto* video = dynamic_cast<VideoPacket*>(packet.get());
  auto* audio = dynamic_cast<AudioPacket*>(packet.get());
  // Both the codec and the object type have to agree. Codec 3 in an AudioPacket fails here because
  // the video cast is null, fails the next test because 3 is no audio codec, and ends in -1.
  if (IsVideoCodec(packet->codec) && video != nullptr) {
    // The message holds its own reference to the packet, so the caller may let go of it as soon as
    // this returns.
    msg = std::make_unique<VideoPacketMsg>(
        stream_id, msid, rtc::scoped_refptr<VideoPacket>(video));
  } else if (IsAudioCodec(packet->codec) && audio != nullptr) {
    msg = std::make_unique<AudioPacketMsg>(
        stream_id, msid, rtc::scoped_refptr<AudioPacket>(audio));
  } else {
    ZLOGE("write invalid frame, stream id=%d, msid=%s, codec=%d", stream_id,
          msid.c_str(), packet->codec);
    return -1;
  }
  return PostMsgTo(std::move(msg), qos_->GetAddr());
}

// Switches the running engine from UDP to WebSocket: reset the plugins, change the transport type,
// shorten the connect time-out and request the streams again.
void NetsdkEngine::Degrade() {
  ZLOGI("netsdk engine degrade.");
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ <= kEngineOff) {
      ZLOGE("Engine is off working, state=%d", state_);
      return;
    }
    // ConnectStepLocked picks a server and connects only from this state; left at connected, it
    // would send stream requests with no new connection. It also makes OnDnsResult ignore a late
    // lookup answer.
    state_ = kEngineStarted;
  }
  PluginReset(false);
  std::lock_guard<std::mutex> lock(state_mutex_);
  // From now on connects use the WebSocket port, and OnNetworkDetection refuses to switch ports.
  config_.transport_type = 1;
  udp_switching_tcp_ = true;
  // The WebSocket connect gets what the UDP try left of the configured
  // time-out. A configured time-out no longer than the UDP try leaves
  // nothing (or less than zero, which the signaling would answer by
  // dropping every configured timing for its defaults): the shortest
  // accepted time-out then.
  const int32_t left = config_.saved_connect_timeout -
                       config_.signal.netsdk_switch_ws_tcp_timeout;
  if (left < kMinSfuConnectTimeoutMs) {
    ZLOGW("degrade: connect time-out left %d ms, using %d ms", left,
          kMinSfuConnectTimeoutMs);
  }
  config_.signal.sfu_connect_timeout = std::max(left, kMinSfuConnectTimeoutMs);
  // Posted before the streams are requested again, so the signaling side has the new time-out when
  // those requests reach it.
  PostMsgTo(std::make_unique<SignalingConfigMsg>(config_.signal),
            signaling_->GetAddr());
  for (int32_t id = 0;; ++id) {
    StreamInfoRef stream = streams_.GetStreamInfo(id);
    if (stream == nullptr)
      break;
    // When the first stream finds a server, it connects and moves the engine to connected, and
    // those after it just send their requests. If a lookup is needed, they all wait for its
    // result.
    ConnectStepLocked(stream, stream->trace_id);
  }
  ZLOGI("netsdk engine degrade done.");
}

}  // namespace zephnet
