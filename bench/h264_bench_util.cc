/*
 * Makes a clip, encodes it and scores the result, so that two encoders can be compared on the same
 * pictures. A clip from MakePanClip goes to EncodeOurs or EncodeX264, with parameters from
 * OurParams, X264Params or X264CqpParams; each returns one Annex B stream, the time spent in its
 * encode calls and the coded flags. Measure takes the stream back through DecodeLumas and can use
 * the flags to pair inputs with decoded pictures. Nothing is kept between calls: encoder, decoder
 * and buffers live within one function call.
 */
#include "bench/h264_bench_util.h"

#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>

#include "bench/sw_clip.h"
#include "codec/h264/encoder/encoder_params.h"

namespace bench_h264 {

namespace {

// CPU time of the whole process, so encoder threads add up: two threads busy for 1 s count as 2 s.
double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

}  // namespace

Clip MakePanClip(int w, int h, int frames, uint32_t seed) {
  Clip clip(static_cast<size_t>(frames));
  std::mt19937 rng(seed);
  for (int f = 0; f < frames; ++f) {
    std::vector<uint8_t>& y = clip[f];
    y.resize(static_cast<size_t>(w) * h * 3 / 2);
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        // The pattern at column c + 3, row r + 1 of one picture appears at c, r in the next, a
        // steady motion for the encoder to find. The noise does not follow it, since the generator
        // runs on across pictures, and so leaves a residual.
        const int x = c + 3 * f, z = r + f;
        // The sum stays within 42 (110 - 50 - 15 - 3) and 208 (110 + 50 + 30 + 15 + 3), so the
        // clamp below matters only if the amplitudes are raised.
        const double v = 110 + 50 * std::sin(x * 0.03) * std::cos(z * 0.02) +
                         ((x / 64 + z / 48) & 1) * 30 +
                         (r > h / 2 ? 0 : 15 * std::sin(x * 0.4)) +
                         static_cast<int>(rng() % 7) - 3;
        y[static_cast<size_t>(r) * w + c] =
            static_cast<uint8_t>(std::min(255.0, std::max(0.0, v)));
      }
    }
    for (size_t i = static_cast<size_t>(w) * h; i < y.size(); ++i)
      y[i] = static_cast<uint8_t>(110 + (i / 640 + f) % 40);
  }
  return clip;
}

WelsEnc::SEncParamExt OurParams(int w, int h, int fps) {
  using namespace WelsEnc;
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iRCMode = RC_OFF_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.uiIntraPeriod = 0;
  p.iMultipleThreadIdc = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = w;
  l.iVideoHeight = h;
  l.fFrameRate = static_cast<float>(fps);
  return p;
}

Encoded EncodeOurs(
    const WelsEnc::SEncParamExt& params,
    const Clip& clip,
    int preset,
    const std::function<void(const WelsEnc::SFrameBSInfo&)>& on_picture) {
  using namespace WelsEnc;
  Encoded out;
  CWelsH264SVCEncoder enc;
  int quiet = WELS_LOG_QUIET;
  enc.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p = params;
  if (enc.InitializeExt(&p) != 0 ||
      (preset >= 0 && enc.SetOption(ENCODER_OPTION_PRESET, &preset) != 0)) {
    out.error = "init failed";
    return out;
  }
  const int w = params.iPicWidth, h = params.iPicHeight;
  const int fps = static_cast<int>(params.fMaxFrameRate);
  for (size_t f = 0; f < clip.size(); ++f) {
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = w;
    src.iPicHeight = h;
    src.iStride[0] = w;
    src.iStride[1] = src.iStride[2] = w / 2;
    src.pData[0] = const_cast<uint8_t*>(clip[f].data());
    src.pData[1] = src.pData[0] + w * h;
    src.pData[2] = src.pData[1] + w * h / 4;
    // Multiplied before dividing, so rounding does not build up: at 30 fps the stamps are 0, 33,
    // 66, 100 ms. fps was cut to a whole number above and must be at least 1.
    src.uiTimeStamp = static_cast<int64_t>(f) * 1000 / fps;
    SFrameBSInfo info{};
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = enc.EncodeFrame(&src, &info);
    out.seconds += Since(t0);
    out.cpu_seconds += CpuSeconds() - cpu0;
    if (rc != 0) {
      out.error = "encode failed";
      return out;
    }
    out.coded.push_back(info.eFrameType != videoFrameTypeSkip);
    // A layer's NAL units lie back to back in pBsBuf, so the sum of their lengths is the byte
    // count to append. A picture without layers adds nothing.
    for (int i = 0; i < info.iLayerNum; ++i) {
      int size = 0;
      for (int n = 0; n < info.sLayerInfo[i].iNalCount; ++n)
        size += info.sLayerInfo[i].pNalLengthInByte[n];
      out.stream.append(
          reinterpret_cast<const char*>(info.sLayerInfo[i].pBsBuf), size);
    }
    if (on_picture)
      on_picture(info);
  }
  return out;
}

x264_param_t X264Params(int w, int h, int fps) {
  x264_param_t p;
  x264_param_default_preset(&p, "veryfast", "zerolatency");
  p.i_width = w;
  p.i_height = h;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.i_threads = 1;
  p.i_bframe = 0;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  return p;
}

x264_param_t X264CqpParams(int w, int h, int fps, int qp) {
  x264_param_t p = X264Params(w, h, fps);
  p.i_frame_reference = 1;
  p.b_cabac = 1;
  p.i_scenecut_threshold = 0;
  p.rc.i_rc_method = X264_RC_CQP;
  p.rc.i_qp_constant = qp;
  return p;
}

Encoded EncodeX264(x264_param_t* params, const Clip& clip) {
  Encoded out;
  x264_t* enc = x264_encoder_open(params);
  if (!enc) {
    out.error = "x264_encoder_open failed";
    return out;
  }
  const int w = params->i_width, h = params->i_height;
  x264_picture_t in, pic_out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const auto code = [&](x264_picture_t* pic) {
    const auto t0 = std::chrono::steady_clock::now();
    const int size = x264_encoder_encode(enc, &nals, &count, pic, &pic_out);
    out.seconds += Since(t0);
    // x264 lays out the payloads of one call in sequence and returns their total size, so one
    // append from nals[0] takes them all. At size 0 no picture came out and nals must not be read.
    if (size > 0) {
      out.stream.append(reinterpret_cast<const char*>(nals[0].p_payload),
                        static_cast<size_t>(size));
      out.coded.push_back(true);
    }
  };
  for (size_t f = 0; f < clip.size(); ++f) {
    in.img.plane[0] = const_cast<uint8_t*>(clip[f].data());
    in.img.plane[1] = in.img.plane[0] + w * h;
    in.img.plane[2] = in.img.plane[1] + w * h / 4;
    in.img.i_stride[0] = w;
    in.img.i_stride[1] = in.img.i_stride[2] = w / 2;
    in.i_pts = static_cast<int64_t>(f);
    code(&in);
  }
  while (x264_encoder_delayed_frames(enc) > 0)
    code(nullptr);
  x264_encoder_close(enc);
  return out;
}

Clip DecodeLumas(const std::string& stream, int w, int h) {
  Clip lumas;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const auto take = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (frame->width != w || frame->height != h)
        continue;
      std::vector<uint8_t> y(static_cast<size_t>(w) * h);
      for (int r = 0; r < h; ++r)
        std::memcpy(&y[static_cast<size_t>(r) * w],
                    frame->data[0] + r * frame->linesize[0], w);
      lumas.push_back(std::move(y));
    }
  };
  if (ctx && parser && pkt && frame &&
      avcodec_open2(ctx, codec, nullptr) >= 0) {
    // libavcodec may read past the end of its input, so zero padding follows the stream; left
    // counts the stream alone.
    std::vector<uint8_t> data(stream.begin(), stream.end());
    data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t* at = data.data();
    int left = static_cast<int>(stream.size());
    // The parser holds the last picture until it is called with nothing.
    for (bool flushing = false;;) {
      uint8_t* out = nullptr;
      int out_size = 0;
      const int used = av_parser_parse2(
          parser, ctx, &out, &out_size, flushing ? nullptr : at,
          flushing ? 0 : left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (used < 0)
        break;
      at += used;
      left -= used;
      if (out_size > 0) {
        pkt->data = out;
        pkt->size = out_size;
        if (avcodec_send_packet(ctx, pkt) == 0)
          take();
      }
      if (flushing && out_size == 0)
        break;
      // Once the input is used up the calls pass null: the first brings out the held picture, and
      // the empty result of the next ends the loop.
      flushing = left <= 0;
    }
    // A null packet starts draining, which releases the pictures the decoder still holds for
    // reordering.
    avcodec_send_packet(ctx, nullptr);
    take();
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return lumas;
}

Quality Measure(const std::string& stream,
                const Clip& clip,
                int w,
                int h,
                const std::vector<bool>* coded) {
  Quality q;
  const Clip lumas = DecodeLumas(stream, w, h);
  q.decoded = static_cast<int>(lumas.size());
  const size_t n = static_cast<size_t>(w) * h;
  double sse = 0, ssim = 0;
  int64_t windows = 0;
  int shown = -1;
  for (size_t f = 0; f < clip.size(); ++f) {
    // shown is the index of the picture on display: with coded = {true, false, true} it goes 0, 0,
    // 1, so the second input is compared with the first decoded picture.
    if (!coded || (f < coded->size() && (*coded)[f]))
      ++shown;
    // Reached when the first input was skipped or the stream decoded to too few pictures; ok stays
    // false, and psnr and ssim stay 0.
    if (shown < 0 || shown >= q.decoded)
      return q;
    const uint8_t* a = clip[f].data();
    const uint8_t* b = lumas[shown].data();
    sse += bench_sw_clip::SquaredError(a, b, n);
    ssim += bench_sw_clip::Ssim8x8(a, b, w, h, 0, &windows);
  }
  // Errors are pooled over the clip before the logarithm: two pictures with mean errors of 4 and
  // 16 give 10 and so 38.13 dB, not the 39.10 dB average of their own figures.
  const double mse = sse / (static_cast<double>(n) * clip.size());
  q.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  q.ssim = windows ? ssim / windows : 0;
  q.ok = true;
  return q;
}

}  // namespace bench_h264
