/*
 * Turns raw audio frames into AAC packets. DataProcess hands a frame to the encoder, the encoder
 * delivers its output to AudioEncoderCallback, and the callback sends packets over the output link
 * while it measures bitrate and packet rate and counts refusals. Data is accepted only after
 * InitEncoder has succeeded, which fits HE-AAC bitrates to the sample rate and connects the
 * callback to a new encoder. Set-up, teardown and queries run as tasks on the plugin's queue while
 * the caller waits. Queue congestion and encode errors reach the engine as AudioEncoderStateRsp
 * messages.
 */
#include "plugins/audio_encoder_plugin.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "base/rtc_base/location.h"
#include "base/rtc_base/time_utils.h"
#include "core/consume_report.h"
#include "core/duv_frame.h"
#include "core/duv_log.h"
#include "core/event_msg.h"
#include "core/media_packet.h"
#include "core/micro_core.h"

namespace avcore {

namespace {

constexpr char kAudioEncoderPluginTag[] = "a_encode";
constexpr char kCheckTag[] = "check";
// What a caller gets when the queue never ran its task. The value does not fit a signed 32-bit
// int, and the cast makes it negative.
constexpr int kQueueNotRunning = static_cast<int>(0x800003e9);
constexpr int kNullArgument = static_cast<int>(0x80000066);

// MPEG-4 audio object types. Type 29 adds parametric stereo, which describes two channels as one
// plus side information and so needs stereo input.
constexpr int kObjectTypeHeAac = 5;
constexpr int kObjectTypeHeAacV2 = 29;

int Clamp(int value, int low, int high) {
  return value > high ? high : value < low ? low : value;
}

// Mono HE-AAC, and stereo HE-AAC v2 (where 39999 also becomes 40000).
int ClampLowRate(int bitrate, int sample_rate, bool v2) {
  // Each band of sample rates has its own bitrate range, and the ranges do not overlap. 9000 bit/s
  // is kept at 24000 Hz but raised to 12000 at 32000 Hz; 64000 bit/s at 44100 Hz comes down to
  // 40000.
  if (sample_rate <= 24000)
    return Clamp(bitrate, 8000, 11999);
  if (sample_rate <= 32000)
    return Clamp(bitrate, 12000, 17999);
  if (sample_rate <= 44100) {
    // 39999 lies inside the range and would pass the clamp unchanged, so it is caught first.
    if (v2 && bitrate == 39999)
      return 40000;
    return Clamp(bitrate, 18000, 40000);
  }
  // Above 44100 Hz, 48000 included, the bitrate passes unchanged.
  return bitrate;
}

// Rates up to 32000 Hz share one range here. 96000 bit/s becomes 27999 at 32000 Hz and 64000 at
// 44100 Hz, and stays 96000 at 48000 Hz.
int ClampStereoHeAac(int bitrate, int sample_rate) {
  if (sample_rate <= 32000)
    return Clamp(bitrate, 16000, 27999);
  if (sample_rate <= 44100)
    return Clamp(bitrate, 28000, 64000);
  return bitrate;
}

}  // namespace

AudioEncoderStateRsp::AudioEncoderStateRsp(int32_t code)
    : PluginMsg(kPluginMsgAudioEncoderStateRsp), code(code) {}

AudioEncoderStateRsp::~AudioEncoderStateRsp() = default;

AudioEncoderCallback::AudioEncoderCallback(MicroCoreHandler* core)
    : core_(core) {}

AudioEncoderCallback::~AudioEncoderCallback() = default;

void AudioEncoderCallback::ResetStatistics() {
  // Zero means that no window is open: the next packet opens one at its own arrival time.
  window_start_ms_ = 0;
  packets_per_second_ = 0;
  sizes_.clear();
  window_bytes_ = 0;
  bits_per_second_ = 0;
}

// Measures the bitrate over a sliding window of time stamps, not of arrival times. With 1000 bytes
// every 500 ms, the unit at 1500 ms pushes out the one at 0; the units at 1000 and 1500 ms then
// count 2000 bytes over a span of 1 s, which gives 16000 bit/s.
void AudioEncoderCallback::CountBytes(int64_t pts_us, int64_t bytes) {
  constexpr int64_t kWindowUs = 1000000;
  // Time stamps that go back or leap (a new encoder, a pause) start over.
  if (!sizes_.empty() && (pts_us <= sizes_.back().first ||
                          pts_us - sizes_.back().first > kWindowUs)) {
    // bits_per_second_ keeps its last value until two units give a span again.
    sizes_.clear();
    window_bytes_ = 0;
  }
  if (!sizes_.empty())
    window_bytes_ += bytes;
  sizes_.emplace_back(pts_us, bytes);
  // The oldest unit goes only if the rest still cover a full second, so the span does not fall
  // below the window once it has reached it, and two units remain.
  while (sizes_.size() > 2 &&
         sizes_.back().first - sizes_[1].first >= kWindowUs) {
    sizes_.pop_front();
    // window_bytes_ leaves out the oldest unit. The new front takes that place, so its bytes are
    // subtracted and not those of the unit just removed.
    window_bytes_ -= sizes_.front().second;
  }
  // The oldest unit's bytes fill the time before the next one's stamp, the
  // span starts there: count the bytes of the others.
  const int64_t span_us =
      sizes_.size() < 2 ? 0 : sizes_.back().first - sizes_.front().first;
  // A single unit has no span; the test avoids a division by zero and keeps the previous rate.
  if (span_us > 0)
    bits_per_second_ = window_bytes_ * 8 * 1000000 / span_us;
}

// Returns 0 only if the link took the packet. A null frame, an absent link and a refusal all give
// -1.
int AudioEncoderCallback::OnEncodedFrame(
    std::shared_ptr<avbase::EncodedAudioFrame> frame) {
  if (!frame)
    return -1;
  // The packet gets its own copy of the bytes, so the output does not depend on the encoder's
  // frame after this call.
  auto packet = std::make_shared<AudioPacket>(frame->size);
  packet->channels = config_.channels;
  packet->sample_rate = config_.sample_rate;
  packet->reserved_id = frame->reserved_id;
  packet->codec_id = AudioPacket::kCodecAac;
  if (packet->data && frame->data())
    memcpy(packet->data, frame->data(), static_cast<size_t>(packet->size));
  packet->pts = frame->pts_us;
  packet->packet_type = frame->kind == avbase::EncodedAudioFrame::kCodecConfig
                            ? kPacketAudio | kPacketConfig
                            : kPacketAudio | kPacketKey;
  // Codec configuration is not sound and would distort the bitrate. It does count in the packet
  // rate below.
  if (frame->kind != avbase::EncodedAudioFrame::kCodecConfig)
    CountBytes(frame->pts_us, static_cast<int64_t>(frame->size));

  const int64_t now_ms = rtc::TimeUTCMicros() / 1000;
  if (window_start_ms_ == 0)
    window_start_ms_ = now_ms;
  ++window_count_;
  // The closing packet belongs to the window it closes. Counting from zero, a packet every 20 ms
  // gives 51 in the first window, which also holds its opening packet, and 50 in later ones.
  // Without packets the last figure stays.
  if (now_ms - window_start_ms_ >= 1000) {
    packets_per_second_ = window_count_;
    window_count_ = 0;
    window_start_ms_ = now_ms;
  }
  DUV_LOGD(kAudioEncoderPluginTag,
           "fdk-aac encode encoder.cb audio.pkt=%p, type=%d, frame.size=%lu, "
           "audio.pkt.fps=%d, pts=%lld, pkt.out=%d, first.pkt.time=%lld, "
           "now=%lld, cb.obj=%p",
           static_cast<void*>(packet.get()), packet->packet_type,
           static_cast<unsigned long>(frame->size), packets_per_second_,
           static_cast<long long>(packet->pts), link_ ? 1 : 0,
           static_cast<long long>(window_start_ms_),
           static_cast<long long>(now_ms), static_cast<void*>(this));

  const int result = link_ ? link_->SendData(packet) : -1;
  // Only a link that said no counts as a refusal. Without a link the packet is dropped, but no
  // refusal is recorded for the engine.
  if (link_ && result != 0) {
    ++refused_total_;
    ++refused_run_;
    refused_run_us_ += std::max<int64_t>(0, frame->duration_us);
    // A long outage is reported in portions, so the engine hears of it before it ends.
    if (refused_run_ >= kRefusedPerReport)
      ReportRefused();
  } else if (result == 0) {
    // An accepted packet ends the run of refusals, and the remainder is reported. With no run open
    // the call returns at once.
    ReportRefused();
  }
  if (result != 0) {
    // Dropped: say so, but not for every packet of a long outage.
    if (dropped_++ % 100 == 0) {
      // The counter has already been incremented, so from zero the logged totals are 1, 101, 201.
      DUV_LOGW(kAudioEncoderPluginTag,
               "audio packet dropped, type=%d, pts=%lld, send=%d, "
               "dropped=%lld",
               packet->packet_type, static_cast<long long>(packet->pts), result,
               static_cast<long long>(dropped_));
    }
    return -1;
  }
  return 0;
}

void AudioEncoderCallback::ReportRefused() {
  if (refused_run_ == 0)
    return;
  const int64_t packets = refused_run_;
  // Durations are summed in microseconds and rounded once: ten packets of 21333 µs give 213 ms,
  // where rounding each would give 210.
  const int64_t lost_ms = refused_run_us_ / 1000;
  // Cleared before the engine is told, so a refused packet is reported once.
  refused_run_ = 0;
  refused_run_us_ = 0;
  DUV_LOGW(kAudioEncoderPluginTag,
           "the output refused %lld audio packets, %lld ms",
           static_cast<long long>(packets), static_cast<long long>(lost_ms));
  if (core_) {
    // The event carries the count in 32 bits, so a larger one is capped and does not wrap.
    core_->NotifyMsg(std::make_shared<ExEventMsg>(
        kEventMediaDropped, 0, 0,
        static_cast<int32_t>(std::min<int64_t>(packets, INT32_MAX)), 0, 0,
        lost_ms, std::string(), std::string()));
  }
}

int AudioEncoderCallback::OnEncoderState(int code) {
  if (core_)
    core_->NotifyMsg(std::make_shared<AudioEncoderStateRsp>(code));
  return 0;
}

// The callback is made once and outlives the encoders, so a link set before InitEncoder or kept
// across a restart stays in force.
AudioEncoderPlugin::AudioEncoderPlugin(MicroCoreHandler* core, int id)
    : PluginInterface(core,
                      id,
                      "a_encode",
                      "ae",
                      nullptr,
                      SerialTaskQueue::kModeOwnThread),
      callback_(std::make_unique<AudioEncoderCallback>(core)) {}

AudioEncoderPlugin::~AudioEncoderPlugin() {
  if (state_ != kStateReset)
    DUV_LOGE(kCheckTag, "CHECK(mState == TAVO_AENCODER_RESET)");
  // The encoder holds the callback as its handler: it goes first.
  ReleaseEncoder();
  callback_.reset();
  factory_.reset();
  link_.reset();
}

// Works without an encoder too and then only resets the state, which lets failed set-up,
// replacement, teardown and destruction share it.
void AudioEncoderPlugin::ReleaseEncoder() {
  if (encoder_) {
    encoder_->Close();
    encoder_.reset();
  }
  state_ = kStateReset;
}

int AudioEncoderPlugin::MsgProcess(std::shared_ptr<PluginMsg> msg) {
  DUV_LOGI(kAudioEncoderPluginTag, "plugin a msg process");
  return 0;
}

int AudioEncoderPlugin::LinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  DUV_LOGI(kAudioEncoderPluginTag, "plugin a link process");
  if (link) {
    // The member takes its copy first, because the move below empties the argument. The callback's
    // copy is the one packets are sent through.
    link_ = link;
    callback_->set_link(std::move(link));
  }
  return 0;
}

int AudioEncoderPlugin::UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  DUV_LOGI(kAudioEncoderPluginTag, "plugin a unlink process");
  if (link) {
    link_.reset();
    // The encoder keeps running; packets it delivers from here on are dropped by the callback
    // until a new link is set.
    callback_->set_link(nullptr);
  }
  return 0;
}

int AudioEncoderPlugin::LinkAsDestination(
    std::shared_ptr<PluginLinkInfo> link) {
  return 0;
}

int AudioEncoderPlugin::UnlinkAsDestination(
    std::shared_ptr<PluginLinkInfo> link) {
  return 0;
}

void AudioEncoderPlugin::SendState(int code) {
  DUV_LOGD(kAudioEncoderPluginTag, "send event msgid %d", code);
  if (core())
    core()->NotifyMsg(std::make_shared<AudioEncoderStateRsp>(code));
}

// pending_ is the count DataProcess stored for an earlier frame. Above the limit each check sends
// the full message again; the drained message is sent once, when at most one task is left. In
// between nothing is sent, so a count hovering near the limit does not make the state flip back
// and forth.
void AudioEncoderPlugin::CheckQueue() {
  if (pending_ > kQueueLimit) {
    congested_ = true;
    SendState(kAudioEncoderQueueFull);
  } else if (pending_ <= 1 && congested_) {
    congested_ = false;
    SendState(kAudioEncoderQueueDrained);
  }
}

// Changes the caller's configuration in place. Object types other than the two HE-AAC ones, and
// channel counts other than 1 and 2, pass unchanged.
void AudioEncoderPlugin::AdjustAacConfig(avbase::AudioEncoderConfig* config) {
  if (!config)
    return;
  const int rate = config->sample_rate;
  if (config->aot == kObjectTypeHeAacV2) {
    // Parametric stereo has nothing to describe in mono, so the type falls back to plain HE-AAC: a
    // mono request for type 29 with 64000 bit/s at 44100 Hz becomes type 5 with 40000.
    if (config->channels == 1) {
      config->aot = kObjectTypeHeAac;
      config->bitrate = ClampLowRate(config->bitrate, rate, /*v2=*/false);
      return;
    }
    // The bitstream type stays what was asked: ADTS headers inside an
    // RTMP stream would corrupt it.
    if (config->channels == 2)
      config->bitrate = ClampLowRate(config->bitrate, rate, /*v2=*/true);
    return;
  }
  if (config->aot == kObjectTypeHeAac) {
    if (config->channels == 1)
      config->bitrate = ClampLowRate(config->bitrate, rate, /*v2=*/false);
    else if (config->channels == 2)
      config->bitrate = ClampStereoHeAac(config->bitrate, rate);
  }
}

int AudioEncoderPlugin::InitEncoder(const AudioEncoderParams& params) {
  // The engine chooses the AAC stream; the rest is this plugin's fixed use
  // of the encoder.
  avbase::AudioEncoderConfig c;
  c.codec = params.codec;
  c.mode = 1;
  c.sample_rate = params.sample_rate;
  c.channels = params.channels;
  c.bitrate = params.bitrate;
  c.application = 0;
  c.max_sample_rate = 48000;
  c.complexity = 5;
  c.aot = params.object_type;
  c.eld_sbr = 0;
  c.reserved_a = params.sbr_flag ? 1 : 0;
  c.transport = params.bitstream_type;
  // The stream's first access unit decodes to the encoder's priming, not
  // to the first sample; FLV has no way to say so, so players start the
  // sound that much late. Starting the time stamps earlier by the encoder
  // delay puts every sample at its capture time (the output drops a unit
  // that then falls before the stream's first frame, as any audio
  // captured before it).
  c.compensate_delay = 1;
  c.accumulate = 1;
  c.reserved_b = c.reserved_a;
  // The address of a local may be passed because InitEnc waits until its task is done with it.
  return InitEnc(&c);
}

int AudioEncoderPlugin::InitEnc(avbase::AudioEncoderConfig* config) {
  // The task writes to this local by reference, so the call has to block until it has run. If it
  // is never run, the initial value is returned.
  int result = kQueueNotRunning;
  GetTaskQueue()->InvokeInternal(
      rtc::Location("InitEnc", "audio_encoder_plugin:385"),
      [&] { result = DoInitEnc(config); });
  return result;
}

int AudioEncoderPlugin::DoInitEnc(avbase::AudioEncoderConfig* config) {
  if (!config)
    return kNullArgument;
  if (state_ != kStateReset) {
    DUV_LOGE(kCheckTag, "CHECK(mState == TAVO_AENCODER_RESET)");
    // The new encoder replaces the old one, which must not leak.
    ReleaseEncoder();
  }
  CheckQueue();
  // Comes before the factory call, so creation, Init and the callback all work with the adjusted
  // values.
  AdjustAacConfig(config);
  factory_ = std::make_shared<avbase::AudioEncoderFactory>(nullptr);
  encoder_ = factory_->CreateAudioEncoder(*config);
  if (!encoder_) {
    DUV_LOGE(kAudioEncoderPluginTag,
             "init encoder failed, create encoder failed.");
    return kAudioEncoderNoEncoder;
  }
  // Cleared before the handler is registered, so output of the new encoder is not measured against
  // the previous stream.
  callback_->ResetStatistics();
  encoder_->RegisterHandler(callback_.get());
  const int result = encoder_->Init(*config);
  if (result != 0) {
    DUV_LOGE(kAudioEncoderPluginTag,
             "audio encoder=%p init failure=%d, and will release, "
             "plugin=%p",
             static_cast<void*>(encoder_.get()), result,
             static_cast<void*>(this));
    // Closed as well as deleted: a refused parameter leaves the codec
    // handle open.
    ReleaseEncoder();
    return result;
  }
  // The callback stamps these channels and this sample rate on each packet it builds.
  callback_->set_config(*config);
  // Set only after everything has succeeded. After a failure the state stays reset, and
  // DataProcess refuses frames.
  state_ = kStateInitialised;
  DUV_LOGW(kAudioEncoderPluginTag, "audio encoder=%p init success, plugin=%p",
           static_cast<void*>(encoder_.get()), static_cast<void*>(this));
  return 0;
}

int AudioEncoderPlugin::UnInitEnc() {
  int result = kQueueNotRunning;
  GetTaskQueue()->InvokeInternal(
      rtc::Location("UnInitEnc", "audio_encoder_plugin:419"),
      [&] { result = DoUnInitEnc(); });
  return result;
}

int AudioEncoderPlugin::DoUnInitEnc() {
  CheckQueue();
  // Reports an unfinished run of refusals now; otherwise it would surface during the next
  // encoder's stream.
  callback_->ReportRefused();
  if (encoder_) {
    ReleaseEncoder();
    DUV_LOGW(kAudioEncoderPluginTag,
             "audio encoder plugin uninit encoder, left.msg=%d", pending_);
    return 0;
  }
  DUV_LOGE(kAudioEncoderPluginTag,
           "audio encoder plugin uninit, failed to uninit audio encoder");
  // A second teardown ends here too: the engine is told and the caller gets the same code.
  SendState(kAudioEncoderNotInitialised);
  return kAudioEncoderNotInitialised;
}

int64_t AudioEncoderPlugin::RefusedPacketsForTesting() {
  int64_t result = 0;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                 [&] { result = callback_->refused(); });
  return result;
}

int64_t AudioEncoderPlugin::getAudioEncoderInfo(int kind) {
  // The answer for a kind not handled below, and when the queue does not run the task. Kind 0 is
  // the measured bitrate, not the configured one.
  int64_t result = 0;
  GetTaskQueue()->InvokeInternal(
      rtc::Location("getAudioEncoderInfo", "audio_encoder_plugin:208"), [&] {
        // Thousandths of a bit per second, as the callers expect.
        if (kind == 0)
          result = callback_->bits_per_second() * 1000;
        else if (kind == 1)
          result = callback_->packets_per_second();
      });
  return result;
}

int AudioEncoderPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                    std::shared_ptr<PluginLinkInfo> link) {
  // The cast gives null for a null pointer as well as for an item of another type, so one test
  // covers both and data can be dereferenced afterwards.
  auto* item = dynamic_cast<duv::DUVAudioFrame*>(data.get());
  if (!item) {
    DUV_LOGE(kAudioEncoderPluginTag,
             "data process failure, invalid param, data=%p",
             static_cast<void*>(data.get()));
    SendState(kAudioEncoderInvalidData);
    return kAudioEncoderInvalidData;
  }
  ConsumeReport report(GetTaskQueue()->monitor(), data->type());
  if (state_ == kStateReset) {
    SendState(kAudioEncoderNotInitialised);
    return kAudioEncoderNotInitialised;
  }
  if (!encoder_)
    return kAudioEncoderNoEncoder;
  // Judges the count stored by the previous frame, since pending_ is refreshed only further down.
  CheckQueue();
  const std::shared_ptr<avbase::AudioFrame>& frame = item->frame;
  DUV_LOGD(kAudioEncoderPluginTag,
           "data process, add audio frame=%p, data=%p, size=%d, pts=%lld",
           static_cast<void*>(frame.get()),
           frame ? static_cast<void*>(frame->data()) : nullptr,
           frame ? static_cast<int>(frame->data_size) : 0,
           frame ? static_cast<long long>(frame->time1) : 0LL);
  // Reached only by frames that passed the checks; the early returns leave the report's initial
  // state.
  report.set_state(kConsumeHandedOn);
  pending_ = GetTaskQueue()->PendingDataTasks();
  const int result = encoder_->Encode(frame);
  // Only negative values are errors. Zero and positive results both return 0, while an error code
  // goes unchanged to the engine and the caller.
  if (result < 0) {
    DUV_LOGE(kAudioEncoderPluginTag, "encoder failed ret %d", result);
    SendState(result);
    return result;
  }
  return 0;
}

}  // namespace avcore
