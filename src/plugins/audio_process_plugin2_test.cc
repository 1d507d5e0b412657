#include "plugins/audio_process_plugin2.h"

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/audio_frame.h"
#include "core/core_test_util.h"
#include "core/duv_frame.h"
#include "core/event_msg.h"
#include "core/micro_core.h"
#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace avcore {
namespace {

// The link's far end: runs inline on the sender's thread (or on a queue of
// its own), keeps the frames.
class ProcessFrameSink : public PluginInterface {
 public:
  explicit ProcessFrameSink(MicroCoreHandler* core,
                            int mode = SerialTaskQueue::kModeNoThread)
      : PluginInterface(core, 3, "sink", "sk", nullptr, mode) {}
  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo>) override {
    auto* f = dynamic_cast<duv::DUVAudioFrame*>(data.get());
    std::lock_guard<std::mutex> lock(mutex_);
    if (f)
      frames_.push_back(f->frame);
    return 0;
  }
  int LinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) override {
    return 0;
  }
  std::vector<std::shared_ptr<avbase::AudioFrame>> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<avbase::AudioFrame>> frames_;
};

// `stamp`: the capture time of its first sample (0: none).
std::shared_ptr<duv::DUVAudioFrame> Block(int ssrc,
                                          int rate,
                                          int channels,
                                          int16_t value,
                                          int64_t stamp = 0) {
  const int n = rate / 100 * channels;
  auto f = avbase::AudioFrame::Create(n * 2, 1, channels, rate, rate / 100,
                                      ssrc, stamp, stamp, stamp);
  auto* s = reinterpret_cast<int16_t*>(f->data());
  for (int i = 0; i < n; ++i)
    s[i] = value;
  return std::make_shared<duv::DUVAudioFrame>(f);
}

class AudioProcessPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      auto* e = dynamic_cast<ExEventMsg*>(msg.get());
      if (e && e->event_id == kEventMediaDropped) {
        std::lock_guard<std::mutex> lock(mutex_);
        lost_.push_back({e->values[0], e->values[1], e->values[2], e->values[3],
                         e->value5});
      }
      return 0;
    });
    plugin_ = std::make_shared<AudioProcessPlugin2>(&core_, 1, false);
    sink_ = std::make_shared<ProcessFrameSink>(&core_);
    ASSERT_EQ(0, plugin_->Init());
  }
  void TearDown() override {
    core_.UnlinkAll();
    plugin_->UnInit();
  }
  void Link() { ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr)); }
  int64_t SentMs(int rate, int channels) {
    return plugin_->SentBytesForTesting() * 1000 / (rate * channels * 2);
  }

  // The lost-audio events so far: video before/after, audio before/after,
  // milliseconds lost.
  std::vector<std::vector<int64_t>> Lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
  }

  rtc::ScopedSimulatedClock clock_{100000};
  MicroCoreHandler core_;
  std::shared_ptr<AudioProcessPlugin2> plugin_;
  std::shared_ptr<ProcessFrameSink> sink_;
  std::mutex mutex_;
  std::vector<std::vector<int64_t>> lost_;
};

TEST_F(AudioProcessPluginTest, SourceIdsAndPrimarySource) {
  EXPECT_EQ(plugin_->AddAudioSource(2, 0), AudioProcessPlugin2::kNotCreated);
  plugin_->Create(48000, 1);
  EXPECT_EQ(plugin_->AddAudioSource(1, 0), 0);
  EXPECT_EQ(plugin_->PrimarySourceForTesting(), 0);
  EXPECT_EQ(plugin_->AddAudioSource(0, 1), 1);
  EXPECT_EQ(plugin_->PrimarySourceForTesting(), 1);  // capture wins
  EXPECT_EQ(plugin_->AddAudioSource(2, 0), 2);
  EXPECT_EQ(plugin_->PrimarySourceForTesting(), 1);
  EXPECT_TRUE(plugin_->IsDenoiseOn());
  EXPECT_EQ(plugin_->SetVoiceChangerPreMode(3), 0);
  EXPECT_FALSE(plugin_->RemoveAudioSource(7));
  EXPECT_TRUE(plugin_->RemoveAudioSource(2));
  EXPECT_TRUE(plugin_->RemoveAudioSource(1));  // primary, highest ssrc
  EXPECT_EQ(plugin_->PrimarySourceForTesting(), -1);
  EXPECT_EQ(plugin_->AddAudioSource(2, 0), 3);
  EXPECT_EQ(plugin_->PrimarySourceForTesting(), 3);
  plugin_->Destroy();
  EXPECT_FALSE(plugin_->RemoveAudioSource(3));
  EXPECT_EQ(plugin_->SetVoiceChangerPreMode(1), -1);
  plugin_->Create(48000, 1);
  EXPECT_EQ(plugin_->AddAudioSource(0, 0), 4);  // ids keep growing
}

TEST_F(AudioProcessPluginTest, EarBackNeedsHeadsetAndPlayoutFill) {
  plugin_->Create(48000, 1);
  plugin_->SetEarBackOn(true);
  EXPECT_FALSE(plugin_->EarBackForTesting());
  plugin_->SetHeadSetOn(true);
  plugin_->SetEarBackOn(true);
  EXPECT_TRUE(plugin_->EarBackForTesting());
  plugin_->SetHeadSetOn(false);
  EXPECT_FALSE(plugin_->EarBackForTesting());

  std::vector<uint8_t> buf(960, 0x55);
  EXPECT_EQ(plugin_->NeedMorePlayData(1, 48000, buf.data(), 960), 960);
  for (uint8_t b : buf)
    ASSERT_EQ(b, 0);

  // With ear monitoring the mix reaches the playout side.
  plugin_->SetHeadSetOn(true);
  plugin_->SetEarBackOn(true);
  const int ssrc = plugin_->AddAudioSource(2, 0);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(0, plugin_->DataProcess(Block(ssrc, 48000, 1, 1000), nullptr));
  plugin_->RunLooperForTesting();
  std::vector<int16_t> play(480);
  plugin_->NeedMorePlayData(1, 48000, play.data(), 960);
  EXPECT_NEAR(play[479], 1000, 5);  // end of the first, faded-in block
  plugin_->NeedMorePlayData(1, 48000, play.data(), 960);
  EXPECT_EQ(play[0], 1000);
}

// The device's playout thread is served at once, also while the mixing
// queue is busy: it must not wait for a mix, nor wake the mixing thread for
// every block.
TEST_F(AudioProcessPluginTest, PlayoutIsServedWhileTheMixIsHeldUp) {
  plugin_->Create(48000, 1);
  std::vector<int16_t> play(480);
  plugin_->NeedMorePlayData(1, 48000, play.data(), 960);
  plugin_->SetHeadSetOn(true);
  plugin_->SetEarBackOn(true);
  const int ssrc = plugin_->AddAudioSource(2, 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(0, plugin_->DataProcess(Block(ssrc, 48000, 1, 700), nullptr));
  plugin_->RunLooperForTesting();
  plugin_->RunLooperForTesting();

  // Declared so that a failure opens the gate before the reads are joined.
  std::vector<int16_t> first(480);
  std::vector<int16_t> second(480);
  std::vector<int16_t> empty(480, 1);
  std::future<void> reads;
  test::Gate gate(plugin_->GetTaskQueue());
  reads = std::async(std::launch::async, [&] {
    plugin_->NeedMorePlayData(1, 48000, first.data(), 960);
    plugin_->NeedMorePlayData(1, 48000, second.data(), 960);
    plugin_->NeedMorePlayData(1, 48000, empty.data(), 960);
  });
  ASSERT_EQ(std::future_status::ready,
            reads.wait_for(std::chrono::milliseconds(test::kWaitMs)));
  EXPECT_NEAR(first[479], 700, 5);  // the faded-in first block
  EXPECT_EQ(second[0], 700);
  EXPECT_EQ(second[479], 700);
  // Two blocks were mixed: the third read finds the ring short, silence.
  EXPECT_EQ(empty, std::vector<int16_t>(480, 0));
}

TEST_F(AudioProcessPluginTest, BackgroundMusicReachesPlayoutInDeviceFormat) {
  plugin_->Create(48000, 1);
  std::vector<int16_t> play(441 * 2);
  // The device asks first: that fixes the playout format (44.1 kHz stereo).
  plugin_->NeedMorePlayData(2, 44100, play.data(), 441 * 4);
  const int bgm = plugin_->AddAudioSource(1, 0);
  for (int i = 0; i < 4; ++i)
    plugin_->DataProcess(Block(bgm, 48000, 1, 900), nullptr);
  plugin_->RunLooperForTesting();
  plugin_->NeedMorePlayData(2, 44100, play.data(), 441 * 4);
  plugin_->NeedMorePlayData(2, 44100, play.data(), 441 * 4);
  EXPECT_EQ(play[300], play[301]);  // duplicated into stereo
  EXPECT_NEAR(play[300], 900, 3);
}

TEST_F(AudioProcessPluginTest, RoutingRefusesUnknownSourceAndWrongData) {
  EXPECT_EQ(plugin_->RecordedDataIsAvailable(Block(0, 48000, 1, 1)), -1);
  plugin_->Create(48000, 1);
  const int ssrc = plugin_->AddAudioSource(0, 0);
  EXPECT_EQ(plugin_->RecordedDataIsAvailable(Block(ssrc, 48000, 1, 1234)), 0);
  EXPECT_EQ(plugin_->capture_peak(), 1234);
  EXPECT_EQ(plugin_->RecordedDataIsAvailable(Block(ssrc + 9, 48000, 1, 1)), -1);
  EXPECT_EQ(plugin_->DataProcess(std::make_shared<PluginData>(11), nullptr),
            -1);
}

TEST_F(AudioProcessPluginTest, PacingDropsWhenAheadAndFillsAfterAStall) {
  plugin_->Create(48000, 1);
  Link();
  const int ssrc = plugin_->AddAudioSource(2, 0);
  // Feed 40 blocks with the clock standing still: the mix may run at most
  // 200 ms ahead of it, so only 21 frames go out; the dropped ones are
  // told as lost audio.
  for (int i = 0; i < 40; ++i) {
    plugin_->DataProcess(Block(ssrc, 48000, 1, 500), nullptr);
    if (i % 5 == 4)
      for (int r = 0; r < 4; ++r)
        plugin_->RunLooperForTesting();
  }
  EXPECT_EQ(sink_->frames().size(), 21u);
  EXPECT_EQ(SentMs(48000, 1), 210);
  EXPECT_EQ(plugin_->lost_blocks(), 40 - 21 - 1);  // one left waiting

  // Time catches up and passes; after a 500 ms stall one step sends its
  // frame and then the gap, less the two blocks still waiting, as whole
  // 10 ms chunks of silence: 700 - 220 - 20 ms.
  clock_.AdvanceMs(700);
  const size_t before = sink_->frames().size();
  plugin_->DataProcess(Block(ssrc, 48000, 1, 500), nullptr);
  plugin_->DataProcess(Block(ssrc, 48000, 1, 500), nullptr);
  plugin_->RunLooperForTesting();
  auto frames = sink_->frames();
  // Source-driven: the ring's buffered blocks drain, four steps at most.
  ASSERT_GT(frames.size(), before);
  EXPECT_NEAR(static_cast<double>(SentMs(48000, 1)), 700.0, 10.0);
  size_t silent = 0;
  for (size_t i = before; i < frames.size(); ++i) {
    const auto* s = reinterpret_cast<const int16_t*>(frames[i]->data());
    if (s[0] == 0 && frames[i]->data_size == 960)
      ++silent;
  }
  EXPECT_NEAR(static_cast<double>(silent), 46.0, 2.0);
}

// Application PCM pushed in 66.7 ms blocks, 500 ms of it held up: every
// sample goes out once, in order, with no silence between. (A refused block
// would shift all later audio; silence for audio that only came late would
// push it behind its time.) Without capture times the mixer's thread is the
// late one and finds it all waiting; with them the pushing thread is, and
// the mixer runs between the blocks of its burst.
TEST_F(AudioProcessPluginTest, LateAudioGoesOutWhole) {
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "pushing thread late" : "mixer late");
    if (timed) {  // a fresh plugin and sink
      TearDown();
      SetUp();
    }
    plugin_->Create(48000, 2);
    Link();
    const int ssrc = plugin_->AddAudioSource(2, 0);
    constexpr int kFrames = 3200;  // 1/15 s
    int next = 1;
    int64_t pts = clock_.TimeUs();
    auto push = [&] {
      auto f = avbase::AudioFrame::Create(kFrames * 4, 1, 2, 48000, kFrames,
                                          ssrc, 0, 0, 0);
      f->time1 = timed ? pts : 0;
      pts += int64_t{kFrames} * 1000000 / 48000;
      auto* s = reinterpret_cast<int16_t*>(f->data());
      for (int i = 0; i < kFrames; ++i, next = next % 30000 + 1)
        s[2 * i] = s[2 * i + 1] = static_cast<int16_t>(next);
      ASSERT_EQ(0, plugin_->DataProcess(std::make_shared<duv::DUVAudioFrame>(f),
                                        nullptr));
    };
    push();
    plugin_->RunLooperForTesting();
    clock_.AdvanceMs(500);
    for (int i = 0; i < 8; ++i) {
      push();
      if (timed)
        plugin_->RunLooperForTesting();
    }
    for (int i = 0; i < 40; ++i) {
      clock_.AdvanceMs(10);
      plugin_->RunLooperForTesting();
    }
    std::vector<int16_t> left;
    for (const auto& f : sink_->frames()) {
      const auto* s = reinterpret_cast<const int16_t*>(f->data());
      for (uint32_t i = 0; i + 1 < f->data_size / 2; i += 2)
        left.push_back(s[i]);
    }
    // All but the block the mixer keeps back; the first block fades in.
    EXPECT_GT(left.size(), size_t{9 * kFrames - 960});
    for (size_t i = 480; i < left.size(); ++i)
      ASSERT_EQ(static_cast<int>(i % 30000 + 1), left[i]) << "at " << i;
  }
}

// A jump of half a second in the capture times is a gap: that much silence
// goes out, before the blocks after it.
TEST_F(AudioProcessPluginTest, GapInCaptureTimesIsFilledBeforeItsBlock) {
  plugin_->Create(48000, 1);
  Link();
  const int ssrc = plugin_->AddAudioSource(2, 0);
  const int64_t t0 = clock_.TimeUs();
  for (int i = 0; i < 3; ++i)
    plugin_->DataProcess(Block(ssrc, 48000, 1, 700, t0 + i * 10000), nullptr);
  plugin_->RunLooperForTesting();
  clock_.AdvanceMs(530);
  for (int i = 0; i < 3; ++i) {
    plugin_->DataProcess(Block(ssrc, 48000, 1, 700, t0 + 530000 + i * 10000),
                         nullptr);
  }
  plugin_->RunLooperForTesting();
  std::vector<int16_t> all;
  for (const auto& f : sink_->frames()) {
    const auto* s = reinterpret_cast<const int16_t*>(f->data());
    all.insert(all.end(), s, s + f->data_size / 2);
  }
  // The blocks at 0 and 10 ms, 500 ms of silence, then the other three.
  // (Waiting blocks' times count back from the newest, so the gap shows at
  // the oldest: the one the mixer kept back from the first batch.)
  ASSERT_EQ(all.size(), size_t{(2 + 50 + 3) * 480});
  EXPECT_EQ(700, all[2 * 480 - 1]);
  for (size_t i = 2 * 480; i < 52 * 480; ++i)
    ASSERT_EQ(0, all[i]) << "at " << i;
  EXPECT_EQ(700, all[52 * 480]);
}

// The mixer's queue held up while the microphone goes on: a burst of up to
// a second waits and goes out whole (the start of the push included: a
// backlog at the first mix is no lead over the clock); what passes a
// second is refused and reported once, as lost audio, never silently.
TEST_F(AudioProcessPluginTest, MicrophoneBurstIsKeptOrItsDropReported) {
  plugin_->Create(48000, 1);
  Link();
  const int ssrc = plugin_->AddAudioSource(0, 0);
  int64_t captured = clock_.TimeUs();
  auto burst = [&](int blocks) {
    for (int i = 0; i < blocks; ++i, captured += 10000) {
      ASSERT_EQ(0, plugin_->RecordedDataIsAvailable(
                       Block(ssrc, 48000, 1, 3000, captured)));
    }
  };
  auto drain = [&] {
    for (int i = 0; i < 100; ++i) {
      clock_.AdvanceMs(10);
      plugin_->RunLooperForTesting();
    }
  };
  // 900 ms captured while the queue was held up, before the first mix.
  clock_.AdvanceMs(900);
  burst(90);
  drain();
  EXPECT_EQ(89u, sink_->frames().size());  // one block is kept back
  EXPECT_EQ(0, plugin_->lost_blocks());
  EXPECT_TRUE(Lost().empty());

  // 1.5 s held up: the ring keeps a second (with the block kept back
  // before, 100 blocks); the other 51 are refused and told in one event.
  clock_.AdvanceMs(1500);
  burst(150);
  drain();
  EXPECT_EQ(51, plugin_->lost_blocks());
  auto lost = Lost();
  ASSERT_EQ(1u, lost.size());
  EXPECT_EQ((std::vector<int64_t>{0, 0, 51, 0, 510}), lost[0]);

  // A run still open at the teardown is told there.
  clock_.AdvanceMs(1500);
  burst(120);
  plugin_->Destroy();
  lost = Lost();
  ASSERT_EQ(2u, lost.size());
  EXPECT_EQ(21, lost[1][2]);
}

// The encoder's queue full: the frames it refuses are lost audio, counted
// and told once the run is over.
TEST_F(AudioProcessPluginTest, FramesTheEncoderQueueRefusesAreReported) {
  auto slow = std::make_shared<ProcessFrameSink>(
      &core_, SerialTaskQueue::kModeOwnThread);
  ASSERT_EQ(0, slow->Init());
  plugin_->Create(48000, 1);
  ASSERT_EQ(0, core_.LinkSourceDest(plugin_, slow, nullptr));
  const int ssrc = plugin_->AddAudioSource(2, 0);
  plugin_->DataProcess(Block(ssrc, 48000, 1, 500), nullptr);
  {
    // 3 s of audio in time, mixed while the encoder's queue is held up.
    test::Gate gate(slow->GetTaskQueue());
    for (int i = 0; i < 300; ++i) {
      plugin_->DataProcess(Block(ssrc, 48000, 1, 500), nullptr);
      clock_.AdvanceMs(10);
      plugin_->RunLooperForTesting();
    }
  }
  // The run of losses is told once a looper run finds no new one.
  plugin_->RunLooperForTesting();
  const int64_t refused = 300 - SerialTaskQueue::kDataTaskLimit;
  EXPECT_EQ(refused, plugin_->lost_blocks());
  auto lost = Lost();
  ASSERT_EQ(1u, lost.size());
  EXPECT_EQ((std::vector<int64_t>{0, 0, refused, 0, refused * 10}), lost[0]);
  core_.UnlinkAll();
  slow->UnInit();
}

TEST_F(AudioProcessPluginTest, SilenceFillIsWholeSampleFramesAt44100Stereo) {
  plugin_->Create(44100, 2);
  Link();
  const int ssrc = plugin_->AddAudioSource(2, 0);
  for (int k = 0; k < 6; ++k) {
    plugin_->DataProcess(Block(ssrc, 44100, 2, 700), nullptr);
    plugin_->DataProcess(Block(ssrc, 44100, 2, 700), nullptr);
    plugin_->RunLooperForTesting();
    clock_.AdvanceMs(333 + k);  // odd gaps: 176.4 bytes per ms
  }
  auto frames = sink_->frames();
  ASSERT_GT(frames.size(), 20u);
  for (const auto& f : frames) {
    ASSERT_EQ(f->data_size % 4, 0u);
    ASSERT_EQ(static_cast<uint32_t>(f->samples * 4), f->data_size);
  }
}

TEST_F(AudioProcessPluginTest, InterruptionMixesByTheClock) {
  plugin_->Create(48000, 1);
  Link();
  plugin_->AddAudioSource(0, 0);
  plugin_->SetCaptureInterrupted(true);
  plugin_->RunLooperForTesting();
  for (int i = 0; i < 10; ++i) {
    clock_.AdvanceMs(10);
    plugin_->RunLooperForTesting();
  }
  // No microphone data at all, yet one step per 10 ms.
  EXPECT_EQ(sink_->frames().size(), 10u);
  clock_.AdvanceMs(50);
  plugin_->SetCaptureInterrupted(false);
  plugin_->RunLooperForTesting();
  // The catch-up on resuming: elapsed / 10 steps.
  EXPECT_EQ(sink_->frames().size(), 15u);
}

// A mixed frame carries the capture time of the microphone block in it,
// however long the block waited; without one, the time of the mix, never
// going back.
TEST_F(AudioProcessPluginTest, MixCarriesTheCaptureTimeOfItsBlocks) {
  plugin_->Create(48000, 1);
  Link();
  const int ssrc = plugin_->AddAudioSource(0, 0);
  const int64_t t0 = clock_.TimeUs() - 30000;  // captured 30 ms ago
  auto deliver = [&](int64_t stamp) {
    ASSERT_EQ(
        0, plugin_->RecordedDataIsAvailable(Block(ssrc, 48000, 1, 300, stamp)));
  };
  deliver(t0);
  deliver(t0 + 10000);
  clock_.AdvanceMs(5);
  plugin_->RunLooperForTesting();  // one block stays behind
  deliver(t0 + 20000);
  deliver(t0 + 30000);
  plugin_->RunLooperForTesting();
  auto frames = sink_->frames();
  ASSERT_EQ(3u, frames.size());
  // Less the microphone path's delay: its headroom limiter looks 47
  // samples ahead.
  const int64_t path_delay_us = 47 * 1000000 / 48000;
  for (int64_t i = 0; i < 3; ++i)
    EXPECT_EQ(t0 + i * 10000 - path_delay_us, frames[i]->time1) << i;

  // A block with no capture time: the time of the mix.
  deliver(0);
  plugin_->RunLooperForTesting();
  frames = sink_->frames();
  ASSERT_EQ(4u, frames.size());
  EXPECT_EQ(clock_.TimeUs(), frames[3]->time1);
  // Times known again but earlier than that: held, not turned back.
  deliver(t0 + 10000);
  deliver(t0 + 20000);
  plugin_->RunLooperForTesting();
  frames = sink_->frames();
  ASSERT_EQ(6u, frames.size());
  EXPECT_EQ(clock_.TimeUs(), frames[4]->time1);
  EXPECT_EQ(clock_.TimeUs(), frames[5]->time1);
}

TEST_F(AudioProcessPluginTest, OutputFormatConversion) {
  plugin_->Create(48000, 1);
  plugin_->ChangeOutAudioFormat(44100, 2);
  Link();
  const int ssrc = plugin_->AddAudioSource(2, 0);
  for (int i = 0; i < 3; ++i)
    plugin_->DataProcess(Block(ssrc, 48000, 1, 800), nullptr);
  plugin_->RunLooperForTesting();
  auto frames = sink_->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]->sample_rate, 44100);
  EXPECT_EQ(frames[1]->channels, 2);
  EXPECT_EQ(frames[1]->data_size, 441u * 4);
  const auto* s = reinterpret_cast<const int16_t*>(frames[1]->data());
  EXPECT_EQ(s[400], s[401]);
  EXPECT_NEAR(s[400], 800, 2);
}

TEST(AudioProcessPluginLooperTest, SecondCreateKeepsOneLooper) {
  MicroCoreHandler core;
  auto plugin = AudioProcessPlugin2::Make(&core, 1);
  ASSERT_EQ(0, plugin->Init());
  plugin->Create(48000, 1);
  plugin->Create(48000, 1);  // no-op
  plugin->Destroy();
  plugin->Create(48000, 1);
  const int64_t start = plugin->looper_runs();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t runs = plugin->looper_runs() - start;
  EXPECT_GT(runs, 10);
  EXPECT_LT(runs, 45);  // two loopers would give about 60
  plugin->UnInit();
}

}  // namespace
}  // namespace avcore
