/*
 * Feeds frames, files and key changes into the input and checks what comes out at the entry
 * points, where a recorder stands in for the engine. Most tests call the input directly, so
 * results are there as soon as the call returns. The last test writes through a second handle on
 * the same application group, as the extension would, and has to wait because the callbacks may
 * come on other threads. Expected pixels come from libyuv called directly on the same frame, and
 * refused frames are checked through the drop counter together with the warning log. The size
 * check leaves its result in the shared configuration, which makes the order of frames and starts
 * matter.
 */
#include "api/rtc/tavo_rtc_external_input.h"

#include <libyuv.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/screenshare/zeph_frame_file.h"
#include "api/pusher/screenshare/zeph_notification_helper.h"
#include "api/pusher/tavo_live_push_config.h"
#include "api/rtc/tavo_rtc_external_input_testing.h"
#include "api/rtc/testing/rtc_test_fixture.h"
#include "base/rtc_base/logging.h"
#include "gtest/gtest.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/notify_bus.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/pixel_buffer.h"
#include "testing/temp_dir.h"

namespace tavo::extinput_test {

// One recorded video call. The pixels are copied, so a test can compare them after the call
// without relying on the caller's buffer.
struct VideoCall {
  std::vector<uint8_t> data;
  int width, height, size;
  uint64_t pts;
  int rotation;
};
struct AudioCall {
  std::vector<uint8_t> data;
  int size, rate, channels;
};

// Sees the entry points; waits (bounded) for calls from other threads.
class EntryRecorder : public TavoRTCExternalFrameObserver {
 public:
  // Installing returns the observer that was there before. The destructor puts it back, so nested
  // recorders must end in reverse order.
  EntryRecorder() {
    previous_ = TavoRTCSetExternalFrameObserverForTesting(this);
  }
  ~EntryRecorder() override {
    TavoRTCSetExternalFrameObserverForTesting(previous_);
  }
  void OnVideoData(const uint8_t* data,
                   int width,
                   int height,
                   int size,
                   uint64_t pts,
                   int rotation) override {
    std::lock_guard<std::mutex> hold(mutex_);
    video.push_back({std::vector<uint8_t>(data, data + size), width, height,
                     size, pts, rotation});
    changed_.notify_all();
  }
  void OnPCMData(const uint8_t* data,
                 int size,
                 int rate,
                 int channels,
                 uint64_t) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // With no audio file the entry point gets a null pointer. It is recorded as empty data, while
    // size, rate and channels are kept exactly as passed.
    audio.push_back({data ? std::vector<uint8_t>(data, data + size)
                          : std::vector<uint8_t>(),
                     size, rate, channels});
    changed_.notify_all();
  }
  // The counts are totals held in the lists, not new arrivals: WaitFor(1, 1) after WaitFor(1, 0)
  // waits for just one audio call more. Returns false when 20 seconds pass first.
  bool WaitFor(size_t videos, size_t audios) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return video.size() >= videos && audio.size() >= audios;
    });
  }
  // Read without the lock by the tests, so only after WaitFor has returned or when the input was
  // called on the test's own thread.
  std::vector<VideoCall> video;
  std::vector<AudioCall> audio;

 private:
  TavoRTCExternalFrameObserver* previous_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Counts the log lines of refused frames, so a test can tell that each drop was also reported.
// Registered from construction to destruction; the body of the destructor unregisters it while the
// mutex and the list still exist.
class WarningSink : public ::rtc::LogSink {
 public:
  // The push side's lines go out on channel 2.
  WarningSink() : ::rtc::LogSink(2) {
    ::rtc::LogMessage::AddLogToStream(this, ::rtc::LS_WARNING);
  }
  ~WarningSink() override { ::rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& m) override {
    std::lock_guard<std::mutex> hold(mutex);
    // Other warnings may arrive on the same channel; keeping just this text leaves the counts
    // exact.
    if (m.find("frame dropped") != std::string::npos)
      lines.push_back(m);
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex);
    return lines.size();
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// An NV12 frame of w × h with padded strides; luma and chroma from a seed.
ZephFrame Nv12Frame(int w, int h, int ys, int uvs, int seed = 0) {
  // Rows are counted with their stride, and an odd height still gets its last chroma row. For 240
  // × 308 with strides 256 and 248 that is 308 · 256 + 154 · 248 = 117040 bytes.
  std::vector<uint8_t> data(static_cast<size_t>(h) * ys +
                            static_cast<size_t>((h + 1) / 2) * uvs);
  // i * 7 alone repeats every 256 bytes, which would make all rows of a 256-byte stride equal. The
  // i >> 9 term shifts the pattern every 512 bytes, so a mixed-up row shows.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 7 + seed * 13 + (i >> 9));
  return ZephFrame{{"width", int64_t{w}},
                   {"height", int64_t{h}},
                   {"yStride", int64_t{ys}},
                   {"uvStride", int64_t{uvs}},
                   {"data", std::move(data)}};
}

// libyuv called directly on the same frame.
std::vector<uint8_t> DirectI420(const ZephFrame& f) {
  // For well-formed frames only: at() throws on a missing key and std::get on a value of another
  // type.
  const int w = static_cast<int>(std::get<int64_t>(f.at("width")));
  const int h = static_cast<int>(std::get<int64_t>(f.at("height")));
  const int ys = static_cast<int>(std::get<int64_t>(f.at("yStride")));
  const int uvs = static_cast<int>(std::get<int64_t>(f.at("uvStride")));
  const auto& d = std::get<std::vector<uint8_t>>(f.at("data"));
  // Chroma rounds up, so an odd edge keeps its sample: width 1125 gives 563, height 37 gives 19.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h + 2 * cw * ch);
  uint8_t* u = out.data() + static_cast<size_t>(w) * h;
  // The source chroma starts after h rows of the luma stride, padding included, while the output
  // planes are packed with no padding.
  libyuv::NV12ToI420(d.data(), ys, d.data() + static_cast<size_t>(h) * ys, uvs,
                     out.data(), w, u, cw, u + cw * ch, cw, w, h);
  return out;
}

// Gives each test a temporary group root and an input whose push state is the flag pushing_, true
// at the start. Requests to stop the push are counted in stops_ and do not change that flag.
class ExternalInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any group is opened, so that the groups' files land in the temporary folder.
    ZephAppGroup::setRoot(dir_.path());
    config_ = TavoLivePushConfig::init();
    input_ = TavoRTCExternalInput::init(config_);
    input_->setPushControl([this] { return pushing_.load(); },
                           [this] { ++stops_; });
  }
  void TearDown() override {
    // The push control captures this and uses pushing_ and stops_. Those members are declared
    // after input_ and would be destroyed before it, so the input is let go here first.
    input_.reset();
    ZephAppGroup::setRoot("");
  }
  test::ScopedTempDir dir_;
  std::shared_ptr<TavoLivePushConfig> config_;
  std::shared_ptr<TavoRTCExternalInput> input_;
  std::atomic<bool> pushing_{true};
  std::atomic<int> stops_{0};
};

TEST_F(ExternalInputTest, SampleBufferSizesAndTightCopies) {
  using namespace platform;
  EXPECT_EQ(0, TavoRTCExternalInput::getVideoSampleBufferSize(nullptr));
  std::vector<uint8_t> sink(16);
  EXPECT_EQ(
      -1, TavoRTCExternalInput::convertVideoSampleBuffer(nullptr, sink.data()));
  // planes is 0 for the packed format, which is read through the buffer's single base address and
  // not plane by plane.
  const struct {
    OSType format;
    size_t width, height;
    size_t planes;
  } kCases[] = {{kCVPixelFormatType_420YpCbCr8Planar, 100, 30, 3},
                {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 100, 30, 2},
                {kCVPixelFormatType_32BGRA, 36, 10, 0}};
  for (const auto& c : kCases) {
    CVPixelBufferAttributes attributes;
    attributes.bytes_per_row_alignment = 64;  // rows padded past the width
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreate(c.width, c.height, c.format,
                                                    &attributes, &pb));
    CMSampleBufferRef sample = nullptr;
    ASSERT_EQ(0,
              CMSampleBufferCreateReadyWithImageBuffer(pb, nullptr, &sample));
    EXPECT_EQ(-1,
              TavoRTCExternalInput::convertVideoSampleBuffer(sample, nullptr));
    size_t expected = 0;
    std::vector<uint8_t> tight;
    // The base addresses may be used only between lock and unlock. The lock is given back before
    // the conversion runs, so the lock count checked at the end shows whether the conversion
    // balanced its own.
    CVPixelBufferLockBaseAddress(pb, 0);
    if (c.planes == 0) {
      // For the packed format the expected copy is the whole buffer, row padding included, so size
      // and copy have the same length here.
      expected = CVPixelBufferGetBytesPerRow(pb) * c.height;
      auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pb));
      for (size_t i = 0; i < expected; ++i)
        base[i] = static_cast<uint8_t>(i * 3);
      tight.assign(base, base + expected);
    } else {
      for (size_t p = 0; p < c.planes; ++p) {
        const size_t bpr = CVPixelBufferGetBytesPerRowOfPlane(pb, p);
        const size_t rows = CVPixelBufferGetHeightOfPlane(pb, p);
        // The plane width counts samples, and the second plane of the two-plane format stores two
        // bytes for each: 50 samples make a 100-byte row.
        const size_t row = CVPixelBufferGetWidthOfPlane(pb, p) *
                           (c.planes == 2 && p == 1 ? 2 : 1);
        // The reported size counts full strides, while the copy leaves the padding out. It is
        // therefore an upper bound for the copy, not its length.
        expected += bpr * rows;
        auto* base =
            static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, p));
        for (size_t r = 0; r < rows; ++r) {
          // Padding gets its own value, so a copy that walks over it no longer matches the tight
          // rows.
          for (size_t x = 0; x < bpr; ++x)
            base[r * bpr + x] = x < row ? static_cast<uint8_t>(r * 5 + x + p)
                                        : 0xEE;  // padding
          tight.insert(tight.end(), base + r * bpr, base + r * bpr + row);
        }
      }
    }
    CVPixelBufferUnlockBaseAddress(pb, 0);
    const int size = TavoRTCExternalInput::getVideoSampleBufferSize(sample);
    EXPECT_EQ(static_cast<int>(expected), size) << c.format;
    // Exactly the tight size for planar buffers: a copy past it trips ASan.
    std::vector<uint8_t> out(tight.size());
    ASSERT_EQ(
        0, TavoRTCExternalInput::convertVideoSampleBuffer(sample, out.data()));
    EXPECT_EQ(tight, out) << c.format;
    EXPECT_LE(out.size(), static_cast<size_t>(size));
    EXPECT_EQ(0, CVPixelBufferGetLockCount(pb));
    CFRelease(sample);
    CVPixelBufferRelease(pb);
  }
}

TEST_F(ExternalInputTest, DeviceModelMajor) {
  // The major number is the digits between "iPhone" and the comma. No digits, a space among them,
  // another prefix or a value above the largest int (2147483647) gives no number and not a clipped
  // one.
  const struct {
    const char* model;
    std::optional<int> major;
  } kCases[] = {{"iPhone10,3", 10},
                {"iPhone12,1", 12},
                {"iPad8,11", std::nullopt},  // 8 characters: not longer
                {"x86_64", std::nullopt},
                {"iPhoneXS_Max", std::nullopt},
                {"Standard PC (Q35 + ICH9, 2009)", std::nullopt},
                {"iPhone99999999999,1", std::nullopt},
                {"iPhone2147483647,1", 2147483647},
                {"iPhone2147483648,1", std::nullopt},
                {"iPhone,12345", std::nullopt},
                {"iPhone1 2,3", std::nullopt}};
  for (const auto& c : kCases)
    EXPECT_EQ(c.major, TavoDeviceModelMajor(c.model)) << c.model;
}

TEST_F(ExternalInputTest, ScreenSizeCheck) {
  // ew and eh count only when external is true. The expected heights follow from scaling to the
  // target width and going to the next multiple of 16 strictly above: 2532 · 720 / 1170 ≈ 1558.2
  // gives 1568, and 1264 at width 720 gives 1280. At resolution 6 model 10 gets the 720-wide size,
  // while model 12 and a model without a number get the 1088-wide one.
  const struct {
    int resolution;
    const char* model;
    int w, h;
    bool external;
    int ew, eh;
  } kCases[] = {
      {5, "iPhone12,1", 1170, 2532, true, 720, 1568},
      {6, "iPhone10,3", 1170, 2532, true, 720, 1568},
      {6, "iPhone12,1", 1170, 2532, true, 1088, 2368},
      {6, "x86_64", 1170, 2532, true, 1088, 2368},
      // 720 × 1280 screens give C = 1296 ≠ 1280, so even they switch; a
      // size whose C lands on the table's long side keeps the configuration.
      {5, "iPhone12,1", 720, 1264, false, 0, 0},
      {1, "iPhone12,1", 1125, 2436, true, 240, 528},
  };
  for (const auto& c : kCases) {
    // A fresh configuration and input for each row, because the check writes its result into the
    // configuration and marks itself as done.
    auto config = TavoLivePushConfig::init();
    config->setResolution(c.resolution);
    auto input = TavoRTCExternalInput::init(config);
    input->setDeviceModelForTesting(std::string(c.model));
    input->checkScreenSize(c.w, c.h);
    EXPECT_TRUE(input->isCheckSizeForScreen());
    EXPECT_EQ(c.external, config->enableExternSampleBufferSize)
        << c.resolution << " " << c.model;
    if (c.external) {
      // The explicit double() is needed: braces do not allow an int variable to narrow to a double
      // member.
      EXPECT_EQ((TavoSize{double(c.ew), double(c.eh)}),
                config->sampleBufferSize)
          << c.resolution << " " << c.model;
    }
  }
  // Width 0 never reaches the division.
  auto config = TavoLivePushConfig::init();
  auto input = TavoRTCExternalInput::init(config);
  input->checkScreenSize(0, 100);
  EXPECT_FALSE(config->enableExternSampleBufferSize);
}

TEST_F(ExternalInputTest, ConversionRotationAndScaling) {
  EntryRecorder rec;
  input_->setDeviceModelForTesting(std::string("iPhone12,1"));
  // Orientations 0 and 3 both leave the frame unrotated; 1 and 2 turn it in opposite directions.
  const struct {
    int orientation;
    int rotation;
  } kRotations[] = {{0, 0}, {1, -90}, {2, 90}, {3, 0}};
  // A frame whose C equals the table's long side is passed through as it
  // is: 240 × 308 at resolution 1.
  config_->setResolution(1);
  for (const auto& r : kRotations) {
    config_->orientation = r.orientation;
    // Both strides are wider than the 240-byte rows, so the comparison also covers skipping
    // padding in the source: the output is 240 · 308 · 3 / 2 = 110880 bytes.
    const ZephFrame f = Nv12Frame(240, 308, 256, 248, r.orientation);
    input_->observeValueForKeyPath("VideoFrame", f);
    ASSERT_EQ(1u, rec.video.size());
    EXPECT_EQ(r.rotation, rec.video[0].rotation);
    EXPECT_EQ(240, rec.video[0].width);
    EXPECT_EQ(308, rec.video[0].height);
    EXPECT_EQ(240 * 308 * 3 / 2, rec.video[0].size);
    EXPECT_TRUE(DirectI420(f) == rec.video[0].data) << "byte-equal to libyuv";
    // Cleared so that index 0 is the next orientation's frame.
    rec.video.clear();
  }
  EXPECT_FALSE(config_->enableExternSampleBufferSize);

  // A phone-sized screen switches once to 720 × 1568 and is scaled there,
  // as libyuv's unfiltered scale gives.
  config_->orientation = 0;
  config_->setResolution(5);
  // The frames above have used up the size check. Starting a capture lets it run once more, now
  // with resolution 5.
  ASSERT_EQ(0, input_->startScreenCapture(std::string("group.size")));
  const ZephFrame big = Nv12Frame(1170, 2532, 1170, 1170);
  input_->observeValueForKeyPath("VideoFrame", big);
  ASSERT_EQ(1u, rec.video.size());
  EXPECT_EQ((TavoSize{720, 1568}), config_->sampleBufferSize);
  EXPECT_EQ(720, rec.video[0].width);
  EXPECT_EQ(1568, rec.video[0].height);
  const std::vector<uint8_t> src = DirectI420(big);
  std::vector<uint8_t> scaled(720 * 1568 * 3 / 2);
  // Chroma planes are half size in both directions: 585 × 1266 in the source and 360 × 784 in the
  // result. V follows U directly in each buffer.
  const uint8_t* su = src.data() + 1170 * 2532;
  uint8_t* du = scaled.data() + 720 * 1568;
  libyuv::I420Scale(src.data(), 1170, su, 585, su + 585 * 1266, 585, 1170, 2532,
                    scaled.data(), 720, du, 360, du + 360 * 784, 360, 720, 1568,
                    libyuv::kFilterNone);
  EXPECT_TRUE(scaled == rec.video[0].data);

  // An external size the application set out of range is refused, not
  // converted to int.
  for (const TavoSize& bad :
       {TavoSize{1e12, 1568}, TavoSize{720, 0}, TavoSize{std::nan(""), 1568}}) {
    // The 64 × 48 frame itself is sound, so each drop comes from the target size alone. The good
    // size is put back because the checks below still expect 720 × 1568.
    const TavoSize kept = config_->sampleBufferSize;
    config_->sampleBufferSize = bad;
    const int dropped = input_->droppedFrames();
    input_->observeValueForKeyPath("VideoFrame", Nv12Frame(64, 48, 64, 64));
    EXPECT_EQ(dropped + 1, input_->droppedFrames());
    config_->sampleBufferSize = kept;
  }
  ASSERT_EQ(1u, rec.video.size());

  // The check ran once for this start: a later size does not move it.
  input_->observeValueForKeyPath("VideoFrame", Nv12Frame(600, 800, 600, 600));
  EXPECT_EQ((TavoSize{720, 1568}), config_->sampleBufferSize);
  ASSERT_EQ(2u, rec.video.size());
  EXPECT_EQ(720, rec.video[1].width);
}

TEST_F(ExternalInputTest, MalformedFramesAreDroppedAndCounted) {
  EntryRecorder rec;
  WarningSink warnings;
  // Takes the frame by value and changes one key, or removes it when v is nullopt. Each bad frame
  // then differs from the good one in a single respect.
  auto with = [](ZephFrame f, const char* key,
                 std::optional<ZephFrameValue> v) {
    if (v)
      f[key] = *v;
    else
      f.erase(key);
    return f;
  };
  const ZephFrame good = Nv12Frame(64, 48, 64, 64);
  // The limits for 64 × 48 are a luma stride of 64, a chroma stride of 64 and 48 · 64 + 24 · 64 =
  // 4608 data bytes; the last entry is one byte short. 1 << 40 does not fit an int, so it must be
  // refused before any narrowing.
  const std::vector<ZephFrame> kBad = {
      with(good, "width", std::nullopt),
      with(good, "yStride", std::nullopt),
      with(good, "data", std::nullopt),
      with(good, "height", std::vector<uint8_t>{1}),
      with(good, "data", int64_t{5}),
      with(good, "width", int64_t{0}),
      with(good, "height", int64_t{-2}),
      with(good, "width", int64_t{1} << 40),
      with(good, "yStride", int64_t{63}),
      with(good, "uvStride", int64_t{62}),
      Nv12Frame(63, 48, 64, 63),  // odd width: chroma row 64 > stride 63
      with(good, "data", std::vector<uint8_t>(64 * 48 + 24 * 64 - 1)),
  };
  for (size_t i = 0; i < kBad.size(); ++i) {
    input_->observeValueForKeyPath("VideoFrame", kBad[i]);
    EXPECT_EQ(static_cast<int>(i + 1), input_->droppedFrames()) << i;
  }
  // A key that holds nothing readable counts as a dropped frame too, hence the + 1 in the totals
  // below.
  input_->observeValueForKeyPath("VideoFrame", std::nullopt);
  EXPECT_EQ(static_cast<int>(kBad.size() + 1), input_->droppedFrames());
  EXPECT_TRUE(rec.video.empty());
  EXPECT_EQ(kBad.size() + 1, warnings.Count());
  EXPECT_FALSE(input_->isCheckSizeForScreen()) << "no size check for those";

  // Odd sizes are kept, with whole chroma samples (a 1125-wide screen):
  // the conversion fills exactly the rounded-up buffer, and the frame goes
  // on through the size check and the scaling.
  const ZephFrame odd = Nv12Frame(1125, 37, 1125, 1126);
  std::string why;
  const auto checked = TavoCheckScreenFrame(odd, &why);
  ASSERT_TRUE(checked) << why;
  // 1125 · 37 luma bytes plus twice 563 · 19 chroma bytes make 63019. Halving without rounding up
  // would leave the buffer too small for the conversion.
  std::vector<uint8_t> i420(TavoI420Size(1125, 37));
  ASSERT_EQ(0, TavoScreenFrameToI420(*checked, i420.data()));
  EXPECT_TRUE(DirectI420(odd) == i420);
  input_->observeValueForKeyPath("VideoFrame", odd);
  EXPECT_EQ(static_cast<int>(kBad.size() + 1), input_->droppedFrames());
  EXPECT_EQ(1u, rec.video.size());
  EXPECT_EQ(TavoI420Size(64, 48), 64u * 48 * 3 / 2);
  EXPECT_EQ(TavoI420Size(1125, 37), 1125u * 37 + 2u * 563 * 19);
}

TEST_F(ExternalInputTest, MalformedAudioIsDroppedAndCounted) {
  EntryRecorder rec;
  WarningSink warnings;
  ZephAudioFrameFile f;
  f.channels = 2;
  f.sampleRate = 48000;
  f.data.assign(64, 1);
  f.size = 64;
  std::string why;
  EXPECT_TRUE(TavoCheckScreenAudio(f, &why));
  // Each row spoils one field of a valid 64-byte frame: the first claims one byte more than the
  // data holds, the others have a negative size, or a channel count or rate out of range.
  const struct {
    int64_t size, channels, rate;
  } kBad[] = {{65, 2, 48000}, {-1, 2, 48000}, {64, 0, 48000},
              {64, 9, 48000}, {64, 2, 0},     {64, 2, 192001}};
  for (const auto& c : kBad) {
    ZephAudioFrameFile bad = f;
    bad.size = c.size;
    bad.channels = c.channels;
    bad.sampleRate = c.rate;
    // Cleared each time, so a reason left from the previous row cannot pass for this one's.
    why.clear();
    EXPECT_FALSE(TavoCheckScreenAudio(bad, &why)) << c.size;
    EXPECT_FALSE(why.empty());
  }

  // Through the group: a file that is no frame is dropped; no file at all
  // hands the entry point zero sizes and no data.
  ASSERT_EQ(0, input_->startScreenCapture(std::string("group.audio")));
  auto group = ZephAppGroup::Open("group.audio");
  const std::string path = group->folder() + "/audioFrame.pcm";
  // No file has been written yet. This is not counted as a drop: the total is still 1 after the
  // unreadable file below.
  input_->handlerAudioFrameChangeNotification();
  ASSERT_EQ(1u, rec.audio.size());
  EXPECT_EQ(0, rec.audio[0].size);
  EXPECT_EQ(0, rec.audio[0].channels);
  {
    // The inner block closes the stream, so the bytes are on disk before the handler reads the
    // file.
    std::ofstream out(path, std::ios::binary);
    out << "bplist00 not a frame";
  }
  input_->handlerAudioFrameChangeNotification();
  EXPECT_EQ(1u, rec.audio.size());
  EXPECT_EQ(1, input_->droppedFrames());
  EXPECT_EQ(1u, warnings.Count());
}

TEST_F(ExternalInputTest, FinishBroadcastStopsOnlyAPush) {
  EntryRecorder rec;
  pushing_ = false;
  // The value does not matter, any change of this key ends the broadcast; an empty frame is
  // enough.
  input_->observeValueForKeyPath("FinishBroadcast", ZephFrame{});
  input_->observeValueForKeyPath("VideoFrame", Nv12Frame(64, 48, 64, 64));
  EXPECT_EQ(0, stops_.load());
  EXPECT_TRUE(rec.video.empty()) << "frames are read only while pushing";
  EXPECT_FALSE(input_->isCheckSizeForScreen());
  pushing_ = true;
  input_->observeValueForKeyPath("FinishBroadcast", ZephFrame{});
  EXPECT_EQ(1, stops_.load());
}

// Without an identifier the start fails before anything is registered, so posts on the bus find no
// listener and return 0.
TEST_F(ExternalInputTest, EmptyGroupRegistersNothing) {
  EXPECT_EQ(-1, input_->startScreenCapture(std::nullopt));
  EXPECT_EQ(-1, input_->startScreenCapture(std::string()));
  auto group = ZephAppGroup::Open("group.none");
  EXPECT_EQ(0, group->bus().Post("AudioFrameChange"));
  EXPECT_EQ(0, group->bus().Post("VideoFrame"));
}

// The whole path through the group: shared defaults announced on the
// notify bus, the audio file and its notification reposted locally, with
// the scripted engine deciding whether a push runs.
TEST_F(ExternalInputTest, GroupFramesReachTheEntryPointsWhilePushing) {
  tavo::rtc_testing::RtcBridgeHarness h;
  auto config = TavoLivePushConfig::init();
  config->setResolution(1);
  auto proxy = h.Proxy(config);
  auto input = TavoRTCExternalInput::init(config);
  input->setDeviceModelForTesting(std::string("iPhone12,1"));
  EntryRecorder rec;
  std::atomic<int> finished{0};
  input->setPushControl([&] { return proxy->isPushing(); },
                        [&] { ++finished; });
  std::atomic<int> local_reposts{0};
  // Only the address of key is used, as the observer's identity. It has to be removed under the
  // same address before the function ends, since the block refers to local variables.
  int key = 0;
  platform::NSNotificationCenter::defaultCenter()->addObserver(
      &key, [&](const platform::NSNotification&) { ++local_reposts; },
      "Cocoa_Audio_Frame_Change", nullptr);
  ASSERT_EQ(0, input->startScreenCapture(std::string("group.e2e")));
  // A second handle on the group the input has started on; it plays the part of the extension.
  auto writer = ZephAppGroup::Open("group.e2e");

  // A failed ASSERT leaves only this lambda, not the test. The wait that follows a write then
  // fails in its place.
  auto write_video = [&](const ZephFrame& f) {
    writer->defaults().SetObject("VideoFrame", ZephEncodeFrame(f));
    // The key observation sees the synchronised value: no notification.
    ASSERT_TRUE(writer->defaults().Synchronize());
  };
  ZephAudioFrameFile audio;
  audio.channels = 2;
  audio.sampleRate = 48000;
  audio.data.assign(480 * 4, 7);
  audio.size = static_cast<int64_t>(audio.data.size());
  // Writing the file announces nothing. The input reads it when the handler is called or the
  // notification is posted.
  ASSERT_TRUE(
      ZephWriteAudioFrameFile(writer->folder() + "/audioFrame.pcm", audio));

  // Idle: nothing is read.
  EXPECT_FALSE(proxy->isPushing());
  input->observeValueForKeyPath("VideoFrame", Nv12Frame(240, 308, 240, 240));
  input->handlerAudioFrameChangeNotification();
  EXPECT_TRUE(rec.video.empty());
  EXPECT_TRUE(rec.audio.empty());

  // In the call and joined: the proxy reports a push.
  h.engine->SetAutoJoin(0);
  ASSERT_EQ(
      0, proxy->publishToRTCRoom(tavo::rtc_testing::RtcFixtureCredentials()));
  h.AdvanceMs(10);
  ASSERT_TRUE(proxy->isPushing());
  // 240 x 308 at resolution 1: C = 320, the table's long side, so the
  // frame is passed on unscaled.
  const ZephFrame f = Nv12Frame(240, 308, 240, 240, 3);
  write_video(f);
  ASSERT_TRUE(rec.WaitFor(1, 0));
  // Returns 1 because the running capture is the one listener; after stopScreenCapture the same
  // post returns 0.
  EXPECT_EQ(1, writer->bus().Post("AudioFrameChange"));
  ASSERT_TRUE(rec.WaitFor(1, 1));
  EXPECT_EQ(1u, rec.video.size());
  EXPECT_TRUE(DirectI420(f) == rec.video[0].data);
  ASSERT_EQ(1u, rec.audio.size());
  EXPECT_EQ(480 * 4, rec.audio[0].size);
  EXPECT_EQ(48000, rec.audio[0].rate);
  EXPECT_EQ(2, rec.audio[0].channels);
  EXPECT_EQ(audio.data, rec.audio[0].data);
  // The local repost may come after the audio call the recorder waited for, so it is polled, for
  // up to 4000 · 5 ms = 20 seconds.
  for (int i = 0; i < 4000 && local_reposts.load() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(1, local_reposts.load());

  // "FinishBroadcast" written by the extension stops the push.
  writer->defaults().SetObject("FinishBroadcast", int64_t{1});
  // The observer sees the key only once the defaults are synchronised; setting the object is not
  // enough.
  ASSERT_TRUE(writer->defaults().Synchronize());
  for (int i = 0; i < 4000 && finished.load() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(1, finished.load());

  // Ends the callbacks before the recorder and the counters they write to go out of scope.
  input->stopScreenCapture();
  EXPECT_EQ(0, writer->bus().Post("AudioFrameChange"));
  platform::NSNotificationCenter::defaultCenter()->removeObserver(&key);
  // The push control refers to finished, which is declared after input and would be destroyed
  // before it at the end of the scope.
  input.reset();
}

}  // namespace tavo::extinput_test
