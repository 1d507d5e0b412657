// The project's own H.264 encoder on intra-only CAVLC Baseline streams:
//
// - BM_H264CompareOurs: its side of scripts/h264_compare.py, with the same
//   environment format as libx264's side (in, out, size, fps, qp, keyint
//   (0: one IDR, then P pictures), preset -1..2); reports the encode calls'
//   speed.
// - BM_H264PStreamFps: a CIF pan as IDR then P pictures, frames per
//   second with portable kernels (0) and with the machine's SIMD ones (1).
// - BM_H264IntraMacroblock: microseconds per macroblock for a whole intra
//   picture (mode decision, transforms, reconstruction, CAVLC writing and
//   deblocking) on a synthetic CIF picture at QP 22/27/32/37.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codec/h264/encoder/cpu_features.h"
#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

namespace {

using namespace WelsEnc;

// Splits the text at semicolons and each item at its first equals sign, so a value may hold
// further equals signs but no semicolon. Items without an equals sign are dropped, and a repeated
// key keeps its last value: qp=30;size=352x288;qp=28 gives two entries, with qp as 28.
std::map<std::string, std::string> OurSettings(const char* text) {
  std::map<std::string, std::string> s;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ';');) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos)
      s[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return s;
}

// Opens the encoder at a fixed QP: rate control is off and qp goes into the layer's iDLayerQp.
// Size and frame rate are written to both the stream and its first layer. The default keyint of 1
// makes each picture intra. A false result means InitializeExt refused the settings.
bool OpenOurs(CWelsH264SVCEncoder* enc,
              int w,
              int h,
              int qp,
              float fps,
              int keyint = 1,
              int preset = -1) {
  int quiet = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iRCMode = RC_OFF_MODE;
  p.iTargetBitrate = 5000000;
  p.fMaxFrameRate = fps;
  p.uiIntraPeriod = static_cast<uint32_t>(keyint);
  p.iEntropyCodingModeFlag = 0;
  p.iMultipleThreadIdc = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = w;
  l.iVideoHeight = h;
  l.fFrameRate = fps;
  l.iSpatialBitrate = 5000000;
  l.iDLayerQp = qp;
  p.iPreset = preset;  // applied, and validated, at initialisation
  return enc->InitializeExt(&p) == 0;
}

// Describes a packed I420 buffer without copying it, so yuv must stay alive while the result is in
// use. The plane offsets expect even sizes: at 352x288 U starts at byte 101376 and V at 126720.
SSourcePicture Picture(uint8_t* yuv, int w, int h) {
  SSourcePicture src{};
  src.iColorFormat = videoFormatI420;
  src.iPicWidth = w;
  src.iPicHeight = h;
  src.iStride[0] = w;
  src.iStride[1] = src.iStride[2] = w / 2;
  src.pData[0] = yuv;
  src.pData[1] = yuv + w * h;
  src.pData[2] = src.pData[1] + (w / 2) * (h / 2);
  return src;
}

// Encodes the raw I420 file named by in, writes the stream to out and sums the time of the encode
// calls alone, leaving file reads and writes out of encode_fps.
void BM_H264CompareOurs(benchmark::State& state) {
  const char* env = std::getenv("TAVO_H264_OURS");
  std::map<std::string, std::string> s = OurSettings(env ? env : "");
  int width = 0, height = 0;
  // A missing size key reads as an empty string, so sscanf matches nothing and both dimensions
  // stay 0, which the check below rejects.
  std::sscanf(s["size"].c_str(), "%dx%d", &width, &height);
  const int qp = s.count("qp") ? std::atoi(s["qp"].c_str()) : 26;
  FILE* in = env ? std::fopen(s["in"].c_str(), "rb") : nullptr;
  FILE* out = env ? std::fopen(s["out"].c_str(), "wb") : nullptr;
  const int keyint = s.count("keyint") ? std::atoi(s["keyint"].c_str()) : 1;
  const int preset = s.count("preset") ? std::atoi(s["preset"].c_str()) : -1;
  CWelsH264SVCEncoder enc;
  // OpenOurs comes last in the condition, so the encoder is initialised only when the dimensions
  // are positive and both files are open.
  if (!env || width <= 0 || height <= 0 || !in || !out ||
      !OpenOurs(&enc, width, height, qp, 30, keyint, preset)) {
    state.SkipWithError(
        "TAVO_H264_OURS not set or unusable (scripts/h264_compare.py)");
    for (auto _ : state) {
    }
    // One file may have opened while the other failed, and fclose must not be given a null
    // pointer.
    if (in)
      std::fclose(in);
    if (out)
      std::fclose(out);
    return;
  }
  const size_t frame_size = static_cast<size_t>(width) * height * 3 / 2;
  std::vector<uint8_t> yuv(frame_size);
  int64_t frames = 0, bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    // A short read ends the clip, so a partial last frame is not encoded.
    while (std::fread(yuv.data(), 1, frame_size, in) == frame_size) {
      SSourcePicture src = Picture(yuv.data(), width, height);
      src.uiTimeStamp = frames++ * 33;
      SFrameBSInfo info{};
      const auto t0 = std::chrono::steady_clock::now();
      const int rc = enc.EncodeFrame(&src, &info);
      seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      if (rc != 0) {
        state.SkipWithError("EncodeFrame failed");
        break;
      }
      // The NAL units of a layer are taken to lie back to back from pBsBuf, so the sum of their
      // lengths covers them in one write.
      for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        int size = 0;
        for (int n = 0; n < layer.iNalCount; ++n)
          size += layer.pNalLengthInByte[n];
        std::fwrite(layer.pBsBuf, 1, static_cast<size_t>(size), out);
        bytes += size;
      }
    }
  }
  std::fclose(in);
  std::fclose(out);
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["bytes"] = static_cast<double>(bytes);
  // An input without one whole frame leaves seconds at 0, and the guard avoids dividing by it.
  state.counters["encode_fps"] = seconds > 0 ? frames / seconds : 0;
}
// One iteration reads the input to its end; a second would find nothing left to encode.
BENCHMARK(BM_H264CompareOurs)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_H264IntraMacroblock(benchmark::State& state) {
  const int w = 352, h = 288, qp = static_cast<int>(state.range(0));
  std::vector<uint8_t> yuv(static_cast<size_t>(w) * h * 3 / 2);
  uint32_t r = 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      r = r * 1664525u + 1013904223u;
      // The ramp gives up to 127, the 24x20 checkerboard 0 or 90 and the noise 0 to 15, so the
      // largest sum, 232, fits a byte without wrapping.
      yuv[y * w + x] =
          static_cast<uint8_t>(((x * 3 + y * 2) & 255) / 2 +
                               ((x / 24 + y / 20) & 1) * 90 + (r >> 28));
    }
  }
  for (size_t i = static_cast<size_t>(w) * h; i < yuv.size(); ++i)
    yuv[i] = static_cast<uint8_t>(96 + (i % 61));
  CWelsH264SVCEncoder enc;
  if (!OpenOurs(&enc, w, h, qp, 30)) {
    state.SkipWithError("initialisation failed");
    for (auto _ : state) {
    }
    return;
  }
  SSourcePicture src = Picture(yuv.data(), w, h);
  int64_t frames = 0;
  for (auto _ : state) {
    src.uiTimeStamp = frames++ * 33;
    SFrameBSInfo info{};
    benchmark::DoNotOptimize(enc.EncodeFrame(&src, &info));
  }
  // A CIF picture counts 22 * 18 = 396 macroblocks. kIsRate gives macroblocks per second, and
  // kInvert turns that into time per macroblock.
  state.counters["us_per_mb"] = benchmark::Counter(
      static_cast<double>(frames) * (w / 16) * (h / 16),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
}
// A CIF pan coded as one IDR and then P pictures, at each kernel level:
// the whole encoder's frames per second with and without the SIMD kernels.
void BM_H264PStreamFps(benchmark::State& state) {
  const int w = 352, h = 288, frames = 30;
  const uint32_t mask = state.range(0) ? 0xffffffffu : 0u;
  std::vector<std::vector<uint8_t>> clip(frames);
  // Twice the picture size each way leaves room for the pan: the last frame, 29, reads up to
  // column 438 and row 316 of the 704x576 texture.
  std::vector<uint8_t> tex(static_cast<size_t>(2 * w) * 2 * h);
  uint32_t r = 7;
  for (size_t i = 0; i < tex.size(); ++i) {
    r = r * 1664525u + 1013904223u;
    const int x = static_cast<int>(i % (2 * w)),
              y = static_cast<int>(i / (2 * w));
    tex[i] = static_cast<uint8_t>(((x / 9 + y / 7) & 1) * 80 +
                                  (x * 2 + y) % 97 + (r >> 29));
  }
  // Frame f shows the texture moved by 3f columns and f rows, a pure translation for the motion
  // search to find; chroma keeps the flat 128.
  for (int f = 0; f < frames; ++f) {
    clip[f].resize(static_cast<size_t>(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        clip[f][y * w + x] = tex[(y + f) * 2 * w + x + 3 * f];
  }
  CWelsH264SVCEncoder enc;
  if (!OpenOurs(&enc, w, h, 27, 30, 0, 1)) {
    state.SkipWithError("initialisation failed");
    for (auto _ : state) {
    }
    return;
  }
  // The kernels of the level asked for, bound again after initialisation
  // (the flags also pick the half-sample filter's rows).
  enc.Context()->uiCpuFlags = WelsCommon::WelsCpuFeatureDetectRaw() & mask;
  InitKernelFunctions(enc.Context()->pFuncList, enc.Context()->uiCpuFlags);
  state.SetLabel(state.range(0) ? "simd" : "portable");
  // Counts on across iterations because the encoder stays open: timestamps keep rising while the
  // clip starts over at frame 0.
  int64_t coded = 0;
  for (auto _ : state) {
    for (int f = 0; f < frames; ++f) {
      SSourcePicture src = Picture(clip[f].data(), w, h);
      src.uiTimeStamp = coded++ * 33;
      SFrameBSInfo info{};
      benchmark::DoNotOptimize(enc.EncodeFrame(&src, &info));
    }
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(coded),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H264PStreamFps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_H264IntraMacroblock)
    ->Arg(22)
    ->Arg(27)
    ->Arg(32)
    ->Arg(37)
    ->Unit(benchmark::kMillisecond);

}  // namespace
