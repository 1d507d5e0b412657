/*
 * Connects the plugin message queue to a ZephrtcQos object. OnProcessMsg unpacks incoming messages
 * into calls on that object, and OnTime drives its periodic work. The object answers through the
 * OnSend and other On callbacks, which wrap its output in messages: RTP and RTCP buffers go to the
 * buffer processor, audio and video packets to the media processor, notification records to
 * signaling, and events and statistics up as events. A life message creates, replaces or removes
 * the object, and other messages that arrive without one are dropped.
 */
#include "netsdk/qos/qos_plugin.h"

#include <cstddef>
#include <utility>

#include "netsdk/common/logger.h"
#include "netsdk/common/media_event.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/signaling/qos_msg_param.h"

namespace zephnet {

namespace {

constexpr uint8_t kRtcpByeType = 203;

// Walks a compound RTCP packet's headers for a BYE.
bool HoldsRtcpBye(const uint8_t* data, size_t size) {
  size_t offset = 0;
  // A header needs four readable bytes, so null, empty or cut-off data ends the walk with false.
  while (data && offset + 4 <= size) {
    // The top two bits are the RTCP version, which is 2: a first byte of 0x80 gives 2 after the
    // shift. Anything else means this is not a header, and the length after it could not be relied
    // on.
    if ((data[offset] >> 6) != 2)
      return false;
    if (data[offset + 1] == kRtcpByeType)
      return true;
    // The length field is big-endian and counts 32-bit words less one. Bytes 00 06 give 6, so the
    // next header is (6 + 1) * 4 = 28 bytes on. Even a length of 0 advances by 4, so the loop
    // always ends.
    const size_t words =
        (static_cast<size_t>(data[offset + 2]) << 8) | data[offset + 3];
    offset += (words + 1) * 4;
  }
  return false;
}

}  // namespace

// The QoS object is not built here but on a life message; these values are kept so that each
// object built later gets the same ones.
QosPlugin::QosPlugin(const std::map<std::string, std::string>& config,
                     uint32_t qos_param,
                     const RqseApi& api)
    : config_(config), qos_param_(qos_param), api_(api) {
  MakeName("QosPlugin");
}

QosPlugin::~QosPlugin() = default;

void QosPlugin::OnHandlerLife(const QosHandlerLifeMsg& m) {
  ZLOGI(
      "qos handler, prev qos=%p, start=%d, audio factory=%p, audio "
      "mode=%d, video mode=%d",
      static_cast<void*>(qos_.get()), m.create, m.audio_factory,
      m.audio_read_mode, m.video_read_mode);
  // An existing object is torn down whether the message asks for a new one or not, so a create
  // message replaces it and two never exist side by side.
  if (qos_) {
    qos_->SetAudioDecoderFactory(nullptr);
    qos_->SetMediaReadMode(true, true);
    // Streams still present send their BYE while the object is destroyed, which calls back into
    // OnSendRtcp. The flag covers exactly that time, so RTCP sent then is treated as a goodbye.
    handler_leaving_.store(true);
    qos_.reset();
    handler_leaving_.store(false);
  }
  if (!m.create)
    return;
  qos_ = std::make_unique<ZephrtcQos>(config_, static_cast<int32_t>(qos_param_),
                                      api_);
  ZLOGI("qos handler, cur qos=%p", static_cast<void*>(qos_.get()));
  qos_->set_callback(this);
  // The factory travels as a void pointer and the cast checks nothing, so what the user passes to
  // Create must really be a QosAudioDecoderFactory.
  qos_->SetAudioDecoderFactory(
      static_cast<QosAudioDecoderFactory*>(m.audio_factory));
  qos_->SetMediaReadMode(m.audio_read_mode != 0, m.video_read_mode != 0);
}

// Works in two stages. The first switch takes the life message, which needs no object, and the
// requests that check for the object themselves; the second runs only when the object exists. The
// id alone selects the cast, so a message must be of the type that belongs to its id.
void QosPlugin::OnProcessMsg(Msg* msg) {
  if (msg == nullptr) {
    ZLOGW("invalid msg");
    return;
  }
  switch (msg->msg_id) {
    case kMsgQosHandlerLife:
      OnHandlerLife(*static_cast<QosHandlerLifeMsg*>(msg));
      return;
    case kMsgQosConfig: {
      const QosConfig& c = static_cast<QosConfigMsg*>(msg)->config;
      ZLOGI("qos config, qos=%p, rtp size=%d, time=%lld",
            static_cast<void*>(qos_.get()), c.rtpBufSize,
            static_cast<long long>(c.rtpBufTime));
      // A config that comes too early is dropped, not kept for the next object, so the life
      // message has to be handled first. The same holds for the user, perf and update configs
      // below.
      if (!qos_) {
        ZLOGE("qos config ignored, rtp size=%d, time=%lld", c.rtpBufSize,
              static_cast<long long>(c.rtpBufTime));
        return;
      }
      qos_->SetQosConfig(c);
      return;
    }
    case kMsgQosUserConfig: {
      const UserConfig& c = static_cast<QosUserConfigMsg*>(msg)->config;
      ZLOGI("qos user config, type=%d", c.type);
      if (!qos_) {
        ZLOGE("qos audio user config ignored");
        return;
      }
      qos_->SetUserConfig(c);
      return;
    }
    case kMsgQosDecodeResult: {
      // The result is moved out of the message, so the message must not be used for it again.
      auto* m = static_cast<QosDecodeResultMsg*>(msg);
      if (qos_)
        qos_->AddVideoDecodedResult(m->ssrc, std::move(m->result));
      return;
    }
    case kMsgQosPerfConfig:
      if (!qos_) {
        ZLOGE("qos Perf config ignored");
        return;
      }
      qos_->SetPerfConfig(static_cast<QosPerfConfigMsg*>(msg)->word);
      return;
    case kMsgQosUserEvent: {
      auto* m = static_cast<QosUserEventMsg*>(msg);
      ZLOGI("qos user event type=%d", m->type);
      if (!qos_) {
        ZLOGE("qos event ignored");
        return;
      }
      // The integer is widened to pointer size and carried in the pointer itself: a value of 5
      // becomes a pointer whose bits are 5, not the address of a 5.
      qos_->OnUserEvent(
          m->type, reinterpret_cast<void*>(static_cast<intptr_t>(m->value)));
      return;
    }
    case kMsgQosUpdate:
      if (!qos_) {
        ZLOGE("qos update rqse ignored");
        return;
      }
      qos_->UpdateRqse(static_cast<QosUpdateMsg*>(msg)->config);
      return;
    default:
      // Not an error: the remaining ids are handled by the second switch.
      break;
  }
  // From here on a missing object drops the message without a log line, for example packets still
  // queued when the object was removed.
  if (!qos_)
    return;
  switch (msg->msg_id) {
    case kMsgIdPluginReset:
      ZLOGI("qos plugin reset, handler=%p", static_cast<void*>(qos_.get()));
      // The object and its callback stay in place; only a life message replaces it.
      qos_->Reset();
      break;
    case kMsgQosNotify: {
      auto* m = static_cast<QosNotifyMsg*>(msg);
      ZLOGD("notify :qos notify packet %p",
            static_cast<void*>(m->notify.get()));
      // Every record signaling sends here is a QoS notification record.
      qos_->OnReceivedNotify(rtc::scoped_refptr<QosMsgParamBase>(
          static_cast<QosMsgParamBase*>(m->notify.get())));
      break;
    }
    case kMsgRtp:
      qos_->AddRtp(static_cast<RtpMsg*>(msg)->packet);
      break;
    case kMsgRtcp:
      qos_->AddRtcp(static_cast<RtcpMsg*>(msg)->buffer);
      break;
    case kMsgVideoPacket: {
      // A nonzero ssrc identifies the stream by itself. With ssrc 0 the stream id and track id are
      // used to find it instead.
      auto* m = static_cast<VideoPacketMsg*>(msg);
      if (m->ssrc != 0)
        qos_->AddVideoPacket(m->packet, m->ssrc);
      else
        qos_->AddVideoPacket(m->packet, m->stream_id, m->track_id);
      break;
    }
    case kMsgAudioPacket: {
      // Same choice as for video: the ssrc if there is one, otherwise stream id and track id.
      auto* m = static_cast<AudioPacketMsg*>(msg);
      if (m->ssrc != 0)
        qos_->AddAudioPacket(m->packet, m->ssrc);
      else
        qos_->AddAudioPacket(m->packet, m->stream_id, m->track_id);
      break;
    }
    case kMsgStreamSub:
      // The add and update messages share StreamMsgBase, so only the id tells receiving (sub) from
      // sending (pub). Swapping two cases would still compile.
      qos_->AddReceiveStream(*static_cast<StreamMsgBase*>(msg),
                             std::string(msg->tag()));
      break;
    case kMsgStreamPub:
      qos_->AddSendStream(*static_cast<StreamMsgBase*>(msg),
                          std::string(msg->tag()));
      break;
    case kMsgStreamSubUpdate:
      qos_->UpdateReceiveStream(*static_cast<StreamMsgBase*>(msg),
                                std::string(msg->tag()));
      break;
    case kMsgStreamPubUpdate:
      qos_->UpdateSendStream(*static_cast<StreamMsgBase*>(msg),
                             std::string(msg->tag()));
      break;
    case kMsgStreamUnsub:
      // Removal carries just the url, so these two messages are cast to UrlMsgBase and not to
      // StreamMsgBase.
      qos_->RemoveReceiveStream(static_cast<UrlMsgBase*>(msg)->url,
                                std::string(msg->tag()));
      break;
    case kMsgStreamUnpub:
      qos_->RemoveSendStream(static_cast<UrlMsgBase*>(msg)->url,
                             std::string(msg->tag()));
      break;
    default:
      break;
  }
}

// The timer may fire before the first life message or after the object is removed, and then there
// is nothing to do.
void QosPlugin::OnTime() {
  if (qos_)
    qos_->Process();
}

void QosPlugin::OnSendRtcp(rtc::scoped_refptr<avbase::Buffer> buffer) {
  // The buffer is moved into the message here, so the BYE check below has to read it through msg.
  auto msg = std::make_unique<ByteDataMsg>(std::move(buffer));
  msg->from_qos = 1;
  // The streams' BYE, sent as they are removed (on an unpublish or as the
  // object goes), is not media to shed: an engine stop clears the
  // transport's queued media right after removing them, and a full queue
  // would drop it. It is a goodbye like the signaling's disconnect, so it
  // also leaves when the transport closes before its I/O thread has sent
  // it (a stop posts the disconnect right behind it), where the rest of
  // the send queue is dropped.
  if (handler_leaving_.load() ||
      (msg->buffer && HoldsRtcpBye(msg->buffer->data(), msg->buffer->size()))) {
    // RTCP without a BYE, sent while the object lives, skips this block and keeps the message's
    // default flags.
    msg->discardable = false;
    msg->user_disconnect = 1;
  }
  PostMsgTo(std::move(msg), buffer_data_processor());
}

void QosPlugin::OnSendRtp(rtc::scoped_refptr<avbase::Buffer> buffer) {
  // RTP gets no goodbye treatment, so apart from from_qos the message keeps its defaults.
  auto msg = std::make_unique<ByteDataMsg>(std::move(buffer));
  msg->from_qos = 1;
  PostMsgTo(std::move(msg), buffer_data_processor());
}

// Takes ownership of the raw pointer, so the caller must not delete the event or use it after the
// call.
void QosPlugin::OnQosEvent(AVFirstEvent* event) {
  PostMsg(std::make_unique<MediaStreamEventMsg>(
              std::unique_ptr<NetEventBase>(event)),
          /*to_event=*/true);
}

void QosPlugin::OnNetChange(uint32_t mode) {
  PostMsg(std::make_unique<QosNetChangeMsg>(static_cast<int32_t>(mode)),
          /*to_event=*/true);
}

void QosPlugin::OnSendAudioPacket(rtc::scoped_refptr<AudioPacket> packet,
                                  uint32_t ssrc,
                                  int32_t stream_id,
                                  const std::string& msid) {
  ZLOGD("qos call back send audio packet.");
  // Audio and video packets go to the media processor together with ssrc, stream id and track id,
  // while the raw RTP and RTCP buffers above go to the buffer processor.
  PostMsgTo(std::make_unique<AudioPacketMsg>(stream_id, msid, std::move(packet),
                                             ssrc),
            media_data_processor());
}

void QosPlugin::OnSendVideoPacket(rtc::scoped_refptr<VideoPacket> packet,
                                  uint32_t ssrc,
                                  int32_t stream_id,
                                  const std::string& msid) {
  PostMsgTo(std::make_unique<VideoPacketMsg>(stream_id, msid, std::move(packet),
                                             ssrc),
            media_data_processor());
}

void QosPlugin::OnNetStats(std::unique_ptr<NetStats> stats) {
  PostMsg(std::make_unique<MediaStatsEventMsg>(std::move(stats)),
          /*to_event=*/true);
}

void QosPlugin::OnAudioEncodingStrategy(
    std::unique_ptr<AudioEncodingStrategy> event) {
  // The three encoding strategies share one message type, which takes over ownership of the event.
  PostMsg(std::make_unique<MediaCodecEventMsg>(std::move(event)),
          /*to_event=*/true);
}

void QosPlugin::OnVideoEncodingStatusStrategy(
    std::unique_ptr<VideoEncodingStatusStrategy> event) {
  PostMsg(std::make_unique<MediaCodecEventMsg>(std::move(event)),
          /*to_event=*/true);
}

void QosPlugin::OnVideoEncodingEventStrategy(
    std::unique_ptr<VideoEncodingEventStrategy> event) {
  PostMsg(std::make_unique<MediaCodecEventMsg>(std::move(event)),
          /*to_event=*/true);
}

void QosPlugin::OnNotifySend(rtc::scoped_refptr<QosMsgParamBase> record) {
  // Goes to signaling, the plugin that also sends the kMsgQosNotify records handled in
  // OnProcessMsg.
  PostMsgTo(std::make_unique<NotifySendMsg>(CountedRecord(record.get())),
            signaling_processor());
}

void QosPlugin::SetMediaDataProcessor(const ServiceAddr& addr) {
  ZLOGI("this plug=%s, media process plug=%s", name().c_str(),
        addr.name.c_str());
  // An address holds a name string, which must not be copied while another thread is assigning it,
  // so setters and getters share this mutex.
  std::lock_guard<std::mutex> lock(addr_mutex_);
  media_data_processor_ = addr;
}

void QosPlugin::SetBufferDataProcessor(const ServiceAddr& addr) {
  ZLOGI("this plug=%s, media process plug=%s", name().c_str(),
        addr.name.c_str());
  std::lock_guard<std::mutex> lock(addr_mutex_);
  // This address receives the buffers from OnSendRtp and OnSendRtcp.
  buffer_data_processor_ = addr;
}

void QosPlugin::SetSignalingProcessor(const ServiceAddr& addr) {
  ZLOGI("this plug=%s, signaling plug=%s", name().c_str(), addr.name.c_str());
  std::lock_guard<std::mutex> lock(addr_mutex_);
  // Used by OnNotifySend.
  signaling_processor_ = addr;
}

// Returns a copy, so the lock is released before the caller posts to the address. A later change
// of address affects only messages posted after it.
ServiceAddr QosPlugin::media_data_processor() {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  return media_data_processor_;
}

ServiceAddr QosPlugin::buffer_data_processor() {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  return buffer_data_processor_;
}

ServiceAddr QosPlugin::signaling_processor() {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  return signaling_processor_;
}

}  // namespace zephnet
