#include "plugins/live_player_plugin.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/location.h"
#include "core/audio_frame.h"
#include "core/duv_frame.h"
#include "core/event_msg.h"
#include "core/micro_core.h"
#include "gtest/gtest.h"
#include "plugins/audio_music_player.h"
#include "plugins/testing/frame_sink.h"
#include "testing/music_fixtures.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace avcore {
namespace test_live_player {

using Ids = std::vector<uint64_t>;

// The audio process plugin's place: keeps what arrives, on the sender's
// thread.
class MusicSink : public PluginInterface {
 public:
  explicit MusicSink(MicroCoreHandler* core)
      : PluginInterface(core,
                        1,
                        "sink",
                        "sk",
                        nullptr,
                        SerialTaskQueue::kModeNoThread) {}
  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo>) override {
    auto* f = dynamic_cast<duv::DUVAudioFrame*>(data.get());
    std::lock_guard<std::mutex> lock(mutex_);
    if (f)
      items_.push_back(std::static_pointer_cast<duv::DUVAudioFrame>(data));
    return 0;
  }
  int LinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) override {
    return 0;
  }
  std::vector<std::shared_ptr<duv::DUVAudioFrame>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(items_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<duv::DUVAudioFrame>> items_;
};

class LivePlayerPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      if (auto* e = dynamic_cast<ExEventMsg*>(msg.get())) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e->event_id);
      }
      return 0;
    });
    plugin_ = std::make_shared<LivePlayerPlugin>(&core_, 2);
    plugin_->Init();
    plugin_->SetMusicQueueForTesting(queue_);
    sink_ = std::make_shared<MusicSink>(&core_);
    sink_->Init();
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr));
    Barrier();
  }
  // Links reach the plugin as tasks on its queue: waits for them.
  void Barrier() {
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
  }
  void TearDown() override {
    plugin_->UnInitPlay();
    plugin_->UnInit();
    sink_->UnInit();
  }
  // 0.2 s of a tone at 48 kHz stereo.
  std::string Music() {
    if (!::test::MissingProgramsReason({"ffmpeg"}).empty())
      return "";
    return ::test::MakeMusicFile(
        dir_.path(), "m.wav",
        {"-f", "lavfi", "-i", "sine=frequency=300:duration=0.2", "-ar", "48000",
         "-ac", "2"});
  }
  Ids TakeEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(events_);
  }
  // Events other than progress.
  Ids TakeStates() {
    Ids out;
    for (uint64_t id : TakeEvents()) {
      if (id != kEventMusicProgress)
        out.push_back(id);
    }
    return out;
  }

  MicroCoreHandler core_;
  std::shared_ptr<ManualMusicQueue> queue_ =
      std::make_shared<ManualMusicQueue>();
  std::shared_ptr<LivePlayerPlugin> plugin_;
  std::shared_ptr<MusicSink> sink_;
  ::test::ScopedTempDir dir_;
  std::mutex mutex_;
  Ids events_;
};

TEST_F(LivePlayerPluginTest, StatesResultsAndEvents) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  testing_support::FrontEndLog log;
  const std::string wav = Music();
  ASSERT_FALSE(wav.empty());
  constexpr int kBad = kLivePlayerInvalidState;
  // Idle: everything but InitPlay, Start and LoopReq is refused.
  EXPECT_EQ(kBad, plugin_->Stop());
  EXPECT_EQ(kBad, plugin_->Pause());
  EXPECT_EQ(kBad, plugin_->Resume());
  EXPECT_EQ(kBad, plugin_->UnInitPlay());
  EXPECT_EQ(0, plugin_->InitPlay(false, 48000, 2));
  EXPECT_EQ(LivePlayerPlugin::kInitialised, plugin_->state());
  EXPECT_EQ(kBad, plugin_->Stop());
  // A location of three characters; the player stays.
  EXPECT_EQ(-1, plugin_->Start("abc", false, 48000, 2));
  EXPECT_EQ(1, log.Count("PlayerStart url illegal abc"));
  EXPECT_EQ(LivePlayerPlugin::kInitialised, plugin_->state());
  EXPECT_EQ(0, plugin_->Start(wav, false, 48000, 2));
  EXPECT_EQ(LivePlayerPlugin::kPlaying, plugin_->state());
  EXPECT_EQ(Ids({kEventMusicStarted}), TakeStates());
  EXPECT_EQ(kBad, plugin_->Start(wav, false, 48000, 2));
  // The internal player reports the pause, then the plugin does.
  EXPECT_EQ(0, plugin_->Pause());
  EXPECT_EQ(Ids({kEventMusicPaused, kEventMusicPaused}), TakeStates());
  // Start while paused resumes and ignores the location.
  EXPECT_EQ(0, plugin_->Start("/nowhere/else.mp3", false, 48000, 2));
  EXPECT_EQ(Ids({kEventMusicStarted, kEventMusicResumed}), TakeStates());
  EXPECT_EQ(0, plugin_->Pause());
  EXPECT_EQ(0, plugin_->Resume());
  EXPECT_EQ(Ids({kEventMusicPaused, kEventMusicPaused, kEventMusicStarted,
                 kEventMusicResumed}),
            TakeStates());
  plugin_->NeedMorePlayData(2, 48000, 1920);
  EXPECT_EQ(1u, sink_->Take().size());
  EXPECT_EQ(0, plugin_->Stop());
  EXPECT_EQ(LivePlayerPlugin::kStopped, plugin_->state());
  EXPECT_EQ(Ids({kEventMusicStopped}), TakeStates());
  // Pause and resume set the state from any non-idle one, touching the
  // player only from playing or paused.
  EXPECT_EQ(0, plugin_->Pause());
  EXPECT_EQ(LivePlayerPlugin::kPaused, plugin_->state());
  EXPECT_EQ(Ids(), TakeStates());
  EXPECT_EQ(0, plugin_->UnInitPlay());
  EXPECT_EQ(LivePlayerPlugin::kIdle, plugin_->state());
  EXPECT_FALSE(plugin_->player_for_testing());
  // Start without InitPlay makes the player itself.
  EXPECT_EQ(0, plugin_->Start(wav, false, 48000, 2));
  EXPECT_TRUE(plugin_->player_for_testing());
  // UnInitPlay stops a player that still plays.
  TakeStates();
  EXPECT_EQ(0, plugin_->UnInitPlay());
  EXPECT_EQ(Ids({kEventMusicStopped}), TakeStates());
}

// Blocks go out tagged with the mixing source; the loop switch set before
// the start holds at the start.
TEST_F(LivePlayerPluginTest, BlocksAndTheLoopSwitch) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  const std::string wav = Music();
  ASSERT_FALSE(wav.empty());
  EXPECT_EQ(LivePlayerPlugin::kNoSource, plugin_->ExchangeBgmSourceId(7));
  EXPECT_EQ(0, plugin_->LoopReq(false));
  ASSERT_EQ(0, plugin_->Start(wav, false, 48000, 2));
  plugin_->NeedMorePlayData(2, 48000, 1920);
  auto items = sink_->Take();
  ASSERT_EQ(1u, items.size());
  const avbase::AudioFrame& f = *items[0]->frame;
  EXPECT_EQ(2, items[0]->source_id);  // the plugin's id
  EXPECT_EQ(7, f.source_id);
  EXPECT_EQ(1, f.format);
  EXPECT_EQ(2, f.channels);
  EXPECT_EQ(48000, f.sample_rate);
  EXPECT_EQ(480, f.samples);
  EXPECT_EQ(1920u, f.data_size);
  TakeStates();
  for (int i = 0; i < 30; ++i)
    plugin_->NeedMorePlayData(2, 48000, 1920);
  // Loop off: the music completes and does not start again.
  EXPECT_EQ(Ids({kEventMusicCompleted}), TakeStates());
  // Loop on while playing reaches the player at once.
  plugin_->UnInitPlay();
  EXPECT_EQ(0, plugin_->LoopReq(true));
  ASSERT_EQ(0, plugin_->Start(wav, false, 48000, 2));
  TakeStates();
  for (int i = 0; i < 30; ++i)
    plugin_->NeedMorePlayData(2, 48000, 1920);
  EXPECT_EQ(Ids({kEventMusicCompleted, kEventMusicStarted}), TakeStates());
}

// After unlink blocks are built but not sent, and still count as taken;
// the type-17 message switches the output.
TEST_F(LivePlayerPluginTest, UnlinkAndOutputSwitch) {
  const uint8_t pcm[1920] = {};
  EXPECT_EQ(1, plugin_->BGMPlayerAudioData(pcm, 1, 480, 2, 48000, 1920));
  EXPECT_EQ(1u, sink_->Take().size());
  plugin_->MsgProcess(std::make_shared<BgmOutputSwitchMsg>(true));
  EXPECT_FALSE(plugin_->output_on());
  EXPECT_EQ(0, plugin_->BGMPlayerAudioData(pcm, 1, 480, 2, 48000, 1920));
  EXPECT_TRUE(sink_->Take().empty());
  plugin_->MsgProcess(std::make_shared<BgmOutputSwitchMsg>(false));
  EXPECT_TRUE(plugin_->output_on());
  // Other messages change nothing.
  plugin_->MsgProcess(std::make_shared<PluginMsg>(kPluginMsgExEvent));
  EXPECT_TRUE(plugin_->output_on());
  ASSERT_EQ(0, core_.UnLinkSourceDest(plugin_, sink_, nullptr));
  Barrier();
  EXPECT_EQ(1, plugin_->BGMPlayerAudioData(pcm, 1, 480, 2, 48000, 1920));
  EXPECT_TRUE(sink_->Take().empty());
  ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr));
  Barrier();
  EXPECT_EQ(1, plugin_->BGMPlayerAudioData(pcm, 1, 480, 2, 48000, 1920));
  EXPECT_EQ(1u, sink_->Take().size());
}

// Blocks delivered from another thread while the link changes: every block
// goes out on a whole link or on none (ASan/TSan watch the swap).
TEST_F(LivePlayerPluginTest, LinkSwapWhileAnotherThreadDelivers) {
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::atomic<int> answered{0};
  std::thread deliverer([&] {
    const uint8_t pcm[441 * 4] = {};
    while (!done) {
      answered +=
          plugin_->BGMPlayerAudioData(pcm, 1, 441, 2, 44100, sizeof(pcm));
      ++calls;
    }
  });
  // The swaps must overlap the deliveries: on a loaded machine the thread
  // can start after 200 swaps are over, so swap until it has delivered too.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; (i < 200 || calls.load() < 200) &&
                  std::chrono::steady_clock::now() < give_up;
       ++i) {
    core_.UnLinkSourceDest(plugin_, sink_, nullptr);
    core_.LinkSourceDest(plugin_, sink_, nullptr);
  }
  done = true;
  deliverer.join();
  EXPECT_GT(answered.load(), 0);
  for (const auto& item : sink_->Take())
    EXPECT_EQ(1764u, item->frame->data_size);
}

}  // namespace test_live_player
}  // namespace avcore
