/*
 * Drives the encoder through its public interface with synthetic screen pictures. Tables check the
 * size and orientation arithmetic first, then processSampleBuffer shows the converted picture by
 * itself, and at last whole packets come back through a delegate on the session's output thread.
 * The encoder's starting values come from settings shared by the whole process, so the fixture
 * resets them around each test. The last test needs its steps in their written order, because it
 * checks packets by their index in the run.
 */
#include "api/pusher/screenshare/zeph_ext_h264_encoder.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api/pusher/screenshare/zeph_app_config.h"
#include "gtest/gtest.h"
#include "testing/media_probe.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace tavo::screenshare::test_encoder {

using namespace platform;  // NOLINT: the platform calls read as they do there

// A screen picture: luma rising across the width, chroma constant.
CMSampleBufferRef ScreenSample(size_t w, size_t h, int64_t orientation) {
  CVPixelBufferRef pixels = nullptr;
  EXPECT_EQ(
      kCVReturnSuccess,
      CVPixelBufferCreate(w, h, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                          nullptr, &pixels));
  // Plane 0 holds the luma bytes. Rows are stepped by the buffer's own stride, which can be wider
  // than w.
  uint8_t* y =
      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, 0));
  const size_t ys = CVPixelBufferGetBytesPerRowOfPlane(pixels, 0);
  // Luma runs from 60 at the left to at most 209, since c * 150 / w stays below 150. No picture
  // pixel comes near 0, so the letterbox test can tell picture from bar.
  for (size_t r = 0; r < h; ++r)
    for (size_t c = 0; c < w; ++c)
      y[r * ys + c] = static_cast<uint8_t>(60 + (c * 150) / w);
  uint8_t* uv =
      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, 1));
  const size_t uvs = CVPixelBufferGetBytesPerRowOfPlane(pixels, 1);
  // The row count rounds up, so an odd height still gets its last chroma row. Cb and Cr are both
  // 90, which differs from the neutral 128 expected in the bars.
  for (size_t r = 0; r < (h + 1) / 2; ++r)
    std::memset(uv + r * uvs, 90, uvs);
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReadyWithImageBuffer(pixels, nullptr, &sample);
  // The local reference ends here and the sample carries the picture from now on. The caller owns
  // the returned sample and has to release it.
  CVPixelBufferRelease(pixels);
  CMSetAttachment(sample, kRPVideoSampleOrientationKey, orientation,
                  kCMAttachmentMode_ShouldNotPropagate);
  return sample;
}

// Holds one sample for a scope and releases it at the end. Pass it by reference, since a copy
// would release the same sample twice.
struct Sample {
  Sample(size_t w, size_t h, int64_t o) : s(ScreenSample(w, h, o)) {}
  ~Sample() { CFRelease(s); }
  CMSampleBufferRef s;
};

TEST(ZephExtH264EncoderTest, OutputBox) {
  struct Case {
    int64_t w, h, rw, rh, bs;
    ZephSize box;
  };
  // The tighter side decides the scale: 1280 / 2532 is smaller than 720 / 1170, so the height
  // fills the box and the width follows. 1920 x 1080 shrinks by 2/3 on both sides to multiples of
  // 16, so rounding changes nothing there.
  const Case kCases[] = {
      // 1280 * 1170 / 2532 = 591, rounded up to the block: 592.
      {1170, 2532, 720, 1280, 4, {592, 1280}},
      // Landscape: the request turns to 1280 x 720, then the frame fits.
      {2532, 1170, 720, 1280, 4, {1280, 592}},
      {2532, 1170, 1280, 720, 4, {1280, 592}},
      {1920, 1080, 1280, 720, 16, {1280, 720}},
      {1170, 2532, 0, 1280, 4, {1170, 2532}},  // no request
      {600, 800, 720, 1280, 4, {600, 800}},    // smaller than the request
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.w << "x" << c.h << " " << c.rw << "x" << c.rh);
    EXPECT_EQ(c.box, ZephExtH264Encoder::outputBox(c.w, c.h, c.rw, c.rh, c.bs));
  }
  // Indexed by orientation minus one. 3, 6 and 8 keep their value; the others, among them the
  // mirrored 2, 4, 5 and 7, count as 1.
  const int kPreferred[] = {1, 1, 3, 1, 1, 8, 1, 6};
  for (int o = 1; o <= 8; ++o) {
    EXPECT_EQ(kPreferred[o - 1], ZephExtH264Encoder::preferredOrientation(o));
    // Only the quarter turns 6 and 8 swap width and height; the half turn 3 keeps them.
    EXPECT_EQ(o == 6 || o == 8,
              ZephExtH264Encoder::isEdgeChangedForPreferredOrientation(o));
  }
}

class EncoderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ZephAppConfig::shared().reset();
    // Has to come before init(), which takes the requested size from these settings. The sizes
    // expected below all follow from 720 x 1280.
    ZephAppConfig::shared().setResolution(720, 1280);
    encoder_ = ZephExtH264Encoder::init();
  }
  void TearDown() override { ZephAppConfig::shared().reset(); }

  // Gives the size that would be encoded. A null picture means the captured one is used as it is,
  // so its own size is returned and *converted is false.
  ZephSize Converted(size_t w, size_t h, int64_t o, bool* converted) {
    Sample s(w, h, o);
    CVPixelBufferRef out = encoder_->processSampleBuffer(s.s, nullptr);
    *converted = out != nullptr;
    if (!out)
      return ZephSize{static_cast<int64_t>(w), static_cast<int64_t>(h)};
    ZephSize size{static_cast<int64_t>(CVPixelBufferGetWidth(out)),
                  static_cast<int64_t>(CVPixelBufferGetHeight(out))};
    // processSampleBuffer hands over a retained buffer, so it is released once its size has been
    // read.
    CVPixelBufferRelease(out);
    return size;
  }

  std::shared_ptr<ZephExtH264Encoder> encoder_;
};

TEST_F(EncoderFixture, ConvertsOnlyWhenNeeded) {
  struct Case {
    size_t w, h;
    int64_t orientation;
    bool converted;
    ZephSize size;
  };
  // An unscaled 718 goes down to 179 * 4 = 716, while a scaled 591 goes up to 592, so the two
  // cases round in opposite directions.
  const Case kCases[] = {
      {1170, 2532, 1, true, {592, 1280}},
      {1170, 2532, 6, true, {1280, 592}},  // turned upright, sides swapped
      {1170, 2532, 8, true, {1280, 592}},
      {1170, 2532, 3, true, {592, 1280}},
      {720, 1280, 1, false, {720, 1280}},  // fits and aligned: as it is
      {718, 1280, 1, true, {716, 1280}},   // cut to the block size
      {720, 1280, 3, true, {720, 1280}},   // turned only
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.w << "x" << c.h << " o=" << c.orientation);
    bool converted = false;
    EXPECT_EQ(c.size, Converted(c.w, c.h, c.orientation, &converted));
    EXPECT_EQ(c.converted, converted);
  }
}

// Letterboxed pictures come from a pool: a buffer that held a full picture
// must show black bars, not what it held.
TEST_F(EncoderFixture, LetterboxBarsAreBlackInReusedBuffers) {
  // With this set, the turned picture below keeps the 592 x 1280 box instead of getting 1280 x
  // 592. Both calls then need buffers of one size, which lets the pool reuse the first.
  encoder_->setExpectedForceLancescape(true);
  CVPixelBufferRef full = nullptr;
  {
    Sample s(1170, 2532, 1);  // fills its 592 x 1280 box
    full = encoder_->processSampleBuffer(s.s, nullptr);
  }
  ASSERT_TRUE(full);
  const uint8_t* y0 =
      static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(full, 0));
  EXPECT_GT(y0[0], 40);        // picture, not bar
  // Must happen before the second conversion, or the pool would have no free buffer to hand out
  // again. After this the pointer is only compared, not read.
  CVPixelBufferRelease(full);  // back to the pool

  Sample turned(1170, 2532, 6);  // 1280 x 592 upright, same 592 x 1280 box
  CVPixelBufferRef boxed = encoder_->processSampleBuffer(turned.s, nullptr);
  ASSERT_TRUE(boxed);
  // Without this check the bars could be black merely because the memory was new.
  EXPECT_EQ(full, boxed);  // the same pooled buffer
  ASSERT_EQ(592u, CVPixelBufferGetWidth(boxed));
  ASSERT_EQ(1280u, CVPixelBufferGetHeight(boxed));
  const uint8_t* y =
      static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(boxed, 0));
  const uint8_t* uv =
      static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(boxed, 1));
  const size_t ys = CVPixelBufferGetBytesPerRowOfPlane(boxed, 0);
  const size_t uvs = CVPixelBufferGetBytesPerRowOfPlane(boxed, 1);
  // The picture is 592 x 272 in the middle; rows 0-499 and 780-1279 are bar.
  for (size_t r :
       {size_t{0}, size_t{300}, size_t{499}, size_t{800}, size_t{1279}}) {
    // The height is 592 * 592 / 1280 = 273, cut to 272, which leaves (1280 - 272) / 2 = 504 rows
    // above and below. Rows 499 and 800 therefore lie inside the bars, clear of the picture's
    // edges.
    SCOPED_TRACE(r);
    for (size_t c = 0; c < 592; c += 37)
      ASSERT_EQ(0, y[r * ys + c]);
    // Chroma has half the rows, hence r / 2. The odd step of 37 lands on even and odd bytes in
    // turn, so both Cb and Cr are checked for the neutral 128.
    for (size_t c = 0; c < 592; c += 37)
      ASSERT_EQ(128, uv[(r / 2) * uvs + c]);
  }
  EXPECT_GT(y[640 * ys + 296], 40);
  // libyuv's chroma scaling rounds down by one per pass.
  EXPECT_NEAR(90, uv[320 * uvs + 296], 3);
  CVPixelBufferRelease(boxed);
}

// Gathers packets on the output thread while the test thread waits for them; mutex_ guards the
// vector between the two.
class PacketCollector : public ZephExtH264EncoderDelegate {
 public:
  void encoderDidEncodeFrame(ZephExtH264Encoder*,
                             std::shared_ptr<ZephBroadcastPacket> p) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(std::move(p));
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers packets that arrived before the wait began. After 20 seconds
    // without enough packets the result is false, so a stalled encoder fails the test instead of
    // hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return packets_.size() >= n; });
  }
  std::vector<std::shared_ptr<ZephBroadcastPacket>> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the test can walk it without the lock.
    return packets_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<ZephBroadcastPacket>> packets_;
};

bool IsKey(const ZephBroadcastPacket& p) {
  const auto& d = *p.data();
  // Four start-code bytes come first, so d[4] is the first NAL unit's header and its low five bits
  // are the type: 0x67 & 0x1F = 7. The size check keeps the index in range.
  return d.size() > 4 && (d[4] & 0x1F) == 7;  // starts with the SPS
}

TEST_F(EncoderFixture, SessionsKeyFramesAndRates) {
  // The encoder keeps only a weak pointer, so this local one keeps the collector alive.
  auto collector = std::make_shared<PacketCollector>();
  encoder_->setDelegate(collector);
  Sample portrait(1170, 2532, 1), turned(1170, 2532, 6);
  size_t n = 0;
  auto encode = [&](const Sample& s, int frames) {
    for (int i = 0; i < frames; ++i)
      encoder_->encodeSampleBuffer(s.s);
    n += frames;
    // n is the running total, so each step's packets have arrived before the next step changes
    // anything. A failed ASSERT leaves only this lambda, not the test.
    ASSERT_TRUE(collector->WaitFor(n));
  };
  encode(portrait, 3);
  EXPECT_EQ((ZephSize{592, 1280}), encoder_->sessionSize());
  // Same values: nothing changes; a new bitrate keeps the key-frame rule.
  encoder_->setBitrate(2560000, 5);
  // A new rate must neither open a session nor force a key frame: the session count stays 1 and
  // packets 3 and 4 are ordinary frames.
  encoder_->setBitrate(1000000, 5);
  EXPECT_EQ(1000000, encoder_->bitrate());
  encode(portrait, 2);
  // Five packets came before, so the requested key frame is index 5. Index 6 must be ordinary
  // again, as one frame uses up the request.
  encoder_->requireKeyframe();
  encode(portrait, 2);
  EXPECT_EQ(1, encoder_->sessionCount());
  encode(turned, 2);
  EXPECT_EQ((ZephSize{1280, 592}), encoder_->sessionSize());
  EXPECT_EQ(2, encoder_->sessionCount());

  const auto packets = collector->packets();
  ASSERT_EQ(9u, packets.size());
  std::vector<bool> keys;
  for (const auto& p : packets)
    keys.push_back(IsKey(*p));
  // First frame, the requested one, the first of the new session: no more.
  EXPECT_EQ((std::vector<bool>{true, false, false, false, false, true, false,
                               true, false}),
            keys);
  // Indexes 0 to 6 belong to the first session, 7 and 8 to the second, and the header's size
  // changes with the session.
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const zeph_broadcast_packet_t& h = packets[i]->header();
    EXPECT_EQ(i < 7 ? 592u : 1280u, h.width);
    EXPECT_EQ(i < 7 ? 1280u : 592u, h.height);
    EXPECT_EQ(11, h.format);
    EXPECT_EQ(1, h.videoEncoding);
    // The same sample is encoded several times, yet the times must keep rising, also across the
    // change of session.
    if (i > 0)
      EXPECT_GT(uint64_t{h.pts}, uint64_t{packets[i - 1]->header().pts});
  }

  // The stream decodes at the box size.
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  test::ScopedTempDir dir;
  std::string annexb;
  // Only the first session's packets go in, so the file has a single picture size. Each packet
  // brings its own start codes and can simply be joined to the one before.
  for (size_t i = 0; i < 7; ++i)
    annexb.append(packets[i]->data()->begin(), packets[i]->data()->end());
  const std::string file = dir.path() + "/share.h264";
  ASSERT_TRUE(test::WriteStringToFile(file, annexb));
  const auto streams = test::ProbeStreams(file);
  const test::MediaStream* video = test::FindStream(streams, "video");
  ASSERT_TRUE(video);
  EXPECT_EQ("h264", video->codec);
  EXPECT_EQ(592, video->width);
  EXPECT_EQ(1280, video->height);

  // Nothing reaches the delegate after stop.
  encoder_->stop();
  EXPECT_FALSE(encoder_->isRunning());
  // A frame after stop must be ignored and a second stop must do no harm. The count can be checked
  // at once, since no delegate call runs after stop returns.
  encoder_->encodeSampleBuffer(portrait.s);
  encoder_->stop();
  EXPECT_EQ(9u, collector->packets().size());
}

}  // namespace tavo::screenshare::test_encoder
