/*
 * Checks the encoded-image layout, the frame's buffer and reset behaviour, the per-codec header
 * copy, and exact matching in the option store. The codec tests feed several headers to one frame
 * and look at its block after each copy, because merging and clamping show only across calls.
 * Out-of-range VP9 counts are used on purpose to reach the limits of the arrays.
 */
#include "rqse/video_coding/encoded_frame.h"

#include <cstddef>
#include <memory>

#include "gtest/gtest.h"
#include "rqse/utility/option_store.h"

namespace webrtc_qos {
namespace test_encoded_frame {

// The record is copied whole between the stream and the bridge: its order
// and widths are the contract.
TEST(EncodedImageTest, LayoutAndDefaults) {
  // Widths are written by hand rather than taken with sizeof, so that the table states the
  // expected record independently of the struct.
  struct Field {
    const char* name;
    size_t offset;
    size_t width;
  };
  const Field kFields[] = {
      {"encoded_width", offsetof(EncodedImage, encoded_width), 4},
      {"encoded_height", offsetof(EncodedImage, encoded_height), 4},
      {"timestamp", offsetof(EncodedImage, timestamp), 4},
      {"ntp_time_ms", offsetof(EncodedImage, ntp_time_ms), 8},
      {"capture_time_ms", offsetof(EncodedImage, capture_time_ms), 8},
      {"hand_out_time_us", offsetof(EncodedImage, hand_out_time_us), 8},
      {"spare64", offsetof(EncodedImage, spare64), 8},
      {"spare32", offsetof(EncodedImage, spare32), 4},
      {"frame_type", offsetof(EncodedImage, frame_type), 4},
      {"buffer", offsetof(EncodedImage, buffer), sizeof(void*)},
      {"length", offsetof(EncodedImage, length), sizeof(size_t)},
      {"size", offsetof(EncodedImage, size), sizeof(size_t)},
      {"rotation", offsetof(EncodedImage, rotation), 4},
      {"content_type", offsetof(EncodedImage, content_type), 1},
      {"complete_frame", offsetof(EncodedImage, complete_frame), 1},
      {"qp", offsetof(EncodedImage, qp), 4},
      {"second_qp", offsetof(EncodedImage, second_qp), 4},
      {"playout_delay_min_ms", offsetof(EncodedImage, playout_delay_min_ms), 4},
      {"playout_delay_max_ms", offsetof(EncodedImage, playout_delay_max_ms), 4},
      {"timing_present", offsetof(EncodedImage, timing_present), 1},
      {"timing_ms", offsetof(EncodedImage, timing_ms), 64},
      {"arrival_time_ms", offsetof(EncodedImage, arrival_time_ms), 8},
  };
  // Starts at 1 because each field is compared with the one before it. Gaps are allowed: where
  // int64_t is aligned to eight bytes, timestamp ends at 12 and ntp_time_ms starts at 16.
  for (size_t i = 1; i < std::size(kFields); ++i) {
    SCOPED_TRACE(kFields[i].name);
    // In order, no overlap, and with the width of its type.
    EXPECT_GE(kFields[i].offset, kFields[i - 1].offset + kFields[i - 1].width);
  }
  // A field that became narrower would still pass the offset test above, so these widths are
  // checked directly.
  EXPECT_EQ(sizeof(EncodedImage{}.spare32), 4u);
  EXPECT_EQ(sizeof(EncodedImage{}.content_type), 1u);
  EXPECT_EQ(sizeof(EncodedImage{}.timing_ms), 64u);

  const EncodedImage image;
  EXPECT_EQ(image.qp, -1);
  EXPECT_EQ(image.second_qp, -1);
  EXPECT_EQ(image.spare32, -1);
  EXPECT_EQ(image.spare64, 0);
  // 4 is kDelta, so an untouched record counts as a delta frame and not as a keyframe.
  EXPECT_EQ(image.frame_type, 4);
  EXPECT_EQ(image.playout_delay_min_ms, -1);
  EXPECT_EQ(image.playout_delay_max_ms, -1);
  EXPECT_EQ(image.buffer, nullptr);
  EXPECT_FALSE(image.complete_frame);
}

TEST(VCMEncodedFrameTest, DefaultsAndReset) {
  VCMEncodedFrame frame;
  EXPECT_EQ(frame.frame_type, 4);
  EXPECT_EQ(frame.RenderTimeMs(), -1);
  EXPECT_EQ(frame.CodecSpecific()->codecType, kVideoCodecUnknown);
  EXPECT_EQ(frame.codec(), kVideoCodecUnknown);

  // The fields below get values other than their defaults, so that the checks after Reset cannot
  // pass by accident.
  RTPVideoHeader h264;
  h264.codec = kRtpVideoH264;
  frame.CopyCodecSpecific(&h264);
  frame.AllocateBuffer(100);
  frame.length = 50;
  frame.frame_type = EncodedImage::kKey;
  frame.SetRenderTime(1234);
  frame.timestamp = 9000;
  frame.timing_present = 1;
  // An element in the middle of the array shows that Reset clears more than its start.
  frame.timing_ms[3] = 7;
  frame.Reset();
  EXPECT_EQ(frame.frame_type, 4);
  EXPECT_EQ(frame.RenderTimeMs(), -1);
  EXPECT_EQ(frame.timestamp, 0u);
  EXPECT_EQ(frame.CodecSpecific()->codecType, kVideoCodecUnknown);
  EXPECT_EQ(frame.buffer, nullptr);
  EXPECT_EQ(frame.length, 0u);
  EXPECT_EQ(frame.timing_present, 0);
  EXPECT_EQ(frame.timing_ms[3], 0);

  frame.AllocateBuffer(10);
  // unique_ptr for an array frees with delete[], which matches the new[] in AllocateBuffer.
  std::unique_ptr<uint8_t[]> taken(frame.TakeBuffer());
  EXPECT_NE(taken, nullptr);
  EXPECT_EQ(frame.buffer, nullptr);
  frame.SetReceivedTime(77);
  EXPECT_EQ(frame.ReceivedTime(), 77);
}

TEST(VCMEncodedFrameTest, CopyCodecSpecificH264AndHevc) {
  RTPVideoHeader h;
  h.codec = kRtpVideoH264;
  // 300 does not fit in eight bits, so a copy that narrowed the id to one byte would fail here.
  h.picture_id = 300;
  h.temporal_id = 2;
  h.ref_picid_delta = 1;
  h.non_stand_rcc = 1;
  h.keyframe_mark = 1;
  h.last_mark = 9;
  VCMEncodedFrame frame;
  // A null header must leave the block as it was, still with an unknown codec.
  frame.CopyCodecSpecific(nullptr);
  EXPECT_EQ(frame.CodecSpecific()->codecType, kVideoCodecUnknown);
  frame.CopyCodecSpecific(&h);
  // Refers to the block inside the frame, so the later checks through it see the values of later
  // copies.
  const CodecSpecificInfoH264& info = frame.CodecSpecific()->codecSpecific.H264;
  EXPECT_EQ(frame.CodecSpecific()->codecType, kVideoCodecH264);
  EXPECT_EQ(info.picture_id, 300);
  EXPECT_EQ(info.temporal_id, 2);
  EXPECT_EQ(info.ref_picid_delta, 1);
  EXPECT_EQ(info.non_stand_rcc, 1);
  EXPECT_EQ(info.keyframe_mark, 1);
  EXPECT_EQ(info.last_mark, 0);  // H.264 leaves the frame tag alone

  h.codec = kRtpVideoHEVC;
  // The same header, now as HEVC, is the case that carries last_mark across.
  frame.CopyCodecSpecific(&h);
  EXPECT_EQ(frame.CodecSpecific()->codecType, kVideoCodecHEVC);
  EXPECT_EQ(info.last_mark, 9);

  // A codec without a branch of its own falls to the default case, which marks the block as
  // unknown.
  h.codec = kRtpVideoGeneric;
  frame.CopyCodecSpecific(&h);
  EXPECT_EQ(frame.CodecSpecific()->codecType, kVideoCodecUnknown);
}

TEST(VCMEncodedFrameTest, CopyCodecSpecificVp8KeepsWhatTheFirstHeaderSet) {
  VCMEncodedFrame frame;
  RTPVideoHeader h;
  h.codec = kRtpVideoVp8;
  // -1 and 255 stand for values the header does not carry, so the frame keeps its defaults: no
  // picture id and temporal index 0.
  h.codecHeader.VP8.pictureId = -1;
  h.codecHeader.VP8.temporalIdx = 255;
  frame.CopyCodecSpecific(&h);
  const CodecSpecificInfoVP8& vp8 = frame.CodecSpecific()->codecSpecific.VP8;
  EXPECT_EQ(frame.CodecSpecific()->codecType, kVideoCodecVP8);
  EXPECT_EQ(vp8.pictureId, -1);
  EXPECT_EQ(vp8.temporalIdx, 0);
  EXPECT_EQ(vp8.keyIdx, -1);

  h.codecHeader.VP8.pictureId = 77;
  h.codecHeader.VP8.temporalIdx = 2;
  h.codecHeader.VP8.layerSync = true;
  h.codecHeader.VP8.keyIdx = 0x105;  // kept as its low byte
  frame.CopyCodecSpecific(&h);
  // A second header without values leaves the first one's in place.
  RTPVideoHeader empty;
  empty.codec = kRtpVideoVp8;
  // nonReference has no absent value and is copied from each VP8 header, so it changes while the
  // other fields stay.
  empty.codecHeader.VP8.nonReference = true;
  frame.CopyCodecSpecific(&empty);
  EXPECT_EQ(vp8.pictureId, 77);
  EXPECT_EQ(vp8.temporalIdx, 2);
  EXPECT_TRUE(vp8.layerSync);
  EXPECT_EQ(vp8.keyIdx, 5);
  EXPECT_TRUE(vp8.nonReference);
}

TEST(VCMEncodedFrameTest, CopyCodecSpecificVp9ClampsWireCounts) {
  VCMEncodedFrame frame;
  const CodecSpecificInfoVP9& vp9 = frame.CodecSpecific()->codecSpecific.VP9;
  RTPVideoHeader h;
  h.codec = kRtpVideoVp9;
  RTPVideoHeaderVP9& v = h.codecHeader.VP9;
  // Both counts here are within range; ss_data_available is left false, which is why the three
  // layers and the width must not arrive.
  v.num_ref_pics = 2;
  v.pid_diff[0] = 4;
  v.pid_diff[1] = 8;
  v.num_spatial_layers = 3;
  v.spatial_layer_resolution_present = true;
  v.width[0] = 320;
  frame.CopyCodecSpecific(&h);
  // Without the scalability structure: references still, layers not.
  EXPECT_EQ(frame.CodecSpecific()->codecType, kVideoCodecVP9);
  EXPECT_EQ(vp9.num_ref_pics, 2);
  EXPECT_EQ(vp9.p_diff[1], 8);
  EXPECT_EQ(vp9.num_spatial_layers, 0u);
  EXPECT_EQ(vp9.width[0], 0);
  EXPECT_EQ(vp9.gof.num_frames_in_gof, 0u);
  EXPECT_EQ(vp9.picture_id, -1);
  EXPECT_EQ(vp9.tl0_pic_idx, -1);

  // Counts past every array: clamped (ASan would report a read or write
  // past them).
  v.num_ref_pics = 200;
  // Turning this on lets the layer and picture-group counts reach their clamps.
  v.ss_data_available = true;
  v.num_spatial_layers = 1000;
  // 300 checks that the index is not cut to one byte, which would give 44.
  v.tl0_pic_idx = 300;
  auto gof = std::make_shared<GofInfoVP9>();
  gof->num_frames_in_gof = 100000;
  // Entry 254 is near the far end of the table. Its 9 references are clamped, and the third
  // difference arrives only if the copy for that entry still covers index 2.
  gof->num_ref_pics[254] = 9;
  gof->pid_diff[254][2] = 6;
  v.gof = gof;
  frame.CopyCodecSpecific(&h);
  EXPECT_EQ(vp9.num_ref_pics, kMaxVp9RefPics);
  EXPECT_EQ(vp9.num_spatial_layers, kMaxVp9NumberOfSpatialLayers);
  EXPECT_EQ(vp9.width[0], 320);
  EXPECT_EQ(vp9.tl0_pic_idx, 300);
  EXPECT_EQ(vp9.gof.num_frames_in_gof, kMaxVp9FramesInGof);
  EXPECT_EQ(vp9.gof.num_ref_pics[254], kMaxVp9RefPics);
  EXPECT_EQ(vp9.gof.pid_diff[254][2], 6);
}

TEST(OptionStoreTest, ExactBytesOnly) {
  ClearOptionsForTesting();
  // With nothing stored, the option equals no expected text.
  EXPECT_FALSE(IsOptionEqual("enable_stream_jitter_opt", "true"));
  // The stored texts include one longer than the expected word, one shorter and one in another
  // case, so a prefix match or a match that ignores case would fail.
  const struct {
    const char* stored;
    bool equal;
  } kCases[] = {{"true", true},
                {"truex", false},
                {"tru", false},
                {"", false},
                {"TRUE", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    SetOptionForTesting("enable_stream_jitter_opt", c.stored);
    EXPECT_EQ(IsOptionEqual("enable_stream_jitter_opt", "true"), c.equal);
  }
  // Stored options are dropped again so that later tests in the same process do not see them.
  ClearOptionsForTesting();
}

}  // namespace test_encoded_frame
}  // namespace webrtc_qos
