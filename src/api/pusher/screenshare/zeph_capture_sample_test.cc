/*
 * Checks that samples made by the factories can be read back through the packet code, and that bad
 * arguments give null. The first test follows one picture and one sound from factory to packet
 * header and data; the second probes the limits of both factories.
 */
#include "api/pusher/screenshare/zeph_capture_sample.h"

#include <cstring>
#include <vector>

#include "api/pusher/screenshare/zeph_broadcast_packet.h"
#include "gtest/gtest.h"

namespace tavo::screenshare::test_capture_sample {

// What a program playing the extension makes is what the bridge's packets
// read: the picture's size, pixels and orientation, the sound's figures.
TEST(ZephCaptureSampleTest, PicturesAndSoundReadAsCaptured) {
  auto screen = ZephCaptureSample::screen(64, 48, 6);
  ASSERT_NE(nullptr, screen);
  ASSERT_NE(nullptr, screen->plane(0));
  ASSERT_NE(nullptr, screen->plane(1));
  EXPECT_EQ(nullptr, screen->plane(2));
  ASSERT_GE(screen->bytesPerRow(0), 64u);
  // Rows are filled one at a time because the pitch may exceed 64; only the 64 picture bytes of
  // each row are written.
  for (int r = 0; r < 48; ++r)
    std::memset(screen->plane(0) + r * screen->bytesPerRow(0), 200, 64);
  auto packet = ZephBroadcastPacket::packetWithSampleBuffer(screen->sample());
  ASSERT_NE(nullptr, packet);
  EXPECT_EQ(64u, packet->header().width);
  EXPECT_EQ(48u, packet->header().height);
  // Orientation 6 given to the factory comes back as 270 in the header.
  EXPECT_EQ(270u, packet->header().rotation);
  ASSERT_NE(nullptr, packet->data());
  EXPECT_EQ(200, (*packet->data())[0]);

  const std::vector<int16_t> pcm = {1, -2, 3, -4, 5, -6};
  auto sound = ZephCaptureSample::pcm(44100, 2, pcm.data(), 3);
  ASSERT_NE(nullptr, sound);
  EXPECT_EQ(nullptr, sound->plane(0));
  EXPECT_EQ(0u, sound->bytesPerRow(0));
  auto audio =
      ZephBroadcastPacket::audioPacketWithSampleBuffer(sound->sample(), 2);
  ASSERT_NE(nullptr, audio);
  EXPECT_EQ(44100, audio->header().sampleRate);
  EXPECT_EQ(2, audio->header().channels);
  ASSERT_NE(nullptr, audio->data());
  // Six samples of two bytes each: 12 bytes for 3 stereo frames.
  EXPECT_EQ(pcm.size() * 2, audio->data()->size());
}

TEST(ZephCaptureSampleTest, RefusesWhatNoCaptureHands) {
  EXPECT_EQ(nullptr, ZephCaptureSample::screen(0, 48, 1));
  // 16385 is one past the largest side; the orientations 0 and 9 below sit just outside their
  // range.
  EXPECT_EQ(nullptr, ZephCaptureSample::screen(64, 16385, 1));
  EXPECT_EQ(nullptr, ZephCaptureSample::screen(64, 48, 0));
  EXPECT_EQ(nullptr, ZephCaptureSample::screen(64, 48, 9));
  // Each call below breaks a single rule and keeps the other arguments valid, so a failure points
  // at one check.
  const int16_t pcm[4] = {};
  EXPECT_EQ(nullptr, ZephCaptureSample::pcm(48000, 1, nullptr, 4));
  EXPECT_EQ(nullptr, ZephCaptureSample::pcm(48000, 1, pcm, 0));
  EXPECT_EQ(nullptr, ZephCaptureSample::pcm(48000, 0, pcm, 4));
  EXPECT_EQ(nullptr, ZephCaptureSample::pcm(48000, 9, pcm, 4));
  EXPECT_EQ(nullptr, ZephCaptureSample::pcm(0, 1, pcm, 4));
  EXPECT_EQ(nullptr, ZephCaptureSample::pcm(192001, 1, pcm, 4));
}

}  // namespace tavo::screenshare::test_capture_sample
