// Event records of the network SDK (connections, first packets, statistics,
// server stop notices, dropped messages, SRTP failures, network detection),
// handed to the user's event callback. Each has an event code, a compact
// text form of key=value pairs and a tag name for its code.
#ifndef NETSDK_COMMON_MEDIA_EVENT_H_
#define NETSDK_COMMON_MEDIA_EVENT_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/rtc_base/scoped_refptr.h"
#include "core/buffer.h"
#include "netsdk/common/netsdk_types.h"

namespace zephnet {

enum NetEventCode : int32_t {
  kNetEventEngineOpen = 0,
  kNetEventEngineClose = 1,
  kNetEventPublish = 2,
  kNetEventUnPublish = 3,
  kNetEventAudioEncStrategy = 4,
  kNetEventVideoEncStatusStrategy = 5,
  kNetEventVideoEncEventStrategy = 6,
  kNetEventFirstAudioRtpPub = 7,
  kNetEventFirstVideoRtpPub = 8,
  kNetEventFirstVideoFramePub = 9,
  kNetEventFirstAudioFramePub = 10,
  kNetEventFirstAudioPacketSub = 11,
  kNetEventFirstVideoPacketSub = 12,
  kNetEventFirstVideoKeyPacketSub = 13,
  kNetEventFirstVideoFrameSub = 14,
  kNetEventFirstAudioFrameSub = 15,
  kNetEventKoltNotify = 16,
  kNetEventServerNotifyStop = 18,
  kNetEventIpSwitch = 21,
  kNetEventConnected = 22,
  kNetEventConnectBroken = 24,
  kNetEventStats = 27,
  kNetEventTransportConnect = 29,
  kNetEventTransportError = 30,
  kNetEventTransportSocketInfo = 31,
  kNetEventTransportReload = 32,
  kNetEventThreadWork = 33,
  kNetEventSrtpInitFail = 36,
  kNetEventNetDetect = 38,
  kNetEventDnsFailed = 39,
  kNetEventCodeCount = 40,
};

// The tag names of the event codes, built once on first use.
class NetEventTagTable {
 public:
  NetEventTagTable() = default;
  NetEventTagTable(const NetEventTagTable&) = delete;
  NetEventTagTable& operator=(const NetEventTagTable&) = delete;

  // The tag of `code`; "" for codes without one and outside 0..39.
  const std::string& Get(int32_t code);

 private:
  std::once_flag built_;
  std::vector<std::string> tags_;
};

// The tag of `code` from the process's table.
std::string GetNetEventTag(int32_t code);

class NetEventBase {
 public:
  NetEventBase() = default;
  explicit NetEventBase(int32_t code) : evt(code) {}
  virtual ~NetEventBase() = default;
  NetEventBase(const NetEventBase&) = default;
  NetEventBase& operator=(const NetEventBase&) = default;

  // "evt=..&trace=..&server=<address>,<port>[&reason=..]&url=.."; the
  // reason appears only for a broken connection (code 24).
  virtual std::string ToString() const;

  int32_t stream_id = -1;
  uint32_t ssrc = 0;
  std::string track;
  std::string url;
  int32_t evt = -1;
  int32_t reason = -1;
  std::string trace;
  std::string server;
  int32_t port = 0;
};

// First packets and frames of a stream (codes 7 to 15).
class AVFirstEvent : public NetEventBase {
 public:
  using NetEventBase::NetEventBase;
  // The picture size is printed for codes 8 and 9 only.
  std::string ToString() const override;

  int32_t ct = 0;
  int64_t pt = 0;
  int64_t kpt = 0;
  int32_t codec = 0;
  int32_t vw = 0;
  int32_t vh = 0;
};

// Audio encoder settings chosen by the QoS layer (code 4).
class AudioEncodingStrategy : public NetEventBase {
 public:
  AudioEncodingStrategy() : NetEventBase(kNetEventAudioEncStrategy) {}

  uint32_t bitrate = 0;  // bit/s
  int32_t red_count = 0;
};

// Encoder status chosen by the QoS layer (code 5).
class VideoEncodingStatusStrategy : public NetEventBase {
 public:
  VideoEncodingStatusStrategy()
      : NetEventBase(kNetEventVideoEncStatusStrategy) {}
  std::string ToString() const override;

  uint16_t vw = 0;
  uint16_t vh = 0;
  uint32_t bitrate = 0;  // the encoder target, bit/s
  uint16_t fps = 0;
  uint8_t max_qp = 0;
  uint8_t min_qp = 0;
  uint8_t same_min_max_qp_svc = 0;
  uint8_t svc_layers = 0;
  uint8_t remove_ns = 0;
  uint8_t remove_ns_again = 0;
  uint8_t fast_qp = 0;
};

// Encoder actions asked for by the QoS layer (code 6).
class VideoEncodingEventStrategy : public NetEventBase {
 public:
  VideoEncodingEventStrategy() : NetEventBase(kNetEventVideoEncEventStrategy) {}

  uint8_t drop_frame = 0;
  uint8_t key_frame = 0;  // 1: a key frame is wanted
  int64_t ltr = 0;        // the long-term reference request, 0: none
};

// Link statistics (code 27): filled by the QoS layer, with the engine's
// transport and signaling statistics added.
class NetStats : public NetEventBase {
 public:
  struct VideoSendStream {
    uint32_t ssrc = 0;
    uint64_t tbs = 0;
    uint64_t pbs = 0;
    uint64_t fbs = 0;
    uint64_t rbs = 0;
    uint64_t nak = 0;
    // Filled by the QoS layer when it knows them.
    uint16_t fps = 0;
    int32_t encoder_delay_ms = 0;
  };
  struct AudioSendStream {
    uint32_t ssrc = 0;
    uint64_t tbs = 0;
    uint64_t pbs = 0;
    uint64_t rbs = 0;
    uint64_t nak = 0;
  };
  struct TextPair {
    std::string first;
    std::string second;
  };
  NetStats() : NetEventBase(kNetEventStats) {}
  std::string ToString() const override;

  std::vector<VideoSendStream> video_send_streams;
  std::vector<AudioSendStream> audio_send_streams;
  std::vector<TextPair> text_list_a;
  std::vector<TextPair> text_list_b;
  // Transport totals (received bytes and packets; sent bytes, packets and
  // failures) and the same for the last period.
  uint64_t trb = 0;
  uint64_t trp = 0;
  uint64_t tsb = 0;
  uint64_t tsp = 0;
  uint64_t tsf = 0;
  uint64_t prb = 0;
  uint64_t prp = 0;
  uint64_t psb = 0;
  uint64_t psp = 0;
  uint64_t psf = 0;
  SignalingStatistic signaling;
  std::vector<int64_t> values;
  // Filled by the QoS layer when it knows them.
  uint16_t rtt_ms = 0;
  uint32_t send_bitrate_bps = 0;
  int32_t sender_delay_ms = 0;

  // The QoS engine's figures of one received stream.
  struct ReceiveStream {
    uint32_t ssrc = 0;
    int32_t stream_id = 0;
    bool is_audio = false;
    float loss_percent = 0.0f;      // the last interval's
    float end_loss_percent = 0.0f;  // after repair
    uint32_t bitrate_bps = 0;
    uint32_t nack_count = 0;
    uint32_t jitter_buffer_ms = 0;
    uint16_t fps = 0;
    // Cumulative: packets received and lost since the stream began.
    uint32_t packets = 0;
    uint32_t lost = 0;
  };
  // One track's counter increases since the previous report.
  struct TrackEntry {
    uint32_t ssrc = 0;
    uint8_t is_pub = 0;
    int32_t in_frames = 0;  // send tracks
    int32_t ok_frames = 0;  // receive tracks
    int32_t null_frames = 0;
    int32_t packets = 0;
    int32_t bytes = 0;
    int32_t rtcp_packets = 0;
  };
  std::vector<ReceiveStream> receive_streams;
  std::vector<TrackEntry> tracks;
  // The engine's switches and link totals.
  uint32_t gray[7] = {};
  float loss = 0.0f;
  uint32_t max_rtt_ms = 0;
  uint32_t send_packets_lost = 0;
  uint32_t send_packets = 0;
  uint32_t recv_packets_lost = 0;
  uint32_t recv_packets = 0;
};

// Messages dropped per thread and plugin since the last report (code 33).
class ThreadWorkEvent : public NetEventBase {
 public:
  struct PluginDrops {
    std::string plugin;
    int64_t dropped = 0;
  };

  ThreadWorkEvent() : NetEventBase(kNetEventThreadWork) {}
  std::string ToString() const override;

  std::map<std::string, std::vector<PluginDrops>> threads;
};

// Transport events (codes 29 to 32).
class TransportEvent : public NetEventBase {
 public:
  using NetEventBase::NetEventBase;
  // The buffer figures are printed for code 31 only.
  std::string ToString() const override;

  int32_t trans = 0;  // 0 UDP, otherwise WebSocket
  std::string server_addr;
  int32_t server_port = 0;
  int32_t err_no = 0;
  int32_t local_port = 0;
  std::string inkid;  // link id
  int32_t rbc = 0;
  int32_t rbs = 0;
  int32_t rbd = 0;
  int32_t sbc = 0;
  int32_t sbs = 0;
  int32_t sbd = 0;
  int32_t ls = 0;
};

// No data received for a while (code 30).
class TransportNotRecvDataEvent : public NetEventBase {
 public:
  TransportNotRecvDataEvent() : NetEventBase(kNetEventTransportError) {}
  std::string ToString() const override;

  uint64_t nrpd = 0;  // silence in ms
};

// The server stopped a stream (code 18).
class ServerNotifyStopEvent : public NetEventBase {
 public:
  ServerNotifyStopEvent() : NetEventBase(kNetEventServerNotifyStop) {}
  std::string ToString() const override;

  uint8_t publish = 0;  // 0 subscribe, other publish
  int32_t code = 0;
  int32_t st = 0;  // the stream's status
  int64_t sst = 0;
  int64_t set = 0;
  int64_t nt = 0;
  std::set<std::string> first_packets;
};

class SrtpInitFailEvent : public NetEventBase {
 public:
  SrtpInitFailEvent() : NetEventBase(kNetEventSrtpInitFail) {}
  std::string ToString() const override;

  std::string en;  // the engine's service name
  int32_t code = 0;
};

class NetDetectEvent : public NetEventBase {
 public:
  NetDetectEvent() : NetEventBase(kNetEventNetDetect) {}
  std::string ToString() const override;

  int32_t trans = 0;  // transport type
  int32_t tdt = 0;    // default transport type
  int32_t ss = 0;     // detection mode
};

// A downstream notification (code 16); keeps a counted reference to the
// signaling layer's notification record.
class KoltNotifyInfo : public NetEventBase {
 public:
  KoltNotifyInfo() : NetEventBase(kNetEventKoltNotify) {}

  rtc::scoped_refptr<avbase::ReferCountInterface> notify;
};

}  // namespace zephnet

#endif  // NETSDK_COMMON_MEDIA_EVENT_H_
