// Rate control inside the whole encoder: the bits follow the target, the
// independent model agrees with what the encoder decided on real pictures,
// fixed QPs follow the temporal layers, padding fills up without failing a
// frame, and frames are skipped (never an IDR) when the budget is spent.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_frame.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/rate_control_driver.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "testing/h264_check.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace rc_test {
// The model's state line (rate_control_test.cc).
void WriteRcState(std::ostream& out, const WelsEnc::RcContext& ctx);
}  // namespace rc_test

namespace h264_testing::rc_encoder_test {

using WelsEnc::SEncParamExt;
using WelsEnc::SFrameBSInfo;
using WelsEnc::SSourcePicture;

// A textured picture panning a little each frame, with fresh noise so that
// every frame costs bits.
void PanFrame(int w, int h, int t, std::vector<uint8_t>* yuv) {
  yuv->resize(static_cast<size_t>(w) * h * 3 / 2);
  uint32_t seed = 12345u + static_cast<uint32_t>(t) * 7919u;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int xs = x + t * 2, ys = y + t;
      const int v = 60 + ((xs / 8 + ys / 8) % 2) * 80 + (xs * 3 + ys * 5) % 40 +
                    static_cast<int>((seed >> 24) % 12);
      (*yuv)[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
    }
  }
  for (size_t i = static_cast<size_t>(w) * h; i < yuv->size(); ++i)
    (*yuv)[i] = static_cast<uint8_t>(128 + (i % 17));
}

struct RunResult {
  std::string error;
  std::string stream;
  std::string report_trace;  // rc_report.py's input
  std::vector<int> types;
  int skipped = 0;
  int fillers = 0;  // filler units in the stream
  uint64_t skipped_stat = 0;
};

// Counts NAL units of type `type` in an Annex B stream.
int CountNals(const std::string& s, int type) {
  int n = 0;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 &&
        (s[i + 3] & 0x1f) == type)
      ++n;
  }
  return n;
}

// Encodes `frames` frames at `fps`; with `trace`, writes the model's input
// and the state after every frame.
// Called before frame f (settings changed while running).
using BeforeRcFrame = void (*)(int f, EncoderRig* rig);
// Makes input frame t (I420, w x h).
using RcFrameMaker = void (*)(int w, int h, int t, std::vector<uint8_t>* yuv);

RunResult Encode(SEncParamExt p,
                 int frames,
                 std::ostream* trace = nullptr,
                 const std::string& recon = "",
                 BeforeRcFrame before = nullptr,
                 RcFrameMaker make = PanFrame) {
  RunResult r;
  EncoderRig rig;
  p.bEnableReconDump = !recon.empty();
  if (rig.encoder().InitializeExt(&p) != 0) {
    r.error = "init failed: " + rig.All();
    return r;
  }
  WelsEnc::EncoderContext* ctx = rig.ctx();
  if (!recon.empty()) {
    std::snprintf(ctx->pSvcParam->sLayerStates[0].szReconFileName, 256, "%s",
                  recon.c_str());
  }
  const WelsEnc::SWelsSvcCodingParam& sp = *ctx->pSvcParam;
  WelsEnc::RcContext* rc = WelsEnc::RateControlForTesting(ctx);
  if (!rc) {
    r.error = "no rate control";
    return r;
  }
  if (trace) {
    const WelsEnc::SSpatialLayerConfig& l = sp.sSpatialLayers[0];
    *trace << "S " << l.iVideoWidth << ' ' << l.iVideoHeight << ' '
           << l.iSpatialBitrate << ' ' << l.iMaxSpatialBitrate << ' '
           << int{sp.sLayerStates[0].iDecompositionStages} << ' ' << sp.iRCMode
           << ' ' << sp.iBitsVaryPercentage << ' ' << sp.iTLWIdx << ' '
           << int{sp.bRCFastConverge} << ' ' << int{sp.bEnableFrameSkip} << ' '
           << int{sp.bWeightNudge1} << ' ' << int{sp.bSecondWeightTable} << ' '
           << int{sp.bWideGomRows} << ' ' << int{sp.iPaddingFlag != 0} << ' '
           << sp.iMinQp << ' ' << sp.iMaxQp << ' ' << sp.iQpFrameDiff << ' '
           << rc->pWelsSvcRc[0].iMbsPerGom << '\n';
  }
  std::vector<uint8_t> yuv;
  std::vector<int32_t> qps, bits, coded_qps;
  const float fps = p.fMaxFrameRate;
  std::ostringstream report;
  report << "# frame ts_ms type bytes qp target_bps max_bps\n";
  for (int f = 0; f < frames; ++f) {
    if (before)
      before(f, &rig);
    make(p.iPicWidth, p.iPicHeight, f, &yuv);
    SSourcePicture s{};
    s.iColorFormat = WelsEnc::videoFormatI420;
    s.iPicWidth = p.iPicWidth;
    s.iPicHeight = p.iPicHeight;
    s.iStride[0] = p.iPicWidth;
    s.iStride[1] = s.iStride[2] = p.iPicWidth / 2;
    s.pData[0] = yuv.data();
    s.pData[1] = yuv.data() + p.iPicWidth * p.iPicHeight;
    s.pData[2] = s.pData[1] + p.iPicWidth * p.iPicHeight / 4;
    s.uiTimeStamp = static_cast<int64_t>(f * 1000.0 / fps);
    if (trace)
      *trace << "T " << s.uiTimeStamp << '\n';
    SFrameBSInfo info{};
    if (rig.encoder().EncodeFrame(&s, &info) != 0) {
      r.error = "frame " + std::to_string(f) + " failed: " + rig.All();
      return r;
    }
    r.types.push_back(info.eFrameType);
    const bool coded = info.eFrameType != WelsEnc::videoFrameTypeSkip;
    report << f << ' ' << s.uiTimeStamp << ' '
           << (!coded                                          ? 'S'
               : info.eFrameType == WelsEnc::videoFrameTypeIDR ? 'I'
                                                               : 'P')
           << ' ' << info.iFrameSizeInBytes << ' '
           << (coded ? WelsEnc::RcLastAverageQp(ctx) : 0) << ' '
           << sp.sSpatialLayers[0].iSpatialBitrate << ' '
           << sp.sSpatialLayers[0].iMaxSpatialBitrate << '\n';
    const float out_fps = sp.sLayerStates[0].fOutputFrameRate;
    if (info.eFrameType == WelsEnc::videoFrameTypeSkip) {
      ++r.skipped;
      if (trace) {
        *trace << "K " << sp.sSpatialLayers[0].iSpatialBitrate << ' ' << out_fps
               << '\n';
      }
    } else if (trace) {
      const bool idr = info.eFrameType == WelsEnc::videoFrameTypeIDR;
      // Adaptive quantisation's figures as the analysis made them.
      WelsEnc::RcAqTrace aq;
      WelsEnc::RcAqTraceForTesting(ctx, &aq);
      if (!aq.delta.empty()) {
        *trace << "A " << std::hexfloat << double{aq.aver_delta} << ' '
               << double{aq.aver_mbtree} << ' ' << aq.delta.size() << ' '
               << aq.mbtree.size();
        for (float v : aq.delta)
          *trace << ' ' << double{v};
        for (float v : aq.mbtree)
          *trace << ' ' << double{v};
        *trace << std::defaultfloat << '\n';
      }
      *trace << "F " << (idr ? 2 : 0) << ' '
             << int{info.sLayerInfo[info.iLayerNum - 1].uiTemporalId} << ' '
             << rc->iFrameComplexity << ' '
             << sp.sSpatialLayers[0].iSpatialBitrate << ' ' << out_fps << '\n';
      WelsEnc::RcMbTraceForTesting(ctx, &qps, &bits, &coded_qps);
      *trace << "M";
      for (int32_t b : bits)
        *trace << ' ' << b;
      *trace << "\nQ";
      for (int32_t q : qps)
        *trace << ' ' << q;
      *trace << "\nB " << rc->pWelsSvcRc[0].iFrameDqBits / 8 << '\n';
      *trace << "E";
      for (int32_t q : coded_qps)
        *trace << ' ' << q;
      *trace << '\n';
    }
    if (trace)
      rc_test::WriteRcState(*trace, *rc);
    for (int l = 0; l < info.iLayerNum; ++l) {
      const auto& layer = info.sLayerInfo[l];
      int size = 0;
      for (int n = 0; n < layer.iNalCount; ++n)
        size += layer.pNalLengthInByte[n];
      r.stream.append(reinterpret_cast<const char*>(layer.pBsBuf), size);
    }
  }
  r.fillers = CountNals(r.stream, 12);
  r.report_trace = report.str();
  r.skipped_stat = ctx->sEncoderStatistics[0].uiSkippedFrameCount;
  return r;
}

SEncParamExt Qcif(int mode, int bitrate, float fps = 15.0f) {
  SEncParamExt p = EncoderRig::Camera(176, 144);
  p.iRCMode = mode;
  p.iTargetBitrate = bitrate;
  p.iMaxBitrate = bitrate * 2;
  p.fMaxFrameRate = fps;
  p.uiIntraPeriod = 0;
  p.iEntropyCodingModeFlag = 0;
  p.sSpatialLayers[0].fFrameRate = fps;
  p.sSpatialLayers[0].iSpatialBitrate = bitrate;
  p.sSpatialLayers[0].iMaxSpatialBitrate = bitrate * 2;
  return p;
}

// The stream decodes (ffmpeg) to the encoder's own reconstruction.
std::string DecodesToRecon(const std::string& dir,
                           const std::string& stream,
                           int w,
                           int h) {
  if (!test::WriteStringToFile(dir + "/rc.h264", stream))
    return "cannot write stream";
  std::string why =
      test::DecodeH264WithFfmpeg(dir + "/rc.h264", dir + "/d.yuv");
  if (!why.empty())
    return why;
  const test::I420Difference d =
      test::CompareI420(dir + "/rec.yuv", dir + "/d.yuv", w, h);
  return d.same ? "" : d.text;
}

// Runs scripts/rc_report.py over the traces; the summary of each, by key.
std::vector<std::map<std::string, std::string>> RcReport(
    const std::vector<std::string>& paths,
    std::string* text) {
  std::vector<std::string> argv = {"python3", TAVO_SCRIPTS_DIR "/rc_report.py"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  int code = -1;
  std::string err;
  *text = test::RunProgram(argv, &code, &err);
  std::vector<std::map<std::string, std::string>> out;
  if (code != 0) {
    *text += err;
    return out;
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("rc_report: ", 0) != 0)
      continue;
    std::istringstream fields(line.substr(11));
    std::map<std::string, std::string> m;
    std::string kv;
    while (fields >> kv) {
      const size_t eq = kv.find('=');
      if (eq != std::string::npos)
        m[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    out.push_back(m);
  }
  return out;
}

// 30 QCIF frames at three rates in the quality and bitrate modes: the
// output grows with the rate, one stream per mode decodes to our
// reconstruction (per-macroblock QPs coded right), and the Python model fed
// the encoder's own complexities and macroblock bits decides the same QPs
// and ends every frame in the same state.
TEST(RcEncoderTest, BitsRiseWithTheRateAndTheModelAgrees) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"python3", "ffmpeg"}));
  test::ScopedTempDir dir;
  const std::string trace_path = dir.path() + "/trace";
  std::ofstream trace(trace_path);
  std::vector<std::string> reports;
  std::vector<int> skips;
  for (int mode : {WelsEnc::RC_QUALITY_MODE, WelsEnc::RC_BITRATE_MODE}) {
    size_t last = 0;
    for (int rate : {64000, 160000, 400000}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " rate " << rate);
      const bool check_decode = rate == 160000;
      const RunResult r = Encode(Qcif(mode, rate), 30, &trace,
                                 check_decode ? dir.path() + "/rec.yuv" : "");
      ASSERT_EQ(r.error, "");
      reports.push_back(dir.path() + "/report" +
                        std::to_string(reports.size()));
      ASSERT_TRUE(test::WriteStringToFile(reports.back(), r.report_trace));
      skips.push_back(r.skipped);
      EXPECT_GT(r.stream.size(), last);
      last = r.stream.size();
      const double kbps = r.stream.size() * 8.0 * 15 / 30 / 1000;
      std::printf("mode %d target %d kbit/s: %.1f kbit/s, %d skipped\n", mode,
                  rate / 1000, kbps, r.skipped);
      if (check_decode) {
        EXPECT_EQ(DecodesToRecon(dir.path(), r.stream, 176, 144), "");
        std::remove((dir.path() + "/rec.yuv").c_str());
      }
    }
  }
  trace.close();
  std::string report_text;
  const auto summaries = RcReport(reports, &report_text);
  std::printf("%s", report_text.c_str());
  ASSERT_EQ(summaries.size(), reports.size()) << report_text;
  for (size_t i = 0; i < summaries.size(); ++i)
    EXPECT_EQ(summaries[i].at("skips"), std::to_string(skips[i]));
  int code;
  std::string err;
  const std::string text = test::RunProgram(
      {"python3", TAVO_CODEC_TESTING_DIR "/rc_model.py", trace_path}, &code,
      &err);
  EXPECT_EQ(code, 0) << text << err;
  // Every frame of the six runs, skipped ones included.
  EXPECT_NE(text.find("agree on 180 frames"), std::string::npos) << text;
}

// Rate control off: every frame at the layer's QP, and with two temporal
// layers the base layer 3 below it, never below 1.
TEST(RcEncoderTest, FixedQpFollowsTheTemporalLayers) {
  struct Case {
    int layers, qp, base_qp, upper_qp;
  };
  const Case kCases[] = {{1, 30, 30, 30}, {2, 30, 27, 30}, {2, 3, 1, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.layers << " layers, QP " << c.qp);
    SEncParamExt p = Qcif(WelsEnc::RC_OFF_MODE, 500000);
    p.iTemporalLayerNum = c.layers;
    p.sSpatialLayers[0].iDLayerQp = c.qp;
    // Adaptive quantisation moves each macroblock off the picture QP.
    p.bEnableAdaptiveQuant = false;
    EncoderRig rig;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    std::vector<uint8_t> yuv;
    for (int f = 0; f < 4; ++f) {
      PanFrame(176, 144, f, &yuv);
      SSourcePicture s{};
      s.iColorFormat = WelsEnc::videoFormatI420;
      s.iPicWidth = 176;
      s.iPicHeight = 144;
      s.iStride[0] = 176;
      s.iStride[1] = s.iStride[2] = 88;
      s.pData[0] = yuv.data();
      s.pData[1] = yuv.data() + 176 * 144;
      s.pData[2] = s.pData[1] + 88 * 72;
      s.uiTimeStamp = f * 66;
      SFrameBSInfo info{};
      ASSERT_EQ(rig.encoder().EncodeFrame(&s, &info), 0);
      const int tid = info.sLayerInfo[info.iLayerNum - 1].uiTemporalId;
      EXPECT_EQ(WelsEnc::FrameCoderForTesting(rig.ctx())->MbQp(0),
                tid == 0 ? c.base_qp : c.upper_qp)
          << "frame " << f;
    }
  }
}

// Padding on at 5 Mbit/s on a small picture: far below budget, so filler
// goes out every frame; no frame fails, and the stream still decodes.
TEST(RcEncoderTest, PaddingFillsWithoutFailingAFrame) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  test::ScopedTempDir dir;
  SEncParamExt p = Qcif(WelsEnc::RC_BITRATE_MODE, 5000000);
  p.iPaddingFlag = 1;
  const RunResult r = Encode(p, 12, nullptr, dir.path() + "/rec.yuv");
  ASSERT_EQ(r.error, "");
  EXPECT_GT(r.fillers, 0);
  EXPECT_EQ(DecodesToRecon(dir.path(), r.stream, 176, 144), "");
}

// What a padding request may write: the room less a margin; the rest stays
// owed in the padding fullness, in bits.
TEST(RcEncoderTest, PaddingTakesOnlyTheRoomThereIs) {
  SEncParamExt p = Qcif(WelsEnc::RC_BITRATE_MODE, 500000);
  EncoderRig rig;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
  WelsEnc::RcContext* rc = WelsEnc::RateControlForTesting(rig.ctx());
  ASSERT_NE(rc, nullptr);
  struct Case {
    int request, room, written, owed_bits;
  };
  const Case kCases[] = {
      {100, 10000, 100, 0}, {1000, 564, 500, 4000}, {50, 10, 0, 400}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.request << " in " << c.room);
    rc->pWelsSvcRc[0].iPaddingFullness = 0;
    EXPECT_EQ(WelsEnc::RcPaddingWritable(rig.ctx(), c.request, c.room),
              c.written);
    EXPECT_EQ(rc->pWelsSvcRc[0].iPaddingFullness, -c.owed_bits);
  }
}

// Several slices in a picture: each runs its own budget and QP steps, and
// the per-macroblock QPs still decode to our reconstruction.
TEST(RcEncoderTest, SlicedPicturesDecodeWithTheirMacroblockQps) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  struct Case {
    int slice_mode, slices;
  };
  const Case kCases[] = {{WelsEnc::SM_FIXEDSLCNUM_SLICE, 3},
                         {WelsEnc::SM_RASTER_SLICE, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "slice mode " << c.slice_mode);
    test::ScopedTempDir dir;
    SEncParamExt p = Qcif(WelsEnc::RC_BITRATE_MODE, 150000);
    WelsEnc::SSliceArgument& a = p.sSpatialLayers[0].sSliceArgument;
    a.uiSliceMode = c.slice_mode;
    a.uiSliceNum = c.slices;
    if (c.slice_mode == WelsEnc::SM_RASTER_SLICE) {
      a.uiSliceMbNum[0] = 33;
      a.uiSliceMbNum[1] = 44;
      a.uiSliceMbNum[2] = 22;
    }
    const RunResult r = Encode(p, 10, nullptr, dir.path() + "/rec.yuv");
    ASSERT_EQ(r.error, "");
    // Two or more slices in every coded picture.
    EXPECT_GE(CountNals(r.stream, 1) + CountNals(r.stream, 5),
              2 * (10 - r.skipped));
    EXPECT_EQ(DecodesToRecon(dir.path(), r.stream, 176, 144), "");
  }
}

// Far too little rate for the picture: frames are dropped before coding
// (nothing comes out, the statistics count them), but the first frame, an
// IDR, is always coded, and the stream after the drops still decodes.
TEST(RcEncoderTest, SpentBudgetSkipsFramesButNeverTheIdr) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  test::ScopedTempDir dir;
  SEncParamExt p = Qcif(WelsEnc::RC_BITRATE_MODE, 12000);
  p.bEnableFrameSkip = true;
  const RunResult r = Encode(p, 30, nullptr, dir.path() + "/rec.yuv");
  ASSERT_EQ(r.error, "");
  ASSERT_FALSE(r.types.empty());
  EXPECT_EQ(r.types[0], WelsEnc::videoFrameTypeIDR);
  EXPECT_GT(r.skipped, 0);
  EXPECT_EQ(r.skipped_stat, static_cast<uint64_t>(r.skipped));
  EXPECT_EQ(DecodesToRecon(dir.path(), r.stream, 176, 144), "");
}

// Time stamps in microseconds read as a rate near 0 fps: against a setting
// of 30 only the rate-control warning (off by 6 or more) fires, against 60
// the unit warning (off by 31 or more) too.
TEST(RcEncoderTest, MicrosecondStampsWarnByHowFarTheRateIsOff) {
  struct Case {
    int mode;
    float fps;
    bool unit_warning, rc_warning;
  };
  const Case kCases[] = {{WelsEnc::RC_QUALITY_MODE, 30, false, true},
                         {WelsEnc::RC_BITRATE_MODE, 30, false, true},
                         {WelsEnc::RC_BITRATE_MODE, 60, true, true},
                         {WelsEnc::RC_OFF_MODE, 30, false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.fps);
    SEncParamExt p = EncoderRig::Camera(16, 16);
    p.iRCMode = c.mode;
    p.fMaxFrameRate = c.fps;
    p.sSpatialLayers[0].fFrameRate = c.fps;
    EncoderRig rig;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    std::vector<uint8_t> yuv;
    const int frames = static_cast<int>(2 * c.fps) + 2;
    for (int f = 0; f < frames; ++f) {
      PanFrame(16, 16, f, &yuv);
      SSourcePicture s{};
      s.iColorFormat = WelsEnc::videoFormatI420;
      s.iPicWidth = s.iPicHeight = 16;
      s.iStride[0] = 16;
      s.iStride[1] = s.iStride[2] = 8;
      s.pData[0] = yuv.data();
      s.pData[1] = yuv.data() + 16 * 16;
      s.pData[2] = s.pData[1] + 8 * 8;
      s.uiTimeStamp = static_cast<int64_t>(f * 1000000.0 / c.fps);
      SFrameBSInfo info{};
      ASSERT_EQ(rig.encoder().EncodeFrame(&s, &info), 0);
    }
    const std::string log = rig.All();
    EXPECT_EQ(log.find("is quite different from framerate in setting") !=
                  std::string::npos,
              c.unit_warning);
    EXPECT_EQ(log.find("suggest to use other rate control modes") !=
                  std::string::npos,
              c.rc_warning);
  }
}

// 800 -> 400 -> 1200 kbit/s at frames 100 and 200.
void RcStepRate(int f, EncoderRig* rig) {
  if (f != 100 && f != 200)
    return;
  WelsEnc::SBitrateInfo b{4, f == 100 ? 400000 : 1200000};
  rig->encoder().SetOption(WelsEnc::ENCODER_OPTION_BITRATE, &b);
}

// The accuracy runs with rc_report.py. By default one short QCIF run with
// skipping, its mean rate within 10 % of the target; with TAVO_RC_ACCURACY=1
// (scripts/soak.sh) 300 frames of 640x360 at 20 fps at 200, 500, 800 and 1500
// kbit/s in modes 0 and 1 with skipping on and off, and a step 800 -> 400 ->
// 1200 kbit/s whose frames to converge are reported. With skipping: mean rate
// after 2 s within 5 % of the target and no 5 s window above the maximum (1.5 x
// the rate). ffmpeg's testsrc2 at 320x240, 15 fps: a still background with a
// few small moving parts; loaded by the test below.
std::vector<uint8_t>* still_clip = nullptr;
void StillBackgroundFrame(int w, int h, int t, std::vector<uint8_t>* yuv) {
  const size_t n = static_cast<size_t>(w) * h * 3 / 2;
  yuv->assign(still_clip->begin() + static_cast<ptrdiff_t>(n * t),
              still_clip->begin() + static_cast<ptrdiff_t>(n * (t + 1)));
}

// MB-tree lowers the QP of blocks that stay; the picture's QP must not be
// raised by their average in return: on a still background those blocks
// are skipped, so only the moving ones would pay, and the rate would fall
// to about half. Nor may the next picture's QP window follow the lowered
// average: a picture over budget then moves the window down and the QP
// falls while the rate climbs (at 360p, 30 fps the windows after the first
// 2 s ran up to 1.4 times the target). Every 2 s window from `first` on is
// within 10 % of the target.
TEST(RcAccuracyTest, MbTreeHoldsTheRateOnAStillBackground) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  struct Case {
    int w, h, fps, frames, bps, first;
  };
  const Case kCases[] = {{320, 240, 15, 45, 400000, 15},
                         {640, 360, 30, 240, 1200000, 60}};
  test::ScopedTempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.w << "x" << c.h << " " << c.fps << " fps " << c.bps);
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    const std::string yuv = dir.path() + "/still" + size + ".yuv";
    int code = 0;
    test::RunProgram(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=" + size + ":rate=" + std::to_string(c.fps),
         "-frames:v", std::to_string(c.frames), "-pix_fmt", "yuv420p", yuv},
        &code);
    ASSERT_EQ(0, code);
    std::string bytes_in = test::ReadFileToString(yuv);
    std::vector<uint8_t> clip(bytes_in.begin(), bytes_in.end());
    ASSERT_EQ(clip.size(), static_cast<size_t>(c.w) * c.h * 3 / 2 * c.frames);
    still_clip = &clip;
    SEncParamExt p =
        Qcif(WelsEnc::RC_BITRATE_MODE, c.bps, static_cast<float>(c.fps));
    p.iPicWidth = p.sSpatialLayers[0].iVideoWidth = c.w;
    p.iPicHeight = p.sSpatialLayers[0].iVideoHeight = c.h;
    p.iEntropyCodingModeFlag = 1;
    p.bEnableFrameSkip = false;
    p.iPreset = 2;
    const RunResult r =
        Encode(p, c.frames, nullptr, "", nullptr, &StillBackgroundFrame);
    still_clip = nullptr;
    ASSERT_EQ(r.error, "");
    std::vector<int64_t> sizes(static_cast<size_t>(c.frames), 0);
    std::istringstream lines(r.report_trace);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      int frame = 0, bytes = 0;
      int64_t ts = 0;
      char type = 0;
      if (f >> frame >> ts >> type >> bytes && frame >= 0 && frame < c.frames)
        sizes[static_cast<size_t>(frame)] += bytes;
    }
    for (int start = c.first; start + 2 * c.fps <= c.frames;
         start += 2 * c.fps) {
      int64_t bytes = 0;
      for (int k = start; k < start + 2 * c.fps; ++k)
        bytes += sizes[static_cast<size_t>(k)];
      EXPECT_NEAR(1.0, bytes * 8.0 / 2.0 / c.bps, 0.1)
          << "window from frame " << start;
    }
  }
}

TEST(RcAccuracyTest, ClipsMeetTheirRates) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"python3"}));
  const char* env = std::getenv("TAVO_RC_ACCURACY");
  const bool full = env && *env && std::string(env) != "0";
  struct Run {
    int w, h, frames, mode, rate;
    float fps;
    bool skip, step;
  };
  std::vector<Run> runs;
  if (full) {
    for (int mode : {0, 1})
      for (int rate : {200000, 500000, 800000, 1500000})
        for (bool skip : {true, false})
          runs.push_back({640, 360, 300, mode, rate, 20.0f, skip, false});
    runs.push_back({640, 360, 300, 1, 800000, 20.0f, true, true});
  } else {
    runs.push_back({176, 144, 20, 1, 100000, 15.0f, true, false});
  }
  test::ScopedTempDir dir;
  std::vector<std::string> paths;
  for (const Run& run : runs) {
    SEncParamExt p = Qcif(run.mode, run.rate, run.fps);
    p.iPicWidth = run.w;
    p.iPicHeight = run.h;
    p.sSpatialLayers[0].iVideoWidth = run.w;
    p.sSpatialLayers[0].iVideoHeight = run.h;
    p.bEnableFrameSkip = run.skip;
    const int most = run.step ? 1800000 : run.rate * 3 / 2;
    p.iMaxBitrate = most;
    p.sSpatialLayers[0].iMaxSpatialBitrate = most;
    const RunResult r =
        Encode(p, run.frames, nullptr, "", run.step ? &RcStepRate : nullptr);
    ASSERT_EQ(r.error, "");
    paths.push_back(dir.path() + "/m" + std::to_string(run.mode) + "_" +
                    std::to_string(run.rate / 1000) +
                    (run.skip ? "_skip" : "_noskip") +
                    (run.step ? "_step" : ""));
    ASSERT_TRUE(test::WriteStringToFile(paths.back(), r.report_trace));
  }
  std::string text;
  const auto sums = RcReport(paths, &text);
  std::printf("%s", text.c_str());
  ASSERT_EQ(sums.size(), runs.size()) << text;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const double err = std::atof(sums[i].at("error_pct").c_str());
    RecordProperty("error_pct_" + std::to_string(i), sums[i].at("error_pct"));
    if (runs[i].step) {
      RecordProperty("converge_frames", sums[i].at("converge"));
      continue;
    }
    // Without skipping only the balance each 8-frame budget hands on
    // (at most a quarter of a budget) corrects the rate over time, with
    // the frame QP a few steps from the last: those runs are reported (the
    // short clips' test asserts the windows), not asserted here.
    if (!runs[i].skip)
      continue;
    // The short run (1.3 s of QCIF) has little time to settle: 10 %.
    EXPECT_LE(std::abs(err), full ? 5.0 : 10.0);
    EXPECT_EQ(sums[i].at("over_max_5s"), "0");
  }
}

// The clip ShortClipsHoldTheRateInThePushersSettings is coding.
std::vector<uint8_t>* loaded_clip = nullptr;
void LoadedClipFrame(int w, int h, int t, std::vector<uint8_t>* yuv) {
  const size_t n = static_cast<size_t>(w) * h * 3 / 2;
  yuv->assign(loaded_clip->begin() + static_cast<ptrdiff_t>(n * t),
              loaded_clip->begin() + static_cast<ptrdiff_t>(n * (t + 1)));
}

// ffmpeg makes `frames` frames of clip `kind` at w x h, 15 fps: "still"
// (a still background with small moving parts), "zoom" (into a fractal) or
// "pan" (a noisy, shaking pan over a still picture).
std::string MakeClip(const std::string& dir,
                     const std::string& kind,
                     int w,
                     int h,
                     int frames,
                     std::vector<uint8_t>* out) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string path = dir + "/" + kind + size + ".yuv";
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  std::string vf = "format=yuv420p";
  if (kind == "still" || kind == "zoom") {
    argv.insert(argv.end(),
                {"-f", "lavfi", "-i",
                 (kind == "still" ? "testsrc2=size=" : "mandelbrot=size=") +
                     size + ":rate=15"});
  } else {
    const std::string photo = dir + "/photo.png";
    int code = 0;
    test::RunProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                      "mandelbrot=size=" + std::to_string(w * 2) + "x" +
                          std::to_string(h * 2) + ":rate=1:start_scale=0.6",
                      "-frames:v", "1", photo},
                     &code);
    if (code != 0)
      return "ffmpeg failed on the picture";
    argv.insert(argv.end(), {"-loop", "1", "-i", photo});
    vf = "noise=alls=8:allf=t,crop=" + std::to_string(w) + ":" +
         std::to_string(h) + ":x='" + std::to_string(w / 3) + "+t*" +
         std::to_string(w / 10) + "+4*sin(t*7)':y='" + std::to_string(h / 4) +
         "+t*" + std::to_string(h / 20) + "+3*cos(t*5)'," + vf;
  }
  argv.insert(argv.end(), {"-vf", vf, "-r", "15", "-frames:v",
                           std::to_string(frames), path});
  int code = 0;
  test::RunProgram(argv, &code);
  if (code != 0)
    return "ffmpeg failed on " + kind;
  const std::string bytes = test::ReadFileToString(path);
  out->assign(bytes.begin(), bytes.end());
  return out->size() == static_cast<size_t>(w) * h * 3 / 2 * frames
             ? ""
             : kind + ": short clip";
}

// Short clips (3 s at 15 fps: a still background, a zoom and a noisy pan)
// at 240p and 360p under the settings the pusher codes with: its start-up
// settings (preset 1, QP 15-40), its running camera settings (QP 22-34,
// preset 2 with MB-tree at 480x270 and below), preset 2 with MB-tree over
// the encoder's own QP range, and screen content; none skips frames. Every
// 2 s window after the first second is within 10 % of the target (15 % for
// screen content, whose QP steps are coarser).
// About 30 s in an optimised build: under the address sanitizer it skips
// (the optimised build's run in CI asserts it).
TEST(RcAccuracyTest, ShortClipsHoldTheRateInThePushersSettings) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "too slow under the address sanitizer; the optimised "
                  "build runs it";
#endif
#endif
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  test::ScopedTempDir dir;
  struct Setting {
    const char* name;
    int preset, min_qp, max_qp;
    bool screen;
    double tolerance;
    double rate = 1.0;  // of the size's rate
  };
  const Setting kSettings[] = {
      {"start-up", 1, 15, 40, false, 0.10},
      {"camera", -1, 22, 34, false, 0.10},  // preset by size, below
      {"preset 2", 2, 0, 0, false, 0.10},
      {"screen", -1, 0, 0, true, 0.15},
      // Low rates, where the encoder's own QP range must not cap the QP
      // (240p only, to spare time).
      {"preset 2 low", 2, 0, 0, false, 0.10, 0.3},
      {"screen low", -1, 0, 0, true, 0.15, 0.3},
  };
  const char* const kClips[] = {"still", "zoom", "pan"};
  struct Size {
    int w, h, bps;
  };
  const Size kSizes[] = {{424, 240, 400000}, {640, 360, 800000}};
  constexpr int kFps = 15, kFrames = 3 * kFps;
  for (const Size& size : kSizes) {
    for (const char* clip : kClips) {
      std::vector<uint8_t> frames;
      ASSERT_EQ(MakeClip(dir.path(), clip, size.w, size.h, kFrames, &frames),
                "");
      loaded_clip = &frames;
      for (const Setting& s : kSettings) {
        if (s.rate != 1.0 && size.h > 240)
          continue;
        SCOPED_TRACE(testing::Message() << size.w << "x" << size.h << " "
                                        << clip << " " << s.name);
        const int bps = static_cast<int>(size.bps * s.rate);
        SEncParamExt p = Qcif(WelsEnc::RC_BITRATE_MODE, bps, kFps);
        p.iPicWidth = p.sSpatialLayers[0].iVideoWidth = size.w;
        p.iPicHeight = p.sSpatialLayers[0].iVideoHeight = size.h;
        p.iMaxBitrate = p.sSpatialLayers[0].iMaxSpatialBitrate = bps * 3 / 2;
        p.bEnableFrameSkip = false;
        p.iUsageType = s.screen ? WelsEnc::SCREEN_CONTENT_REAL_TIME
                                : WelsEnc::CAMERA_VIDEO_REAL_TIME;
        p.iEntropyCodingModeFlag = s.screen ? 0 : 1;
        p.iMinQp = s.min_qp;
        p.iMaxQp = s.max_qp;
        p.iPreset = s.preset;
        if (std::string(s.name) == "camera" && size.w * size.h <= 480 * 270)
          p.iPreset = 2;
        const RunResult r =
            Encode(p, kFrames, nullptr, "", nullptr, LoadedClipFrame);
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.skipped, 0);
        std::vector<int64_t> sizes;
        std::istringstream lines(r.report_trace);
        for (std::string line; std::getline(lines, line);) {
          std::istringstream f(line);
          int frame = 0, bytes = 0;
          int64_t ts = 0;
          char type = 0;
          if (f >> frame >> ts >> type >> bytes)
            sizes.push_back(bytes);
        }
        ASSERT_EQ(sizes.size(), static_cast<size_t>(kFrames));
        double worst = 1.0;
        for (int start = kFps; start + 2 * kFps <= kFrames; ++start) {
          int64_t bytes = 0;
          for (int f = start; f < start + 2 * kFps; ++f)
            bytes += sizes[f];
          const double ratio = bytes * 8.0 / 2.0 / bps;
          if (std::abs(ratio - 1) > std::abs(worst - 1))
            worst = ratio;
        }
        const std::string row =
            std::to_string(size.h) + "p " + clip + " " + s.name;
        std::printf("%-22s worst 2 s window %.3f of the target\n", row.c_str(),
                    worst);
        RecordProperty(row, std::to_string(worst));
        EXPECT_NEAR(worst, 1.0, s.tolerance);
      }
      loaded_clip = nullptr;
    }
  }
}

// Adaptive quantisation with MB-tree offsets, two temporal layers in both
// modes and one layer: the model, fed the analysis's maps, decides the same
// macroblock QPs (the MB-tree map cleared in the top layer of two, which
// nothing references, and kept with a single layer, where every picture is
// a reference; the averages taken off the picture QP) and the stream
// decodes to our reconstruction with its per-macroblock QP deltas.
TEST(RcEncoderTest, MbTreeOffsetsAgreeWithTheModel) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"python3", "ffmpeg"}));
  test::ScopedTempDir dir;
  const std::string trace_path = dir.path() + "/trace";
  std::ofstream trace(trace_path);
  const int kRuns[3][2] = {{WelsEnc::RC_QUALITY_MODE, 2},
                           {WelsEnc::RC_BITRATE_MODE, 2},
                           {WelsEnc::RC_BITRATE_MODE, 1}};
  for (const auto& run : kRuns) {
    const int mode = run[0];
    SCOPED_TRACE(testing::Message()
                 << "mode " << mode << ", layers " << run[1]);
    SEncParamExt p = Qcif(mode, 160000);
    p.bEnableAdaptiveQuant = true;
    p.iMbTree = 1;
    p.iTemporalLayerNum = run[1];
    const bool check_decode = run[1] == 1;
    const RunResult r =
        Encode(p, 10, &trace, check_decode ? dir.path() + "/rec.yuv" : "");
    ASSERT_EQ(r.error, "");
    if (check_decode)
      EXPECT_EQ(DecodesToRecon(dir.path(), r.stream, 176, 144), "");
  }
  trace.close();
  const std::string written = test::ReadFileToString(trace_path);
  // Maps were made, MB-tree offsets among them (99 macroblocks each).
  EXPECT_NE(written.find("\nA "), std::string::npos);
  EXPECT_NE(written.find(" 99 99 "), std::string::npos);
  int code;
  std::string err;
  const std::string text = test::RunProgram(
      {"python3", TAVO_CODEC_TESTING_DIR "/rc_model.py", trace_path}, &code,
      &err);
  EXPECT_EQ(code, 0) << text << err;
  EXPECT_NE(text.find("agree on 30 frames"), std::string::npos) << text;
}

// Rate control off with adaptive quantisation: an IDR is coded at the
// layer's QP throughout; a P picture at that QP less the average delta,
// each macroblock moved by its motion-texture delta, in single precision
// and within the QP range.
TEST(RcEncoderTest, FixedQpMacroblocksFollowTheirMotionTexture) {
  SEncParamExt p = Qcif(WelsEnc::RC_OFF_MODE, 500000);
  p.bEnableAdaptiveQuant = true;
  p.sSpatialLayers[0].iDLayerQp = 30;
  EncoderRig rig;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
  WelsEnc::EncoderContext* ctx = rig.ctx();
  const WelsEnc::SWelsSvcCodingParam& sp = *ctx->pSvcParam;
  std::vector<uint8_t> yuv;
  int varied = 0;
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(testing::Message() << "frame " << f);
    PanFrame(176, 144, f, &yuv);
    SSourcePicture s{};
    s.iColorFormat = WelsEnc::videoFormatI420;
    s.iPicWidth = 176;
    s.iPicHeight = 144;
    s.iStride[0] = 176;
    s.iStride[1] = s.iStride[2] = 88;
    s.pData[0] = yuv.data();
    s.pData[1] = yuv.data() + 176 * 144;
    s.pData[2] = s.pData[1] + 88 * 72;
    s.uiTimeStamp = f * 66;
    SFrameBSInfo info{};
    ASSERT_EQ(rig.encoder().EncodeFrame(&s, &info), 0);
    WelsEnc::RcAqTrace aq;
    WelsEnc::RcAqTraceForTesting(ctx, &aq);
    ASSERT_EQ(aq.motion_texture.size(), 99u);
    const WelsEnc::IntraPictureCoder* coder =
        WelsEnc::FrameCoderForTesting(ctx);
    std::vector<int32_t> qps, bits;
    WelsEnc::RcMbTraceForTesting(ctx, &qps, &bits);
    if (info.eFrameType == WelsEnc::videoFrameTypeIDR) {
      for (int mb = 0; mb < 99; ++mb)
        ASSERT_EQ(coder->MbQp(mb), 30) << mb;
      continue;
    }
    ASSERT_EQ(qps.size(), 99u);
    const auto clipf = [](float x, float lo, float hi) {
      return x < lo ? lo : x > hi ? hi : x;
    };
    const float lo = static_cast<float>(sp.iMinQp);
    const float hi = static_cast<float>(sp.iMaxQp);
    const int picture = static_cast<int>(clipf(30.0f - aq.aver_delta, lo, hi));
    for (int mb = 0; mb < 99; ++mb) {
      const int want = static_cast<int>(
          clipf(static_cast<float>(picture) + aq.motion_texture[mb], lo, hi));
      ASSERT_EQ(qps[mb], want) << mb;
      varied += want != picture;
    }
  }
  EXPECT_GT(varied, 0);
}

// Luma PSNR and SSIM (8x8 windows every 4 samples) of a reconstruction
// against its source frames.
struct RcQuality {
  double psnr = 0, ssim = 0;
};

RcQuality MeasureRcQuality(const std::string& recon,
                           const std::vector<std::vector<uint8_t>>& src,
                           int w,
                           int h) {
  RcQuality q;
  const std::string rec = test::ReadFileToString(recon);
  const size_t frame = static_cast<size_t>(w) * h * 3 / 2;
  if (rec.size() < frame * src.size())
    return q;
  double sse = 0, ssim_sum = 0;
  int64_t windows = 0;
  const double c1 = 6.5025, c2 = 58.5225;  // (0.01 x 255)^2, (0.03 x 255)^2
  for (size_t f = 0; f < src.size(); ++f) {
    const uint8_t* a = src[f].data();
    const auto* b = reinterpret_cast<const uint8_t*>(rec.data() + f * frame);
    for (int i = 0; i < w * h; ++i)
      sse += (a[i] - b[i]) * (a[i] - b[i]);
    for (int y = 0; y + 8 <= h; y += 4) {
      for (int x = 0; x + 8 <= w; x += 4) {
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        for (int j = 0; j < 8; ++j) {
          for (int i = 0; i < 8; ++i) {
            const double va = a[(y + j) * w + x + i];
            const double vb = b[(y + j) * w + x + i];
            sa += va;
            sb += vb;
            saa += va * va;
            sbb += vb * vb;
            sab += va * vb;
          }
        }
        const double ma = sa / 64, mb = sb / 64;
        const double va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb;
        const double cov = sab / 64 - ma * mb;
        ssim_sum += ((2 * ma * mb + c1) * (2 * cov + c2)) /
                    ((ma * ma + mb * mb + c1) * (va + vb + c2));
        ++windows;
      }
    }
  }
  const double mse = sse / (static_cast<double>(w) * h * src.size());
  q.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  q.ssim = windows ? ssim_sum / windows : 0;
  return q;
}

// Colour bars in the high-definition test-pattern layout (seven bars over
// two thirds, a ramp and flat patches below), with fresh noise each frame.
void NoisyBarsFrame(int w, int h, int t, std::vector<uint8_t>* yuv) {
  static constexpr uint8_t kY[7] = {180, 168, 145, 133, 63, 51, 28};
  static constexpr uint8_t kU[7] = {128, 44, 156, 72, 184, 100, 212};
  static constexpr uint8_t kV[7] = {128, 142, 44, 58, 198, 212, 114};
  yuv->resize(static_cast<size_t>(w) * h * 3 / 2);
  uint32_t seed = 777u + static_cast<uint32_t>(t) * 104729u;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int v;
      if (y < h * 2 / 3)
        v = kY[x * 7 / w];
      else if (y < h * 5 / 6)
        v = 16 + x * 219 / w;
      else
        v = x < w / 2 ? 16 : 235 - (x * 4 / w) * 40;
      seed = seed * 1664525u + 1013904223u;
      v += static_cast<int>((seed >> 24) % 9) - 4;
      (*yuv)[static_cast<size_t>(y) * w + x] =
          static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
  uint8_t* u = yuv->data() + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      const bool bars = y * 2 < h * 2 / 3;
      u[y * (w / 2) + x] = bars ? kU[x * 2 * 7 / w] : 128;
      v[y * (w / 2) + x] = bars ? kV[x * 2 * 7 / w] : 128;
    }
  }
}

// At equal bitrate (mode 1, no skipping) on noisy bars and on the pan:
// adaptive quantisation off, on, and on with MB-tree offsets. Reported,
// not asserted beyond what must hold: every run keeps near the same rate
// (within 15 %, 5 % in the CIF run),
// and the MB-tree runs decode to their reconstruction. QCIF, 10 frames;
// TAVO_RC_AQ_FIGURES=1 runs CIF, 60 frames (scripts/soak.sh).
TEST(RcAqFiguresTest, AdaptiveQuantAndMbTreeAtEqualRate) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const bool full = std::getenv("TAVO_RC_AQ_FIGURES") != nullptr;
  const int w = full ? 352 : 176, h = full ? 288 : 144;
  const int frames = full ? 60 : 10;
  const int rate = full ? 600000 : 160000;
  test::ScopedTempDir dir;
  struct Clip {
    const char* name;
    RcFrameMaker make;
  };
  const Clip kClips[] = {{"bars+noise", NoisyBarsFrame}, {"pan", PanFrame}};
  for (const Clip& clip : kClips) {
    std::vector<std::vector<uint8_t>> src(frames);
    for (int f = 0; f < frames; ++f)
      clip.make(w, h, f, &src[f]);
    double off_bytes = 0;
    for (int variant = 0; variant < 3; ++variant) {
      SCOPED_TRACE(testing::Message() << clip.name << " variant " << variant);
      SEncParamExt p = Qcif(WelsEnc::RC_BITRATE_MODE, rate, 15.0f);
      p.iPicWidth = p.sSpatialLayers[0].iVideoWidth = w;
      p.iPicHeight = p.sSpatialLayers[0].iVideoHeight = h;
      p.bEnableFrameSkip = false;
      p.bEnableAdaptiveQuant = variant > 0;
      p.iMbTree = variant == 2 ? 1 : 0;
      const std::string recon = dir.path() + "/rec.yuv";
      const RunResult r = Encode(p, frames, nullptr, recon, nullptr, clip.make);
      ASSERT_EQ(r.error, "");
      const RcQuality q = MeasureRcQuality(recon, src, w, h);
      const double kbps = r.stream.size() * 8.0 * 15 / frames / 1000;
      static constexpr const char* kNames[3] = {"off", "AQ", "AQ+MB-tree"};
      std::printf("%s %dx%d %s: %.1f kbit/s, PSNR %.2f dB, SSIM %.4f\n",
                  clip.name, w, h, kNames[variant], kbps, q.psnr, q.ssim);
      RecordProperty(std::string(clip.name) + "_" + kNames[variant],
                     std::to_string(q.psnr) + "dB/" + std::to_string(q.ssim));
      EXPECT_GT(q.psnr, 20.0);
      if (variant == 0) {
        off_bytes = static_cast<double>(r.stream.size());
      } else {
        // Ten QCIF frames leave the rate little time to settle (AQ alone
        // spent 0.87 of the plain run's bytes there); CIF over 60 frames
        // keeps within 1 %.
        std::printf("  %.3f of the rate without adaptive quantisation\n",
                    r.stream.size() / off_bytes);
        EXPECT_NEAR(r.stream.size() / off_bytes, 1.0, full ? 0.05 : 0.15);
        if (variant == 2)
          EXPECT_EQ(DecodesToRecon(dir.path(), r.stream, w, h), "");
      }
    }
  }
}

// Rate control with adaptive quantisation and MB-tree offsets while four
// slices (or four size-limited partitions) are coded on the shared pool, by
// two encoders at once: each slice's QPs depend on its own budget alone, so
// both encoders (same input) give the same stream, which decodes to the
// reconstruction. 8
// frames; TAVO_RC_THREAD_FRAMES=n runs n (by hand under the thread
// sanitizer, with -DTAVO_SANITIZE=thread).
TEST(RcEncoderTest, ThreadedSlicesUnderRateControlAgree) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const char* env = std::getenv("TAVO_RC_THREAD_FRAMES");
  const int frames = env ? std::max(1, std::atoi(env)) : 8;
  // Four fixed slices; slices cut at a size by four partitions at once.
  for (const bool size_limited : {false, true}) {
    SCOPED_TRACE(size_limited ? "size-limited" : "fixed");
    SEncParamExt p = Qcif(WelsEnc::RC_BITRATE_MODE, 200000);
    p.bEnableAdaptiveQuant = true;
    p.iMbTree = 1;
    p.iTemporalLayerNum = 2;
    p.iEntropyCodingModeFlag = 1;
    p.iMultipleThreadIdc = 4;
    p.bUseLoadBalancing = false;  // it moves slices by their timing
    p.sSpatialLayers[0].uiProfileIdc = WelsEnc::PRO_MAIN;
    WelsEnc::SSliceArgument& a = p.sSpatialLayers[0].sSliceArgument;
    if (size_limited) {
      a.uiSliceMode = WelsEnc::SM_SIZELIMITED_SLICE;
      a.uiSliceSizeConstraint = 600;
    } else {
      a.uiSliceMode = WelsEnc::SM_FIXEDSLCNUM_SLICE;
      a.uiSliceNum = 4;
    }
    test::ScopedTempDir dir;
    RunResult r[2];
    std::ostringstream trace[2];
    std::thread other([&] { r[1] = Encode(p, frames, &trace[1]); });
    r[0] = Encode(p, frames, &trace[0], dir.path() + "/rec.yuv");
    other.join();
    ASSERT_EQ(r[0].error, "");
    ASSERT_EQ(r[1].error, "");
    EXPECT_TRUE(r[0].stream == r[1].stream);
    // The macroblocks' QPs, bits and coded QPs, slice by slice, whatever
    // the threads' timing (each slice or partition keeps its own budget).
    EXPECT_TRUE(trace[0].str() == trace[1].str());
    EXPECT_GE(CountNals(r[0].stream, 1) + CountNals(r[0].stream, 5),
              4 * (frames - r[0].skipped));
    EXPECT_EQ(DecodesToRecon(dir.path(), r[0].stream, 176, 144), "");
  }
}

}  // namespace h264_testing::rc_encoder_test
