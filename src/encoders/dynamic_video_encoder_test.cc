/*
 * Tests the switching encoder through its factory, with scripted encoders in place of the software
 * and hardware ones. The fixture hands two scripted factories to the real factory but keeps raw
 * pointers to them, so a test can script the last encoder made and read back what reached it.
 * Encoded frames and switch events go to one recording callback, where a frame's stream value
 * names the side that encoded it. Scripts, requests and the background state have to be set before
 * the frame they should affect, because a switch shows only at the next Encode.
 */
#include "encoders/dynamic_video_encoder.h"

#include <deque>
#include <string>
#include <vector>

#include "base/rtc_base/property_database.h"
#include "encoders/testing/encoder_test_support.h"
#include "encoders/videotoolbox_encoder.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace avbase {
namespace {

// A scripted encoder standing in for either side. It answers synchronously:
// each accepted frame comes out at once, its stream value telling which side
// encoded it.
class ScriptedEncoder : public VideoEncoder {
 public:
  explicit ScriptedEncoder(int32_t kind) : kind_(kind) {}
  ~ScriptedEncoder() override = default;

  int InitEncode(const VideoEncoderSettings& settings, int init_mode) override {
    // Counted before the result is returned, so a refused InitEncode counts too and 0 means it was
    // never called.
    ++inits;
    last_settings = settings;
    last_init_mode = init_mode;
    return init_result;
  }
  int Release() override {
    ++releases;
    return 0;
  }
  int RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) override {
    callback_ = callback;
    return 0;
  }
  int Encode(const std::shared_ptr<VideoFrame>& frame,
             int frame_type) override {
    // Each call uses up one scripted result and an empty queue means success, so results =
    // {kEncoderErrFallbackToSoftware} fails just the next frame.
    int result = 0;
    if (!results.empty()) {
      result = results.front();
      results.pop_front();
    }
    // A refused frame leaves no record, so after a fallback the last recorded frame is the one
    // from the software side. The callback runs before Encode returns, which lets a test look at
    // the frame right after the call.
    if (result == 0 && callback_) {
      // The frame type goes out as it came in, so a key frame that the test did not ask for must
      // come from the switching encoder.
      auto encoded = EncodedVideoFrame::Create(
          nullptr, 0, 16, 16, kind_, frame ? frame->timestamp_ms : 0, 0,
          frame_type, 0, kVideoCodecH264);
      callback_->OnEncodedImage(encoded);
    }
    return result;
  }
  int Flush() override { return 0; }
  // The two sides give different lists, so the caller's result shows which one was asked. The
  // return values of SetRates and SetOption differ for the same reason.
  std::vector<int> GetSupportedPixelFormats() override {
    return kind_ == kEncoderHardware ? std::vector<int>{0, 15}
                                     : std::vector<int>{0};
  }
  int SetRates(int bitrate_bps, int frame_rate) override {
    rates = bitrate_bps;
    return kind_ == kEncoderHardware ? 11 : 10;
  }
  int SetOption(
      const std::shared_ptr<VideoEncoderOptionBase>& option) override {
    // Just the kind is kept, not the value: the tests check which options arrive and in what
    // order.
    options.push_back(option->option);
    return kind_ == kEncoderHardware ? 21 : 20;
  }
  int GetOption(
      const std::shared_ptr<VideoEncoderOptionBase>& option) override {
    if (option->option == kOptionImplementationKind)
      option->value = kind_;
    return 0;
  }

  // Must be set before the switching encoder calls InitEncode, so a factory has to set it while
  // making the encoder.
  int init_result = 0;
  std::deque<int> results;  // one per Encode, then 0
  int inits = 0;
  VideoEncoderSettings last_settings;
  int last_init_mode = -1;
  int releases = 0;
  int rates = 0;
  std::vector<int32_t> options;

 private:
  const int32_t kind_;
  // Not owned. While it is null, accepted frames are dropped without a record.
  VideoEncoderCallback* callback_ = nullptr;
};

// Makes scripted encoders of one kind for the codecs it serves and keeps a
// view of the last one made (the switching encoder owns it).
class ScriptedFactory : public VideoEncoderFactory {
 public:
  // `created` is the caller's counter and must outlive the factory, which adds to it with each
  // encoder made.
  ScriptedFactory(int32_t kind, std::vector<int32_t> codecs, int* created)
      : kind_(kind), created_(created) {
    for (int32_t codec : codecs) {
      VideoEncoderFormat format;
      format.codec.codec_type = codec;
      formats_.push_back(format);
    }
  }
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(
      const VideoEncoderFormat& format) override {
    // Formats match on the codec type alone; implementation and parameters are ignored. An
    // unserved codec gives null and leaves the counter as it was.
    for (const auto& f : formats_) {
      if (f.codec.codec_type == format.codec.codec_type) {
        auto encoder = std::make_unique<ScriptedEncoder>(kind_);
        ++*created_;
        // Taken before ownership passes to the caller. last() therefore dangles once that encoder
        // is destroyed, and moves on to the newer one when another is made.
        last_ = encoder.get();
        return encoder;
      }
    }
    return nullptr;
  }
  const std::vector<VideoEncoderFormat>& GetSupportedFormats() override {
    return formats_;
  }
  ScriptedEncoder* last() { return last_; }

 private:
  const int32_t kind_;
  int* created_;
  std::vector<VideoEncoderFormat> formats_;
  ScriptedEncoder* last_ = nullptr;
};

// Tests get their encoder from Make and feed it with EncodeNext. Encoders are locals of the test
// body, so they are gone before factory_ and callback_, which they point to, are destroyed.
class DynamicVideoEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Serves H264 only, while the hardware factory also serves H265; that makes H265 the case
    // without a software encoder.
    auto software = std::make_unique<ScriptedFactory>(
        kEncoderSoftware, std::vector<int32_t>{kVideoCodecH264},
        &software_created_);
    auto hardware = std::make_unique<ScriptedFactory>(
        kEncoderHardware,
        std::vector<int32_t>{kVideoCodecH264, kVideoCodecH265},
        &hardware_created_);
    // Read before the moves below empty the two pointers; the factories themselves live on inside
    // factory_.
    software_factory_ = software.get();
    hardware_factory_ = hardware.get();
    factory_ = std::make_unique<DynamicVideoEncoderFactory>(
        std::move(software), std::move(hardware));
  }
  // The property sits in a shared instance that outlives the test, so a test that stops while in
  // the background would otherwise affect the next one.
  void TearDown() override { SetBackground(false); }

  static void SetBackground(bool background) {
    rtc::PropertyDatabase::Instance()->SetBool(true, "app.bBackground",
                                               background);
  }

  // Creates, registers and initialises a switching encoder.
  std::unique_ptr<VideoEncoder> Make(int32_t implementation,
                                     const char* enable_dynamic,
                                     int32_t codec = kVideoCodecH264,
                                     bool background_switch = false) {
    VideoEncoderFormat format;
    format.codec.codec_type = codec;
    format.implementation = implementation;
    format.params[kParamStreamLabel] = "cam";
    // Null leaves the parameter out altogether, which is a different case from a value other than
    // "true".
    if (enable_dynamic)
      format.params[kParamEnableDynamic] = enable_dynamic;
    auto encoder = factory_->CreateVideoEncoder(format);
    encoder->RegisterEncodeCompleteCallback(&callback_);
    settings_.background_switch_to_software = background_switch ? 1 : 0;
    // Kept instead of asserted, because a codec without a usable encoder is expected to give -1
    // here.
    init_result_ = encoder->InitEncode(settings_, 1);
    return encoder;
  }

  int EncodeNext(VideoEncoder* encoder, int frame_type = kVideoFrameDelta) {
    // Time stamps rise by 50 ms a frame, starting with 1050, and do not restart when a test makes
    // another encoder.
    frame_ms_ += 50;
    return encoder->Encode(test::MakeI420Frame(16, 16, 0, frame_ms_),
                           frame_type);
  }

  // Which side encoded the last frame, and as what.
  int32_t LastSide() { return callback_.frames().back()->stream_value; }
  // Like LastSide, needs at least one recorded frame, since back() on an empty list is undefined.
  int32_t LastType() { return callback_.frames().back()->frame_type; }

  std::vector<std::shared_ptr<VideoEncoderEventImpSwitch>> Switches() {
    return callback_.EventsOf<VideoEncoderEventImpSwitch>(
        kEncoderEventImpSwitch);
  }

  int software_created_ = 0;
  int hardware_created_ = 0;
  ScriptedFactory* software_factory_ = nullptr;
  ScriptedFactory* hardware_factory_ = nullptr;
  std::unique_ptr<DynamicVideoEncoderFactory> factory_;
  test::RecordingCallback callback_;
  VideoEncoderSettings settings_;
  int init_result_ = 0;
  int64_t frame_ms_ = 1000;
};

TEST_F(DynamicVideoEncoderTest, RequestedImplementationSwitchesWithKeyFrames) {
  auto encoder = Make(kEncoderHardware, "true");
  ASSERT_EQ(1, software_created_);
  ASSERT_EQ(1, hardware_created_);
  // The software encoder waits uninitialised until it takes over.
  EXPECT_EQ(0, software_factory_->last()->inits);
  EXPECT_EQ(1, hardware_factory_->last()->inits);
  EXPECT_EQ((std::vector<int>{0, 15}), encoder->GetSupportedPixelFormats());

  EXPECT_EQ(0, EncodeNext(encoder.get()));
  EXPECT_EQ(kEncoderHardware, LastSide());

  encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(
      kOptionRequestImplementation, kEncoderSoftware));
  EXPECT_TRUE(Switches().empty());  // only at the next frame
  EXPECT_EQ(0, EncodeNext(encoder.get()));
  EXPECT_EQ(kEncoderSoftware, LastSide());
  // EncodeNext asked for a delta frame, so the key type comes from the switch. The frame after it
  // stays a delta frame and adds no event.
  EXPECT_EQ(kVideoFrameKey, LastType());
  EXPECT_EQ(1, software_factory_->last()->inits);
  ASSERT_EQ(1u, Switches().size());
  EXPECT_EQ(VideoEncoderEventImpSwitch::kToSoftware, Switches()[0]->direction);
  EXPECT_FALSE(Switches()[0]->is_fallback);
  EXPECT_EQ(0, Switches()[0]->result);
  EXPECT_TRUE(Switches()[0]->cached_hardware_encoder);

  EXPECT_EQ(0, EncodeNext(encoder.get()));
  EXPECT_EQ(kVideoFrameDelta, LastType());
  EXPECT_EQ(1u, Switches().size());

  encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(
      kOptionRequestImplementation, kEncoderHardware));
  EXPECT_EQ(0, EncodeNext(encoder.get()));
  EXPECT_EQ(kEncoderHardware, LastSide());
  EXPECT_EQ(kVideoFrameKey, LastType());
  ASSERT_EQ(2u, Switches().size());
  EXPECT_EQ(VideoEncoderEventImpSwitch::kToHardware, Switches()[1]->direction);
  EXPECT_EQ(0, Switches()[1]->result);
}

TEST_F(DynamicVideoEncoderTest, BackgroundMovesToSoftwareOnlyWhenAsked) {
  for (bool background_switch : {true, false}) {
    SCOPED_TRACE(background_switch);
    // Both rounds share the callback, so the events of the first would spoil the count of the
    // second.
    callback_.Clear();
    auto encoder =
        Make(kEncoderHardware, "true", kVideoCodecH264, background_switch);
    EXPECT_EQ(0, EncodeNext(encoder.get()));
    SetBackground(true);
    EXPECT_EQ(0, EncodeNext(encoder.get()));
    EXPECT_EQ(background_switch ? kEncoderSoftware : kEncoderHardware,
              LastSide());
    // The requested implementation is still hardware, so leaving the background moves back by
    // itself. That makes two events when the switch is on, one each way.
    SetBackground(false);
    EXPECT_EQ(0, EncodeNext(encoder.get()));
    EXPECT_EQ(kEncoderHardware, LastSide());
    EXPECT_EQ(background_switch ? 2u : 0u, Switches().size());
  }
}

TEST_F(DynamicVideoEncoderTest, SwitchingNeedsExactlyTrue) {
  // The cast gives the list one element type; a bare nullptr beside the string literals would not
  // let it be deduced.
  for (const char* value :
       {"TRUE", "1", "true ", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value ? value : "(absent)");
    callback_.Clear();
    auto encoder = Make(kEncoderHardware, value);
    EncodeNext(encoder.get());
    encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(
        kOptionRequestImplementation, kEncoderSoftware));
    EncodeNext(encoder.get());
    EXPECT_EQ(kEncoderHardware, LastSide());
    EXPECT_TRUE(Switches().empty());
  }
  // Software without switching never makes a hardware encoder.
  auto software_only = Make(kEncoderSoftware, nullptr);
  // The four come from the four rounds above, one each.
  EXPECT_EQ(4, hardware_created_);
  EncodeNext(software_only.get());
  EXPECT_EQ(kEncoderSoftware, LastSide());
}

TEST_F(DynamicVideoEncoderTest, HardwareFailureFallsBackUntilRelease) {
  auto encoder = Make(kEncoderHardware, "true");
  ScriptedEncoder* hardware = hardware_factory_->last();
  EXPECT_EQ(0, EncodeNext(encoder.get()));
  hardware->results = {kEncoderErrFallbackToSoftware};
  // The caller sees 0, not the hardware error, because the software encoder took the frame.
  EXPECT_EQ(0, EncodeNext(encoder.get(), kVideoFrameDelta));
  // The same frame, with the same type, from software.
  EXPECT_EQ(kEncoderSoftware, LastSide());
  EXPECT_EQ(kVideoFrameDelta, LastType());
  ASSERT_EQ(1u, Switches().size());
  EXPECT_EQ(VideoEncoderEventImpSwitch::kToSoftware, Switches()[0]->direction);
  EXPECT_TRUE(Switches()[0]->is_fallback);
  // A result of 1 stands for the frame the hardware refused, though software then encoded it; a
  // switch whose frame succeeds reports 0.
  EXPECT_EQ(1, Switches()[0]->result);

  encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(
      kOptionRequestImplementation, kEncoderHardware));
  // The script is used up, so the hardware would accept this frame. Staying in software is thus
  // due to the earlier fallback and not to a second failure.
  EncodeNext(encoder.get());
  EXPECT_EQ(kEncoderSoftware, LastSide());
  EXPECT_EQ(1u, Switches().size());

  encoder->Release();
  encoder->InitEncode(settings_, 1);
  EncodeNext(encoder.get());
  EXPECT_EQ(kEncoderHardware, LastSide());
}

// The switch back to hardware first reports its own failed frame, then the fallback reports
// itself. Both events carry kToHardware, so is_fallback is what tells them apart.
TEST_F(DynamicVideoEncoderTest, FailedCrossingFrameSendsTwoEvents) {
  auto encoder = Make(kEncoderHardware, "true");
  encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(
      kOptionRequestImplementation, kEncoderSoftware));
  EncodeNext(encoder.get());
  ASSERT_EQ(kEncoderSoftware, LastSide());
  // The switch to software kept the hardware encoder, so last() is still the one that will get the
  // crossing frame.
  hardware_factory_->last()->results = {kEncoderErrFallbackToSoftware};
  encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(
      kOptionRequestImplementation, kEncoderHardware));
  // Drops the event of the first switch, so that indexes 0 and 1 below are the two of the failed
  // crossing.
  callback_.Clear();
  EXPECT_EQ(0, EncodeNext(encoder.get()));
  EXPECT_EQ(kEncoderSoftware, LastSide());
  // The key type forced by the switch is carried along into the fallback.
  EXPECT_EQ(kVideoFrameKey, LastType());
  ASSERT_EQ(2u, Switches().size());
  EXPECT_EQ(VideoEncoderEventImpSwitch::kToHardware, Switches()[0]->direction);
  EXPECT_FALSE(Switches()[0]->is_fallback);
  EXPECT_EQ(1, Switches()[0]->result);
  EXPECT_EQ(VideoEncoderEventImpSwitch::kToHardware, Switches()[1]->direction);
  EXPECT_TRUE(Switches()[1]->is_fallback);
  EXPECT_EQ(1, Switches()[1]->result);
}

TEST_F(DynamicVideoEncoderTest, HardwareInitFailureStartsInSoftware) {
  auto software = std::make_unique<ScriptedFactory>(
      kEncoderSoftware, std::vector<int32_t>{kVideoCodecH264},
      &software_created_);
  VideoEncoderFormat format;
  format.implementation = kEncoderHardware;
  // A hardware factory whose encoders refuse InitEncode.
  class RefusingFactory : public ScriptedFactory {
   public:
    using ScriptedFactory::ScriptedFactory;
    std::unique_ptr<VideoEncoder> CreateVideoEncoder(
        const VideoEncoderFormat& format) override {
      auto encoder = ScriptedFactory::CreateVideoEncoder(format);
      // Set before the switching encoder gets hold of it, as its InitEncode could otherwise
      // succeed. The cast holds because the base class makes nothing but ScriptedEncoder.
      static_cast<ScriptedEncoder*>(encoder.get())->init_result = -3;
      return encoder;
    }
  };
  // Declared before the encoder made from it, so it is destroyed after it, as the switching
  // encoder requires.
  DynamicVideoEncoderFactory refusing(
      std::move(software),
      std::make_unique<RefusingFactory>(kEncoderHardware,
                                        std::vector<int32_t>{kVideoCodecH264},
                                        &hardware_created_));
  ::test::LogRecorder log;
  auto encoder = refusing.CreateVideoEncoder(format);
  encoder->RegisterEncodeCompleteCallback(&callback_);
  EXPECT_EQ(0, encoder->InitEncode(settings_, 1));  // the software result
  // The label is empty because this format, unlike the one in Make, has no stream label parameter.
  EXPECT_EQ(1, log.Count("hardware encoder init failed, fallback to software "
                         "encoder, bind={stream=}"));
  EncodeNext(encoder.get());
  EXPECT_EQ(kEncoderSoftware, LastSide());
}

// HEVC has no software encoder: a hardware failure leaves nothing to encode
// with, and every call says so instead of crashing.
TEST_F(DynamicVideoEncoderTest, HevcWithoutSoftwareEncoderReturnsMinusOne) {
  auto encoder = Make(kEncoderHardware, "true", kVideoCodecH265);
  EXPECT_EQ(0, software_created_);
  EXPECT_EQ(0, init_result_);
  EXPECT_EQ(0, EncodeNext(encoder.get()));
  hardware_factory_->last()->results = {kEncoderErrFallbackToSoftware};
  EXPECT_EQ(-1, EncodeNext(encoder.get()));
  // The move is reported even though there is no software encoder to take over.
  EXPECT_EQ(1u, Switches().size());
  // The scripted failure is used up, so -1 here shows that the hardware is not tried again after
  // it has failed.
  EXPECT_EQ(-1, EncodeNext(encoder.get()));
  EXPECT_EQ(-1, encoder->SetRates(500000, 15));
  EXPECT_EQ(-1, encoder->Flush());
  EXPECT_TRUE(encoder->GetSupportedPixelFormats().empty());

  ::test::LogRecorder log;
  auto software_hevc = Make(kEncoderSoftware, nullptr, kVideoCodecH265);
  EXPECT_EQ(-1, init_result_);
  EXPECT_EQ(-1, EncodeNext(software_hevc.get()));
  EXPECT_EQ(-1, software_hevc->RegisterEncodeCompleteCallback(&callback_));
  // A lower bound: four calls meet the missing encoder, two inside Make and two after it.
  EXPECT_GE(log.Count("null encoder, bind={stream=cam}"), 3);
}

// The software encoder waiting behind the hardware one gets what was given
// meanwhile when it takes over (a fallback here): the settings of the last
// InitEncode, the last rates, the last option of each kind in order.
TEST_F(DynamicVideoEncoderTest, OptionsAndRatesReachTheRightSides) {
  settings_.width = 320;
  settings_.start_bitrate_kbps = 900;
  auto encoder = Make(kEncoderHardware, "true");
  ScriptedEncoder* software = software_factory_->last();
  ScriptedEncoder* hardware = hardware_factory_->last();
  // Width and mode differ from those of the first InitEncode, so the checks after the fallback can
  // tell that the last call won.
  settings_.width = 640;
  EXPECT_EQ(0, encoder->InitEncode(settings_, 2));  // again, as at start-up
  EXPECT_EQ(2, hardware->inits);
  EXPECT_EQ(11, encoder->SetRates(500000, 15));  // the current side's answer
  EXPECT_EQ(11, encoder->SetRates(700000, 20));
  EXPECT_EQ(700000, hardware->rates);
  EXPECT_EQ(21, encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(
                    kOptionHardwareOnly)));
  EXPECT_EQ(21,
            encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(1)));
  EXPECT_EQ(21,
            encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(2)));
  EXPECT_EQ(21,
            encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(1)));
  // The hardware gets each option as it is given, repeats included.
  EXPECT_EQ((std::vector<int32_t>{kOptionHardwareOnly, 1, 2, 1}),
            hardware->options);
  auto kind =
      std::make_shared<VideoEncoderOptionBase>(kOptionImplementationKind);
  EXPECT_EQ(0, encoder->GetOption(kind));
  EXPECT_EQ(kEncoderHardware, kind->value);
  EXPECT_EQ(0, software->inits);
  EXPECT_EQ(0, software->rates);
  EXPECT_TRUE(software->options.empty());

  EXPECT_EQ(0, EncodeNext(encoder.get()));
  hardware->results = {kEncoderErrFallbackToSoftware};
  EXPECT_EQ(0, EncodeNext(encoder.get()));
  EXPECT_EQ(kEncoderSoftware, LastSide());
  // Once, although the hardware was initialised twice: the waiting encoder keeps just the latest
  // settings.
  EXPECT_EQ(1, software->inits);
  EXPECT_EQ(640, software->last_settings.width);
  EXPECT_EQ(900, software->last_settings.start_bitrate_kbps);
  EXPECT_EQ(2, software->last_init_mode);
  EXPECT_EQ(700000, software->rates);
  // Of 1, 2, 1 the first 1 gives way to the later one, which leaves 2, 1. kOptionHardwareOnly is
  // not passed on to software.
  EXPECT_EQ((std::vector<int32_t>{2, 1}), software->options);
  // From now on straight through.
  EXPECT_EQ(10, encoder->SetRates(800000, 20));
  EXPECT_EQ(800000, software->rates);
  EXPECT_EQ(0, EncodeNext(encoder.get()));
  EXPECT_EQ(1, software->inits);
}

TEST(DynamicVideoEncoderFactoryTest, ListsSoftwareThenHardwareFormats) {
  int created = 0;
  // The hardware side is the real VideoToolbox factory. H264 is expected twice, since formats
  // served by both sides are not merged.
  DynamicVideoEncoderFactory factory(
      std::make_unique<ScriptedFactory>(
          kEncoderSoftware, std::vector<int32_t>{kVideoCodecH264}, &created),
      std::make_unique<VideoToolboxVideoEncoderFactory>());
  std::vector<int32_t> codecs;
  for (const auto& format : factory.GetSupportedFormats())
    codecs.push_back(format.codec.codec_type);
  EXPECT_EQ(
      (std::vector<int32_t>{kVideoCodecH264, kVideoCodecH264, kVideoCodecH265}),
      codecs);
  VideoEncoderFormat format;
  EXPECT_TRUE(factory.CreateRealEncoder(kEncoderHardware, format, ""));
  // With both factories null the call has to return null, not crash.
  EXPECT_FALSE(DynamicVideoEncoderFactory(nullptr, nullptr)
                   .CreateRealEncoder(kEncoderSoftware, format, ""));
  // A codec type that neither factory serves, so both kinds give null.
  format.codec.codec_type = 9;
  EXPECT_FALSE(factory.CreateRealEncoder(kEncoderHardware, format, ""));
  EXPECT_FALSE(factory.CreateRealEncoder(kEncoderSoftware, format, ""));
}

}  // namespace
}  // namespace avbase
