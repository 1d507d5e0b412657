/*
 * Checks how player states, positions, errors and PCM turn into calls on a recording service. One
 * test drives a BGMPlayerListener directly, the others go through CreateBGMPlayer. For those, a
 * fixture puts a fake external player into the process-wide registry, so that operations can be
 * read back from calls_ and the delegate can be called by hand, from the test's thread or a second
 * one. The last test takes the fake out again and pulls a block from a real music file. Recorded
 * lists are compared whole, so an extra call fails as well as a missing one.
 */
#include "plugins/bgm_player.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_msg.h"
#include "gtest/gtest.h"
#include "plugins/audio_music_player.h"
#include "plugins/testing/frame_sink.h"
#include "testing/music_fixtures.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace avcore {
namespace test_bgm_player {

using Strings = std::vector<std::string>;

// The plugin's side of the listener: what reached it, in order.
class ServiceRecorder : public BGMPlayerService {
 public:
  // The samples are not looked at, so a test may pass null data. The result 1 tells a block that
  // got here from the 0 of a listener without a service.
  int BGMPlayerAudioData(const uint8_t*,
                         int format,
                         int sample_count,
                         int channels,
                         int sample_rate,
                         int bytes) override {
    Add("audio " + std::to_string(format) + " " + std::to_string(sample_count) +
        " " + std::to_string(channels) + " " + std::to_string(sample_rate) +
        " " + std::to_string(bytes));
    return 1;
  }
  void NotifyPlayerEvent(std::shared_ptr<ExEventMsg> e) override {
    char id[24];
    // A 64-bit id has at most 16 hex digits, so 24 bytes hold it with its terminator.
    snprintf(id, sizeof(id), "%llx",
             static_cast<unsigned long long>(e->event_id));
    Add(std::string("event ") + id + " " + std::to_string(e->values[0]) + " " +
        std::to_string(e->values[1]));
  }
  // Moving the list out empties it, so each check sees the calls made since the one before.
  Strings Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(calls_);
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }

 private:
  void Add(const std::string& s) {
    // Locked because the pusher thread of CallsAfterStopReachNothing adds while the test's thread
    // asks for size().
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(s);
  }
  std::mutex mutex_;
  Strings calls_;
};

TEST(BgmPlayerListenerTest, StatesProgressAndErrorsBecomeEvents) {
  testing_support::FrontEndLog log;
  ServiceRecorder service;
  BGMPlayerListener listener(&service);
  // 3, 4, 5 and 6 give started, paused, stopped and completed, in that order; 2, 7 and -1 must
  // send nothing.
  for (int64_t state : {3, 4, 5, 6, 2, 7, -1})
    listener.onStatusChanged(state);
  listener.onProgress(4000, 180000);
  // The code does not travel with the event: the service gets kEventMusicOpenFailed with two
  // zeros, and the message and extra text go to the log.
  listener.onError(0x11000003, "music file open failed", "req-9");
  // 480 samples of 2 channels at 2 bytes each make the 1920 bytes.
  EXPECT_EQ(1, listener.onAudioData(nullptr, 1, 480, 2, 48000, 1920));
  EXPECT_EQ(
      Strings({"event f0030301 0 0", "event f0030303 0 0", "event f0030302 0 0",
               "event f0030305 0 0", "event f0030306 4000 180000",
               "event 30010501 0 0", "audio 1 480 2 48000 1920"}),
      service.Take());
  // Unknown states are logged, never sent as an all-ones event.
  EXPECT_EQ(1, log.Count("onError onStatusChanged unhandled state:2"));
  EXPECT_EQ(1, log.Count("onError onStatusChanged unhandled state:7"));
  EXPECT_EQ(1, log.Count("onError msg=music file open failed, extra=req-9"));

  BGMPlayerListener orphan(nullptr);
  // A null service must be borne by every entry point used here: audio answers 0, events end in
  // the log.
  EXPECT_EQ(0, orphan.onAudioData(nullptr, 1, 480, 2, 48000, 1920));
  orphan.onStatusChanged(3);
  orphan.onProgress(0, 0);
  EXPECT_EQ(2, log.Count("onError player_service_ is null"));
}

// An external player registered under the looked-up class name, recording
// what it is told and calling its delegate when the test says so.
class FakeZephPlayer : public ExternalMediaPlayer {
 public:
  explicit FakeZephPlayer(Strings* calls) : calls_(calls) {}
  void setAutoPlay(bool on) override { Add("setAutoPlay " + B(on)); }
  void setUrlSource(const std::string& url) override {
    Add("setUrlSource " + url);
  }
  void prepare() override { Add("prepare"); }
  void setMuted(bool on) override { Add("setMuted " + B(on)); }
  void start() override { Add("start"); }
  void pause() override { Add("pause"); }
  void stop() override { Add("stop"); }
  void setLoop(bool on) override { Add("setLoop " + B(on)); }
  void setDelegate(std::shared_ptr<ExternalPlayerDelegate> d) override {
    Add("setDelegate");
    // This reference keeps the delegate alive after the player has gone, which the late calls of
    // CallsAfterStopReachNothing need.
    delegate_ = std::move(d);
  }
  // Not kept: the tests send rendering frames through the delegate given to setDelegate.
  void setRenderingDelegate(std::shared_ptr<ExternalPlayerDelegate>) override {
    Add("setRenderingDelegate");
  }
  ExternalProperties properties() const override {
    ExternalProperties p;
    // Comes back as the second value of the progress event, since onCurrentPositionUpdate carries
    // a position but no duration.
    p.ints["duration"] = 180000;
    return p;
  }
  ExternalPlayerDelegate* delegate() { return delegate_.get(); }

 private:
  static std::string B(bool b) { return b ? "1" : "0"; }
  // Takes no lock: the tests operate the player from a single thread, and the second thread calls
  // the delegate.
  void Add(const std::string& s) { calls_->push_back(s); }
  Strings* const calls_;
  std::shared_ptr<ExternalPlayerDelegate> delegate_;
};

class ExternalPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExternalPlayerClass cls;
    cls.alloc_init = [this] {
      auto p = std::make_shared<FakeZephPlayer>(&calls_);
      // Shared with the test so that it reaches the very instance the player drives.
      fake_ = p;
      return p;
    };
    cls.setAudioSessionDelegate = [this](auto) {
      calls_.push_back("setAudioSessionDelegate");
    };
    RegisterExternalPlayerClass(kExternalPlayerClassName, cls);
    ExternalPlayerClass settings;
    settings.forceAudioRendingFormat = [this](bool on, const std::string& fmt,
                                              int channels, int rate) {
      calls_.push_back("force " + std::to_string(on) + " " + fmt + " " +
                       std::to_string(channels) + " " + std::to_string(rate));
    };
    RegisterExternalPlayerClass(kExternalPlayerSettingsClassName, settings);
  }
  // The registry outlives the fixture and its entries capture this, so both must be removed here.
  // The fallback test has already removed the first name, so removing a missing name has to be
  // harmless.
  void TearDown() override {
    player_.reset();
    UnregisterExternalPlayerClass(kExternalPlayerClassName);
    UnregisterExternalPlayerClass(kExternalPlayerSettingsClassName);
  }

  // Declared first and so destroyed last, because the fake writes to it through a raw pointer.
  Strings calls_;
  std::shared_ptr<FakeZephPlayer> fake_;
  ServiceRecorder service_;
  std::shared_ptr<IBGMPlayer> player_;
};

TEST_F(ExternalPlayerTest, OperationsMapToTheExternalPlayer) {
  player_ = CreateBGMPlayer(&service_, true, 48000, 2);
  ASSERT_TRUE(fake_);
  player_->setLoop(true);
  player_->setAutoPlay(true);
  player_->setUrlSource("/music/a.mp3");
  player_->prepare();
  player_->pause();
  player_->resume();
  player_->needMorePlayData(2, 48000, 1920);  // the external player pushes
  player_->stop();
  player_->release();
  // The first four calls come from creation, where the forced rate is 44100 although 48000 was
  // asked for. setMuted follows prepare without an operation of its own, resume arrives as start,
  // and needMorePlayData and release leave no trace.
  EXPECT_EQ(Strings({"setAudioSessionDelegate", "force 1 s16 2 44100",
                     "setDelegate", "setRenderingDelegate", "setLoop 1",
                     "setAutoPlay 1", "setUrlSource /music/a.mp3", "prepare",
                     "setMuted 1", "pause", "start", "stop"}),
            calls_);
  EXPECT_EQ(0u, service_.size());
}

TEST_F(ExternalPlayerTest, DelegateCallsMapToTheListener) {
  testing_support::FrontEndLog log;
  player_ = CreateBGMPlayer(&service_, true, 48000, 2);
  ExternalPlayerDelegate* d = fake_->delegate();
  ASSERT_TRUE(d);
  // Four of the eight statuses become events; the other four must send nothing.
  for (int status = 1; status <= 8; ++status)
    d->onPlayerStatusChanged(fake_.get(), 0, status);
  d->onCurrentPositionUpdate(fake_.get(), 5000);
  ExternalProperties error;
  error.ints["code"] = 404;
  error.strings["message"] = "not found";
  error.strings["requestId"] = "rq-1";
  d->onError(fake_.get(), error);
  const uint8_t pcm[4096] = {};
  // 4096 bytes / (2 channels * 2 bytes) = 1024 samples, reported at the forced 44100 and not at
  // the 48000 given at creation.
  d->onPcmFrame(pcm, 4096);
  EXPECT_EQ(
      Strings({"event f0030301 0 0", "event f0030303 0 0", "event f0030302 0 0",
               "event f0030305 0 0", "event f0030306 5000 180000",
               "event 30010501 0 0", "audio 1 1024 2 44100 4096"}),
      service_.Take());
  EXPECT_EQ(1, log.Count("onError msg=not found, extra=rq-1"));

  // Rendering frames: taken only as one plane of audio.
  const uint8_t* planes[] = {pcm};
  // Here the array exists but its plane is null; the last case below has no array at all.
  const uint8_t* no_plane[] = {nullptr};
  struct FrameCase {
    int64_t type;
    int64_t lines;
    const uint8_t* const* data;
    bool taken;
  };
  // Each refused case differs from the taken one in a single property.
  const FrameCase kFrames[] = {{2, 1, planes, true},
                               {1, 1, planes, false},
                               {2, 2, planes, false},
                               {2, 1, no_plane, false},
                               {2, 1, nullptr, false}};
  for (const FrameCase& c : kFrames) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.lines));
    ExternalProperties frame;
    frame.ints = {{"frameType", c.type},        {"audio_data_lineNum", c.lines},
                  {"audio_format", 1},          {"audio_nb_samples", 441},
                  {"audio_channels", 2},        {"audio_sample_rate", 44100},
                  {"audio_data_lineSize", 1764}};
    frame.pointers["audio_data"] = c.data;
    EXPECT_EQ(c.taken, d->onRenderingFrame(frame));
    EXPECT_EQ(c.taken ? Strings({"audio 1 441 2 44100 1764"}) : Strings(),
              service_.Take());
  }
}

// The player goes while the external player keeps calling from its own
// thread: the calls in flight finish first, later ones reach nothing. The
// caller keeps calling until it has made some calls after the player went,
// however the two threads are scheduled.
TEST_F(ExternalPlayerTest, CallsAfterStopReachNothing) {
  constexpr int kCallsAfter = 50;
  player_ = CreateBGMPlayer(&service_, true, 48000, 2);
  std::shared_ptr<FakeZephPlayer> fake = fake_;
  ExternalPlayerDelegate* d = fake->delegate();
  std::atomic<bool> player_gone{false};
  int calls_after = 0;
  std::thread pusher([&] {
    const uint8_t pcm[1764] = {};
    while (calls_after < kCallsAfter) {
      // Read before the calls, so that a round counts only if it began after the player had gone.
      const bool gone = player_gone.load();
      d->onPcmFrame(pcm, sizeof(pcm));
      d->onPlayerStatusChanged(fake.get(), 3, 4);
      if (gone)
        ++calls_after;
    }
  });
  // Makes sure that calls do get through and that the pusher is busy when the player goes.
  while (service_.size() < 20)
    std::this_thread::yield();
  player_.reset();
  // The reset has waited for a call in flight, so this count is final; one late delivery would
  // make the last check fail.
  const size_t delivered = service_.size();
  player_gone = true;
  pusher.join();
  EXPECT_EQ(delivered, service_.size());
}

TEST_F(ExternalPlayerTest, WithoutTheClassTheFallbackIsPulled) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  // The class is looked up at creation, so it has to go before CreateBGMPlayer.
  UnregisterExternalPlayerClass(kExternalPlayerClassName);
  ::test::ScopedTempDir dir;
  const std::string wav = ::test::MakeMusicFile(
      dir.path(), "a.wav",
      {"-f", "lavfi", "-i", "sine=frequency=300:duration=0.2", "-ar", "48000",
       "-ac", "2"});
  ASSERT_FALSE(wav.empty());
  // With a null queue the player's timers would go to the platform's main queue.
  auto queue = std::make_shared<ManualMusicQueue>();
  auto player = CreateBGMPlayer(&service_, true, 48000, 2, queue);
  auto* variant = static_cast<ZephLiveiOSVantelPlayerBGMPlayer*>(player.get());
  EXPECT_FALSE(variant->uses_external_player());
  // The settings class is still registered, yet the fallback must not force a format through it.
  EXPECT_TRUE(calls_.empty());
  player->setUrlSource(wav);
  player->prepare();
  player->needMorePlayData(2, 48000, 1920);
  // The 0.2 s file gives the duration of 200 ms. One pull of 1920 bytes yields one block of 1920 /
  // (2 * 2) = 480 samples.
  EXPECT_EQ(Strings({"event f0030301 0 0", "event f0030306 0 200",
                     "audio 1 480 2 48000 1920"}),
            service_.Take());
  player->stop();
}

}  // namespace test_bgm_player
}  // namespace avcore
