// Screen content in the frame path: the scroll and static analysis on
// their own, then whole streams (a text scroller, slide changes, a still
// desktop) whose screen decisions must fire and which ffmpeg must decode
// to exactly our reconstruction.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/cabac_mb_writer.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_frame.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/screen_mode.h"
#include "codec/h264/encoder/screen_static.h"
#include "codec/h264/encoder/testing/cabac_slice_reader.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "testing/h264_check.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace h264_testing::screen_mode_test {

using WelsEnc::ScreenScroll;

uint32_t ScreenHash(uint32_t a, uint32_t b) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u);
  h ^= h >> 15;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  return h;
}

// A page of dark glyphs on white: 8x12 cells, rows of text with gaps, the
// cell contents fixed by (line, column, seed). `row` may be any line of an
// endless page.
uint8_t PageSample(int x, int row, uint32_t seed) {
  const int line = row / 12, in_line = row % 12;
  const int col = x / 8, in_col = x % 8;
  if (in_line >= 9 || in_col >= 6 || (ScreenHash(line, seed) & 7) == 0)
    return 235;
  const uint32_t glyph = ScreenHash(line * 1000 + col, seed);
  if ((glyph & 15) == 0)
    return 235;  // a space
  const int bit = (in_line * 6 + in_col) % 31;
  return (glyph >> bit) & 1 ? 20 : 235;
}

struct ScreenPicture {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
  ScreenPicture(int width, int height)
      : w(width),
        h(height),
        y(static_cast<size_t>(width) * height, 235),
        u(static_cast<size_t>(width / 2) * (height / 2), 128),
        v(u.size(), 128) {}
};

// Text moving up `speed` lines a picture.
ScreenPicture Scroller(int w, int h, int t, int speed) {
  ScreenPicture p(w, h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      p.y[static_cast<size_t>(j) * w + i] = PageSample(i, j + speed * t, 1);
  return p;
}

// The scroller beside a still sidebar 8 samples wide: the first
// macroblock column has still left halves and scrolled right halves.
ScreenPicture SidebarScroller(int w, int h, int t) {
  ScreenPicture p = Scroller(w, h, t, 4);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < 8; ++i)
      p.y[static_cast<size_t>(j) * w + i] =
          static_cast<uint8_t>(ScreenHash(i, j) % 200 + 20);
  return p;
}

// A slide (new every 4 pictures) with a blinking cursor.
ScreenPicture Slides(int w, int h, int t) {
  ScreenPicture p(w, h);
  const uint32_t slide = static_cast<uint32_t>(t / 4) + 7;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      p.y[static_cast<size_t>(j) * w + i] = PageSample(i, j, slide);
  // A coloured title bar.
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < w / 2; ++i) {
      p.u[static_cast<size_t>(j) * (w / 2) + i] =
          static_cast<uint8_t>(90 + slide);
      p.v[static_cast<size_t>(j) * (w / 2) + i] = 170;
    }
  if (t % 2 == 0)
    for (int j = h / 2; j < h / 2 + 12 && j < h; ++j)
      p.y[static_cast<size_t>(j) * w + w / 2] = 0;
  return p;
}

// A desktop where only a clock changes.
ScreenPicture StillDesktop(int w, int h, int t) {
  ScreenPicture p(w, h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const bool window = i > 10 && i < w - 20 && j > 14 && j < h - 10;
      p.y[static_cast<size_t>(j) * w + i] =
          window ? PageSample(i, j, 3) : static_cast<uint8_t>(60 + j / 4);
    }
  for (int j = 2; j < 10; ++j)
    for (int i = w - 16; i < w - 2; ++i)
      p.y[static_cast<size_t>(j) * w + i] =
          static_cast<uint8_t>(ScreenHash(i * 31 + j, t) & 0xff);
  return p;
}

class ScreenEncoder {
 public:
  static WelsEnc::SEncParamExt Params(int w, int h) {
    WelsEnc::SEncParamExt p = EncoderRig::Camera(w, h);
    p.iUsageType = WelsEnc::SCREEN_CONTENT_REAL_TIME;
    p.uiIntraPeriod = 0;
    p.iTemporalLayerNum = 1;
    p.iEntropyCodingModeFlag = 0;
    p.sSpatialLayers[0].iDLayerQp = 26;
    p.bEnableReconDump = true;
    return p;
  }
  std::string Init(const WelsEnc::SEncParamExt& param, const std::string& dir) {
    p_ = param;
    dir_ = dir;
    if (rig_.encoder().InitializeExt(&p_) != 0)
      return "init failed: " + rig_.All();
    if (!dir.empty())
      std::snprintf(rig_.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                    "%s", (dir + "/rec.yuv").c_str());
    return "";
  }
  std::string Encode(const ScreenPicture& pic, int t) {
    WelsEnc::SSourcePicture s{};
    s.iColorFormat = WelsEnc::videoFormatI420;
    s.iPicWidth = pic.w;
    s.iPicHeight = pic.h;
    s.iStride[0] = pic.w;
    s.iStride[1] = s.iStride[2] = pic.w / 2;
    s.pData[0] = const_cast<uint8_t*>(pic.y.data());
    s.pData[1] = const_cast<uint8_t*>(pic.u.data());
    s.pData[2] = const_cast<uint8_t*>(pic.v.data());
    s.uiTimeStamp = t * 33;
    WelsEnc::SFrameBSInfo info{};
    const int rc = rig_.encoder().EncodeFrame(&s, &info);
    if (rc != 0)
      return "frame " + std::to_string(t) + ": " + std::to_string(rc);
    for (int l = 0; l < info.iLayerNum; ++l) {
      const auto& layer = info.sLayerInfo[l];
      int size = 0;
      for (int n = 0; n < layer.iNalCount; ++n)
        size += layer.pNalLengthInByte[n];
      stream_.append(reinterpret_cast<const char*>(layer.pBsBuf), size);
    }
    ++frames_;
    return "";
  }
  WelsEnc::ScreenModeCounts Counts() {
    const WelsEnc::ScreenMode* sm =
        WelsEnc::ScreenModeForTesting(rig_.ctx(), 0);
    return sm ? sm->Counts() : WelsEnc::ScreenModeCounts{};
  }
  const WelsEnc::ScreenMode* Mode() {
    return WelsEnc::ScreenModeForTesting(rig_.ctx(), 0);
  }
  WelsEnc::EncoderContext* Context() { return rig_.ctx(); }
  WelsEnc::IntraPictureCoder* Coder() {
    return WelsEnc::FrameCoderForTesting(rig_.ctx());
  }
  // "" when ffmpeg decodes the whole stream to our reconstruction.
  std::string DecodeEqual() {
    const std::string in = dir_ + "/in.h264", out = dir_ + "/dec.yuv";
    if (!test::WriteStringToFile(in, stream_))
      return "cannot write";
    const std::string why = test::DecodeH264WithFfmpeg(in, out);
    if (!why.empty())
      return why;
    const size_t frame =
        static_cast<size_t>(p_.iPicWidth) * p_.iPicHeight * 3 / 2;
    if (test::ReadFileToString(out).size() != frame * frames_)
      return "decoded " +
             std::to_string(test::ReadFileToString(out).size() / frame);
    const test::I420Difference d =
        test::CompareI420(dir_ + "/rec.yuv", out, p_.iPicWidth, p_.iPicHeight);
    return d.same ? "" : d.text;
  }
  const std::string& stream() const { return stream_; }

 private:
  EncoderRig rig_;
  WelsEnc::SEncParamExt p_{};
  std::string dir_;
  std::string stream_;
  size_t frames_ = 0;
};

TEST(ScreenModeTest, ScrollDetectionReportsTheShift) {
  const int w = 64, h = 96;
  for (const int k : {1, 3, 12, -5, 20}) {
    SCOPED_TRACE(k);
    std::vector<uint8_t> ref(static_cast<size_t>(w) * h),
        cur(static_cast<size_t>(w) * h);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        ref[static_cast<size_t>(j) * w + i] = PageSample(i, j + 100, 5);
        cur[static_cast<size_t>(j) * w + i] = PageSample(i, j + 100 + k, 5);
      }
    const ScreenScroll s =
        WelsEnc::DetectScreenScroll(cur.data(), ref.data(), w, w, h, 32);
    EXPECT_TRUE(s.bDetected);
    EXPECT_EQ(k, s.iMvY);
    EXPECT_EQ(0, s.iMvX);
  }
  // A still picture, a plain one, and a shift beyond the range.
  std::vector<uint8_t> a(static_cast<size_t>(w) * h), b(a.size(), 200);
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = PageSample(static_cast<int>(i % w), static_cast<int>(i / w), 2);
  EXPECT_FALSE(
      WelsEnc::DetectScreenScroll(a.data(), a.data(), w, w, h, 32).bDetected);
  EXPECT_FALSE(
      WelsEnc::DetectScreenScroll(b.data(), b.data(), w, w, h, 32).bDetected);
  std::vector<uint8_t> far(a.size());
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      far[static_cast<size_t>(j) * w + i] = PageSample(i, j + 40, 2);
  const ScreenScroll s =
      WelsEnc::DetectScreenScroll(far.data(), a.data(), w, w, h, 32);
  EXPECT_FALSE(s.bDetected && s.iMvY == 40);
}

TEST(ScreenModeTest, StaticMapMarksUnchangedAndScrolledBlocks) {
  // 2x2 macroblocks: text scrolled by 8 lines, one 8x8 block repainted.
  const int w = 32, h = 32;
  std::vector<uint8_t> ref(static_cast<size_t>(w) * h),
      cur(static_cast<size_t>(w) * h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      ref[static_cast<size_t>(j) * w + i] =
          static_cast<uint8_t>(ScreenHash(i, j) & 0xff);
      cur[static_cast<size_t>(j) * w + i] =
          j + 8 < h ? static_cast<uint8_t>(ScreenHash(i, j + 8) & 0xff) : 7;
    }
  for (int j = 8; j < 16; ++j)
    for (int i = 16; i < 24; ++i)
      cur[static_cast<size_t>(j) * w + i] = 1;
  std::vector<int32_t> map;
  WelsEnc::BuildScreenStaticMap(cur.data(), ref.data(), w, 2, 2,
                                ScreenScroll{true, 0, 8}, &map);
  using WelsEnc::kNotStatic;
  using WelsEnc::kStaticScrolledPlace;
  // The bottom row has no scrolled source inside the picture.
  const std::vector<int32_t> want = {2, 2, 2, 2,  //
                                     2, 2, 0, 2,  //
                                     2, 2, 2, 2,  //
                                     0, 0, 0, 0};
  EXPECT_EQ(want, map);
  // Without a scroll only unchanged blocks are static.
  std::vector<uint8_t> same = ref;
  same[0] = static_cast<uint8_t>(same[0] + 1);
  WelsEnc::BuildScreenStaticMap(same.data(), ref.data(), w, 2, 2,
                                ScreenScroll{}, &map);
  EXPECT_EQ(kNotStatic, map[0]);
  for (size_t i = 1; i < map.size(); ++i)
    EXPECT_EQ(WelsEnc::kStaticSamePlace, map[i]) << i;
  (void)kStaticScrolledPlace;
}

// Rate control weighs a screen picture by what changed: still blocks cost
// nothing, scrolled ones are measured at the scrolled place.
TEST(ScreenModeTest, ComplexityCountsOnlyChangedBlocks) {
  const int w = 64, h = 48;
  const ScreenPicture ref = Scroller(w, h, 0, 4);
  const auto measure = [&](const ScreenPicture& cur, int32_t* changed) {
    const WelsEnc::ScreenScroll s =
        WelsEnc::DetectScreenScroll(cur.y.data(), ref.y.data(), w, w, h, 16);
    std::vector<int32_t> map;
    WelsEnc::BuildScreenStaticMap(cur.y.data(), ref.y.data(), w, w / 16, h / 16,
                                  s, &map);
    return WelsEnc::ScreenComplexity(cur.y.data(), ref.y.data(), w, w / 16,
                                     h / 16, s, map, changed);
  };
  int32_t changed = -1;
  EXPECT_EQ(0, measure(ref, &changed));
  EXPECT_EQ(0, changed);
  // One 8x8 block repainted from white to 35: 64 x 200 at most.
  ScreenPicture painted = ref;
  int64_t want = 0;
  for (int j = 16; j < 24; ++j)
    for (int i = 40; i < 48; ++i) {
      uint8_t& v = painted.y[static_cast<size_t>(j) * w + i];
      want += std::abs(int{v} - 35);
      v = 35;
    }
  EXPECT_EQ(want, measure(painted, &changed));
  EXPECT_EQ(1, changed);
  // Scrolled by 4 lines: only the bottom row of 8x8 blocks has no
  // scrolled source, so at most those 8 blocks count.
  const ScreenPicture scrolled = Scroller(w, h, 1, 4);
  const int64_t c = measure(scrolled, &changed);
  EXPECT_LE(changed, w / 8);
  int64_t plain = 0;
  for (size_t i = 0; i < ref.y.size(); ++i)
    plain += std::abs(int{scrolled.y[i]} - int{ref.y[i]});
  EXPECT_LT(c * 4, plain);
}

// The three contents of the issue, each coded in screen usage: the screen
// decisions fire where the content calls for them, and ffmpeg decodes the
// stream to our reconstruction.
TEST(ScreenModeStreamTest, ScreenStreamsDecodeEqual) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const int w = 128, h = 96, kFrames = 8;
  struct Case {
    const char* name;
    ScreenPicture (*make)(int, int, int);
  };
  const Case kCases[] = {
      {"scroller", [](int a, int b, int t) { return Scroller(a, b, t, 4); }},
      {"slides", Slides},
      {"still desktop", StillDesktop},
      {"sidebar", SidebarScroller},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    ScreenEncoder e;
    ASSERT_EQ("", e.Init(ScreenEncoder::Params(w, h), dir.path()));
    WelsEnc::ScreenModeCounts total;
    int scroll_vectors = 0, halves = 0;
    for (int t = 0; t < kFrames; ++t) {
      ASSERT_EQ("", e.Encode(c.make(w, h, t), t));
      const WelsEnc::ScreenModeCounts n = e.Counts();
      total.iBackgroundSkips += n.iBackgroundSkips;
      total.iStaticSkips += n.iStaticSkips;
      total.iStaticVectors += n.iStaticVectors;
      total.iMergedParts += n.iMergedParts;
      // Merged 8x16: the still left half at zero, the right half at the
      // scroll.
      for (int mb = 0; t > 0 && mb < (w / 16) * (h / 16); mb += w / 16)
        halves += e.Coder()->Kind(mb) == WelsEnc::kMbInter &&
                  e.Coder()->Partition(mb) == 2 && e.Coder()->MvY(mb, 0) == 0 &&
                  e.Coder()->MvY(mb, 2) == 16;
      if (t > 0 && e.Mode()->Scroll().bDetected) {
        EXPECT_EQ(4, e.Mode()->Scroll().iMvY);
        for (int mb = 0; mb < (w / 16) * (h / 16); ++mb)
          scroll_vectors += e.Coder()->Kind(mb) != WelsEnc::kMbIntra &&
                            e.Coder()->MvY(mb) == 16 && e.Coder()->MvX(mb) == 0;
      }
    }
    const std::string name = c.name;
    if (name == "scroller" || name == "sidebar") {
      EXPECT_GT(total.iStaticVectors + total.iStaticSkips, 20);
      EXPECT_GT(scroll_vectors, 20);
    } else {
      EXPECT_GT(total.iBackgroundSkips + total.iStaticSkips, 20);
    }
    if (name == "sidebar") {
      EXPECT_GT(total.iMergedParts, 10);
      EXPECT_GT(halves, 10);
    }
    EXPECT_EQ("", e.DecodeEqual());
  }
}

// CABAC and two slices on two threads: the advisor is asked from both
// slices at once and the stream still decodes as coded.
TEST(ScreenModeStreamTest, CabacSlicesOnThreadsDecodeEqual) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const int w = 128, h = 96, kFrames = 6;
  test::ScopedTempDir dir;
  ScreenEncoder e;
  WelsEnc::SEncParamExt p = ScreenEncoder::Params(w, h);
  p.iEntropyCodingModeFlag = 1;
  p.iMultipleThreadIdc = 2;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
      WelsEnc::SM_FIXEDSLCNUM_SLICE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceNum = 2;
  ASSERT_EQ("", e.Init(p, dir.path()));
  int decided = 0;
  for (int t = 0; t < kFrames; ++t) {
    ASSERT_EQ("", e.Encode(Scroller(w, h, t, 3), t));
    decided += e.Counts().iStaticVectors + e.Counts().iStaticSkips;
  }
  EXPECT_GT(decided, 20);
  EXPECT_EQ("", e.DecodeEqual());
}

// Block copy on (a stream only our own reader reads): an intra picture of
// a repeated tile copies the repeats from the finished part of the picture,
// a repeat with one repainted sample codes that sample without transform,
// and the reconstruction stays close to the source. P pictures that
// follow code through the block-copy syntax as well.
TEST(ScreenModeStreamTest, BlockCopyAndTransformSkipInTheFramePath) {
  const int w = 128, h = 64;
  ScreenPicture pic(w, h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      pic.y[static_cast<size_t>(j) * w + i] = PageSample(i % 32, j % 32, 9);
  // One sample repainted in each repeat right of the first tile column.
  for (int ty = 0; ty < h; ty += 32)
    for (int tx = 32; tx < w; tx += 32)
      pic.y[static_cast<size_t>(ty + 5) * w + tx + 6] = 128;
  // The luma PSNR of the first picture's reconstruction.
  const auto psnr_of = [&](const std::string& d) {
    const std::string rec = test::ReadFileToString(d + "/rec.yuv");
    if (rec.size() < static_cast<size_t>(w) * h)
      return 0.0;
    double sse = 0;
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
      const double diff =
          static_cast<uint8_t>(rec[i]) - static_cast<double>(pic.y[i]);
      sse += diff * diff;
    }
    return sse == 0 ? 99 : 10 * std::log10(255.0 * 255 * w * h / sse);
  };
  // The same picture without block copy, for its size and quality.
  test::ScopedTempDir plain_dir;
  ScreenEncoder plain;
  WelsEnc::SEncParamExt p = ScreenEncoder::Params(w, h);
  p.iEntropyCodingModeFlag = 1;
  p.iComplexityMode = WelsEnc::LOW_COMPLEXITY;
  p.bEnable8x8Transform = false;
  ASSERT_EQ("", plain.Init(p, plain_dir.path()));
  ASSERT_EQ("", plain.Encode(pic, 0));
  EXPECT_EQ(0, plain.Coder()->CountBlockCopy());

  test::ScopedTempDir dir;
  ScreenEncoder e;
  p.bEnableIBC = true;
  ASSERT_EQ("", e.Init(p, dir.path()));
  ASSERT_EQ("", e.Encode(pic, 0));
  const WelsEnc::IntraPictureCoder* c = e.Coder();
  const int mbs = (w / 16) * (h / 16);
  EXPECT_FALSE(c->IsBlockCopy(0));  // the slice's first: nothing to copy
  EXPECT_GE(c->CountBlockCopy(), 16);
  int skipped_transform = 0;
  for (int mb = 0; mb < mbs; ++mb) {
    if (!c->IsBlockCopy(mb))
      continue;
    // Whole, even vectors into what was coded before.
    EXPECT_EQ(0, c->MvX(mb) % 8);
    EXPECT_EQ(0, c->MvY(mb) % 8);
    for (int blk = 0; blk < 16; ++blk)
      skipped_transform += c->IsTransformSkip(mb, blk);
  }
  EXPECT_GT(skipped_transform, 0);
  // Copies cost a fraction of the intra picture's bits, at no loss.
  const double q_plain = psnr_of(plain_dir.path()), q = psnr_of(dir.path());
  EXPECT_LT(e.stream().size() * 2, plain.stream().size());
  EXPECT_GT(q, q_plain - 0.5) << q_plain;
  for (int t = 1; t < 3; ++t)
    ASSERT_EQ("", e.Encode(Scroller(w, h, t, 4), t));
  EXPECT_GT(c->CountKind(WelsEnc::kMbInter) + c->CountKind(WelsEnc::kMbSkip),
            0);
}

// Our slice reader on IDR slices of the whole encoder, deblocking off
// (the reader leaves it out). Block copy off: ffmpeg's picture, sample for
// sample, which is what lets the reader vouch for the slices ffmpeg cannot
// read. On: the encoder's reconstruction, with copies and blocks without
// transform read back.
TEST(ScreenModeStreamTest, SliceReaderAgreesWithFfmpegAndTheEncoder) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const int w = 128, h = 64;
  // Slides with their title bar, the text a repeated tile with repaints.
  ScreenPicture pic = Slides(w, h, 0);
  for (int j = 8; j < h; ++j)
    for (int i = 0; i < w; ++i)
      pic.y[static_cast<size_t>(j) * w + i] =
          (i >= 32 && i % 32 == 6 && j % 32 == 5)
              ? 128
              : PageSample(i % 32, j % 32, 9);
  for (const bool block_copy : {false, true}) {
    SCOPED_TRACE(block_copy ? "block copy" : "standard");
    test::ScopedTempDir dir;
    ScreenEncoder e;
    WelsEnc::SEncParamExt p = ScreenEncoder::Params(w, h);
    p.iEntropyCodingModeFlag = 1;
    p.iLoopFilterDisableIdc = 1;
    p.iComplexityMode = WelsEnc::LOW_COMPLEXITY;
    p.bEnable8x8Transform = false;
    p.bEnableIBC = block_copy;
    ASSERT_EQ("", e.Init(p, dir.path()));
    ASSERT_EQ("", e.Encode(pic, 0));
    if (!block_copy)
      ASSERT_EQ("", e.DecodeEqual());
    // The IDR slice's payload without its emulation-prevention bytes.
    const std::string& st = e.stream();
    size_t at = std::string::npos;
    for (size_t i = 0; i + 4 < st.size(); ++i) {
      if (st.compare(i, 4, std::string("\0\0\0\1", 4)) == 0 &&
          (st[i + 4] & 0x1f) == 5) {
        at = i + 5;
        break;
      }
    }
    ASSERT_NE(at, std::string::npos);
    std::vector<uint8_t> rbsp;
    int zeros = 0;
    for (size_t i = at; i < st.size(); ++i) {
      const uint8_t b = static_cast<uint8_t>(st[i]);
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      rbsp.push_back(b);
    }
    const WelsEnc::IntraPictureCoder* c = e.Coder();
    const size_t start = static_cast<size_t>(c->HeaderEndBitPosition() + 7) / 8;
    ASSERT_LT(start, rbsp.size());
    // One QP throughout: the slice's is the first macroblock's.
    const int qp = c->MbQp(0);
    std::vector<uint8_t> engine_buf(16);
    WelsEnc::CabacEngine engine;
    WelsEnc::InitCabacEngine(&engine, engine_buf.data(),
                             engine_buf.data() + engine_buf.size());
    WelsEnc::InitSliceCabacContexts(&engine, WelsEnc::SharedCabacContextTable(),
                                    true, 0, qp);
    CabacSliceReader reader(w / 16, h / 16, block_copy, 0);
    ASSERT_EQ("", reader.ReadSlice(rbsp.data() + start, rbsp.size() - start,
                                   engine.sStateCtx, qp));
    EXPECT_EQ(reader.BlockCopyCount(), c->CountBlockCopy());
    if (block_copy) {
      EXPECT_GT(reader.BlockCopyCount(), 10);
      EXPECT_GT(reader.TransformSkipCount(), 0);
    }
    const std::string want = test::ReadFileToString(
        dir.path() + (block_copy ? "/rec.yuv" : "/dec.yuv"));
    ASSERT_EQ(want.size(), static_cast<size_t>(w) * h * 3 / 2);
    const std::vector<uint8_t>* planes[3] = {&reader.y, &reader.u, &reader.v};
    size_t off = 0;
    for (const std::vector<uint8_t>* plane : planes) {
      for (size_t i = 0; i < plane->size(); ++i)
        ASSERT_EQ(static_cast<uint8_t>(want[off + i]), (*plane)[i])
            << "sample " << i << " of plane at " << off;
      off += plane->size();
    }
  }
}

// The payloads of a stream's slices in order, without their NAL header
// byte and emulation-prevention bytes.
std::vector<std::vector<uint8_t>> SlicePayloads(const std::string& st) {
  std::vector<std::vector<uint8_t>> out;
  const std::string start("\0\0\1", 3);
  for (size_t at = st.find(start); at != std::string::npos;) {
    const size_t next = st.find(start, at + 3);
    const int type = at + 3 < st.size() ? st[at + 3] & 0x1f : 0;
    if (type == 1 || type == 5) {
      std::vector<uint8_t> rbsp;
      int zeros = 0;
      const size_t end = next == std::string::npos ? st.size() : next;
      for (size_t i = at + 4; i < end; ++i) {
        const uint8_t b = static_cast<uint8_t>(st[i]);
        if (zeros >= 2 && b == 3) {
          zeros = 0;
          continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        rbsp.push_back(b);
      }
      out.push_back(std::move(rbsp));
    }
    at = next;
  }
  return out;
}

// Our reader over the stream's slices (one a picture, after headers of
// `header_bits`, at `qps`), each picture read from the one it read before:
// "" when every picture it rebuilds is `expected`'s (w x h I420 pictures
// back to back), else where it first differs. `after`, when given, sees
// each picture's number once the reader has read its slice.
std::string ReadSlicesBackTo(CabacSliceReader* reader,
                             const std::string& stream,
                             const std::vector<int>& header_bits,
                             const std::vector<int>& qps,
                             const std::string& expected,
                             int w,
                             int h,
                             const std::function<void(int)>& after = {}) {
  const std::vector<std::vector<uint8_t>> slices = SlicePayloads(stream);
  const size_t frames = qps.size();
  if (slices.size() != frames || header_bits.size() != frames)
    return std::to_string(slices.size()) + " slices for " +
           std::to_string(frames) + " pictures";
  const size_t frame_size = static_cast<size_t>(w) * h * 3 / 2;
  if (expected.size() != frame_size * frames)
    return "expected " + std::to_string(expected.size()) + " bytes, not " +
           std::to_string(frame_size * frames);
  for (size_t t = 0; t < frames; ++t) {
    const std::string at = "picture " + std::to_string(t) + ": ";
    const size_t start = static_cast<size_t>(header_bits[t] + 7) / 8;
    if (start >= slices[t].size())
      return at + "header runs past the slice";
    std::vector<uint8_t> engine_buf(16);
    WelsEnc::CabacEngine engine;
    WelsEnc::InitCabacEngine(&engine, engine_buf.data(),
                             engine_buf.data() + engine_buf.size());
    WelsEnc::InitSliceCabacContexts(&engine, WelsEnc::SharedCabacContextTable(),
                                    t == 0, 0, qps[t]);
    const std::string why =
        reader->ReadSlice(slices[t].data() + start, slices[t].size() - start,
                          engine.sStateCtx, qps[t], t > 0);
    if (!why.empty())
      return at + why;
    if (after)
      after(static_cast<int>(t));
    const std::vector<uint8_t>* planes[3] = {&reader->y, &reader->u,
                                             &reader->v};
    size_t off = frame_size * t;
    for (const std::vector<uint8_t>* plane : planes) {
      for (size_t i = 0; i < plane->size(); ++i)
        if (static_cast<uint8_t>(expected[off + i]) != (*plane)[i])
          return at + "sample " + std::to_string(i) + " of plane at " +
                 std::to_string(off - frame_size * t) + ": " +
                 std::to_string(static_cast<uint8_t>(expected[off + i])) +
                 " expected, " + std::to_string((*plane)[i]) + " read";
      off += plane->size();
    }
    reader->KeepAsReference();
  }
  return "";
}

// Texture drifting by fractions of a sample, a square crossing it and a
// band whose shading turns every picture: P pictures with skips, every
// partition, quarter-sample vectors and intra macroblocks.
ScreenPicture Drift(int w, int h, int t) {
  ScreenPicture p(w, h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const double x = i + 0.75 * t, yy = j - 0.5 * t;
      int v =
          128 + static_cast<int>(60 * std::sin(x / 5.0) * std::cos(yy / 7.0));
      if (i >= 20 + 3 * t && i < 44 + 3 * t && j >= 40 && j < 60)
        v = 40 + ((i - 3 * t) * 7 + j * 3) % 64;
      if (j >= h - 16 && i < 48)
        v = t % 2 ? 16 + i * 4 : 16 + (h - 1 - j) * 12;
      p.y[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(v);
    }
  for (int j = 0; j < h / 2; ++j)
    for (int i = 0; i < w / 2; ++i) {
      p.u[static_cast<size_t>(j) * (w / 2) + i] =
          static_cast<uint8_t>(128 + 40 * std::sin((i + 0.4 * t) / 4.0));
      p.v[static_cast<size_t>(j) * (w / 2) + i] =
          static_cast<uint8_t>(120 + 30 * std::cos((j - 0.3 * t) / 3.0));
    }
  return p;
}

// Our slice reader on a standard CABAC stream of P pictures (camera use,
// deblocking off): each picture it rebuilds from the syntax alone, from the
// picture it rebuilt before, is ffmpeg's, sample for sample. What it reads
// besides I slices (skips, partitions down to 4x4, reference and vector
// differences, quarter-sample prediction) is then what a standard decoder
// reads, so the reader can vouch for P slices no other decoder reads.
TEST(ScreenModeStreamTest, SliceReaderReadsPSlicesAsFfmpegDoes) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const int w = 128, h = 96, frames = 5;
  test::ScopedTempDir dir;
  ScreenEncoder e;
  WelsEnc::SEncParamExt p = ScreenEncoder::Params(w, h);
  p.iUsageType = WelsEnc::CAMERA_VIDEO_REAL_TIME;
  p.iEntropyCodingModeFlag = 1;
  p.iLoopFilterDisableIdc = 1;
  p.bEnable8x8Transform = false;
  p.bSubMbPartitions = true;
  p.iComplexityMode = WelsEnc::HIGH_COMPLEXITY;
  p.sSpatialLayers[0].iDLayerQp = 24;
  ASSERT_EQ("", e.Init(p, dir.path()));
  std::vector<int> qps, header_bits;
  int intra_in_p = 0, sub8x8 = 0;
  for (int t = 0; t < frames; ++t) {
    ASSERT_EQ("", e.Encode(Drift(w, h, t), t));
    qps.push_back(e.Coder()->SliceQp());
    if (t > 0) {
      intra_in_p += e.Coder()->CountKind(WelsEnc::kMbIntra);
      sub8x8 += e.Coder()->CountPartition(4);
    }
    header_bits.push_back(e.Coder()->HeaderEndBitPosition());
  }
  ASSERT_EQ("", e.DecodeEqual());
  CabacSliceReader reader(w / 16, h / 16, false, 0);
  int skips = 0, splits = 0, eighths = 0, fractional = 0;
  ASSERT_EQ(
      "", ReadSlicesBackTo(
              &reader, e.stream(), header_bits, qps,
              test::ReadFileToString(dir.path() + "/dec.yuv"), w, h, [&](int) {
                skips += reader.SkipCount();
                splits += reader.PartitionCount(1) + reader.PartitionCount(2);
                eighths += reader.PartitionCount(3);
                fractional += reader.FractionalCount();
              }));
  std::printf(
      "P pictures: %d skipped, %d intra, %d 16x8/8x16, %d 8x8 (%d split "
      "further), %d with fractional vectors\n",
      skips, intra_in_p, splits, eighths, sub8x8, fractional);
  EXPECT_GT(skips, 0);
  EXPECT_GT(intra_in_p, 0);
  EXPECT_GT(splits, 0);
  EXPECT_GT(sub8x8, 0);
  EXPECT_GT(fractional, 0);
}

// Block copy in P pictures: each picture brings a new page whose text
// repeats a tile, which the previous picture cannot give but the
// picture's own finished part can. Copies name the picture itself after
// the reference, and every picture our reader rebuilds is the encoder's
// reconstruction (no other decoder reads these slices).
TEST(ScreenModeStreamTest, BlockCopyInPSlicesReadsBackToTheReconstruction) {
  const int w = 128, h = 64, frames = 4;
  test::ScopedTempDir dir;
  ScreenEncoder e;
  WelsEnc::SEncParamExt p = ScreenEncoder::Params(w, h);
  p.iEntropyCodingModeFlag = 1;
  p.iLoopFilterDisableIdc = 1;
  p.iComplexityMode = WelsEnc::LOW_COMPLEXITY;
  p.bEnable8x8Transform = false;
  p.bEnableIBC = true;
  ASSERT_EQ("", e.Init(p, dir.path()));
  std::vector<int> qps, header_bits, copies, skipped_transforms;
  int copies_in_p = 0, inter_ts = 0;
  for (int t = 0; t < frames; ++t) {
    ScreenPicture pic = Slides(w, h, 0);
    for (int j = 8; j < h; ++j)
      for (int i = 0; i < w; ++i)
        pic.y[static_cast<size_t>(j) * w + i] =
            (i >= 32 && i % 32 == 6 && j % 32 == 5)
                ? 128
                : PageSample(i % 32, j % 32, 9 + 5 * t);
    ASSERT_EQ("", e.Encode(pic, t));
    qps.push_back(e.Coder()->SliceQp());
    header_bits.push_back(e.Coder()->HeaderEndBitPosition());
    copies.push_back(e.Coder()->CountBlockCopy());
    if (t > 0)
      copies_in_p += copies.back();
    // Blocks without transform, and those of macroblocks predicted from
    // the reference.
    const WelsEnc::IntraPictureCoder* c = e.Coder();
    int ts = 0;
    for (int mb = 0; mb < (w / 16) * (h / 16); ++mb)
      for (int blk = 0; blk < 16; ++blk) {
        ts += c->IsTransformSkip(mb, blk);
        inter_ts += t > 0 && c->IsTransformSkip(mb, blk) &&
                    c->Kind(mb) == WelsEnc::kMbInter && !c->IsBlockCopy(mb);
      }
    skipped_transforms.push_back(ts);
  }
  CabacSliceReader reader(w / 16, h / 16, true, 0);
  int ts_read = 0;
  ASSERT_EQ(
      "", ReadSlicesBackTo(&reader, e.stream(), header_bits, qps,
                           test::ReadFileToString(dir.path() + "/rec.yuv"), w,
                           h, [&](int t) {
                             EXPECT_EQ(copies[t], reader.BlockCopyCount()) << t;
                             EXPECT_EQ(skipped_transforms[t],
                                       reader.TransformSkipCount() - ts_read)
                                 << t;
                             ts_read = reader.TransformSkipCount();
                           }));
  std::printf(
      "P pictures: %d block copies, %d blocks of inter macroblocks without "
      "transform\n",
      copies_in_p, inter_ts);
  EXPECT_GT(copies_in_p, 0);
  EXPECT_GT(inter_ts, 0);
}

// The reference sources are kept per reference picture, never in a table
// with more slots than pictures: with long-term references marked and
// dropped, every record belongs to a picture the encoder still holds, and
// the analysis only ever reads the record of the reference it codes from.
TEST(ScreenModeTest, SourceRecordsFollowTheReferencesHeld) {
  const int w = 64, h = 48;
  WelsEnc::SEncParamExt p = ScreenEncoder::Params(w, h);
  p.bEnableReconDump = false;
  p.bEnableLongTermReference = true;
  p.iLtrMarkPeriod = 2;
  ScreenEncoder e;
  ASSERT_EQ("", e.Init(p, ""));
  for (int t = 0; t < 12; ++t) {
    ASSERT_EQ("",
              e.Encode(t % 5 == 4 ? Slides(w, h, t) : Scroller(w, h, t, 2), t));
    WelsEnc::EncoderContext* ctx = e.Context();
    EXPECT_EQ(WelsEnc::ReferenceCountForTesting(ctx) +
                  WelsEnc::LongTermRefCount(ctx, 0),
              e.Mode()->RecordCount())
        << t;
  }
  EXPECT_GE(WelsEnc::LongTermRefCount(e.Context(), 0), 1);
}

TEST(ScreenModeTest, BestReferenceSelection) {
  using WelsEnc::ScreenRefMeasure;
  struct Cand {
    int64_t complexity;
    int32_t changed;
    int32_t qp;
    bool preferred;
  };
  const auto select = [](const std::vector<Cand>& c, int layers) {
    return WelsEnc::SelectScreenReference(
        static_cast<int32_t>(c.size()), layers, 1280, 720,
        [&](int32_t i, ScreenRefMeasure* m) {
          const Cand& k = c[static_cast<size_t>(i)];
          *m = {k.complexity, k.changed, k.qp, k.preferred};
          return k.complexity >= 0;  // -1: no kept source
        });
  };
  // 1280x720 has 14400 8x8 blocks: 1 % is 144.
  const std::vector<Cand> quiet_first = {{500, 144, 30, false},
                                         {10, 0, 20, false}};
  WelsEnc::ScreenRefChoice c = select(quiet_first, 1);
  EXPECT_EQ(0, c.iResult);
  EXPECT_EQ(0, c.iIndex);
  EXPECT_EQ(1, c.iExamined);
  // One block more and the second, far closer, is looked at and taken.
  c = select({{500, 145, 30, false}, {10, 0, 20, false}}, 1);
  EXPECT_EQ(1, c.iIndex);
  EXPECT_EQ(2, c.iExamined);
  // Within 1.1 times the best, a lower mean QP wins; above it, not.
  c = select({{1000, 900, 30, false}, {1100, 900, 25, false}}, 1);
  EXPECT_EQ(1, c.iIndex);
  c = select({{1000, 900, 30, false}, {1101, 900, 25, false}}, 1);
  EXPECT_EQ(0, c.iIndex);
  // The preferred long-term picture needs only to stay below 1.1 times.
  c = select({{1000, 900, 20, false}, {1099, 900, 40, true}}, 1);
  EXPECT_EQ(1, c.iIndex);
  // Candidates without a kept source are passed over; none at all, or two
  // spatial layers, is a scene change.
  c = select({{-1, 0, 0, false}, {700, 900, 30, false}}, 1);
  EXPECT_EQ(1, c.iIndex);
  EXPECT_EQ(1, c.iExamined);
  EXPECT_EQ(2, select({{-1, 0, 0, false}}, 1).iResult);
  c = select(quiet_first, 2);
  EXPECT_EQ(2, c.iResult);
  EXPECT_EQ(0, c.iExamined);
}

// A window of text dragged far across a still desktop: the feature search
// finds where its blocks came from, beyond the reach of the pattern search
// from the predicted vectors, and the stream decodes as coded.
TEST(ScreenModeStreamTest, DraggedWindowFoundByTheFeatureSearch) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const int w = 128, h = 96;
  const auto desktop = [&](int wx, int wy) {
    ScreenPicture p(w, h);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i)
        p.y[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(90 + j / 8);
    for (int j = 0; j < 48; ++j)
      for (int i = 0; i < 64; ++i)
        p.y[static_cast<size_t>(wy + j) * w + wx + i] = PageSample(i, j, 9);
    return p;
  };
  test::ScopedTempDir dir;
  ScreenEncoder e;
  ASSERT_EQ("", e.Init(ScreenEncoder::Params(w, h), dir.path()));
  ASSERT_EQ("", e.Encode(desktop(2, 2), 0));
  ASSERT_EQ("", e.Encode(desktop(2, 2), 1));
  ASSERT_EQ("", e.Encode(desktop(59, 45), 2));
  EXPECT_GT(e.Counts().iFeatureStarts, 0);
  // Macroblocks wholly inside the moved window copy it from 57 samples
  // left and 43 up.
  int found = 0;
  for (int mb = 0; mb < (w / 16) * (h / 16); ++mb)
    found += e.Coder()->Kind(mb) != WelsEnc::kMbIntra &&
             e.Coder()->MvX(mb) == -4 * 57 && e.Coder()->MvY(mb) == -4 * 43;
  EXPECT_GE(found, 2);
  EXPECT_EQ("", e.DecodeEqual());
}

// Two slides shown in turn over a lossless link with long-term pictures:
// a picture returning to a slide codes from the long-term picture that
// holds it, and the decoder agrees.
TEST(ScreenModeStreamTest, ReturningSlideCodesFromItsLongTermPicture) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const int w = 64, h = 48, kFrames = 10;
  int skips[2] = {};
  for (const bool lossless : {false, true}) {
    SCOPED_TRACE(lossless ? "lossless" : "lossy");
    test::ScopedTempDir dir;
    ScreenEncoder e;
    WelsEnc::SEncParamExt p = ScreenEncoder::Params(w, h);
    p.bEnableLongTermReference = true;
    p.bIsLosslessLink = lossless;
    p.iLtrMarkPeriod = 1;
    ASSERT_EQ("", e.Init(p, dir.path()));
    for (int t = 0; t < kFrames; ++t) {
      // Slide A, A, B, A, B, A, ...
      ASSERT_EQ("", e.Encode(Slides(w, h, t < 2 || t % 2 ? 0 : 4), t));
      const WelsEnc::ScreenModeCounts n = e.Counts();
      if (t >= 3)
        skips[lossless] += n.iStaticSkips + n.iBackgroundSkips;
    }
    EXPECT_EQ("", e.DecodeEqual());
  }
  EXPECT_GT(skips[1], skips[0] + 20);
}

// The screen state (analysis, feature switch, reference records) belongs
// to each encoder: two encoders coding at once on two threads produce the
// bytes each produces alone. Run by hand under TSan too.
std::string ScreenStreamAlone(int which) {
  const int w = 96, h = 64;
  WelsEnc::SEncParamExt p = ScreenEncoder::Params(w, h);
  p.bEnableReconDump = false;
  ScreenEncoder e;
  if (!e.Init(p, "").empty())
    return "init failed";
  for (int t = 0; t < 6; ++t) {
    const ScreenPicture pic =
        which == 0 ? SidebarScroller(w, h, t) : Slides(w, h, t);
    const std::string why = e.Encode(pic, t);
    if (!why.empty())
      return why;
  }
  return e.stream();
}

TEST(ScreenModeTest, TwoEncodersOnTwoThreadsCodeAsAlone) {
  const std::string alone[2] = {ScreenStreamAlone(0), ScreenStreamAlone(1)};
  ASSERT_GT(alone[0].size(), 100u);
  ASSERT_GT(alone[1].size(), 100u);
  std::string together[2];
  std::thread a([&] { together[0] = ScreenStreamAlone(0); });
  std::thread b([&] { together[1] = ScreenStreamAlone(1); });
  a.join();
  b.join();
  EXPECT_TRUE(together[0] == alone[0]);
  EXPECT_TRUE(together[1] == alone[1]);
}

}  // namespace h264_testing::screen_mode_test
