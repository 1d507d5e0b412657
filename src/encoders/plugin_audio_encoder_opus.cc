/*
 * Gathers PCM frames into one 20 ms block and runs a codec instance on each full block, turning
 * its result into an encoded frame. The constructor calls Init, which makes the instance, sizes
 * the buffers and pushes the configuration through the setters. The setters record the value first
 * and then forward it through Control, so the configuration is kept even when no instance exists.
 * EncodeDirect carries state from call to call: the fill level, the times of the block's first
 * frame and the run of tiny outputs. Close must come before another successful Init.
 */
#include "encoders/plugin_audio_encoder_opus.h"

#include <cstring>
#include <sstream>

#include "encoders/audio_encoder_log.h"

namespace avbase {

namespace {

constexpr char kCodecName[] = "PluginOpus";
constexpr int32_t kCodecVersion = 0x20003;

// On/off settings have one id per state and are sent with a null value; bitrate, sample rate and
// complexity send a pointer to one int32_t. The bitrate id also serves for reading it back through
// Query.
constexpr int kControlBitrate = 2000;
constexpr int kControlMaxSampleRate = 2002;
constexpr int kControlFecOn = 2004;
constexpr int kControlFecOff = 2005;
constexpr int kControlDtxOn = 2006;
constexpr int kControlDtxOff = 2007;
constexpr int kControlCbrOn = 2008;
constexpr int kControlCbrOff = 2009;
constexpr int kControlComplexity = 2010;

// A table-of-contents byte with no frame data: 20 ms of silence in the
// configuration the stream uses.
uint8_t SilenceToc(int sample_rate, int channels) {
  if (sample_rate == 8000)
    return 0x08;
  // The two 48 kHz bytes differ only in bit 0x04, the stereo flag of an Opus table-of-contents
  // byte. Rates other than 8000 and 48000 share the last return, whatever the channel count.
  if (sample_rate == 48000)
    return channels > 1 ? 0x7C : 0x78;
  return 0x48;
}

}  // namespace

PluginAudioEncoderOpus::PluginAudioEncoderOpus(AudioCodecExtension* extension,
                                               const AudioEncoderConfig& config)
    : extension_(extension) {
  std::ostringstream name;
  name << "<Audio> [PluginAudioEncoderOpus:" << static_cast<const void*>(this)
       << "]";
  cost_counter_.SetName(name.str());
  // The result is dropped here, so a failed creation shows up later as -1 from EncodeDirect,
  // GetBitrate and the setters.
  Init(config);
}

PluginAudioEncoderOpus::~PluginAudioEncoderOpus() {
  Close();
}

int PluginAudioEncoderOpus::DefaultBitrate(int channels,
                                           int sample_rate,
                                           int mode) {
  if (channels == 1 && sample_rate == 8000)
    return 12288;
  if (channels == 1 && sample_rate == 16000)
    return 24576;
  // The mode matters at 48 kHz only: mono gives 48000, 96000 or 64000 for modes 1, 2 and others.
  // Combinations without a row of their own, such as 16 kHz stereo, end at 64000.
  if (channels == 1 && sample_rate == 48000)
    return mode == 1 ? 48000 : mode == 2 ? 96000 : 64000;
  if (channels == 2 && sample_rate == 48000)
    return mode == 2 ? 128000 : 64000;
  return 64000;
}

int PluginAudioEncoderOpus::Init(const AudioEncoderConfig& config) {
  // With a live instance nothing is touched, so the running configuration and a half-filled block
  // survive the refused call.
  if (instance_)
    return -1;
  config_ = config;
  if (extension_) {
    AudioCodecParams params;
    params.sample_rate = config.sample_rate;
    params.channels = config.channels;
    params.application = config.application != 0 ? 1 : 0;
    params.reserved = 1;
    instance_ = extension_->CreateInstance(kCodecName, kCodecName,
                                           kCodecVersion, 0, params, 1);
  }
  // A repeated Init (after a failed one) replaces the blocks, never leaks.
  block_size_ = config.sample_rate * config.channels * 40 / 1000;
  // 40 bytes per 1000 Hz and channel is 20 ms of 16-bit samples: 48000 Hz mono gives 48000 * 40 /
  // 1000 = 1920 bytes. A negative product allocates nothing instead of turning into a huge size_t.
  const size_t bytes = block_size_ > 0 ? static_cast<size_t>(block_size_) : 0;
  block_ = std::make_unique<uint8_t[]>(bytes);
  output_ = std::make_unique<uint8_t[]>(bytes);
  buffered_ = 0;

  // These calls run even without an instance. Each then returns -1, which is ignored, but config_
  // still ends up with the requested values.
  SetDtx(config.dtx);
  SetInbandFec(config.inband_fec);
  SetCbr(config.cbr);
  SetComplexity(config.complexity);
  if (config_.bitrate == 0) {
    config_.bitrate =
        DefaultBitrate(config.channels, config.sample_rate, config.mode);
  }
  SetBitrate(config_.bitrate);
  SetMaxSampleRate(config.max_sample_rate);
  if (!instance_) {
    AUDIO_ENCODER_LOG(LS_ERROR) << "opus encoder plugin create failed!";
    return -1;
  }
  AUDIO_ENCODER_LOG(LS_INFO)
      << " opus encoder create success"
      << " application:" << config_.application
      << " sample_rate:" << config_.sample_rate
      << " channels:" << config_.channels << " bitrate:" << config_.bitrate
      << " complexity:" << config_.complexity
      << " inbandfec:" << static_cast<int>(config_.inband_fec);
  return 0;
}

int PluginAudioEncoderOpus::Close() {
  // The instance goes back to the extension that made it, so the extension must outlive this
  // encoder. Clearing the pointer makes a second Close, such as the destructor's after an explicit
  // one, skip this step.
  if (instance_ && extension_)
    extension_->DestroyInstance(instance_);
  instance_ = nullptr;
  block_.reset();
  output_.reset();
  buffered_ = 0;
  return 0;
}

int PluginAudioEncoderOpus::RegisterHandler(AudioEncoderHandler* handler) {
  handler_ = handler;
  return 0;
}

int PluginAudioEncoderOpus::Control(int id, const int32_t* value) {
  if (!instance_)
    return -1;
  return instance_->Control(id, value);
}

int PluginAudioEncoderOpus::SetBitrate(int bps) {
  // Out-of-range requests are clamped, not refused: 1000 becomes 6000 and 600000 becomes 510000.
  // config_ holds the clamped value.
  if (bps <= kMinBitrate)
    bps = kMinBitrate;
  else if (bps > kMaxBitrate)
    bps = kMaxBitrate;
  config_.bitrate = bps;
  const int32_t value = bps;
  return Control(kControlBitrate, &value);
}

int PluginAudioEncoderOpus::SetDtx(bool on) {
  config_.dtx = on;
  return Control(on ? kControlDtxOn : kControlDtxOff, nullptr);
}

int PluginAudioEncoderOpus::SetInbandFec(bool on) {
  config_.inband_fec = on;
  return Control(on ? kControlFecOn : kControlFecOff, nullptr);
}

int PluginAudioEncoderOpus::SetCbr(bool on) {
  config_.cbr = on;
  return Control(on ? kControlCbrOn : kControlCbrOff, nullptr);
}

int PluginAudioEncoderOpus::SetMaxSampleRate(int rate) {
  config_.max_sample_rate = rate;
  const int32_t value = rate;
  return Control(kControlMaxSampleRate, &value);
}

int PluginAudioEncoderOpus::SetComplexity(int complexity) {
  config_.complexity = complexity;
  const int32_t value = complexity;
  return Control(kControlComplexity, &value);
}

int PluginAudioEncoderOpus::GetBitrate(int* bps) {
  if (!instance_)
    return -1;
  int32_t value = 0;
  const int result = instance_->Query(kControlBitrate, &value);
  // A null `bps` is accepted. Without an instance the caller's variable is left as it was.
  if (bps)
    *bps = value;
  return result;
}

int PluginAudioEncoderOpus::EncodeDirect(
    const std::shared_ptr<AudioFrame>& frame,
    std::unique_ptr<EncodedAudioFrame>* out,
    const uint8_t* silence) {
  rtc::ScopedTimeCost cost(&cost_counter_);
  if (!instance_) {
    AUDIO_ENCODER_LOG(LS_ERROR) << "extension not exists, encode failed!";
    return -1;
  }
  if (!out)
    return -1;
  const int32_t bytes =
      frame && frame->data() ? static_cast<int32_t>(frame->data_size) : 0;
  // The sum is taken in 64 bits so that a huge frame cannot wrap it past the check. On refusal the
  // bytes already buffered stay, and a later frame that fits can still complete the block.
  if (int64_t{buffered_} + bytes > block_size_) {
    AUDIO_ENCODER_LOG(LS_ERROR)
        << "encode data out of size! buffered:" << buffered_
        << " frame size:" << bytes << " block size:" << block_size_;
    return -2;
  }
  if (!first_output_done_) {
    AUDIO_ENCODER_LOG(LS_INFO)
        << AUDIO_ENCODER_FIRST_FRAME_TAGS << "add audio frame to encoder";
  }
  if (bytes <= 0) {
    out->reset();
    return 0;
  }
  // Only the frame that opens a block sets the times, so a packet made of two 10 ms frames is
  // stamped with the first one's.
  if (buffered_ == 0) {
    first_time_ = frame->time1;
    first_time3_ = frame->time3;
  }
  memcpy(block_.get() + buffered_, frame->data(), static_cast<size_t>(bytes));
  buffered_ += bytes;
  if (buffered_ < block_size_) {
    out->reset();
    return 0;
  }

  AudioCodecInput input;
  input.size = block_size_;
  input.data = block_.get();
  input.sample_rate = frame->sample_rate;
  input.channels = frame->channels;
  input.reserved = 1;
  AudioCodecOutput output;
  output.capacity = block_size_;
  output.data = output_.get();
  output.reserved = 1;
  AudioCodecResult result;
  result.reserved = 1;
  result.block_size = block_size_;
  result.encoded_bytes = 320;
  const int status = instance_->Encode(input, output, result);
  const int n = result.encoded_bytes;
  // This check must precede any use of the payload, since n is the length read from output_. The
  // block is discarded so that the next frame starts a new one.
  if (n < 0 || n > block_size_) {
    // The instance claims more than the output buffer holds.
    AUDIO_ENCODER_LOG(LS_ERROR)
        << "encode result out of range, encoded_size:" << n
        << " capacity:" << block_size_;
    buffered_ = 0;
    return -1;
  }

  int kind;
  uint8_t speech = 1;
  if (n == 0) {
    kind = 0;
  } else if (n <= 2 || dtx_run_ == kDtxRunForKindTwo) {
    kind = 2;
    speech = 0;
  } else {
    kind = 1;
  }
  const uint8_t* payload = output_.get();
  int payload_size = n;
  uint8_t toc;
  // The block has already gone through the instance, so its state follows the input even though
  // its packet is replaced by the single byte.
  if (silence && *silence) {
    toc = SilenceToc(config_.sample_rate, config_.channels);
    payload = &toc;
    payload_size = 1;
    kind = 2;
    speech = 0;
  }
  auto encoded = std::make_unique<EncodedAudioFrame>(payload, payload_size);
  encoded->samples_per_channel = result.samples_per_channel;
  encoded->value_a = result.value_a;
  encoded->value_b = result.value_b;
  encoded->flag_a = 1;
  encoded->speech = speech;
  encoded->content_kind = kind;
  encoded->source_id = frame->source_id;
  // Keeps the low 32 bits; going through unsigned types makes the cut well defined. A time of
  // 4294967301 becomes 5.
  encoded->first_input_time_low = static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<uint64_t>(first_time_)));
  encoded->pts_us = first_time3_;
  encoded->codec = kAudioCodecOpus;
  if (!first_output_done_) {
    first_output_done_ = true;
    AUDIO_ENCODER_LOG(LS_INFO)
        << AUDIO_ENCODER_FIRST_FRAME_TAGS
        << " input buffer size:" << block_size_ << " encoded_size:" << n
        << " application:" << config_.application
        << " sample_rate:" << config_.sample_rate
        << " channels:" << config_.channels << " bitrate:" << config_.bitrate
        << " complexity:" << config_.complexity
        << " dtx:" << static_cast<int>(config_.dtx)
        << " fec:" << static_cast<int>(config_.inband_fec)
        << " cbr:" << static_cast<int>(config_.cbr);
  }
  *out = std::move(encoded);
  buffered_ = 0;
  // Counts by the instance's own size n, not by the replaced payload, so a silence packet whose n
  // was 100 ends the run.
  dtx_run_ = n > 2 ? 0 : dtx_run_ + 1;
  // Status 1 counts as success too. Other values are passed on, with `out` already set.
  return status == 0 || status == 1 ? 0 : status;
}

}  // namespace avbase
