// libFuzzer target for the pull side of a subscribed stream: random RTP for
// an H.264 video track and an Opus audio track goes through the QoS object
// into the real engine (production call), and the input interleaves time
// steps, Process (push mode), GetVideoFrame/GetAudioFrame (read mode) and
// re-subscribing. The audio decoder is the input's too: it writes any number
// of bytes into the engine's buffer or hands back a buffer of its own size.
// Checks: every pulled frame's bytes are readable (ASan), video frames never
// hold more bytes than the RTP payloads given could make, and every
// record the engine returned is released (LSan).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "core/buffer.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/media_event.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/rtp.h"
#include "netsdk/qos/zephrtc_qos/production_call_factory.h"
#include "netsdk/qos/zephrtc_qos/zephrtc_qos.h"
#include "netsdk/qos/zephrtc_qos/zephrtc_qos_profile.h"
#include "testing/simulated_clock.h"

namespace {

constexpr uint32_t kVideoSsrc = 0x1111;
constexpr uint32_t kAudioSsrc = 0x2222;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return i_ >= size_; }
  uint8_t Byte() { return i_ < size_ ? data_[i_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  // Up to `n` bytes of the input (fewer at its end).
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, size_ - std::min(i_, size_));
    std::vector<uint8_t> out(data_ + i_, data_ + i_ + n);
    i_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t i_ = 0;
};

Input* g_input = nullptr;  // the decoder reads the running input

class FuzzDecoder : public zephnet::QosAudioDecoder {
 public:
  int Decode(zephnet::AudioPacket* in,
             zephnet::AudioPacket* out,
             int32_t) override {
    if (in->buffer && in->buffer->size() > 0) {
      std::vector<uint8_t> copy(in->buffer->payload(),
                                in->buffer->payload() + in->buffer->size());
    }
    const uint8_t how = g_input ? g_input->Byte() : 0;
    if (how % 8 == 7)
      return -3;  // a failed decode
    if (how % 8 == 6) {
      // A buffer of the decoder's own, of any even or odd size.
      const int32_t n = (g_input ? g_input->Word() : 0) % 23040;
      out->buffer = zephnet::MakeCountedBuffer(nullptr, n);
      if (n > 0)
        memset(out->buffer->payload(), how, n);
      out->buffer->set_size(n);
      return 0;
    }
    const int32_t capacity = out->buffer->capacity();
    const int32_t n =
        capacity > 0 ? (g_input ? g_input->Word() : 0) % (capacity + 1) : 0;
    if (n > 0)
      memset(out->buffer->payload(), how, n);
    out->buffer->set_size(n);
    return 0;
  }
};

class FuzzDecoderFactory : public zephnet::QosAudioDecoderFactory {
 public:
  zephnet::QosAudioDecoder* Create(int32_t,
                                   uint32_t,
                                   uint32_t,
                                   int32_t) override {
    return new FuzzDecoder();
  }
};

// Reads every byte of what it is handed; video frames are bounded by what
// went in.
class PullSink : public zephnet::QosCallback {
 public:
  void OnSendRtcp(rtc::scoped_refptr<avbase::Buffer>) override {}
  void OnSendRtp(rtc::scoped_refptr<avbase::Buffer>) override {}
  void OnQosEvent(zephnet::AVFirstEvent* event) override { delete event; }
  void OnNetChange(uint32_t) override {}
  void OnSendAudioPacket(rtc::scoped_refptr<zephnet::AudioPacket> packet,
                         uint32_t ssrc,
                         int32_t,
                         const std::string&) override {
    Read(packet.get(), ssrc, kAudioSsrc);
  }
  void OnSendVideoPacket(rtc::scoped_refptr<zephnet::VideoPacket> packet,
                         uint32_t ssrc,
                         int32_t,
                         const std::string&) override {
    Read(packet.get(), ssrc, kVideoSsrc);
    CheckVideo(packet.get());
  }
  void CheckVideo(const zephnet::VideoPacket* packet) const {
    if (packet && packet->buffer &&
        static_cast<size_t>(packet->buffer->size()) > video_bound)
      abort();  // bytes the sender never sent
  }
  static void Read(const zephnet::Packet* packet,
                   uint32_t ssrc,
                   uint32_t expected) {
    if (ssrc != expected)
      abort();
    if (!packet || !packet->buffer || packet->buffer->size() <= 0)
      return;
    std::vector<uint8_t> copy(
        packet->buffer->payload(),
        packet->buffer->payload() + packet->buffer->size());
  }

  // Twice the video payload bytes given plus 8 a packet: start codes and
  // the parameter sets put before key frames never need more.
  size_t video_bound = 0;
};

zephnet::TrackDesc Desc(uint32_t ssrc, uint8_t payload_type) {
  zephnet::TrackDesc d(ssrc);
  d.payloads[0] = {3, payload_type};
  d.payload_size = 1;
  return d;
}

zephnet::StreamParam Subscribed() {
  zephnet::StreamParam s;
  s.url = "k://pull";
  s.stream_id = 3;
  s.video_track_count = 1;
  s.video_tracks[0].track_label = "cam";
  s.video_tracks[0].codec = zephnet::kCodecH264;
  s.video_tracks[0].descs.push_back(Desc(kVideoSsrc, 96));
  s.audio_track_count = 1;
  s.audio_tracks[0].track_label = "mic";
  s.audio_tracks[0].codec = zephnet::kCodecOpus;
  s.audio_tracks[0].sample_rate = 48000;
  s.audio_tracks[0].channels = 1;
  s.audio_tracks[0].descs.push_back(Desc(kAudioSsrc, 111));
  return s;
}

// One RTP packet from the input: a track (or a stranger), a sequence number
// near the track's last, a marker, and a payload whose first byte is often
// an H.264 NAL header the depacketizer acts on.
std::vector<uint8_t> NextRtp(Input* in,
                             uint8_t op,
                             uint16_t* seq,
                             uint32_t* ts,
                             bool* video) {
  const uint8_t pick = in->Byte();
  *video = (pick & 3) != 0;
  const uint32_t ssrc = (pick & 0x30) == 0x30 ? in->Byte()
                        : *video              ? kVideoSsrc
                                              : kAudioSsrc;
  seq[*video] += static_cast<int8_t>(in->Byte());
  ts[*video] += (pick & 0x40) ? (*video ? 3000 : 960) : 0;
  std::vector<uint8_t> p(12);
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>(((op & 0x10) ? 0x80 : 0) | (*video ? 96 : 111));
  p[2] = static_cast<uint8_t>(seq[*video] >> 8);
  p[3] = static_cast<uint8_t>(seq[*video]);
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = static_cast<uint8_t>(ts[*video] >> (24 - 8 * i));
    p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  }
  if (*video) {
    static const uint8_t kNals[] = {0x65, 0x41, 0x67, 0x68, 0x7c, 0x78, 0x06};
    p.push_back(kNals[(pick >> 2) % sizeof(kNals)]);
    if (p.back() == 0x7c)  // FU-A: start, end or middle of an IDR slice
      p.push_back(static_cast<uint8_t>((pick & 0x80 ? 0x80 : 0) |
                                       (op & 0x20 ? 0x40 : 0) | 5));
  }
  const std::vector<uint8_t> rest = in->Bytes(in->Byte() * 4u);
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    zephnet::InstallProductionCallFactory();
    return true;
  }();
  (void)once;
  if (size < 1)
    return 0;
  Input in(data, size);
  g_input = &in;
  rtc::ScopedSimulatedClock clock(100000);
  FuzzDecoderFactory decoders;
  PullSink sink;
  {
    zephnet::ZephrtcQos qos({}, 1);
    qos.SetAudioDecoderFactory(&decoders);
    qos.set_callback(&sink);
    const uint8_t mode = in.Byte();
    qos.SetMediaReadMode(mode & 1, mode & 2);
    qos.AddReceiveStream(zephnet::SignalingSubResult(Subscribed()), "pull");
    uint16_t seq[2] = {100, 100};
    uint32_t ts[2] = {9000, 4800};
    while (!in.empty()) {
      const uint8_t op = in.Byte();
      switch (op % 8) {
        case 0:
        case 1:
        case 2: {
          bool video = false;
          std::vector<uint8_t> p = NextRtp(&in, op, seq, ts, &video);
          if (video)
            sink.video_bound += 2 * (p.size() - 12) + 8;
          auto packet = zephnet::RtpPacket::Create(
              p.data(), static_cast<int32_t>(p.size()));
          if (packet)
            qos.AddRtp(packet);
          break;
        }
        case 3:
          clock.AdvanceMs(1 + in.Byte() * 4);
          break;
        case 4:
          qos.Process();
          break;
        case 5: {
          auto v = qos.GetVideoFrame(op & 0x80 ? kAudioSsrc : kVideoSsrc);
          if (v) {
            PullSink::Read(v.get(), kVideoSsrc, kVideoSsrc);
            sink.CheckVideo(v.get());
          }
          break;
        }
        case 6: {
          auto a = qos.GetAudioFrame(op & 0x80 ? kVideoSsrc : kAudioSsrc);
          if (a)
            PullSink::Read(a.get(), kAudioSsrc, kAudioSsrc);
          break;
        }
        default:
          // Re-subscribe: the receive streams go with frames still held.
          qos.RemoveReceiveStream("k://pull", "pull");
          if (op & 0x80)
            qos.AddReceiveStream(zephnet::SignalingSubResult(Subscribed()),
                                 "pull");
          break;
      }
    }
  }
  g_input = nullptr;
  return 0;
}
