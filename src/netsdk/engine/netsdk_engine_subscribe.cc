// Subscribing through the engine, and the answers to update requests of
// either service: the mirror of publishing for streams received from the
// server. The connect step itself is shared with publishing.
#include <utility>

#include "base/rtc_base/time_utils.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/engine/netsdk_engine.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/qos/time_cost.h"
#include "netsdk/signaling/signaling_plugin.h"

namespace zephnet {
namespace {

// Every subscribe asks for the same extensions, whatever the stream mode.
RtpExtensionList SubscribeExtensions() {
  return {{1, 5}, {9, 12}, {7, 13}};
}

}  // namespace

// Checks and registers the stream, then hands it to the connect step. The returned id means that
// the request was taken on, not that media flows: the outcome comes later through
// OnSubscribeResult. A return of -1 means that no callback will follow, as no request was made.
int NetsdkEngine::Subscribe(const StreamParam& param,
                            const std::string& trace_id) {
  // Held to the end, so the state check, the new entry and the connect step are one step for the
  // handlers below that take the same mutex.
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Relies on the order of the enum: states below kEngineStarted count as not running.
  if (state_ < kEngineStarted) {
    ZLOGE("Engine is off working, state=%d", state_);
    return -1;
  }
  // The server describes the tracks in its answer, so none are required.
  if (!VerifyPubStreamConfig(param, trace_id, /*tracks_optional=*/true)) {
    ZLOGE_T(trace_id.c_str(), "sub fail due to sub config");
    return -1;
  }
  const std::string name = GetStreamName(param.url);
  StreamInfoRef stream = streams_.GenStreamInfoRef(duv_mode_, kServiceSubscribe,
                                                   name, param, trace_id);
  if (stream == nullptr) {
    ZLOGE("fail to subscribe stream=%s", name.c_str());
    return -1;
  }
  // Keeps the URL as the caller gave it, beside the shorter stream name that the entry was created
  // with.
  stream->requested_url = param.url;
  ZLOGI("[n_eng][inf][sub][inv:%s] param: %s", trace_id.c_str(),
        param.ToString().c_str());
  ConnectStepLocked(stream, trace_id);
  return stream->param.stream_id;
}

// Sends the request to the signaling plugin. Expects state_mutex_ to be held by the caller, as
// Subscribe does around the connect step.
void NetsdkEngine::SubscribeStreamLocked(const StreamInfoRef& stream,
                                         const std::string& trace_id) {
  // Set before the message is posted, because OnSubscribe drops an answer that finds the stream in
  // another status.
  stream->SetStatus(kStreamRequestSent);
  auto msg = std::make_unique<StreamSubMsg>(stream->param);
  msg->trace_id = trace_id;
  // The same message type goes to the QoS plugin in OnSubscribe, but there it carries the answered
  // extensions instead of the requested ones.
  msg->requested_exts = SubscribeExtensions();
  // Logged before the post, since the move leaves msg empty.
  ZLOGI("[n_eng][sub][inv:%s] rtp ext count %d ,StreamParam={%s}",
        trace_id.c_str(), static_cast<int>(msg->requested_exts.size()),
        stream->param.ToString().c_str());
  if (PostMsgTo(std::move(msg), signaling_->GetAddr()) != 0)
    ZLOGE("post StreamSubMsg msg failed");
}

// Handles the server's answer to a subscribe. A first time-out may be spent on a degrade;
// otherwise the stream moves to working or failed under the lock, the QoS plugin is told on
// success, and the user is called after the lock is released.
void NetsdkEngine::OnSubscribe(Msg* msg) {
  auto* answer = static_cast<SignalingSubResult*>(msg);
  const char* tag = answer->tag();
  ZLOGI("[n_eng][event] netsdk engine sub result %d url %s", answer->result,
        answer->stream.url.c_str());
  // Result 8 is the time-out. The first one starts the degrade and returns without a callback;
  // with degrade_blocked set, a second one runs on below and is reported as a failure.
  if (answer->result == 8 && !config_.degrade_blocked) {
    Degrade();
    config_.degrade_blocked = true;
    ZLOGI(
        "[n_eng][event][sub][inv:%s][first_frame]first sub timeout and "
        "degrade, url=%s",
        tag, answer->stream.url.c_str());
    return;
  }
  StreamInfoRef stream = streams_.FindStreamInfo(answer->stream.url);
  if (stream == nullptr) {
    ZLOGE("invalid stream, url=%s", answer->stream.url.c_str());
    return;
  }
  stream->signal_status = answer->status;
  // The id is local to this engine, so it is put into the answer before that replaces the stream's
  // parameters and goes to the user.
  answer->stream.stream_id = stream->param.stream_id;
  const int code = MapSignalingResult(answer->result);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Drops late and repeated answers without a callback. After a successful answer the status is
    // kStreamWorking, so a second copy of it ends here.
    if (stream->GetStatus() != kStreamRequestSent) {
      ZLOGE("[n_eng][sub][first_frame][inv:%s] stream id= %d invalid status=%d",
            tag, stream->param.stream_id, stream->GetStatus());
      return;
    }
    if (code != 0) {
      ZLOGE(
          "[n_eng][sub][first_frame][inv:%s] sub fail, result=%d, "
          "stream_id=%d, signal_cost_time=%lld, sendcnt=%d, url=%s ",
          tag, code, stream->param.stream_id,
          static_cast<long long>(answer->status.sct), answer->status.stc,
          answer->stream.url.c_str());
      stream->SetStatus(kStreamFailed);
    } else {
      // An extension mismatch is just a warning; the subscribe still succeeds.
      if (!VerifyRtpHeaderExtentionResponse(stream->audio_exts,
                                            answer->audio_exts))
        ZLOGW("on sub, audio rtp ext fail");
      if (!VerifyRtpHeaderExtentionResponse(stream->video_exts,
                                            answer->video_exts))
        ZLOGW("on sub, video rtp ext fail");
      // The server's description of what it sends replaces ours as it is.
      stream->param = answer->stream;
      // Kept on the stream because OnSubscribeUpdate sends them to the QoS plugin again with the
      // changed tracks.
      stream->answered_audio_exts = answer->audio_exts;
      stream->answered_video_exts = answer->video_exts;
      stream->SetStatus(kStreamWorking);
      ZLOGI("[n_eng][sub][first_frame][inv:%s] sub succeed, param: %s", tag,
            stream->param.ToString().c_str());
      // Built after the parameters were replaced, so the QoS plugin gets the tracks the server
      // described and not those of the request.
      auto to_qos = std::make_unique<StreamSubMsg>(stream->param);
      to_qos->trace_id = answer->trace_id;
      to_qos->audio_exts = stream->answered_audio_exts;
      to_qos->video_exts = stream->answered_video_exts;
      PostMsgTo(std::move(to_qos), qos_->GetAddr());
    }
  }
  // Called with state_mutex_ released: a user who calls Subscribe from inside the callback would
  // otherwise lock the same std::mutex twice on one thread.
  if (callback_ != nullptr) {
    StreamResult result{answer->trace_id, answer->stream, answer->status, {}};
    // Lives until the end of this block, so the time it reports covers the callback.
    TimeCost cost(rtc::TimeMillis(), 0,
                  "[n_eng][sub][first_frame] cb cost for onsub");
    callback_->OnSubscribeResult(result, code);
  }
  // Reached after success and failure alike: once an answer has been reported, a later time-out no
  // longer starts a degrade.
  config_.degrade_blocked = true;
}

// Takes the stream out once the server has answered an unsubscribe, and reports the result in any
// case.
void NetsdkEngine::OnUnSubscribe(Msg* msg) {
  auto* answer = static_cast<SignalingUnsubResult*>(msg);
  ZLOGI("[n_eng][event] netsdk engine unsub result %d url %s", answer->result,
        answer->url.c_str());
  // Only a subscribe stream is taken out: a publish stream of the same name
  // that is being unpublished waits for its own answer.
  int32_t id = -1;
  StreamInfoRef stream = streams_.FindStreamInfo(answer->url);
  if (stream != nullptr && stream->service == kServiceSubscribe)
    id = streams_.RemoveStoppedStream(answer->url);
  if (id < 0)
    ZLOGE("on unsub, invalid url=%s", answer->url.c_str());
  // Mapped separately from the lookup, so an unknown URL with result 0 is reported as code 0 with
  // stream id -1.
  const int code = MapSignalingResult(answer->result);
  ZLOGI(
      "[n_eng][unsub][inv:%s]un sub stream=%d, result=%d, "
      "signal_cost_time=%lld, sendcnt=%d",
      answer->tag(), id, code, static_cast<long long>(answer->status.sct),
      answer->status.stc);
  // The user hears of every answer, even one for a stream we no longer know.
  if (callback_ != nullptr) {
    StreamIdResult result{answer->trace_id, id, answer->status};
    TimeCost cost(rtc::TimeMillis(), 0, "[n_eng][unsub]cb cost for onunsub");
    callback_->OnUnSubscribeResult(result, code);
  }
}

// Handles the answer to a changed publish. Either way the stream goes back to working; a refusal
// leaves its old parameters in force. There is no degrade here, so a time-out goes straight to the
// user.
void NetsdkEngine::OnPublishUpdate(Msg* msg) {
  auto* answer = static_cast<SignalingPubUpdateResult*>(msg);
  StreamInfoRef stream = streams_.FindStreamInfo(answer->stream.url);
  if (stream == nullptr) {
    ZLOGE("[n_eng][event][repub][inv:%s]invalid stream, url=%s", answer->tag(),
          answer->stream.url.c_str());
    return;
  }
  stream->signal_status = answer->status;
  // Id and mode are taken from our own entry, so that they survive when the answer replaces the
  // parameters below.
  answer->stream.stream_id = stream->param.stream_id;
  answer->stream.stream_mode = stream->param.stream_mode;
  // The user gets the trace id stored with the stream, not the one the answer came with. It is
  // replaced before tag() is read for the log lines that follow.
  answer->trace_id = stream->trace_id;
  const char* tag = answer->tag();
  const int code = MapSignalingResult(answer->result);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // An answer counts only while an update is pending. The first one sets the stream back to
    // working, so a repeated one is dropped here without a callback.
    if (stream->GetStatus() != kStreamUpdatePending) {
      ZLOGE("[n_eng][event][repub][inv:%s]invalid status=%d", tag,
            stream->GetStatus());
      return;
    }
    if (answer->result != 0) {
      ZLOGE(
          "[n_eng][event][repub][inv:%s] pub upd fail, stream id=%d, url=%s, "
          "result=%d",
          tag, stream->param.stream_id, answer->stream.url.c_str(), code);
      stream->SetStatus(kStreamWorking);
    } else {
      // Needs the parameters from before the update, so it has to run before the next line
      // overwrites them.
      UpdateTrackParam(&answer->stream, stream->param);
      stream->param = answer->stream;
      stream->SetStatus(kStreamWorking);
      // Follows the assignment so that the SSRC lookup is built from the new tracks.
      streams_.OnUpdateSsrcToTrackList(stream->param);
      auto to_qos = std::make_unique<StreamPubUpdateMsg>(stream->param);
      to_qos->trace_id = answer->trace_id;
      // These are still the extensions stored with the stream earlier; an update answer does not
      // change them here.
      to_qos->audio_exts = stream->answered_audio_exts;
      to_qos->video_exts = stream->answered_video_exts;
      PostMsgTo(std::move(to_qos), qos_->GetAddr());
    }
  }
  ZLOGI(
      "[n_eng][event][repub][inv:%s]on pub-upd,  result=%d, "
      "signal_cost_time=%lld, sendcnt=%d, param=%s",
      tag, code, static_cast<long long>(answer->status.sct), answer->status.stc,
      answer->stream.ToString().c_str());
  if (callback_ != nullptr) {
    // After a refusal this carries the stream as the answer described it, while the engine keeps
    // the old parameters.
    StreamResult result{answer->trace_id, answer->stream, answer->status, {}};
    TimeCost cost(rtc::TimeMillis(), 0, "cb cost for onpubupd");
    callback_->OnPublishUpdateResult(result, code);
  }
}

// Follows the same steps as OnPublishUpdate, with the same pending check and the same return to
// working after a refusal, for a stream that is received.
void NetsdkEngine::OnSubscribeUpdate(Msg* msg) {
  auto* answer = static_cast<SignalingSubUpdateResult*>(msg);
  StreamInfoRef stream = streams_.FindStreamInfo(answer->stream.url);
  if (stream == nullptr) {
    ZLOGE("[n_eng][event][resub][inv:%s]on sub upd, invalid url=%s",
          answer->tag(), answer->stream.url.c_str());
    return;
  }
  stream->signal_status = answer->status;
  answer->stream.stream_id = stream->param.stream_id;
  answer->stream.stream_mode = stream->param.stream_mode;
  answer->trace_id = stream->trace_id;
  const char* tag = answer->tag();
  const int code = MapSignalingResult(answer->result);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (stream->GetStatus() != kStreamUpdatePending) {
      ZLOGE("[n_eng][event][resub][inv:%s]invalid status=%d", tag,
            stream->GetStatus());
      return;
    }
    if (answer->result != 0) {
      ZLOGE(
          "[n_eng][event][resub][inv:%s] sub upd fail, stream id=%d, "
          "result=%d, url=%s",
          tag, stream->param.stream_id, code, answer->stream.url.c_str());
      stream->SetStatus(kStreamWorking);
    } else {
      // Taken over without the merge step used for publishing; just the id and mode set above come
      // from our side.
      stream->param = answer->stream;
      stream->SetStatus(kStreamWorking);
      streams_.OnUpdateSsrcToTrackList(stream->param);
      auto to_qos = std::make_unique<StreamSubUpdateMsg>(stream->param);
      to_qos->trace_id = answer->trace_id;
      to_qos->audio_exts = stream->answered_audio_exts;
      to_qos->video_exts = stream->answered_video_exts;
      PostMsgTo(std::move(to_qos), qos_->GetAddr());
    }
  }
  ZLOGI(
      "[n_eng][event][resub][inv:%s] on sub upd, stream id=%d, result=%d, "
      "signal_cost_time=%lld, sendcnt=%d, param: %s",
      tag, answer->stream.stream_id, code,
      static_cast<long long>(answer->status.sct), answer->status.stc,
      answer->stream.ToString().c_str());
  // The lock is released here too, so the user may call back into the engine.
  if (callback_ != nullptr) {
    StreamResult result{answer->trace_id, answer->stream, answer->status, {}};
    TimeCost cost(rtc::TimeMillis(), 0, "[n_eng][resub]cb cost for onsubupd");
    callback_->OnSubscribeUpdateResult(result, code);
  }
}

}  // namespace zephnet
