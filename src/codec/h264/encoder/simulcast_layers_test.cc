// Simulcast spatial layers: every layer is a stream of its own at its own
// size, found in the output by its spatial id, and ffmpeg must turn each
// into that layer's reconstruction dump ("rec<id>.yuv") byte for byte.
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "testing/h264_check.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace simulcast_layers_test {
namespace {

using WelsEnc::SEncParamExt;
using WelsEnc::SFrameBSInfo;
using WelsEnc::SLayerBSInfo;

struct LayerSize {
  int w, h;
};

// Two layers, the lower at half size, both at a fixed QP.
SEncParamExt TwoLayers(const LayerSize (&sizes)[2], bool cabac, int slices) {
  SEncParamExt p = h264_testing::EncoderRig::Camera(sizes[1].w, sizes[1].h);
  p.iSpatialLayerNum = 2;
  p.bSimulcastAVC = true;
  p.iEntropyCodingModeFlag = cabac ? 1 : 0;
  p.bEnableReconDump = true;
  p.sSpatialLayers[1] = p.sSpatialLayers[0];
  for (int d = 0; d < 2; ++d) {
    auto& l = p.sSpatialLayers[d];
    l.iVideoWidth = sizes[d].w;
    l.iVideoHeight = sizes[d].h;
    l.fFrameRate = 30;
    l.iSpatialBitrate = 250000;
    l.iDLayerQp = 26 + 4 * d;
    l.sSliceArgument.uiSliceMode =
        slices > 1 ? WelsEnc::SM_FIXEDSLCNUM_SLICE : WelsEnc::SM_SINGLE_SLICE;
    l.sSliceArgument.uiSliceNum = slices;
  }
  return p;
}

// A moving pattern with texture, so that P pictures code motion and
// residuals.
std::vector<uint8_t> MovingPicture(int w, int h, int t) {
  std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
  uint32_t r = 12345u + static_cast<uint32_t>(t);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      r = r * 1664525u + 1013904223u;
      pic[y * w + x] = static_cast<uint8_t>(
          ((x + 3 * t) * 5 ^ y * 3) / 2 +
          (((x + 2 * t) / 20 + y / 16) & 1) * 60 + (r >> 29));
    }
  }
  for (size_t i = static_cast<size_t>(w) * h; i < pic.size(); ++i)
    pic[i] = static_cast<uint8_t>(96 + (i * 7 + t) % 64);
  return pic;
}

std::string RecordBytes(const SLayerBSInfo& l) {
  int size = 0;
  for (int n = 0; n < l.iNalCount; ++n)
    size += l.pNalLengthInByte[n];
  return std::string(reinterpret_cast<const char*>(l.pBsBuf), size);
}

// Runs the test in `dir` so that the dumps take their default names.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    old_ = getcwd(buf, sizeof(buf)) ? buf : "/";
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~ScopedCwd() { (void)!chdir(old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

TEST(SimulcastLayersTest, EachLayerDecodesToItsReconstruction) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const LayerSize kSizes[2] = {{176, 144}, {352, 288}};
  const struct {
    const char* name;
    bool cabac;
    int slices;
  } kCases[] = {
      {"CAVLC, one slice", false, 1},
      {"CABAC, three slices", true, 3},
  };
  constexpr int kFrames = 3;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    ScopedCwd cwd(dir.path());
    ASSERT_TRUE(cwd.ok());
    h264_testing::EncoderRig rig;
    const SEncParamExt p = TwoLayers(kSizes, c.cabac, c.slices);
    ASSERT_EQ(0, rig.encoder().InitializeExt(&p)) << rig.All();
    std::string streams[2];
    for (int f = 0; f < kFrames; ++f) {
      std::vector<uint8_t> pic = MovingPicture(kSizes[1].w, kSizes[1].h, f);
      WelsEnc::SSourcePicture src{};
      src.iColorFormat = WelsEnc::videoFormatI420;
      src.iPicWidth = kSizes[1].w;
      src.iPicHeight = kSizes[1].h;
      src.iStride[0] = kSizes[1].w;
      src.iStride[1] = src.iStride[2] = kSizes[1].w / 2;
      src.pData[0] = pic.data();
      src.pData[1] = src.pData[0] + kSizes[1].w * kSizes[1].h;
      src.pData[2] = src.pData[1] + kSizes[1].w * kSizes[1].h / 4;
      src.uiTimeStamp = f * 33;
      SFrameBSInfo info{};
      ASSERT_EQ(0, rig.encoder().EncodeFrame(&src, &info)) << rig.All();
      // The IDR: each layer's SPS and PPS in records of one NAL unit, then
      // its slices; later frames only the slices of each layer.
      std::vector<std::string> shape;
      for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& r = info.sLayerInfo[l];
        const std::string bytes = RecordBytes(r);
        streams[r.uiSpatialId] += bytes;
        std::string s = std::to_string(r.uiSpatialId) + ":";
        if (r.uiLayerType == 0) {
          ASSERT_EQ(1, r.iNalCount);
          s += bytes.size() > 4 && (bytes[4] & 0x1f) == 7 ? "sps" : "pps";
        } else {
          s += "slices" + std::to_string(r.iNalCount);
        }
        shape.push_back(s);
      }
      const std::string n = "slices" + std::to_string(c.slices);
      const std::vector<std::string> expected =
          f == 0 ? std::vector<std::string>{"0:sps", "0:pps", "0:" + n,
                                            "1:sps", "1:pps", "1:" + n}
                 : std::vector<std::string>{"0:" + n, "1:" + n};
      EXPECT_EQ(expected, shape) << "frame " << f;
      EXPECT_EQ(f == 0 ? WelsEnc::videoFrameTypeIDR : WelsEnc::videoFrameTypeP,
                info.eFrameType);
    }
    for (int d = 0; d < 2; ++d) {
      SCOPED_TRACE("layer " + std::to_string(d));
      const std::string h264 = "layer" + std::to_string(d) + ".h264";
      const std::string yuv = "dec" + std::to_string(d) + ".yuv";
      ASSERT_TRUE(test::WriteStringToFile(h264, streams[d]));
      ASSERT_EQ("", test::DecodeH264WithFfmpeg(h264, yuv));
      const test::I420Difference diff = test::CompareI420(
          "rec" + std::to_string(d) + ".yuv", yuv, kSizes[d].w, kSizes[d].h);
      EXPECT_TRUE(diff.same) << diff.text;
    }
  }
}

}  // namespace
}  // namespace simulcast_layers_test
