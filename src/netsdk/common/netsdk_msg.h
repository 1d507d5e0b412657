// The vocabulary of the network SDK's plugins: every message id and class.
//
// Only media messages (10001-10005) are discardable. Counted payloads
// (packets, buffers, notification records) are referenced by the message, so
// a poster may drop its own reference right after posting. Stream messages
// and signaling stream results carry full copies of the stream description.
#ifndef NETSDK_COMMON_NETSDK_MSG_H_
#define NETSDK_COMMON_NETSDK_MSG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/rtc_base/scoped_refptr.h"
#include "core/buffer.h"
#include "netsdk/common/media_event.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_types.h"
#include "netsdk/common/rtp.h"
#include "netsdk/common/stream_param.h"

namespace zephnet {

enum MsgId : int32_t {
  // Transport.
  kMsgTransportConnect = 101,
  kMsgTransportDisConnect = 102,
  kMsgTransportStatistic = 103,
  kMsgTransportEvent = 104,
  kMsgTransportReconnect = 105,
  kMsgTransportNotRecvData = 106,
  kMsgTransportSocketChange = 107,
  // Signaling.
  kMsgSignalingDisconnect = 202,
  kMsgJoinInfo = 203,
  kMsgSignalingSubResult = 221,
  kMsgSignalingPubResult = 222,
  kMsgSignalingUnsubResult = 223,
  kMsgSignalingUnpubResult = 224,
  kMsgSignalingCallback = 225,
  kMsgSignalingSubUpdateResult = 226,
  kMsgSignalingPubUpdateResult = 227,
  kMsgSignalingConfig = 228,
  kMsgSignalingClientRole = 229,
  kMsgSignalingMobilityResult = 230,
  kMsgSignalingSlbIpChange = 231,
  kMsgSignalingStatistic = 251,
  // QoS.
  kMsgQosNotify = 301,
  kMsgQosDecodeResult = 302,
  kMsgQosHandlerLife = 303,
  kMsgQosConfig = 304,
  kMsgQosUserConfig = 305,
  kMsgQosPerfConfig = 306,
  kMsgQosUserEvent = 307,
  kMsgQosUpdate = 308,
  kMsgQosNetChange = 309,
  // DNS.
  kMsgDnsGetIp = 601,
  kMsgDnsTimeoutCheck = 602,
  kMsgDnsResult = 603,
  // SRTP, exchanged with a component outside this system.
  kMsgSrtpSetKey = 701,
  kMsgSrtpInitFail = 703,
  kMsgSrtpStats = 704,
  kMsgSrtpEvent = 705,
  kMsgSrtpPubUpdate = 706,
  kMsgSrtpSubUpdate = 707,
  kMsgSrtpPubRemoveTrack = 708,
  // Engine.
  kMsgEngineResetCallBack = 801,
  // Media.
  kMsgByteData = 10001,
  kMsgRtp = 10002,
  kMsgRtcp = 10003,
  kMsgVideoPacket = 10004,
  kMsgAudioPacket = 10005,
  kMsgNotifySend = 10006,
  // Streams.
  kMsgStreamSub = 10101,
  kMsgStreamPub = 10102,
  kMsgStreamSubUpdate = 10103,
  kMsgStreamPubUpdate = 10104,
  kMsgStreamUnsub = 10105,
  kMsgStreamUnpub = 10106,
  // Media events.
  kMsgMediaCodecEvent = 10201,
  kMsgMediaStreamEvent = 10202,
  kMsgMediaStatsEvent = 10203,
};

// True for the ids whose messages may be dropped or refused as media.
bool IsDiscardableMsgId(int32_t msg_id);

// A counted record of another layer (signaling notification records).
using CountedRecord = rtc::scoped_refptr<avbase::ReferCountInterface>;

// ---------------------------------------------------------------------------
// Common bases.

class UrlMsgBase : public Msg {
 public:
  UrlMsgBase(int32_t id, std::string stream_url)
      : Msg(id), url(std::move(stream_url)) {}

  SignalCommonStatus status;
  std::string url;
};

class StreamMsgBase : public Msg {
 public:
  StreamMsgBase(int32_t id, const StreamParam& param)
      : Msg(id), stream(param) {}
  ~StreamMsgBase() override;

  SignalCommonStatus status;
  StreamParam stream;  // a full copy
};

// ---------------------------------------------------------------------------
// Transport (1xx).

class TransportConnectMsg : public Msg {
 public:
  TransportConnectMsg() : Msg(kMsgTransportConnect) {}

  std::string server;
  uint32_t port = 0;
  std::string url;
  int32_t trans_type = 0;  // 0 UDP, 1 WebSocket
  TransConfig config;
};

class TransportDisConnectMsg : public Msg {
 public:
  TransportDisConnectMsg() : Msg(kMsgTransportDisConnect) {}
};

class TransportStatisticMsg : public Msg {
 public:
  TransportStatisticMsg() : Msg(kMsgTransportStatistic) {}

  TransportStatistic stats;
};

class TransportEventMsg : public Msg {
 public:
  TransportEventMsg() : Msg(kMsgTransportEvent) {}

  TransportEvent event;
};

class TransportReconnectMsg : public Msg {
 public:
  TransportReconnectMsg() : Msg(kMsgTransportReconnect) {}
};

class TransportNotRecvDataMsg : public Msg {
 public:
  TransportNotRecvDataMsg() : Msg(kMsgTransportNotRecvData) {}

  TransportNotRecvDataEvent event;
};

class TransportSocketChangeMsg : public Msg {
 public:
  TransportSocketChangeMsg() : Msg(kMsgTransportSocketChange) {}

  // 0 switch the local port, 1 change the remote address, 2 both.
  int32_t mode = 0;
  std::string server;
  int32_t port = 0;
};

// ---------------------------------------------------------------------------
// Signaling (2xx).

class SignalingDisconnectMsg : public Msg {
 public:
  SignalingDisconnectMsg() : Msg(kMsgSignalingDisconnect) {}
};

class JoinInfoMsg : public Msg {
 public:
  JoinInfoMsg() : Msg(kMsgJoinInfo) {}

  JoinInfo join;
};

// Subscribe (221) and publish (222) results.
class SignalingStreamResult : public StreamMsgBase {
 public:
  SignalingStreamResult(int32_t id, const StreamParam& param)
      : StreamMsgBase(id, param) {}

  int32_t result = 0;  // 0 success, 8 time-out, ...
  RtpExtensionUriList audio_exts;
  RtpExtensionUriList video_exts;
};

class SignalingSubResult : public SignalingStreamResult {
 public:
  explicit SignalingSubResult(const StreamParam& param)
      : SignalingStreamResult(kMsgSignalingSubResult, param) {}
};

class SignalingPubResult : public SignalingStreamResult {
 public:
  explicit SignalingPubResult(const StreamParam& param)
      : SignalingStreamResult(kMsgSignalingPubResult, param) {}
};

class SignalingUnsubResult : public UrlMsgBase {
 public:
  explicit SignalingUnsubResult(std::string stream_url)
      : UrlMsgBase(kMsgSignalingUnsubResult, std::move(stream_url)) {}

  int32_t result = -1;
};

class SignalingUnpubResult : public UrlMsgBase {
 public:
  explicit SignalingUnpubResult(std::string stream_url)
      : UrlMsgBase(kMsgSignalingUnpubResult, std::move(stream_url)) {}

  int32_t result = -1;
};

// A signaling event; kinds 7 to 10 carry a notification record that the
// engine forwards to the QoS plugin.
class SignalingCallbackMsg : public UrlMsgBase {
 public:
  explicit SignalingCallbackMsg(std::string stream_url)
      : UrlMsgBase(kMsgSignalingCallback, std::move(stream_url)) {}

  int32_t kind = 1;
  std::vector<uint8_t> bytes;  // a copy; its size is the block's length
  CountedRecord notify;
  std::string text;
  int64_t param1 = 0;
  int64_t param2 = 0;
};

class SignalingSubUpdateResult : public StreamMsgBase {
 public:
  explicit SignalingSubUpdateResult(const StreamParam& param)
      : StreamMsgBase(kMsgSignalingSubUpdateResult, param) {}

  int32_t result = 0;
};

class SignalingPubUpdateResult : public StreamMsgBase {
 public:
  explicit SignalingPubUpdateResult(const StreamParam& param)
      : StreamMsgBase(kMsgSignalingPubUpdateResult, param) {}

  int32_t result = 0;
};

class SignalingConfigMsg : public Msg {
 public:
  explicit SignalingConfigMsg(const SignalConfig& cfg)
      : Msg(kMsgSignalingConfig), config(cfg) {}

  SignalConfig config;
};

class SignalingClientRoleMsg : public Msg {
 public:
  explicit SignalingClientRoleMsg(uint8_t client_role)
      : Msg(kMsgSignalingClientRole), role(client_role) {}

  uint8_t role;  // 1 for user role 0, 2 for user role 1, 0 otherwise
};

class SignalingMobilityResult : public Msg {
 public:
  SignalingMobilityResult() : Msg(kMsgSignalingMobilityResult) {}

  SignalCommonStatus status;
  std::string domain;
  std::string sessionid;
  std::string nonce;
};

class SignalingSlbIpChangeMsg : public Msg {
 public:
  SignalingSlbIpChangeMsg() : Msg(kMsgSignalingSlbIpChange) {}

  std::string server;
  uint16_t port = 0;
};

class SignalingStatisticMsg : public Msg {
 public:
  SignalingStatisticMsg() : Msg(kMsgSignalingStatistic) {}

  SignalingStatistic stats;
};

// ---------------------------------------------------------------------------
// QoS (3xx).

class QosNotifyMsg : public Msg {
 public:
  QosNotifyMsg(CountedRecord record, std::string trace)
      : Msg(kMsgQosNotify, false, std::move(trace)),
        notify(std::move(record)) {}

  CountedRecord notify;
};

// The application's decode of a video frame it pulled, for the engine.
struct VideoDecodedResult {
  int32_t rsult = 0;  // 0 decoded, else the decoder's error code
  int32_t idr_nr = 0;
  int32_t cur_fn = 0;
  int64_t rpsi = 0;
  uint8_t send_rpsi = 0;
  uint8_t hardware_decoding = 0;
  uint16_t picture_id = 0;
  int32_t decode_cost_ms = 0;
  int32_t qp = 0;
  int32_t further = 0;
  int64_t render_time_ms = 0;
  uint8_t complete = 0;
  uint8_t non_stand_scc = 0;
  uint8_t non_stand_rcc = 0;
};

class QosDecodeResultMsg : public Msg {
 public:
  QosDecodeResultMsg(uint32_t result_ssrc,
                     std::unique_ptr<VideoDecodedResult> decoded)
      : Msg(kMsgQosDecodeResult),
        ssrc(result_ssrc),
        result(std::move(decoded)) {}

  uint32_t ssrc;
  std::unique_ptr<VideoDecodedResult> result;  // handed on to the QoS object
};

class QosHandlerLifeMsg : public Msg {
 public:
  QosHandlerLifeMsg() : Msg(kMsgQosHandlerLife) {}

  uint8_t create = 0;  // 1 create, 0 destroy
  void* audio_factory = nullptr;
  uint8_t audio_read_mode = 0;  // 1 when the user has no audio callback
  uint8_t video_read_mode = 0;  // 1 when the user has no video callback
};

class QosConfigMsg : public Msg {
 public:
  explicit QosConfigMsg(const QosConfig& cfg)
      : Msg(kMsgQosConfig), config(cfg) {}

  QosConfig config;
};

class QosUserConfigMsg : public Msg {
 public:
  explicit QosUserConfigMsg(const UserConfig& cfg)
      : Msg(kMsgQosUserConfig), config(cfg) {}

  UserConfig config;
};

class QosPerfConfigMsg : public Msg {
 public:
  explicit QosPerfConfigMsg(uint64_t perf_word)
      : Msg(kMsgQosPerfConfig), word(perf_word) {}

  uint64_t word;  // the engine's performance switches
};

class QosUserEventMsg : public Msg {
 public:
  QosUserEventMsg(uint32_t event_type, int64_t event_value)
      : Msg(kMsgQosUserEvent), type(event_type), value(event_value) {}

  uint32_t type;
  // A number, or for the types that carry a record its address; the engine
  // frees such a record.
  int64_t value;
};

class QosUpdateMsg : public Msg {
 public:
  explicit QosUpdateMsg(std::map<std::string, std::string> map)
      : Msg(kMsgQosUpdate), config(std::move(map)) {}

  std::map<std::string, std::string> config;  // the gray configuration keys
};

class QosNetChangeMsg : public Msg {
 public:
  explicit QosNetChangeMsg(int32_t net_state)
      : Msg(kMsgQosNetChange), state(net_state) {}

  // 0 keep the server and switch the local port, 1 and 2 next server.
  int32_t state;
};

// ---------------------------------------------------------------------------
// DNS (6xx).

class DnsGetIpMsg : public Msg {
 public:
  DnsGetIpMsg(std::string host_url, std::string trace)
      : Msg(kMsgDnsGetIp, false, std::move(trace)), url(std::move(host_url)) {}

  std::string url;
  int64_t timeout_ms = 2000;
};

class DnsResultMsg : public Msg {
 public:
  // Answers `request`, keeping its trace id.
  explicit DnsResultMsg(const DnsGetIpMsg& request)
      : Msg(kMsgDnsResult, false, request.trace_id), url(request.url) {}
  DnsResultMsg() : Msg(kMsgDnsResult) {}

  std::string url;
  // 0 resolved, 1 timed out, 2 refused, 3 no address, 4 another query runs.
  int32_t code = 0;
  std::string ip;
};

// ---------------------------------------------------------------------------
// SRTP (7xx). Nothing in this system sends them.

class SrtpSetKeyMsg : public Msg {
 public:
  SrtpSetKeyMsg() : Msg(kMsgSrtpSetKey) {}

  std::string key_a;
  std::string key_b;
};

class SrtpInitFailMsg : public Msg {
 public:
  SrtpInitFailMsg() : Msg(kMsgSrtpInitFail) {}

  int32_t error_code = 0;
};

class SrtpStatsMsg : public Msg {
 public:
  SrtpStatsMsg() : Msg(kMsgSrtpStats) {}

  std::vector<uint8_t> block;  // laid out by the SRTP component
};

class SrtpEventMsg : public Msg {
 public:
  SrtpEventMsg() : Msg(kMsgSrtpEvent) {}

  NetEventBase event;
};

class SrtpSsrcListMsg : public Msg {
 public:
  explicit SrtpSsrcListMsg(int32_t id) : Msg(id) {}

  // The first SSRC of each audio track, then of each video track.
  std::vector<uint32_t> ssrcs;
};

class SrtpPubUpdateMsg : public SrtpSsrcListMsg {
 public:
  SrtpPubUpdateMsg() : SrtpSsrcListMsg(kMsgSrtpPubUpdate) {}
};

class SrtpSubUpdateMsg : public SrtpSsrcListMsg {
 public:
  SrtpSubUpdateMsg() : SrtpSsrcListMsg(kMsgSrtpSubUpdate) {}
};

class SrtpPubRemoveTrackMsg : public SrtpSsrcListMsg {
 public:
  SrtpPubRemoveTrackMsg() : SrtpSsrcListMsg(kMsgSrtpPubRemoveTrack) {}
};

// ---------------------------------------------------------------------------
// Media (100xx).

// Bytes to send, or a received signaling packet.
class ByteDataMsg : public Msg {
 public:
  explicit ByteDataMsg(rtc::scoped_refptr<avbase::Buffer> data)
      : Msg(kMsgByteData, /*may_discard=*/true), buffer(std::move(data)) {}

  rtc::scoped_refptr<avbase::Buffer> buffer;
  uint8_t received = 0;  // a received RTCP application (signaling) packet
  uint8_t from_qos = 0;
  uint8_t encrypt = 0;
  uint8_t sender_flag = 0;
  uint8_t user_disconnect = 0;  // a goodbye: SendItem::user_disconnect
};

class RtpMsg : public Msg {
 public:
  explicit RtpMsg(rtc::scoped_refptr<RtpPacket> rtp)
      : Msg(kMsgRtp, /*may_discard=*/true), packet(std::move(rtp)) {}

  rtc::scoped_refptr<RtpPacket> packet;
};

class RtcpMsg : public Msg {
 public:
  explicit RtcpMsg(rtc::scoped_refptr<avbase::Buffer> data)
      : Msg(kMsgRtcp, /*may_discard=*/true), buffer(std::move(data)) {}

  rtc::scoped_refptr<avbase::Buffer> buffer;
  uint8_t application = 0;
  uint8_t encrypted = 1;
};

// A frame of a track: to the QoS plugin to publish (ssrc 0; the track is
// found by stream id and track id), or received from it (ssrc set).
class PacketMsg : public Msg {
 public:
  PacketMsg(int32_t id,
            int32_t stream,
            std::string track,
            uint32_t ssrc_value,
            uint8_t flag_value)
      : Msg(id, /*may_discard=*/true),
        stream_id(stream),
        track_id(std::move(track)),
        ssrc(ssrc_value),
        flag(flag_value) {}

  int32_t stream_id;
  std::string track_id;  // the track's msid
  uint32_t ssrc;
  uint8_t flag;  // set by the QoS side; 0 elsewhere
};

class VideoPacketMsg : public PacketMsg {
 public:
  VideoPacketMsg(int32_t stream,
                 std::string track,
                 rtc::scoped_refptr<VideoPacket> frame,
                 uint32_t ssrc_value = 0,
                 uint8_t flag_value = 0)
      : PacketMsg(kMsgVideoPacket,
                  stream,
                  std::move(track),
                  ssrc_value,
                  flag_value),
        packet(std::move(frame)) {}

  rtc::scoped_refptr<VideoPacket> packet;
};

class AudioPacketMsg : public PacketMsg {
 public:
  AudioPacketMsg(int32_t stream,
                 std::string track,
                 rtc::scoped_refptr<AudioPacket> frame,
                 uint32_t ssrc_value = 0,
                 uint8_t flag_value = 0)
      : PacketMsg(kMsgAudioPacket,
                  stream,
                  std::move(track),
                  ssrc_value,
                  flag_value),
        packet(std::move(frame)) {}

  rtc::scoped_refptr<AudioPacket> packet;
};

// A notification for the server; not discardable.
class NotifySendMsg : public Msg {
 public:
  explicit NotifySendMsg(CountedRecord record)
      : Msg(kMsgNotifySend), notify(std::move(record)) {}

  CountedRecord notify;
};

// ---------------------------------------------------------------------------
// Streams (101xx), from the engine to the signaling and QoS plugins.

// An entry of an update request: what to do with which track.
struct TrackUpdate {
  uint32_t command = 0;
  std::string msid;
};

class StreamRequestMsg : public StreamMsgBase {
 public:
  StreamRequestMsg(int32_t id, const StreamParam& param)
      : StreamMsgBase(id, param) {}

  // To the signaling plugin: the extensions to request.
  RtpExtensionList requested_exts;
  // To the QoS plugin: the extensions the server answered.
  RtpExtensionUriList audio_exts;
  RtpExtensionUriList video_exts;
};

class StreamSubMsg : public StreamRequestMsg {
 public:
  explicit StreamSubMsg(const StreamParam& param)
      : StreamRequestMsg(kMsgStreamSub, param) {}
};

class StreamPubMsg : public StreamRequestMsg {
 public:
  explicit StreamPubMsg(const StreamParam& param)
      : StreamRequestMsg(kMsgStreamPub, param) {}
};

class StreamSubUpdateMsg : public StreamRequestMsg {
 public:
  explicit StreamSubUpdateMsg(const StreamParam& param)
      : StreamRequestMsg(kMsgStreamSubUpdate, param) {}

  std::vector<TrackUpdate> updates;  // read by the signaling
};

class StreamPubUpdateMsg : public StreamRequestMsg {
 public:
  explicit StreamPubUpdateMsg(const StreamParam& param)
      : StreamRequestMsg(kMsgStreamPubUpdate, param) {}

  std::vector<TrackUpdate> updates;  // read by the signaling
};

class StreamUnsubMsg : public UrlMsgBase {
 public:
  explicit StreamUnsubMsg(std::string stream_url)
      : UrlMsgBase(kMsgStreamUnsub, std::move(stream_url)) {}
};

class StreamUnpubMsg : public UrlMsgBase {
 public:
  explicit StreamUnpubMsg(std::string stream_url)
      : UrlMsgBase(kMsgStreamUnpub, std::move(stream_url)) {}
};

// ---------------------------------------------------------------------------
// Media events (102xx), from the QoS plugin to the engine; each owns its
// record, which the engine forwards to the user's event callback.

class MediaEventMsg : public Msg {
 public:
  MediaEventMsg(int32_t id, std::unique_ptr<NetEventBase> record)
      : Msg(id), event(std::move(record)) {}

  std::unique_ptr<NetEventBase> event;
};

class MediaCodecEventMsg : public MediaEventMsg {
 public:
  explicit MediaCodecEventMsg(std::unique_ptr<NetEventBase> record)
      : MediaEventMsg(kMsgMediaCodecEvent, std::move(record)) {}
};

class MediaStreamEventMsg : public MediaEventMsg {
 public:
  explicit MediaStreamEventMsg(std::unique_ptr<NetEventBase> record)
      : MediaEventMsg(kMsgMediaStreamEvent, std::move(record)) {}
};

class MediaStatsEventMsg : public Msg {
 public:
  explicit MediaStatsEventMsg(std::unique_ptr<NetStats> record)
      : Msg(kMsgMediaStatsEvent), event(std::move(record)) {}

  std::unique_ptr<NetStats> event;
};

}  // namespace zephnet

#endif  // NETSDK_COMMON_NETSDK_MSG_H_
