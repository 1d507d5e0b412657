// Prefix NAL units before the base layer's slices: their layer fields as a
// scalable decoder reads them, and a plain decoder still turns the stream
// into our reconstruction.
#include "codec/h264/encoder/prefix_nal.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "testing/h264_check.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace prefix_nal_test {
namespace {

// "type" for a slice, "type:b1 b2 b3" (header bytes after the first, hex)
// for a prefix; one entry per NAL unit of the record.
std::vector<std::string> NalShapes(const WelsEnc::SLayerBSInfo& r) {
  std::vector<std::string> out;
  const uint8_t* p = r.pBsBuf;
  for (int n = 0; n < r.iNalCount; ++n) {
    int at = 0;
    while (p[at] == 0)
      ++at;
    ++at;  // the start code's 1
    const int type = p[at] & 0x1f;
    std::string s = std::to_string(type) + "/" + std::to_string(p[at] >> 5);
    if (type == 14) {
      char b[16];
      std::snprintf(b, sizeof(b), ":%02X %02X %02X", p[at + 1], p[at + 2],
                    p[at + 3]);
      s += b;
    }
    out.push_back(s);
    p += r.pNalLengthInByte[n];
  }
  return out;
}

TEST(PrefixNalTest, BaseSlicesCarryPrefixesAndStillDecode) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  constexpr int kW = 176, kH = 144;
  const std::vector<std::string> kPlain[3] = {
      {"5/3", "5/3"}, {"1/0", "1/0"}, {"1/3", "1/3"}};
  const std::vector<std::string> kPrefixed[3] = {
      {"14/3:C0 80 07", "5/3", "14/3:C0 80 07", "5/3"},
      {"14/0:80 80 2F", "1/0", "14/0:80 80 2F", "1/0"},
      {"14/3:80 80 07", "1/3", "14/3:80 80 07", "1/3"}};
  // Two temporal layers: the middle picture is a non-reference one, whose
  // prefix is empty and marked discardable.
  const struct {
    bool prefix;
    int threads;  // slices coded on the pool put their prefixes in order too
    const std::vector<std::string>* frames;  // a slice record's, per frame
  } kCases[] = {
      {false, 1, kPlain},
      {true, 1, kPrefixed},
      {true, 2, kPrefixed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.prefix ? "prefix on, " : "prefix off, ") +
                 std::to_string(c.threads) + " threads");
    test::ScopedTempDir dir;
    WelsEnc::SEncParamExt p = h264_testing::EncoderRig::Camera(kW, kH);
    p.bPrefixNalAddingCtrl = c.prefix;
    p.iTemporalLayerNum = 2;
    p.iMultipleThreadIdc = c.threads;
    p.bEnableReconDump = true;
    p.sSpatialLayers[0].iDLayerQp = 28;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
        WelsEnc::SM_FIXEDSLCNUM_SLICE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceNum = 2;
    h264_testing::EncoderRig rig;
    ASSERT_EQ(0, rig.encoder().InitializeExt(&p)) << rig.All();
    const std::string rec = dir.path() + "/rec.yuv";
    std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                  "%s", rec.c_str());
    std::string stream;
    for (int f = 0; f < 3; ++f) {
      std::vector<uint8_t> pic(kW * kH * 3 / 2);
      for (size_t i = 0; i < pic.size(); ++i)
        pic[i] = static_cast<uint8_t>((i % kW) * 2 + (i / kW) * 3 + 5 * f +
                                      ((i * 2654435761u) >> 28));
      WelsEnc::SSourcePicture src{};
      src.iColorFormat = WelsEnc::videoFormatI420;
      src.iPicWidth = kW;
      src.iPicHeight = kH;
      src.iStride[0] = kW;
      src.iStride[1] = src.iStride[2] = kW / 2;
      src.pData[0] = pic.data();
      src.pData[1] = pic.data() + kW * kH;
      src.pData[2] = src.pData[1] + kW * kH / 4;
      src.uiTimeStamp = f * 33;
      WelsEnc::SFrameBSInfo info{};
      ASSERT_EQ(0, rig.encoder().EncodeFrame(&src, &info)) << rig.All();
      const WelsEnc::SLayerBSInfo& slices = info.sLayerInfo[info.iLayerNum - 1];
      EXPECT_EQ(c.frames[f], NalShapes(slices)) << "frame " << f;
      stream.append(reinterpret_cast<const char*>(info.sLayerInfo[0].pBsBuf),
                    info.iFrameSizeInBytes);
    }
    const std::string h264 = dir.path() + "/out.h264";
    const std::string yuv = dir.path() + "/dec.yuv";
    ASSERT_TRUE(test::WriteStringToFile(h264, stream));
    ASSERT_EQ("", test::DecodeH264WithFfmpeg(h264, yuv));
    const test::I420Difference d = test::CompareI420(rec, yuv, kW, kH);
    EXPECT_TRUE(d.same) << d.text;
  }
}

}  // namespace
}  // namespace prefix_nal_test
