// Test support, header only: signaling and QoS plugins that put the engine's
// requests and frames on the real transport, for end-to-end runs against
// test/servers/rtc_standin.py.
//
// The signaling double sends each request as an RTCP APP packet named
// "TSIG" with an ASCII body ("PUB <trace> <url>", "UNPUB <trace> <url>",
// "BYE" on disconnect) and turns the stand-in's "ANS ..." packets into the
// signaling results; a publish request left unanswered for `timeout_ms`
// is reported as signaling result 8. The QoS double sends every frame as
// RTP packets of at most 1200 payload bytes, with the SSRC the stream table
// gave the track and sequence numbers of its own.
#ifndef NETSDK_TESTING_WIRE_DOUBLES_H_
#define NETSDK_TESTING_WIRE_DOUBLES_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/engine/netsdk_engine.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/signaling/signaling_plugin.h"

namespace zephnet_test {

// "TSIG" APP packet holding `text`, NUL padded to whole words.
inline rtc::scoped_refptr<avbase::Buffer> TestSignalingPacket(
    const std::string& text) {
  std::string body = text;
  body.resize((body.size() + 3) / 4 * 4, '\0');
  const size_t size = 12 + body.size();
  std::vector<uint8_t> bytes(size, 0);
  bytes[0] = 0x81;  // version 2, subtype 1 (not the reserved 13 and 14)
  bytes[1] = 204;
  const uint16_t words = static_cast<uint16_t>(size / 4 - 1);
  bytes[2] = static_cast<uint8_t>(words >> 8);
  bytes[3] = static_cast<uint8_t>(words);
  memcpy(&bytes[8], "TSIG", 4);
  memcpy(&bytes[12], body.data(), body.size());
  return zephnet::MakeCountedBuffer(bytes.data(), static_cast<int32_t>(size));
}

class WireSignalingDouble : public zephnet::SignalingPlugin {
 public:
  explicit WireSignalingDouble(int32_t duv_mode) : SignalingPlugin(duv_mode) {}

  // Set before the engine starts.
  int64_t timeout_ms = 1000;
  std::atomic<int> timeouts_reported{0};

  void OnProcessMsg(zephnet::Msg* msg) override {
    using namespace zephnet;
    switch (msg->msg_id) {
      case kMsgStreamPub: {
        auto* m = static_cast<StreamPubMsg*>(msg);
        pending_[m->stream.url] = {m->stream, m->trace_id, rtc::TimeMillis()};
        Send("PUB " + Word(m->trace_id) + " " + m->stream.url, false);
        break;
      }
      case kMsgStreamUnpub: {
        auto* m = static_cast<StreamUnpubMsg*>(msg);
        Send("UNPUB " + Word(m->trace_id) + " " + m->url, false);
        break;
      }
      case kMsgSignalingDisconnect:
        Send("BYE", true);
        break;
      case kMsgIdPluginReset:
        pending_.clear();
        break;
      case kMsgByteData:
        OnAnswer(static_cast<ByteDataMsg*>(msg));
        break;
      default:
        break;
    }
  }

  void OnTime() override {
    const int64_t now = rtc::TimeMillis();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (now - it->second.sent_ms < timeout_ms) {
        ++it;
        continue;
      }
      auto result =
          std::make_unique<zephnet::SignalingPubResult>(it->second.param);
      result->trace_id = it->second.trace_id;
      result->result = 8;
      it = pending_.erase(it);
      ++timeouts_reported;
      PostMsg(std::move(result), /*to_event=*/true);
    }
  }

 private:
  struct Pending {
    zephnet::StreamParam param;
    std::string trace_id;
    int64_t sent_ms;
  };

  static std::string Word(const std::string& text) {
    return text.empty() ? "-" : text;
  }

  void Send(const std::string& text, bool user_disconnect) {
    auto msg =
        std::make_unique<zephnet::ByteDataMsg>(TestSignalingPacket(text));
    msg->user_disconnect = user_disconnect ? 1 : 0;
    // The goodbye goes out while the engine has media posting switched off.
    if (user_disconnect)
      msg->discardable = false;
    PostMsgTo(std::move(msg), transport_addr());
  }

  void OnAnswer(zephnet::ByteDataMsg* msg) {
    if (!msg->buffer || msg->buffer->size() < 12)
      return;
    const uint8_t* p = msg->buffer->payload();
    if (memcmp(p + 8, "TSIG", 4) != 0)
      return;
    std::string body(reinterpret_cast<const char*>(p + 12),
                     static_cast<size_t>(msg->buffer->size() - 12));
    body.erase(std::find(body.begin(), body.end(), '\0'), body.end());
    std::istringstream words(body);
    std::string ans, kind, trace, url;
    int32_t code = -1;
    words >> ans >> kind >> code >> trace >> url;
    if (ans != "ANS")
      return;
    if (kind == "PUB") {
      auto it = pending_.find(url);
      if (it == pending_.end())
        return;  // answered after the time-out was reported
      // The server's answer describes the stream as it was asked for.
      auto result =
          std::make_unique<zephnet::SignalingPubResult>(it->second.param);
      result->trace_id = it->second.trace_id;
      result->result = code;
      result->status.sst = it->second.sent_ms;
      result->status.set = rtc::TimeMillis();
      result->status.sct = result->status.set - result->status.sst;
      result->status.stc = 1;
      pending_.erase(it);
      PostMsg(std::move(result), /*to_event=*/true);
    } else if (kind == "UNPUB") {
      auto result = std::make_unique<zephnet::SignalingUnpubResult>(url);
      result->trace_id = trace == "-" ? "" : trace;
      result->result = code;
      PostMsg(std::move(result), /*to_event=*/true);
    }
  }

  std::map<std::string, Pending> pending_;  // by stream URL; engine thread
};

class WireQosDouble : public zephnet::QosPlugin {
 public:
  static constexpr size_t kMaxPayload = 1200;

  WireQosDouble(const zephnet::ConfigMap& config, uint32_t qos_param)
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
      default:
        break;
    }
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
};

// While it lives, engines are built with the wire doubles; the last ones
// built are reachable here (owned by their engine).
class ScopedWireDoubles {
 public:
  explicit ScopedWireDoubles(int64_t signaling_timeout_ms = 1000) {
    zephnet::EnginePluginFactories factories;
    factories.signaling = [this, signaling_timeout_ms](int32_t duv_mode) {
      auto plugin = std::make_unique<WireSignalingDouble>(duv_mode);
      plugin->timeout_ms = signaling_timeout_ms;
      signaling = plugin.get();
      return std::unique_ptr<zephnet::SignalingPlugin>(std::move(plugin));
    };
    factories.qos = [this](const zephnet::ConfigMap& config, uint32_t param) {
      auto plugin = std::make_unique<WireQosDouble>(config, param);
      qos = plugin.get();
      return std::unique_ptr<zephnet::QosPlugin>(std::move(plugin));
    };
    zephnet::SetEnginePluginFactories(std::move(factories));
  }
  ~ScopedWireDoubles() { zephnet::SetEnginePluginFactories({}); }
  ScopedWireDoubles(const ScopedWireDoubles&) = delete;
  ScopedWireDoubles& operator=(const ScopedWireDoubles&) = delete;

  WireSignalingDouble* signaling = nullptr;
  WireQosDouble* qos = nullptr;
};

}  // namespace zephnet_test

#endif  // NETSDK_TESTING_WIRE_DOUBLES_H_
