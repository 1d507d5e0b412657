// Intra pictures through EncodeFrame, checked by a decoder we did not write:
// ffmpeg must turn the stream into our reconstruction byte for byte.
#include "codec/h264/encoder/encoder_frame.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "testing/h264_check.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace {

using WelsEnc::SEncParamExt;
using WelsEnc::SFrameBSInfo;
using WelsEnc::SSourcePicture;

// A picture with smooth areas, edges and some noise; `seed` varies it.
// `noise` makes every sample random (worst-case macroblocks).
struct FramePicture {
  int w, h;
  std::vector<uint8_t> y, u, v;
  FramePicture(int width, int height, uint32_t seed, bool noise = false)
      : w(width), h(height) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    y.resize(static_cast<size_t>(w) * h);
    u.resize(static_cast<size_t>(cw) * ch);
    v.resize(u.size());
    uint32_t r = seed * 2654435761u + 1;
    auto next = [&r] {
      r = r * 1664525u + 1013904223u;
      return static_cast<int>(r >> 24);
    };
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        int s = noise ? next()
                      : ((i * 3 + j * 2 + static_cast<int>(seed) * 7) & 255) /
                                2 +
                            ((i / 24 + j / 20) & 1) * 90 + (next() & 15);
        y[j * w + i] = static_cast<uint8_t>(std::min(255, s));
      }
    }
    for (int j = 0; j < ch; ++j) {
      for (int i = 0; i < cw; ++i) {
        u[j * cw + i] = static_cast<uint8_t>(
            noise ? next() : 64 + ((i * 5 + j) & 127) + (next() & 7));
        v[j * cw + i] = static_cast<uint8_t>(
            noise ? next() : 200 - ((i + j * 3) & 127) + (next() & 7));
      }
    }
  }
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
std::string EncodeClip(const SEncParamExt& param, int frames,
                       const std::string& dir, bool noise = false,
                       std::string* stream_out = nullptr) {
  h264_testing::EncoderRig rig;
  if (rig.encoder().InitializeExt(&param) != 0)
    return "init failed: " + rig.All();
  const std::string rec = dir + "/rec.yuv";
  std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                "%s", rec.c_str());
  std::string stream;
  for (int f = 0; f < frames; ++f) {
    FramePicture pic(param.iPicWidth, param.iPicHeight, f, noise);
    SSourcePicture src = pic.Source(f * 33);
    SFrameBSInfo info{};
    const int rc = rig.encoder().EncodeFrame(&src, &info);
    if (rc != 0)
      return "EncodeFrame " + std::to_string(rc) + ": " + rig.All();
    stream += FrameBytes(info);
  }
  if (!test::WriteStringToFile(dir + "/out.h264", stream))
    return "cannot write stream";
  if (stream_out)
    *stream_out = stream;
  return "";
}

std::string DecodeEqual(const std::string& dir, int w, int h) {
  const std::string decoded = dir + "/dec.yuv";
  std::string why = test::DecodeH264WithFfmpeg(dir + "/out.h264", decoded);
  if (!why.empty())
    return why;
  const test::I420Difference d =
      test::CompareI420(dir + "/rec.yuv", decoded, w & ~1, h & ~1);
  return d.same ? "" : d.text;
}

TEST(EncoderFrameTest, AllIntraStreamsDecodeToTheReconstruction) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const struct {
    int w, h;
  } sizes[] = {{16, 16}, {176, 144}, {352, 288}, {641, 481}};
  for (const auto& s : sizes) {
    for (int qp : {0, 12, 26, 40, 51}) {
      // Large pictures at the ends of the range only, to keep the run short.
      if (s.w > 176 && qp != 0 && qp != 26 && qp != 51)
        continue;
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " qp " +
                   std::to_string(qp));
      test::ScopedTempDir dir;
      ASSERT_EQ(EncodeClip(AllIntra(s.w, s.h, qp), 2, dir.path()), "");
      EXPECT_EQ(DecodeEqual(dir.path(), s.w, s.h), "");
    }
  }
}

}  // namespace
namespace {
TEST(EncoderFrameTest, DISABLED_Keep) {
  ASSERT_EQ(EncodeClip(AllIntra(641, 481, 20), 3, "/tmp/h264i"), "");
}
}  // namespace
