// Reference encoder for comparisons: encodes planar I420 with the system's
// installed H.264 library into an Annex B stream, and prints its own encode
// time per frame (the encode calls only) as "frame <n> <microseconds>", or
// "skipped <n> <microseconds>" for an input its rate control dropped (with
// --skip).
//
//   oh264_enc --size WxH [--fps F] [--bitrate BPS | --qp Q] [--cabac]
//             [--intra-period N] [--slices N] [--threads N] [--ref N]
//             [--frames N] [--screen] [--skip] [--max-bitrate BPS]
//             <in.yuv> <out.h264>
//
// --screen codes as screen content; --skip lets the bitrate mode drop
// frames; --max-bitrate caps the layer (default: unspecified).
//
// It runs in a process of its own, never beside our encoder.
#include <wels/codec_api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Parsed arguments land in locals, which fill one parameter set for a single-layer encoder; the
// loop then reads, times, reports and writes one frame at a time. The exit code is 2 for bad
// usage, 1 for a failed open, setup, encode or write, and 0 otherwise.
int main(int argc, char** argv) {
  int width = 0, height = 0, bitrate = 0, qp = -1, intra = 0, slices = 1;
  int threads = 1, refs = 1, frames = -1, max_bitrate = 0;
  float fps = 30;
  bool cabac = false, screen = false, skip = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value, so the loop doesn't take it for an option or a file name.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--size") {
      // A malformed size needs no error path here: zero width fails the check after the loop.
      if (std::sscanf(next(), "%dx%d", &width, &height) != 2)
        width = 0;
    } else if (a == "--fps") {
      fps = std::strtof(next(), nullptr);
    } else if (a == "--bitrate") {
      bitrate = std::atoi(next());
    } else if (a == "--qp") {
      qp = std::atoi(next());
    } else if (a == "--cabac") {
      cabac = true;
    } else if (a == "--intra-period") {
      intra = std::atoi(next());
    } else if (a == "--slices") {
      slices = std::atoi(next());
    } else if (a == "--threads") {
      threads = std::atoi(next());
    } else if (a == "--ref") {
      refs = std::atoi(next());
    } else if (a == "--frames") {
      frames = std::atoi(next());
    } else if (a == "--screen") {
      screen = true;
    } else if (a == "--skip") {
      skip = true;
    } else if (a == "--max-bitrate") {
      max_bitrate = std::atoi(next());
    } else {
      // Anything unrecognised counts as a file name, so a mistyped option makes more than two and
      // ends in the usage text.
      files.push_back(a);
    }
  }
  // One of bitrate and QP must be given. QP 0 is a valid choice, as -1 stands for unset.
  if (width <= 0 || height <= 0 || files.size() != 2 ||
      (bitrate <= 0 && qp < 0)) {
    std::fprintf(stderr,
                 "usage: %s --size WxH [--fps F] [--bitrate BPS | --qp Q] "
                 "[--cabac] [--intra-period N] [--slices N] [--threads N] "
                 "[--ref N] [--frames N] [--screen] [--skip] "
                 "[--max-bitrate BPS] <in.yuv> <out.h264>\n",
                 argv[0]);
    return 2;
  }
  FILE* in = std::fopen(files[0].c_str(), "rb");
  FILE* out = std::fopen(files[1].c_str(), "wb");
  if (!in || !out) {
    std::fprintf(stderr, "oh264_enc: cannot open the files\n");
    return 1;
  }
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc)
    return 1;
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = screen ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.fMaxFrameRate = fps;
  // QP wins when both are given: rate control goes off and the bitrate merely fills the target
  // fields.
  p.iRCMode = qp >= 0 ? RC_OFF_MODE : RC_BITRATE_MODE;
  p.iTargetBitrate = bitrate > 0 ? bitrate : 1000000;
  p.uiIntraPeriod = static_cast<unsigned>(intra);
  p.iNumRefFrame = refs;
  p.iEntropyCodingModeFlag = cabac ? 1 : 0;
  p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
  p.bEnableFrameSkip = skip;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = width;
  l.iVideoHeight = height;
  l.fFrameRate = fps;
  l.iSpatialBitrate = p.iTargetBitrate;
  l.iMaxSpatialBitrate = max_bitrate > 0 ? max_bitrate : UNSPECIFIED_BIT_RATE;
  // The overall cap changes only on request; otherwise it keeps the library's default.
  if (max_bitrate > 0)
    p.iMaxBitrate = max_bitrate;
  // Baseline profile has no CABAC, so that entropy coder needs Main.
  l.uiProfileIdc = cabac ? PRO_MAIN : PRO_BASELINE;
  if (qp >= 0)
    l.iDLayerQp = qp;
  if (slices > 1) {
    l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    l.sSliceArgument.uiSliceNum = static_cast<unsigned>(slices);
  }
  if (enc->InitializeExt(&p) != 0) {
    std::fprintf(stderr, "oh264_enc: initialisation failed\n");
    return 1;
  }
  int format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

  // Full-size luma plus two quarter-size chroma planes: 1280x720 takes 1382400 bytes.
  const size_t frame_size = static_cast<size_t>(width) * height * 3 / 2;
  std::vector<unsigned char> yuv(frame_size);
  int rc = 0;
  for (int n = 0; frames < 0 || n < frames; ++n) {
    // A short read ends the loop without an error, so a partial last frame is dropped.
    if (std::fread(yuv.data(), 1, frame_size, in) != frame_size)
      break;
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = width;
    pic.iPicHeight = height;
    pic.iStride[0] = width;
    pic.iStride[1] = pic.iStride[2] = width / 2;
    // The planes point into the one buffer that each pass refills. At 1280x720, U starts at byte
    // 921600 and V at 1152000.
    pic.pData[0] = yuv.data();
    pic.pData[1] = yuv.data() + width * height;
    pic.pData[2] = pic.pData[1] + (width / 2) * (height / 2);
    // Milliseconds, cut to whole ones: at 30 fps frame 1 gets 33 and frame 3 gets 100.
    pic.uiTimeStamp = static_cast<long long>(n * 1000 / fps);
    SFrameBSInfo info{};
    const auto t0 = std::chrono::steady_clock::now();
    const int r = enc->EncodeFrame(&pic, &info);
    const auto t1 = std::chrono::steady_clock::now();
    if (r != cmResultSuccess) {
      std::fprintf(stderr, "oh264_enc: frame %d: result %d\n", n, r);
      rc = 1;
      // Leaves the loop instead of returning, so the encoder and files are still released below.
      break;
    }
    const long long us = static_cast<long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
    if (info.eFrameType == videoFrameTypeSkip) {
      std::printf("skipped %d %lld\n", n, us);
      // Nothing is written, yet n still advances, so printed numbers keep matching input frames.
      continue;
    }
    std::printf("frame %d %lld\n", n, us);
    for (int i = 0; i < info.iLayerNum; ++i) {
      const SLayerBSInfo& layer = info.sLayerInfo[i];
      size_t bytes = 0;
      // The layer's NAL units lie back to back in its buffer, so their summed lengths give the
      // bytes to write: 20, 8 and 4000 make 4028.
      for (int k = 0; k < layer.iNalCount; ++k)
        bytes += layer.pNalLengthInByte[k];
      // A short write marks the run as failed, but coding and timing go on.
      if (std::fwrite(layer.pBsBuf, 1, bytes, out) != bytes)
        rc = 1;
    }
  }
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
  std::fclose(in);
  // Closing flushes buffered output, so a full disk may show up only here.
  if (std::fclose(out) != 0)
    rc = 1;
  return rc;
}
