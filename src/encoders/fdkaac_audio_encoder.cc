/*
 * Turns 16-bit PCM frames into AAC access units and hands them to one registered handler. The
 * handler must be set before Init, and Init must succeed before Encode or Flush does any work.
 * Encode offers the codec config first, checks the frame, fixes the base time stamp, then feeds
 * the samples either directly or through an accumulation frame that is emptied once it holds a
 * whole AAC frame. EncodeSamples and Flush both let the library write into output_ and call
 * Deliver, which derives time stamps from the count of samples already delivered.
 */
#include "encoders/fdkaac_audio_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/duv_log.h"

namespace avbase {

namespace {

constexpr char kTag[] = "a_encode";
constexpr int kBytesPerSample = 2;
// Init turns on the SBR parameter only for this object type, and only when the config asks for it.
constexpr int kEldObjectType = 39;

// The AAC engine's own messages join the SDK log at the matching severity,
// so its level and sinks decide whether they are seen.
void EngineLogToSdkLog(int level, const char* line) {
  // Lower engine levels are more severe, so the tests run from the most severe down. A level above
  // AACENC_LOG_VERBOSE matches none of them and stays at kVerbose.
  avbase::LogLevel severity = avbase::LogLevel::kVerbose;
  if (level <= AACENC_LOG_ERROR)
    severity = avbase::LogLevel::kError;
  else if (level <= AACENC_LOG_WARNING)
    severity = avbase::LogLevel::kWarning;
  else if (level <= AACENC_LOG_INFO)
    severity = avbase::LogLevel::kInfo;
  else if (level <= AACENC_LOG_VERBOSE)
    severity = avbase::LogLevel::kDebug;
  // The line goes in as an argument, not as the format, so a percent sign in an engine message is
  // printed as it is.
  DUV_LOG(severity, "libavcodec", "%s", line);
}

}  // namespace

AudioEncoderFdkAAC::AudioEncoderFdkAAC() = default;

AudioEncoderFdkAAC::~AudioEncoderFdkAAC() {
  Close();
}

// Keeps a plain pointer without owning it. The handler must stay alive for as long as Encode or
// Flush may be called.
int AudioEncoderFdkAAC::RegisterHandler(AudioEncoderHandler* handler) {
  handler_ = handler;
  return 0;
}

int AudioEncoderFdkAAC::Init(const AudioEncoderConfig& config) {
  // Encode and Deliver call the handler without a null check, so an encoder without one is refused
  // here.
  if (!handler_) {
    DUV_LOGE(kTag, "encoder widthout work");
    return kAudioEncoderErrNoHandler;
  }
  // A second Init must not leak the first handle.
  Close();
  // A function-local static runs its initialiser once per process, so many encoders share one sink
  // registration. It comes before aacEncOpen so that messages from opening are routed too.
  static const bool routed = [] {
    aacEncSetLogSink(&EngineLogToSdkLog);
    return true;
  }();
  (void)routed;
  if (aacEncOpen(&handle_, 0, static_cast<unsigned>(config.channels)) !=
      AACENC_OK) {
    DUV_LOGE(kTag,
             "fdk enc_init initial failed, maybe configuration is not proper!");
    return kAudioEncoderErrOpen;
  }
  // From here on a refused parameter returns with the handle still open. Close, the next Init or
  // the destructor releases it.
  if (aacEncoder_SetParam(handle_, AACENC_BITRATE,
                          static_cast<unsigned>(config.bitrate)) != AACENC_OK) {
    DUV_LOGE(kTag, "Unable to set the AACENC_BITRATE mode");
    return 1;
  }
  if (aacEncoder_SetParam(handle_, AACENC_SAMPLERATE,
                          static_cast<unsigned>(config.sample_rate)) !=
      AACENC_OK) {
    DUV_LOGE(kTag, "Unable to set the AACENC_SAMPLERATE mode");
    return 1;
  }
  if (aacEncoder_SetParam(handle_, AACENC_AOT,
                          static_cast<unsigned>(config.aot)) != AACENC_OK) {
    DUV_LOGE(kTag, "Unable to set the AACENC_AOT mode");
    return 1;
  }
  if (config.aot == kEldObjectType && config.eld_sbr &&
      aacEncoder_SetParam(handle_, AACENC_SBR_MODE, 1) != AACENC_OK) {
    DUV_LOGE(kTag, "Unable to set SBR mode for ELD");
    return 1;
  }
  // An unknown transport leaves -1 here, which the library then refuses as a TRANSMUX value. Such
  // an Init logs two lines, the unknown type and the refused parameter, and returns 1.
  int transmux = -1;
  switch (config.transport) {
    case 0:
      transmux = TT_MP4_RAW;
      break;
    case 1:
      transmux = TT_MP4_ADTS;
      break;
    case 2:
      transmux = TT_MP4_LATM_MCP1;
      break;
    default:
      DUV_LOGE(kTag, "unknown AacBitStreamType %d", config.transport);
      break;
  }
  if (aacEncoder_SetParam(handle_, AACENC_TRANSMUX,
                          static_cast<unsigned>(transmux)) != AACENC_OK) {
    DUV_LOGE(kTag, "Unable to set the AACENC_TRANSMUX mode");
    return 1;
  }
  if (aacEncoder_SetParam(handle_, AACENC_SIGNALING_MODE, 2) != AACENC_OK) {
    DUV_LOGE(kTag, "Unable to set the AACENC_SIGNALING_MODE mode");
    return 1;
  }
  // For 1 to 6 channels the mode number equals the channel count. Anything else, such as 7, stays
  // -1 and is turned down by the SetParam call below.
  int channel_mode = -1;
  if (config.channels >= 1 && config.channels <= 6) {
    channel_mode = config.channels;
  } else {
    DUV_LOGE(kTag, "not support channel %d", config.channels);
  }
  if (aacEncoder_SetParam(handle_, AACENC_CHANNELMODE,
                          static_cast<unsigned>(channel_mode)) != AACENC_OK) {
    DUV_LOGE(kTag, "Unable to set the AACENC_CHANNELMODE mode");
    return 1;
  }
  if (aacEncoder_SetParam(handle_, AACENC_CHANNELORDER, 1) != AACENC_OK)
    return 1;
  if (aacEncoder_SetParam(handle_, AACENC_AFTERBURNER, 1) != AACENC_OK) {
    DUV_LOGE(kTag, "Unable to set the afterburner mode");
    return 1;
  }
  // A call without buffers makes the library apply the parameters set above without encoding
  // anything. Only then does aacEncInfo report the frame length, delay and config bytes that the
  // rest of the class relies on.
  if (aacEncEncode(handle_, nullptr, nullptr, nullptr, nullptr) != AACENC_OK ||
      aacEncInfo(handle_, &info_) != AACENC_OK) {
    DUV_LOGE(kTag,
             "fdk enc_init initial failed, maybe configuration is not proper!");
    return kAudioEncoderErrOpen;
  }
  // A repeated Init starts a new stream: the config is offered again, and the next frame with
  // samples sets a new time base.
  config_sent_ = false;
  pending_samples_ = 0;
  config_ = config;
  base_pts_ = kNoBasePts;
  samples_out_ = 0;
  // Samples gathered for an earlier stream do not belong to this one.
  accumulation_.reset();
  capacity_ = 0;
  DUV_LOGW(kTag, "fdkaac init channels %d, bitrate %d , sample rate %d ",
           config.channels, config.bitrate, config.sample_rate);
  return 0;
}

int AudioEncoderFdkAAC::Close() {
  if (handle_)
    aacEncClose(&handle_);
  // The null handle makes a second Close harmless and makes Encode and Flush refuse work until the
  // next Init.
  handle_ = nullptr;
  return 0;
}

int AudioEncoderFdkAAC::Encode(const std::shared_ptr<AudioFrame>& input) {
  if (!handle_) {
    DUV_LOGE(kTag, "without prepare encoder");
    return kAudioEncoderErrNotPrepared;
  }
  // The config goes out even when the input is null. If the handler answers -1, the call ends
  // before the input is looked at, so that frame is not encoded, and the next call offers the
  // config again.
  if (!config_sent_) {
    auto conf =
        std::make_shared<EncodedAudioFrame>(info_.conf_buf, info_.conf_size);
    conf->kind = EncodedAudioFrame::kCodecConfig;
    conf->pts_us = 0;
    conf->duration_us = 0;
    if (handler_->OnEncodedFrame(conf) == -1)
      return kAudioEncoderErrNotPrepared;
    config_sent_ = true;
  }
  // A frame without samples adds nothing (and must not size the
  // accumulation, whose capacity divides by the sample count).
  std::shared_ptr<AudioFrame> frame = input;
  if (frame && (frame->samples <= 0 || !frame->data()))
    frame = nullptr;
  if (frame) {
    // The samples are read backwards from the end of the frame's bytes: a
    // frame holding fewer bytes than its samples and channels claim, or of
    // another channel count than the stream, would be read outside its
    // buffer.
    const int64_t needed =
        int64_t{frame->samples} * config_.channels * kBytesPerSample;
    // 480 stereo samples need 480 × 2 × 2 = 1920 bytes. A frame holding more than that passes, and
    // EncodeSamples then uses its last 1920 bytes.
    if (frame->channels != config_.channels || frame->data_size < needed) {
      DUV_LOGE(kTag,
               "fdk-aac encode refuses frame, channels=%d (stream %d), "
               "samples=%d, size=%u",
               frame->channels, config_.channels, frame->samples,
               frame->data_size);
      return kAudioEncoderErrEncode;
    }
  }
  // Only the first accepted frame sets the base; the time stamps of later frames are not read.
  // With compensation, a delay of 2048 samples at 48000 Hz moves the base 42666 µs earlier.
  if (frame && base_pts_ == kNoBasePts) {
    base_pts_ = frame->time1;
    // 64-bit: delay × 1000000 leaves 32 bits from a delay of 4295 samples.
    if (config_.compensate_delay && config_.sample_rate > 0) {
      base_pts_ -= int64_t{info_.delay} * 1000000 / config_.sample_rate;
    }
  }
  if (!config_.accumulate) {
    if (!frame) {
      DUV_LOGD(kTag, "fdk-aac encode frame is empty");
      return 0;
    }
    return EncodeSamples(*frame);
  }
  if (frame)
    Append(*frame);
  // With 1024-sample AAC frames and 480-sample input, the third frame brings the total to 1440 and
  // triggers encoding. The whole 1440 is fed, not just 1024, and the accumulation is emptied even
  // when encoding fails.
  if (accumulation_ &&
      accumulation_->samples >= static_cast<int32_t>(info_.frame_length)) {
    const int result = EncodeSamples(*accumulation_);
    ClearAccumulation();
    return result;
  }
  DUV_LOGD(kTag, "fdk-aac encode buffer sample.count=%d, fdkinfo.frame.len=%d",
           accumulation_ ? accumulation_->samples : 0,
           static_cast<int>(info_.frame_length));
  return 0;
}

// Adds the frame's bytes behind those already gathered. The sample count must be above 0 because
// the first call divides by it; Encode filters out empty frames beforehand.
void AudioEncoderFdkAAC::Append(const AudioFrame& frame) {
  const int64_t frame_bytes = frame.data_size;
  if (!accumulation_) {
    // Sized to hold the input frames needed to pass one AAC frame. 480 mono samples are 960 bytes,
    // so 1024 / 480 + 1 = 3 frames give 2880 bytes; an input longer than the AAC frame gets twice
    // its own size.
    const int64_t frame_length = info_.frame_length;
    int64_t capacity = frame_length < frame.samples
                           ? 2 * frame_bytes
                           : (frame_length / frame.samples + 1) * frame_bytes;
    // The fallback may be smaller than the frame itself; the growth step below then makes room.
    if (capacity <= 0 || capacity > std::numeric_limits<int32_t>::max())
      capacity = 8192;
    accumulation_ =
        AudioFrame::Create(static_cast<uint32_t>(capacity), frame.format,
                           frame.channels, frame.sample_rate, 0, 0, 0, 0, 0);
    // From here data_size counts the bytes in use, while capacity_ holds the bytes reserved.
    accumulation_->data_size = 0;
    capacity_ = static_cast<int32_t>(capacity);
  }
  const int64_t free_bytes = capacity_ - int64_t{accumulation_->data_size};
  // Grows by twice the shortfall when input frames get larger. With 2880 bytes reserved and 1920
  // used, a 1200-byte frame lacks 240, so the new capacity is 2880 + 480 = 3360.
  if (free_bytes < frame_bytes) {
    const int64_t capacity = capacity_ + 2 * (frame_bytes - free_bytes);
    auto grown = AudioFrame::Create(
        static_cast<uint32_t>(capacity), accumulation_->format,
        accumulation_->channels, accumulation_->sample_rate, 0, 0, 0, 0, 0);
    memcpy(grown->data(), accumulation_->data(), accumulation_->data_size);
    grown->data_size = accumulation_->data_size;
    grown->samples = accumulation_->samples;
    accumulation_ = std::move(grown);
    capacity_ = static_cast<int32_t>(capacity);
  }
  memcpy(accumulation_->data() + accumulation_->data_size, frame.data(),
         frame.data_size);
  accumulation_->data_size += frame.data_size;
  accumulation_->samples += frame.samples;
}

// Keeps the buffer for the next round and only resets its contents and counts, so Append need not
// allocate again.
void AudioEncoderFdkAAC::ClearAccumulation() {
  if (!accumulation_)
    return;
  memset(accumulation_->data(), 0, static_cast<size_t>(capacity_));
  accumulation_->data_size = 0;
  accumulation_->samples = 0;
}

int AudioEncoderFdkAAC::EncodeSamples(const AudioFrame& frame) {
  const int channels = config_.channels;
  const int frame_length = static_cast<int>(info_.frame_length);
  int remaining = frame.samples;
  int loops = 0;
  while (remaining > 0) {
    ++loops;
    // Stops each call at the AAC frame boundary. With 416 samples pending, an input of 1440 is
    // split into 608, which completes the 1024, and 832, which stay pending.
    const int take =
        std::min(remaining, frame_length - std::max(pending_samples_, 0));
    // The offset counts back from the end by what is still unread, this piece included. For 1440
    // mono samples in 2880 bytes the first piece starts at 0 and the second, with 416 left, at
    // 2048.
    void* in_buffer =
        frame.data() + frame.data_size - remaining * channels * kBytesPerSample;
    const int in_id = IN_AUDIO_DATA;
    const int in_size = take * channels * kBytesPerSample;
    const int in_element_size = kBytesPerSample;
    AacEncBufferDesc in_desc;
    in_desc.count = 1;
    in_desc.buffers = &in_buffer;
    in_desc.identifiers = &in_id;
    in_desc.sizes = &in_size;
    in_desc.element_sizes = &in_element_size;

    // Each pass writes to the same output_, so Deliver has to run before the next library call.
    void* out_buffer = output_;
    const int out_id = OUT_BITSTREAM_DATA;
    const int out_size = kOutputBufferBytes;
    const int out_element_size = 1;
    AacEncBufferDesc out_desc;
    out_desc.count = 1;
    out_desc.buffers = &out_buffer;
    out_desc.identifiers = &out_id;
    out_desc.sizes = &out_size;
    out_desc.element_sizes = &out_element_size;

    AacEncInArgs in_args;
    // The library counts samples over all channels together: 1024 per channel in stereo is 2048
    // here.
    in_args.num_in_samples = take * channels;
    AacEncOutArgs out_args;

    pending_samples_ = (pending_samples_ + take) % frame_length;
    remaining -= take;
    const AACENC_ERROR result =
        aacEncEncode(handle_, &in_desc, &out_desc, &in_args, &out_args);
    if (result != AACENC_OK) {
      DUV_LOGE(kTag,
               "fdk-aac encode failure result=%d, in.size=%d, in.samples=%d",
               static_cast<int>(result), in_size, in_args.num_in_samples);
      return kAudioEncoderErrEncode;
    }
    // No output is not an error: the library may take samples in without having an access unit
    // ready, so the loop goes on with the rest.
    if (out_args.num_out_bytes == 0) {
      DUV_LOGD(kTag,
               "fdk-aac encode without audio packet out, input.sample=%d, "
               "in.ecnode.samples=%d, req.samples=%d, pkg.frame.len=%d, "
               "cur.req.samples=%d, left.samples=%d, loops=%d",
               frame.samples, out_args.num_in_samples, in_args.num_in_samples,
               frame_length, take, remaining, loops);
      continue;
    }
    Deliver(out_args.num_out_bytes);
  }
  DUV_LOGD(kTag,
           "[statics] fdk-aac encode audio input.sample=%d, left.samples=%d, "
           "loop.time=%d",
           frame.samples, remaining, loops);
  return 0;
}

void AudioEncoderFdkAAC::Deliver(int bytes) {
  auto unit = std::make_shared<EncodedAudioFrame>(output_, bytes);
  const int64_t rate = config_.sample_rate > 0 ? config_.sample_rate : 1;
  // Computed from the running total instead of adding up durations, so rounding does not build up.
  // At 48000 Hz the fourth unit lies 3072 × 1000000 / 48000 = 64000 µs after the base, while three
  // durations of 21333 would give 63999.
  unit->pts_us = samples_out_ * 1000000 / rate + base_pts_;
  unit->duration_us = int64_t{info_.frame_length} * 1000000 / rate;
  unit->kind = EncodedAudioFrame::kFrame;
  // The handler's answer is not used here. The sample count moves on regardless, so later units
  // keep their place in time.
  handler_->OnEncodedFrame(std::move(unit));
  samples_out_ += info_.frame_length;
}

int AudioEncoderFdkAAC::Flush() {
  if (!handle_) {
    DUV_LOGE(kTag, "AAC Encoder Flush Failed, Encoder Not Exists!");
    return kAudioEncoderErrNotPrepared;
  }
  // Samples still waiting in the accumulation must reach the library before it is told that the
  // input has ended.
  if (config_.accumulate && accumulation_ && accumulation_->samples > 0) {
    EncodeSamples(*accumulation_);
    ClearAccumulation();
  }
  AACENC_ERROR result;
  do {
    AacEncBufferDesc in_desc;
    void* out_buffer = output_;
    const int out_id = OUT_BITSTREAM_DATA;
    const int out_size = kOutputBufferBytes;
    const int out_element_size = 1;
    AacEncBufferDesc out_desc;
    out_desc.count = 1;
    out_desc.buffers = &out_buffer;
    out_desc.identifiers = &out_id;
    out_desc.sizes = &out_size;
    out_desc.element_sizes = &out_element_size;
    AacEncInArgs in_args;
    // A count of -1 tells the library that no more input comes. Each call may then return one more
    // unit, until it reports AACENC_ENCODE_EOF.
    in_args.num_in_samples = -1;
    AacEncOutArgs out_args;
    result = aacEncEncode(handle_, &in_desc, &out_desc, &in_args, &out_args);
    if (result == AACENC_OK && out_args.num_out_bytes > 0)
      Deliver(out_args.num_out_bytes);
  } while (result == AACENC_OK);
  // End of stream is the successful way out of the loop; any other code is a failure. The time
  // base and sample count are kept, so input after a flush continues the same timeline.
  if (result == AACENC_ENCODE_EOF) {
    // The library completed the partial frame; new input starts a new one.
    pending_samples_ = 0;
    return 0;
  }
  DUV_LOGE(kTag, "soft AAC Encoder Failed!");
  return kAudioEncoderErrEncode;
}

}  // namespace avbase
