#include "rqse/testing/video_receive_replay.h"

#include <cstdlib>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace webrtc_qos {
namespace testing {
namespace test_video_replay {

// 640x360 at 20 fps, 3 s of ffmpeg's testsrc2 by x264 at 800 kbit/s:
// through our packetizer, the simulated link and the receive core, decoded
// by libavcodec. TAVO_VIDEO_REPLAY_FRAMES lengthens the lossy run (by hand
// or from a soak).
TEST(VideoReceiveReplayTest, CleanLinkDeliversTheStreamUnchanged) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  VideoReplayConfig config;
  const VideoReplayReport r = RunVideoReceiveReplay(config);
  RecordProperty("report", r.Summary());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.frames_sent, config.frames) << r.Summary();
  // The rate control meets the target on this source (noise would not).
  EXPECT_NEAR(r.stream_kbps, config.bitrate_kbps, config.bitrate_kbps / 10)
      << r.Summary();
  EXPECT_EQ(r.handed_out, r.frames_sent) << r.Summary();
  EXPECT_EQ(r.decoded_ok, r.frames_sent) << r.Summary();
  EXPECT_TRUE(r.access_units_match) << r.Summary();
  EXPECT_TRUE(r.md5s_match) << r.Summary();
  EXPECT_EQ(r.key_frame_requests, 0) << r.Summary();
  EXPECT_EQ(r.freezes_over_300, 0) << r.Summary();
}

TEST(VideoReceiveReplayTest, FivePercentLossWithNackDecodesAlmostAll) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  VideoReplayConfig config;
  if (const char* frames = std::getenv("TAVO_VIDEO_REPLAY_FRAMES"))
    config.frames = std::atoi(frames);
  config.loss = 0.05;
  config.burst = 0.2;
  config.jitter_ms = 20;
  config.reorder = 0.02;
  config.duplicate = 0.01;
  const VideoReplayReport r = RunVideoReceiveReplay(config);
  RecordProperty("report", r.Summary());
  ASSERT_EQ(r.error, "");
  EXPECT_GE(r.decoded_ok * 100, r.frames_sent * 99) << r.Summary();
  EXPECT_EQ(r.decode_errors, 0) << r.Summary();
  EXPECT_EQ(r.key_frame_requests_after_first_key, 0) << r.Summary();
  EXPECT_GT(r.retransmissions, 0) << r.Summary();
}

TEST(VideoReceiveReplayTest, WithoutPictureIdsEveryFrameOfTheGopComesOut) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  VideoReplayConfig config;
  config.picture_ids = false;  // two groups of pictures
  const VideoReplayReport r = RunVideoReceiveReplay(config);
  RecordProperty("report", r.Summary());
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.handed_out, r.frames_sent) << r.Summary();
  EXPECT_TRUE(r.md5s_match) << r.Summary();
}

// RTP as `ffmpeg -f rtp` makes it (no picture ids, its own STAP-A/FU-A
// split, a timestamp from a random start, sequence numbers that wrap
// through 0 within the first group of pictures) drives the
// reference finder's generic path. Captured once from ffmpeg over UDP,
// then replayed clean and over a link that loses, reorders and duplicates
// packets (NACK repairs the losses): every frame comes out once and
// decodes exactly as the elementary stream does.
TEST(FfmpegRtpReplayTest, GenericPathAssemblesFfmpegsPackets) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  VideoReplayConfig base;
  base.frames = 40;  // a key frame, then one at frame 20
  base.keyint = 20;
  ReplaySource source;
  ASSERT_EQ(MakeReplayStream(base, &source.annexb), "");
  ASSERT_EQ(CaptureFfmpegRtp(source.annexb, base.fps, &source.rtp), "");
  ASSERT_GT(source.rtp.size(), 36u);
  EXPECT_EQ(0, (source.rtp[36][2] << 8) | source.rtp[36][3]);

  struct LinkCase {
    const char* name;
    double loss;
    double reorder;
    double duplicate;
    int jitter_ms;
  };
  const LinkCase kCases[] = {
      {"clean", 0, 0, 0, 0},
      {"lossy", 0.05, 0.05, 0.02, 20},
  };
  for (const LinkCase& c : kCases) {
    SCOPED_TRACE(c.name);
    VideoReplayConfig config = base;
    config.picture_ids = false;
    config.loss = c.loss;
    config.reorder = c.reorder;
    config.duplicate = c.duplicate;
    config.jitter_ms = c.jitter_ms;
    config.seed = 7;
    const VideoReplayReport r = RunVideoReceiveReplay(config, source);
    RecordProperty(std::string("report_") + c.name, r.Summary());
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.frames_sent, base.frames) << r.Summary();
    EXPECT_EQ(r.handed_out, r.frames_sent) << r.Summary();
    EXPECT_EQ(r.decode_errors, 0) << r.Summary();
    EXPECT_TRUE(r.access_units_match) << r.Summary();
    EXPECT_TRUE(r.md5s_match) << r.Summary();
    if (c.loss > 0) {
      EXPECT_GT(r.retransmissions, 0) << r.Summary();
    }
  }
}

}  // namespace test_video_replay
}  // namespace testing
}  // namespace webrtc_qos
