// Intra pictures through EncodeFrame, checked by a decoder we did not write:
// ffmpeg must turn the stream into our reconstruction byte for byte.
#include "codec/h264/encoder/encoder_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cpu_features.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/parameter_sets.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "testing/h264_check.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

using WelsEnc::SEncParamExt;
using WelsEnc::SFrameBSInfo;
using WelsEnc::SLayerBSInfo;
using WelsEnc::SSourcePicture;

// A picture with smooth areas, edges and some noise; `seed` varies it.
// `noise` makes every sample random (worst-case macroblocks).
struct FramePicture {
  // Width and height count luma samples and may be odd; the planes hold rows back to back without
  // padding, so a plane's width is also its stride.
  int w, h;
  std::vector<uint8_t> y, u, v;
  FramePicture(int width, int height, uint32_t seed, bool noise = false)
      : w(width), h(height) {
    // Chroma is halved rounding up, so an odd picture keeps a chroma sample for its last column
    // and row: 641 x 481 gives 321 x 241. Source() must use the same rounding for its strides.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    y.resize(static_cast<size_t>(w) * h);
    u.resize(static_cast<size_t>(cw) * ch);
    v.resize(u.size());
    // The generator depends on the seed alone, so a failing picture can be made again exactly. The
    // arithmetic is unsigned and wraps; the + 1 gives seed 0 a nonzero start as well.
    uint32_t r = seed * 2654435761u + 1;
    auto next = [&r] {
      // The top byte is used because the low bits of a generator with a power-of-two modulus
      // repeat after short periods, which would show as a pattern in the noise.
      r = r * 1664525u + 1013904223u;
      return static_cast<int>(r >> 24);
    };
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        // The smooth term gives 0 to 127, the 24 x 20 checkerboard adds 0 or 90 and the grain 0 to
        // 15, so the sum ends at 232. Each step of the seed shifts the ramp by 7, which makes
        // successive pictures differ in more than their grain.
        int s = noise
                    ? next()
                    : ((i * 3 + j * 2 + static_cast<int>(seed) * 7) & 255) / 2 +
                          ((i / 24 + j / 20) & 1) * 90 + (next() & 15);
        y[j * w + i] = static_cast<uint8_t>(std::min(255, s));
      }
    }
    for (int j = 0; j < ch; ++j) {
      for (int i = 0; i < cw; ++i) {
        // Both chroma ramps stay inside a byte before the cast: U runs from 64 to 198 and V from
        // 73 to 207. U and V draw from the generator in turn, so changing the order of these two
        // statements changes the picture.
        u[j * cw + i] = static_cast<uint8_t>(
            noise ? next() : 64 + ((i * 5 + j) & 127) + (next() & 7));
        v[j * cw + i] = static_cast<uint8_t>(
            noise ? next() : 200 - ((i + j * 3) & 127) + (next() & 7));
      }
    }
  }
  // The result points into this object's vectors and copies no samples. The FramePicture must
  // therefore outlive the EncodeFrame call that reads it, and its planes must not be resized in
  // between.
  SSourcePicture Source(int64_t ts) {
    SSourcePicture s{};
    s.iColorFormat = WelsEnc::videoFormatI420;
    s.iPicWidth = w;
    s.iPicHeight = h;
    s.iStride[0] = w;
    s.iStride[1] = s.iStride[2] = (w + 1) / 2;
    s.pData[0] = y.data();
    s.pData[1] = u.data();
    s.pData[2] = v.data();
    s.uiTimeStamp = ts;
    return s;
  }
};

// The Annex B bytes of every layer of a frame.
std::string FrameBytes(const SFrameBSInfo& info) {
  // The NAL units of a layer lie one after another from pBsBuf, so adding up their lengths gives
  // the layer's size and a single append takes them all. A frame with no layers gives an empty
  // string.
  std::string out;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const auto& layer = info.sLayerInfo[l];
    int size = 0;
    for (int n = 0; n < layer.iNalCount; ++n)
      size += layer.pNalLengthInByte[n];
    out.append(reinterpret_cast<const char*>(layer.pBsBuf), size);
  }
  return out;
}

// An intra period of 1 makes every picture an IDR, and entropy mode 0 selects CAVLC; the CABAC
// tests set that flag to 1 afterwards. The dump is on because DecodeEqual needs rec.yuv, so tests
// that compare no pictures turn it off again.
SEncParamExt AllIntra(int w, int h, int qp) {
  SEncParamExt p = h264_testing::EncoderRig::Camera(w, h);
  p.uiIntraPeriod = 1;
  p.iEntropyCodingModeFlag = 0;
  p.sSpatialLayers[0].iDLayerQp = qp;
  p.bEnableReconDump = true;
  return p;
}

// Encodes `frames` pictures; the stream and the reconstruction go to `dir`.
// Returns "" or what went wrong.
std::string EncodeClip(const SEncParamExt& param,
                       int frames,
                       const std::string& dir,
                       bool noise = false,
                       std::string* stream_out = nullptr) {
  // Each clip gets its own encoder, so numbering and the reconstruction file start afresh. Every
  // failure comes back as text with the rig's log, which lets the caller compare against "" and
  // print the reason.
  h264_testing::EncoderRig rig;
  if (rig.encoder().InitializeExt(&param) != 0)
    return "init failed: " + rig.All();
  const std::string rec = dir + "/rec.yuv";
  // The name goes into the context's own parameters, which can be reached only once InitializeExt
  // has succeeded, and it must be there before the first frame so that no picture of the clip is
  // dumped elsewhere.
  std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                "%s", rec.c_str());
  std::string stream;
  for (int f = 0; f < frames; ++f) {
    // The frame number is the seed, so no two pictures of a clip are alike, and a decoder that
    // repeated or dropped one would not match. Time stamps rise by 33, close to 30 pictures a
    // second in milliseconds.
    FramePicture pic(param.iPicWidth, param.iPicHeight, f, noise);
    SSourcePicture src = pic.Source(f * 33);
    SFrameBSInfo info{};
    const int rc = rig.encoder().EncodeFrame(&src, &info);
    if (rc != 0)
      return "EncodeFrame " + std::to_string(rc) + ": " + rig.All();
    // The bytes are copied before the next picture is coded, since `info` holds only pointers to
    // them.
    stream += FrameBytes(info);
  }
  if (!test::WriteStringToFile(dir + "/out.h264", stream))
    return "cannot write stream";
  if (stream_out)
    *stream_out = stream;
  return "";
}

// Expects out.h264 and rec.yuv in `dir`, written by EncodeClip or by the test itself. Returns ""
// when the pictures agree, otherwise the decoder's message or the first report of a difference.
std::string DecodeEqual(const std::string& dir, int w, int h) {
  const std::string decoded = dir + "/dec.yuv";
  std::string why = test::DecodeH264WithFfmpeg(dir + "/out.h264", decoded);
  if (!why.empty())
    return why;
  // Cropping in 4:2:0 works in steps of two luma samples, so an odd size cannot be signalled. The
  // comparison rounds down to even: 641 x 481 is compared as 640 x 480.
  const test::I420Difference d =
      test::CompareI420(dir + "/rec.yuv", decoded, w & ~1, h & ~1);
  return d.same ? "" : d.text;
}

// TAVO_H264_FULL_GRID=1 (scripts/soak.sh) codes every size at every QP and
// 30 frames of each instead of 2.
// The function table binds SIMD kernels by CPU level; every level must code
// the same bytes: P pictures with motion through the pusher's preset (CABAC,
// partitions, sub-sample search, chroma at the picture's edges).
TEST(EncoderFrameTest, EveryCpuLevelCodesTheSameStream) {
  // The value is copied because the setenv calls below may invalidate the pointer getenv returned.
  // Afterwards `saved` only tells a variable that was unset from one that was set but empty, so
  // that the end of the test can restore either state.
  const char* saved = std::getenv("TAVO_H264_CPU_LEVEL");
  const std::string restore = saved ? saved : "";
  const uint32_t cpu = WelsCommon::WelsCpuFeatureDetectRaw();
  std::string reference;
  for (WelsCommon::CpuLevel level : WelsCommon::kAllCpuLevels) {
    // A level this machine lacks is skipped, as its kernels would use instructions the processor
    // cannot execute. The test thus covers as many levels as the machine offers.
    if (!WelsCommon::WelsCpuHasLevel(cpu, level))
      continue;
    const char* name = WelsCommon::CpuLevelName(level);
    SCOPED_TRACE(name);
    // The level must be in the environment before the encoder is set up, because that is when the
    // kernels for the whole run are chosen. Each level therefore also needs a new rig.
    setenv("TAVO_H264_CPU_LEVEL", name, 1);
    SEncParamExt p = h264_testing::EncoderRig::Camera(176, 144);
    // Period 0 gives an IDR at the start only, so 15 of the 16 pictures are P pictures and run the
    // motion search and compensation kernels, which an all-intra stream would leave untested.
    p.uiIntraPeriod = 0;
    p.sSpatialLayers[0].iDLayerQp = 30;
    h264_testing::EncoderRig rig;
    ASSERT_EQ(0, rig.encoder().InitializeExt(&p)) << rig.All();
    int preset = 1;
    ASSERT_EQ(0,
              rig.encoder().SetOption(WelsEnc::ENCODER_OPTION_PRESET, &preset));
    std::string stream;
    for (int f = 0; f < 16; ++f) {
      FramePicture pic(176, 144, static_cast<uint32_t>(f));
      SSourcePicture src = pic.Source(f * 33);
      SFrameBSInfo info{};
      ASSERT_EQ(0, rig.encoder().EncodeFrame(&src, &info)) << rig.All();
      stream += FrameBytes(info);
    }
    // The first level that runs supplies the reference and later ones are held against it. The
    // streams are compared inside EXPECT_TRUE, so a mismatch prints the short message and not two
    // binary strings.
    if (reference.empty())
      reference = stream;
    else
      EXPECT_TRUE(stream == reference) << "stream differs from the portable";
  }
  if (saved)
    setenv("TAVO_H264_CPU_LEVEL", restore.c_str(), 1);
  else
    unsetenv("TAVO_H264_CPU_LEVEL");
  // Without this the test would also pass if no level had run at all.
  EXPECT_FALSE(reference.empty());
}

TEST(EncoderFrameTest, AllIntraStreamsDecodeToTheReconstruction) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  // Only the presence of the variable counts, whatever its value.
  const bool full = std::getenv("TAVO_H264_FULL_GRID") != nullptr;
  // The sizes go from a single macroblock over 11 x 9 and 22 x 18 macroblocks to a picture that
  // fits no grid: 641 x 481 is coded as 41 x 31 macroblocks, 656 x 496 samples, and needs cropping
  // at the right and bottom.
  const struct {
    int w, h;
  } sizes[] = {{16, 16}, {176, 144}, {352, 288}, {641, 481}};
  for (const auto& s : sizes) {
    for (int qp : {0, 12, 26, 40, 51}) {
      // Large pictures at the ends of the range only, to keep the run short.
      if (!full && s.w > 176 && qp != 0 && qp != 26 && qp != 51)
        continue;
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " qp " +
                   std::to_string(qp));
      // A new folder for each combination makes sure that a stream or reconstruction left by an
      // earlier one can never be compared by mistake.
      test::ScopedTempDir dir;
      ASSERT_EQ(EncodeClip(AllIntra(s.w, s.h, qp), full ? 30 : 2, dir.path()),
                "");
      EXPECT_EQ(DecodeEqual(dir.path(), s.w, s.h), "");
    }
  }
}

}  // namespace

namespace {

// Checks three things on the same stream: the records the encoder fills in, the header fields as
// an independent parser reads them, and the frame types as ffprobe sees them. The parameter sets
// of the last picture are kept for the comparison at the end.
TEST(EncoderFrameTest, RecordsHoldParameterSetsThenTheSlices) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg", "ffprobe"}));
  h264_testing::EncoderRig rig;
  SEncParamExt p = AllIntra(48, 32, 26);
  p.bEnableReconDump = false;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
  test::ScopedTempDir dir;
  std::string stream;
  std::string last_sets;  // the parameter-set record of the last IDR
  for (int f = 0; f < 3; ++f) {
    FramePicture pic(48, 32, f);
    SSourcePicture src = pic.Source(1000 + f);
    SFrameBSInfo info{};
    ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
    // An IDR comes as two layers: layer 0 holds the sequence and picture parameter sets, layer 1
    // the slice. The order matters, as a decoder can't read the slice before it knows the sets.
    ASSERT_EQ(info.iLayerNum, 2);
    EXPECT_EQ(info.sLayerInfo[0].uiLayerType, 0);
    EXPECT_EQ(info.sLayerInfo[0].iNalCount, 2);
    EXPECT_EQ(info.sLayerInfo[1].uiLayerType, 1);
    EXPECT_EQ(info.sLayerInfo[1].iNalCount, 1);
    // Byte 4 is the NAL header, right after the four-byte start code 00 00 00 01. Its low five
    // bits are the unit's type, here 5.
    EXPECT_EQ(info.sLayerInfo[1].pBsBuf[4] & 0x1f, 5);  // IDR slice
    EXPECT_EQ(info.eFrameType, WelsEnc::videoFrameTypeIDR);
    EXPECT_EQ(info.iIdrPicId, f);
    EXPECT_EQ(info.uiTimeStamp, 1000 + f);
    const std::string bytes = FrameBytes(info);
    EXPECT_EQ(info.iFrameSizeInBytes, static_cast<int>(bytes.size()));
    stream += bytes;
    // The parameter sets stand at the front of the frame, so the first two NAL lengths cut them
    // out. Each picture overwrites the string, which leaves those of the third.
    last_sets = bytes.substr(0, info.sLayerInfo[0].pNalLengthInByte[0] +
                                    info.sLayerInfo[0].pNalLengthInByte[1]);
  }
  const std::string h264 = dir.path() + "/s.h264";
  ASSERT_TRUE(test::WriteStringToFile(h264, stream));
  const std::string trace = test::TraceHeaders(h264);
  // The strings hold the column spacing of the trace, then the coded bits, then the value. In
  // Exp-Golomb code 0 is the single bit 1 and 1 is 010. The slice QP delta is 0 because the
  // stream's base QP is 26, the same as this clip's QP.
  for (const char* field :
       {"first_mb_in_slice                                           1 = 0",
        "idr_pic_id                                                  1 = 0",
        "idr_pic_id                                                010 = 1",
        "slice_qp_delta                                              1 = 0",
        "disable_deblocking_filter_idc                               1 = 0"}) {
    EXPECT_NE(trace.find(field), std::string::npos) << field << "\n" << trace;
  }
  // Starts at -1 so that a run which never reports an exit code fails the check.
  int probe_code = -1;
  const std::string frames =
      test::RunProgram({"ffprobe", "-v", "error", "-show_entries",
                        "frame=pict_type,key_frame", "-of", "csv=p=0", h264},
                       &probe_code);
  EXPECT_EQ(probe_code, 0);
  // ffprobe prints the fields in its own order, key_frame before pict_type, although they were
  // asked for the other way round.
  EXPECT_EQ(frames, "1,I\n1,I\n1,I\n");

  // The parameter sets alone, as their own record: those in force, which
  // the last IDR sent (each IDR takes new ids).
  SFrameBSInfo sets{};
  ASSERT_EQ(rig.encoder().EncodeParameterSets(&sets), 0);
  EXPECT_EQ(sets.iLayerNum, 1);
  EXPECT_EQ(sets.sLayerInfo[0].uiLayerType, 0);
  EXPECT_EQ(sets.sLayerInfo[0].eFrameType, 0);
  EXPECT_EQ(sets.sLayerInfo[0].iNalCount, 2);
  EXPECT_EQ(FrameBytes(sets), last_sets);
  // Both misuses give 4: a null record on a working encoder, and a valid record on an encoder that
  // was never initialized.
  EXPECT_EQ(rig.encoder().EncodeParameterSets(nullptr), 4);
  WelsEnc::CWelsH264SVCEncoder idle;
  EXPECT_EQ(idle.EncodeParameterSets(&sets), 4);
}

TEST(EncoderFrameTest, SlicesAndDeblockingModesDecodeToTheReconstruction) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  // 176 x 144 has 99 macroblocks in rows of 11. The raster case must cover them all, 30 + 30 + 39
  // = 99, and 35 fixed slices cannot all start at a row's beginning, so neighbours are missing in
  // the middle of rows too. The offsets are tried at both ends of their range, and once with
  // opposite signs.
  const struct {
    const char* name;
    uint32_t mode, count;
    std::vector<uint32_t> raster;
    int idc, alpha, beta;
  } cases[] = {
      {"fixed 2", WelsEnc::SM_FIXEDSLCNUM_SLICE, 2, {}, 0, 0, 0},
      {"fixed 35", WelsEnc::SM_FIXEDSLCNUM_SLICE, 35, {}, 0, 0, 0},
      {"raster", WelsEnc::SM_RASTER_SLICE, 3, {30, 30, 39}, 0, 0, 0},
      {"off", WelsEnc::SM_FIXEDSLCNUM_SLICE, 4, {}, 1, 0, 0},
      {"not across slices", WelsEnc::SM_FIXEDSLCNUM_SLICE, 4, {}, 2, 0, 0},
      {"offsets -6", WelsEnc::SM_FIXEDSLCNUM_SLICE, 4, {}, 0, -6, -6},
      {"offsets +6, mode 2", WelsEnc::SM_FIXEDSLCNUM_SLICE, 4, {}, 2, 6, 6},
      {"offsets mixed", WelsEnc::SM_SINGLE_SLICE, 1, {}, 0, 6, -6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SEncParamExt p = AllIntra(176, 144, 32);
    p.iMultipleThreadIdc = 1;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = c.mode;
    p.sSpatialLayers[0].sSliceArgument.uiSliceNum = c.count;
    // Only the raster case lists macroblock counts; for the others the vector is empty and the
    // array keeps what Camera put there.
    for (size_t i = 0; i < c.raster.size(); ++i)
      p.sSpatialLayers[0].sSliceArgument.uiSliceMbNum[i] = c.raster[i];
    p.iLoopFilterDisableIdc = c.idc;
    p.iLoopFilterAlphaC0Offset = c.alpha;
    p.iLoopFilterBetaOffset = c.beta;
    test::ScopedTempDir dir;
    ASSERT_EQ(EncodeClip(p, 1, dir.path()), "");
    EXPECT_EQ(DecodeEqual(dir.path(), 176, 144), "");
    const std::string trace = test::TraceHeaders(dir.path() + "/out.h264");
    int slices = 0;
    // Each slice header has exactly one first_mb_in_slice, so counting the name counts the slices.
    // The ++at steps off the match just found; without it find would return the same position
    // forever.
    for (size_t at = 0;
         (at = trace.find("first_mb_in_slice", at)) != std::string::npos; ++at)
      ++slices;
    EXPECT_EQ(slices, static_cast<int>(c.count));
  }
}

// At QP 15 the filter thresholds are 0: nothing is filtered unless the
// offsets lift them.
TEST(EncoderFrameTest, OffsetsDecideWhetherLowQpEdgesAreFiltered) {
  // The filter's table index is QP plus offset, and thresholds are 0 below index 16. Offset 0
  // gives 15 and filters nothing; offset 6 gives 21 and lets small steps between blocks be
  // smoothed.
  for (int offset : {0, 6}) {
    h264_testing::EncoderRig rig;
    SEncParamExt p = AllIntra(64, 64, 15);
    p.bEnableReconDump = false;
    p.iLoopFilterAlphaC0Offset = offset;
    p.iLoopFilterBetaOffset = offset;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    FramePicture pic(64, 64, 3);
    SSourcePicture src = pic.Source(0);
    SFrameBSInfo info{};
    ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
    // The count comes from the frame coder inside the context, so it is read after EncodeFrame and
    // while the rig is still alive.
    const int filtered =
        WelsEnc::FrameCoderForTesting(rig.ctx())->EdgesFiltered();
    if (offset == 0)
      EXPECT_EQ(filtered, 0);
    else
      EXPECT_GT(filtered, 0);
  }
}

TEST(EncoderFrameTest, AfterTheIdrComePUntilAnIdrIsAskedFor) {
  h264_testing::EncoderRig rig;
  SEncParamExt p = AllIntra(32, 32, 26);
  p.bEnableReconDump = false;
  p.uiIntraPeriod = 0;  // IDR only at the start
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
  FramePicture pic(32, 32, 1);
  SSourcePicture src = pic.Source(0);
  SFrameBSInfo info{};
  ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
  EXPECT_EQ(info.eFrameType, WelsEnc::videoFrameTypeIDR);
  SFrameBSInfo next{};
  // The same source is coded twice on purpose: the frame type must follow from the intra period,
  // not from a change in the picture.
  ASSERT_EQ(rig.encoder().EncodeFrame(&src, &next), 0);
  EXPECT_EQ(next.eFrameType, WelsEnc::videoFrameTypeP);
  // A P frame carries no parameter sets: one layer, one non-IDR slice.
  ASSERT_EQ(next.iLayerNum, 1);
  EXPECT_EQ(next.sLayerInfo[0].uiLayerType, 1);
  // NAL type 1 is a slice of a picture that is not an IDR.
  EXPECT_EQ(next.sLayerInfo[0].pBsBuf[4] & 0x1f, 1);
  EXPECT_EQ(next.iFrameNumber, 1);
  EXPECT_EQ(rig.ctx()->sEncoderStatistics[0].uiInputFrameCount, 2u);
  // An IDR asked for is coded next.
  ASSERT_EQ(rig.encoder().ForceIntraFrame(true), 0);
  EXPECT_EQ(rig.encoder().EncodeFrame(&src, &next), 0);
  EXPECT_EQ(next.eFrameType, WelsEnc::videoFrameTypeIDR);
  // IDR ids count IDRs only: the first took 0, the P frame between took none, so this one gets 1.
  EXPECT_EQ(next.iIdrPicId, 1);
}

TEST(EncoderFrameTest, QpDeltasWrapAndTheRoomCheckCountsFromTheEnd) {
  // Signed Exp-Golomb codes order the values 0, 1, -1, 2, -2 and so on, so 1 is code number 1
  // (010) and -1 is code number 2 (011).
  struct {
    int delta;
    const char* bits;
  } codes[] = {{0, "1"}, {-1, "011"}, {1, "010"}};
  for (const auto& c : codes) {
    uint8_t buf[8] = {};
    WelsEnc::BitStreamWriter bs;
    WelsEnc::InitBits(&bs, buf, sizeof(buf));
    ASSERT_EQ(WelsEnc::WriteMbQpDelta(&bs, c.delta), 0);
    // The stop bit and the zeros after it complete the byte, so the few bits of the delta can be
    // read from buf[0]. The comparison then looks only at as many leading bits as the expected
    // code has.
    WelsEnc::BsRbspTrailingBits(&bs);
    std::string bits;
    for (int i = 0; i < 8; ++i)
      bits += (buf[0] >> (7 - i)) & 1 ? '1' : '0';
    EXPECT_EQ(bits.substr(0, std::string(c.bits).size()), c.bits) << c.delta;
  }
  // Deltas live in -26 to 25 and wrap by 52, the number of QPs: 40 - 52 = -12 and -40 + 52 = 12.
  // The last three lines fix the edges, where 25 stays, 26 becomes -26 and -26 stays.
  EXPECT_EQ(WelsEnc::WrapQpDelta(40), -12);
  EXPECT_EQ(WelsEnc::WrapQpDelta(-40), 12);
  EXPECT_EQ(WelsEnc::WrapQpDelta(25), 25);
  EXPECT_EQ(WelsEnc::WrapQpDelta(26), -26);
  EXPECT_EQ(WelsEnc::WrapQpDelta(-26), -26);

  std::vector<uint8_t> room(1000);
  // The write position is moved by hand to leave exactly this many bytes before the end. More than
  // 800 must remain after a macroblock: 801 passes, 800 already counts as overflow.
  for (int left : {801, 800}) {
    WelsEnc::BitStreamWriter bs;
    WelsEnc::InitBits(&bs, room.data(), static_cast<int32_t>(room.size()));
    bs.pCurBuf = bs.pEndBuf - left;
    EXPECT_EQ(WelsEnc::CheckMbRoom(&bs),
              left == 801 ? 0 : WelsEnc::ENC_RESULT_VLC_OVERFLOW);
  }
}

// A QP jump of 40 between macroblocks is coded as its wrapped delta; noise
// at QP 0 forces macroblocks to be coded again with a coarser QP.
TEST(EncoderFrameTest, QpJumpsAndRetriedMacroblocksDecode) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  {
    test::ScopedTempDir dir;
    h264_testing::EncoderRig rig;
    SEncParamExt p = AllIntra(64, 48, 6);
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                  "%s", (dir.path() + "/rec.yuv").c_str());
    std::string stream;
    for (int f = 0; f < 2; ++f) {
      // 64 x 48 has 4 x 3 macroblocks, so number 5 is in the middle with neighbours on all sides.
      // Going from QP 6 to 46 is a step of 40, sent as -12; the decoder computes 6 - 12 + 52 = 46.
      // The way back to 6 is -40, sent as 12.
      if (f == 1)
        WelsEnc::FrameCoderForTesting(rig.ctx())->ForceNextMbQp(5, 46);
      FramePicture pic(64, 48, f);
      SSourcePicture src = pic.Source(f);
      SFrameBSInfo info{};
      ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
      stream += FrameBytes(info);
    }
    // Confirms that the forced QP survived into the coded picture, since the stream would also
    // decode correctly if the request had been ignored.
    EXPECT_EQ(WelsEnc::FrameCoderForTesting(rig.ctx())->MbQp(5), 46);
    ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/out.h264", stream));
    EXPECT_EQ(DecodeEqual(dir.path(), 64, 48), "");
  }
  {
    // CIF noise at QP 0: the worst macroblocks, decoded as coded.
    test::ScopedTempDir dir;
    h264_testing::EncoderRig rig;
    SEncParamExt p = AllIntra(352, 288, 0);
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                  "%s", (dir.path() + "/rec.yuv").c_str());
    FramePicture pic(352, 288, 9, /*noise=*/true);
    SSourcePicture src = pic.Source(0);
    SFrameBSInfo info{};
    ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
    // Both macroblock kinds occur, so both syntaxes are checked.
    int kinds[2] = {};
    // CIF has 22 x 18 = 396 macroblocks. The flag serves as index, so kinds[1] counts 4x4
    // macroblocks and kinds[0] the others.
    for (int mb = 0; mb < 22 * 18; ++mb)
      ++kinds[WelsEnc::FrameCoderForTesting(rig.ctx())->MbIs4x4(mb)];
    EXPECT_GT(kinds[0], 0);
    EXPECT_GT(kinds[1], 0);
    ASSERT_TRUE(
        test::WriteStringToFile(dir.path() + "/out.h264", FrameBytes(info)));
    EXPECT_EQ(DecodeEqual(dir.path(), 352, 288), "");
  }
  {
    // A slice buffer that leaves too little room after a noisy macroblock:
    // it is coded again, coarser, until the room check passes.
    test::ScopedTempDir dir;
    h264_testing::EncoderRig rig;
    SEncParamExt p = AllIntra(16, 16, 0);
    p.bEnableReconDump = false;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    FramePicture pic(16, 16, 11, /*noise=*/true);
    SSourcePicture src = pic.Source(0);
    SFrameBSInfo info{};
    // This picture is coded only for its parameter sets. The slice that follows them in the stream
    // is made below with a coder driven by hand, where the size of the slice buffer can be chosen.
    ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
    const SLayerBSInfo& sets = info.sLayerInfo[0];
    std::string stream(reinterpret_cast<const char*>(sets.pBsBuf),
                       sets.pNalLengthInByte[0] + sets.pNalLengthInByte[1]);

    WelsEnc::IntraPlanes in, rec;
    in.Resize(1, 1);
    rec.Resize(1, 1);
    // The planes can be copied as they are because the picture is exactly one macroblock, so no
    // padding to a multiple of 16 is needed.
    in.y.assign(pic.y.begin(), pic.y.end());
    in.u.assign(pic.u.begin(), pic.u.end());
    in.v.assign(pic.v.begin(), pic.v.end());
    const std::vector<int16_t> map = {0};
    WelsEnc::IntraPictureCoder coder;
    coder.Begin(&in, &rec, &map, 0);
    WelsEnc::IntraSliceHeader h;
    h.iIdrPicId = 1;
    // As more than 800 bytes must stay free after a macroblock, fewer than 400 of the 1200 may be
    // used by the slice header and the macroblock together, too few for this noise at QP 0.
    std::vector<uint8_t> raw(1200);
    WelsEnc::BitStreamWriter bs;
    WelsEnc::InitBits(&bs, raw.data(), static_cast<int32_t>(raw.size()));
    WelsEnc::NalUnitRecord nal{};
    // The owner ties the raw buffer, the bit writer and the NAL record together. The writer must
    // be initialized first; then WelsLoadNal opens the unit, the slice is coded, and WelsUnloadNal
    // closes it before WelsEncodeNal turns the record into stream bytes.
    WelsEnc::SWelsNalOwner owner{raw.data(), &bs, &nal, 0};
    WelsEnc::WelsLoadNal(&owner, WelsEnc::NAL_UNIT_CODED_SLICE_IDR, 3);
    ASSERT_EQ(coder.WelsCodeOneSlice(h, 0, &bs), 0);
    WelsEnc::WelsUnloadNal(&owner);
    // A QP above 0 proves that the retry took place, and as each retry adds 2 to a start of 0 the
    // result must be even.
    EXPECT_GT(coder.MbQp(0), 0);
    EXPECT_EQ(coder.MbQp(0) % 2, 0);
    // A decoder outputs deblocked pictures, so `rec` must be filtered before it is written out for
    // the comparison.
    coder.DeblockPicture(h);
    // Emulation prevention adds at most one byte for every two, so 1200 raw bytes grow to about
    // 1800 plus the start code, well within 3000.
    std::vector<uint8_t> annexb(3000);
    int32_t len = 0;
    ASSERT_EQ(WelsEnc::WelsEncodeNal(&nal, nullptr, 3000, annexb.data(), &len),
              0);
    stream.append(reinterpret_cast<const char*>(annexb.data()), len);
    ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/out.h264", stream));
    // The dump is off and this coder stands outside the encoder, so the test writes the
    // reconstruction itself in I420 order, Y then U then V: 256 + 64 + 64 bytes.
    ASSERT_TRUE(test::WriteStringToFile(
        dir.path() + "/rec.yuv", std::string(rec.y.begin(), rec.y.end()) +
                                     std::string(rec.u.begin(), rec.u.end()) +
                                     std::string(rec.v.begin(), rec.v.end())));
    EXPECT_EQ(DecodeEqual(dir.path(), 16, 16), "");
  }
}

}  // namespace

namespace {

TEST(EncoderFrameTest, MemoryFailureMidFrameReleasesTheContextUntilReset) {
  h264_testing::EncoderRig rig;
  SEncParamExt p = AllIntra(32, 32, 26);
  p.bEnableReconDump = false;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
  FramePicture pic(32, 32, 2);
  SSourcePicture src = pic.Source(0);
  SFrameBSInfo info{};
  // The flag lives in the context, so it disappears with it; the encoder initialized again below
  // starts without the failure.
  rig.ctx()->bFailFrameAllocForTesting = true;
  EXPECT_EQ(rig.encoder().EncodeFrame(&src, &info), 3);
  EXPECT_EQ(info.iLayerNum, 0);
  EXPECT_EQ(rig.ctx(), nullptr);
  EXPECT_TRUE(
      rig.Has("Debug:CWelsH264SVCEncoder::EncodeFrame() not succeed, err=1"))
      << rig.All();
  // With the context gone, frames are still refused with 3 and an intra request with 1.
  // Uninitialize nevertheless succeeds, and only after it does a new InitializeExt bring the
  // encoder back.
  EXPECT_EQ(rig.encoder().EncodeFrame(&src, &info), 3);
  EXPECT_EQ(rig.encoder().ForceIntraFrame(true), 1);
  ASSERT_EQ(rig.encoder().Uninitialize(), 0);
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
  EXPECT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
  EXPECT_EQ(info.eFrameType, WelsEnc::videoFrameTypeIDR);
}

// The statistics line closes a window of more than two seconds' frames once
// the log interval has passed, in the time stamps' own unit.
TEST(EncoderFrameTest, StatisticsLineFollowsTheTimeStamps) {
  // In milliseconds 305 frames end at 304 * 100 / 3 = 10133, which gives lines near 5000 and
  // 10000. In microseconds one step of 33,333 already exceeds the interval, so the number of
  // frames decides: 60 are not yet more than two seconds' worth, 61 are.
  const struct {
    const char* unit;
    int64_t step_num, step_den;  // time stamp step = num / den
    int frames;
    int lines;
  } runs[] = {{"milliseconds", 100, 3, 305, 2},  // near 5 s and 10 s
              {"microseconds, 60 frames", 100000, 3, 60, 0},
              {"microseconds, 61 frames", 100000, 3, 61, 1}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.unit);
    h264_testing::EncoderRig rig;
    SEncParamExt p = AllIntra(16, 16, 30);
    p.bEnableReconDump = false;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    FramePicture pic(16, 16, 4);
    std::vector<int64_t> logged_at;
    for (int f = 0; f < r.frames; ++f) {
      // Multiplying before dividing keeps rounding from adding up: the stamps run 0, 33, 66, 100,
      // so every third one is exact.
      SSourcePicture src = pic.Source(f * r.step_num / r.step_den);
      SFrameBSInfo info{};
      ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
      // CountPrefix counts all such lines so far; when the count passes the number already noted,
      // the frame just coded caused a new one, and its time stamp is kept.
      if (rig.CountPrefix("Info:EncoderStatistics: ") >
          static_cast<int>(logged_at.size()))
        logged_at.push_back(src.uiTimeStamp);
    }
    EXPECT_EQ(static_cast<int>(logged_at.size()), r.lines) << rig.All();
    // The times are checked for the millisecond run only. A line can come only with a frame, so it
    // may be up to one step of about 33 late, which the margin of 40 allows.
    if (r.step_den == 3 && r.step_num == 100 && logged_at.size() == 2) {
      EXPECT_NEAR(static_cast<double>(logged_at[0]), 5000, 40);
      EXPECT_NEAR(static_cast<double>(logged_at[1] - logged_at[0]), 5000, 40);
    }
    EXPECT_EQ(rig.CountPrefix("Warning:Actual input"), 0);
    const auto& st = rig.ctx()->sEncoderStatistics[0];
    EXPECT_EQ(st.uiInputFrameCount, static_cast<uint32_t>(r.frames));
    EXPECT_EQ(st.uiIDRSentNum, static_cast<uint32_t>(r.frames));
    EXPECT_EQ(st.uiWidth, 16u);
    EXPECT_EQ(st.uiAverageFrameQP, 30u);
  }
}

}  // namespace

namespace {

TEST(EncoderFrameTest, NumberingWrapsAndRestartsAtIdr) {
  // frame_num counts modulo 32768 and the picture order count rises by 2 modulo 65536. Starting
  // both at their last value makes one step wrap them together: 32767 + 1 and 65534 + 2 both
  // become 0.
  WelsEnc::SDependencyLayerState st{};
  st.iFrameNum = 32767;
  st.iPoc = 65534;
  WelsEnc::AdvanceFrameNumbering(&st);
  EXPECT_EQ(st.iFrameNum, 0);
  EXPECT_EQ(st.iPoc, 0);
  WelsEnc::AdvanceFrameNumbering(&st);
  EXPECT_EQ(st.iFrameNum, 1);
  EXPECT_EQ(st.iPoc, 2);
  WelsEnc::ResetFrameNumbering(&st);
  EXPECT_EQ(st.iFrameNum, 0);
  EXPECT_EQ(st.iPoc, 0);
}

// The record's PSNR against ffmpeg's psnr filter on the decoded picture;
// a slice QP beyond 51 is clipped before it is written.
TEST(EncoderFrameTest, PsnrMatchesFfmpegAndTheSliceQpIsClipped) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  test::ScopedTempDir dir;
  h264_testing::EncoderRig rig;
  SEncParamExt p = AllIntra(96, 64, 30);
  p.bCalcPSNR = true;
  p.bEnableReconDump = false;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
  FramePicture pic(96, 64, 5);
  SSourcePicture src = pic.Source(0);
  SFrameBSInfo info{};
  ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
  const std::string h264 = dir.path() + "/p.h264";
  ASSERT_TRUE(test::WriteStringToFile(h264, FrameBytes(info)));
  const std::string source = dir.path() + "/src.yuv";
  ASSERT_TRUE(test::WriteStringToFile(
      source, std::string(pic.y.begin(), pic.y.end()) +
                  std::string(pic.u.begin(), pic.u.end()) +
                  std::string(pic.v.begin(), pic.v.end())));
  const std::string log = dir.path() + "/psnr.txt";
  int code = 0;
  std::string err;
  // Raw video has no header, so its format, pixel layout and size must be given, and they must
  // stand just before the input they describe. The stream needs none of this.
  test::RunProgram({"ffmpeg", "-v", "error", "-i", h264, "-f", "rawvideo",
                    "-pix_fmt", "yuv420p", "-s", "96x64", "-i", source,
                    "-lavfi", "psnr=stats_file=" + log, "-f", "null", "-"},
                   &code, &err);
  ASSERT_EQ(code, 0) << err;
  const std::string stats = test::ReadFileToString(log);
  // A missing key gives -1, which no PSNR here comes near, so the comparison fails and prints the
  // file. Otherwise stod reads the number after the key and stops at the next space.
  auto value = [&stats](const char* key) {
    const size_t at = stats.find(key);
    return at == std::string::npos ? -1.0
                                   : std::stod(stats.substr(at + strlen(key)));
  };
  EXPECT_NEAR(info.fPsnrY, value("psnr_y:"), 0.01) << stats;
  EXPECT_NEAR(info.fPsnrU, value("psnr_u:"), 0.01) << stats;
  EXPECT_NEAR(info.fPsnrV, value("psnr_v:"), 0.01) << stats;
  // Identical planes have an error of 0, for which the PSNR formula has no finite value, so a
  // fixed constant is returned.
  EXPECT_FLOAT_EQ(WelsEnc::PlanePsnr(pic.y.data(), pic.y.data(), 96, 96, 64),
                  WelsEnc::kPsnrOfIdenticalPlanes);

  // The QP is changed in the running context, past the checks made at initialization. The slice
  // must carry 51, which against the base QP of 26 is a delta of 25.
  rig.ctx()->pSvcParam->sSpatialLayers[0].iDLayerQp = 60;
  ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
  ASSERT_TRUE(test::WriteStringToFile(h264, FrameBytes(info)));
  const std::string trace = test::TraceHeaders(h264);
  const size_t at = trace.find("slice_qp_delta");
  ASSERT_NE(at, std::string::npos) << trace;
  // The search is limited to this one line, so that a 25 in another header field cannot satisfy
  // the check.
  const std::string line = trace.substr(at, trace.find('\n', at) - at);
  EXPECT_NE(line.find("= 25"), std::string::npos) << line;
  EXPECT_EQ(test::DecodeH264WithFfmpeg(h264, dir.path() + "/d.yuv"), "");
}

}  // namespace

namespace {

TEST(EncoderFrameTest, ReconstructionDumpCropsAppendsAndSurvivesDeletion) {
  test::ScopedTempDir dir;
  const std::string name = dir.path() + "/rec0.yuv";
  WelsEnc::IntraPlanes rec;
  // Resize counts macroblocks, while crop values count pairs of luma samples. Cropping 4 on the
  // right and 8 at the bottom removes 8 columns and 16 rows, which leaves 24 x 32, or 1152 bytes
  // with chroma.
  rec.Resize(2, 3);  // 32 x 48
  WelsEnc::SpsRecord sps{};
  sps.bFrameCropping = 1;
  sps.iCropRight = 4;
  sps.iCropBottom = 8;
  WelsEnc::DumpReconstruction(nullptr, rec, sps, name.c_str(), false);
  EXPECT_EQ(test::ReadFileToString(name).size(), 24u * 32 * 3 / 2);
  WelsEnc::DumpReconstruction(nullptr, rec, sps, name.c_str(), true);
  EXPECT_EQ(test::ReadFileToString(name).size(), 2 * 24u * 32 * 3 / 2);
  // Without cropping the whole 32 x 48 is written. As the call does not append, the size checked
  // is that of one picture, not of the three written so far.
  sps.bFrameCropping = 0;
  WelsEnc::DumpReconstruction(nullptr, rec, sps, name.c_str(), false);
  EXPECT_EQ(test::ReadFileToString(name).size(), 32u * 48 * 3 / 2);
  // The dump shows what was streamed: the user's alone, whatever the umask,
  // and never written through a link at its name.
  struct stat st;
  // The mask drops the file type bits that st_mode also holds and leaves only the permissions.
  ASSERT_EQ(0, stat(name.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const std::string target = dir.path() + "/target";
  const std::string link = dir.path() + "/link.yuv";
  ASSERT_TRUE(test::WriteStringToFile(target, "keep"));
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  // Both ways of opening the file are tried, since creating and appending could each follow the
  // link.
  for (bool append : {false, true})
    WelsEnc::DumpReconstruction(nullptr, rec, sps, link.c_str(), append);
  EXPECT_EQ("keep", test::ReadFileToString(target));

  // Through the encoder: appended per frame, made again when deleted.
  h264_testing::EncoderRig rig;
  SEncParamExt p = AllIntra(16, 16, 26);
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
  std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                "%s", name.c_str());
  FramePicture pic(16, 16, 1);
  SSourcePicture src = pic.Source(0);
  SFrameBSInfo info{};
  for (int f = 0; f < 2; ++f)
    ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
  // The file still held 2304 bytes from the calls above. Finding just two pictures of 16 * 16 * 3
  // / 2 = 384 bytes shows that the first frame after initialization starts the file over and the
  // second appends.
  EXPECT_EQ(test::ReadFileToString(name).size(), 2 * 384u);
  std::remove(name.c_str());
  ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
  EXPECT_EQ(test::ReadFileToString(name).size(), 384u);

  // A file that cannot be made is skipped with a warning; coding goes on.
  const std::string lost = dir.path() + "/no/such/folder/rec.yuv";
  std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                "%s", lost.c_str());
  // The reconstruction file is only an aid, so failing to open it must neither change the return
  // code nor cost the frame its layers.
  EXPECT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
  EXPECT_GT(info.iLayerNum, 0);
  EXPECT_TRUE(
      rig.Has("Warning:DumpReconstructedPicture(), cannot open " + lost))
      << rig.All();

  // Without a name the dump is "rec0.yuv" in the working folder.
  std::remove(name.c_str());
  // The working folder belongs to the whole process, so it is remembered here and restored before
  // the result is checked. A failed frame then cannot leave later tests in a folder that is about
  // to be deleted.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  h264_testing::EncoderRig unnamed;
  ASSERT_EQ(unnamed.encoder().InitializeExt(&p), 0);
  unnamed.ctx()->pSvcParam->sLayerStates[0].szReconFileName[0] = '\0';
  const int rc = unnamed.encoder().EncodeFrame(&src, &info);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(test::ReadFileToString(name).size(), 384u);
}

}  // namespace

namespace {

// 1920 x 1080 is coded as 1088 rows and cropped; opt-in for its run time.
TEST(EncoderFrameTest, FullHdStreamDecodesCropped) {
  // 1080 is not a multiple of 16: 68 macroblock rows make 1088, and the eight extra rows must be
  // cropped away or the decoded picture would have the wrong size.
  if (!std::getenv("TAVO_H264_FULL_HD"))
    GTEST_SKIP() << "set TAVO_H264_FULL_HD=1 to run";
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  test::ScopedTempDir dir;
  ASSERT_EQ(EncodeClip(AllIntra(1920, 1080, 26), 1, dir.path()), "");
  EXPECT_EQ(DecodeEqual(dir.path(), 1920, 1080), "");
}

}  // namespace

namespace {

// A frame whose parameter sets do not fit delivers nothing and leaves the
// IDR pending: the next frame is that IDR, parameter sets first.
TEST(EncoderFrameTest, FailedParameterSetsKeepTheIdrPending) {
  h264_testing::EncoderRig rig;
  SEncParamExt p = AllIntra(32, 32, 26);
  p.bEnableReconDump = false;
  p.uiIntraPeriod = 0;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
  FramePicture pic(32, 32, 6);
  SSourcePicture src = pic.Source(0);
  SFrameBSInfo info{};
  rig.ctx()->bFailParasetWriteForTesting = true;
  // The driver is called directly, because EncodeFrame answers this same failure by releasing the
  // context, and then no pending flag would be left to look at. The failure strikes once: the
  // second call succeeds without the flag being cleared here.
  EXPECT_EQ(WelsEnc::WelsEncoderEncodeExt(rig.ctx(), &info, &src),
            WelsEnc::ENC_RESULT_BUFFER_OVERFLOW);
  EXPECT_EQ(info.iLayerNum, 0);
  EXPECT_TRUE(rig.ctx()->pSvcParam->sLayerStates[0].bEncCurFrmAsIdrFlag);
  ASSERT_EQ(WelsEnc::WelsEncoderEncodeExt(rig.ctx(), &info, &src), 0);
  EXPECT_EQ(info.eFrameType, WelsEnc::videoFrameTypeIDR);
  // The failed attempt used up no IDR id, so this is still number 0.
  EXPECT_EQ(info.iIdrPicId, 0);
  EXPECT_EQ(info.sLayerInfo[0].iNalCount, 2);
  // Type 7 is the sequence parameter set, which has to come first because the picture parameter
  // set refers to it.
  EXPECT_EQ(info.sLayerInfo[0].pBsBuf[4] & 0x1f, 7);
}

}  // namespace

namespace {

// Pictures of another size than configured go through the intake's
// scaling; the coded stream keeps the configured size.
TEST(EncoderFrameTest, PicturesOfOtherSizesAreCodedAtTheConfiguredSize) {
  h264_testing::EncoderRig rig;
  SEncParamExt p = AllIntra(64, 48, 26);
  p.bEnableReconDump = false;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
  std::string stream;
  for (const auto& size :
       {std::pair{80, 60}, std::pair{32, 24}, std::pair{64, 48}}) {
    FramePicture pic(size.first, size.second, 8);
    SSourcePicture src = pic.Source(0);
    SFrameBSInfo info{};
    EXPECT_EQ(rig.encoder().EncodeFrame(&src, &info), 0) << rig.All();
    stream += FrameBytes(info);
  }
  // The encoder's return codes are checked on every machine and only the decoding depends on
  // ffmpeg, so the test is not skipped as a whole.
  if (test::MissingProgramsReason({"ffmpeg"}).empty()) {
    test::ScopedTempDir dir;
    const std::string h264 = dir.path() + "/sizes.h264";
    ASSERT_TRUE(test::WriteStringToFile(h264, stream));
    const std::string yuv = dir.path() + "/sizes.yuv";
    EXPECT_EQ(test::DecodeH264WithFfmpeg(h264, yuv), "");
    // Three pictures of 64 * 48 * 3 / 2 = 4608 bytes make 13824. A picture coded at its source
    // size would change the total.
    EXPECT_EQ(test::ReadFileToString(yuv).size(), 3u * 64 * 48 * 3 / 2);
  }
}

}  // namespace

namespace tavo::h264::test_frame_results {

// What the interface answers for each result of the frame driver: a
// memory or output failure (1, 32, 64) releases the context (3), any
// other failure refuses the frame (2); a refused frame is not counted.
TEST(EncoderFrameTest, DriverResultsMapToInterfaceCodes) {
  // One case makes the parameter sets really overflow; the others inject the driver's result. The
  // last value matches none of the named results and shows that an unknown failure refuses the
  // frame but keeps the context.
  const struct {
    int32_t driver;
    bool paraset_seam;  // the real overflow, not an injected result
    int expected;
  } cases[] = {
      {WelsEnc::ENC_RESULT_MEMORY, false, 3},
      {WelsEnc::ENC_RESULT_BUFFER_OVERFLOW, true, 3},
      {WelsEnc::ENC_RESULT_VLC_OVERFLOW, false, 3},
      {WelsEnc::ENC_RESULT_CORRECTED, false, 2},
      {WelsEnc::ENC_RESULT_UNSUPPORTED, false, 2},
      {WelsEnc::ENC_RESULT_UNEXPECTED, false, 2},
      {WelsEnc::ENC_RESULT_INVALID_INPUT, false, 2},
      {0x1234, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    h264_testing::EncoderRig rig;
    SEncParamExt p = AllIntra(32, 32, 26);
    p.bEnableReconDump = false;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    FramePicture pic(32, 32, 3);
    SSourcePicture src = pic.Source(0);
    SFrameBSInfo info{};
    ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
    if (c.paraset_seam) {
      // Parameter sets are written only with an IDR, so one is asked for to make sure the write
      // that is to fail takes place.
      ASSERT_EQ(rig.encoder().ForceIntraFrame(true), 0);
      rig.ctx()->bFailParasetWriteForTesting = true;
    } else {
      rig.ctx()->iFrameResultForTesting = c.driver;
    }
    src = pic.Source(33);
    EXPECT_EQ(rig.encoder().EncodeFrame(&src, &info), c.expected) << rig.All();
    // The first frame filled `info` with layers, so 0 here shows that a failed call clears the
    // record and leaves no stale data behind.
    EXPECT_EQ(info.iLayerNum, 0);
    EXPECT_TRUE(
        rig.Has("Error:CWelsH264SVCEncoder::EncodeFrame(), "
                "kiEncoderReturn " +
                std::to_string(c.expected)))
        << rig.All();
    if (c.expected == 3) {
      EXPECT_EQ(rig.ctx(), nullptr);
      EXPECT_EQ(rig.encoder().ForceIntraFrame(true), 1);
      continue;
    }
    if (c.driver == WelsEnc::ENC_RESULT_CORRECTED) {
      EXPECT_TRUE(
          rig.Has("Error:unexpected return(8) from EncodeFrameInternal()!"))
          << rig.All();
    }
    // Refused, not counted, and the next frame is coded and counted.
    ASSERT_NE(rig.ctx(), nullptr);
    // Only the first frame counts so far. The next one succeeds although nothing was reset here,
    // so an injected result applies to a single frame.
    EXPECT_EQ(rig.ctx()->sEncoderStatistics[0].uiInputFrameCount, 1u);
    src = pic.Source(66);
    EXPECT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
    EXPECT_GT(info.iLayerNum, 0);
    EXPECT_EQ(rig.ctx()->sEncoderStatistics[0].uiInputFrameCount, 2u);
  }
}

// A refused frame takes no frame_num or picture order count: the decoder
// must see no gap. An IDR starts both again.
TEST(EncoderFrameTest, RefusedFramesLeaveTheNumberingAlone) {
  h264_testing::EncoderRig rig;
  SEncParamExt p = AllIntra(32, 32, 26);
  p.bEnableReconDump = false;
  p.uiIntraPeriod = 0;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
  FramePicture pic(32, 32, 5);
  // The picture order count is twice frame_num. The third step is refused, so the fourth goes on
  // with 2 and 4 as if it had not happened; after the forced IDR a refusal likewise leaves 1 and 2
  // for the next picture. The numbers given for refused steps are not read.
  struct Step {
    bool refuse, idr;
    int frame_num, poc;
  } steps[] = {{false, false, 0, 0}, {false, false, 1, 2}, {true, false, 0, 0},
               {false, false, 2, 4}, {false, true, 0, 0},  {true, false, 0, 0},
               {false, false, 1, 2}};
  int64_t ts = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(ts);
    if (st.idr)
      ASSERT_EQ(rig.encoder().ForceIntraFrame(true), 0);
    if (st.refuse)
      rig.ctx()->iFrameResultForTesting = WelsEnc::ENC_RESULT_UNEXPECTED;
    SSourcePicture src = pic.Source(ts += 33);
    SFrameBSInfo info{};
    const int rc = rig.encoder().EncodeFrame(&src, &info);
    if (st.refuse) {
      EXPECT_EQ(rc, 2);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(info.iFrameNumber, st.frame_num);
    EXPECT_EQ(info.iPicOrderCnt, st.poc);
  }
}

}  // namespace tavo::h264::test_frame_results

namespace tavo::h264::test_intra_modes {

// Modes follow the neighbours a macroblock has: none gives DC (128) for
// 16x16 and chroma; plane needs left, top and top-left; in the first
// macroblock, 4x4 block 0 has no neighbour (DC), block 1 only its left
// one, block 2 only those above.
TEST(EncoderFrameTest, IntraModesFollowTheNeighbours) {
  // The flags gather over all seeds, because no single picture has to show every mode. They are
  // checked at the end to make sure the rules in the loop were tested on more than DC blocks.
  bool block1_not_dc = false, block2_not_dc = false, plane_seen = false;
  int mb0_4x4 = 0;
  for (uint32_t seed = 0; seed < 6; ++seed) {
    SCOPED_TRACE(seed);
    h264_testing::EncoderRig rig;
    // Even seeds give noise at QP 0 and odd ones the smoother picture at QP 20, so that both 4x4
    // and plane prediction get a chance to be chosen.
    const bool noise = seed % 2 == 0;
    SEncParamExt p = AllIntra(48, 48, noise ? 0 : 20);
    p.bEnableReconDump = false;
    p.iLoopFilterDisableIdc = 1;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    FramePicture pic(48, 48, seed, noise);
    SSourcePicture src = pic.Source(0);
    SFrameBSInfo info{};
    ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
    const WelsEnc::IntraPictureCoder* c =
        WelsEnc::FrameCoderForTesting(rig.ctx());
    for (int mb = 0; mb < 9; ++mb) {
      // Nine macroblocks lie in three columns, so column 0 has no left neighbour and numbers 0 to
      // 2 none above. With both present, the top-left one exists too.
      const bool left = mb % 3 > 0, top = mb >= 3;
      // The two numberings differ: 16x16 has 0 vertical, 1 horizontal, 2 DC, 3 plane, while chroma
      // has 0 DC, 1 horizontal, 2 vertical, 3 plane. That is why the checks below pair 0 with 2.
      const int m16 = c->Intra16x16Mode(mb), mc = c->ChromaMode(mb);
      if (!left && !top) {
        EXPECT_EQ(m16, 2);
        EXPECT_EQ(mc, 0);
      }
      if (!top) {
        EXPECT_NE(m16, 0) << mb;
        EXPECT_NE(mc, 2) << mb;
      }
      if (!left) {
        EXPECT_NE(m16, 1) << mb;
        EXPECT_NE(mc, 1) << mb;
      }
      if (!left || !top) {
        EXPECT_NE(m16, 3) << mb;
        EXPECT_NE(mc, 3) << mb;
      }
      plane_seen |= m16 == 3 || mc == 3;
    }
    if (!c->MbIs4x4(0))
      continue;
    ++mb0_4x4;
    EXPECT_EQ(c->Intra4x4Mode(0, 0, 0), 2);
    const int b1 = c->Intra4x4Mode(0, 1, 0), b2 = c->Intra4x4Mode(0, 0, 1);
    // With only left samples a block can use horizontal (1), DC (2) or horizontal-up (8). With
    // only those above, block 2 can use vertical (0), DC (2), diagonal-down-left (3) or
    // vertical-left (7).
    EXPECT_TRUE(b1 == 1 || b1 == 2 || b1 == 8) << b1;
    EXPECT_TRUE(b2 == 0 || b2 == 2 || b2 == 3 || b2 == 7) << b2;
    block1_not_dc |= b1 != 2;
    block2_not_dc |= b2 != 2;
  }
  EXPECT_GT(mb0_4x4, 0);
  EXPECT_TRUE(block1_not_dc);
  EXPECT_TRUE(block2_not_dc);
  EXPECT_TRUE(plane_seen);
}

// The low-complexity 4x4 decision (camera, complexity 0) against the full
// one on the same intra picture: smooth macroblocks (top row) never try
// 4x4, striped ones at four angles still find their diagonal modes, and
// the picture costs about what the full decision makes of it.
TEST(EncoderFrameTest, FastIntra4x4SkipsSmoothBlocksAndFindsDiagonals) {
  constexpr int kW = 64, kH = 64;
  FramePicture pic(kW, kH, 0);
  for (int j = 0; j < kH; ++j) {
    for (int i = 0; i < kW; ++i) {
      // Stripes per macroblock column: two diagonals, steep, shallow.
      static constexpr int kDir[4][2] = {{1, 1}, {1, -1}, {1, 3}, {3, 1}};
      const int* d = kDir[i / 16];
      // The stripes are sine waves that repeat every 7 steps of the weighted sum. A period that
      // does not divide 16 keeps the pattern from looking the same in each block.
      const double phase = (d[0] * i + d[1] * j) * 2 * 3.14159265 / 7;
      // The top row of macroblocks gets a gentle ramp from 90 to 106, the rest swings between 58
      // and 198, so both stay inside a byte.
      pic.y[j * kW + i] = static_cast<uint8_t>(
          j < 16 ? 90 + i / 4 + j / 8 : 128 + 70 * std::sin(phase));
    }
  }
  size_t bytes[2] = {};
  int diagonal_blocks = 0;
  for (int complexity : {2, 0}) {
    SCOPED_TRACE(complexity);
    h264_testing::EncoderRig rig;
    SEncParamExt p = AllIntra(kW, kH, 24);
    p.bEnableReconDump = false;
    p.iComplexityMode = complexity;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    SSourcePicture src = pic.Source(0);
    SFrameBSInfo info{};
    ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
    // The full decision runs first and fills bytes[0]; complexity 0 fills bytes[1].
    bytes[complexity == 0] = FrameBytes(info).size();
    const WelsEnc::IntraPictureCoder* c =
        WelsEnc::FrameCoderForTesting(rig.ctx());
    if (complexity != 0)
      continue;
    for (int mb = 0; mb < 4; ++mb)
      EXPECT_FALSE(c->MbIs4x4(mb)) << mb;
    for (int mb = 4; mb < 16; ++mb) {
      // The condition also asks for a 4x4 macroblock, so others add nothing to the count. Modes
      // above 2 are the directional ones other than vertical and horizontal.
      for (int b = 0; b < 16 && c->MbIs4x4(mb); ++b) {
        const int m = c->Intra4x4Mode(mb, b % 4, b / 4);
        diagonal_blocks += m > 2;
      }
    }
  }
  // More than 16 blocks is more than a single macroblock could supply.
  EXPECT_GT(diagonal_blocks, 16);
  EXPECT_LE(bytes[1], bytes[0] * 11 / 10) << bytes[0];
}

}  // namespace tavo::h264::test_intra_modes

namespace {

// CABAC under pressure: CIF noise at QP 0 through the frame driver, and a
// slice buffer that leaves too little room after a noisy macroblock, so
// that the macroblock is coded again at QP + 2 from the engine's restored
// state. Both must decode to the reconstruction.
TEST(CabacStreamTest, NoiseAtQpZeroAndRetriedMacroblocksDecode) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  {
    test::ScopedTempDir dir;
    h264_testing::EncoderRig rig;
    SEncParamExt p = AllIntra(352, 288, 0);
    p.iEntropyCodingModeFlag = 1;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                  "%s", (dir.path() + "/rec.yuv").c_str());
    FramePicture pic(352, 288, 9, /*noise=*/true);
    SSourcePicture src = pic.Source(0);
    SFrameBSInfo info{};
    ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
    ASSERT_TRUE(
        test::WriteStringToFile(dir.path() + "/out.h264", FrameBytes(info)));
    EXPECT_EQ(DecodeEqual(dir.path(), 352, 288), "");
  }
  // With one macroblock the retry comes at the start of the slice; with two, the first has already
  // moved the arithmetic coder and its contexts, and a faulty restore would spoil everything after
  // it.
  for (int mbs_wide : {1, 2}) {
    SCOPED_TRACE(mbs_wide);
    test::ScopedTempDir dir;
    h264_testing::EncoderRig rig;
    const int w = 16 * mbs_wide;
    SEncParamExt p = AllIntra(w, 16, 0);
    p.iEntropyCodingModeFlag = 1;
    p.bEnableReconDump = false;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    FramePicture pic(w, 16, 11, /*noise=*/true);
    SSourcePicture src = pic.Source(0);
    SFrameBSInfo info{};
    // The parameter sets must come from an encoder in CABAC mode, because the picture parameter
    // set tells the decoder which entropy coding the slice uses.
    ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
    const SLayerBSInfo& sets = info.sLayerInfo[0];
    std::string stream(reinterpret_cast<const char*>(sets.pBsBuf),
                       sets.pNalLengthInByte[0] + sets.pNalLengthInByte[1]);

    WelsEnc::IntraPlanes in, rec;
    in.Resize(mbs_wide, 1);
    in.y.assign(pic.y.begin(), pic.y.end());
    in.u.assign(pic.u.begin(), pic.u.end());
    in.v.assign(pic.v.begin(), pic.v.end());
    const std::vector<int16_t> map(static_cast<size_t>(mbs_wide), 0);
    WelsEnc::IntraPictureCoder coder;
    WelsEnc::IntraSliceHeader h;
    h.iIdrPicId = 1;
    WelsEnc::NalUnitRecord nal{};
    std::vector<uint8_t> raw;
    // Codes the same slice into a buffer of the given size and returns its length in bytes, or the
    // negated error. `raw`, `nal` and `rec` are declared outside because the last run's data is
    // still needed for packing and comparison; each run resets them, so the first leaves no trace
    // in the second.
    const auto code = [&](size_t size) {
      rec.Resize(mbs_wide, 1);
      coder.Begin(&in, &rec, &map, 0);
      coder.SetCabac(true);
      raw.assign(size, 0);
      WelsEnc::BitStreamWriter bs;
      WelsEnc::InitBits(&bs, raw.data(), static_cast<int32_t>(raw.size()));
      nal = {};
      WelsEnc::SWelsNalOwner owner{raw.data(), &bs, &nal, 0};
      WelsEnc::WelsLoadNal(&owner, WelsEnc::NAL_UNIT_CODED_SLICE_IDR, 3);
      const int32_t rc = coder.WelsCodeOneSlice(h, 0, &bs);
      WelsEnc::WelsUnloadNal(&owner);
      return rc == 0 ? WelsEnc::BsGetBytePos(&bs) : -rc;
    };
    // Unhindered, every macroblock keeps QP 0 and the slice takes `whole`
    // bytes. With room for 100 bytes less past the 800 kept free, the last
    // macroblock no longer fits and is coded again, coarser (the first of
    // two still fits, so the restore happens in the middle of the slice).
    const int whole = code(1 << 16);
    ASSERT_GT(whole, 200);
    for (int mb = 0; mb < mbs_wide; ++mb)
      ASSERT_EQ(coder.MbQp(mb), 0);
    // Had the last macroblock kept QP 0, only about 700 bytes would be left where more than 800
    // are required, so it must shrink by at least 100 bytes.
    ASSERT_GT(code(800 + static_cast<size_t>(whole) - 100), 0);
    // For a single macroblock this loop is empty, as the first is then also the last.
    for (int mb = 0; mb + 1 < mbs_wide; ++mb)
      EXPECT_EQ(coder.MbQp(mb), 0);
    EXPECT_GT(coder.MbQp(mbs_wide - 1), 0);
    EXPECT_EQ(coder.MbQp(mbs_wide - 1) % 2, 0);
    coder.DeblockPicture(h);
    std::vector<uint8_t> annexb(1 << 16);
    int32_t len = 0;
    ASSERT_EQ(
        WelsEnc::WelsEncodeNal(&nal, nullptr, 1 << 16, annexb.data(), &len), 0);
    stream.append(reinterpret_cast<const char*>(annexb.data()), len);
    ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/out.h264", stream));
    ASSERT_TRUE(test::WriteStringToFile(
        dir.path() + "/rec.yuv", std::string(rec.y.begin(), rec.y.end()) +
                                     std::string(rec.u.begin(), rec.u.end()) +
                                     std::string(rec.v.begin(), rec.v.end())));
    EXPECT_EQ(DecodeEqual(dir.path(), w, 16), "");
  }
}

// A flat white picture at QP 0: the first macroblock's luma DC level
// (about 3,250) is beyond CAVLC's escape, so a CAVLC macroblock is coded
// again, coarser. CABAC codes any level: there every macroblock keeps
// QP 0. Both streams decode to the reconstruction.
TEST(CabacStreamTest, LevelBeyondCavlcsEscapeKeepsItsQpInCabac) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  for (int cabac : {0, 1}) {
    SCOPED_TRACE(cabac);
    test::ScopedTempDir dir;
    h264_testing::EncoderRig rig;
    SEncParamExt p = AllIntra(32, 32, 0);
    p.iEntropyCodingModeFlag = cabac;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                  "%s", (dir.path() + "/rec.yuv").c_str());
    FramePicture pic(32, 32, 0);
    // Only luma is made white; chroma keeps its pattern. The first macroblock has no neighbours
    // and is predicted as 128, so its whole difference of 127 ends up in the DC level.
    std::fill(pic.y.begin(), pic.y.end(), 255);
    SSourcePicture src = pic.Source(0);
    SFrameBSInfo info{};
    ASSERT_EQ(rig.encoder().EncodeFrame(&src, &info), 0);
    const WelsEnc::IntraPictureCoder* c =
        WelsEnc::FrameCoderForTesting(rig.ctx());
    if (cabac) {
      for (int mb = 0; mb < 4; ++mb)
        EXPECT_EQ(c->MbQp(mb), 0) << mb;
    } else {
      // Only the first macroblock is checked, since later ones can predict white from their
      // neighbours and need no large level.
      EXPECT_GT(c->MbQp(0), 0);
    }
    ASSERT_TRUE(
        test::WriteStringToFile(dir.path() + "/out.h264", FrameBytes(info)));
    EXPECT_EQ(DecodeEqual(dir.path(), 32, 32), "");
  }
}

}  // namespace
