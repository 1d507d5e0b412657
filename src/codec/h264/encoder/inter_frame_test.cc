// P pictures through EncodeFrame: a decoder we did not write (ffmpeg) must
// turn every frame of the stream into our reconstruction byte for byte, so
// any slip in prediction, vectors, skips or reference handling shows as
// drift in a later frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_frame.h"
#include "codec/h264/encoder/inter_pred.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/rate_control_driver.h"
#include "codec/h264/encoder/relabel_t0.h"
#include "codec/h264/encoder/slice_balance.h"
#include "codec/h264/encoder/slice_tasks.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "codec/h264/encoder/testing/svc_header_reader.h"
#include "codec/h264/encoder/thread_pool.h"
#include "codec/h264/encoder/video_processing.h"
#include "testing/h264_check.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace h264_testing::inter_test {

using WelsEnc::SEncParamExt;
using WelsEnc::SFrameBSInfo;
using WelsEnc::SSourcePicture;

// A scene that pans by (vx, vy) samples a frame, fractions included, with
// a still or moving square on it. Sampled from continuous functions, so
// sub-sample motion is real motion.
struct PanScene {
  double vx = 0.75, vy = 0.25;
  bool object = false;  // a square moving against the pan
  bool still_background = false;
  int cut_frame = -1;  // from this frame on, a different picture
  double creep = 0;    // luma added per frame: slow change, too small to see
                       // between neighbouring frames

  static uint8_t Px(double v) {
    return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0, v))));
  }
  void Frame(int w,
             int h,
             int t,
             std::vector<uint8_t>* y,
             std::vector<uint8_t>* u,
             std::vector<uint8_t>* v) const {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    y->resize(static_cast<size_t>(w) * h);
    u->resize(static_cast<size_t>(cw) * ch);
    v->resize(u->size());
    const bool cut = cut_frame >= 0 && t >= cut_frame;
    const double ox = still_background ? 0 : vx * t;
    const double oy = still_background ? 0 : vy * t;
    const auto luma = [&](double x, double yy) {
      if (cut)
        return 128 + 100 * std::sin(x * x * 0.003 + yy * 0.05) *
                         std::cos(yy * 0.11 - x * 0.02);
      return 110 + 50 * std::sin(x * 0.21) * std::cos(yy * 0.17) +
             30 * std::sin((x + 2 * yy) * 0.05) +
             ((static_cast<int>(std::floor(x / 13)) +
               static_cast<int>(std::floor(yy / 11))) &
              1) *
                 25;
    };
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        double s = luma(i + ox, j + oy) + creep * t;
        if (object) {
          const int sx = (w / 3 + 2 * t) % w, sy = h / 3;
          if (i >= sx && i < sx + 12 && j >= sy && j < sy + 12)
            s = 230 - 3 * ((i - sx) + (j - sy));
        }
        (*y)[static_cast<size_t>(j) * w + i] = Px(s);
      }
    }
    for (int j = 0; j < ch; ++j) {
      for (int i = 0; i < cw; ++i) {
        const double x = 2 * i + ox, yy = 2 * j + oy;
        (*u)[static_cast<size_t>(j) * cw + i] =
            Px(128 + 40 * std::sin(x * 0.07 + (cut ? 2 : 0)));
        (*v)[static_cast<size_t>(j) * cw + i] =
            Px(128 + 40 * std::cos(yy * 0.09));
      }
    }
  }
};

std::string LayerBytes(const SFrameBSInfo& info) {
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

SEncParamExt CameraP(int w, int h, int qp, int gop) {
  SEncParamExt p = EncoderRig::Camera(w, h);
  p.uiIntraPeriod = 0;
  int layers = 1;
  while ((1 << (layers - 1)) < gop)
    ++layers;
  p.iTemporalLayerNum = layers;
  p.iEntropyCodingModeFlag = 0;
  p.sSpatialLayers[0].iDLayerQp = qp;
  p.bEnableReconDump = true;
  return p;
}

struct ClipResult {
  std::string error;  // "" when every frame was coded
  std::vector<int> types;
  std::vector<int> tids;
  std::vector<float> psnr;
  int skipped = 0, inter = 0, intra_in_p = 0;
  int intra4x4_in_p = 0;  // of those, with the 4x4 modes
  int most_refs = 0;      // short-term references held after any frame
  int t8x8 = 0;           // macroblocks coded with the 8x8 transform
  int parts[5] = {};      // inter macroblocks: 16x16 .. 8x8, 8x8 split further
  int64_t searches = 0;   // block searches over all P pictures
  int64_t forced_skips = 0;  // high-QP skips
  int bg_skips = 0;          // still-background skips
  int bg_skip_cost = 0;      // the skip costs they lend (must be 0)
  int bg_marks_wrong = 0;    // references that misrecord a skip's kind
  std::vector<std::pair<int, int>> mvs;  // every 4x4 block of inter macroblocks
  int by_ref[6] = {};  // inter macroblocks by the list-0 index they name
  size_t bytes = 0;
  std::string log;
};

using FrameSource = std::function<void(int w,
                                       int h,
                                       int t,
                                       std::vector<uint8_t>* y,
                                       std::vector<uint8_t>* u,
                                       std::vector<uint8_t>* v)>;

// Called before frame f is coded (options set while running).
using BeforeFrame = std::function<void(int f, EncoderRig* rig)>;

ClipResult EncodeFrames(
    const SEncParamExt& param,
    const FrameSource& scene,
    int frames,
    const std::string& dir,
    const std::function<void(WelsEnc::EncoderContext*)>& after_init = {},
    const BeforeFrame& before_frame = {}) {
  ClipResult r;
  EncoderRig rig;
  SEncParamExt p = param;
  p.bEnableReconDump = true;
  if (rig.encoder().InitializeExt(&p) != 0) {
    r.error = "init failed: " + rig.All();
    return r;
  }
  std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                "%s", (dir + "/rec.yuv").c_str());
  rig.ctx()->pSvcParam->bCalcPSNR = true;
  if (after_init)
    after_init(rig.ctx());
  std::string stream;
  std::vector<uint8_t> y, u, v;
  for (int f = 0; f < frames; ++f) {
    if (before_frame)
      before_frame(f, &rig);
    scene(p.iPicWidth, p.iPicHeight, f, &y, &u, &v);
    SSourcePicture s{};
    s.iColorFormat = WelsEnc::videoFormatI420;
    s.iPicWidth = p.iPicWidth;
    s.iPicHeight = p.iPicHeight;
    s.iStride[0] = p.iPicWidth;
    s.iStride[1] = s.iStride[2] = (p.iPicWidth + 1) / 2;
    s.pData[0] = y.data();
    s.pData[1] = u.data();
    s.pData[2] = v.data();
    s.uiTimeStamp = f * 33;
    SFrameBSInfo info{};
    const int rc = rig.encoder().EncodeFrame(&s, &info);
    if (rc != 0) {
      r.error = "frame " + std::to_string(f) + ": EncodeFrame " +
                std::to_string(rc) + ": " + rig.All();
      return r;
    }
    r.types.push_back(info.eFrameType);
    r.most_refs =
        std::max(r.most_refs, WelsEnc::ReferenceCountForTesting(rig.ctx()));
    r.tids.push_back(info.sLayerInfo[info.iLayerNum - 1].uiTemporalId);
    r.psnr.push_back(info.fPsnrY);
    if (info.eFrameType == WelsEnc::videoFrameTypeP) {
      auto* coder = WelsEnc::FrameCoderForTesting(rig.ctx());
      r.skipped += coder->CountKind(WelsEnc::kMbSkip);
      r.inter += coder->CountKind(WelsEnc::kMbInter);
      r.intra_in_p += coder->CountKind(WelsEnc::kMbIntra);
      for (int k = 0; k < 5; ++k)
        r.parts[k] += coder->CountPartition(k);
      r.searches += coder->SearchCount();
      r.forced_skips += coder->ForcedSkips();
      const std::vector<uint8_t> marks =
          WelsEnc::ReferenceSkipsForTesting(rig.ctx());
      const int mbs = ((p.iPicWidth + 15) / 16) * ((p.iPicHeight + 15) / 16);
      for (int mb = 0; mb < mbs; ++mb) {
        r.t8x8 += coder->MbIs8x8Transform(mb);
        r.intra4x4_in_p +=
            coder->Kind(mb) == WelsEnc::kMbIntra && coder->MbIs4x4(mb);
        const bool skip = coder->Kind(mb) == WelsEnc::kMbSkip;
        const bool bg = skip && coder->IsBackgroundSkip(mb);
        r.bg_skips += bg;
        r.bg_skip_cost += bg ? coder->SkipCost(mb) : 0;
        // Temporal layers above 0 are not kept as references.
        if (info.sLayerInfo[info.iLayerNum - 1].uiTemporalId == 0)
          r.bg_marks_wrong += static_cast<size_t>(mb) >= marks.size() ||
                              marks[mb] != (bg     ? 2
                                            : skip ? 1
                                                   : 0);
        if (coder->Kind(mb) == WelsEnc::kMbInter)
          ++r.by_ref[std::clamp(coder->RefIdx(mb), 0, 5)];
        if (coder->Kind(mb) == WelsEnc::kMbInter)
          for (int blk = 0; blk < 16; ++blk)
            r.mvs.emplace_back(coder->MvX(mb, blk), coder->MvY(mb, blk));
      }
    }
    stream += LayerBytes(info);
  }
  r.bytes = stream.size();
  r.log = rig.All();
  if (!test::WriteStringToFile(dir + "/out.h264", stream))
    r.error = "cannot write stream";
  return r;
}

ClipResult EncodeScene(
    const SEncParamExt& param,
    const PanScene& scene,
    int frames,
    const std::string& dir,
    const std::function<void(WelsEnc::EncoderContext*)>& after_init = {}) {
  return EncodeFrames(
      param,
      [&scene](int w, int h, int t, std::vector<uint8_t>* y,
               std::vector<uint8_t>* u,
               std::vector<uint8_t>* v) { scene.Frame(w, h, t, y, u, v); },
      frames, dir, after_init);
}

std::string DecodesToReconstruction(const std::string& dir, int w, int h) {
  const std::string decoded = dir + "/dec.yuv";
  std::string why = test::DecodeH264WithFfmpeg(dir + "/out.h264", decoded);
  if (!why.empty())
    return why;
  const test::I420Difference d =
      test::CompareI420(dir + "/rec.yuv", decoded, w & ~1, h & ~1);
  return d.same ? "" : d.text;
}

TEST(InterFrameTest, PanWithSubSampleMotionDecodesAtEveryFrame) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const struct {
    int w, h, qp, frames;
  } cases[] = {
      {176, 144, 27, 30},  // the 30-frame pan
      {100, 76, 22, 8},    // sizes that are not whole macroblocks
      {50, 34, 37, 8},
      {16, 16, 32, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    test::ScopedTempDir dir;
    PanScene scene;
    scene.object = true;
    const ClipResult r =
        EncodeScene(CameraP(c.w, c.h, c.qp, 1), scene, c.frames, dir.path());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(DecodesToReconstruction(dir.path(), c.w, c.h), "");
    EXPECT_EQ(r.types[0], WelsEnc::videoFrameTypeIDR);
    for (size_t f = 1; f < r.types.size(); ++f)
      EXPECT_EQ(r.types[f], WelsEnc::videoFrameTypeP) << f;
    if (c.w >= 100)
      EXPECT_GT(r.inter, 0);
  }
}

TEST(InterFrameTest, SubSampleRefinementReachesWhatItsRoundsAllow) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  // A pan of (0.75, 0.25) samples a frame. Setting 1 steps a half and then
  // a quarter sample from the whole vector; 2 runs no half round and one
  // quarter round, so a vector is at most one quarter step off the
  // whole-sample grid; 6 runs no round at all. From 2 the rounds cost in
  // SATD, from 3 the search may start at a neighbour's quarter-sample
  // vector: both must still predict what the decoder predicts.
  for (int refine : {1, 2, 3, 6}) {
    SCOPED_TRACE("iSubPelRefine " + std::to_string(refine));
    SEncParamExt p = CameraP(64, 48, 27, 1);
    p.iComplexityMode = 1;
    p.iSubPelRefine = refine;
    test::ScopedTempDir dir;
    const ClipResult r = EncodeScene(p, PanScene{}, 4, dir.path());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(DecodesToReconstruction(dir.path(), 64, 48), "");
    ASSERT_FALSE(r.mvs.empty());
    bool half = false;
    for (const auto& [x, y] : r.mvs) {
      const int fx = x & 3, fy = y & 3;
      half |= fx == 2 || fy == 2;
      if (refine == 6)
        EXPECT_EQ(fx | fy, 0) << x << "," << y;
      if (refine == 2)
        EXPECT_TRUE((fx == 0 || fy == 0) && fx != 2 && fy != 2)
            << x << "," << y;
    }
    if (refine == 1)
      EXPECT_TRUE(half);
  }
}

// Texture split into 8-sample bands (or a checkerboard of 8x8 squares)
// that move apart: half a macroblock goes one way, half the other.
void SplitMotion(int split,
                 int w,
                 int h,
                 int t,
                 std::vector<uint8_t>* y,
                 std::vector<uint8_t>* u,
                 std::vector<uint8_t>* v) {
  y->assign(static_cast<size_t>(w) * h, 0);
  u->assign(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), 128);
  v->assign(u->size(), 128);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const bool top = (j & 15) < 8, left = (i & 15) < 8;
      const bool fine = ((j & 7) < 4) != ((i & 7) < 4);
      const bool first = split == 1   ? top
                         : split == 2 ? left
                         : split == 3 ? top != left
                                      : fine;
      const int d = first ? 3 * t : -2 * t;
      const int xx = split == 2 ? i : i + d, yy = split == 2 ? j + d : j;
      const double l = 128 + 50 * std::sin(xx * 0.45) * std::cos(yy * 0.3) +
                       30 * std::sin((xx + 2 * yy) * 0.17);
      (*y)[static_cast<size_t>(j) * w + i] =
          static_cast<uint8_t>(std::clamp(l, 0.0, 255.0));
    }
  }
}

TEST(InterFrameTest, MacroblocksSplitWhereTheirHalvesMoveApart) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  // 1: top and bottom halves (16x8), 2: left and right (8x16), 3: the
  // diagonal quarters (8x8); with the quarters tried first, and with the
  // split picked from the 8x8 SADs (low complexity).
  for (int split = 1; split <= 3; ++split) {
    // With both analyses off nothing measures the 8x8 SADs for the hint:
    // it must measure them itself, or no macroblock would ever split.
    const struct {
      int complexity;
      bool analyses;
    } modes[] = {{0, true}, {0, false}, {1, true}};
    for (const auto& m : modes) {
      const int complexity = m.complexity;
      SCOPED_TRACE("split " + std::to_string(split) + " complexity " +
                   std::to_string(complexity) +
                   (m.analyses ? "" : ", no analyses"));
      SEncParamExt p = CameraP(80, 48, 27, 1);
      p.iComplexityMode = complexity;
      p.bEnableBackgroundDetection = m.analyses;
      p.bEnableAdaptiveQuant = m.analyses;
      test::ScopedTempDir dir;
      const ClipResult r = EncodeFrames(
          p,
          [split](int w, int h, int t, std::vector<uint8_t>* y,
                  std::vector<uint8_t>* u, std::vector<uint8_t>* v) {
            SplitMotion(split, w, h, t, y, u, v);
          },
          3, dir.path());
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(DecodesToReconstruction(dir.path(), 80, 48), "");
      EXPECT_GT(r.parts[split], r.parts[0]);
    }
  }
}

// The 8x8 parts of the fast setting take the sub-sample SADs the 16x16
// search kept where their step sits at the same vector, and its
// whole-sample SADs and SATDs by quarter where they cost a vector it
// costed: a pan with a square moving against it (parts at other vectors
// than the whole) gives the same stream as searching every part afresh.
TEST(InterFrameTest, PartsReusingTheWholeBlocksStepSadsCodeTheSameStream) {
  PanScene scene;
  scene.object = true;
  std::string streams[2];
  int parts = 0;
  for (int reuse = 0; reuse < 2; ++reuse) {
    SCOPED_TRACE(reuse ? "reuse" : "afresh");
    SEncParamExt p = CameraP(96, 64, 26, 1);
    p.iPreset = 1;
    test::ScopedTempDir dir;
    const ClipResult r = EncodeScene(p, scene, 5, dir.path(),
                                     [reuse](WelsEnc::EncoderContext* ctx) {
                                       ctx->bNoStepSadReuseForTesting = !reuse;
                                     });
    ASSERT_EQ(r.error, "");
    streams[reuse] = test::ReadFileToString(dir.path() + "/out.h264");
    ASSERT_FALSE(streams[reuse].empty());
    parts = r.parts[1] + r.parts[2] + r.parts[3];
  }
  EXPECT_GT(parts, 0);
  EXPECT_TRUE(streams[0] == streams[1]);
}

TEST(InterFrameTest, IntraCostedOnlyWhereItCouldWinCodesTheSameStream) {
  // Texture moving under macroblocks that turn to a new flat level every
  // picture: the flat ones go intra, the moving ones stay inter, and in
  // between intra modes come close. The bound must neither keep an intra
  // mode from winning nor let one win that would not.
  constexpr int kW = 96, kH = 64;
  const auto scene = [](int w, int h, int t, std::vector<uint8_t>* y,
                        std::vector<uint8_t>* u, std::vector<uint8_t>* v) {
    y->resize(static_cast<size_t>(w) * h);
    u->assign(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), 128);
    v->assign(u->size(), 128);
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        const int mb = (j / 16) * (w / 16) + i / 16;
        uint32_t k =
            static_cast<uint32_t>((i + t) * 7919 + j * 104729) * 2654435761u;
        k ^= k >> 13;
        const int texture = 90 + static_cast<int>((k >> 5) % 80);
        const int flat = 40 + ((mb * 37 + t * 53) % 170);
        (*y)[static_cast<size_t>(j) * w + i] =
            static_cast<uint8_t>(mb % 3 == 1 ? flat : texture);
      }
    }
  };
  std::string streams[2];
  int intra = 0, inter = 0;
  for (int bound = 0; bound < 2; ++bound) {
    SCOPED_TRACE(bound ? "bound" : "every mode");
    SEncParamExt p = CameraP(kW, kH, 30, 1);
    p.iPreset = 1;
    test::ScopedTempDir dir;
    const ClipResult r = EncodeFrames(p, scene, 4, dir.path(),
                                      [bound](WelsEnc::EncoderContext* ctx) {
                                        ctx->bNoIntraBoundForTesting = !bound;
                                      });
    ASSERT_EQ(r.error, "");
    streams[bound] = test::ReadFileToString(dir.path() + "/out.h264");
    ASSERT_FALSE(streams[bound].empty());
    intra = r.intra_in_p;
    inter = r.inter;
  }
  EXPECT_GT(intra, 0);
  EXPECT_GT(inter, 0);
  EXPECT_TRUE(streams[0] == streams[1]);
}

// The source and reconstruction planes are sized without a fill: junk in
// them must change nothing. A size of part macroblocks (the source's edge
// repeated into them), slices on threads, several references and both
// entropy coders; the references' planes arrive one picture at a time.
TEST(InterFrameTest, UnfilledPlanesAreWrittenBeforeTheyAreRead) {
  struct Row {
    const char* what;
    int w, h;
    bool cabac;
    int slices, threads, refs;
  };
  for (const Row& row : {Row{"CAVLC", 88, 56, false, 1, 1, 1},
                         Row{"CABAC, part macroblocks", 90, 54, true, 1, 1, 3},
                         Row{"slices on threads", 96, 64, true, 4, 2, 1}}) {
    SCOPED_TRACE(row.what);
    SEncParamExt p = CameraP(row.w, row.h, 28, 1);
    p.iPreset = 1;
    p.iEntropyCodingModeFlag = row.cabac;
    p.iNumRefFrame = row.refs;
    p.iMultipleThreadIdc = row.threads;
    if (row.slices > 1) {
      p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
          WelsEnc::SM_FIXEDSLCNUM_SLICE;
      p.sSpatialLayers[0].sSliceArgument.uiSliceNum = row.slices;
    }
    PanScene pan;
    pan.object = true;
    std::string stream[2], rec[2];
    for (int junk : {0, 1}) {
      test::ScopedTempDir dir;
      const ClipResult r = EncodeScene(
          p, pan, 5, dir.path(), [junk](WelsEnc::EncoderContext* ctx) {
            ctx->bJunkUnfilledPlanesForTesting = junk;
          });
      ASSERT_EQ(r.error, "");
      stream[junk] = test::ReadFileToString(dir.path() + "/out.h264");
      rec[junk] = test::ReadFileToString(dir.path() + "/rec.yuv");
    }
    ASSERT_FALSE(stream[0].empty());
    ASSERT_FALSE(rec[0].empty());
    EXPECT_TRUE(stream[1] == stream[0]);
    EXPECT_TRUE(rec[1] == rec[0]);
  }
}

TEST(InterFrameTest, QuartersSplitBelowEightByEightWhenAllowed) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  // A checkerboard of 4x4 squares moving apart: with sub-partitions on,
  // quarters split into 8x4, 4x8 or 4x4 parts (and the 8x8 transform,
  // which such parts may not use, is left out of them); off, none do.
  for (bool sub : {false, true}) {
    for (bool t8 : {false, true}) {
      SCOPED_TRACE(std::string(sub ? "sub-partitions" : "none") +
                   (t8 ? ", 8x8 transform" : ""));
      SEncParamExt p = CameraP(80, 48, 27, 1);
      p.iComplexityMode = 1;
      p.bSubMbPartitions = sub;
      p.bEnable8x8Transform = t8;
      test::ScopedTempDir dir;
      const ClipResult r = EncodeFrames(
          p,
          [](int w, int h, int t, std::vector<uint8_t>* y,
             std::vector<uint8_t>* u,
             std::vector<uint8_t>* v) { SplitMotion(4, w, h, t, y, u, v); },
          4, dir.path());
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(DecodesToReconstruction(dir.path(), 80, 48), "");
      if (sub)
        EXPECT_GT(r.parts[4], 0);
      else
        EXPECT_EQ(r.parts[4], 0);
    }
  }
}

TEST(InterFrameTest, SkipsAmongSkipsNeedNoSearch) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  // A flat still picture of 5x3 macroblocks, which the IDR codes exactly.
  // Without the fast path only the first macroblock of the first P
  // picture (no skipped neighbour yet) is searched: in the second, the
  // reference skipped it, so skip is tested first there and taken. The
  // fast path tests skip first at the edges too but, unless all four
  // neighbours are skipped, weighs a search against it: 5 + 2 + 2 edge
  // macroblocks per picture.
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast path" : "no fast path");
    SEncParamExt p = CameraP(80, 48, 27, 1);
    p.bMdFastPath = fast;
    p.bEnableBackgroundDetection = false;
    test::ScopedTempDir dir;
    const ClipResult r = EncodeFrames(
        p,
        [](int w, int h, int, std::vector<uint8_t>* y, std::vector<uint8_t>* u,
           std::vector<uint8_t>* v) {
          y->assign(static_cast<size_t>(w) * h, 100);
          u->assign(static_cast<size_t>(w / 2) * (h / 2), 128);
          v->assign(u->size(), 128);
        },
        3, dir.path());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(DecodesToReconstruction(dir.path(), 80, 48), "");
    EXPECT_EQ(r.skipped, 2 * 15);
    EXPECT_EQ(r.searches, fast ? 2 * 9 : 1);
  }
}

TEST(InterFrameTest, APresetNamedAtInitialisationIsApplied) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const struct {
    int preset, me_method;
    bool fast, t8;
  } cases[] = {
      {-1, 1, false, false},
      {0, 1, false, false},
      {1, 1, true, false},
      {2, 8, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("preset " + std::to_string(c.preset));
    SEncParamExt p = CameraP(96, 64, 27, 1);
    p.iPreset = c.preset;
    PanScene scene;
    scene.object = true;
    test::ScopedTempDir dir;
    int me_method = -1, applied = -2;
    bool fast = false, t8 = false;
    const ClipResult r =
        EncodeScene(p, scene, 4, dir.path(), [&](WelsEnc::EncoderContext* ctx) {
          me_method = ctx->pSvcParam->iMeMethod;
          fast = ctx->pSvcParam->bMdFastPath;
          t8 = ctx->pSvcParam->bEnable8x8Transform;
          applied = ctx->pSvcParam->iPreset;
        });
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(me_method, c.me_method);
    EXPECT_EQ(fast, c.fast);
    EXPECT_EQ(t8, c.t8);
    EXPECT_EQ(applied, c.preset);
    EXPECT_EQ(DecodesToReconstruction(dir.path(), 96, 64), "");
  }
}

// The diamond costs a step's four neighbours in one SAD pass where all of
// them lie well inside the reference, and one at a time elsewhere: both
// must find the same vectors. A fast pan with a moving square drives
// vectors into the picture's edges; the stream with the four-position
// kernels removed from the table must be the same bytes.
TEST(InterFrameTest, FourPositionSadsSearchLikeSinglePositions) {
  std::string streams[2];
  for (int one_at_a_time : {0, 1}) {
    SCOPED_TRACE(one_at_a_time);
    SEncParamExt p = CameraP(96, 64, 24, 1);
    p.iPreset = 1;
    PanScene scene;
    scene.vx = 5.25;
    scene.vy = -2.5;
    scene.object = true;
    test::ScopedTempDir dir;
    const ClipResult r = EncodeScene(
        p, scene, 8, dir.path(), [one_at_a_time](WelsEnc::EncoderContext* ctx) {
          if (one_at_a_time)
            for (auto& f : ctx->pFuncList->pfSampleSadCross4)
              f = nullptr;
        });
    ASSERT_EQ(r.error, "");
    EXPECT_GT(r.inter, 0);
    streams[one_at_a_time] = test::ReadFileToString(dir.path() + "/out.h264");
  }
  EXPECT_FALSE(streams[0].empty());
  EXPECT_TRUE(streams[0] == streams[1]);
}

// Recording fakes of the picture analyses: count the calls and pass them
// on to the real ones.
struct AnalysisCalls {
  int vaa = 0, vaa_with_sums = 0, background = 0;
};
AnalysisCalls g_analysis_calls;
int32_t RecordVaa(const WelsEnc::SPixMap* cur,
                  const WelsEnc::SPixMap* ref,
                  WelsEnc::SVaaStatistics* out) {
  ++g_analysis_calls.vaa;
  g_analysis_calls.vaa_with_sums +=
      out->pSum16x16 || out->pSumOfSquare16x16 || out->pSsd16x16;
  return WelsEnc::VaaStatisticsI420(cur, ref, out);
}
int32_t RecordBackground(const WelsEnc::SPixMap* cur,
                         const WelsEnc::SPixMap* ref,
                         uint8_t* flags) {
  ++g_analysis_calls.background;
  return WelsEnc::BackgroundDetectI420(cur, ref, flags);
}
const WelsEnc::SPictureAnalyses kRecordingAnalyses = {RecordVaa,
                                                      RecordBackground};

TEST(InterFrameTest, AnalysesRunOnlyWhenSomethingReadsThem) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const struct {
    bool background, aq;
    int vaa, bg;  // calls over the 3 P pictures
  } cases[] = {
      {false, false, 0, 0},
      {true, false, 3, 3},
      {false, true, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.background ? "background " : "") +
                 (c.aq ? "adaptive quantisation" : ""));
    SEncParamExt p = CameraP(64, 48, 27, 1);
    p.iComplexityMode = 0;  // the split is picked from the 8x8 SADs
    p.bEnableBackgroundDetection = c.background;
    p.bEnableAdaptiveQuant = c.aq;
    PanScene scene;
    scene.object = true;
    g_analysis_calls = {};
    test::ScopedTempDir dir;
    const ClipResult r =
        EncodeScene(p, scene, 4, dir.path(), [](WelsEnc::EncoderContext* ctx) {
          ctx->pAnalysesForTesting = &kRecordingAnalyses;
        });
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(DecodesToReconstruction(dir.path(), 64, 48), "");
    EXPECT_EQ(g_analysis_calls.vaa, c.vaa);
    // Only the 8x8 SADs are read; the sums are never asked for.
    EXPECT_EQ(g_analysis_calls.vaa_with_sums, 0);
    EXPECT_EQ(g_analysis_calls.background, c.bg);
  }
}

TEST(InterFrameTest, VaaStatisticsPerMacroblock) {
  // 24x16: one whole macroblock and one half outside the rectangle. The
  // reference differs by 10 in the second 8x8 block and by 3 in the
  // partial macroblock.
  const int w = 24, h = 16;
  std::vector<uint8_t> cur(32 * h), ref(32 * h), chroma(16 * 8, 128);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 32; ++x) {
      cur[y * 32 + x] = static_cast<uint8_t>(50 + x);
      ref[y * 32 + x] = static_cast<uint8_t>(
          cur[y * 32 + x] - (x >= 8 && x < 16 && y < 8 ? 10 : 0) -
          (x >= 16 ? 3 : 0));
    }
  }
  const auto map = [&](std::vector<uint8_t>& luma) {
    return WelsEnc::SPixMap{{luma.data(), chroma.data(), chroma.data()},
                            {32, 16, 16},
                            w,
                            h,
                            WelsEnc::kVpFormatI420};
  };
  WelsEnc::SPixMap cm = map(cur), rm = map(ref);
  int32_t sad[8] = {}, sum[2] = {}, sq[2] = {}, ssd[2] = {};
  WelsEnc::SVaaStatistics out{sad, sum, sq, ssd};
  ASSERT_EQ(WelsEnc::VaaStatisticsI420(&cm, &rm, &out), WelsEnc::kVpOk);
  EXPECT_EQ(sad[0], 0);
  EXPECT_EQ(sad[1], 640);
  EXPECT_EQ(sad[2] + sad[3], 0);
  EXPECT_EQ(ssd[0], 6400);
  int s = 0, q = 0;
  for (int x = 0; x < 16; ++x) {
    s += 16 * (50 + x);
    q += 16 * (50 + x) * (50 + x);
  }
  EXPECT_EQ(sum[0], s);
  EXPECT_EQ(sq[0], q);
  // The partial macroblock: its 8 columns inside, in its left quarters.
  EXPECT_EQ(sad[4] + sad[6], 3 * 8 * 16);
  EXPECT_EQ(sad[5] + sad[7], 0);
  EXPECT_EQ(ssd[1], 9 * 8 * 16);
  // Without the SSD array it is left alone; sizes that differ refuse.
  out.pSsd16x16 = nullptr;
  ssd[0] = -1;
  ASSERT_EQ(WelsEnc::VaaStatisticsI420(&cm, &rm, &out), WelsEnc::kVpOk);
  EXPECT_EQ(ssd[0], -1);
  // The SADs alone are the same SADs, whole and partial macroblocks.
  int32_t only[8];
  std::fill(std::begin(only), std::end(only), -1);
  WelsEnc::SVaaStatistics sads{only, nullptr, nullptr, nullptr};
  ASSERT_EQ(WelsEnc::VaaStatisticsI420(&cm, &rm, &sads), WelsEnc::kVpOk);
  EXPECT_TRUE(std::equal(std::begin(only), std::end(only), sad));
  rm.iRectWidth = 16;
  EXPECT_EQ(WelsEnc::VaaStatisticsI420(&cm, &rm, &out), WelsEnc::kVpInvalidArg);
}

TEST(InterFrameTest, BothSearchPatternsFollowAFastPanAndDecode) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  // Several samples a frame, so the pattern has to walk; with and without
  // the fast path (which always runs the pattern).
  const struct {
    int me_method;
    bool fast;
  } cases[] = {{1, false}, {8, false}, {8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("method " + std::to_string(c.me_method) +
                 (c.fast ? " fast" : ""));
    SEncParamExt p = CameraP(96, 64, 27, 1);
    p.iMeMethod = c.me_method;
    p.bMdFastPath = c.fast;
    PanScene scene;
    scene.vx = 3.5;
    scene.vy = -2.25;
    scene.object = true;
    test::ScopedTempDir dir;
    const ClipResult r = EncodeScene(p, scene, 6, dir.path());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(DecodesToReconstruction(dir.path(), 96, 64), "");
    // The pan is found: most macroblocks are predicted, not intra.
    EXPECT_GT(r.inter + r.skipped, 4 * r.intra_in_p);
  }
}

TEST(InterFrameTest, AVectorFoundOnceSpreadsOverLookAlikeTexture) {
  // Binary noise panning 6 samples right and 2 down a frame: each block
  // matches only at the true vector, nowhere near it, so no pattern walks
  // there from a neighbour's or the zero vector. Only the smooth cone in
  // the bottom-right corner of the first P picture leads a search to it;
  // from there the last picture's vectors must carry it up and left.
  constexpr int kW = 64, kH = 48, kFrames = 9, kDx = 6, kDy = 2;
  const auto scene = [](int w, int h, int t, std::vector<uint8_t>* y,
                        std::vector<uint8_t>* u, std::vector<uint8_t>* v) {
    y->resize(static_cast<size_t>(w) * h);
    u->assign(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), 128);
    v->assign(u->size(), 128);
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        const int sx = i - kDx * t, sy = j - kDy * t;
        const double d = std::hypot(sx - 56.0 + kDx, sy - 40.0 + kDy);
        uint32_t k =
            static_cast<uint32_t>(sx * 7919 + sy * 104729) * 2654435761u;
        k ^= k >> 15;
        (*y)[static_cast<size_t>(j) * w + i] =
            d < 30 ? static_cast<uint8_t>(40 + 6 * d)
                   : ((k >> 7) & 1 ? 220 : 30);
      }
    }
  };
  SEncParamExt p = CameraP(kW, kH, 30, 1);
  p.iMeMethod = 8;
  test::ScopedTempDir dir;
  const ClipResult r = EncodeFrames(p, scene, kFrames, dir.path());
  ASSERT_EQ(r.error, "");
  // The blocks of the last P pictures' inter macroblocks mostly point at
  // the true position (those on the left and top edges see new texture
  // coming in and may not).
  const int mbs = (kW / 16) * (kH / 16);
  ASSERT_GE(r.mvs.size(), 16u);
  const size_t from = r.mvs.size() > 16u * mbs ? r.mvs.size() - 16u * mbs : 0;
  int right = 0, all = 0;
  for (size_t i = from; i < r.mvs.size(); ++i, ++all)
    right += r.mvs[i] == std::make_pair(-4 * kDx, -4 * kDy);
  EXPECT_GT(right * 2, all) << right << " of " << all;
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

// The nal_ref_idc of every slice NAL unit of an Annex B stream.
std::vector<int> SliceNalRefIdcs(const std::string& annexb) {
  std::vector<int> out;
  for (size_t i = 0; i + 4 < annexb.size(); ++i) {
    if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 0 &&
        annexb[i + 3] == 1) {
      const auto h = static_cast<uint8_t>(annexb[i + 4]);
      if ((h & 0x1f) == 1 || (h & 0x1f) == 5)
        out.push_back(h >> 5);
      i += 3;
    }
  }
  return out;
}

// Frame types as ffprobe sees them, "I"/"P" per frame.
std::string ProbeFrameTypes(const std::string& h264) {
  int code = 0;
  const std::string out =
      test::RunProgram({"ffprobe", "-v", "error", "-show_entries",
                        "frame=pict_type,key_frame", "-of", "csv=p=0", h264},
                       &code);
  std::string types;
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    if (!line.empty())
      types += line.find('I') != std::string::npos ? 'I' : 'P';
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return types;
}

// Beyond the low-complexity mode a P macroblock's choices weigh SATD, at
// every refinement setting. The middle macroblock turns from noisy to flat
// among still texture: the reference's noise left as residual costs less
// SAD than the DC prediction's even offset, but far more SATD, so only
// SATD takes intra.
TEST(InterFrameTest, DecisionsWeighSatdBeyondTheLowComplexityMode) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  constexpr int kW = 48, kH = 48;
  const auto scene = [](int w, int h, int t, std::vector<uint8_t>* y,
                        std::vector<uint8_t>* u, std::vector<uint8_t>* v) {
    y->resize(static_cast<size_t>(w) * h);
    u->assign(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), 128);
    v->assign(u->size(), 128);
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        uint32_t k = static_cast<uint32_t>(i * 7919 + j * 104729) * 2654435761u;
        k ^= k >> 13;
        const int noise = t == 0 ? static_cast<int>((k >> 5) % 13) - 6 : 0;
        const bool middle = i >= 16 && i < 32 && j >= 16 && j < 32;
        (*y)[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(
            middle ? 134 + noise : ((i / 2 + j / 2) & 1 ? 148 : 108));
      }
    }
  };
  const struct {
    int complexity, refine;
    bool intra;
  } cases[] = {
      {LOW_COMPLEXITY, 1, false},
      {HIGH_COMPLEXITY, 1, true},
      {HIGH_COMPLEXITY, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("complexity " + std::to_string(c.complexity) + ", refine " +
                 std::to_string(c.refine));
    SEncParamExt p = CameraP(kW, kH, 12, 1);
    p.iComplexityMode = c.complexity;
    p.bEnableAdaptiveQuant = false;
    p.bEnableBackgroundDetection = false;
    test::ScopedTempDir dir;
    const ClipResult r = EncodeFrames(
        p, scene, 2, dir.path(), [&](WelsEnc::EncoderContext* ctx) {
          ctx->pSvcParam->iSubPelRefine = c.refine;
        });
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.intra_in_p, c.intra ? 1 : 0);
    EXPECT_EQ(DecodesToReconstruction(dir.path(), kW, kH), "");
  }
}

// Diagonal stripes appearing over a flat picture: the reference and the
// 16x16 intra modes predict them badly, the 4x4 diagonal modes well. At a
// low QP the P picture codes them as 4x4 intra; at a high one the source's
// estimate is not trusted and the macroblocks stay inter or 16x16.
TEST(InterFrameTest, DetailNoModePredictsButFourByFourGoesIntraAtLowQp) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  constexpr int kW = 64, kH = 64;
  const auto scene = [](int w, int h, int t, std::vector<uint8_t>* y,
                        std::vector<uint8_t>* u, std::vector<uint8_t>* v) {
    y->resize(static_cast<size_t>(w) * h);
    u->assign(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), 128);
    v->assign(u->size(), 128);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i)
        (*y)[static_cast<size_t>(j) * w + i] =
            static_cast<uint8_t>(t == 0              ? 128
                                 : ((i + j) / 4) % 2 ? 190
                                                     : 70);
  };
  const struct {
    int qp;
    bool intra4x4;
  } cases[] = {{16, true}, {30, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("QP " + std::to_string(c.qp));
    SEncParamExt p = CameraP(kW, kH, c.qp, 1);
    p.iPreset = 1;
    p.iEntropyCodingModeFlag = 1;
    p.bEnableBackgroundDetection = false;
    test::ScopedTempDir dir;
    const ClipResult r = EncodeFrames(p, scene, 2, dir.path());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.intra4x4_in_p > 0, c.intra4x4) << r.intra4x4_in_p;
    EXPECT_EQ(DecodesToReconstruction(dir.path(), kW, kH), "");
  }
}

// A still picture first coded coarsely must sharpen when the QP drops:
// its macroblocks stay "still background" to the detection (the
// reconstruction is within a couple of levels of the source), yet the
// lower QP asks for the detail the reference lacks.
TEST(InterFrameTest, StillBackgroundSharpensWhenTheQpDrops) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  constexpr int kW = 64, kH = 48, kFrames = 8, kDropAt = 3;
  const auto scene = [](int w, int h, int, std::vector<uint8_t>* y,
                        std::vector<uint8_t>* u, std::vector<uint8_t>* v) {
    y->resize(static_cast<size_t>(w) * h);
    u->assign(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), 128);
    v->assign(u->size(), 128);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i)
        (*y)[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(
            100 + i / 2 + j / 3 + 2 * std::sin(i * 0.9) * std::cos(j * 0.7));
  };
  SEncParamExt p = CameraP(kW, kH, 36, 1);
  p.bEnableAdaptiveQuant = false;
  p.bEnableBackgroundDetection = true;
  test::ScopedTempDir dir;
  const ClipResult r = EncodeFrames(
      p, scene, kFrames, dir.path(), {}, [&](int f, EncoderRig* rig) {
        if (f == kDropAt)
          rig->ctx()->pSvcParam->sSpatialLayers[0].iDLayerQp = 20;
      });
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.psnr.size(), static_cast<size_t>(kFrames));
  // Skipped as background throughout, the picture gained 0.6 dB.
  EXPECT_GT(r.psnr.back(), r.psnr[kDropAt - 1] + 1.5)
      << r.psnr[kDropAt - 1] << " dB before the drop";
  EXPECT_GT(r.bg_skips, 0);
  EXPECT_EQ(DecodesToReconstruction(dir.path(), kW, kH), "");
}

TEST(InterFrameTest, TemporalLayersDecodeAtEveryQp) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg", "ffprobe"}));
  const struct {
    int gop;
    std::vector<int> qps;
    std::vector<int> priorities;  // of the first GOP after the IDR
  } cases[] = {
      {1, {22, 27, 32, 37}, {3, 3}},
      {2, {27, 37}, {3, 0}},
      {4, {22, 32}, {3, 0, 1, 0}},
      {8, {27}, {3, 0, 1, 0, 3, 0, 1, 0}},
  };
  const int w = 64, h = 48, frames = 17;
  for (const auto& c : cases) {
    float last_psnr = 1000;
    for (int qp : c.qps) {
      SCOPED_TRACE("gop " + std::to_string(c.gop) + " qp " +
                   std::to_string(qp));
      test::ScopedTempDir dir;
      PanScene scene;
      const ClipResult r =
          EncodeScene(CameraP(w, h, qp, c.gop), scene, frames, dir.path());
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(DecodesToReconstruction(dir.path(), w, h), "");
      std::string want = "I";
      want.append(frames - 1, 'P');
      EXPECT_EQ(ProbeFrameTypes(dir.path() + "/out.h264"), want);
      const std::string stream =
          test::ReadFileToString(dir.path() + "/out.h264");
      const std::vector<int> nri = SliceNalRefIdcs(stream);
      ASSERT_EQ(nri.size(), static_cast<size_t>(frames));
      for (size_t i = 0; i < c.priorities.size(); ++i)
        EXPECT_EQ(nri[i], c.priorities[i]) << "frame " << i;
      // Four temporal layers keep the most references: 4, and 5 at most.
      EXPECT_LE(r.most_refs, c.gop == 8 ? 4 : c.gop / 2 + 1);
      if (c.gop == 4) {
        // Every P slice moves its reference to the front of list 0; only
        // reference pictures carry the marking flag.
        const std::string trace = test::TraceHeaders(dir.path() + "/out.h264");
        for (const char* field :
             {"ref_pic_list_modification_flag_l0",
              "modification_of_pic_nums_idc", "abs_diff_pic_num_minus1",
              "adaptive_ref_pic_marking_mode_flag"})
          EXPECT_NE(trace.find(field), std::string::npos) << field;
        size_t marks = 0, lists = 0;
        for (size_t at = 0;
             (at = trace.find("adaptive_ref_pic_marking_mode_flag", at)) !=
             std::string::npos;
             ++at)
          ++marks;
        for (size_t at = 0;
             (at = trace.find("ref_pic_list_modification_flag_l0", at)) !=
             std::string::npos;
             ++at)
          ++lists;
        EXPECT_EQ(lists, static_cast<size_t>(frames - 1));
        // Half the P pictures of a GOP of 4 are not references.
        EXPECT_EQ(marks, static_cast<size_t>((frames - 1) / 2));
        EXPECT_EQ(trace.find("num_ref_idx_active_override_flag                 "
                             "           1 = 1"),
                  std::string::npos);
      }
      float mean = 0;
      for (float v : r.psnr)
        mean += v / frames;
      EXPECT_LT(mean, last_psnr);
      last_psnr = mean;
    }
  }
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

// Raw I420 frames of an ffmpeg test source ("testsrc2", "mandelbrot").
std::string LavfiFrames(const std::string& source,
                        int w,
                        int h,
                        int frames,
                        const std::string& path) {
  int code = 0;
  std::string err;
  test::RunProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    source + "=size=" + std::to_string(w) + "x" +
                        std::to_string(h) + ":rate=30",
                    "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p",
                    "-f", "rawvideo", path},
                   &code, &err);
  return code == 0 ? "" : "ffmpeg " + source + ": " + err;
}

TEST(InterFrameTest, SceneChangeAnalysisTellsCutsFromMotion) {
  const int w = 64, h = 48;
  PanScene pan;
  pan.vx = 2.5;
  pan.vy = 1;
  PanScene cut = pan;
  cut.cut_frame = 1;
  std::vector<uint8_t> y0, u0, v0, y1, u1, v1;
  const auto map = [&](std::vector<uint8_t>& y, std::vector<uint8_t>& u,
                       std::vector<uint8_t>& v) {
    WelsEnc::SPixMap m{};
    m.pPixel[0] = y.data();
    m.pPixel[1] = u.data();
    m.pPixel[2] = v.data();
    m.iStride[0] = w;
    m.iStride[1] = m.iStride[2] = w / 2;
    m.iRectWidth = w;
    m.iRectHeight = h;
    m.eFormat = WelsEnc::kVpFormatI420;
    return m;
  };
  const struct {
    const char* name;
    const PanScene* next;
    int idc;
  } cases[] = {
      {"same picture", nullptr, 0}, {"pan", &pan, 0}, {"cut", &cut, 2}};
  ASSERT_EQ(WelsCommon::CWelsThreadPool::SetThreadNum(3), 0);
  WelsCommon::CWelsThreadPool* pool =
      WelsCommon::CWelsThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pan.Frame(w, h, 0, &y0, &u0, &v0);
    if (c.next)
      c.next->Frame(w, h, 1, &y1, &u1, &v1);
    else
      pan.Frame(w, h, 0, &y1, &u1, &v1);
    WelsEnc::SPixMap a = map(y1, u1, v1), b = map(y0, u0, v0);
    WelsEnc::SSceneChangeResult r{};
    ASSERT_EQ(WelsEnc::SceneChangeDetectI420(&a, &b, &r), WelsEnc::kVpOk);
    EXPECT_EQ(r.eSceneChangeIdc, c.idc) << r.iChangedBlocks << "/" << r.iBlocks;
    // Counted in bands of block rows on a pool: the same counts.
    WelsEnc::SSceneChangeResult banded{};
    ASSERT_EQ(WelsEnc::SceneChangeDetectI420(&a, &b, &banded, nullptr, pool),
              WelsEnc::kVpOk);
    EXPECT_EQ(banded.iBlocks, r.iBlocks);
    EXPECT_EQ(banded.iChangedBlocks, r.iChangedBlocks);
    EXPECT_EQ(banded.eSceneChangeIdc, r.eSceneChangeIdc);
  }
  pool->RemoveInstance();
  // Through the method interface as well.
  WelsEnc::IWelsVP* vp =
      WelsEnc::CreateVpInterface(WelsEnc::kVpInterfaceVersion);
  ASSERT_NE(vp, nullptr);
  cut.Frame(w, h, 1, &y1, &u1, &v1);
  WelsEnc::SPixMap a = map(y1, u1, v1), b = map(y0, u0, v0);
  EXPECT_EQ(vp->Process(WelsEnc::METHOD_SCENE_CHANGE_DETECTION_VIDEO, &a, &b),
            WelsEnc::kVpOk);
  WelsEnc::SSceneChangeResult r{};
  EXPECT_EQ(vp->Get(WelsEnc::METHOD_SCENE_CHANGE_DETECTION_VIDEO, &r),
            WelsEnc::kVpOk);
  EXPECT_EQ(r.eSceneChangeIdc, 2);
  WelsEnc::DestroyVpInterface(vp, WelsEnc::kVpInterfaceVersion);
}

// Fine texture has no slope for a nearby candidate to follow: a fast pan
// over it matches only at its exact vector, and a picture that a search
// with that vector predicts must not be called a cut.
TEST(InterFrameTest, SceneChangeAnalysisFollowsAFastPanOverFineTexture) {
  const int w = 128, h = 96;
  struct Shot {
    int seed;      // which texture
    int ox, oy;    // where the window lies on it
    int gain = 0;  // added to every luma sample
  };
  // Binary noise, one sample a cell.
  const auto picture = [&](const Shot& s, std::vector<uint8_t>* y,
                           std::vector<uint8_t>* c) {
    y->assign(static_cast<size_t>(w) * h, 0);
    c->assign(static_cast<size_t>(w / 2) * (h / 2), 128);
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        uint32_t v = static_cast<uint32_t>(i + s.ox) * 73856093u ^
                     static_cast<uint32_t>(j + s.oy) * 19349663u ^
                     static_cast<uint32_t>(s.seed) * 83492791u;
        v ^= v >> 13;
        v *= 0x5bd1e995u;
        v ^= v >> 15;
        (*y)[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(
            std::clamp((v & 1 ? 170 : 70) + s.gain, 0, 255));
      }
    }
  };
  const auto map = [&](std::vector<uint8_t>& y, std::vector<uint8_t>& c) {
    WelsEnc::SPixMap m{};
    m.pPixel[0] = y.data();
    m.pPixel[1] = m.pPixel[2] = c.data();
    m.iStride[0] = w;
    m.iStride[1] = m.iStride[2] = w / 2;
    m.iRectWidth = w;
    m.iRectHeight = h;
    m.eFormat = WelsEnc::kVpFormatI420;
    return m;
  };
  const struct {
    const char* name;
    Shot next;  // the picture before is {1, 100, 100}
    int idc;
  } cases[] = {
      {"pan (11, -3)", {1, 111, 97}, 0},
      {"pan (-21, 6)", {1, 79, 106}, 0},
      {"pan (2, 1)", {1, 102, 101}, 0},
      {"cut to other texture", {2, 100, 100}, 2},
      {"cut to other texture, panning", {2, 111, 97}, 2},
      {"slow fade", {1, 100, 100, -6}, 0},
      {"fast fade", {1, 100, 100, -40}, 2},
      {"fast fade while panning", {1, 111, 97, -40}, 2},
  };
  std::vector<uint8_t> y0, c0, y1, c1;
  picture({1, 100, 100}, &y0, &c0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    picture(c.next, &y1, &c1);
    WelsEnc::SPixMap cur = map(y1, c1), ref = map(y0, c0);
    WelsEnc::SSceneChangeResult r{};
    ASSERT_EQ(WelsEnc::SceneChangeDetectI420(&cur, &ref, &r), WelsEnc::kVpOk);
    EXPECT_EQ(r.eSceneChangeIdc, c.idc) << r.iChangedBlocks << "/" << r.iBlocks;
  }
}

TEST(InterFrameTest, AHardCutBecomesAnIdrOnlyAfterSixteenPFrames) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg", "ffprobe"}));
  const int w = 64, h = 48;
  test::ScopedTempDir clips;
  const std::string a = clips.path() + "/a.yuv", b = clips.path() + "/b.yuv";
  ASSERT_EQ(LavfiFrames("testsrc2", w, h, 20, a), "");
  ASSERT_EQ(LavfiFrames("mandelbrot", w, h, 1, b), "");
  const std::string first = test::ReadFileToString(a);
  const std::string second = test::ReadFileToString(b);
  const size_t frame = static_cast<size_t>(w) * h * 3 / 2;
  for (int cut : {10, 17}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const auto source = [&](int, int, int t, std::vector<uint8_t>* y,
                            std::vector<uint8_t>* u, std::vector<uint8_t>* v) {
      const char* f = t < cut ? first.data() + frame * t : second.data();
      y->assign(f, f + w * h);
      u->assign(f + w * h, f + w * h + w * h / 4);
      v->assign(f + w * h + w * h / 4, f + frame);
    };
    test::ScopedTempDir dir;
    const ClipResult r =
        EncodeFrames(CameraP(w, h, 27, 1), source, cut + 2, dir.path());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(DecodesToReconstruction(dir.path(), w, h), "");
    std::string want = "I" + std::string(cut - 1, 'P');
    want += cut == 17 ? "IP" : "PP";
    EXPECT_EQ(ProbeFrameTypes(dir.path() + "/out.h264"), want);
    const bool logged =
        r.log.find(
            "encoding videoFrameTypeIDR due to ( bIdrPeriodFlag "
            "0, bSceneChangeFlag 1, bEncCurFrmAsIdrFlag 0 )") !=
        std::string::npos;
    EXPECT_EQ(logged, cut == 17);
  }
}

TEST(InterFrameTest, StillBackgroundIsSkippedAndDecodes) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  for (bool detect : {false, true}) {
    for (double creep : {0.0, 0.75}) {
      SCOPED_TRACE(std::string(detect ? "background detection" : "none") +
                   (creep > 0 ? ", creeping" : ""));
      PanScene scene;
      scene.still_background = true;
      scene.object = true;
      scene.creep = creep;
      SEncParamExt p = CameraP(96, 64, 22, 1);
      p.bEnableBackgroundDetection = detect;
      const int frames = creep > 0 ? 24 : 6;
      test::ScopedTempDir dir;
      const ClipResult r = EncodeScene(p, scene, frames, dir.path());
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(DecodesToReconstruction(dir.path(), 96, 64), "");
      // Still background is skipped unweighed: it lends no skip cost, and
      // the reference remembers it apart from weighed skips, so the next
      // picture tests skip first there without trusting a cost.
      EXPECT_EQ(r.bg_marks_wrong, 0);
      EXPECT_EQ(r.bg_skip_cost, 0);
      if (!detect)
        EXPECT_EQ(r.bg_skips, 0);
      if (creep == 0) {
        if (detect)
          EXPECT_GT(r.bg_skips, 0);
        // 24 macroblocks a picture; the square touches at most four.
        EXPECT_GE(r.skipped, 5 * 18);
      } else {
        // Change too slow to see from frame to frame must still reach the
        // picture: 18 levels of brightness after 24 frames.
        EXPECT_GT(r.psnr.back(), 36.0f);
      }
    }
  }
}

// A background detection that answers with the flags set here (small
// pictures are analysed in one band, so the whole picture at once).
std::vector<uint8_t> g_background_flags;
int32_t BackgroundFromFlags(const WelsEnc::SPixMap* cur,
                            const WelsEnc::SPixMap*,
                            uint8_t* flags) {
  const size_t mbs = static_cast<size_t>((cur->iRectWidth + 15) / 16) *
                     ((cur->iRectHeight + 15) / 16);
  for (size_t i = 0; i < mbs; ++i)
    flags[i] = i < g_background_flags.size() ? g_background_flags[i] : 0;
  return WelsEnc::kVpOk;
}
const WelsEnc::SPictureAnalyses kFlaggedBackground = {
    WelsEnc::VaaStatisticsI420, BackgroundFromFlags};

TEST(InterFrameTest, BackgroundBesideMotionIsCodedInPlace) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  // The top macroblock row and the left column pan; the rest stands still
  // until picture 3 shifts it by a quarter sample. Macroblock (1, 1) is
  // called background: its skip vector follows the panning neighbours, so
  // it is coded at the zero vector with its residual, where a search would
  // follow the quarter-sample shift.
  const int w = 64, h = 48, mb_w = w / 16, target = mb_w + 1;
  const PanScene texture;
  for (int cabac : {0, 1}) {
    SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
    SEncParamExt p = CameraP(w, h, 26, 1);
    p.iEntropyCodingModeFlag = cabac;
    p.bEnableBackgroundDetection = true;
    g_background_flags.assign(static_cast<size_t>(mb_w * (h / 16)), 0);
    g_background_flags[target] = 1;
    test::ScopedTempDir dir;
    int neighbours_moving = 0;
    bool in_place = false;
    // The coder still holds picture 3 when picture 4 is about to be coded.
    const BeforeFrame look = [&](int f, EncoderRig* rig) {
      if (f != 4)
        return;
      const auto* coder = WelsEnc::FrameCoderForTesting(rig->ctx());
      for (int mb : {target - 1, target - mb_w, target - mb_w + 1})
        neighbours_moving += coder->Kind(mb) == WelsEnc::kMbInter &&
                             (coder->MvX(mb) != 0 || coder->MvY(mb) != 0);
      in_place = coder->Kind(target) == WelsEnc::kMbInter &&
                 coder->Partition(target) == 0 && coder->RefIdx(target) == 0;
      for (int blk = 0; blk < 16; ++blk)
        in_place &=
            coder->MvX(target, blk) == 0 && coder->MvY(target, blk) == 0;
    };
    const FrameSource scene =
        [&](int fw, int fh, int t, std::vector<uint8_t>* y,
            std::vector<uint8_t>* u, std::vector<uint8_t>* v) {
          std::vector<uint8_t> py, pu, pv;
          PanScene shifted = texture;
          shifted.vx = t >= 3 ? -1.0 / t : 0;
          shifted.vy = 0;
          shifted.Frame(fw, fh, t, y, u, v);
          texture.Frame(fw, fh, t, &py, &pu, &pv);
          for (int j = 0; j < fh; ++j)
            for (int i = 0; i < fw; ++i)
              if (j < 16 || i < 16)
                (*y)[static_cast<size_t>(j) * fw + i] = py[j * fw + i];
          const int cw = (fw + 1) / 2;
          for (int j = 0; j < (fh + 1) / 2; ++j)
            for (int i = 0; i < cw; ++i)
              if (j < 8 || i < 8) {
                (*u)[static_cast<size_t>(j) * cw + i] = pu[j * cw + i];
                (*v)[static_cast<size_t>(j) * cw + i] = pv[j * cw + i];
              }
        };
    const ClipResult r = EncodeFrames(
        p, scene, 5, dir.path(),
        [](WelsEnc::EncoderContext* ctx) {
          ctx->pAnalysesForTesting = &kFlaggedBackground;
        },
        look);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(DecodesToReconstruction(dir.path(), w, h), "");
    EXPECT_EQ(neighbours_moving, 3);
    EXPECT_TRUE(in_place);
  }
}

TEST(InterFrameTest, SkipsBesideBackgroundAreWeighed) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  // A flat picture that does not change: every skip is exact. Surrounded
  // by skips a skip is taken at once; beside background (left, above,
  // above right, not above left) it is weighed against a search first.
  const int w = 96, h = 80, mb_w = w / 16;
  const struct {
    std::vector<int> background;
    int64_t more_searches;
  } cases[] = {
      {{}, 0},
      {{2 * mb_w + 2}, 3},  // the three macroblocks right and below of it
  };
  int64_t base_searches = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.background.empty() ? "no background"
                                      : std::to_string(c.background[0]));
    SEncParamExt p = CameraP(w, h, 26, 1);
    p.bMdFastPath = true;
    p.bEnableBackgroundDetection = true;
    g_background_flags.assign(static_cast<size_t>(mb_w * (h / 16)), 0);
    for (int mb : c.background)
      g_background_flags[mb] = 1;
    test::ScopedTempDir dir;
    const ClipResult r = EncodeFrames(
        p,
        [](int fw, int fh, int, std::vector<uint8_t>* y,
           std::vector<uint8_t>* u, std::vector<uint8_t>* v) {
          y->assign(static_cast<size_t>(fw) * fh, 120);
          u->assign(static_cast<size_t>((fw + 1) / 2) * ((fh + 1) / 2), 128);
          v->assign(u->size(), 128);
        },
        2, dir.path(),
        [](WelsEnc::EncoderContext* ctx) {
          ctx->pAnalysesForTesting = &kFlaggedBackground;
        });
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(DecodesToReconstruction(dir.path(), w, h), "");
    EXPECT_EQ(r.skipped, w / 16 * (h / 16));
    // The reference is intra, so nothing qualifies as background: the
    // neighbours' flags count all the same.
    EXPECT_EQ(r.bg_skips, 0);
    if (base_searches < 0)
      base_searches = r.searches;
    EXPECT_EQ(r.searches - base_searches, c.more_searches);
  }
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

TEST(InterFrameTest, HighProfileWithTheEightByEightTransformDecodes) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const struct { int gop, qp; } cases[] = {{1, 22}, {1, 37}, {4, 27}};
  for (const auto& c : cases) {
    SCOPED_TRACE("gop " + std::to_string(c.gop) + " qp " +
                 std::to_string(c.qp));
    SEncParamExt p = CameraP(96, 72, c.qp, c.gop);
    p.bEnable8x8Transform = true;
    test::ScopedTempDir dir;
    PanScene scene;
    scene.object = true;
    const ClipResult r = EncodeScene(p, scene, 9, dir.path());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(DecodesToReconstruction(dir.path(), 96, 72), "");
    EXPECT_GT(r.t8x8, 0);
    // The transform serves quality: a fine QP keeps the picture close.
    if (c.qp == 22)
      for (float v : r.psnr)
        EXPECT_GT(v, 38.0f);
  }
}

// Inter residual of isolated dots spreads over every level of an 8x8
// block but stays in one 4x4 block: with the 8x8 transform allowed such
// macroblocks still take the 4x4 one, while smooth motion (the test above)
// takes the 8x8. Both entropy coders write the flag the decoder reads.
TEST(InterFrameTest, IsolatedDetailKeepsTheFourByFourTransform) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  // A gradient panning one sample a frame, with a new dot in every 8x8
  // cell each frame.
  const auto dots = [](int w, int h, int t, std::vector<uint8_t>* y,
                       std::vector<uint8_t>* u, std::vector<uint8_t>* v) {
    y->resize(static_cast<size_t>(w) * h);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i)
        (*y)[static_cast<size_t>(j) * w + i] =
            static_cast<uint8_t>(60 + (i + t) + j / 2);
    u->assign(static_cast<size_t>(w / 2) * (h / 2), 128);
    v->assign(u->size(), 128);
    for (int cy = 0; cy < h / 8; ++cy)
      for (int cx = 0; cx < w / 8; ++cx) {
        const uint32_t k =
            static_cast<uint32_t>((t * 131 + cy * 17 + cx) * 2654435761u) >> 24;
        const int x = cx * 8 + 1 + static_cast<int>(k % 6);
        const int yy = cy * 8 + 1 + static_cast<int>(k / 6 % 6);
        (*y)[static_cast<size_t>(yy) * w + x] += k & 1 ? 40 : -40;
      }
  };
  for (int cabac : {0, 1}) {
    SCOPED_TRACE(cabac ? "cabac" : "cavlc");
    SEncParamExt p = CameraP(96, 64, 24, 1);
    p.iEntropyCodingModeFlag = cabac;
    p.bEnable8x8Transform = true;
    test::ScopedTempDir dir;
    const ClipResult r = EncodeFrames(p, dots, 6, dir.path());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(DecodesToReconstruction(dir.path(), 96, 64), "");
    ASSERT_GT(r.inter, 0);
    EXPECT_LT(r.t8x8 * 4, r.inter) << r.t8x8 << " of " << r.inter;
  }
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

// Slices end vector prediction, skip runs and (with mode 2) filtering.
TEST(InterFrameTest, SlicedPPicturesDecode) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const struct {
    uint32_t mode, count;
    int idc;
  } cases[] = {{WelsEnc::SM_FIXEDSLCNUM_SLICE, 3, 0},
               {WelsEnc::SM_FIXEDSLCNUM_SLICE, 4, 2},
               {WelsEnc::SM_RASTER_SLICE, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.idc));
    SEncParamExt p = CameraP(80, 64, 30, 1);
    p.iMultipleThreadIdc = 1;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = c.mode;
    p.sSpatialLayers[0].sSliceArgument.uiSliceNum = c.count;
    for (int i = 0; i < 3; ++i)
      p.sSpatialLayers[0].sSliceArgument.uiSliceMbNum[i] = i < 2 ? 7 : 6;
    p.iLoopFilterDisableIdc = c.idc;
    test::ScopedTempDir dir;
    PanScene scene;
    scene.object = true;
    const ClipResult r = EncodeScene(p, scene, 6, dir.path());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(DecodesToReconstruction(dir.path(), 80, 64), "");
  }
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

// A chroma offset changed after the PPS was written (as a preset applied
// late does) must not part our reconstruction from the decoder's.
TEST(InterFrameTest, ChromaOffsetIsThePpsOne) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  test::ScopedTempDir dir;
  PanScene scene;
  const ClipResult r = EncodeScene(CameraP(48, 32, 30, 1), scene, 3, dir.path(),
                                   [](WelsEnc::EncoderContext* ctx) {
                                     ctx->pSvcParam->iChromaQpOffset = -4;
                                   });
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(DecodesToReconstruction(dir.path(), 48, 32), "");
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

// With iIntraModeOrder the intra 16x16 cost comes right after the 16x16
// search: macroblocks of a cut that intra codes far cheaper skip the
// partition searches, and the stream still decodes.
TEST(InterFrameTest, IntraFirstOrderSparesThePartitionSearches) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  PanScene scene;
  scene.cut_frame = 2;
  int64_t searches[2] = {};
  int intra[2] = {};
  for (int order : {0, 1}) {
    SCOPED_TRACE(order);
    SEncParamExt p = CameraP(96, 64, 27, 1);
    p.bEnableSceneChangeDetect = false;
    test::ScopedTempDir dir;
    const ClipResult r = EncodeScene(p, scene, 3, dir.path(),
                                     [order](WelsEnc::EncoderContext* ctx) {
                                       ctx->pSvcParam->iIntraModeOrder = order;
                                     });
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(DecodesToReconstruction(dir.path(), 96, 64), "");
    searches[order] = r.searches;
    intra[order] = r.intra_in_p;
  }
  EXPECT_GT(intra[1], 0);
  EXPECT_GE(intra[1], intra[0]);
  EXPECT_LT(searches[1], searches[0]);
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

TEST(InterFrameTest, FastConvergenceForcesSkipsAtQp51) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  // With fast convergence and a ceiling of 51, a macroblock at QP 51 whose
  // skip was tested is skipped when its search does not halve the skip's
  // luma cost; at QP 50, or without either setting, never. Both cost
  // units (SAD, and SATD from refinement setting 2) are covered.
  const struct {
    int qp;
    bool converge;
    int max_qp;
    int refine;
    bool forced;
  } kCases[] = {
      {51, true, 51, 1, true},  {51, true, 51, 3, true},
      {50, true, 51, 1, false}, {51, false, 51, 1, false},
      {51, true, 50, 1, false},
  };
  int skipped_forced = -1, skipped_plain = -1;
  for (const auto& c : kCases) {
    SCOPED_TRACE("QP " + std::to_string(c.qp) + (c.converge ? " fast" : "") +
                 " max " + std::to_string(c.max_qp) + " refine " +
                 std::to_string(c.refine));
    SEncParamExt p = CameraP(64, 48, c.qp, 1);
    p.bRCFastConverge = c.converge;
    p.iMaxQp = c.max_qp;
    // Every macroblock at the picture QP: adaptive quantisation would move
    // some of QP 50's to 51.
    p.bEnableAdaptiveQuant = false;
    p.iComplexityMode = 1;
    p.iSubPelRefine = c.refine;
    PanScene scene;
    scene.object = true;
    test::ScopedTempDir dir;
    int applied_max = 0;
    const ClipResult r =
        EncodeScene(p, scene, 3, dir.path(), [&](WelsEnc::EncoderContext* ctx) {
          applied_max = ctx->pSvcParam->iMaxQp;
        });
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(applied_max, c.max_qp);
    // Only forced skips take a path the other tests do not decode.
    if (c.forced)
      EXPECT_EQ(DecodesToReconstruction(dir.path(), 64, 48), "");
    EXPECT_EQ(r.forced_skips > 0, c.forced) << r.forced_skips;
    if (c.qp == 51 && c.refine == 1)
      (c.converge && c.max_qp == 51 ? skipped_forced : skipped_plain) =
          r.skipped;
  }
  EXPECT_GT(skipped_forced, skipped_plain);
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

TEST(InterFrameTest, APresetSetWhileRunningTakesEffect) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg", "ffprobe"}));
  // Preset 0 to 1 changes only what every frame reads afresh: the stream
  // goes on with P pictures on the fast path. 1 to 2 changes the
  // refinement and the transform the PPS allows: the encoder is rebuilt
  // and starts again with an IDR of a new id. Setting the same preset
  // again changes nothing.
  SEncParamExt p = CameraP(64, 48, 27, 1);
  p.iPreset = 0;
  PanScene scene;
  scene.object = true;
  test::ScopedTempDir dir;
  struct Seen {
    int preset = -2, refine = 0, me = 0, complexity = -1;
    bool fast = false, t8 = false;
  };
  std::vector<Seen> seen;
  const std::string rec2 = dir.path() + "/rec2.yuv";
  const int kPresetAt[] = {-1, -1, 1, 1, 2, 2, 2};
  const ClipResult r = EncodeFrames(
      p,
      [&scene](int w, int h, int t, std::vector<uint8_t>* y,
               std::vector<uint8_t>* u,
               std::vector<uint8_t>* v) { scene.Frame(w, h, t, y, u, v); },
      7, dir.path(), {},
      [&](int f, EncoderRig* rig) {
        if (kPresetAt[f] >= 0) {
          int preset = kPresetAt[f];
          EXPECT_EQ(
              rig->encoder().SetOption(WelsEnc::ENCODER_OPTION_PRESET, &preset),
              0)
              << f;
          // The rebuilt encoder (frame 4 on) dumps its pictures afresh.
          if (f == 4)
            std::snprintf(
                rig->ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                "%s", rec2.c_str());
        }
        const auto* q = rig->ctx()->pSvcParam;
        seen.push_back(Seen{q->iPreset, q->iSubPelRefine, q->iMeMethod,
                            q->iComplexityMode, q->bMdFastPath,
                            q->bEnable8x8Transform});
      });
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[1].preset, 0);
  EXPECT_FALSE(seen[1].fast);
  EXPECT_EQ(seen[2].preset, 1);
  EXPECT_TRUE(seen[2].fast);
  EXPECT_EQ(seen[2].complexity, WelsEnc::HIGH_COMPLEXITY);
  EXPECT_EQ(seen[2].refine, 1);
  EXPECT_EQ(seen[4].preset, 2);
  EXPECT_EQ(seen[4].refine, 4);
  EXPECT_EQ(seen[4].me, 8);
  EXPECT_TRUE(seen[4].t8);
  const std::vector<int> kTypes = {
      WelsEnc::videoFrameTypeIDR, WelsEnc::videoFrameTypeP,
      WelsEnc::videoFrameTypeP,   WelsEnc::videoFrameTypeP,
      WelsEnc::videoFrameTypeIDR, WelsEnc::videoFrameTypeP,
      WelsEnc::videoFrameTypeP};
  EXPECT_EQ(r.types, kTypes);
  // The rebuilt encoder's pictures follow the first ones in one file.
  const std::string first = test::ReadFileToString(dir.path() + "/rec.yuv");
  const std::string second = test::ReadFileToString(rec2);
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/rec.yuv", first + second));
  EXPECT_EQ(DecodesToReconstruction(dir.path(), 64, 48), "");
  EXPECT_EQ(ProbeFrameTypes(dir.path() + "/out.h264"), "IPPPIPP");
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

// Main (CABAC) and High (CABAC with the 8x8 transform) streams of I and P
// pictures: every partition, sub-partitions, skips and intra macroblocks
// in P slices must decode to our reconstruction. The high QP of the pan
// leaves sparse 8x8 residuals, whose quadrants must read as coded for
// their neighbours' coded_block_flag contexts.
TEST(CabacStreamTest, MainAndHighStreamsDecodeToTheReconstruction) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const struct {
    const char* name;
    int split;  // 0: the pan with an object, else SplitMotion's
    bool t8, sub;
    int qp, gop, frames;
    uint32_t slice_mode = WelsEnc::SM_SINGLE_SLICE;
    uint32_t slice_count = 1;
  } cases[] = {
      {"main pan", 0, false, false, 27, 1, 4},
      {"high pan sparse", 0, true, false, 40, 1, 4},
      {"high pan fine", 0, true, false, 20, 2, 3},
      {"main 16x8", 1, false, false, 27, 1, 3},
      {"high 8x16", 2, true, false, 27, 1, 3},
      {"main 8x8", 3, false, false, 27, 1, 3},
      {"high sub-partitions", 4, true, true, 27, 1, 3},
      // Slices start the contexts and the neighbours afresh.
      {"high 4 fixed slices", 0, true, false, 27, 1, 4,
       WelsEnc::SM_FIXEDSLCNUM_SLICE, 4},
      {"main raster slices", 0, false, false, 27, 1, 2,
       WelsEnc::SM_RASTER_SLICE, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SEncParamExt p = CameraP(80, 48, c.qp, c.gop);
    p.iEntropyCodingModeFlag = 1;
    p.bEnable8x8Transform = c.t8;
    p.bSubMbPartitions = c.sub;
    p.iComplexityMode = c.sub ? 1 : 0;
    p.iMultipleThreadIdc = 1;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = c.slice_mode;
    p.sSpatialLayers[0].sSliceArgument.uiSliceNum = c.slice_count;
    test::ScopedTempDir dir;
    PanScene pan;
    pan.object = true;
    const int split = c.split;
    const ClipResult r = EncodeFrames(
        p,
        [&](int w, int h, int t, std::vector<uint8_t>* y,
            std::vector<uint8_t>* u, std::vector<uint8_t>* v) {
          if (split == 0)
            pan.Frame(w, h, t, y, u, v);
          else
            SplitMotion(split, w, h, t, y, u, v);
        },
        c.frames, dir.path());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(DecodesToReconstruction(dir.path(), 80, 48), "");
    EXPECT_GT(r.inter, 0);
    if (split > 0)
      EXPECT_GT(r.parts[split], 0);
    if (c.t8)
      EXPECT_GT(r.t8x8, 0);
  }
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

// The trellis chooses the luma levels of inter macroblocks in CABAC
// slices, 4x4 and 8x8, from the slice's context states: at a fixed QP such
// a stream must still decode to our reconstruction, and it must differ
// from the plain one. Intra pictures keep their plain levels, and CAVLC
// turns the trellis off, so there the bytes stay those without it.
TEST(CabacStreamTest, TrellisStreamsDecodeToTheReconstruction) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const struct {
    const char* name;
    bool cabac, t8, intra_only;
    int qp;
    uint32_t slices;
  } cases[] = {
      {"cabac P 4x4", true, false, false, 26, 1},
      // Each slice's trellis reads its own contexts.
      {"cabac P 8x8 two slices", true, true, false, 24, 2},
      {"cabac intra only", true, true, true, 26, 1},
      {"cavlc P", false, false, false, 26, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SEncParamExt p = CameraP(64, 48, c.qp, 1);
    p.iEntropyCodingModeFlag = c.cabac;
    p.bEnable8x8Transform = c.t8;
    p.uiIntraPeriod = c.intra_only ? 1 : 0;
    if (c.slices > 1) {
      p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
          WelsEnc::SM_FIXEDSLCNUM_SLICE;
      p.sSpatialLayers[0].sSliceArgument.uiSliceNum = c.slices;
      p.iMultipleThreadIdc = 2;
    }
    PanScene pan;
    pan.object = true;
    test::ScopedTempDir off_dir, on_dir;
    const ClipResult off = EncodeScene(p, pan, 3, off_dir.path());
    ASSERT_EQ(off.error, "");
    p.bTrellis = true;
    const ClipResult on = EncodeScene(p, pan, 3, on_dir.path());
    ASSERT_EQ(on.error, "");
    const std::string a = test::ReadFileToString(off_dir.path() + "/out.h264");
    const std::string b = test::ReadFileToString(on_dir.path() + "/out.h264");
    if (c.cabac && !c.intra_only) {
      EXPECT_EQ(DecodesToReconstruction(on_dir.path(), 64, 48), "");
      EXPECT_NE(a, b);
      EXPECT_GT(on.inter, 0);
      if (c.t8)
        EXPECT_GT(on.t8x8, 0);
    } else {
      EXPECT_EQ(a, b);
    }
  }
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

// Size-limited slices: a slice ends before the macroblock that would take
// its data past the constraint less 100 bytes, and that macroblock opens
// the next slice (with CABAC, from the engine's restored state). Every
// slice NAL stays within the constraint unless its first macroblock alone
// is larger, and the stream decodes to the reconstruction.
TEST(CabacStreamTest, SizeLimitedSlicesStepBackAndDecode) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const struct {
    bool cabac;
    uint32_t constraint;
    int qp;
    int threads = 1;
  } cases[] = {{false, 500, 22},   {true, 500, 22},     {true, 420, 12},
               {true, 500, 22, 2}, {false, 500, 22, 3}, {true, 420, 12, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cabac ? "CABAC " : "CAVLC ") +
                 std::to_string(c.constraint) + " threads " +
                 std::to_string(c.threads));
    SEncParamExt p = CameraP(96, 64, c.qp, 1);
    p.iEntropyCodingModeFlag = c.cabac;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
        WelsEnc::SM_SIZELIMITED_SLICE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = c.constraint;
    p.iMultipleThreadIdc = c.threads;
    int slices = 0, over = 0;
    std::string oversize;
    test::ScopedTempDir dir;
    PanScene scene;
    scene.object = true;
    EncoderRig rig;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
    std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                  "%s", (dir.path() + "/rec.yuv").c_str());
    std::string stream;
    std::vector<uint8_t> y, u, v;
    for (int f = 0; f < 3; ++f) {
      scene.Frame(96, 64, f, &y, &u, &v);
      SSourcePicture s{};
      s.iColorFormat = WelsEnc::videoFormatI420;
      s.iPicWidth = 96;
      s.iPicHeight = 64;
      s.iStride[0] = 96;
      s.iStride[1] = s.iStride[2] = 48;
      s.pData[0] = y.data();
      s.pData[1] = u.data();
      s.pData[2] = v.data();
      s.uiTimeStamp = f * 33;
      SFrameBSInfo info{};
      ASSERT_EQ(rig.encoder().EncodeFrame(&s, &info), 0) << rig.All();
      const int cuts =
          WelsEnc::FrameCoderForTesting(rig.ctx())->SizeLimitedCuts();
      const auto& layer = info.sLayerInfo[info.iLayerNum - 1];
      const uint8_t* nal = layer.pBsBuf;
      int frame_slices = 0;
      for (int n = 0; n < layer.iNalCount; ++n) {
        const int len = layer.pNalLengthInByte[n];
        const int type = nal[4] & 31;
        if (type == 1 || type == 5) {
          ++frame_slices;
          // Start code, NAL header and slice header on top of the data.
          if (len > static_cast<int>(c.constraint)) {
            ++over;
            oversize += std::to_string(len) + " ";
          }
        }
        nal += len;
      }
      // Partition p of n holds slices p, p + n, p + 2n ... in order.
      const int n = rig.ctx()->pSvcParam->iMultipleThreadIdc;
      const auto* coder = WelsEnc::FrameCoderForTesting(rig.ctx());
      for (int part = 0; part < n; ++part) {
        const int first = 24 * part / n, end = 24 * (part + 1) / n;
        int want = part;
        for (int mb = first; mb < end; ++mb) {
          if (mb > first && coder->SliceOf(mb) != coder->SliceOf(mb - 1))
            want += n;
          EXPECT_EQ(coder->SliceOf(mb), want) << "frame " << f << " mb " << mb;
        }
      }
      // Each partition (one a thread) starts a slice; cuts add the rest.
      EXPECT_EQ(frame_slices, cuts + rig.ctx()->pSvcParam->iMultipleThreadIdc)
          << f;
      slices += frame_slices;
      stream += LayerBytes(info);
    }
    ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/out.h264", stream));
    EXPECT_GT(slices, 6);
    EXPECT_EQ(over, 0) << oversize;
    EXPECT_EQ(DecodesToReconstruction(dir.path(), 96, 64), "");
  }
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

// The RBSP of an Annex B NAL unit's payload and back.
std::vector<uint8_t> RelabelUnescape(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out.push_back(p[i]);
  }
  return out;
}
std::string RelabelEscape(const std::vector<uint8_t>& rbsp) {
  std::string out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(static_cast<char>(b));
  }
  return out;
}

// A non-reference P picture (the upper of two temporal layers) re-labelled
// after coding: its slice takes the marking bit of a reference picture,
// which grows the CABAC payload by exactly one 0xFF byte when the header
// ended on a byte boundary and by nothing otherwise; either way the
// picture still decodes to the reconstruction.
TEST(CabacStreamTest, RelabelledNonReferencePictureDecodes) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  bool seen[2][2] = {};  // [cabac][header ended byte-aligned]
  // The header's length follows slice_qp_delta: QPs 23 and 24 end it on a
  // byte boundary today, 16 does not; the rest cover a changed header.
  for (int qp : {24, 16, 23, 17, 20, 28, 30, 33, 36, 40, 44, 51}) {
    for (bool cabac : {true, false}) {
      // CABAC until both header ends are seen, CAVLC once.
      if (cabac ? seen[1][0] && seen[1][1] : seen[0][0] || seen[0][1])
        continue;
      SCOPED_TRACE(std::string(cabac ? "CABAC" : "CAVLC") + " qp " +
                   std::to_string(qp));
      SEncParamExt p = CameraP(48, 32, qp, 2);
      p.iEntropyCodingModeFlag = cabac;
      test::ScopedTempDir dir;
      EncoderRig rig;
      ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
      std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                    "%s", (dir.path() + "/rec.yuv").c_str());
      PanScene scene;
      std::string stream;
      std::vector<uint8_t> y, u, v;
      int32_t m = 0, e = 0;
      for (int f = 0; f < 2; ++f) {
        scene.Frame(48, 32, f, &y, &u, &v);
        SSourcePicture s{};
        s.iColorFormat = WelsEnc::videoFormatI420;
        s.iPicWidth = 48;
        s.iPicHeight = 32;
        s.iStride[0] = 48;
        s.iStride[1] = s.iStride[2] = 24;
        s.pData[0] = y.data();
        s.pData[1] = u.data();
        s.pData[2] = v.data();
        s.uiTimeStamp = f * 33;
        SFrameBSInfo info{};
        ASSERT_EQ(rig.encoder().EncodeFrame(&s, &info), 0);
        if (f == 0) {
          stream += LayerBytes(info);
          continue;
        }
        auto* coder = WelsEnc::FrameCoderForTesting(rig.ctx());
        m = coder->MarkingBitPosition();
        e = coder->HeaderEndBitPosition();
        const std::string bytes = LayerBytes(info);
        // One slice NAL: start code, header, payload.
        ASSERT_EQ(bytes.compare(0, 4, std::string("\0\0\0\1", 4)), 0);
        const uint8_t header = static_cast<uint8_t>(bytes[4]);
        ASSERT_EQ(header, 0x01);  // nal_ref_idc 0, a non-IDR slice
        std::vector<uint8_t> rbsp =
            RelabelUnescape(reinterpret_cast<const uint8_t*>(bytes.data()) + 5,
                            bytes.size() - 5);
        const int32_t before = static_cast<int32_t>(rbsp.size());
        int32_t len = before;
        rbsp.resize(rbsp.size() + 1);
        ASSERT_TRUE(WelsEnc::InsertRefMarkingBit(
            rbsp.data(), &len, static_cast<int32_t>(rbsp.size()), m, e, cabac));
        rbsp.resize(static_cast<size_t>(len));
        const bool aligned = e % 8 == 0;
        EXPECT_EQ(len - before, aligned ? 1 : 0);
        if (aligned && cabac)
          EXPECT_EQ(rbsp[static_cast<size_t>(e / 8)], 0xFF);
        seen[cabac][aligned] = true;
        stream += std::string("\0\0\0\1", 4) + static_cast<char>(0x61) +
                  RelabelEscape(rbsp);
      }
      ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/out.h264", stream));
      EXPECT_EQ(DecodesToReconstruction(dir.path(), 48, 32), "");
    }
  }
  EXPECT_TRUE(seen[1][0] && seen[1][1]);
  EXPECT_TRUE(seen[0][0] || seen[0][1]);
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

// Under bitrate control a cut landing on an upper temporal layer's picture
// makes that picture cost far more than its budget: with the switch on it
// is moved to temporal layer 0 after coding (its slices become reference
// slices of priority 3) and the temporal pattern starts again after it.
// The stream must decode to the reconstruction, which holds only if the
// decoder keeps the moved picture as the reference the next temporal-0
// picture predicts from. Without the switch, or with prefix units (which
// would keep the old fields), the picture stays where it was.
TEST(CabacStreamTest, CostlyUpperLayerPictureMovesToLayerZero) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const struct {
    const char* name;
    bool cabac;
    int slices, threads;
    bool t0, prefix;
    bool moved;
  } cases[] = {
      {"one CABAC slice", true, 1, 1, true, false, true},
      {"one CAVLC slice", false, 1, 1, true, false, true},
      {"four CABAC slices on two threads", true, 4, 2, true, false, true},
      {"switch off", true, 1, 1, false, false, false},
      {"prefix units", true, 1, 1, true, true, false},
  };
  constexpr int kCut = 5, kFrames = 7;  // frame 5: temporal layer 1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Four slices want a picture of some size; one slice does with less.
    const int w = c.slices > 1 ? 176 : 96, h = c.slices > 1 ? 144 : 64;
    SEncParamExt p = CameraP(w, h, 30, 2);
    p.iEntropyCodingModeFlag = c.cabac;
    p.iRCMode = WelsEnc::RC_BITRATE_MODE;
    p.iTargetBitrate = p.sSpatialLayers[0].iSpatialBitrate =
        c.slices > 1 ? 300000 : 100000;
    p.bEnableFrameSkip = false;
    p.bSceneChangeT0 = c.t0;
    p.bPrefixNalAddingCtrl = c.prefix;
    p.iMultipleThreadIdc = c.threads;
    p.bUseLoadBalancing = false;
    if (c.slices > 1) {
      p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
          WelsEnc::SM_FIXEDSLCNUM_SLICE;
      p.sSpatialLayers[0].sSliceArgument.uiSliceNum = c.slices;
    }
    test::ScopedTempDir dir;
    PanScene scene;
    scene.object = true;
    scene.cut_frame = kCut;
    const ClipResult r = EncodeScene(p, scene, kFrames, dir.path());
    ASSERT_EQ(r.error, "");
    std::vector<int> tids = {0, 1, 0, 1, 0, 1, 0};
    if (c.moved)
      tids = {0, 1, 0, 1, 0, 0, 1};
    EXPECT_EQ(r.tids, tids);
    EXPECT_EQ(r.log.find("changed t1 to t0") != std::string::npos, c.moved)
        << r.log;
    // Every slice of a temporal-0 picture is a reference slice, every
    // other one is not.
    std::vector<int> slices_of_frame(kFrames, 0);
    int frame = -1;
    for (const NalUnit& n :
         SplitNalUnits(test::ReadFileToString(dir.path() + "/out.h264"))) {
      if (n.nal_unit_type != 1 && n.nal_unit_type != 5)
        continue;
      // A new picture starts with the slice of its first macroblock.
      if (n.rbsp.empty() || (n.rbsp[0] & 0x80))
        ++frame;
      ASSERT_GE(frame, 0);
      ASSERT_LT(frame, kFrames);
      ++slices_of_frame[frame];
      EXPECT_EQ(n.nal_ref_idc, tids[frame] == 0 ? 3 : 0) << "frame " << frame;
    }
    EXPECT_EQ(slices_of_frame, std::vector<int>(kFrames, c.slices));
    if (c.moved)
      EXPECT_EQ(DecodesToReconstruction(dir.path(), w, h), "");
  }
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

// Fixed slices as tasks on the shared pool: every thread count decodes to
// the reconstruction, and since each slice is decided by its own copy of
// the picture coder from the same state, 2, 3 and 4 threads give the bytes
// one thread gives (without load balancing, which moves the slices by
// their timing). A second encoder asking for another thread count
// while the pool is held keeps the pool's count and logs it; no worker
// outlives the encoders.
TEST(SliceThreadsTest, FixedSlicesOnThreadsDecodeAndAgree) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  std::string first;
  for (int threads = 1; threads <= 4; ++threads) {
    for (bool cabac : {true, false}) {
      if (!cabac && threads != 2)
        continue;
      SCOPED_TRACE(std::to_string(threads) + (cabac ? " CABAC" : " CAVLC"));
      SEncParamExt p = CameraP(176, 144, 30, 2);
      p.iEntropyCodingModeFlag = cabac;
      p.bEnable8x8Transform = cabac;
      p.iMultipleThreadIdc = threads;
      p.bUseLoadBalancing = false;
      p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
          WelsEnc::SM_FIXEDSLCNUM_SLICE;
      p.sSpatialLayers[0].sSliceArgument.uiSliceNum = 4;
      test::ScopedTempDir dir;
      PanScene scene;
      scene.object = true;
      const ClipResult r = EncodeScene(p, scene, 3, dir.path());
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(DecodesToReconstruction(dir.path(), 176, 144), "");
      EXPECT_GT(r.inter, 0);
      const std::string bytes =
          test::ReadFileToString(dir.path() + "/out.h264");
      ASSERT_FALSE(bytes.empty());
      if (!cabac)
        continue;
      // One thread may filter across slices; several stop at their edges.
      if (threads == 2)
        first = bytes;
      else if (threads > 2)
        EXPECT_TRUE(bytes == first) << "differs from two threads";
    }
  }
  EXPECT_EQ(WelsCommon::CWelsThreadPool::LiveThreadsForTesting(), 0);

  // Two encoders at once, asking for 2 and then 3 threads.
  auto make = [](int threads) {
    SEncParamExt p = CameraP(176, 144, 30, 1);
    p.iMultipleThreadIdc = threads;
    p.bEnableReconDump = false;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
        WelsEnc::SM_FIXEDSLCNUM_SLICE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceNum = 3;
    return p;
  };
  {
    EncoderRig a, b;
    SEncParamExt pa = make(2), pb = make(3);
    ASSERT_EQ(a.encoder().InitializeExt(&pa), 0);
    ASSERT_EQ(b.encoder().InitializeExt(&pb), 0);
    PanScene scene;
    std::vector<uint8_t> y, u, v;
    for (EncoderRig* rig : {&a, &b}) {
      scene.Frame(176, 144, 0, &y, &u, &v);
      SSourcePicture s{};
      s.iColorFormat = WelsEnc::videoFormatI420;
      s.iPicWidth = 176;
      s.iPicHeight = 144;
      s.iStride[0] = 176;
      s.iStride[1] = s.iStride[2] = 88;
      s.pData[0] = y.data();
      s.pData[1] = u.data();
      s.pData[2] = v.data();
      SFrameBSInfo info{};
      ASSERT_EQ(rig->encoder().EncodeFrame(&s, &info), 0) << rig->All();
    }
    EXPECT_EQ(WelsCommon::CWelsThreadPool::GetThreadNum(), 2);
    EXPECT_NE(b.All().find("Set Thread Num to 3 did not succeed, current "
                           "thread num in use: 2"),
              std::string::npos)
        << b.All();
    EXPECT_EQ(a.All().find("Set Thread Num"), std::string::npos);
  }
  EXPECT_FALSE(WelsCommon::CWelsThreadPool::IsReferenced());
  EXPECT_EQ(WelsCommon::CWelsThreadPool::LiveThreadsForTesting(), 0);
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

// Macroblocks per slice as the last picture coded them.
std::vector<int32_t> SliceRuns(const WelsEnc::IntraPictureCoder& coder,
                               int mbs) {
  std::vector<int32_t> runs;
  for (int mb = 0; mb < mbs; ++mb) {
    if (mb == 0 || coder.SliceOf(mb) != coder.SliceOf(mb - 1))
      runs.push_back(0);
    ++runs.back();
  }
  return runs;
}

// The passes over the whole picture (the analyses before the slices shared
// out by rows, the loop filter and the reference's half-sample rows run by
// the slice tasks as each slice is decided) leave the stream, the
// reconstruction and every reference's planes those of the same passes on
// the calling thread, with the QP
// changing between macroblocks (adaptive quantisation) and an object moving
// against the pan, so that every kind of edge is filtered.
TEST(SliceThreadsTest, SharedPicturePassesLeaveTheOutputAsOnOneThread) {
  // With rate control and the MB-tree the complexity and MB-tree passes
  // run on the pool too; adaptive quantisation's macroblocks are measured
  // with the source's rows there, and so is the statistics pass against
  // the newest reference, kept only where the picture searches that one
  // (with temporal layers a picture may search an older one).
  // Slices shorter than a macroblock row have no half-sample rows of
  // their own: the walk in picture order writes them all.
  struct Row {
    const char* what;
    bool cabac, rc;
    int slices = 4;
    int temporal_layers = 1;
  };
  for (const Row& row :
       {Row{"CAVLC", false, false}, Row{"CABAC", true, false},
        Row{"CABAC, rate control", true, true},
        Row{"CABAC, thin slices", true, false, 12},
        Row{"CABAC, three temporal layers", true, false, 4, 3}}) {
    SCOPED_TRACE(row.what);
    SEncParamExt p = CameraP(176, 144, 26, 1);
    p.iEntropyCodingModeFlag = row.cabac;
    p.bUseLoadBalancing = false;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
        WelsEnc::SM_FIXEDSLCNUM_SLICE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceNum = row.slices;
    p.iRCMode = row.rc ? WelsEnc::RC_BITRATE_MODE : WelsEnc::RC_OFF_MODE;
    if (row.rc) {
      p.iTargetBitrate = p.sSpatialLayers[0].iSpatialBitrate = 300000;
      p.bEnableFrameSkip = false;
      p.iMbTree = 1;
    }
    p.bEnableAdaptiveQuant = true;
    p.iTemporalLayerNum = row.temporal_layers;
    PanScene pan;
    pan.object = true;
    for (int threads : {2, 3, 4}) {
      SCOPED_TRACE(threads);
      p.iMultipleThreadIdc = threads;
      std::string stream[2], rec[2];
      std::vector<uint8_t> planes[2];
      for (int shared : {0, 1}) {
        test::ScopedTempDir dir;
        const ClipResult r = EncodeFrames(
            p,
            [&pan](int w, int h, int t, std::vector<uint8_t>* y,
                   std::vector<uint8_t>* u,
                   std::vector<uint8_t>* v) { pan.Frame(w, h, t, y, u, v); },
            6, dir.path(),
            [shared](WelsEnc::EncoderContext* ctx) {
              ctx->bPicturePassesOnCallerForTesting = !shared;
              ctx->bAnalysesOnPoolForTesting = shared;
            },
            [&](int f, EncoderRig* rig) {
              // The shared run claims its slices last first (as if the
              // lower slices had been quicker); the order must not show.
              if (WelsEnc::SSliceThreading* mt =
                      WelsEnc::SliceThreadingForTesting(rig->ctx());
                  mt && shared) {
                WelsEnc::SSliceJob& job = mt->pTaskManage->Job(0);
                std::vector<uint32_t>& us = job.consume_us;
                for (size_t i = 0; i < us.size(); ++i)
                  us[i] = static_cast<uint32_t>(i + 1);
                // With more slices than threads, slices coded early wait
                // for a thread to settle them; the tasks still filtered
                // the whole of the last picture themselves.
                if (f > 0)
                  EXPECT_TRUE(job.filter && job.filter->next == row.slices)
                      << "frame " << f - 1;
              }
              if (f == 0)
                return;
              const std::vector<uint8_t> ref =
                  WelsEnc::ReferencePlanesForTesting(rig->ctx());
              planes[shared].insert(planes[shared].end(), ref.begin(),
                                    ref.end());
            });
        ASSERT_EQ(r.error, "");
        stream[shared] = test::ReadFileToString(dir.path() + "/out.h264");
        rec[shared] = test::ReadFileToString(dir.path() + "/rec.yuv");
      }
      ASSERT_FALSE(stream[0].empty());
      ASSERT_EQ(rec[0].size(), 176u * 144 * 3 / 2 * 6);
      EXPECT_TRUE(stream[1] == stream[0]);
      EXPECT_TRUE(rec[1] == rec[0]);
      ASSERT_FALSE(planes[0].empty());
      EXPECT_TRUE(planes[1] == planes[0]);
    }
  }
}

// Fixed slices one a thread are re-balanced between pictures from what
// each slice took to code. With the last picture's times set by hand the
// boundaries move as the slices' speeds say (without rate control a slice
// keeps a row, with it every slice but the last whole groups of rate
// control's); even times leave them; and the times this machine measures
// (whatever they are) still give a stream that decodes to the
// reconstruction.
TEST(SliceThreadsTest, DynamicSlicingMovesBoundariesAndDecodes) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  constexpr int kMbs = 11 * 9;
  for (bool rc : {false, true}) {
    SCOPED_TRACE(rc ? "rate control" : "fixed QP");
    SEncParamExt p = CameraP(176, 144, 30, 1);
    p.iEntropyCodingModeFlag = 1;
    p.iMultipleThreadIdc = 4;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
        WelsEnc::SM_FIXEDSLCNUM_SLICE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceNum = 4;
    if (rc) {
      p.iRCMode = WelsEnc::RC_BITRATE_MODE;
      p.iTargetBitrate = p.sSpatialLayers[0].iSpatialBitrate = 400000;
      p.bEnableFrameSkip = false;
    }
    std::vector<std::vector<int32_t>> runs;  // of frames 0..3
    int32_t group = 0;
    test::ScopedTempDir dir;
    PanScene scene;
    scene.object = true;
    const ClipResult r = EncodeFrames(
        p,
        [&scene](int w, int h, int t, std::vector<uint8_t>* y,
                 std::vector<uint8_t>* u,
                 std::vector<uint8_t>* v) { scene.Frame(w, h, t, y, u, v); },
        5, dir.path(), {},
        [&](int f, EncoderRig* rig) {
          if (f == 0)
            return;
          runs.push_back(
              SliceRuns(*WelsEnc::FrameCoderForTesting(rig->ctx()), kMbs));
          std::vector<WelsEnc::SSliceLoad>* loads =
              WelsEnc::SliceLoadsForTesting(rig->ctx(), 0);
          ASSERT_NE(loads, nullptr);
          ASSERT_EQ(loads->size(), 4u);
          for (size_t i = 0; i < 4 && i < runs.back().size(); ++i)
            EXPECT_EQ((*loads)[i].iMbCount, runs.back()[i]) << f;
          if (rc)
            group = WelsEnc::RateControlForTesting(rig->ctx())
                        ->pWelsSvcRc[0]
                        .iMbsPerGom;
          // Before frame 1: the first slice coded four times as fast as
          // the rest; 2: all took equally long; 3: all equally fast.
          if (f > 3)
            return;
          for (size_t i = 0; i < 4; ++i) {
            const uint32_t mbs = static_cast<uint32_t>((*loads)[i].iMbCount);
            (*loads)[i].uiConsumeTimeUs =
                f == 2 ? 3000 : (i == 0 && f == 1 ? 1000 : 4000) * mbs / 24;
          }
          WelsEnc::ComputeSliceComplexity(loads->data(), 4);
        });
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(DecodesToReconstruction(dir.path(), 176, 144), "");
    EXPECT_EQ(runs[2], runs[1]);  // even times: nothing moves
    if (!rc) {
      EXPECT_EQ(runs[0], (std::vector<int32_t>{24, 24, 24, 27}));
      EXPECT_EQ(runs[1], (std::vector<int32_t>{56, 14, 14, 15}));
      EXPECT_EQ(runs[3], (std::vector<int32_t>{25, 25, 25, 24}));
    } else {
      ASSERT_GT(group, 0);
      EXPECT_NE(runs[1], runs[0]);
      EXPECT_NE(runs[3], runs[1]);
      for (int k : {1, 3}) {
        ASSERT_EQ(runs[k].size(), 4u);
        for (size_t i = 0; i + 1 < 4; ++i)
          EXPECT_EQ(runs[k][i] % group, 0) << "frame " << k << " slice " << i;
      }
    }
  }
}

}  // namespace h264_testing::inter_test

namespace h264_testing::inter_test {

// A pan with a patch that cycles through `period` different pictures, so
// that the patch is found again only `period` pictures back.
void CyclingPatch(int period,
                  int w,
                  int h,
                  int t,
                  std::vector<uint8_t>* y,
                  std::vector<uint8_t>* u,
                  std::vector<uint8_t>* v) {
  PanScene pan;
  pan.Frame(w, h, t, y, u, v);
  const int phase = t % period;
  for (int j = 16; j < 40 && j < h; ++j)
    for (int i = 16; i < 56 && i < w; ++i)
      (*y)[static_cast<size_t>(j) * w + i] = PanScene::Px(
          128 + 90 * std::sin(i * (0.3 + 0.25 * phase) + j * 0.2 * phase) *
                    std::cos(j * 0.37 - phase));
}

// Asked for several references, a camera stream searches them: the slices
// name the list's length, macroblocks name an older picture by ref_idx in
// either entropy code, and a decoder we did not write builds the same
// lists and pictures. Where a picture recurs only further back, the
// stream is smaller than with one reference. Temporal layers keep their
// one reference.
TEST(InterFrameTest, SeveralReferencesAreSearchedAndDecode) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const struct {
    const char* name;
    bool cabac;
    int refs, period, gop;
    bool t8 = false, sub = false;
    uint32_t slices = 1;
    int threads = 1;
  } cases[] = {
      // Two references: ref_idx is one inverted bit in CAVLC.
      {"cavlc 2", false, 2, 2, 1},
      {"cavlc 4, found 3 back", false, 4, 3, 1},
      {"cabac 4 with the 8x8 transform", true, 4, 2, 1, true},
      {"cabac 3 with sub-partitions", true, 3, 3, 1, false, true},
      {"cavlc 3 in 4 slices on 2 threads", false, 3, 2, 1, false, false, 4, 2},
      {"temporal layers keep one", false, 4, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SEncParamExt p = CameraP(96, 64, 28, c.gop);
    p.iEntropyCodingModeFlag = c.cabac;
    p.bEnable8x8Transform = c.t8;
    p.bSubMbPartitions = c.sub;
    p.iComplexityMode = c.sub ? 1 : 0;
    p.iMultipleThreadIdc = c.threads;
    if (c.slices > 1) {
      p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
          WelsEnc::SM_FIXEDSLCNUM_SLICE;
      p.sSpatialLayers[0].sSliceArgument.uiSliceNum = c.slices;
    }
    const int period = c.period;
    const FrameSource scene =
        [period](int w, int h, int t, std::vector<uint8_t>* y,
                 std::vector<uint8_t>* u, std::vector<uint8_t>* v) {
          CyclingPatch(period, w, h, t, y, u, v);
        };
    test::ScopedTempDir one_dir, dir;
    const ClipResult one = EncodeFrames(p, scene, 8, one_dir.path());
    ASSERT_EQ(one.error, "");
    p.iNumRefFrame = c.refs;
    const ClipResult r = EncodeFrames(p, scene, 8, dir.path());
    ASSERT_EQ(r.error, "");
    int older = 0;
    for (int k = 1; k < 6; ++k)
      older += r.by_ref[k];
    if (c.gop > 1) {
      // The very stream of one reference (decoded by the tests of temporal
      // layers).
      EXPECT_EQ(older, 0);
      EXPECT_EQ(r.bytes, one.bytes);
      EXPECT_EQ(test::ReadFileToString(dir.path() + "/out.h264"),
                test::ReadFileToString(one_dir.path() + "/out.h264"));
      continue;
    }
    EXPECT_EQ(DecodesToReconstruction(dir.path(), 96, 64), "");
    EXPECT_EQ(r.most_refs, c.refs);
    // The patch's own picture, `period` back; nothing beyond the list.
    EXPECT_GT(r.by_ref[c.period - 1], 0);
    for (int k = c.refs; k < 6; ++k)
      EXPECT_EQ(r.by_ref[k], 0) << k;
    EXPECT_LT(r.bytes, one.bytes);
  }
}

// The reference count changed while running: lowered within what the
// SPS holds, the next pictures search fewer without a new IDR, and raised
// again they search more; every picture decodes.
TEST(InterFrameTest, AReferenceCountChangedWhileRunningDecodes) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  SEncParamExt p = CameraP(96, 64, 28, 1);
  p.iNumRefFrame = 4;
  test::ScopedTempDir dir;
  std::vector<int> lists;
  const int kRefsAt[] = {0, 0, 0, 1, 0, 0, 3, 0, 0, 0};
  const ClipResult r = EncodeFrames(
      p,
      [](int w, int h, int t, std::vector<uint8_t>* y, std::vector<uint8_t>* u,
         std::vector<uint8_t>* v) { CyclingPatch(3, w, h, t, y, u, v); },
      10, dir.path(), {},
      [&](int f, EncoderRig* rig) {
        if (f > 1)
          lists.push_back(WelsEnc::FrameCoderForTesting(rig->ctx())->NumRefs());
        if (kRefsAt[f] > 0) {
          SEncParamExt q = p;
          q.iNumRefFrame = kRefsAt[f];
          EXPECT_EQ(rig->encoder().SetOption(
                        WelsEnc::ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &q),
                    0);
        }
      });
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(DecodesToReconstruction(dir.path(), 96, 64), "");
  for (size_t f = 1; f < r.types.size(); ++f)
    EXPECT_EQ(r.types[f], WelsEnc::videoFrameTypeP) << f;
  // The lists of pictures 1 to 8: as many pictures as are held, up to the
  // count asked when the picture was coded; raised again, the list grows
  // as pictures are kept.
  const std::vector<int> kLists = {1, 2, 1, 1, 1, 1, 2, 3};
  EXPECT_EQ(lists, kLists);
}

// What the pusher's wrapper changes while a push runs, at every speed
// preset: the rate (an option), the size (a new record, or in place where
// allowed) and the reference count (a new record, up past what the SPS
// holds and back down). Every call is taken and every stretch from one
// IDR to the next decodes strictly with ffmpeg to our reconstruction, so
// a reference, vector or parameter set left from before the change shows.
TEST(MidStreamChangesTest, EveryPresetDecodesAcrossRateSizeAndReferences) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  enum Change { kRate, kSizeByRecord, kSizeInPlace, kReferences };
  const char* const kChangeNames[] = {"rate", "size by record", "size in place",
                                      "references"};
  constexpr int kFrames = 12, kAt = 4, kAgain = 8;
  constexpr int kW = 160, kH = 96, kW2 = 208, kH2 = 120;  // 120: cropped
  // Each stretch from an IDR to the next, decoded on its own.
  struct Stretch {
    std::string name, path;
    int w = 0, h = 0;
  };
  std::vector<Stretch> stretches;
  std::string wholes;  // every row's stream, one after another
  test::ScopedTempDir all;
  // The three presets; a record naming none is what the tests above code.
  for (const int preset : {0, 1, 2}) {
    for (const Change change :
         {kRate, kSizeByRecord, kSizeInPlace, kReferences}) {
      SCOPED_TRACE("preset " + std::to_string(preset) + ", " +
                   kChangeNames[change]);
      SEncParamExt p = EncoderRig::Camera(kW, kH);
      p.iPreset = preset;
      p.uiIntraPeriod = 0;
      p.iEntropyCodingModeFlag = preset >= 1;  // CABAC, as the pusher codes
      p.iRCMode = WelsEnc::RC_BITRATE_MODE;
      p.iTargetBitrate = p.sSpatialLayers[0].iSpatialBitrate = 150000;
      p.iMaxBitrate = p.sSpatialLayers[0].iMaxSpatialBitrate = 2000000;
      p.bEnableFrameSkip = false;
      p.bEnableRCC = change == kSizeInPlace;
      p.iNumRefFrame = change == kReferences ? 2 : 1;
      p.bEnableReconDump = true;
      EncoderRig rig;
      ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
      test::ScopedTempDir dir;
      PanScene scene;
      scene.object = true;
      int w = kW, h = kH;
      struct Coded {
        int type, w, h;
        std::string bytes;
        unsigned qp;
      };
      std::vector<Coded> coded;
      std::vector<uint8_t> y, u, v;
      for (int f = 0; f < kFrames; ++f) {
        if (f == kAt || (f == kAgain && change == kReferences)) {
          SEncParamExt q{};
          ASSERT_EQ(rig.encoder().GetOption(
                        WelsEnc::ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &q),
                    0);
          switch (change) {
            case kRate: {
              WelsEnc::SBitrateInfo b{4, 1200000};
              EXPECT_EQ(
                  rig.encoder().SetOption(WelsEnc::ENCODER_OPTION_BITRATE, &b),
                  0);
              break;
            }
            case kSizeByRecord:
              w = kW2, h = kH2;
              q.iPicWidth = q.sSpatialLayers[0].iVideoWidth = w;
              q.iPicHeight = q.sSpatialLayers[0].iVideoHeight = h;
              EXPECT_EQ(rig.encoder().SetOption(
                            WelsEnc::ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &q),
                        0)
                  << rig.All();
              break;
            case kSizeInPlace: {
              w = kW2, h = kH2;
              WelsEnc::SResolution r{w, h};
              EXPECT_EQ(rig.encoder().SetOption(
                            WelsEnc::ENCODER_OPTION_RESOLUTION_CHANGE, &r),
                        0)
                  << rig.All();
              break;
            }
            case kReferences:
              q.iNumRefFrame = f == kAt ? 4 : 1;
              EXPECT_EQ(rig.encoder().SetOption(
                            WelsEnc::ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &q),
                        0)
                  << rig.All();
              break;
          }
        }
        // A file a frame: a rebuilt context starts its dump afresh.
        std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName,
                      256, "%s/rec%d.yuv", dir.path().c_str(), f);
        rig.ctx()->pSvcParam->bEnableReconDump = true;
        scene.Frame(w, h, f, &y, &u, &v);
        SSourcePicture s{};
        s.iColorFormat = WelsEnc::videoFormatI420;
        s.iPicWidth = w;
        s.iPicHeight = h;
        s.iStride[0] = w;
        s.iStride[1] = s.iStride[2] = w / 2;
        s.pData[0] = y.data();
        s.pData[1] = u.data();
        s.pData[2] = v.data();
        s.uiTimeStamp = f * 33;
        SFrameBSInfo info{};
        ASSERT_EQ(rig.encoder().EncodeFrame(&s, &info), 0)
            << "frame " << f << ": " << rig.All();
        ASSERT_NE(info.eFrameType, WelsEnc::videoFrameTypeSkip) << f;
        WelsEnc::SEncoderStatistics stats{};
        ASSERT_EQ(rig.encoder().GetOption(
                      WelsEnc::ENCODER_OPTION_GET_STATISTICS, &stats),
                  0);
        coded.push_back(
            {info.eFrameType, w, h, LayerBytes(info), stats.uiAverageFrameQP});
      }
      // A new size, or more references than the SPS holds, starts at an
      // IDR; anything else keeps the stream going.
      for (int f = 1; f < kFrames; ++f)
        EXPECT_EQ(coded[f].type == WelsEnc::videoFrameTypeIDR,
                  f == kAt && change != kRate)
            << f;
      // Eight times the rate reaches the rate control: a far lower QP (at
      // this size the floor binds before the bytes can follow).
      if (change == kRate) {
        unsigned before = 0, after = 0;
        for (int f = 1; f < kAt; ++f)
          before += coded[f].qp;
        for (int f = kFrames - (kAt - 1); f < kFrames; ++f)
          after += coded[f].qp;
        EXPECT_LT(after + 6 * (kAt - 1), before);
      }
      // The whole stream too, across its IDRs (parameter sets handed over).
      for (const Coded& c : coded)
        wholes += c.bytes;
      for (int first = 0; first < kFrames;) {
        int end = first + 1;
        while (end < kFrames && coded[end].type != WelsEnc::videoFrameTypeIDR)
          ++end;
        std::string stream, rec;
        for (int f = first; f < end; ++f) {
          stream += coded[f].bytes;
          rec += test::ReadFileToString(dir.path() + "/rec" +
                                        std::to_string(f) + ".yuv");
        }
        Stretch st;
        st.name = "preset " + std::to_string(preset) + ", " +
                  kChangeNames[change] + ", frames " + std::to_string(first) +
                  " to " + std::to_string(end - 1);
        st.path = all.path() + "/" + std::to_string(stretches.size());
        st.w = coded[first].w;
        st.h = coded[first].h;
        ASSERT_TRUE(test::WriteStringToFile(st.path + ".h264", stream));
        ASSERT_TRUE(test::WriteStringToFile(st.path + "_rec.yuv", rec));
        stretches.push_back(st);
        first = end;
      }
    }
  }
  // One ffmpeg for every stretch and the whole streams (its start-up is most
  // of a small decode).
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-xerror"};
  for (const Stretch& st : stretches)
    args.insert(args.end(),
                {"-err_detect", "explode", "-i", st.path + ".h264"});
  ASSERT_TRUE(test::WriteStringToFile(all.path() + "/all.h264", wholes));
  args.insert(args.end(),
              {"-err_detect", "explode", "-i", all.path() + "/all.h264"});
  for (size_t k = 0; k < stretches.size(); ++k)
    args.insert(args.end(),
                {"-map", std::to_string(k) + ":v", "-f", "rawvideo", "-pix_fmt",
                 "yuv420p", "-y", stretches[k].path + "_dec.yuv"});
  args.insert(args.end(), {"-map", std::to_string(stretches.size()) + ":v",
                           "-f", "null", "-"});
  int code = -1;
  std::string err;
  test::RunProgram(args, &code, &err);
  ASSERT_EQ(code, 0) << err;
  for (const Stretch& st : stretches) {
    const test::I420Difference d = test::CompareI420(
        st.path + "_rec.yuv", st.path + "_dec.yuv", st.w, st.h);
    EXPECT_TRUE(d.same) << st.name << ": " << d.text;
  }
}

}  // namespace h264_testing::inter_test
