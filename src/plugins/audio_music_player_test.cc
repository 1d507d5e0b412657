/*
 * Drives the music player with generated files and a hand-advanced queue, and checks the blocks
 * and events its delegate receives. Start() begins playback, NeedMorePlayData() is called directly
 * in place of a playout clock, and AdvanceMs() lets timer ticks and the deferred end run. The
 * recorder keeps events as strings and is emptied by each take, so a test reads only what happened
 * since the last one. Expected samples come from a separate ffmpeg decode of the same file.
 */
#include "plugins/audio_music_player.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/audio/audio_session.h"
#include "platform/media/asset_reader.h"
#include "testing/music_fixtures.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace avcore {
namespace test_music_player {

// What the player told its delegate, in order.
class Recorder : public AudioMusicPlayerDelegate {
 public:
  void onPcmFrame(const uint8_t*, int) override {}
  void onPcmFrame(const uint8_t* data,
                  int size,
                  int sample_rate,
                  int channels) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied, because the pointer leads into the player's block buffer, which the next request
    // overwrites.
    blocks_.emplace_back(data, data + size);
    events_.push_back("block " + std::to_string(size) + " " +
                      std::to_string(sample_rate) + "/" +
                      std::to_string(channels));
  }
  void onPlayStateChange(int64_t state) override {
    Add("state " + std::to_string(state));
  }
  void onPlayProgress(int64_t progress, int64_t duration) override {
    Add("progress " + std::to_string(progress) + "/" +
        std::to_string(duration));
  }
  void onPlayError(int64_t code, const std::string& message) override {
    Add("error " + std::to_string(code) + " " + message);
  }

  // Events other than blocks since the last call.
  std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // Block events are left out but cleared with the rest; TakeBlocks() still has their data.
    for (auto& e : events_) {
      if (e.rfind("block", 0) != 0)
        out.push_back(e);
    }
    events_.clear();
    return out;
  }
  std::vector<std::vector<uint8_t>> TakeBlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(blocks_);
  }

 private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
  }

  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::vector<uint8_t>> blocks_;
};

using Strings = std::vector<std::string>;

class AudioMusicPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
    // 0.3 s of noise at 48 kHz stereo: read at that format the blocks are
    // the file's own samples.
    wav_ = ::test::MakeMusicFile(
        dir_.path(), "music.wav",
        {"-f", "lavfi", "-i", "anoisesrc=d=0.3:c=pink:seed=3:a=0.4", "-ar",
         "48000", "-ac", "2"});
    ASSERT_FALSE(wav_.empty());
    player_ = AudioMusicPlayer::Create(queue_);
    player_->setDelegate(recorder_);
  }
  void TearDown() override {
    if (player_)
      player_->stopPlay();
  }

  // The file's bytes as ffmpeg decodes them at `rate`/`channels`.
  std::vector<uint8_t> Reference(int rate, int channels) {
    std::vector<int16_t> pcm = ::test::DecodeS16(wav_, rate, channels);
    std::vector<uint8_t> bytes(pcm.size() * 2);
    std::memcpy(bytes.data(), pcm.data(), bytes.size());
    return bytes;
  }
  void Start(const std::string& url, bool loop = false) {
    player_->setUrl(url);
    player_->setLoop(loop);
    player_->startPlay(48000, 2);
  }
  // Requests blocks of `bytes` until one ends the music (or `limit`).
  void PullToEnd(int bytes, int limit = 1000) {
    for (int i = 0; i < limit; ++i) {
      player_->NeedMorePlayData(2, 48000, bytes);
      bool ended = false;
      // Drains the recorder on each request, so events are looked up in seen_ afterwards. State 6
      // is kMusicCompleted.
      for (const auto& e : recorder_->TakeEvents()) {
        seen_.push_back(e);
        ended = ended || e == "state 6";
      }
      if (ended)
        return;
    }
  }

  ::test::ScopedTempDir dir_;
  std::string wav_;
  // Shared by the players of a test; their timed work runs only inside AdvanceMs().
  std::shared_ptr<ManualMusicQueue> queue_ =
      std::make_shared<ManualMusicQueue>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<AudioMusicPlayer> player_;
  Strings seen_;
};

// A block takes as many chunks as it needs; only the music's last block is
// short, and its rest is silence, never bytes from outside a chunk.
TEST_F(AudioMusicPlayerTest, BlocksAreTheMusicInOrder) {
  const std::vector<uint8_t> ref = Reference(48000, 2);
  // 0.3 s of 48000 frames, each 2 channels of 2 bytes: 57600 bytes.
  ASSERT_EQ(0.3 * 48000 * 4, ref.size());
  // The sizes end the music in different ways. 1920 divides 57600 into 30 full blocks, and the
  // 31st request gives only the completion. 13444 gives 4 full blocks and a fifth with 3824 bytes
  // of music and 9620 of silence. 192000 holds everything in one padded block.
  for (int bytes : {1920, 7 * 1920 + 4, 48000 * 4}) {
    SCOPED_TRACE(bytes);
    Start(wav_);
    recorder_->TakeEvents();
    PullToEnd(bytes);
    std::vector<uint8_t> all;
    for (const auto& b : recorder_->TakeBlocks()) {
      EXPECT_EQ(static_cast<size_t>(bytes), b.size());
      all.insert(all.end(), b.begin(), b.end());
    }
    ASSERT_GE(all.size(), ref.size());
    EXPECT_LT(all.size() - ref.size(), static_cast<size_t>(bytes));
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), all.begin()));
    EXPECT_TRUE(std::all_of(all.begin() + ref.size(), all.end(),
                            [](uint8_t v) { return v == 0; }));
    player_->stopPlay();
    seen_.clear();
  }
  // 10 ms at 48 kHz stereo is 1920 bytes.
  Start(wav_);
  player_->NeedMorePlayData(2, 48000, 48000 / 100 * 2 * 2);
  ASSERT_EQ(1u, recorder_->TakeBlocks().size());
}

TEST_F(AudioMusicPlayerTest, AnotherFormatRestartsFromTheStart) {
  Start(wav_);
  // Moves 50 ms in, so that a restart differs from carrying on.
  for (int i = 0; i < 5; ++i)
    player_->NeedMorePlayData(2, 48000, 1920);
  recorder_->TakeBlocks();
  recorder_->TakeEvents();
  // The request in the new format only restarts.
  player_->NeedMorePlayData(1, 16000, 320);
  EXPECT_TRUE(recorder_->TakeBlocks().empty());
  // No state 5: the restart ends playback through onPlayEnd(), which reports nothing. 300 is the
  // duration in ms.
  EXPECT_EQ(Strings({"state 3", "progress 0/300"}), recorder_->TakeEvents());
  player_->NeedMorePlayData(1, 16000, 320);
  auto blocks = recorder_->TakeBlocks();
  ASSERT_EQ(1u, blocks.size());
  // What a player started in that format gives first.
  auto fresh = AudioMusicPlayer::Create(queue_);
  auto fresh_recorder = std::make_shared<Recorder>();
  fresh->setDelegate(fresh_recorder);
  fresh->setUrl(wav_);
  fresh->startPlay(16000, 1);
  fresh->NeedMorePlayData(1, 16000, 320);
  auto expected = fresh_recorder->TakeBlocks();
  ASSERT_EQ(1u, expected.size());
  EXPECT_EQ(expected[0], blocks[0]);
  fresh->stopPlay();
}

TEST_F(AudioMusicPlayerTest, EndOfMusicLoopsOrEnds) {
  const std::vector<uint8_t> ref = Reference(48000, 2);
  Start(wav_, /*loop=*/true);
  player_->NeedMorePlayData(2, 48000, 1920);
  const auto first = recorder_->TakeBlocks().at(0);
  ASSERT_TRUE(std::equal(first.begin(), first.end(), ref.begin()));
  recorder_->TakeEvents();
  PullToEnd(1920);
  ASSERT_GE(seen_.size(), 2u);
  // The request that meets the end also rewinds, so both states arrive within one call.
  EXPECT_EQ(Strings({"state 6", "state 3"}),
            Strings(seen_.end() - 2, seen_.end()));
  recorder_->TakeBlocks();
  player_->NeedMorePlayData(2, 48000, 1920);
  // Equal to the very first block, so the reader was rewound and not merely kept open.
  EXPECT_EQ(first, recorder_->TakeBlocks().at(0));
  EXPECT_FALSE(player_->is_stopped());

  player_->setLoop(false);
  seen_.clear();
  PullToEnd(1920);
  EXPECT_EQ("state 6", seen_.back());
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "state 3"), 0);
  // The end of playback runs on the main queue; no stop is reported.
  EXPECT_FALSE(player_->is_stopped());
  // Runs what is due now: the posted end, and before it the tick that startLoop() queued. That is
  // why progress may appear below and the check is only that no state 5 does.
  queue_->AdvanceMs(0);
  EXPECT_TRUE(player_->is_stopped());
  recorder_->TakeBlocks();
  player_->NeedMorePlayData(2, 48000, 1920);
  EXPECT_TRUE(recorder_->TakeBlocks().empty());
  for (const auto& e : recorder_->TakeEvents())
    EXPECT_NE("state 5", e);
}

TEST_F(AudioMusicPlayerTest, FileWithoutAudioReportsAndPlaysNothing) {
  // Holds a video stream alone, so the open finds no audio track.
  const std::string video = ::test::MakeMusicFile(
      dir_.path(), "video.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5:duration=1", "-c:v",
       "mpeg4"});
  ASSERT_FALSE(video.empty());
  Start(video);
  // The error is the only event: a failed start returns before it reports playing or progress.
  EXPECT_EQ(Strings({"error 285212675 music file open failed"}),
            recorder_->TakeEvents());
  player_->NeedMorePlayData(2, 48000, 1920);
  EXPECT_TRUE(recorder_->TakeBlocks().empty());
  // No location: nothing happens at all.
  auto idle = AudioMusicPlayer::Create(queue_);
  auto idle_recorder = std::make_shared<Recorder>();
  idle->setDelegate(idle_recorder);
  idle->startPlay(48000, 2);
  EXPECT_TRUE(idle_recorder->TakeEvents().empty());
}

TEST_F(AudioMusicPlayerTest, ProgressPauseAndResume) {
  Start(wav_);
  EXPECT_EQ(Strings({"state 3", "progress 0/300"}), recorder_->TakeEvents());
  queue_->AdvanceMs(0);  // the timer fires once at once
  // The ticks fall due at 0 and 1000; the one at 2000 lies just past 1999. Each reports its count
  // in seconds, so the values pass the 300 ms duration.
  queue_->AdvanceMs(1999);
  EXPECT_EQ(Strings({"progress 1000/300", "progress 2000/300"}),
            recorder_->TakeEvents());
  player_->pausePlay();
  player_->NeedMorePlayData(2, 48000, 1920);
  // The tick queued for 2000 comes due here and is refused, since the timer is off.
  queue_->AdvanceMs(5000);
  EXPECT_EQ(Strings({"state 4"}), recorder_->TakeEvents());
  EXPECT_TRUE(recorder_->TakeBlocks().empty());
  player_->resumePlay();
  queue_->AdvanceMs(0);
  // The count goes on from 2, and the restarted timer ticks at once.
  EXPECT_EQ(Strings({"state 3", "progress 3000/300"}), recorder_->TakeEvents());
  player_->NeedMorePlayData(2, 48000, 1920);
  EXPECT_EQ(1u, recorder_->TakeBlocks().size());
  player_->stopPlay();
  // A tick is still queued at this point and must stay silent.
  queue_->AdvanceMs(3000);
  EXPECT_EQ(Strings({"state 5"}), recorder_->TakeEvents());
}

// Interruptions stop and restart only the progress timer.
TEST_F(AudioMusicPlayerTest, InterruptionsTouchOnlyTheProgressTimer) {
  Start(wav_);
  queue_->AdvanceMs(0);
  recorder_->TakeEvents();
  platform::AudioSession::SharedInstance()->PostInterruption(1, 0);
  // Long enough for three ticks, had the timer run.
  queue_->AdvanceMs(3000);
  player_->NeedMorePlayData(2, 48000, 1920);
  EXPECT_EQ(1u, recorder_->TakeBlocks().size());
  EXPECT_TRUE(recorder_->TakeEvents().empty());
  // Becoming active ends the interruption a second later.
  platform::AudioSession::SharedInstance()->PostApplicationDidBecomeActive();
  queue_->AdvanceMs(999);
  EXPECT_TRUE(recorder_->TakeEvents().empty());
  // The delayed call restarts the timer and its tick is due at the same moment, so this one step
  // already runs both.
  queue_->AdvanceMs(1);
  queue_->AdvanceMs(0);
  // One tick was counted before the interruption, so this is 2000: the interrupted time is not
  // added.
  EXPECT_EQ(Strings({"progress 2000/300"}), recorder_->TakeEvents());
  // An interruption that ends restarts the timer at once.
  platform::AudioSession::SharedInstance()->PostInterruption(1, 0);
  // Type 0 is taken as the end. The tick left from before the interruption carries an old
  // generation and adds nothing.
  platform::AudioSession::SharedInstance()->PostInterruption(0, 1);
  queue_->AdvanceMs(0);
  EXPECT_EQ(Strings({"progress 3000/300"}), recorder_->TakeEvents());
}

}  // namespace test_music_player
}  // namespace avcore
