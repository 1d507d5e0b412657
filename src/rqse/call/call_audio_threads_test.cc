// Two calls in one process on real threads: call A's audio send stream is
// fed 20 ms PCM frames by a sender thread; its pacer sends them over a
// link with its own thread (seeded 5 % loss, 40 ± 20 ms delay) into call
// B, whose audio receive stream a puller thread reads every 10 ms. The
// calls run their own process and pacer threads. Nothing here assumes
// when a thread runs: the stream's jitter buffer reports each insert and
// pull as it takes it (under its lock, with the clock reading it made), and
// an offline twin (a lone jitter buffer on the simulated clock) is fed
// exactly that, in that order; the stream's figures are set beside the
// twin's and the link's drop count. 3 s by default;
// TAVO_CALL_THREADS_SECONDS for longer (scripts/soak.sh). CI runs it under
// TSan too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/audio/audio_frame.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/clock.h"
#include "gtest/gtest.h"
#include "rqse/call/acm_receiver.h"
#include "rqse/call/audio_receive_stream_impl.h"
#include "rqse/call/audio_send_stream.h"
#include "rqse/call/call_impl.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/call/stat_event_callback.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/neteq_audio_frame.h"
#include "rqse/neteq/neteq_impl.h"
#include "rqse/rqse.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/testing/neteq_test_decoder.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_call_audio_threads {

constexpr uint32_t kThreadsSsrc = 0xA0D11;
constexpr uint8_t kThreadsPt = 96;
constexpr int kThreadsSamples = 320;  // 20 ms at 16 kHz
// How long to wait for something another thread does; never reached on a
// working build, however loaded.
constexpr auto kThreadsPatience = std::chrono::seconds(20);

int16_t ThreadsSample(int64_t n) {
  return static_cast<int16_t>(100 + n % 20000);
}

// True when the block is an exact copy of the ramp.
bool CopiesTheRamp(const int16_t* data, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    if (data[i] != data[i - 1] + 1 && !(data[i] == 100 && data[i - 1] == 20099))
      return false;
  }
  return n > 0;
}

// The link: a media packet's loss and delay follow from the seed and its
// sequence number alone, so which packets drop does not depend on timing
// (the pacer's padding, drawn from a running generator, does); its thread
// delivers each packet when due, in due order.
class ThreadedLink : public Transport {
 public:
  using Deliver = std::function<void(const std::vector<uint8_t>&)>;
  explicit ThreadedLink(uint64_t seed) : seed_(seed), rng_(seed) {}
  ~ThreadedLink() override { Stop(); }

  void Start(Deliver deliver) {
    deliver_ = std::move(deliver);
    thread_ = std::thread([this] { Run(); });
  }
  // Packets still in flight are dropped.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
      thread_.join();
  }

  bool SendRtp(const uint8_t* packet,
               size_t length,
               const PacketOptions&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The loss that counts is of media numbers that never arrive at all:
    // padding-only packets go on numbers of their own and carry no sound.
    std::mt19937_64* rng = &rng_;
    std::mt19937_64 per_seq;
    RtpPacketReceived parsed;
    if (parsed.Parse(packet, length) && parsed.PayloadType() == kThreadsPt &&
        !parsed.payload().empty()) {
      const uint16_t seq = parsed.SequenceNumber();
      if (sent_seqs_.insert(seq).second)
        sent_order_.push_back(seq);
      per_seq.seed(seed_ * 65536 + seq);
      rng = &per_seq;
    }
    if (std::uniform_real_distribution<double>(0, 1)(*rng) < 0.05)
      return true;
    const int delay = std::uniform_int_distribution<int>(20, 60)(*rng);
    in_flight_.emplace(
        std::chrono::steady_clock::now() + std::chrono::milliseconds(delay),
        std::vector<uint8_t>(packet, packet + length));
    wake_.notify_all();
    return true;
  }
  // B's reports back to A: counted, not carried.
  bool SendRtcp(const uint8_t*, size_t) override {
    ++rtcp_sent;
    return true;
  }
  // Media sequence numbers in the order first sent.
  std::vector<uint16_t> sent_order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_order_;
  }
  std::atomic<int> rtcp_sent{0};

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (in_flight_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto due = in_flight_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      std::vector<uint8_t> packet = std::move(in_flight_.begin()->second);
      in_flight_.erase(in_flight_.begin());
      lock.unlock();
      deliver_(packet);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  const uint64_t seed_;
  std::mt19937_64 rng_;
  std::set<uint16_t> sent_seqs_;
  std::vector<uint16_t> sent_order_;
  std::multimap<std::chrono::steady_clock::time_point, std::vector<uint8_t>>
      in_flight_;
  Deliver deliver_;
  std::thread thread_;
};

class AtomicStatEvents : public rqse_qos::StatEventCallback {
 public:
  void OnFirstPacketPubVideo(uint32_t, uint32_t) override {}
  void OnFirstPacketSubVideo(uint32_t, int64_t, int64_t, uint32_t) override {}
  void OnFirstKeyPacketSubVideo(uint32_t, int64_t, int64_t, uint32_t) override {
  }
  void OnFirstFramePubVideo(uint32_t, uint32_t) override {}
  void OnFirstFrameSubVideo(uint32_t, uint32_t) override {}
  void OnFirstPacketPubAudio(uint32_t, uint32_t) override {}
  void OnFirstFrameSubAudio(uint32_t, uint32_t) override { ++frames; }
  void OnFirstFramePubAudio(uint32_t, uint32_t) override {}
  void OnFirstPacketSubAudio(uint32_t, int64_t, uint32_t) override {
    ++packets;
  }
  void OnValueEvent9(uint32_t, uint32_t) override {}
  void OnValueEvent10(uint32_t, uint32_t) override {}
  std::atomic<int> packets{0};
  std::atomic<int> frames{0};
};

std::unique_ptr<CallImpl> MakeThreadedCall(
    rqse_context* context,
    std::shared_ptr<AudioDecoderFactory> decoders) {
  CallConfig config;
  config.context = context;
  CallImpl::Dependencies deps;
  deps.transport = std::make_shared<RtpTransportControllerSend>(
      webrtc::Clock::GetRealTimeClock(), nullptr, 1000000, 50000, 5000000,
      context, 4);
  deps.audio_decoder_factory = std::move(decoders);
  std::unique_ptr<CallImpl> call = CallImpl::Create(config, std::move(deps));
  call->Start();
  return call;
}

// The stream's jitter buffer's input in the order it took it. Written
// under the buffer's lock, read once the stream is gone.
class ThreadsInputLog : public NetEqInputObserver {
 public:
  enum Kind { kInsert, kEmpty, kPull };
  struct Input {
    Kind kind = kPull;
    int64_t ms = 0;
    RTPHeader header;
    std::vector<uint8_t> payload;
    uint32_t receive_timestamp = 0;
    NetEqPacketInfo info;
  };
  void OnInsert(int64_t now_ms,
                const RTPHeader& header,
                const uint8_t* payload,
                size_t length,
                uint32_t receive_timestamp,
                const NetEqPacketInfo& info) override {
    inputs.push_back({kInsert, now_ms, header,
                      std::vector<uint8_t>(payload, payload + length),
                      receive_timestamp, info});
  }
  void OnEmptyPacket(int64_t now_ms, const RTPHeader& header) override {
    inputs.push_back({kEmpty, now_ms, header, {}, 0, {}});
  }
  void OnGetAudio(int64_t now_ms) override {
    inputs.push_back({kPull, now_ms, {}, {}, 0, {}});
  }
  std::vector<Input> inputs;
};

TEST(CallAudioThreadsTest, SendStreamToReceiveStreamOnRealThreads) {
  int64_t duration_ms = 3000;
  if (const char* s = std::getenv("TAVO_CALL_THREADS_SECONDS"))
    duration_ms = std::atoll(s) * 1000;
  rqse_context context_a, context_b;
  testing::ScopedRqseState state_a(&context_a), state_b(&context_b);
  context_a.duv_mode = 2;  // plain packets, so the twin sees the same ones
  auto decoders = std::make_shared<testing_neteq::PcmTestDecoderFactory>();
  std::unique_ptr<CallImpl> a = MakeThreadedCall(&context_a, nullptr);
  std::unique_ptr<CallImpl> b = MakeThreadedCall(&context_b, decoders);
  ThreadedLink link(61);

  AudioSendStreamConfig sc;
  sc.ssrc = kThreadsSsrc;
  sc.cname = "threads";
  sc.context = &context_a;
  sc.extensions = {{kTransportSequenceNumberUri, 5}};
  sc.payload_name = "pcm";
  sc.pt = kThreadsPt;
  sc.spl_rt = 16000;
  sc.chn_cnt = 1;
  sc.def_bw = 256000;
  sc.transport = &link;
  AudioSendStream* send = a->CreateAudioSendStream(sc);
  send->Start();

  AtomicStatEvents events;
  AudioReceiveStreamConfig rc;
  rc.ssrc = kThreadsSsrc;
  rc.context = &context_b;
  rc.extensions = sc.extensions;
  rc.pt = kThreadsPt;
  rc.spl_rt = 16000;
  rc.chn_cnt = 1;
  rc.decoder_name = "pcm";
  rc.stat_event = &events;
  rc.rtcp_send_transport = &link;
  auto* recv =
      dynamic_cast<AudioReceiveStreamImpl*>(b->CreateAudioReceiveStream(rc));
  ASSERT_NE(nullptr, recv);
  // When the link thread hands a packet over is not when the buffer takes
  // it: the receive path runs on to the insert, and the puller may pull in
  // between.
  ThreadsInputLog input_log;
  recv->acm_receiver()->neteq()->SetInputObserverForTesting(&input_log);

  // Written by the link thread only, read after it has stopped.
  std::set<uint16_t> arrived_seqs;
  link.Start([&](const std::vector<uint8_t>& p) {
    b->DeliverRtp(1, p.data(), p.size(), rtc::TimeMillis() * 1000,
                  /*for_bwe=*/false, /*just_media=*/true);
    RtpPacketReceived parsed;
    if (parsed.Parse(p.data(), p.size()) && parsed.Ssrc() == kThreadsSsrc &&
        parsed.PayloadType() == kThreadsPt && !parsed.payload().empty()) {
      arrived_seqs.insert(parsed.SequenceNumber());
    }
  });

  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> send_ok{true};
  std::thread sender([&] {
    for (int64_t t = 0; t < duration_ms; t += 20) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(t));
      std::vector<int16_t> pcm(kThreadsSamples);
      for (int i = 0; i < kThreadsSamples; ++i)
        pcm[i] = ThreadsSample(t * 16 + i);
      const std::vector<uint8_t> payload = testing_neteq::PcmPayload(pcm);
      rqse_audio_frame f{};
      f.frame_kind = 1;
      f.timestamp = static_cast<uint32_t>(t * 16);
      f.capture_time_us = rtc::TimeMillis() * 1000;
      f.pt = kThreadsPt;
      f.data = payload.data();
      f.length = payload.size();
      f.byte = 30;
      if (!send->SendAudioData(f))
        send_ok = false;
    }
  });
  // Written by the puller only, read after it has ended.
  int blocks = 0, copies = 0, pull_errors = 0;
  std::thread puller([&] {
    auto frame = std::make_unique<webrtc::AudioFrame>();
    // A late pull is made at once, so the count stays whatever the load.
    for (int64_t t = 0; t < duration_ms; t += 10) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(t));
      bool muted = false;
      if (recv->GetAudioFrameWithInfo(frame.get(), &muted) != 0) {
        ++pull_errors;
        continue;
      }
      if (t >= 1000 && !muted) {
        ++blocks;
        copies += CopiesTheRamp(frame->data_, frame->samples_per_channel_);
      }
    }
  });
  sender.join();
  puller.join();
  link.Stop();
  const AudioReceiveStreamStats stats = recv->GetStats();
  // B's module process thread sends its receiver reports; wait for one.
  const auto waited = std::chrono::steady_clock::now();
  while (link.rtcp_sent == 0 &&
         std::chrono::steady_clock::now() - waited < kThreadsPatience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  b->DestroyAudioReceiveStream(recv);
  a->DestroyAudioSendStream(send);
  a->Stop();
  b->Stop();
  // No call thread may be left when the twin installs its clock.
  a.reset();
  b.reset();
  const std::vector<uint16_t> sent = link.sent_order();

  // The twin: the stream's inputs at their milliseconds, in the order its
  // buffer took them, into a jitter buffer made as the stream makes its
  // own, read once at the end as the stream was. The stream notes each
  // packet's number and timestamp on the delivering thread before that
  // packet reaches its buffer; so does the twin.
  const std::vector<ThreadsInputLog::Input>& inputs = input_log.inputs;
  ASSERT_FALSE(inputs.empty());
  rtc::ScopedSimulatedClock clock(inputs.front().ms);
  AcmReceiverConfig acm;
  acm.decoders[kThreadsPt] = SdpAudioFormat{"pcm", 16000, 1, {}};
  AcmReceiver twin_receiver(acm, decoders);
  NetEqImpl& twin = *twin_receiver.neteq();
  auto twin_frame = std::make_unique<AudioFrame>();
  int twin_blocks = 0, twin_copies = 0, pulls = 0;
  for (const ThreadsInputLog::Input& in : inputs) {
    clock.AdvanceMs(std::max<int64_t>(0, in.ms - clock.TimeMs()));
    if (in.kind != ThreadsInputLog::kPull && gray_switches.enable_dtx_and_vad)
      twin.NoteNewestPacket(in.header.sequenceNumber, in.header.timestamp);
    if (in.kind == ThreadsInputLog::kInsert) {
      twin.InsertPacket(in.header, in.payload.data(), in.payload.size(),
                        in.receive_timestamp, in.info);
    } else if (in.kind == ThreadsInputLog::kEmpty) {
      twin.NoteEmptyPacket(in.header);
    } else {
      bool muted = false;
      twin.GetAudio(twin_frame.get(), &muted);
      if (pulls++ >= 100 && !muted) {
        ++twin_blocks;
        twin_copies +=
            CopiesTheRamp(twin_frame->data_, twin_frame->samples_per_channel_);
      }
    }
  }
  NetworkStatistics ns;
  twin.GetNetworkStatistics(&ns);
  const double twin_loss = ns.packet_loss_rate / 16384.0;
  const double twin_expand = ns.expand_rate / 16384.0;

  // Dropped by the link up to the last packet that arrived (the ones sent
  // after it were in flight when the run ended).
  size_t sent_by_then = 0, dropped_by_then = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (arrived_seqs.count(sent[i]))
      sent_by_then = i + 1;
  }
  for (size_t i = 0; i < sent_by_then; ++i)
    dropped_by_then += arrived_seqs.count(sent[i]) == 0;
  const double dropped =
      sent_by_then == 0 ? 1.0
                        : static_cast<double>(dropped_by_then) / sent_by_then;
  std::printf(
      "threads %lld ms: sent %zu dropped %.4f; "
      "stream pktloss %.4f expand %.4f, %d/%d blocks copy the source; twin "
      "loss %.4f expand %.4f, %d/%d; accelerate %.4f / %.4f, preemptive "
      "%.4f / %.4f; target %u / %u ms; receiver reports %d\n",
      static_cast<long long>(duration_ms), sent.size(), dropped, stats.pktloss,
      stats.exp, copies, blocks, twin_loss, twin_expand, twin_copies,
      twin_blocks, stats.accelerate, ns.accelerate_rate / 16384.0,
      stats.preemptive, ns.preemptive_rate / 16384.0, stats.tar,
      static_cast<unsigned>(ns.preferred_buffer_size_ms),
      link.rtcp_sent.load());

  EXPECT_TRUE(send_ok);
  EXPECT_EQ(0, pull_errors);
  EXPECT_EQ(duration_ms / 10, pulls);
  EXPECT_GE(link.rtcp_sent, 1);
  EXPECT_EQ(1, events.packets);
  EXPECT_EQ(1, events.frames);
  // The twin took the stream's inputs in the stream's order at the same
  // milliseconds: the figures agree whatever the machine's load did to the
  // timing. Within one call the stream's clock may move on where the
  // twin's stands still (peak and delay windows read it again), hence a
  // little room.
  EXPECT_NEAR(twin_loss, stats.pktloss, 0.01);
  EXPECT_NEAR(twin_expand, stats.exp, 0.01);
  // Which blocks copy the source exactly turns on stretching decisions,
  // which such a reading can tip, so only roughly.
  EXPECT_NEAR(twin_copies, copies, 2 + blocks / 10);
  EXPECT_NEAR(ns.preferred_buffer_size_ms, stats.tar, 60);
  // The pacer's padding goes on numbers between the media and overtakes it
  // on this link; counted as media it lifted the target to a second and
  // more. 20-60 ms of delay needs 100 ms; a loaded machine's late threads
  // add their own lateness (up to 200 ms seen in 20 runs beside others).
  EXPECT_LE(stats.tar, 400u);
  // The output copies the source, and the loss it reports is the link's.
  EXPECT_GT(copies, 0);
  EXPECT_NEAR(dropped, stats.pktloss, 0.02);
}

}  // namespace webrtc_qos::test_call_audio_threads
