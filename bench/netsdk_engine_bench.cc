// The network SDK engine as its user sees it: how long a frame written to
// the handle takes to reach the QoS plugin's OnProcessMsg at 30 video and 50
// audio frames a second while a second engine in the process does the same;
// the same run through the real QoS plugin and object, up to the engine's
// rqse_send_video / rqse_send_audio; and how long a publish takes to come
// back as OnPublishResult, answered at once in process or by
// test/servers/rtc_standin.py over loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "benchmark/benchmark.h"
#include "netsdk/common/logger.h"
#include "netsdk/engine/netsdk_engine.h"
#include "netsdk/engine/vantel_net_api.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/qos/zephrtc_qos/zephrtc_qos.h"
#include "netsdk/testing/engine_doubles.h"
#include "netsdk/testing/plain_rtp_framing_qos.h"
#include "netsdk/transport/testing/standin.h"
#include "rqse/rqse.h"

namespace {

using zephnet::StreamParam;

void QuietNetsdkLogs() {
  zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
}

double Percentile(std::vector<int64_t>* ns, double p) {
  if (ns->empty())
    return 0;
  std::sort(ns->begin(), ns->end());
  const size_t i =
      std::min(ns->size() - 1, static_cast<size_t>(p * (ns->size() - 1) + 0.5));
  return static_cast<double>((*ns)[i]);
}

void ReportLatency(benchmark::State& state, std::vector<int64_t>* ns) {
  state.counters["p50_us"] = Percentile(ns, 0.50) / 1000.0;
  state.counters["p99_us"] = Percentile(ns, 0.99) / 1000.0;
}

StreamParam OutputStream(const std::string& url) {
  StreamParam p;
  p.url = url;
  p.video_track_count = 1;
  p.video_tracks[0].track_label = "duv video";
  p.video_tracks[0].type = 2;
  p.video_tracks[0].codec = 3;
  p.video_tracks[0].bitrate_bps = 1200000;
  p.audio_track_count = 1;
  p.audio_tracks[0].track_label = "duv audio";
  p.audio_tracks[0].type = 1;
  p.audio_tracks[0].codec = 1006;
  p.audio_tracks[0].channels = 1;
  p.audio_tracks[0].bitrate_bps = 64000;
  p.audio_tracks[0].sample_rate = 48000;
  p.audio_tracks[0].profile_ = 1;
  return p;
}

// Counts publish results and keeps the last stream id.
class ResultWaiter : public zephnet::ZephNetCallBack {
 public:
  void OnPublishResult(const zephnet::StreamResult& result, int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_id_ = result.stream.stream_id;
    last_code_ = code;
    ++count_;
    changed_.notify_all();
  }
  // Waits for result number `n`; its code, or -100 on time-out.
  int Wait(int n, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return count_ >= n; }))
      return -100;
    return last_code_;
  }
  int32_t stream_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_id_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  int last_code_ = 0;
  int32_t stream_id_ = -1;
};

// One handle publishing one stream whose QoS double stamps arrivals. The
// frame's dts carries the time it was written, in ns.
struct StampingEngine {
  StampingEngine(int port, std::function<void(zephnet::Msg*)> on_qos_msg) {
    doubles.answer_publish = true;
    doubles.qos_on_msg = std::move(on_qos_msg);
    zephnet::CreateParam create;
    create.callback = &waiter;
    net.Create(create);
    const std::string url =
        "nubo://sfu.test/live/b@sfu_ip=127.0.0.1&sfu_port=" +
        std::to_string(port);
    net.Publish(OutputStream(url), "bench");
    ok = waiter.Wait(1) == 0;
  }
  ~StampingEngine() { net.Destory(); }

  zephnet_test::ScopedEngineDoubles doubles;
  ResultWaiter waiter;
  zephnet::ZephNet net;
  bool ok = false;
};

class LatencySink {
 public:
  void Add(int64_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    ns_.push_back(ns);
  }
  std::vector<int64_t> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(ns_);
  }

 private:
  std::mutex mutex_;
  std::vector<int64_t> ns_;
};

// Writes `seconds` of 30 fps video (about 5 KB a frame) and 50 audio
// frames a second to `net` at the real rate.
// `on_write` (optional) sees each frame's kind, capture milliseconds and
// write time before it is written.
void WriteMedia(zephnet::ZephNet* net,
                int32_t stream_id,
                int seconds,
                const std::function<void(bool video, int64_t ms, int64_t ns)>&
                    on_write = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  int v = 0;
  int a = 0;
  while (v < seconds * 30 || a < seconds * 50) {
    const bool video_next =
        v < seconds * 30 &&
        (a >= seconds * 50 || v * 1000 / 30 <= a * 1000 / 50);
    const int due_ms = video_next ? v * 1000 / 30 : a * 1000 / 50;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(due_ms));
    rtc::scoped_refptr<zephnet::Packet> frame;
    if (video_next) {
      auto video = zephnet::VideoPacket::Create(v % 30 == 0 ? 20000 : 5000);
      video->codec = 3;
      frame = rtc::scoped_refptr<zephnet::Packet>(video.get());
      ++v;
    } else {
      auto audio = zephnet::AudioPacket::Create(
          zephnet::MakeCountedBuffer(nullptr, 200));
      audio->codec = 1006;
      frame = rtc::scoped_refptr<zephnet::Packet>(audio.get());
      ++a;
    }
    frame->dts = rtc::TimeNanos();
    frame->time_ms = frame->dts / 1000000;
    if (on_write)
      on_write(video_next, frame->time_ms, frame->dts);
    net->WriteFrame(stream_id, video_next ? "duv video" : "duv audio", frame);
  }
}

void BM_WriteFrameToQos_TwoEngines(benchmark::State& state) {
  QuietNetsdkLogs();
  LatencySink sink;
  // Both QoS doubles handle frames on their own engine's media thread; only
  // the measured one records.
  std::atomic<bool> recording{false};
  StampingEngine busy(45961, nullptr);
  StampingEngine measured(45962, [&](zephnet::Msg* m) {
    if (!recording.load())
      return;
    if (m->msg_id == zephnet::kMsgVideoPacket)
      sink.Add(rtc::TimeNanos() -
               static_cast<zephnet::VideoPacketMsg*>(m)->packet->dts);
    else if (m->msg_id == zephnet::kMsgAudioPacket)
      sink.Add(rtc::TimeNanos() -
               static_cast<zephnet::AudioPacketMsg*>(m)->packet->dts);
  });
  if (!busy.ok || !measured.ok) {
    state.SkipWithError("publish not answered");
    return;
  }
  std::vector<int64_t> all;
  for (auto _ : state) {
    recording = true;
    std::thread other(
        [&] { WriteMedia(&busy.net, busy.waiter.stream_id(), 2); });
    WriteMedia(&measured.net, measured.waiter.stream_id(), 2);
    other.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recording = false;
    std::vector<int64_t> got = sink.Take();
    all.insert(all.end(), got.begin(), got.end());
  }
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
  ReportLatency(state, &all);
}

// The real QoS plugin and object in front of the real engine, whose send
// entries are wrapped to stamp arrivals. The object hands the frame's capture
// milliseconds to the engine; the writer keeps each frame's write time under
// them (video and audio apart: at most one frame of each kind a millisecond).
class SendStamps {
 public:
  void Written(bool video, int64_t ms, int64_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    (video ? video_ : audio_)[ms] = ns;
  }
  void Arrived(bool video,
               int64_t capture_us,
               int64_t entry_ns,
               int64_t return_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& written = video ? video_ : audio_;
    auto it = written.find(capture_us / 1000);
    if (it == written.end())
      return;
    to_entry_.push_back(entry_ns - it->second);
    to_return_.push_back(return_ns - it->second);
    written.erase(it);
  }
  std::pair<std::vector<int64_t>, std::vector<int64_t>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    video_.clear();
    audio_.clear();
    return {std::exchange(to_entry_, {}), std::exchange(to_return_, {})};
  }

 private:
  std::mutex mutex_;
  std::map<int64_t, int64_t> video_;
  std::map<int64_t, int64_t> audio_;
  std::vector<int64_t> to_entry_;
  std::vector<int64_t> to_return_;
};

// The engines' send entries reach the stamps through this (function
// pointers: the object's seam takes no state). Null: not recording.
std::atomic<SendStamps*> g_send_stamps{nullptr};
// The engine handle of the measured stream; the busy engine is not stamped.
std::atomic<rqse_handle_s*> g_measured_handle{nullptr};

zephnet::RqseApi StampingRqseApi() {
  zephnet::RqseApi api;
  api.send_video = [](rqse_handle_s* h, uint32_t ssrc,
                      const rqse_video_frame* f) {
    const int64_t entry = rtc::TimeNanos();
    const bool sent = rqse_send_video(h, ssrc, f);
    SendStamps* stamps = g_send_stamps.load();
    if (stamps && f && h == g_measured_handle.load())
      stamps->Arrived(true, f->capture_time_us, entry, rtc::TimeNanos());
    return sent;
  };
  api.send_audio = [](rqse_handle_s* h, uint32_t ssrc, rqse_audio_frame f) {
    const int64_t entry = rtc::TimeNanos();
    const bool sent = rqse_send_audio(h, ssrc, f);
    SendStamps* stamps = g_send_stamps.load();
    if (stamps && h == g_measured_handle.load())
      stamps->Arrived(false, f.capture_time_us, entry, rtc::TimeNanos());
    return sent;
  };
  return api;
}

// Engines built while it lives answer publishes at once with SSRCs for both
// tracks and run the real QoS plugin over StampingRqseApi.
class ScopedRealQos {
 public:
  ScopedRealQos() {
    zephnet::EnginePluginFactories factories;
    factories.signaling = [](int32_t duv_mode) {
      auto plugin = std::make_unique<zephnet_test::SignalingDouble>(duv_mode);
      zephnet_test::SignalingDouble* self = plugin.get();
      self->on_msg = [self](zephnet::Msg* m) {
        if (m->msg_id != zephnet::kMsgStreamPub)
          return;
        auto* request = static_cast<zephnet::StreamPubMsg*>(m);
        auto answer =
            std::make_unique<zephnet::SignalingPubResult>(request->stream);
        static std::atomic<uint32_t> next_ssrc{0x1000};
        answer->stream.video_tracks[0].descs.assign(
            1, zephnet::TrackDesc(next_ssrc++));
        answer->stream.audio_tracks[0].descs.assign(
            1, zephnet::TrackDesc(next_ssrc++));
        answer->trace_id = request->trace_id;
        answer->result = 0;
        self->PostMsg(std::move(answer), /*to_event=*/true);
      };
      return std::unique_ptr<zephnet::SignalingPlugin>(std::move(plugin));
    };
    factories.qos = [this](const zephnet::ConfigMap& config, uint32_t param) {
      auto plugin = std::make_unique<zephnet::QosPlugin>(config, param,
                                                         StampingRqseApi());
      std::lock_guard<std::mutex> lock(mutex_);
      plugins_.push_back(plugin.get());
      return plugin;
    };
    zephnet::SetEnginePluginFactories(std::move(factories));
  }
  ~ScopedRealQos() { zephnet::SetEnginePluginFactories({}); }
  ScopedRealQos(const ScopedRealQos&) = delete;
  ScopedRealQos& operator=(const ScopedRealQos&) = delete;

  // The plugins in the order the engines made them (owned by the engines).
  std::vector<zephnet::QosPlugin*> plugins() {
    std::lock_guard<std::mutex> lock(mutex_);
    return plugins_;
  }

 private:
  std::mutex mutex_;
  std::vector<zephnet::QosPlugin*> plugins_;
};

struct RealQosEngine {
  explicit RealQosEngine(int port) {
    zephnet::CreateParam create;
    create.callback = &waiter;
    net.Create(create);
    const std::string url =
        "nubo://sfu.test/live/s@sfu_ip=127.0.0.1&sfu_port=" +
        std::to_string(port);
    net.Publish(OutputStream(url), "bench");
    ok = waiter.Wait(1) == 0;
  }
  ~RealQosEngine() { net.Destory(); }

  ResultWaiter waiter;
  zephnet::ZephNet net;
  bool ok = false;
};

// WriteFrame → the engine's rqse_send_video / rqse_send_audio through the
// real QoS plugin and object, in the run of BM_WriteFrameToQos_TwoEngines.
// p50_us/p99_us: to the entry of the send call; ret_*: to its return.
void BM_WriteFrameToSendVideo_TwoEngines(benchmark::State& state) {
  QuietNetsdkLogs();
  ScopedRealQos real_qos;
  SendStamps stamps;
  RealQosEngine busy(45964);
  RealQosEngine measured(45965);
  const std::vector<zephnet::QosPlugin*> plugins = real_qos.plugins();
  if (!busy.ok || !measured.ok || plugins.size() != 2) {
    state.SkipWithError("publish not answered");
    return;
  }
  // The QoS object is made on the plugin's thread and takes the published
  // tracks after the answer: wait for both tracks.
  zephnet::ZephrtcQos* qos = nullptr;
  for (int i = 0; i < 200; ++i) {
    qos = plugins[1]->qos();
    if (qos && qos->TracksBySsrc().size() == 2)
      break;
    qos = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!qos) {
    state.SkipWithError("the QoS object has no tracks");
    return;
  }
  g_measured_handle = qos->handle();
  std::vector<int64_t> to_entry;
  std::vector<int64_t> to_return;
  for (auto _ : state) {
    g_send_stamps = &stamps;
    std::thread other(
        [&] { WriteMedia(&busy.net, busy.waiter.stream_id(), 2); });
    WriteMedia(&measured.net, measured.waiter.stream_id(), 2,
               [&](bool video, int64_t ms, int64_t ns) {
                 stamps.Written(video, ms, ns);
               });
    other.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_send_stamps = nullptr;
    auto [entry, ret] = stamps.Take();
    to_entry.insert(to_entry.end(), entry.begin(), entry.end());
    to_return.insert(to_return.end(), ret.begin(), ret.end());
  }
  g_measured_handle = nullptr;
  state.SetItemsProcessed(static_cast<int64_t>(to_entry.size()));
  ReportLatency(state, &to_entry);
  state.counters["ret_p50_us"] = Percentile(&to_return, 0.50) / 1000.0;
  state.counters["ret_p99_us"] = Percentile(&to_return, 0.99) / 1000.0;
}

// Publish → OnPublishResult with the answer made at once in the process.
void BM_PublishToResult_InProcess(benchmark::State& state) {
  QuietNetsdkLogs();
  zephnet_test::ScopedEngineDoubles doubles;
  doubles.answer_publish = true;
  ResultWaiter waiter;
  zephnet::ZephNet net;
  zephnet::CreateParam create;
  create.callback = &waiter;
  net.Create(create);
  std::vector<int64_t> ns;
  int n = 0;
  for (auto _ : state) {
    const std::string url = "nubo://sfu.test/live/p" + std::to_string(n) +
                            "@sfu_ip=127.0.0.1&sfu_port=45963";
    const int64_t start = rtc::TimeNanos();
    net.Publish(OutputStream(url), "bench");
    if (waiter.Wait(++n) != 0) {
      state.SkipWithError("publish not answered");
      break;
    }
    ns.push_back(rtc::TimeNanos() - start);
  }
  net.Destory();
  ReportLatency(state, &ns);
}

// Publish → OnPublishResult through the real UDP transport and signaling,
// the stand-in answering as a Kolt server over loopback.
void BM_PublishToResult_StandIn(benchmark::State& state) {
  QuietNetsdkLogs();
  std::unique_ptr<zephnet_test::Standin> server =
      zephnet_test::Standin::StartKolt();
  if (!server) {
    state.SkipWithError("python3 stand-in not available");
    return;
  }
  server->Command("udp_echo off");
  zephnet_test::ScopedPlainRtpFramingQos doubles;
  ResultWaiter waiter;
  zephnet::ZephNet net;
  zephnet::CreateParam create;
  create.callback = &waiter;
  net.Create(create);
  std::vector<int64_t> ns;
  int n = 0;
  for (auto _ : state) {
    const std::string url =
        "nubo://sfu.test/live/p" + std::to_string(n) +
        "@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(server->port("udp"));
    const int64_t start = rtc::TimeNanos();
    net.Publish(OutputStream(url), "bench");
    if (waiter.Wait(++n) != 0) {
      state.SkipWithError("publish not answered");
      break;
    }
    ns.push_back(rtc::TimeNanos() - start);
  }
  net.Destory();
  ReportLatency(state, &ns);
}

}  // namespace

BENCHMARK(BM_WriteFrameToQos_TwoEngines)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFrameToSendVideo_TwoEngines)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishToResult_InProcess)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishToResult_StandIn)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
