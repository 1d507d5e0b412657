/*
 * Checks the two encoder adapters and the text form of encoder events. The conversion tests feed
 * byte tables to ConvertAnnexBToLengthPrefixed directly, then run the callback adapter against a
 * recorder to see which frames, events and return values get through. The GenericEncoder test puts
 * a probe behind the adapter; the probe's return values depend on the arguments, so a swapped or
 * lost argument shows up. Log lines are counted as part of the expected behaviour, which makes the
 * scope of each LogRecorder matter.
 */
#include "encoders/generic_encoder.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "encoders/encoded_frame_details.h"
#include "encoders/testing/encoder_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace avbase {
namespace {

using ::testing::ElementsAreArray;

// Builds a key frame whose fields have values of their own (640x360, stream value 77, rotation
// 90), because the conversion test looks for the same numbers on a shortened copy. The payload
// comes from malloc and is not freed here after Create takes it.
std::shared_ptr<EncodedVideoFrame> MakeEncoded(
    const std::vector<uint8_t>& bytes) {
  void* payload = malloc(bytes.size());
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  // The empty frame is needed for the -1 check of the callback test.
  if (!bytes.empty())
    memcpy(payload, bytes.data(), bytes.size());
  auto frame = EncodedVideoFrame::Create(
      payload, static_cast<int>(bytes.size()), 640, 360, 77, 1000, 1000000,
      kVideoFrameKey, 90, kVideoCodecH264);
  // The details are attached separately from the Create arguments, so a copy that carried over the
  // plain fields alone would fail on picture_id and dts_us.
  EncodedFrameDetails details;
  details.dts_us = 999000;
  details.picture_id = 4242;
  SetEncodedFrameDetails(frame.get(), details);
  return frame;
}

// Reads exactly `size` bytes, so a wrong size on the result fails the comparison just as a wrong
// byte does.
std::vector<uint8_t> Bytes(const EncodedVideoFrame& frame) {
  return std::vector<uint8_t>(frame.data(), frame.data() + frame.size);
}

struct ConversionCase {
  const char* name;
  std::vector<uint8_t> input;
  std::vector<uint8_t> expected;
  bool new_frame;  // the result is a shorter copy
};

TEST(AnnexBConversionTest, RewritesStartCodesAndDropsTrailers) {
  // In the second case the last eight bytes hold offset 6, where 00 00 00 01 starts, so 21 bytes
  // shrink to 13 and the units measure 2 and 3. In the fourth the offset would be 40 in a 16-byte
  // payload, so the tail counts as data and the length is 16 - 4 = 12. A start code at the very
  // end is counted into the unit before it: 2 + 4 = 6.
  const ConversionCase kCases[] = {
      {"three units keep the total length",
       {0,    0,    0, 1, 0x67, 0xaa, 0xbb, 0,    0,    0,   1,
        0x68, 0xcc, 0, 0, 0,    1,    0x65, 0xdd, 0xee, 0xff},
       {0,    0,    0, 3, 0x67, 0xaa, 0xbb, 0,    0,    0,   2,
        0x68, 0xcc, 0, 0, 0,    4,    0x65, 0xdd, 0xee, 0xff},
       false},
      {"trailer pointing at a 4-byte start code is dropped",
       {0,    0,    0, 1, 0x67, 0xaa, 0, 0, 0, 1, 0x65,
        0xdd, 0xee, 6, 0, 0,    0,    0, 0, 0, 0},
       {0, 0, 0, 2, 0x67, 0xaa, 0, 0, 0, 3, 0x65, 0xdd, 0xee},
       true},
      {"trailer pointing at a 3-byte start code is dropped",
       {0, 0, 0, 1, 0x65, 0x11, 0, 0, 1, 0x22, 6, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 6, 0x65, 0x11, 0, 0, 1, 0x22},
       true},
      {"zero tail without a valid offset stays",
       {0, 0, 0, 1, 0x65, 0x11, 0x22, 0x33, 40, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 12, 0x65, 0x11, 0x22, 0x33, 40, 0, 0, 0, 0, 0, 0, 0},
       false},
      {"3-byte start codes inside are not converted",
       {0, 0, 0, 1, 0x41, 0x11, 0, 0, 1, 0x41, 0x22},
       {0, 0, 0, 7, 0x41, 0x11, 0, 0, 1, 0x41, 0x22},
       false},
      {"a start code with nothing after it stays",
       {0, 0, 0, 1, 0x41, 0x11, 0, 0, 0, 1},
       {0, 0, 0, 6, 0x41, 0x11, 0, 0, 0, 1},
       false},
      {"not Annex B passes unchanged",
       {0, 0, 1, 0x65, 0x11, 0, 0, 0, 1, 0x41},
       {0, 0, 1, 0x65, 0x11, 0, 0, 0, 1, 0x41},
       false},
  };
  for (const ConversionCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto frame = MakeEncoded(c.input);
    auto result = ConvertAnnexBToLengthPrefixed(frame);
    // Stops the test on null, since the lines below dereference the result.
    ASSERT_TRUE(result);
    EXPECT_THAT(Bytes(*result), ElementsAreArray(c.expected));
    // Compares the shared pointers, not the contents: an in-place rewrite must return the very
    // same frame.
    EXPECT_EQ(c.new_frame, result != frame);
    if (c.new_frame) {
      // The original keeps its bytes; the copy keeps the description.
      EXPECT_THAT(Bytes(*frame), ElementsAreArray(c.input));
      EXPECT_EQ(640, result->width);
      EXPECT_EQ(1000000, result->timestamp_us);
      EXPECT_EQ(77, result->stream_value);
      EXPECT_EQ(90, result->rotation);
      EXPECT_EQ(4242, GetEncodedFrameDetails(*result).picture_id);
      EXPECT_EQ(999000, GetEncodedFrameDetails(*result).dts_us);
    }
  }
}

TEST(GenericVideoEncoderCallbackTest, ConvertsOnlyWhenAskedAndForwards) {
  // Both adapters report to this one recorder, so frames()[0] is the converted frame and
  // frames()[1] the plain one, in the order of the calls below.
  test::RecordingCallback user;
  GenericVideoEncoderCallback converting(
      &user, GenericVideoEncoderCallback::kConvertToLengthPrefixed);
  GenericVideoEncoderCallback plain(&user, 0);
  GenericVideoEncoderCallback orphan(nullptr, 1);
  const std::vector<uint8_t> annexb = {0, 0, 0, 1, 0x65, 0x11, 0x22};

  EXPECT_EQ(0, converting.OnEncodedImage(MakeEncoded(annexb)));
  EXPECT_EQ(0, plain.OnEncodedImage(MakeEncoded(annexb)));
  ASSERT_EQ(2u, user.frames().size());
  EXPECT_THAT(Bytes(*user.frames()[0]),
              ElementsAreArray({0, 0, 0, 3, 0x65, 0x11, 0x22}));
  EXPECT_THAT(Bytes(*user.frames()[1]), ElementsAreArray(annexb));

  {
    ::test::LogRecorder log;
    // The payload opens with a 3-byte start code, so it is logged and not rewritten, yet it still
    // reaches the user callback, whose 0 comes back.
    EXPECT_EQ(0, converting.OnEncodedImage(MakeEncoded({0, 0, 1, 0x65, 1})));
    EXPECT_EQ(1, log.Count("[GenericVideoEncoderCallback:"));
    EXPECT_EQ(1, log.Count("this frame is not AnnexB format to init encode"));
  }

  // With the recorder answering -9, a -1 below must come from the adapter itself: for a null
  // frame, for an empty one, and for a missing user callback.
  user.set_result(-9);
  EXPECT_EQ(-9, converting.OnEncodedImage(MakeEncoded(annexb)));
  EXPECT_EQ(-1, converting.OnEncodedImage(nullptr));
  EXPECT_EQ(-1, converting.OnEncodedImage(MakeEncoded({})));
  EXPECT_EQ(-1, orphan.OnEncodedImage(MakeEncoded(annexb)));
  EXPECT_EQ(
      -1, orphan.OnEncoderEvent(std::make_shared<VideoEncoderEventDestroy>()));
  EXPECT_EQ(0, converting.OnEncoderEvent(
                   std::make_shared<VideoEncoderEventDestroy>()));
  // One entry proves that the event given to `orphan` did not reach the recorder.
  EXPECT_EQ(std::vector<int>{kEncoderEventDestroy}, user.event_types());
}

// Records what GenericEncoder forwards.
class ForwardingProbe : public VideoEncoder {
 public:
  int InitEncode(const VideoEncoderSettings& settings, int init_mode) override {
    init_mode_seen = init_mode;
    return init_result;
  }
  // Returns the running count, so the 1 expected from encoder.Release() also shows that no release
  // came before it.
  int Release() override { return ++releases; }
  int RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) override {
    registered = callback;
    return 0;
  }
  int Encode(const std::shared_ptr<VideoFrame>& frame,
             int frame_type) override {
    frame_types.push_back(frame_type);
    return 5;
  }
  int Flush() override { return 0; }
  std::vector<int> GetSupportedPixelFormats() override { return {0}; }
  int SetRates(int bitrate_bps, int frame_rate) override {
    // Mixes both arguments into the result: 800000 and 30 give 800 + 30 = 830, which swapped
    // arguments would not.
    return bitrate_bps / 1000 + frame_rate;
  }
  int SetOption(
      const std::shared_ptr<VideoEncoderOptionBase>& option) override {
    return static_cast<int>(option->value);
  }
  int GetOption(
      const std::shared_ptr<VideoEncoderOptionBase>& option) override {
    option->text = "probe";
    return 3;
  }

  int init_result = 0;
  // Starts at -1 so that a mode which was not forwarded differs from the 1 the test passes.
  int init_mode_seen = -1;
  int releases = 0;
  VideoEncoderCallback* registered = nullptr;
  std::vector<int> frame_types;
};

TEST(GenericEncoderTest, ForwardsToTheEncoderAndLogsItsLife) {
  ForwardingProbe probe;
  test::RecordingCallback callback;
  ::test::LogRecorder log;
  {
    // The inner scope ends the encoder's life before the log is counted; otherwise the dtor line
    // would be missing.
    GenericEncoder encoder(&probe, &callback);
    EXPECT_EQ(&callback, probe.registered);
    // Makes the init fail, which has to give the caller the same -5 and add one error line to the
    // log.
    probe.init_result = -5;
    VideoEncoderSettings settings;
    EXPECT_EQ(-5, encoder.InitEncode(settings, 1));
    EXPECT_EQ(1, probe.init_mode_seen);
    EXPECT_EQ(5, encoder.Encode(nullptr, kVideoFrameKey));
    EXPECT_EQ(5, encoder.Encode(nullptr, kVideoFrameDelta));
    EXPECT_EQ((std::vector<int>{kVideoFrameKey, kVideoFrameDelta}),
              probe.frame_types);
    EXPECT_EQ(830, encoder.SetRates(800000, 30));
    EXPECT_EQ(
        7, encoder.SetOption(std::make_shared<VideoEncoderOptionBase>(1, 7)));
    auto option = std::make_shared<VideoEncoderOptionBase>(5);
    EXPECT_EQ(3, encoder.GetOption(option));
    EXPECT_EQ("probe", option->text);
    EXPECT_EQ(1, encoder.Release());
  }
  // Every line carries the class and the object's address.
  EXPECT_EQ(5, log.Count("<Video:encoder> [GenericEncoder:0x"));
  EXPECT_EQ(1, log.Count("] [Tag:api] ctor"));
  EXPECT_EQ(1, log.Count("start to init encode"));
  EXPECT_EQ(1, log.Count("[E]"));
  EXPECT_EQ(1, log.Count("encoder init error=-5"));
  EXPECT_EQ(1, log.Count("[Tag:api] release"));
  EXPECT_EQ(1, log.Count("[Tag:api] dtor"));

  // Constructing and destroying the adapter over a null encoder has to work too, and Encode then
  // answers -1.
  GenericEncoder empty(nullptr, &callback);
  EXPECT_EQ(-1, empty.Encode(nullptr, kVideoFrameKey));
}

TEST(VideoEncoderEventTest, TextForms) {
  VideoEncoderEventCreate create;
  create.imp_name = "VideoToolbox";
  create.specific_imp_name = "avc1";
  create.result = 0;
  create.cost_ms = 12;
  create.width = 1280;
  create.height = 720;
  VideoEncoderEventDestroy destroy;
  destroy.imp_name = "VideoToolbox";
  destroy.cost_ms = 3;
  VideoEncoderEventReconfigure reconfigure;
  reconfigure.imp_name = "VideoToolbox";
  reconfigure.reason = 3;
  reconfigure.old_width = 640;
  reconfigure.old_height = 480;
  reconfigure.new_width = 1280;
  reconfigure.new_height = 720;
  reconfigure.cost_ms = 9;
  VideoEncoderEventError error;
  error.imp_name = "VideoToolbox";
  error.major_error_code = -11101006;
  error.minor_error_code = -12903;
  error.ssrc = 5;
  error.label = "main";
  VideoEncoderEventImpSwitch imp_switch;
  imp_switch.direction = 1;
  imp_switch.cached_hardware_encoder = true;
  imp_switch.is_fallback = true;
  imp_switch.result = 1;

  struct TextCase {
    const VideoEncoderEventBase* event;
    int type;
    const char* text;
  };
  // The texts are compared whole, so a changed separator or field order fails. Fields not set
  // above appear with their defaults, such as result:0 for the destroy event and cost_ms:0 for the
  // switch event.
  const TextCase kCases[] = {
      {&create, 0,
       "encoder_create: imp_name:VideoToolbox, specific_imp_name:avc1, "
       "result:0, cost_ms:12, width:1280, height:720"},
      {&destroy, 2,
       "encoder_destroy: imp_name:VideoToolbox, result:0, cost_ms:3"},
      {&reconfigure, 3,
       "encoder_reconfigure: imp_name:VideoToolbox, result:0, cost_ms:9, "
       "reason:3, old_width:640, old_height480, new_width:1280, "
       "new_height:720"},
      {&error, 4,
       "encoder_error: imp_name:VideoToolbox label:main ssrc:5 direction:0, "
       "major_error_code:-11101006, minor_error_code:-12903"},
      {&imp_switch, 6,
       "encoder_imp_switch: direction:1, result:1, is_fallback:1, "
       "cached_hardware_encoder:1, cost_ms:0"},
  };
  for (const TextCase& c : kCases) {
    EXPECT_EQ(c.type, c.event->type);
    EXPECT_EQ(c.text, c.event->ToString());
  }
}

}  // namespace
}  // namespace avbase
