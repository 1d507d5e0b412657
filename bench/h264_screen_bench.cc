// Screen content at 1280x720, one run per row: our encoder in screen usage
// (rate control on the bitrate) beside libx264 (veryfast, zerolatency +
// stillimage tune, ABR with a one-second VBV) and the stock encoder in
// screen usage through its tool (its bitrate mode with frame skipping, as
// ours; QP 30 with rate control off) on two synthetic clips, a
// text page scrolling two lines a picture and slides changing every second
// with a blinking cursor, at 300 kbit/s and 1 Mbit/s, and (kbps 0) at a
// fixed QP of 30 with rate control off, which compares the coding alone. Both
// streams are decoded by libavcodec and measured the same way against the
// source: fps (encode calls only), kbit/s, luma PSNR and luma SSIM (8x8 windows
// every 4 samples).
//
//   tavo_bench --benchmark_filter=H264Screen
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <x264.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/h264_bench_util.h"
#include "bench/oh264_tool_runner.h"
#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

namespace {

// Draws two synthetic 60-picture clips in code, encodes them with three encoders and scores each
// stream against freshly drawn source pictures. ScreenBenchPicture is a pure function of clip and
// time, so the benchmarks can draw their input before the timed loop and ScreenBenchQuality can
// draw the same source again later without storing it. Each benchmark hands its stream, a coded
// flag per picture and its encode time to ScreenBenchReport, which decodes, measures and fills the
// counters. The flags must match the stream, because they decide which decoded picture is compared
// with which source time.
constexpr int kScreenW = 1280, kScreenH = 720, kScreenFrames = 60;

// Mixes two integers with unsigned arithmetic, where wrapping is well defined, so the same
// arguments give the same page on each call.
uint32_t ScreenBenchHash(uint32_t a, uint32_t b) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u);
  h ^= h >> 15;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  return h;
}

uint8_t ScreenBenchPage(int x, int row, uint32_t seed) {
  const int line = row / 16, in_line = row % 16;
  const int col = x / 9, in_col = x % 9;
  if (in_line >= 12 || in_col >= 7 || (ScreenBenchHash(line, seed) & 7) == 0)
    return 235;
  // Text repeats a small alphabet: 48 glyphs, a few spaces.
  const uint32_t letter = ScreenBenchHash(line * 1000 + col, seed) % 56;
  // Hash values 48 to 55 become spaces, so about one letter in seven is empty.
  if (letter >= 48)
    return 235;
  // The shape depends on the letter alone and not on the seed, so both slides share one alphabet.
  const uint32_t glyph = ScreenBenchHash(letter, 99);
  // Each glyph row is drawn twice, and the modulus keeps the shift within the 32-bit hash: in_line
  // 9 and in_col 3 give 4 * 7 + 3 = 31, which wraps to bit 0.
  return (glyph >> ((in_line / 2 * 7 + in_col) % 31)) & 1 ? 20 : 235;
}

// One I420 picture of clip `clip` (0 scroller, 1 slides) at time t.
std::vector<uint8_t> ScreenBenchPicture(int clip, int t) {
  // The fill value 128 stays in both chroma planes, so the clip is grey; the loops below write
  // luma only.
  std::vector<uint8_t> p(kScreenW * kScreenH * 3 / 2, 128);
  // The slides use seed 5 for pictures 0 to 29 and 6 for 30 to 59, so the text changes once, at
  // one second.
  const uint32_t seed = clip == 0 ? 1u : static_cast<uint32_t>(t / 30) + 5;
  // The scroller moves by reading the page further down: at t 59 the top row shows page row 118.
  // The sidebar does not use the shift and stays still.
  const int shift = clip == 0 ? 2 * t : 0;
  for (int y = 0; y < kScreenH; ++y)
    for (int x = 0; x < kScreenW; ++x)
      p[static_cast<size_t>(y) * kScreenW + x] =
          x < 200 ? static_cast<uint8_t>(60 + y / 12)  // a still sidebar
                  : ScreenBenchPage(x, y + shift, seed);
  // The cursor is a black line one sample wide, shown for pictures 0 to 14 and 30 to 44.
  if (clip == 1 && (t / 15) % 2 == 0)
    for (int y = 300; y < 320; ++y)
      p[static_cast<size_t>(y) * kScreenW + 640] = 0;
  return p;
}

// Returns the PSNR of n 8-bit samples in dB. A difference of 1 in each sample gives a mean squared
// error of 1 and about 48.13 dB.
double ScreenPsnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i)
    se += (a[i] - b[i]) * (a[i] - b[i]);
  // Identical input would divide by zero, so it counts as 100 dB, which also keeps the average
  // over the clip finite.
  return se == 0 ? 100.0 : 10 * std::log10(255.0 * 255.0 * n / se);
}

// Averages SSIM over 8x8 windows that overlap by half; 1280x720 gives 319 * 179 of them. Both
// planes must have a stride equal to w. The constants are (0.01 * 255)^2 and (0.03 * 255)^2.
double ScreenSsim(const uint8_t* a, const uint8_t* b, int w, int h) {
  const double c1 = 6.5025, c2 = 58.5225;
  double sum = 0;
  int n = 0;
  for (int y = 0; y + 8 <= h; y += 4) {
    for (int x = 0; x + 8 <= w; x += 4) {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
          const double va = a[(y + j) * w + x + i], vb = b[(y + j) * w + x + i];
          sa += va;
          sb += vb;
          saa += va * va;
          sbb += vb * vb;
          sab += va * vb;
        }
      const double ma = sa / 64, mb = sb / 64;
      // These are variances over the 64 samples, as mean square minus squared mean; the va and vb
      // of the inner loop were single samples.
      const double va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb;
      const double cov = sab / 64 - ma * mb;
      // c1 and c2 keep the divisor above zero for flat windows, such as blank paper, where two
      // equal windows then score 1.
      sum += (2 * ma * mb + c1) * (2 * cov + c2) /
             ((ma * ma + mb * mb + c1) * (va + vb + c2));
      ++n;
    }
  }
  return n ? sum / n : 0;
}

// Decodes an Annex B stream and averages the luma PSNR and SSIM of what a
// viewer sees against the clip: the newest decoded picture at each source
// time (`coded[t]` false: rate control skipped picture t, the one before
// stays on screen).
bool ScreenBenchQuality(const std::string& stream,
                        int clip,
                        const std::vector<bool>& coded,
                        double* psnr,
                        double* ssim) {
  const bench_h264::Clip pictures =
      bench_h264::DecodeLumas(stream, kScreenW, kScreenH);
  // Index into the decoded pictures, which exist for coded inputs only. Flags true, false, true
  // show pictures 0, 0, 1.
  int shown = -1, coded_count = 0;
  double psnr_sum = 0, ssim_sum = 0;
  for (int t = 0; t < kScreenFrames; ++t) {
    if (coded[t]) {
      ++shown;
      ++coded_count;
    }
    // Fails if the first input was skipped, as nothing is on screen yet, or if fewer pictures were
    // decoded than were flagged. The outputs stay unwritten then.
    if (shown < 0 || shown >= static_cast<int>(pictures.size()))
      return false;
    const std::vector<uint8_t> src = ScreenBenchPicture(clip, t);
    // Two thirds of an I420 buffer is its luma plane, the only plane compared.
    psnr_sum +=
        ScreenPsnr(src.data(), pictures[shown].data(), src.size() * 2 / 3);
    ssim_sum +=
        ScreenSsim(src.data(), pictures[shown].data(), kScreenW, kScreenH);
  }
  *psnr = psnr_sum / kScreenFrames;
  *ssim = ssim_sum / kScreenFrames;
  // The loop has already caught missing pictures; this catches surplus ones, which would mean the
  // flags and the stream disagree.
  return coded_count == static_cast<int>(pictures.size());
}

void ScreenBenchReport(benchmark::State& state,
                       const std::string& stream,
                       const std::vector<bool>& coded,
                       double encode_seconds,
                       int clip) {
  double psnr = 0, ssim = 0;
  // On failure the counters are still filled in. The PSNR in the message is 0 if the comparison
  // stopped early, and the clip's average if only the picture count was wrong.
  if (!ScreenBenchQuality(stream, clip, coded, &psnr, &ssim))
    state.SkipWithError(
        ("the stream did not decode whole: " + std::to_string(psnr)).c_str());
  state.counters["fps"] = kScreenFrames / encode_seconds;
  // The clip lasts 60 / 30 = 2 seconds, so a stream of 75000 bytes is 600 kbit and reports 300
  // kbit/s.
  state.counters["kbps"] = stream.size() * 8.0 / 1000 / (kScreenFrames / 30.0);
  state.counters["psnr_y"] = psnr;
  state.counters["ssim_y"] = ssim;
  int skipped = 0;
  for (bool c : coded)
    skipped += !c;
  state.counters["skipped"] = skipped;
}

void BM_H264ScreenOurs(benchmark::State& state) {
  const int clip = static_cast<int>(state.range(0));
  const int kbps = static_cast<int>(state.range(1));
  std::vector<std::vector<uint8_t>> pics;
  for (int t = 0; t < kScreenFrames; ++t)
    pics.push_back(ScreenBenchPicture(clip, t));
  std::string stream;
  std::vector<bool> coded(kScreenFrames, true);
  double seconds = 0;
  for (auto _ : state) {
    WelsEnc::CWelsH264SVCEncoder enc;
    int quiet = WelsEnc::WELS_LOG_QUIET;
    enc.SetOption(WelsEnc::ENCODER_OPTION_TRACE_LEVEL, &quiet);
    WelsEnc::SEncParamExt p;
    WelsEnc::FillDefaultParams(&p);
    p.iUsageType = WelsEnc::SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = kScreenW;
    p.iPicHeight = kScreenH;
    p.iRCMode = kbps ? WelsEnc::RC_BITRATE_MODE : WelsEnc::RC_OFF_MODE;
    // A kbps of 0 selects the fixed QP below; the rate fields then still get a nonzero 1 Mbit/s.
    p.iTargetBitrate = (kbps ? kbps : 1000) * 1000;
    p.fMaxFrameRate = 30;
    p.uiIntraPeriod = 0;
    p.iMultipleThreadIdc = 1;
    p.sSpatialLayers[0].iVideoWidth = kScreenW;
    p.sSpatialLayers[0].iVideoHeight = kScreenH;
    p.sSpatialLayers[0].fFrameRate = 30;
    p.sSpatialLayers[0].iSpatialBitrate = (kbps ? kbps : 1000) * 1000;
    p.sSpatialLayers[0].iDLayerQp = 30;
    if (enc.InitializeExt(&p) != 0) {
      state.SkipWithError("init failed");
      break;
    }
    stream.clear();
    // Starts from false so that pictures after a failed encode do not count as coded.
    coded.assign(kScreenFrames, false);
    seconds = 0;
    for (int t = 0; t < kScreenFrames; ++t) {
      WelsEnc::SSourcePicture s{};
      s.iColorFormat = WelsEnc::videoFormatI420;
      s.iPicWidth = kScreenW;
      s.iPicHeight = kScreenH;
      s.iStride[0] = kScreenW;
      s.iStride[1] = s.iStride[2] = kScreenW / 2;
      s.pData[0] = pics[t].data();
      s.pData[1] = s.pData[0] + kScreenW * kScreenH;
      s.pData[2] = s.pData[1] + kScreenW * kScreenH / 4;
      s.uiTimeStamp = t * 1000 / 30;
      WelsEnc::SFrameBSInfo info{};
      // The clock runs around EncodeFrame alone, leaving out picture setup and the copying of the
      // stream.
      const auto t0 = std::chrono::steady_clock::now();
      const int rc = enc.EncodeFrame(&s, &info);
      seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      if (rc != 0) {
        state.SkipWithError("encode failed");
        break;
      }
      // Both a skip frame and an output without layers count as skipped, and the previous picture
      // is then scored again for this time.
      coded[t] =
          info.eFrameType != WelsEnc::videoFrameTypeSkip && info.iLayerNum > 0;
      // The NALs of a layer lie back to back from pBsBuf, so the sum of their lengths is the
      // number of bytes to append.
      for (int l = 0; l < info.iLayerNum; ++l) {
        int n = 0;
        for (int k = 0; k < info.sLayerInfo[l].iNalCount; ++k)
          n += info.sLayerInfo[l].pNalLengthInByte[k];
        stream.append(reinterpret_cast<const char*>(info.sLayerInfo[l].pBsBuf),
                      static_cast<size_t>(n));
      }
    }
  }
  ScreenBenchReport(state, stream, coded, seconds, clip);
}

void BM_H264ScreenX264(benchmark::State& state) {
  const int clip = static_cast<int>(state.range(0));
  const int kbps = static_cast<int>(state.range(1));
  std::vector<std::vector<uint8_t>> pics;
  for (int t = 0; t < kScreenFrames; ++t)
    pics.push_back(ScreenBenchPicture(clip, t));
  std::string stream;
  // The flags stay true throughout: with zerolatency, x264 returns a picture for each input, and
  // so there is no flush after the loop.
  std::vector<bool> coded(kScreenFrames, true);
  double seconds = 0;
  for (auto _ : state) {
    x264_param_t p;
    x264_param_default_preset(&p, "veryfast", "zerolatency,stillimage");
    p.i_width = kScreenW;
    p.i_height = kScreenH;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 30;
    p.i_fps_den = 1;
    p.i_threads = 1;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    if (kbps) {
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = kbps;
      p.rc.i_vbv_max_bitrate = kbps;
      // The buffer is given in kbit, so a size equal to the rate holds one second.
      p.rc.i_vbv_buffer_size = kbps;
    } else {
      p.rc.i_rc_method = X264_RC_CQP;
      p.rc.i_qp_constant = 30;
    }
    p.b_annexb = 1;
    p.b_repeat_headers = 1;
    // Applied after the other settings because it restricts what has been set so far.
    x264_param_apply_profile(&p, "high");
    x264_t* enc = x264_encoder_open(&p);
    if (!enc) {
      state.SkipWithError("x264 open failed");
      break;
    }
    stream.clear();
    seconds = 0;
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int t = 0; t < kScreenFrames; ++t) {
      in.img.plane[0] = pics[t].data();
      in.img.plane[1] = in.img.plane[0] + kScreenW * kScreenH;
      in.img.plane[2] = in.img.plane[1] + kScreenW * kScreenH / 4;
      in.img.i_stride[0] = kScreenW;
      in.img.i_stride[1] = in.img.i_stride[2] = kScreenW / 2;
      in.i_pts = t;
      x264_nal_t* nals = nullptr;
      int count = 0;
      const auto t0 = std::chrono::steady_clock::now();
      const int size = x264_encoder_encode(enc, &nals, &count, &in, &out);
      seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      // The payloads of one call are contiguous in memory, so the first pointer and the total size
      // cover them. An empty or failed call appends nothing, and the picture count then fails in
      // ScreenBenchQuality.
      if (size > 0)
        stream.append(reinterpret_cast<const char*>(nals[0].p_payload),
                      static_cast<size_t>(size));
    }
    x264_encoder_close(enc);
  }
  ScreenBenchReport(state, stream, coded, seconds, clip);
}

void BM_H264ScreenStock(benchmark::State& state) {
  const int clip = static_cast<int>(state.range(0));
  const int kbps = static_cast<int>(state.range(1));
  std::vector<std::vector<uint8_t>> pics;
  for (int t = 0; t < kScreenFrames; ++t)
    pics.push_back(ScreenBenchPicture(clip, t));
  bench_oh264::ToolRun run;
  for (auto _ : state) {
    std::vector<std::string> args = {
        "--screen", "--fps", "30", "--intra-period", "0", "--threads", "1"};
    // Frame skipping is requested only with a bitrate; at the fixed QP the tool gets no skip
    // option.
    if (kbps) {
      args.insert(args.end(),
                  {"--bitrate", std::to_string(kbps * 1000), "--skip"});
    } else {
      args.insert(args.end(), {"--qp", "30"});
    }
    run = bench_oh264::RunTool(pics, kScreenW, kScreenH, args);
  }
  if (!run.error.empty()) {
    state.SkipWithError(run.error.c_str());
    return;
  }
  ScreenBenchReport(state, run.stream, run.coded, run.seconds, clip);
}

// Gives the three encoders the same six rows. One iteration codes a whole clip, and the counters
// describe the last stream only.
void ScreenBenchArgs(benchmark::internal::Benchmark* b) {
  for (int clip : {0, 1})
    for (int kbps : {300, 1000, 0})
      b->Args({clip, kbps});
  b->ArgNames({"clip", "kbps"})->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_H264ScreenOurs)->Apply(ScreenBenchArgs);
BENCHMARK(BM_H264ScreenX264)->Apply(ScreenBenchArgs);
BENCHMARK(BM_H264ScreenStock)->Apply(ScreenBenchArgs);

}  // namespace
