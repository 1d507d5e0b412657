#include "platform/codec/aac_enc.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {

constexpr unsigned kObjectTypeLc = 2;
// The quality the engine codes at while this layer holds the rate (the
// engine's scale, 1.0 = FF_QP2LAMBDA): it sets how the search trades bits
// between bands; the rate itself is held by RateHold.
constexpr int kQuality = FF_QP2LAMBDA;
constexpr int kAdtsHeaderBytes = 7;
// Largest raw access unit per channel: the decoder input buffer of 6144 bits.
constexpr int kMaxAuBytesPerChannel = 6144 / 8;

constexpr int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

int SampleRateIndex(unsigned rate) {
  for (int i = 0; i < static_cast<int>(std::size(kSampleRates)); ++i) {
    if (kSampleRates[i] == static_cast<int>(rate))
      return i;
  }
  return -1;
}

// Channel modes 1..6 as layouts whose native order is the WAV order the
// callers interleave in, and which map to the standard channel
// configurations 1..6 (no program config element).
bool LayoutForMode(unsigned mode, AVChannelLayout* layout) {
  static constexpr uint64_t kMasks[] = {
      AV_CH_LAYOUT_MONO,         AV_CH_LAYOUT_STEREO,
      AV_CH_LAYOUT_SURROUND,     AV_CH_LAYOUT_4POINT0,
      AV_CH_LAYOUT_5POINT0_BACK, AV_CH_LAYOUT_5POINT1_BACK};
  if (mode < 1 || mode > std::size(kMasks))
    return false;
  return av_channel_layout_from_mask(layout, kMasks[mode - 1]) == 0;
}

// The buffer of `desc` with identifier `id`, or -1.
int FindBuffer(const AacEncBufferDesc* desc, int id) {
  if (!desc || !desc->buffers || !desc->identifiers || !desc->sizes)
    return -1;
  for (int i = 0; i < desc->count; ++i) {
    if (desc->identifiers[i] == id && desc->buffers[i])
      return i;
  }
  return -1;
}

// The band the engine would code at `bitrate` per channel when it holds
// the rate itself: coding by quality it would code up to half the sample
// rate, spending the rate on sound above what speech and most music carry.
int CutoffHz(unsigned bitrate_per_channel, unsigned sample_rate) {
  const long b = bitrate_per_channel;
  const long by_rate = std::min({std::max(b / 5, b * 15 / 32 - 5500),
                                 3000 + b / 4, 12000 + b / 16, 22000L});
  return static_cast<int>(std::min<long>(by_rate, sample_rate / 2));
}

// Holds the bit rate asked of the engine's fast quantiser search. That
// search keeps decoded peaks where the input put them (the default search
// lifts loud, limited speech up to 1.4 times its peak, past full scale) and
// is less noisy at the same rate, but left to the engine's own rate control
// it spends by the signal: a third over the rate on loud speech, half over
// on speech with flattened tops. Coding by quality, the engine takes no
// rate control of its own and starts each frame's search from the rate set
// in its context; this moves that rate from the sizes of the frames coded
// so far.
class RateHold {
 public:
  void Reset(double bits_per_frame) {
    target_ = bits_per_frame;
    recent_ = bits_per_frame;
    debt_ = 0;
    log_scale_ = 0;
  }

  // Records a frame of `bits`; returns the factor on the rate asked that
  // the frames to come start from.
  double Update(double bits) {
    if (target_ <= 0)
      return 1;
    recent_ += (bits - recent_) / kRecentFrames;
    // Credit from quiet stretches is kept for a second at most, so that a
    // loud start after silence is not spent at twice the rate.
    debt_ = std::max(debt_ + bits - target_, -kPaybackFrames * target_);
    const double want =
        std::clamp(target_ - debt_ / kPaybackFrames, target_ / 2, target_ * 2);
    double step = kStep * std::log(want / std::max(recent_, 1.0));
    // Quiet sound needs few bits at any rate: raising it there would only
    // make the next loud frames overshoot.
    if (step > 0 && recent_ < target_ / 2)
      step = 0;
    log_scale_ = std::clamp(log_scale_ + step, kMinLogScale, kMaxLogScale);
    return std::exp(log_scale_);
  }

 private:
  static constexpr double kRecentFrames = 8;    // about 170 ms at 48 kHz
  static constexpr double kPaybackFrames = 47;  // about 1 s
  static constexpr double kStep = 0.1;
  static constexpr double kMinLogScale = -3.0;  // a twentieth
  static constexpr double kMaxLogScale = 1.0;   // 2.7 times

  double target_ = 0;
  double recent_ = 0;
  double debt_ = 0;
  double log_scale_ = 0;
};

}  // namespace

struct AacEncoderInstance {
  ~AacEncoderInstance() { CloseEngine(); }

  bool OpenEngine();
  void CloseEngine();
  // Hands the frame buffer (`filled` samples per channel) to the engine.
  bool SendFrame();
  // Moves the next access unit out of the engine unless one is waiting.
  // 0, AVERROR(EAGAIN), AVERROR_EOF or another error.
  int TakePacket();
  // Writes the waiting access unit into `out`; false when it does not fit.
  bool WritePacket(uint8_t* out, int capacity, int* written);

  unsigned max_channels = 0;
  unsigned aot = kObjectTypeLc;
  unsigned bitrate = 0;
  unsigned sample_rate = 0;
  unsigned channel_mode = 0;
  unsigned channel_order = 1;
  unsigned transmux = TT_MP4_RAW;
  // Parameters changed since the engine was opened.
  bool dirty = true;

  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  bool packet_ready = false;
  int filled = 0;  // samples per channel in `frame`
  int64_t next_pts = 0;
  bool flushing = false;
  bool ended = false;
  int sample_rate_index = 0;
  unsigned channels = 0;
  bool holds_rate = false;
  RateHold rate_hold;
  AacEncInfo info;
};

bool AacEncoderInstance::OpenEngine() {
  CloseEngine();
  sample_rate_index = SampleRateIndex(sample_rate);
  const unsigned mode = channel_mode ? channel_mode : max_channels;
  AVChannelLayout layout;
  if (sample_rate_index < 0 || !LayoutForMode(mode, &layout) ||
      mode > max_channels || (channel_order == 0 && mode > 2)) {
    return false;
  }
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec)
    return false;
  ctx = avcodec_alloc_context3(codec);
  frame = av_frame_alloc();
  packet = av_packet_alloc();
  if (!ctx || !frame || !packet)
    return false;
  ctx->sample_rate = static_cast<int>(sample_rate);
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  if (av_channel_layout_copy(&ctx->ch_layout, &layout) < 0)
    return false;
  ctx->bit_rate = bitrate;
  ctx->profile = FF_PROFILE_AAC_LOW;
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ctx->thread_count = 1;
  // The fast search by quality, the rate held by RateHold. Without a rate
  // asked the engine's own choice stands.
  AVDictionary* options = nullptr;
  holds_rate = bitrate > 0;
  if (holds_rate) {
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->global_quality = kQuality;
    ctx->cutoff = CutoffHz(bitrate / mode, sample_rate);
    av_dict_set(&options, "aac_coder", "fast", 0);
    // Without temporal noise shaping: with the fast search it turns the
    // short blocks of consonants and onsets into bursts of noise above
    // 12 kHz (up to 10 dB over the band's level on loud speech), where
    // speech has nothing. Limited speech keeps its peaks, rate and SNR;
    // speech clipped before the limiter decodes a little higher (1.43
    // against 1.38 times the ceiling at worst).
    av_dict_set(&options, "aac_tns", "0", 0);
  }
  const int opened = avcodec_open2(ctx, codec, &options);
  av_dict_free(&options);
  if (opened < 0 || ctx->frame_size <= 0 || ctx->extradata_size < 2)
    return false;
  rate_hold.Reset(holds_rate ? static_cast<double>(bitrate) * ctx->frame_size /
                                   sample_rate
                             : 0);
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = ctx->frame_size;
  frame->sample_rate = ctx->sample_rate;
  if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0 ||
      av_frame_get_buffer(frame, 0) < 0) {
    return false;
  }
  channels = mode;
  filled = 0;
  next_pts = 0;
  packet_ready = false;
  flushing = false;
  ended = false;

  info = AacEncInfo();
  info.max_out_buf_bytes = kMaxAuBytesPerChannel * channels + kAdtsHeaderBytes;
  info.input_channels = channels;
  info.frame_length = static_cast<unsigned>(ctx->frame_size);
  info.delay = static_cast<unsigned>(std::max(ctx->initial_padding, 0));
  // The engine's configuration ends with an explicit "no SBR" extension;
  // for a standard channel configuration the AudioSpecificConfig proper is
  // its first 16 bits (object type, rate index, channels, GA flags), which
  // is what an LC stream without SBR signals.
  const uint8_t* ex = ctx->extradata;
  const unsigned channel_config = (ex[1] >> 3) & 0x0F;
  const unsigned conf_size =
      channel_config != 0
          ? 2u
          : std::min<unsigned>(static_cast<unsigned>(ctx->extradata_size),
                               sizeof(info.conf_buf));
  memcpy(info.conf_buf, ex, conf_size);
  info.conf_size = conf_size;
  dirty = false;
  return true;
}

void AacEncoderInstance::CloseEngine() {
  avcodec_free_context(&ctx);
  av_frame_free(&frame);
  av_packet_free(&packet);
  packet_ready = false;
}

bool AacEncoderInstance::SendFrame() {
  frame->nb_samples = filled;
  frame->pts = next_pts;
  next_pts += filled;
  const int result = avcodec_send_frame(ctx, frame);
  frame->nb_samples = ctx->frame_size;
  filled = 0;
  return result >= 0;
}

int AacEncoderInstance::TakePacket() {
  if (packet_ready)
    return 0;
  const int result = avcodec_receive_packet(ctx, packet);
  packet_ready = result == 0;
  if (packet_ready && holds_rate) {
    const double scale = rate_hold.Update(packet->size * 8.0);
    ctx->bit_rate = std::max<int64_t>(1, std::llround(bitrate * scale));
  }
  return result;
}

bool AacEncoderInstance::WritePacket(uint8_t* out, int capacity, int* written) {
  const bool adts = transmux == TT_MP4_ADTS;
  const int total = packet->size + (adts ? kAdtsHeaderBytes : 0);
  if (!out || capacity < total || (adts && total >= (1 << 13)))
    return false;
  uint8_t* p = out;
  if (adts) {
    // Sync word, MPEG-4, layer 0, no CRC; profile = object type − 1; the
    // frame length counts the header; buffer fullness 0x7FF (variable rate);
    // one raw data block.
    const unsigned profile = aot - 1;
    const unsigned ch = channels;
    const unsigned len = static_cast<unsigned>(total);
    p[0] = 0xFF;
    p[1] = 0xF1;
    p[2] = static_cast<uint8_t>((profile << 6) | (sample_rate_index << 2) |
                                ((ch >> 2) & 0x1));
    p[3] = static_cast<uint8_t>(((ch & 0x3) << 6) | ((len >> 11) & 0x3));
    p[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
    p[5] = static_cast<uint8_t>(((len & 0x7) << 5) | 0x1F);
    p[6] = 0xFC;
    p += kAdtsHeaderBytes;
  }
  memcpy(p, packet->data, static_cast<size_t>(packet->size));
  av_packet_unref(packet);
  packet_ready = false;
  *written = total;
  return true;
}

namespace {

std::atomic<AacEncLogSink> g_log_sink{nullptr};

// The engine may write a line in pieces: they gather here per thread until
// the line break.
void ForwardEngineLog(void* avcl, int level, const char* format, va_list args) {
  const AacEncLogSink sink = g_log_sink.load(std::memory_order_acquire);
  if (!sink) {
    av_log_default_callback(avcl, level, format, args);
    return;
  }
  if (level > AV_LOG_DEBUG)
    return;  // tracing, too much for any log
  thread_local std::string pending;
  thread_local int print_prefix = 1;
  char piece[1024];
  av_log_format_line2(avcl, level, format, args, piece, sizeof(piece),
                      &print_prefix);
  pending += piece;
  if (pending.empty() || pending.back() != '\n')
    return;
  pending.pop_back();
  sink(level, pending.c_str());
  pending.clear();
}

}  // namespace

void aacEncSetLogSink(AacEncLogSink sink) {
  g_log_sink.store(sink, std::memory_order_release);
  av_log_set_callback(sink ? &ForwardEngineLog : &av_log_default_callback);
}

AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* handle,
                        unsigned modules,
                        unsigned max_channels) {
  if (!handle)
    return AACENC_INVALID_HANDLE;
  *handle = nullptr;
  if (max_channels < 1 || max_channels > 8)
    return AACENC_INVALID_CONFIG;
  auto* instance = new (std::nothrow) AacEncoderInstance();
  if (!instance)
    return AACENC_MEMORY_ERROR;
  instance->max_channels = max_channels;
  *handle = instance;
  return AACENC_OK;
}

AACENC_ERROR aacEncClose(HANDLE_AACENCODER* handle) {
  if (!handle)
    return AACENC_INVALID_HANDLE;
  delete *handle;
  *handle = nullptr;
  return AACENC_OK;
}

AACENC_ERROR aacEncoder_SetParam(HANDLE_AACENCODER handle,
                                 AACENC_PARAM param,
                                 unsigned value) {
  if (!handle)
    return AACENC_INVALID_HANDLE;
  switch (param) {
    case AACENC_AOT:
      // Only AAC-LC: the engine has no SBR, PS or low-delay tools, and an
      // LC stream under an HE or ELD configuration would mislead decoders.
      if (value != kObjectTypeLc)
        return AACENC_UNSUPPORTED_PARAMETER;
      handle->aot = value;
      break;
    case AACENC_BITRATE:
      handle->bitrate = value;
      break;
    case AACENC_SAMPLERATE:
      if (SampleRateIndex(value) < 0)
        return AACENC_UNSUPPORTED_PARAMETER;
      handle->sample_rate = value;
      break;
    case AACENC_SBR_MODE:
      if (value > 1)
        return AACENC_UNSUPPORTED_PARAMETER;
      break;
    case AACENC_CHANNELMODE:
      if (value < 1 || value > 6 || value > handle->max_channels)
        return AACENC_INVALID_CONFIG;
      handle->channel_mode = value;
      break;
    case AACENC_CHANNELORDER:
      if (value > 1)
        return AACENC_UNSUPPORTED_PARAMETER;
      handle->channel_order = value;
      break;
    case AACENC_TRANSMUX:
      if (value != TT_MP4_RAW && value != TT_MP4_ADTS)
        return AACENC_UNSUPPORTED_PARAMETER;
      handle->transmux = value;
      break;
    case AACENC_SIGNALING_MODE:
      if (value > 2)
        return AACENC_UNSUPPORTED_PARAMETER;
      break;
    case AACENC_AFTERBURNER:
      if (value > 1)
        return AACENC_UNSUPPORTED_PARAMETER;
      break;
    default:
      return AACENC_UNSUPPORTED_PARAMETER;
  }
  handle->dirty = true;
  return AACENC_OK;
}

AACENC_ERROR aacEncEncode(HANDLE_AACENCODER handle,
                          const AacEncBufferDesc* in_desc,
                          const AacEncBufferDesc* out_desc,
                          const AacEncInArgs* in_args,
                          AacEncOutArgs* out_args) {
  if (!handle)
    return AACENC_INVALID_HANDLE;
  if (handle->dirty && !handle->OpenEngine()) {
    handle->CloseEngine();
    handle->dirty = true;
    return AACENC_INIT_ERROR;
  }
  if (!in_desc && !out_desc && !in_args && !out_args)
    return AACENC_OK;
  if (!in_args || !out_args)
    return AACENC_ENCODE_ERROR;
  *out_args = AacEncOutArgs();
  AacEncoderInstance& h = *handle;
  const bool end_of_stream = in_args->num_in_samples == -1;

  if (end_of_stream) {
    if (h.ended)
      return AACENC_ENCODE_EOF;
    if (!h.flushing) {
      if (h.filled > 0 && !h.SendFrame())
        return AACENC_ENCODE_ERROR;
      if (avcodec_send_frame(h.ctx, nullptr) < 0)
        return AACENC_ENCODE_ERROR;
      h.flushing = true;
    }
  } else if (in_args->num_in_samples > 0) {
    const int index = FindBuffer(in_desc, IN_AUDIO_DATA);
    if (index < 0 || !in_desc->element_sizes ||
        in_desc->element_sizes[index] != 2 ||
        in_desc->sizes[index] < in_args->num_in_samples * 2) {
      return AACENC_ENCODE_ERROR;
    }
    if (h.flushing || h.ended) {
      // Input after the end of a stream starts a new one.
      if (!h.OpenEngine()) {
        h.CloseEngine();
        h.dirty = true;
        return AACENC_INIT_ERROR;
      }
    }
    const int ch = static_cast<int>(h.channels);
    const int frame_size = h.ctx->frame_size;
    const int offered = in_args->num_in_samples / ch;
    const int take = std::min(offered, frame_size - h.filled);
    if (take > 0) {
      if (h.filled == 0 && av_frame_make_writable(h.frame) < 0)
        return AACENC_ENCODE_ERROR;
      const auto* pcm = static_cast<const int16_t*>(in_desc->buffers[index]);
      for (int c = 0; c < ch; ++c) {
        float* plane = reinterpret_cast<float*>(h.frame->data[c]) + h.filled;
        for (int i = 0; i < take; ++i)
          plane[i] = pcm[i * ch + c] * (1.0f / 32768.0f);
      }
      h.filled += take;
      out_args->num_in_samples = take * ch;
    }
    if (h.filled == frame_size && !h.SendFrame())
      return AACENC_ENCODE_ERROR;
  }

  // At most one access unit per call.
  const int result = h.TakePacket();
  if (result == AVERROR_EOF) {
    h.ended = true;
    h.flushing = false;
    return AACENC_ENCODE_EOF;
  }
  if (result == AVERROR(EAGAIN))
    return AACENC_OK;
  if (result < 0)
    return AACENC_ENCODE_ERROR;
  const int out_index = FindBuffer(out_desc, OUT_BITSTREAM_DATA);
  if (out_index < 0)
    return AACENC_ENCODE_ERROR;  // the unit waits for the next call
  if (!h.WritePacket(static_cast<uint8_t*>(out_desc->buffers[out_index]),
                     out_desc->sizes[out_index], &out_args->num_out_bytes)) {
    return AACENC_ENCODE_ERROR;
  }
  return AACENC_OK;
}

AACENC_ERROR aacEncInfo(HANDLE_AACENCODER handle, AacEncInfo* info) {
  if (!handle || !info)
    return AACENC_INVALID_HANDLE;
  if (handle->dirty || !handle->ctx)
    return AACENC_INIT_ERROR;
  *info = handle->info;
  return AACENC_OK;
}
