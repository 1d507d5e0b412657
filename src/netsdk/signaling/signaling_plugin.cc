/*
 * Connects the plugin message loop to KoltSignaling. Incoming messages are dispatched by id to
 * calls on the signaling object, which answers through callbacks that this class turns into new
 * messages and posts. Outgoing signaling bytes take a separate route, straight to the stored
 * transport address. Along the way four counters track sends, acknowledgements, resends and
 * receipts; there is no timer for them, so a statistics report leaves only when one of these
 * events finds the interval over.
 */
#include "netsdk/signaling/signaling_plugin.h"

#include <cinttypes>
#include <cstdio>

#include "netsdk/common/framework_utils.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/rtp.h"
#include "netsdk/signaling/kolt/signaling_message.h"

namespace zephnet {

namespace {

// The least time between two statistics reports; a difference of exactly 5001 ms is enough.
constexpr int64_t kSignalingReportIntervalMs = 5001;

// Every stream result carries the same three fields from the facade.
template <typename ResultMsg>
std::unique_ptr<ResultMsg> StampResult(std::unique_ptr<ResultMsg> msg,
                                       int32_t code,
                                       const std::string& invoke_id,
                                       const SignalCommonStatus& status) {
  msg->trace_id = invoke_id;
  msg->status = status;
  msg->result = code;
  return msg;
}

}  // namespace

// The callback is registered in the body, once the signaling object exists. It is given this
// plugin's own pointer, so the signaling object must not outlive the plugin.
SignalingPlugin::SignalingPlugin(int32_t duv_mode)
    : duv_mode_(duv_mode),
      signaling_(std::make_unique<KoltSignaling>(duv_mode)) {
  MakeName("SignalingPlugin");
  signaling_->SetCallback(this);
}

SignalingPlugin::~SignalingPlugin() {
  ZLOGD("destroy plugin=%s", name().c_str());
  // Destroyed here rather than with the other members, so that a callback made during its teardown
  // still finds the counters and the address alive. The pointer is already null by then, which
  // StatisticInfo checks for.
  signaling_.reset();
}

// The address is read and replaced under one lock, so a sender sees either the old address or the
// new one, never a mixture.
void SignalingPlugin::SetTransportAddr(const ServiceAddr& addr) {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  transport_addr_ = addr;
}

ServiceAddr SignalingPlugin::transport_addr() {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  // Returns a copy, which the caller can use after the lock is released.
  return transport_addr_;
}

void SignalingPlugin::OnTime() {
  signaling_->OnTimer();
}

// msg_id alone decides the cast, so a message must carry the id that belongs to its class; a
// mismatch would read the wrong fields. The trace_id goes along with the stream requests, and
// results leave with an invoke id in that same field.
void SignalingPlugin::OnProcessMsg(Msg* msg) {
  if (msg == nullptr) {
    ZLOGW("invalid msg");
    return;
  }
  const std::string tag = msg->trace_id;
  switch (msg->msg_id) {
    // Accepted and ignored; without this case it would be logged as an invalid id.
    case 2:
      break;
    case kMsgIdPluginReset:
      Reset();
      break;
    case kMsgTransportStatistic:
      signaling_->OnTransportStatistic(
          static_cast<TransportStatisticMsg*>(msg)->stats);
      break;
    case kMsgSignalingDisconnect:
      signaling_->Disconnect();
      break;
    case kMsgJoinInfo:
      signaling_->ReceiveJoinInfo(static_cast<JoinInfoMsg*>(msg));
      break;
    case kMsgSignalingConfig:
      signaling_->RegisterConfig(static_cast<SignalingConfigMsg*>(msg)->config);
      break;
    case kMsgSignalingClientRole:
      signaling_->SetClientRole(
          static_cast<SignalingClientRoleMsg*>(msg)->role);
      break;
    case kMsgByteData: {
      auto* data = static_cast<ByteDataMsg*>(msg);
      // Only data marked as received counts towards rc, but both sorts are passed on.
      if (data->received != 0) {
        rc_.value.fetch_add(1);
        StatisticInfo();
      }
      signaling_->OnReceiveSignalingData(data);
      break;
    }
    case kMsgNotifySend:
      signaling_->SendRtcpNotify(static_cast<NotifySendMsg*>(msg));
      break;
    case kMsgStreamSub:
      signaling_->Subscribe(static_cast<StreamSubMsg*>(msg), tag);
      break;
    case kMsgStreamPub:
      signaling_->Publish(static_cast<StreamPubMsg*>(msg), tag);
      break;
    case kMsgStreamSubUpdate:
      signaling_->SubscribeUpdate(static_cast<StreamSubUpdateMsg*>(msg), tag);
      break;
    case kMsgStreamPubUpdate:
      signaling_->PublishUpdate(static_cast<StreamPubUpdateMsg*>(msg), tag);
      break;
    case kMsgStreamUnsub:
      signaling_->Unsubscribe(static_cast<StreamUnsubMsg*>(msg)->url, tag);
      break;
    case kMsgStreamUnpub:
      signaling_->Unpublish(static_cast<StreamUnpubMsg*>(msg)->url, tag);
      break;
    default:
      ZLOGE("invalid msgId=%d", msg->msg_id);
      break;
  }
}

// Returns the counters, the report clock and the acknowledgement position to their starting state
// along with the signaling object.
void SignalingPlugin::Reset() {
  ZLOGI("signali plug reset, handler=%p", static_cast<void*>(signaling_.get()));
  // Both halves must be cleared together: a value of 0 against an older reported figure would make
  // the unsigned period wrap to a huge number.
  for (Counter* c : {&sc_, &ac_, &rtc_, &rc_}) {
    c->value.store(0);
    c->reported.store(0);
  }
  signaling_->Reset();
  // With 0 here the next counted event can report at once instead of waiting out the old interval.
  last_report_time_.store(0);
  // Negative means no acknowledgement yet, so OnAckCount takes the next one as the first.
  max_ack_ = -1;
}

// Called after each count; most calls end at the interval check. The null check covers calls made
// while the destructor is releasing the signaling object.
void SignalingPlugin::StatisticInfo() {
  if (!signaling_)
    return;
  const int64_t now = ZephnetNowMillis();
  if (now - last_report_time_.load() < kSignalingReportIntervalMs)
    return;
  last_report_time_.store(now);
  uint64_t period[4], total[4];
  Counter* counters[] = {&sc_, &ac_, &rtc_, &rc_};
  for (int i = 0; i < 4; ++i) {
    total[i] = counters[i]->value.load();
    // The period is what was added since the last report: with 120 now and 100 reported, it is 20
    // and 120 becomes the new mark. Using the one loaded total for both keeps them consistent, and
    // a count that arrives in between falls into the next period.
    period[i] = total[i] - counters[i]->reported.exchange(total[i]);
  }
  // Large enough for the worst case: 59 fixed characters, eight numbers of up to 20 digits and the
  // terminator make 220.
  char line[256];
  snprintf(line, sizeof(line),
           "sig_stats:period[sc=%" PRIu64 " ac=%" PRIu64 " rtc=%" PRIu64
           " rc=%" PRIu64 "], total[sc=%" PRIu64 " ac=%" PRIu64 " rtc=%" PRIu64
           " rc=%" PRIu64 "]",
           period[0], period[1], period[2], period[3], total[0], total[1],
           total[2], total[3]);
  ZLOGI("%s", line);
  auto msg = std::make_unique<SignalingStatisticMsg>();
  msg->stats.period_sc = static_cast<int64_t>(period[0]);
  msg->stats.period_ac = static_cast<int64_t>(period[1]);
  msg->stats.period_rtc = static_cast<int64_t>(period[2]);
  msg->stats.period_rc = static_cast<int64_t>(period[3]);
  msg->stats.total_sc = static_cast<int64_t>(total[0]);
  msg->stats.total_ac = static_cast<int64_t>(total[1]);
  msg->stats.total_rtc = static_cast<int64_t>(total[2]);
  msg->stats.total_rc = static_cast<int64_t>(total[3]);
  msg->stats.report_time_ms = now;
  PostMsg(std::move(msg), true);
}

// Failures are posted as well as successes; the receiver has to look at result and status.
void SignalingPlugin::OnSubscribeResult(const StreamParam& stream,
                                        int32_t code,
                                        const RtpExtensionUriList& audio,
                                        const RtpExtensionUriList& video,
                                        const std::string& invoke_id,
                                        const SignalCommonStatus& status) {
  ZLOGD("SignalingPlugin::OnSubResult code=%d", code);
  StreamParam::PrintWithTitle(stream, "Signaling OnSub", invoke_id.c_str());
  auto msg = StampResult(std::make_unique<SignalingSubResult>(stream), code,
                         invoke_id, status);
  msg->audio_exts = audio;
  msg->video_exts = video;
  PostMsg(std::move(msg), true);
}

void SignalingPlugin::OnPublishResult(const StreamParam& stream,
                                      int32_t code,
                                      const RtpExtensionUriList& audio,
                                      const RtpExtensionUriList& video,
                                      const std::string& invoke_id,
                                      const SignalCommonStatus& status) {
  ZLOGD("SignalingPlugin::OnPubResult code=%d", code);
  StreamParam::PrintWithTitle(stream, "Signaling OnPub", invoke_id.c_str());
  auto msg = StampResult(std::make_unique<SignalingPubResult>(stream), code,
                         invoke_id, status);
  msg->audio_exts = audio;
  msg->video_exts = video;
  PostMsg(std::move(msg), true);
}

// Updates carry no extension lists, so stamping the common fields completes the message.
void SignalingPlugin::OnSubscribeUpdate(const StreamParam& stream,
                                        int32_t code,
                                        const std::string& invoke_id,
                                        const SignalCommonStatus& status) {
  ZLOGD("SignalingPlugin::OnSubUpdate, code=%d", code);
  StreamParam::PrintWithTitle(stream, "Signaling OnSubUpdate",
                              invoke_id.c_str());
  PostMsg(StampResult(std::make_unique<SignalingSubUpdateResult>(stream), code,
                      invoke_id, status),
          true);
}

void SignalingPlugin::OnPublishUpdate(const StreamParam& stream,
                                      int32_t code,
                                      const std::string& invoke_id,
                                      const SignalCommonStatus& status) {
  ZLOGD("SignalingPlugin::OnPubUpdate, code=%d", code);
  StreamParam::PrintWithTitle(stream, "Signaling OnPubUpdate",
                              invoke_id.c_str());
  PostMsg(StampResult(std::make_unique<SignalingPubUpdateResult>(stream), code,
                      invoke_id, status),
          true);
}

// Only the URL identifies the stream here, as no StreamParam comes with the callback.
void SignalingPlugin::OnUnsubscribe(const std::string& url,
                                    int32_t code,
                                    const std::string& invoke_id,
                                    const SignalCommonStatus& status) {
  ZLOGD("SignalingPlugin::OnUnsub");
  PostMsg(StampResult(std::make_unique<SignalingUnsubResult>(url), code,
                      invoke_id, status),
          true);
}

void SignalingPlugin::OnUnpublish(const std::string& url,
                                  int32_t code,
                                  const std::string& invoke_id,
                                  const SignalCommonStatus& status) {
  ZLOGD("SignalingPlugin::OnUnpub");
  PostMsg(StampResult(std::make_unique<SignalingUnpubResult>(url), code,
                      invoke_id, status),
          true);
}

void SignalingPlugin::OnMessage(const std::string& tag,
                                int32_t code,
                                const uint8_t* bytes,
                                size_t size,
                                int64_t param1,
                                int64_t param2,
                                const std::string& text) {
  ZLOGD("SignalingPlugin::OnMessage code %d param1 %lld param2 %lld", code,
        static_cast<long long>(param1), static_cast<long long>(param2));
  auto msg = std::make_unique<SignalingCallbackMsg>(tag);
  msg->kind = code;
  // The bytes are copied, so the caller's buffer is needed only during this call. Null or empty
  // input leaves the message's bytes as they were constructed.
  if (bytes != nullptr && size > 0)
    msg->bytes.assign(bytes, bytes + size);
  msg->param1 = param1;
  msg->param2 = param2;
  msg->text = text;
  PostMsg(std::move(msg), true);
}

void SignalingPlugin::OnQosMessage(const std::string& tag,
                                   int32_t code,
                                   rtc::scoped_refptr<QosMsgParamBase> record) {
  ZLOGD("SignalingPlugin::OnQosMessage code %d", code);
  auto msg = std::make_unique<SignalingCallbackMsg>(tag);
  msg->kind = code;
  // Moving passes this holder's reference to the message; the record itself is shared, not copied.
  msg->notify = std::move(record);
  PostMsg(std::move(msg), true);
}

// Has no request to refer to, so the tag is empty and the fixed kind 6 is all that tells the
// receiver what happened.
void SignalingPlugin::OnFirstTempResponse() {
  auto msg = std::make_unique<SignalingCallbackMsg>("");
  msg->kind = 6;
  PostMsg(std::move(msg), true);
}

// Posted without a result code or trace id, since the callback supplies neither; status alone
// tells the outcome.
void SignalingPlugin::OnMobilityResult(const std::string& domain,
                                       const std::string& sessionid,
                                       const std::string& nonce,
                                       const SignalCommonStatus& status) {
  auto msg = std::make_unique<SignalingMobilityResult>();
  msg->status = status;
  msg->domain = domain;
  msg->sessionid = sessionid;
  msg->nonce = nonce;
  PostMsg(std::move(msg), true);
}

void SignalingPlugin::OnSlbIpChange(const std::string& address, uint16_t port) {
  auto msg = std::make_unique<SignalingSlbIpChangeMsg>();
  msg->server = address;
  msg->port = port;
  PostMsg(std::move(msg), true);
}

void SignalingPlugin::OnAckCount(int32_t count) {
  // Acknowledged transport sequence numbers wrap at 65536: count how far
  // the newest moved on, not a plain comparison.
  int64_t advance;
  if (max_ack_ < 0) {
    // The first acknowledgement covers everything from 0 up to count, so 9 stands for ten numbers.
    advance = static_cast<int64_t>(count) + 1;
  } else {
    // The cast takes the difference modulo 65536: from 65530 to 4 it is 10. A step back from 10 to
    // 8 gives 65534, which falls in the upper half and is dropped as old, as is a repeat with 0.
    const uint16_t d = static_cast<uint16_t>(count - max_ack_);
    if (d == 0 || d >= 0x8000)
      return;
    advance = d;
  }
  ac_.value.fetch_add(static_cast<uint64_t>(advance));
  // Kept within 16 bits so that it is never negative, which would look like the state before the
  // first acknowledgement.
  max_ack_ = count & 0xFFFF;
  StatisticInfo();
}

void SignalingPlugin::OnResend() {
  rtc_.value.fetch_add(1);
  StatisticInfo();
}

void SignalingPlugin::OnSendByteData(const uint8_t* data,
                                     size_t size,
                                     uint8_t flag) {
  ZLOGD("SignalingPlugin::OnSendByteData len buffer %d",
        static_cast<int>(size));
  // Must come before data[0] is read; an empty send isn't counted either.
  if (data == nullptr || size == 0)
    return;
  // Works on its own copy, so the caller may reuse data as soon as this returns.
  auto msg = std::make_unique<ByteDataMsg>(
      MakeCountedBuffer(data, static_cast<int32_t>(size)));
  msg->received = 1;
  msg->from_qos = 1;
  msg->encrypt = 1;
  msg->sender_flag = flag;
  // In an RTCP APP packet the low five bits of the first byte hold the subtype and the upper three
  // the version and padding, so 0x81 gives 1.
  const uint32_t subtype = data[0] & 0x1F;
  if (subtype == kolt::kSubTypeRefresh) {
    ZLOGI("rtcpapp is unencrypted, subtype=%d", subtype);
    // Overrides the encrypt flag set above; the other subtypes keep it at 1.
    msg->encrypt = 0;
    msg->discardable = true;
  } else if (subtype == kolt::kSubTypeDisconnect) {
    // The goodbye leaves while the engine has media posting switched off.
    msg->user_disconnect = 1;
    // The one subtype that must not be dropped on the way; refresh and all others may be.
    msg->discardable = false;
    ZLOGI("rtcpapp disconnect signal");
  } else {
    msg->discardable = true;
  }
  sc_.value.fetch_add(1);
  StatisticInfo();
  // The address is fetched at this moment, so a change through SetTransportAddr applies from the
  // next send on.
  PostMsgTo(std::move(msg), transport_addr());
}

}  // namespace zephnet
