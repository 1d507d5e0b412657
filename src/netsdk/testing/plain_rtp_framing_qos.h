// Test support, header only: a QoS plugin that frames the engine's media as
// plain RTP on the real transport, for end-to-end runs against
// test/servers/rtc_standin.py (signaling is the real plugin, the stand-in
// answering as a Kolt server through test/servers/kolt_responder.py).
//
// Every frame leaves as RTP packets of at most 1200 payload bytes, cut in
// order, with the SSRC the stream table gave the track and sequence numbers
// of its own: nothing paced, protected or packetised by codec. The plugin
// keeps the kinds of the server notifications it is handed (message 301)
// and the RTP packets the transport hands it.
//
// Why not the QoS engine here: these runs check the engine, transport and
// signaling plugins byte for byte at the server (each track's packet count,
// order, length and hash) and what reaches the QoS side from the server;
// that needs packets known in advance from the frames written and a QoS
// side that shows what it was handed. The QoS engine's own packetisation,
// pacing and recovery over the same server are covered by the subscribe
// end-to-end run, which has the real engine on both sides.
#ifndef NETSDK_TESTING_PLAIN_RTP_FRAMING_QOS_H_
#define NETSDK_TESTING_PLAIN_RTP_FRAMING_QOS_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/engine/netsdk_engine.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/signaling/qos_msg_param.h"

namespace zephnet_test {

class PlainRtpFramingQos : public zephnet::QosPlugin {
 public:
  static constexpr size_t kMaxPayload = 1200;

  PlainRtpFramingQos(const zephnet::ConfigMap& config, uint32_t qos_param)
      : QosPlugin(config, qos_param) {}

  std::atomic<int> frames_sent{0};

  void OnProcessMsg(zephnet::Msg* msg) override {
    using namespace zephnet;
    switch (msg->msg_id) {
      case kMsgStreamPub: {
        const StreamParam& p = static_cast<StreamPubMsg*>(msg)->stream;
        for (int i = 0; i < p.video_track_count; ++i)
          AddTrack(p.stream_id, p.video_tracks[i]);
        for (int i = 0; i < p.audio_track_count; ++i)
          AddTrack(p.stream_id, p.audio_tracks[i]);
        break;
      }
      case kMsgStreamUnpub:
      case kMsgIdPluginReset:
        tracks_.clear();
        break;
      case kMsgVideoPacket: {
        auto* m = static_cast<VideoPacketMsg*>(msg);
        SendFrame(m->stream_id, m->track_id, *m->packet, 96);
        break;
      }
      case kMsgAudioPacket: {
        auto* m = static_cast<AudioPacketMsg*>(msg);
        SendFrame(m->stream_id, m->track_id, *m->packet, 97);
        break;
      }
      case kMsgRtp: {
        const auto& rtp = static_cast<RtpMsg*>(msg)->packet;
        if (!rtp)
          break;
        std::lock_guard<std::mutex> lock(notify_mutex_);
        received_rtp_.emplace_back(rtp->data(), rtp->data() + rtp->size());
        break;
      }
      case kMsgQosNotify: {
        auto* record = dynamic_cast<QosMsgParamBase*>(
            static_cast<QosNotifyMsg*>(msg)->notify.get());
        std::lock_guard<std::mutex> lock(notify_mutex_);
        notify_kinds_.push_back(record != nullptr ? record->kind : 0);
        break;
      }
      default:
        break;
    }
  }

  // Hands a record to the signaling plugin to leave as a NOTI, as the QoS
  // side does.
  void SendNotify(zephnet::CountedRecord record) {
    PostMsgTo(std::make_unique<zephnet::NotifySendMsg>(std::move(record)),
              signaling_processor());
  }

  std::vector<std::vector<uint8_t>> received_rtp() {
    std::lock_guard<std::mutex> lock(notify_mutex_);
    return received_rtp_;
  }

  std::vector<uint32_t> notify_kinds() {
    std::lock_guard<std::mutex> lock(notify_mutex_);
    return notify_kinds_;
  }

 private:
  struct Track {
    uint32_t ssrc = 0;
    uint16_t seq = 0;
  };

  void AddTrack(int32_t stream_id, const zephnet::TrackParam& track) {
    if (track.descs.empty())
      return;
    Track& t = tracks_[{stream_id, track.track_label}];
    t.ssrc = track.descs[0].ssrc;
    t.seq = static_cast<uint16_t>(t.ssrc);  // any start will do
  }

  void SendFrame(int32_t stream_id,
                 const std::string& msid,
                 const zephnet::Packet& frame,
                 uint8_t payload_type) {
    auto it = tracks_.find({stream_id, msid});
    if (it == tracks_.end() || !frame.buffer)
      return;
    Track& t = it->second;
    const uint8_t* data = frame.buffer->payload();
    const size_t size = static_cast<size_t>(frame.buffer->size());
    const uint32_t timestamp = static_cast<uint32_t>(frame.pts);
    for (size_t off = 0; off < size || off == 0; off += kMaxPayload) {
      const size_t n = std::min(kMaxPayload, size - off);
      const bool last = off + n >= size;
      std::vector<uint8_t> rtp(12 + n);
      rtp[0] = 0x80;
      rtp[1] = static_cast<uint8_t>((last ? 0x80 : 0) | payload_type);
      rtp[2] = static_cast<uint8_t>(t.seq >> 8);
      rtp[3] = static_cast<uint8_t>(t.seq);
      for (int i = 0; i < 4; ++i) {
        rtp[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        rtp[8 + i] = static_cast<uint8_t>(t.ssrc >> (24 - 8 * i));
      }
      if (n > 0)
        memcpy(&rtp[12], data + off, n);
      ++t.seq;
      PostMsgTo(
          std::make_unique<zephnet::ByteDataMsg>(zephnet::MakeCountedBuffer(
              rtp.data(), static_cast<int32_t>(rtp.size()))),
          buffer_data_processor());
      if (last)
        break;
    }
    ++frames_sent;
  }

  std::map<std::pair<int32_t, std::string>, Track> tracks_;  // media thread
  std::mutex notify_mutex_;
  std::vector<uint32_t> notify_kinds_;
  std::vector<std::vector<uint8_t>> received_rtp_;
};

// While it lives, engines are built with the real signaling plugin and the
// plain RTP framing; the last one built is reachable here (owned by its
// engine).
class ScopedPlainRtpFramingQos {
 public:
  ScopedPlainRtpFramingQos() {
    zephnet::EnginePluginFactories factories;
    factories.qos = [this](const zephnet::ConfigMap& config, uint32_t param) {
      auto plugin = std::make_unique<PlainRtpFramingQos>(config, param);
      qos = plugin.get();
      return std::unique_ptr<zephnet::QosPlugin>(std::move(plugin));
    };
    zephnet::SetEnginePluginFactories(std::move(factories));
  }
  ~ScopedPlainRtpFramingQos() { zephnet::SetEnginePluginFactories({}); }
  ScopedPlainRtpFramingQos(const ScopedPlainRtpFramingQos&) = delete;
  ScopedPlainRtpFramingQos& operator=(const ScopedPlainRtpFramingQos&) = delete;

  PlainRtpFramingQos* qos = nullptr;
};

}  // namespace zephnet_test

#endif  // NETSDK_TESTING_PLAIN_RTP_FRAMING_QOS_H_
