#include "rqse/neteq/neteq_impl.h"

#include <math.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/decision_logic.h"
#include "rqse/neteq/delay_manager.h"
#include "rqse/neteq/dtmf_buffer.h"
#include "rqse/neteq/nack_tracker.h"
#include "rqse/neteq/neteq_audio_frame.h"
#include "rqse/neteq/packet_buffer.h"
#include "rqse/neteq/sync_buffer.h"
#include "rqse/testing/neteq_test_decoder.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NETEQ_TEST_HAS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NETEQ_TEST_HAS_ASAN 1
#endif
#if defined(NETEQ_TEST_HAS_ASAN)
// The sanitizer runtime's allocation hooks (its header is not installed
// with this compiler).
extern "C" void __sanitizer_print_stack_trace();
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*));
#endif

namespace webrtc_qos {

// Reaches the playout operations directly, for cases the decision logic
// cannot be steered into cheaply.
class NetEqImplPeer {
 public:
  static int RunComfortNoise(NetEqImpl* n, PacketList* list) {
    return n->RunComfortNoise(list, false);
  }
  static int RunAccelerate(NetEqImpl* n, int16_t* decoded, size_t length) {
    return n->RunAccelerate(decoded, length, 1, false, false);
  }
  static int OverdubDtmf(NetEqImpl* n, const DtmfEvent& e, int16_t* out) {
    return n->OverdubDtmf(e, 1, out);
  }
  static int DecodeCodecComfortNoise(NetEqImpl* n,
                                     AudioDecoder* decoder,
                                     int* length) {
    int speech_type = 0;
    return n->DecodeCodecComfortNoise(decoder, length, &speech_type);
  }
  static const int16_t* decoded(NetEqImpl* n) {
    return n->decoded_buffer_.get();
  }
  static AudioMultiVector* algorithm_buffer(NetEqImpl* n) {
    return n->algorithm_buffer_.get();
  }
  static int last_mode(NetEqImpl* n) { return n->last_mode_; }
  // The level the arrival statistics ask for, before any minimum delay.
  static int base_target_level(NetEqImpl* n) {
    return n->delay_manager_->BaseTargetLevel();
  }
  static size_t accelerated(NetEqImpl* n) {
    NetworkStatistics s;
    n->stats_.TakeNetworkStatistics(n->fs_hz_, 0, 320, 0, *n->delay_manager_, 0,
                                    &s);
    return s.accelerate_rate;
  }
};

namespace neteq_impl_test {

using testing_neteq::PcmPayload;
using testing_neteq::PcmTestDecoder;
using testing_neteq::PcmTestDecoderFactory;

constexpr uint8_t kPt = 96;
constexpr uint32_t kSsrc = 0x1234;
constexpr size_t kPacketSamples = 320;  // 20 ms at 16 kHz

// The test signal: a 400 Hz tone whose value is fixed by the timestamp, so
// any block can be compared with what its timestamp names.
int16_t ToneAt(uint32_t ts) {
  return static_cast<int16_t>(8000 * sin(2 * M_PI * 400.0 * ts / 16000.0));
}

class NetEqImplTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(16000, 1); }

  void Make(int rate, int channels, size_t max_packets = 50) {
    NetEq::Config config;
    config.sample_rate_hz = rate;
    config.channel_count = channels;
    config.max_packets_in_buffer = max_packets;
    config.stream_mode = &stream_mode_;
    neteq_ = std::make_unique<NetEqImpl>(config, factory_);
    ASSERT_TRUE(neteq_->RegisterPayloadType(kPt, {"pcm", 16000, 1, {}}));
    decoder_ = factory_->last;
  }

  int Insert(uint16_t seq,
             uint32_t ts,
             size_t samples = kPacketSamples,
             uint8_t pt = kPt) {
    std::vector<int16_t> pcm(samples);
    for (size_t i = 0; i < samples; ++i)
      pcm[i] = ToneAt(ts + static_cast<uint32_t>(i));
    return InsertBytes(seq, ts, PcmPayload(pcm), pt);
  }

  int InsertBytes(uint16_t seq,
                  uint32_t ts,
                  const std::vector<uint8_t>& payload,
                  uint8_t pt = kPt) {
    RTPHeader h;
    h.payloadType = pt;
    h.sequenceNumber = seq;
    h.timestamp = ts;
    h.ssrc = kSsrc;
    h.payload_type_frequency = 16000;
    return neteq_->InsertPacket(h, payload.data(), payload.size(), ts);
  }

  int Pull() {
    bool muted = false;
    return neteq_->GetAudio(&frame_, &muted);
  }

  testing::ScopedRqseState state_;
  rtc::ScopedSimulatedClock clock_{100000};
  RelaxedAtomic<int32_t> stream_mode_{0};
  std::shared_ptr<PcmTestDecoderFactory> factory_ =
      std::make_shared<PcmTestDecoderFactory>();
  std::unique_ptr<NetEqImpl> neteq_;
  PcmTestDecoder* decoder_ = nullptr;
  AudioFrame frame_;
};

TEST(NetEqConfigTest, TextAndUnsupportedRate) {
  NetEq::Config c;
  c.max_packets_in_buffer = 200;
  EXPECT_EQ(
      "sample_rate_hz=16000, channel_count=1, enable_post_decode_vad=true, "
      "max_packets_in_buffer=200, background_noise_mode=2, playout_mode=0, "
      "enable_fast_accelerate=false, enable_muted_state= true",
      c.ToText());
  c.enable_fast_accelerate = true;
  c.enable_muted_state = false;
  EXPECT_NE(std::string::npos, c.ToText().find("enable_fast_accelerate= true, "
                                               "enable_muted_state=false"));

  ::test::LogRecorder log(rtc::LS_INFO);
  c.sample_rate_hz = 44100;
  NetEqImpl n(c, std::make_shared<PcmTestDecoderFactory>());
  EXPECT_EQ(1, log.Count("Sample rate 44100 Hz not supported. Changing to "
                         "8000 Hz."));
  EXPECT_EQ(1, log.Count("NetEq config: sample_rate_hz=44100"));
  EXPECT_EQ(8000, n.fs_hz());
  EXPECT_EQ(80u, n.output_size_samples());
}

TEST_F(NetEqImplTest, PublicOperationsRefuseAndKeep) {
  EXPECT_FALSE(neteq_->SetMinimumDelay(10000));
  EXPECT_FALSE(neteq_->SetMinimumDelay(-1));
  EXPECT_TRUE(neteq_->SetMaximumDelay(0));  // no upper bound
  EXPECT_TRUE(neteq_->SetMinimumDelay(9999));
  EXPECT_FALSE(neteq_->SetMaximumDelay(10000));
  EXPECT_EQ(0, neteq_->RemovePayloadType(55));  // never registered
  EXPECT_EQ(-2, neteq_->SetTargetDelayStub());
  EXPECT_EQ(-2, neteq_->SetTargetChannelsStub());
  EXPECT_EQ(-2, neteq_->SetTargetSampleRateStub());
  EXPECT_FALSE(neteq_->GetDecoderCodec(55));
  ASSERT_TRUE(neteq_->GetDecoderCodec(kPt));
  EXPECT_STREQ("pcm", neteq_->GetDecoderCodec(kPt)->plname);
  EXPECT_EQ(16000, neteq_->GetDecoderCodec(kPt)->plfreq);

  EXPECT_TRUE(neteq_->GetNackList(100).empty());
  neteq_->EnableNack(100);
  const NackTracker* first = neteq_->nack_for_testing();
  ASSERT_NE(nullptr, first);
  neteq_->EnableNack(20);
  EXPECT_EQ(first, neteq_->nack_for_testing());
  neteq_->DisableNack();
  EXPECT_EQ(nullptr, neteq_->nack_for_testing());
}

TEST_F(NetEqImplTest, BadInsertsChangeNothing) {
  const std::vector<uint8_t> one = {1};
  RTPHeader h;
  h.payloadType = kPt;
  h.ssrc = kSsrc;
  ::test::LogRecorder log(rtc::LS_ERROR);
  EXPECT_EQ(-1, neteq_->InsertPacket(h, one.data(), 0, 0));
  EXPECT_EQ(1, log.Count("InsertPacketInternal: payload is empty"));
  EXPECT_EQ(-1, neteq_->InsertPacket(h, nullptr, 10, 0));
  EXPECT_EQ(-1, Insert(0, 0, kPacketSamples, 99));  // unregistered type
  int current = -1, capacity = 0;
  neteq_->PacketBufferStatistics(&current, &capacity);
  EXPECT_EQ(0, current);
  // Nothing was stored, so no stream started either.
  EXPECT_FALSE(neteq_->GetPlayoutTimestamp());
}

TEST_F(NetEqImplTest, PlaysWhatTheTimestampNames) {
  EXPECT_FALSE(neteq_->GetPlayoutTimestamp());
  uint32_t ts = 5000;
  uint16_t seq = 10;
  int matching = 0, normal = 0;
  // The buffer first grows to its target (preemptive expands), then plays.
  for (int block = 0; block < 400; ++block) {
    if (block % 2 == 0) {
      ASSERT_EQ(0, Insert(seq++, ts));
      ts += kPacketSamples;
    }
    ASSERT_EQ(0, Pull());
    ASSERT_EQ(160u, frame_.samples_per_channel_);
    ASSERT_EQ(16000, frame_.sample_rate_hz_);
    EXPECT_EQ(kSsrc, frame_.ssrc_);
    if (neteq_->last_mode() != kModeNormal || block < 10)
      continue;
    ++normal;
    bool same = true;
    for (size_t i = 0; i < 160; ++i) {
      if (abs(frame_.data_[i] -
              ToneAt(frame_.timestamp_ + static_cast<uint32_t>(i))) > 1) {
        same = false;
      }
    }
    matching += same ? 1 : 0;
  }
  ASSERT_GT(normal, 300);
  EXPECT_GE(matching * 100, normal * 99);
  EXPECT_TRUE(neteq_->GetPlayoutTimestamp());
  NetworkStatistics stats;
  neteq_->GetNetworkStatistics(&stats);
  EXPECT_EQ(kSsrc, stats.stream_id);
  EXPECT_EQ(0, stats.expand_rate);
  EXPECT_EQ(60, neteq_->TargetBufferDelayMs());
}

// 5 % random loss without NACK or RED, seeded: the loss the statistics
// report and the concealment it costs.
TEST_F(NetEqImplTest, RandomLossIsReportedAndConcealed) {
  std::mt19937 rng(61);
  std::bernoulli_distribution drop(0.05);
  uint32_t ts = 0;
  int dropped = 0;
  const int kPackets = 1000;
  for (int p = 0; p < kPackets; ++p, ts += kPacketSamples) {
    if (p > 0 && drop(rng))
      ++dropped;
    else
      ASSERT_EQ(0, Insert(static_cast<uint16_t>(p), ts));
    clock_.AdvanceMs(10);
    ASSERT_EQ(0, Pull());
    clock_.AdvanceMs(10);
    ASSERT_EQ(0, Pull());
  }
  NetworkStatistics stats;
  neteq_->GetNetworkStatistics(&stats);
  const double loss = stats.packet_loss_rate / 16384.0;
  const double expand = stats.expand_rate / 16384.0;
  EXPECT_NEAR(static_cast<double>(dropped) / kPackets, 0.05, 0.01);
  EXPECT_NEAR(loss, 0.05, 0.01);
  EXPECT_LE(expand, 0.08);
}

// A copy of a packet still held says nothing about the link's delay: a
// stream where each packet comes again two packets later (a resend that
// crossed its original) keeps the target of the stream without copies. The
// minimum delay keeps the copies' originals in the buffer.
TEST_F(NetEqImplTest, DuplicatesDoNotRaiseTheTarget) {
  auto run = [&](bool duplicates) {
    Make(16000, 1);
    neteq_->SetMinimumDelay(200);
    uint32_t ts = 0;
    for (int p = 0; p < 300; ++p, ts += kPacketSamples) {
      EXPECT_EQ(0, Insert(static_cast<uint16_t>(p), ts));
      clock_.AdvanceMs(10);
      EXPECT_EQ(0, Pull());
      if (duplicates && p >= 2) {
        EXPECT_EQ(
            0, Insert(static_cast<uint16_t>(p - 2), ts - 2 * kPacketSamples));
      }
      clock_.AdvanceMs(10);
      EXPECT_EQ(0, Pull());
    }
    return NetEqImplPeer::base_target_level(neteq_.get());
  };
  const int clean = run(false);
  EXPECT_EQ(clean, run(true));
}

TEST_F(NetEqImplTest, StalledReaderLimitsTheBuffer) {
  ::test::LogRecorder log(rtc::LS_WARNING);
  ASSERT_EQ(0, Insert(0, 0));
  ASSERT_EQ(0, Pull());
  clock_.AdvanceMs(2001);
  ASSERT_EQ(0, Insert(1, 320));
  int current = 0, capacity = 0;
  neteq_->PacketBufferStatistics(&current, &capacity);
  EXPECT_EQ(50, capacity);
  EXPECT_EQ(1, log.Count("last GetAudio timeout. ssrc:4660"));
  ASSERT_EQ(0, Insert(2, 640));  // still stalled: nothing more
  EXPECT_EQ(1, log.Count("last GetAudio timeout."));
  ASSERT_EQ(0, Pull());
  ASSERT_EQ(0, Insert(3, 960));
  EXPECT_EQ(1, log.Count("last GetAudio reovered. ssrc:4660"));
}

TEST_F(NetEqImplTest, StallRestoresTheEarlierCapacity) {
  Make(16000, 1, 200);
  ASSERT_EQ(0, Insert(0, 0));
  ASSERT_EQ(0, Pull());
  clock_.AdvanceMs(2001);
  ASSERT_EQ(0, Insert(1, 320));
  int current = 0, capacity = 0;
  neteq_->PacketBufferStatistics(&current, &capacity);
  EXPECT_EQ(50, capacity);
  ASSERT_EQ(0, Pull());
  ASSERT_EQ(0, Insert(2, 640));
  neteq_->PacketBufferStatistics(&current, &capacity);
  EXPECT_EQ(200, capacity);
}

// A packet equal to the newest noted one is a DTX continuation: stored,
// but its arrival is not timed.
TEST_F(NetEqImplTest, NewestNotedPacketSkipsTheDelayUpdate) {
  for (bool noted : {false, true}) {
    SCOPED_TRACE(noted);
    Make(16000, 1);
    gray_switches.enable_dtx_and_vad = true;
    // A steady stream first: the packet length is learnt and arrival
    // timing armed.
    uint16_t seq = 0;
    for (; seq < 8; ++seq) {
      ASSERT_EQ(0, Insert(seq, seq * 320u));
      ASSERT_EQ(0, Pull());
      ASSERT_EQ(0, Pull());
    }
    neteq_->TakeMaxGapMs();
    if (noted)
      neteq_->NoteNewestPacket(seq, 3200 * 8);
    ASSERT_EQ(0, Insert(seq, seq * 320u));
    int current = 0, capacity = 0;
    neteq_->PacketBufferStatistics(&current, &capacity);
    EXPECT_GE(current, 1);
    EXPECT_EQ(noted ? 0 : 20, neteq_->TakeMaxGapMs());
  }
  ::test::LogRecorder log(rtc::LS_VERBOSE);
  neteq_->NoteNewestPacket(1, 100);  // older than 3200
  EXPECT_EQ(1, log.Count("neteq newsn:1 newTS:100"));
  EXPECT_EQ(0, log.Count("neteq change new["));
}

// A long loss with nothing buffered ends in muted blocks: flagged on the
// frame too (its data reads as zeros) and still 10 ms apart.
TEST_F(NetEqImplTest, MutedBlocksAdvanceAndReadAsSilence) {
  uint32_t ts = 0;
  for (uint16_t seq = 0; seq < 5; ++seq, ts += kPacketSamples) {
    ASSERT_EQ(0, Insert(seq, ts));
    ASSERT_EQ(0, Pull());
    ASSERT_EQ(0, Pull());
  }
  int muted_blocks = 0;
  uint32_t last_ts = 0;
  for (int i = 0; i < 1000 && muted_blocks < 5; ++i) {
    for (auto& s : frame_.data_)
      s = 1234;  // a reused frame's old data
    frame_.muted_ = false;
    bool muted = false;
    ASSERT_EQ(0, neteq_->GetAudio(&frame_, &muted));
    if (!muted)
      continue;
    EXPECT_TRUE(frame_.muted_);
    EXPECT_EQ(160u, frame_.samples_per_channel_);
    if (muted_blocks > 0)
      EXPECT_EQ(last_ts + 160, frame_.timestamp_);
    last_ts = frame_.timestamp_;
    ++muted_blocks;
  }
  EXPECT_EQ(5, muted_blocks);
}

// After warm-up a pull allocates nothing, also when it decodes (1000
// blocks counted).
TEST_F(NetEqImplTest, PullAllocatesNothingAfterWarmUp) {
#if !defined(NETEQ_TEST_HAS_ASAN)
  GTEST_SKIP() << "allocation hooks need the address sanitizer";
#else
  static thread_local bool counting = false;
  static std::atomic<int> allocations{0};
  auto on_malloc = [](const volatile void*, size_t) {
    if (counting && allocations.fetch_add(1) == 0 &&
        getenv("NETEQ_ALLOC_TRACE"))
      __sanitizer_print_stack_trace();
  };
  auto on_free = [](const volatile void*) {};
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  uint32_t ts = 0;
  uint16_t seq = 0;
  int failures = 0;
  // Warm-up includes growing the buffer to its target (time stretching).
  for (int block = 0; block < 1300; ++block) {
    if (block % 2 == 0) {
      ASSERT_EQ(0, Insert(seq++, ts));
      ts += kPacketSamples;
    }
    counting = block >= 300;
    failures += Pull() != 0;
    counting = false;
  }
  __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
  EXPECT_EQ(0, failures);
  EXPECT_EQ(0, allocations.load());
#endif
}

TEST_F(NetEqImplTest, ConsecutiveSequenceNumbersAreExtractedTogether) {
  struct Row {
    uint16_t second_seq;
    size_t decoded;
  } rows[] = {{1, 2}, {5, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.second_seq);
    Make(16000, 1);
    ASSERT_EQ(0, Insert(0, 0, 80));  // 5 ms packets
    ASSERT_EQ(0, Insert(r.second_seq, 80, 80));
    Pull();
    EXPECT_EQ(r.decoded, neteq_->LastDecodedTimestamps().size());
  }
}

TEST_F(NetEqImplTest, DecoderFailureConcealsAndAdvancesOneFrame) {
  ASSERT_EQ(0, Insert(0, 1000));
  ASSERT_EQ(0, Insert(1, 1320));
  ASSERT_EQ(0, Pull());
  EXPECT_EQ(1000u + 320, neteq_->sync_buffer_for_testing()->end_timestamp());
  // 10 ms of future left: played without taking a packet.
  ASSERT_EQ(0, Pull());
  EXPECT_EQ(PlayoutOperation::kNormal, neteq_->last_operation());
  EXPECT_TRUE(neteq_->LastDecodedTimestamps().empty());

  decoder_->fail_decode = true;
  ::test::LogRecorder log(rtc::LS_WARNING);
  EXPECT_EQ(-1, Pull());
  EXPECT_EQ(1, log.Count("Decoder error (no error code)"));
  EXPECT_EQ(1, log.Count("GetAudioInternal failed"));
  EXPECT_EQ(PlayoutOperation::kExpand, neteq_->last_operation());
  EXPECT_EQ(1000u + 640, neteq_->sync_buffer_for_testing()->end_timestamp());

  decoder_->last_error = 7;
  ASSERT_EQ(0, Insert(2, 1640));
  Pull();
  Pull();
  EXPECT_EQ(1, log.Count("Decoder returned error code: 7"));
}

// With the DTX switch on, a one-byte frame after speech fades to zero over
// its length; the next one is silence.
TEST_F(NetEqImplTest, DtxFramesFadeThenSilence) {
  gray_switches.set_codec_dtx_zero = true;
  decoder_->dtx_value = 16000;
  const std::vector<uint8_t> dtx = {0};
  ASSERT_EQ(0, Insert(0, 0));
  ASSERT_EQ(0, InsertBytes(1, 320, dtx));
  ASSERT_EQ(0, InsertBytes(2, 640, dtx));
  std::vector<int16_t> out;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(0, Pull());
    out.insert(out.end(), frame_.data_, frame_.data_ + 160);
  }
  // Output lags the decode by the overlap; find the faded stretch by its
  // start value.
  size_t start = 0;
  while (start < out.size() && out[start] < 15000)
    ++start;
  ASSERT_LT(start + 640, out.size());
  for (size_t i = 1; i < 320; ++i)
    EXPECT_LE(out[start + i], out[start + i - 1]) << i;
  // The Q14 step is truncated (16384 / 320 = 51): the ramp ends at 64/16384.
  EXPECT_EQ((16000 * 64 + 8192) >> 14, out[start + 319]);
  for (size_t i = 320; i < 640; ++i)
    ASSERT_EQ(0, out[start + i]) << i;
}

TEST_F(NetEqImplTest, RateChangeRebuildsForStereo48k) {
  ASSERT_TRUE(neteq_->RegisterPayloadType(97, {"pcm", 48000, 2, {}}));
  ASSERT_EQ(0, Insert(0, 0));
  ASSERT_EQ(0, Pull());
  ASSERT_EQ(16000, neteq_->fs_hz());
  // A new SSRC starts a new stream, which the first packet's type sets.
  RTPHeader h;
  h.payloadType = 97;
  h.ssrc = kSsrc + 1;
  std::vector<int16_t> pcm(960 * 2, 100);
  const auto bytes = PcmPayload(pcm);
  ASSERT_EQ(0, neteq_->InsertPacket(h, bytes.data(), bytes.size(), 0));
  EXPECT_EQ(48000, neteq_->fs_hz());
  EXPECT_EQ(480u, neteq_->output_size_samples());
  EXPECT_EQ(51840u, neteq_->sync_buffer_for_testing()->Size());
  EXPECT_EQ(2u, neteq_->sync_buffer_for_testing()->Channels());
  ASSERT_EQ(0, Pull());
  EXPECT_EQ(480u, frame_.samples_per_channel_);
  EXPECT_EQ(2u, frame_.num_channels_);
  EXPECT_EQ(48000, neteq_->LastOutputSampleRateHz());
}

// A payload type whose output rate playout cannot run at is refused when it
// is registered; its packets are dropped, and the process runs on.
TEST_F(NetEqImplTest, UnsupportedRatesAreRefusedNotFatal) {
  ::test::LogRecorder log(rtc::LS_WARNING);
  EXPECT_FALSE(
      neteq_->RegisterPayloadType(100, {"mpeg4-generic", 44100, 2, {}}));
  std::map<int, SdpAudioFormat> codecs = {{kPt, {"pcm", 16000, 1, {}}},
                                          {101, {"pcm", 22050, 1, {}}}};
  neteq_->SetCodecs(codecs);
  EXPECT_FALSE(neteq_->GetDecoderFormat(101));
  EXPECT_EQ(-1, Insert(0, 0, kPacketSamples, 100));
  EXPECT_EQ(-1, Insert(1, 0, kPacketSamples, 101));
  EXPECT_GE(log.Count("unknown RTP payload type"), 2);
  ASSERT_EQ(0, Insert(2, 0));
  ASSERT_EQ(0, Pull());
  EXPECT_EQ(16000, neteq_->fs_hz());
}

TEST_F(NetEqImplTest, AlternativeConcealmentWithoutDecoderSupport) {
  ASSERT_EQ(0, Insert(0, 0));
  ASSERT_EQ(0, Pull());
  ASSERT_EQ(0, Pull());
  neteq_->SetPlayoutMode(kPlayoutOff);
  const uint32_t end = neteq_->sync_buffer_for_testing()->end_timestamp();
  ASSERT_EQ(0, Pull());
  ASSERT_EQ(0, Pull());
  EXPECT_EQ(PlayoutOperation::kAlternativeConcealment,
            neteq_->last_operation());
  EXPECT_EQ(end, neteq_->sync_buffer_for_testing()->end_timestamp());
  NetworkStatistics stats;
  neteq_->GetNetworkStatistics(&stats);
  EXPECT_GE(stats.added_zero_samples, 160u);
  EXPECT_EQ(0u, stats.added_zero_samples % 160);
}

// RFC 3389 comfort noise after speech: no playout timestamp while it
// plays, and a SID that the generated noise already covers is dropped.
TEST_F(NetEqImplTest, ComfortNoisePlaysWithoutTimestampAndDropsOldSids) {
  ASSERT_TRUE(neteq_->RegisterPayloadType(13, {"CN", 16000, 1, {}}));
  ASSERT_EQ(0, Insert(0, 0));
  ASSERT_EQ(0, Insert(1, 320));
  const std::vector<uint8_t> sid = {40, 10, 20, 30};
  ASSERT_EQ(0, InsertBytes(2, 640, sid, 13));
  bool noise = false;
  for (int i = 0; i < 10 && !noise; ++i) {
    ASSERT_EQ(0, Pull());
    if (neteq_->last_mode() == kModeComfortNoise)
      noise = true;
    else
      EXPECT_TRUE(neteq_->GetPlayoutTimestamp());
  }
  ASSERT_TRUE(noise);
  EXPECT_FALSE(neteq_->GetPlayoutTimestamp());
  EXPECT_EQ(AudioFrame::kCNG, frame_.speech_type_);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(0, Pull());
  // A SID from before the noise generated so far.
  ASSERT_EQ(0, InsertBytes(3, 700, sid, 13));
  ASSERT_EQ(0, Pull());
  int current = -1, capacity = 0;
  neteq_->PacketBufferStatistics(&current, &capacity);
  EXPECT_EQ(0, current);
  EXPECT_EQ(kModeComfortNoise, neteq_->last_mode());
}

// The codec's own comfort noise: a decoder that makes none ends in the
// (expected) failure line; with the silencing switch, noise right after a
// decoded packet fades out over 1 ms and the rest is zero.
TEST_F(NetEqImplTest, CodecComfortNoiseFailsOrIsSilenced) {
  ::test::LogRecorder log(rtc::LS_WARNING);
  int length = 0;
  decoder_->cng_samples = -1;
  EXPECT_EQ(0, NetEqImplPeer::DecodeCodecComfortNoise(neteq_.get(), decoder_,
                                                      &length));
  EXPECT_EQ(-1, length);
  EXPECT_EQ(1, log.Count("Failed to decode CNG"));

  gray_switches.set_codec_internal_cng_zero = true;
  decoder_->cng_samples = 160;
  decoder_->cng_value = 1600;
  length = 0;
  ASSERT_EQ(0, NetEqImplPeer::DecodeCodecComfortNoise(neteq_.get(), decoder_,
                                                      &length));
  ASSERT_EQ(160, length);
  const int16_t* out = NetEqImplPeer::decoded(neteq_.get());
  for (int i = 0; i < 16; ++i)  // 16 samples: 1 ms at 16 kHz
    EXPECT_EQ((1600 * (16384 - 1024 * (i + 1)) + 8192) >> 14, out[i]) << i;
  for (int i = 16; i < 160; ++i)
    ASSERT_EQ(0, out[i]) << i;
  // The next call has no packet behind it: all zeros.
  length = 0;
  ASSERT_EQ(0, NetEqImplPeer::DecodeCodecComfortNoise(neteq_.get(), decoder_,
                                                      &length));
  for (int i = 0; i < 160; ++i)
    ASSERT_EQ(0, out[i]) << i;
}

TEST_F(NetEqImplTest, ComfortNoiseOfASpeechTypeIsRefused) {
  PacketList list;
  list.emplace_back();
  list.back().payload_type = kPt;
  list.back().payload = {1, 2, 3};
  ::test::LogRecorder log(rtc::LS_ERROR);
  EXPECT_EQ(1, NetEqImplPeer::RunComfortNoise(neteq_.get(), &list));
  EXPECT_EQ(1, log.Count("Trying to decode non-CNG payload as CNG."));
}

// 10 ms decoded and 25 ms in the sync buffer: 20 ms are borrowed from its
// end, and what accelerate did not remove goes back there.
TEST_F(NetEqImplTest, AccelerateBorrowsFromTheSyncBuffer) {
  SyncBuffer* sync = neteq_->sync_buffer_for_testing();
  AudioMultiVector played(1);
  std::vector<int16_t> tone(400);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = ToneAt(static_cast<uint32_t>(i));
  played.AppendInterleaved(tone.data(), tone.size());
  sync->Append(played);
  sync->SetNextIndex(sync->Size() - 400);  // 25 ms of future
  const size_t size_before = sync->Size();
  std::vector<int16_t> decoded(NetEqImpl::kMaxFrameSize);
  for (size_t i = 0; i < 160; ++i)
    decoded[i] = ToneAt(400 + static_cast<uint32_t>(i));
  ASSERT_EQ(0, NetEqImplPeer::RunAccelerate(neteq_.get(), decoded.data(), 160));
  const int mode = NetEqImplPeer::last_mode(neteq_.get());
  EXPECT_TRUE(mode == kModeAccelerateSuccess ||
              mode == kModeAccelerateLowEnergy || mode == kModeAccelerateFail)
      << mode;
  EXPECT_EQ(size_before, sync->Size());
  const size_t left = NetEqImplPeer::algorithm_buffer(neteq_.get())->Size();
  // 480 in, 320 back to the sync buffer, the removed period gone.
  EXPECT_LE(left, 160u);
  if (mode == kModeAccelerateFail)
    EXPECT_EQ(160u, left);
  else
    EXPECT_LT(left, 160u);
}

TEST_F(NetEqImplTest, DtmfIsOverdubbedFromTheDtmfIndex) {
  SyncBuffer* sync = neteq_->sync_buffer_for_testing();
  sync->SetNextIndex(sync->Size() - 200);
  sync->SetDtmfIndex(sync->Size() - 150);  // 50 samples into the block
  DtmfEvent e;
  e.event_no = 5;
  e.volume = 10;
  int16_t out[160];
  for (auto& s : out)
    s = 777;
  ASSERT_EQ(0, NetEqImplPeer::OverdubDtmf(neteq_.get(), e, out));
  for (size_t i = 0; i < 50; ++i)
    ASSERT_EQ(777, out[i]) << i;
  int changed = 0;
  for (size_t i = 50; i < 160; ++i)
    changed += out[i] != 777;
  EXPECT_GT(changed, 100);
}

}  // namespace neteq_impl_test
}  // namespace webrtc_qos
