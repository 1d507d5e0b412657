/*
 * Runs a NativeLivePusher on fake plugins and checks which audio calls reach them, in what order
 * and with what values. The fakes write one text line per call into a shared journal, and a test
 * compares the lines with the expected list. Make installs the journal only after init and
 * preview, so their calls leave no lines. The music calls are posted, so a test calls Settle to
 * drain the queues before it takes the lines. Most tests clear the journal pointer before UnInit
 * to keep the teardown out; the music test leaves it set to see UnInit stop the music.
 */
#include "pusher/audio_settings.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/rtc_base/location.h"
#include "core/cloud_config.h"
#include "core/core_test_util.h"
#include "gtest/gtest.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/bgm_player.h"
#include "pusher/native_live_pusher.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/temp_dir.h"

namespace engine {
namespace test_audio_settings {

using Strings = std::vector<std::string>;

// What the audio plugins were asked, in order.
struct Journal {
  // Guards `lines` only: fakes add from the engine's queues while the test thread takes. The
  // result fields are set by the test between settled steps.
  std::mutex mutex;
  Strings lines;
  int start_result = 0;
  int device_result = 0;
  // Id of the next music source. It starts at 9 to differ from the microphone's 5, and goes up by
  // one per source, so a line shows which start it belongs to.
  int next_source = 9;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(s);
  }
  Strings Take() {
    std::lock_guard<std::mutex> lock(mutex);
    // Moving out leaves the vector empty, so a Take returns just the lines written since the one
    // before.
    return std::move(lines);
  }
};
// Null means the fakes stay silent and give their default results.
Journal* g_journal = nullptr;
// Links of the live player as a source (they land on its queue, out of
// order with the calls).
std::atomic<int> g_music_links{0};

// A bool converts to int here, so true is written as 1 and false as 0.
std::string S(int v) {
  return std::to_string(v);
}

class AudioFake : public FakePlugin {
 public:
  AudioFake(avcore::MicroCoreHandler* core, int id) : FakePlugin(core, id) {}
  void J(const std::string& s) {
    // Only the audio plugins' calls, once the test listens.
    if (g_journal && id() <= kLivePlayerPlugin)
      g_journal->Add(s);
  }
  // Device.
  int StartPlayoutFor(int user) override {
    J("playout on " + S(user));
    return 0;
  }
  int StopPlayoutFor(int user) override {
    J("playout off " + S(user));
    return 0;
  }
  // Returns a result the test can set, to prove that SetMute hands the device's value back
  // unchanged.
  int ParamReq(const avcore::AudioDeviceParamReq& r) override {
    J("device mute " + S(r.mute));
    return g_journal ? g_journal->device_result : 0;
  }
  // Process.
  int Create(int rate, int channels) override {
    J("create " + S(rate) + "/" + S(channels));
    return 0;
  }
  int AddAudioSource(int type, int scene) override {
    // The microphone gets the fixed id 5 and no line, which is why a capture volume of 3 later
    // reads "volume 5 3". Without a journal no music id is used up.
    if (type == 0 || !g_journal)
      return 5;  // the microphone
    J("add source " + S(type) + " " + S(scene));
    return g_journal->next_source++;
  }
  bool RemoveAudioSource(int ssrc) override {
    J("remove source " + S(ssrc));
    return true;
  }
  void SetPaused(int ssrc, bool paused) override {
    J("paused " + S(ssrc) + " " + S(paused));
  }
  void SetMute(int ssrc, bool mute) override {
    J("mute " + S(ssrc) + " " + S(mute));
  }
  // The overload without a source id has its own wording, so the journal tells a mute of the whole
  // mixer from a mute of one source.
  void SetMute(bool mute) override { J("mute all " + S(mute)); }
  void SetVolume(int ssrc, int volume) override {
    J("volume " + S(ssrc) + " " + S(volume));
  }
  void SetHeadSetOn(bool on) override { J("headset " + S(on)); }
  void SetEarBackOn(bool on) override { J("ear back " + S(on)); }
  void SetDenoise(bool on) override { J("denoise " + S(on)); }
  int SetVoiceChangerPreMode(int mode) override {
    J("changer " + S(mode));
    // Mode 99 stands for a refusal: the -3 must come back through the setter.
    return mode == 99 ? -3 : 0;
  }
  int SetVoiceReverbPreMode(int mode) override {
    J("reverb " + S(mode));
    return 0;
  }
  // Live player.
  int InitPlay(bool external, int rate, int channels) override {
    J("InitPlay " + S(external) + " " + S(rate) + "/" + S(channels));
    return 0;
  }
  int Start(const std::string& url, bool, int rate, int channels) override {
    J("Start " + url + " " + S(rate) + "/" + S(channels));
    // A test sets start_result to -1 to make the player fail after InitPlay has already succeeded.
    return g_journal ? g_journal->start_result : 0;
  }
  void NeedMorePlayData(int channels, int rate, int bytes) override {
    J("pull " + S(channels) + " " + S(rate) + " " + S(bytes));
  }
  int Stop() override {
    J("Stop");
    return 0;
  }
  int UnInitPlay() override {
    J("UnInitPlay");
    return 0;
  }
  int Pause() override {
    J("Pause");
    return 0;
  }
  int Resume() override {
    J("Resume");
    return 0;
  }
  int LoopReq(bool loop) override {
    J("LoopReq " + S(loop));
    return 0;
  }
  int32_t ExchangeBgmSourceId(int32_t id) override {
    J("music source " + S(id));
    return source_.exchange(id);
  }
  int32_t bgm_source_id() const override { return source_.load(); }
  int LinkAsSource(std::shared_ptr<avcore::PluginLinkInfo> link) override {
    // Links are counted instead of journalled because their place among the other lines is not
    // fixed. The count must be back at 0 after a stop.
    if (link && id() == kLivePlayerPlugin)
      ++g_music_links;
    return 0;
  }
  int UnlinkAsSource(std::shared_ptr<avcore::PluginLinkInfo> link) override {
    if (link && id() == kLivePlayerPlugin)
      --g_music_links;
    return 0;
  }

 private:
  std::atomic<int32_t> source_{-112};
};

class AudioSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_music_links = 0;
    // The old value is copied into a string, since the pointer from getenv may go stale once
    // setenv runs.
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
  }
  void TearDown() override {
    g_journal = nullptr;
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }
  static void OnEvent(int, avcore::LivePusherCallbackData&, void*) {}
  std::unique_ptr<NativeLivePusher> Make(avcore::LivePusherConfig config,
                                         bool preview = true) {
    auto pusher = std::make_unique<NativeLivePusher>(
        FakePluginSet<AudioFake>([](int type) { return type != 7; }));
    EXPECT_EQ(0, pusher->InitWithConfig(config, &OnEvent, this));
    if (preview)
      EXPECT_EQ(0, pusher->StartPreview(nullptr, 0, 0, true));
    g_journal = &journal_;
    return pusher;
  }
  // Waits for the tasks posted so far (links included).
  void Settle(NativeLivePusher& pusher) {
    // The pusher queue is drained first because its tasks post the links to the plugins' queues.
    // Draining in the other order could miss links posted in between.
    pusher.task_queue()->InvokeInternal(RTC_FROM_HERE, [] {});
    for (const auto& p : pusher.GetPluginList()) {
      if (p)
        p->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
    }
  }
  // Sends the request as a message through the core, the way a device's block arrives. The sizes
  // used match 10 ms of 16-bit samples: 48000 Hz stereo is 480 * 2 * 2 = 1920 bytes, 16000 Hz mono
  // is 160 * 1 * 2 = 320.
  void Playout(NativeLivePusher& pusher, int channels, int rate, int bytes) {
    pusher.micro_core()->NotifyMsg(
        std::make_shared<avcore::AudioPlayBGMReq>(channels, rate, bytes));
    Settle(pusher);
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
  Journal journal_;
};

TEST_F(AudioSettingsTest, SettersCheckStateThenReachThePlugins) {
  avcore::test::LogRecorder log;
  {
    auto pusher = Make(avcore::LivePusherConfig(), /*preview=*/false);
    EXPECT_EQ(-4, pusher->audio().SetMute(true));
    pusher->audio().SetHeadSet(true);
    pusher->audio().SetCaptureAudioVolume(3);
    pusher->audio().SetBackgroundMusicVolume(3);
    pusher->audio().setEarsBack(true);
    pusher->audio().setDenoise(true);
    EXPECT_EQ(-1, pusher->audio().SetVoiceChangerPreMode(1));
    EXPECT_EQ(-1, pusher->audio().SetVoiceReverbPreMode(1));
    // An empty journal shows that the calls were refused before a plugin was touched.
    EXPECT_EQ(Strings(), journal_.Take());
    for (const char* line :
         {"SetMute return invalid param", "SetHeadSet return invalid param",
          "SetCaptureAudioVolume return invalid param",
          "SetBackgroundMusicVolume return invalid state",
          "setEarsBack return invalid state", "setDenoise return invalid state",
          "SetVoiceChangerPreMode return invalid state",
          "SetVoiceReverbPreMode return invalid state"}) {
      EXPECT_EQ(1u, log.Count(line)) << line;
    }
    // The journal is shared with the second pusher below, so this one's teardown must not add
    // lines to it.
    g_journal = nullptr;
    pusher->UnInit();
  }
  auto pusher = Make(avcore::LivePusherConfig());
  journal_.device_result = 0x10005001;
  EXPECT_EQ(0x10005001, pusher->audio().SetMute(true));
  // The configuration keeps the mute even though the device returned an error.
  EXPECT_TRUE(pusher->config().mute);
  pusher->audio().SetHeadSet(true);
  EXPECT_TRUE(pusher->config().headSetOn);
  pusher->audio().SetCaptureAudioVolume(3);
  // With no music playing this only stores the value: the expected list has no volume line for it,
  // just the capture's "volume 5 3".
  pusher->audio().SetBackgroundMusicVolume(4);
  EXPECT_EQ(4, pusher->config().bgmVolume);
  pusher->audio().setEarsBack(true);
  pusher->audio().setEarsBack(false);
  pusher->audio().setDenoise(true);
  EXPECT_EQ(-3, pusher->audio().SetVoiceChangerPreMode(99));
  EXPECT_EQ(0, pusher->audio().SetVoiceReverbPreMode(2));
  // Ear monitoring has playout user 2: the processor is switched first, then the user is added or
  // dropped.
  EXPECT_EQ(Strings({"device mute 1", "mute all 1", "headset 1", "volume 5 3",
                     "ear back 1", "playout on 2", "ear back 0",
                     "playout off 2", "denoise 1", "changer 99", "reverb 2"}),
            journal_.Take());
  // 268455937 is 0x10005001 in decimal.
  EXPECT_EQ(1u, log.Count("SetMute() return 268455937"));
  g_journal = nullptr;
  pusher->UnInit();
}

TEST_F(AudioSettingsTest, VideoOnlyReturnsWithoutALine) {
  avcore::test::LogRecorder log;
  avcore::LivePusherConfig config;
  config.videoOnly = true;
  auto pusher = Make(config);
  EXPECT_EQ(-1, pusher->audio().SetVoiceChangerPreMode(1));
  EXPECT_EQ(-1, pusher->audio().SetVoiceReverbPreMode(1));
  EXPECT_EQ(-4, pusher->audio().SetMute(true));
  pusher->audio().setEarsBack(true);
  pusher->audio().startBGMAsync("/music.mp3");
  // The start would be a posted task, so an empty journal proves something only after the queues
  // are drained.
  Settle(*pusher);
  EXPECT_EQ(Strings(), journal_.Take());
  EXPECT_EQ(1u, log.Count("SetVoiceChangerPreMode mode=1"));
  // Video-only is refused quietly: the call's entry line is logged, but no "return invalid" line
  // follows.
  EXPECT_EQ(0u, log.Count("return invalid"));
  g_journal = nullptr;
  pusher->UnInit();
}

TEST_F(AudioSettingsTest, MusicFromStartToStop) {
  avcore::test::LogRecorder log;
  avcore::LivePusherConfig config;
  config.audioSample = 44100;
  config.audioChannel = 2;
  config.audioScene = 3;
  auto pusher = Make(config);
  pusher->audio().startBGMAsync(nullptr);
  // Checked without Settle, since the null path is logged on the calling thread.
  EXPECT_EQ(1u, log.Count("startBGMAsync path null"));
  // The volume set before the music is that of its new source.
  pusher->audio().SetBackgroundMusicVolume(6);
  pusher->audio().startBGMAsync("/music.mp3");
  Settle(*pusher);
  EXPECT_TRUE(pusher->audio().bgm_playing());
  EXPECT_EQ(1, g_music_links.load());
  // The source is added, given its volume and unmuted before the player starts, and playout user 1
  // comes last, after Start succeeded. With no playout request yet, the player takes the
  // configured 44100/2.
  EXPECT_EQ(Strings({"create 44100/2", "add source 1 3", "music source 9",
                     "volume 9 6", "mute 9 0", "InitPlay 0 44100/2",
                     "Start /music.mp3 44100/2", "playout on 1"}),
            journal_.Take());
  Playout(*pusher, 2, 48000, 1920);
  pusher->audio().pauseBGM();
  pusher->audio().resumeBGM();
  pusher->audio().setBGMLoop(false);
  pusher->audio().SetBackgroundMusicVolume(2);
  pusher->audio().stopBGM();
  Settle(*pusher);
  EXPECT_FALSE(pusher->audio().bgm_playing());
  // Requests after the stop only teach the format.
  Playout(*pusher, 1, 16000, 320);
  // The player stops before its source leaves the mixer, and the playout user goes last. The 16000
  // Hz request has no "pull" line because it came after the stop.
  EXPECT_EQ(Strings({"pull 2 48000 1920", "Pause", "paused 9 1", "Resume",
                     "paused 9 0", "LoopReq 0", "volume 9 2", "Stop",
                     "UnInitPlay", "remove source 9", "playout off 1"}),
            journal_.Take());
  EXPECT_EQ(1u, log.Count("stopBGMInternal return 0"));
  EXPECT_EQ(0, g_music_links.load());
  // The next start takes the format the device last asked for.
  pusher->audio().startBGMAsync("/second.mp3");
  Settle(*pusher);
  Strings lines = journal_.Take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "InitPlay 0 16000/1"),
            lines.end());
  // UnInit stops the music.
  EXPECT_EQ(0, pusher->UnInit());
  lines = journal_.Take();
  // The second start took id 10, the one after 9. The journal is still set here, so the lines come
  // from UnInit.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "remove source 10"),
            lines.end());
}

// A start that fails leaves no playout for music; a start over running
// music stops it first, so the mixer's sources do not pile up.
TEST_F(AudioSettingsTest, FailedStartAndRestartLeaveNothingBehind) {
  avcore::test::LogRecorder log;
  auto pusher = Make(avcore::LivePusherConfig());
  journal_.start_result = -1;
  pusher->audio().startBGMAsync("abc");
  Settle(*pusher);
  EXPECT_FALSE(pusher->audio().bgm_playing());
  Strings lines = journal_.Take();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "playout on 1"), lines.end());
  // Cleanup after the failure ends like a normal stop: source out first, then the playout user.
  EXPECT_EQ("remove source 9", lines[lines.size() - 2]);
  EXPECT_EQ("playout off 1", lines.back());
  EXPECT_EQ(1u, log.Count("startBGMAsync return -1, url abc"));
  // Playout requests while nothing plays reach no player.
  Playout(*pusher, 2, 48000, 1920);
  EXPECT_EQ(Strings(), journal_.Take());

  journal_.start_result = 0;
  pusher->audio().startBGMAsync("/a.mp3");
  pusher->audio().startBGMAsync("/b.mp3");
  Settle(*pusher);
  lines = journal_.Take();
  // The failed start used id 9, "/a.mp3" gets 10 and "/b.mp3" gets 11, so the restart must remove
  // 10 between the two adds.
  const Strings kSources = {"add source 1 1", "remove source 10",
                            "add source 1 1"};
  Strings sources;
  for (const auto& l : lines) {
    // Keeps the add and remove lines. "music source N" also contains " source ", so lines that
    // begin with "music" are left out.
    if (l.find(" source ") != std::string::npos && l.rfind("music", 0) != 0)
      sources.push_back(l);
  }
  EXPECT_EQ(kSources, sources);
  // A stop while nothing plays still releases the music's playout user.
  pusher->audio().stopBGM();
  // The first stop ends "/b.mp3"; this second one finds nothing playing, and its line is the last
  // in the journal.
  pusher->audio().stopBGM();
  Settle(*pusher);
  EXPECT_EQ("playout off 1", journal_.Take().back());
  // The failed start's, the restart's and two stops.
  EXPECT_EQ(4u, log.Count("stopBGMInternal return 0"));
  EXPECT_EQ(0, g_music_links.load());
  g_journal = nullptr;
  pusher->UnInit();
}

// The external-player switch drops playout requests only when an external
// player is there to push its own frames.
TEST_F(AudioSettingsTest, ExternalSwitchAndPlayoutRequests) {
  avcore::LivePusherConfig config;
  config.useZephPlayerForBGM = true;
  auto pusher = Make(config);
  pusher->audio().startBGMAsync("/music.mp3");
  Settle(*pusher);
  journal_.Take();
  Playout(*pusher, 2, 48000, 1920);
  EXPECT_EQ(Strings({"pull 2 48000 1920"}), journal_.Take());
  avcore::ExternalPlayerClass cls;
  cls.alloc_init = [] {
    return std::make_shared<avcore::ExternalMediaPlayer>();
  };
  // Registered while the music is already running: the next request is dropped without a new
  // start, so the lookup happens per request.
  avcore::RegisterExternalPlayerClass(avcore::kExternalPlayerClassName, cls);
  Playout(*pusher, 2, 48000, 1920);
  // The registry is global, so the class is removed before the test goes on.
  avcore::UnregisterExternalPlayerClass(avcore::kExternalPlayerClassName);
  EXPECT_EQ(Strings(), journal_.Take());
  g_journal = nullptr;
  pusher->UnInit();
}

}  // namespace test_audio_settings
}  // namespace engine
