// The engine handle on the production call: the bandwidth pass over one
// audio and four video send streams, alone and while rqse_send_video runs at
// 30 fps on another thread (the pass and the send share the handle's locks);
// and rqse_add_rtp per packet beside the bare parse of the packet model.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/rtc_base/logging.h"
#include "benchmark/benchmark.h"
#include "core/buffer.h"
#include "rqse/call/call_factory.h"
#include "rqse/rqse.h"
#include "rqse/rtp_rtcp/rtp_packet.h"

namespace {

constexpr uint32_t kAudioSsrc = 100;
constexpr uint32_t kFirstVideoSsrc = 200;
constexpr uint32_t kSubVideoSsrc = 3333;

// One handle made with the production call factory, logs off.
class Handle {
 public:
  Handle() {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    rqse_set_call_factory(&factory_);
    h_ = rqse_create();
  }
  ~Handle() {
    rqse_destroy(h_);
    rqse_set_call_factory(nullptr);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  rqse_handle_s* get() const { return h_; }

 private:
  webrtc_qos::RqseCallFactory factory_;
  rqse_handle_s* h_ = nullptr;
};

void Publish(rqse_handle_s* h) {
  static const char* const kVideo[] = {
      "halden_video_camera_large", "halden_video_camera_small",
      "halden_video_camera_super", "halden_video_screen_share"};
  static const uint32_t kBandwidth[] = {1200000, 300000, 2500000, 1500000};
  std::vector<rqse_pub_stream> pubs(5);
  rqse_pub_stream& a = pubs[0];
  a.ssrc = kAudioSsrc;
  a.is_audio = true;
  std::snprintf(a.msid, sizeof(a.msid), "halden_audio");
  std::snprintf(a.cname, sizeof(a.cname), "stream1");
  std::snprintf(a.codec, sizeof(a.codec), "opus");
  a.pt = 111;
  a.spl_rt = 48000;
  a.chn_cnt = 1;
  a.def_bw = 64000;
  for (int i = 0; i < 4; ++i) {
    rqse_pub_stream& v = pubs[1 + i];
    v.ssrc = kFirstVideoSsrc + i;
    std::snprintf(v.msid, sizeof(v.msid), "%s", kVideo[i]);
    std::snprintf(v.cname, sizeof(v.cname), "stream1");
    std::snprintf(v.codec, sizeof(v.codec), "H264");
    v.pt = 96;
    v.spl_rt = 90000;
    v.def_bw = kBandwidth[i];
    v.W = 1280;
    v.H = 720;
    v.fps = 30;
  }
  rqse_update_pub_streams(h, pubs.data(), static_cast<int16_t>(pubs.size()), 1);
}

// Sends 30 frames a second (a 20 KB key frame each second, 5 KB deltas) to
// the first video stream until `stop`.
void SendVideoAt30(rqse_handle_s* h, const std::atomic<bool>* stop) {
  // Never freed: the engine may still hold the last buffer after the loop.
  static std::vector<uint8_t>& key = *new std::vector<uint8_t>(20000, 0x11);
  static std::vector<uint8_t>& delta = *new std::vector<uint8_t>(5000, 0x22);
  const uint8_t kStart[] = {0, 0, 0, 1};
  std::memcpy(key.data(), kStart, 4);
  key[4] = 0x65;
  std::memcpy(delta.data(), kStart, 4);
  delta[4] = 0x41;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; !stop->load(std::memory_order_relaxed); ++n) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(n * 33333));
    std::vector<uint8_t>& bytes = n % 30 == 0 ? key : delta;
    auto* buffer = new avbase::ReferCountedObject<avbase::Buffer>(
        bytes.data(), static_cast<int32_t>(bytes.size()), false, false);
    buffer->AddRef();
    rqse_video_frame f{};
    f.width = 1280;
    f.height = 720;
    f.buffer = buffer;
    f.capture_time_us = 1000000 + n * 33333;
    f.duration = 33;
    f.codec_type = 2;
    f.frame_type = n % 30 == 0 ? 1 : 2;
    benchmark::DoNotOptimize(rqse_send_video(h, kFirstVideoSsrc, &f));
    buffer->Release();
  }
}

// Arg 0: the pass alone; 1: with rqse_send_video at 30 fps alongside.
void BM_HandleBandwidthPass(benchmark::State& state) {
  Handle handle;
  Publish(handle.get());
  rqse_on_network_update(handle.get(), 2000000, 0.0f, 40);
  std::atomic<bool> stop{false};
  std::thread sender;
  if (state.range(0))
    sender = std::thread(SendVideoAt30, handle.get(), &stop);
  uint32_t total = 2000000;
  for (auto _ : state) {
    // A new estimate each time, so each call runs the pass.
    total = total == 2000000 ? 2100000 : 2000000;
    rqse_on_network_update(handle.get(), total, 0.0f, 40);
  }
  stop = true;
  if (sender.joinable())
    sender.join();
}
BENCHMARK(BM_HandleBandwidthPass)->Arg(0)->Arg(1)->UseRealTime();

// 1200-byte RTP packets of one H.264 slice each, a frame per packet.
class RtpStream {
 public:
  RtpStream() : bytes_(1200, 0x5a) {
    bytes_[0] = 0x80;
    bytes_[1] = 0x80 | 96;  // marker: every packet ends its frame
    for (int i = 0; i < 4; ++i)
      bytes_[8 + i] = static_cast<uint8_t>(kSubVideoSsrc >> (24 - 8 * i));
    bytes_[12] = 0x41;
  }
  // The next packet, in place.
  std::vector<uint8_t>& Next() {
    ++seq_;
    ts_ += 3000;
    bytes_[2] = static_cast<uint8_t>(seq_ >> 8);
    bytes_[3] = static_cast<uint8_t>(seq_);
    for (int i = 0; i < 4; ++i)
      bytes_[4 + i] = static_cast<uint8_t>(ts_ >> (24 - 8 * i));
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint16_t seq_ = 0;
  uint32_t ts_ = 0;
};

// Arg 0: a subscribed video stream (the whole receive path), its frames
// never pulled; 1: the same with every ready frame pulled and released after
// each packet, as a subscriber does; 2: an SSRC the caller does not know, for
// the estimate only.
void BM_RqseAddRtp(benchmark::State& state) {
  Handle handle;
  rqse_sub_stream sub{};
  sub.ssrc = kSubVideoSsrc;
  std::snprintf(sub.msid, sizeof(sub.msid), "halden_video_camera_large");
  std::snprintf(sub.cname, sizeof(sub.cname), "stream1");
  std::snprintf(sub.codec, sizeof(sub.codec), "H264");
  sub.pt = 96;
  sub.spl_rt = 90000;
  rqse_update_sub_streams(handle.get(), &sub, 1, 1);
  rqse_rtp_desc desc{};
  desc.media_type = state.range(0) == 2 ? 0 : 2;
  desc.for_bwe = state.range(0) == 2 ? 1 : 0;
  const bool pull = state.range(0) == 1;
  RtpStream stream;
  for (auto _ : state) {
    std::vector<uint8_t>& p = stream.Next();
    rqse_add_rtp(handle.get(), p.data(), p.size(), &desc);
    if (pull) {
      while (rqse_video_frame* f =
                 rqse_get_video_frame(handle.get(), kSubVideoSsrc))
        rqse_release_video_frame(f);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RqseAddRtp)->Arg(0)->Arg(1)->Arg(2);

// The reference: the packet model's parse of the same packets.
void BM_RtpPacketModelParse(benchmark::State& state) {
  RtpStream stream;
  webrtc_qos::rtp::Packet packet;
  for (auto _ : state) {
    std::vector<uint8_t>& p = stream.Next();
    benchmark::DoNotOptimize(packet.Parse(p.data(), p.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpPacketModelParse);

}  // namespace
