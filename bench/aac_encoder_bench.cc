// AAC-LC encoding speed through the AAC encoder class (accumulation,
// frame-boundary feeding, the library adapter) beside libavcodec's encoder
// called directly on the same 10 s of 48 kHz PCM in 10 ms frames. The
// counter "rtf" is seconds of media encoded per second.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "encoders/fdkaac_audio_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 10;
// This is 480 samples per channel, so the 10 s of input make 1000 frames.
constexpr int kFrameSamples = kRate / 100;

// Writes a 1 kHz tone, 48 samples to the period, with the same value in each channel of the
// interleaved output, so both encoders get identical input.
std::vector<int16_t> Sine(int channels) {
  // Starting with size_t{kRate} makes the whole product size_t arithmetic, not int.
  std::vector<int16_t> pcm(size_t{kRate} * kSeconds * channels);
  for (size_t n = 0; n < pcm.size() / channels; ++n) {
    const auto v = static_cast<int16_t>(
        std::lround(12000 * std::sin(2 * M_PI * 1000.0 * n / kRate)));
    for (int c = 0; c < channels; ++c)
      pcm[n * channels + c] = v;
  }
  return pcm;
}

// Shared by both benchmarks so that they encode at the same rate, 64 kbit/s per channel.
int Bitrate(int channels) {
  return channels == 1 ? 64000 : 128000;
}

class ByteCounter : public avbase::AudioEncoderHandler {
 public:
  int OnEncodedFrame(std::shared_ptr<avbase::EncodedAudioFrame> f) override {
    bytes += f->size;
    return 0;
  }
  int OnEncoderState(int) override { return 0; }
  int64_t bytes = 0;
};

void BM_AacEncode_Ours(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const std::vector<int16_t> pcm = Sine(channels);
  const uint32_t frame_bytes = kFrameSamples * channels * 2;
  // Frames are built once, before the timed loop, so allocating and copying them is not measured;
  // each iteration passes the same shared frames again.
  std::vector<std::shared_ptr<avbase::AudioFrame>> frames;
  for (size_t off = 0; off < pcm.size(); off += kFrameSamples * channels) {
    // Timestamps rise by 10000 per 10 ms frame, so they are in microseconds: frame 3 gets 30000.
    const int64_t t = static_cast<int64_t>(frames.size()) * 10000;
    auto f = avbase::AudioFrame::Create(frame_bytes, 1, channels, kRate,
                                        kFrameSamples, -1, t, t, t);
    memcpy(f->data(), pcm.data() + off, frame_bytes);
    frames.push_back(std::move(f));
  }
  ByteCounter counter;
  for (auto _ : state) {
    // A new encoder for each iteration puts set-up and teardown inside the measured time, as the
    // libavcodec run does with its context.
    avbase::AudioEncoderFdkAAC encoder;
    encoder.RegisterHandler(&counter);
    avbase::AudioEncoderConfig config;
    config.codec = avbase::kAudioCodecAac;
    config.sample_rate = kRate;
    config.channels = channels;
    config.bitrate = Bitrate(channels);
    if (encoder.Init(config) != 0) {
      state.SkipWithError("init failed");
      break;
    }
    for (const auto& f : frames)
      encoder.Encode(f);
    // The input is 468.75 AAC frames of 1024 samples, so it ends partway through a frame when
    // Flush is called.
    encoder.Flush();
    encoder.Close();
  }
  // kIsRate divides the total by the elapsed time: 50 iterations in 2 s give 500 / 2 = 250 times
  // real time.
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(),
                         benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(counter.bytes);
}

void BM_AacEncode_Libavcodec(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const std::vector<int16_t> pcm = Sine(channels);
  int64_t bytes = 0;
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = kRate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->bit_rate = Bitrate(channels);
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // A single thread keeps the comparison to one core's work.
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
      state.SkipWithError("open failed");
      // The break skips the cleanup at the end of the loop body, so the context has to be freed
      // here.
      avcodec_free_context(&ctx);
      break;
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_SAMPLE_FMT_FLTP;
    // frame_size is set by avcodec_open2, so the frame can be sized only after the open succeeds.
    frame->nb_samples = ctx->frame_size;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    const size_t total = pcm.size() / channels;
    for (size_t n = 0; n < total; n += ctx->frame_size) {
      // The last frame can be short: with a frame_size of 1024, 480000 samples leave 768 after 468
      // full frames.
      const int count =
          static_cast<int>(std::min<size_t>(ctx->frame_size, total - n));
      // The encoder may still hold a reference to the buffer sent last time; this call gives the
      // frame its own copy in that case, before the samples are overwritten.
      av_frame_make_writable(frame);
      frame->nb_samples = count;
      for (int c = 0; c < channels; ++c) {
        auto* plane = reinterpret_cast<float*>(frame->data[c]);
        // Splits the interleaved samples into one float plane per channel and scales them to [-1,
        // 1), so 12000 becomes about 0.366. This conversion is part of the measured time.
        for (int i = 0; i < count; ++i)
          plane[i] = pcm[(n + i) * channels + c] * (1.0f / 32768.0f);
      }
      avcodec_send_frame(ctx, frame);
      while (avcodec_receive_packet(ctx, packet) == 0) {
        bytes += packet->size;
        av_packet_unref(packet);
      }
    }
    // A null frame starts draining, after which the encoder hands out the packets it was still
    // holding back.
    avcodec_send_frame(ctx, nullptr);
    while (avcodec_receive_packet(ctx, packet) == 0) {
      bytes += packet->size;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(),
                         benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(bytes);
}

BENCHMARK(BM_AacEncode_Ours)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AacEncode_Libavcodec)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
