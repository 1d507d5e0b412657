/*
 * Encodes the video frames it is sent and passes the results on as packets. InitEnc, UnInitEnc,
 * ForceIdr, UpdateConfigReq and SwitchEncoderType each run their Do counterpart on the plugin's
 * queue, and DataProcess feeds frames to the generic encoder once state_ is kStateInitialised.
 * Encoded frames and encoder events come back through Callback to OnEncodedImage and
 * OnEncoderEvent. The two directions share the delay list, the output link and the statistics,
 * each under its own mutex, and none of these is held while a frame is encoded or a packet is
 * sent.
 */
#include "plugins/video_encoder_plugin.h"

#include <cstring>
#include <utility>

#include "base/rtc_base/location.h"
#include "base/rtc_base/time_utils.h"
#include "core/consume_report.h"
#include "core/duv_frame.h"
#include "core/duv_log.h"
#include "core/duv_video_frame.h"
#include "core/event_msg.h"
#include "core/image_format.h"
#include "core/micro_core.h"
#include "core/video_packet.h"
#include "encoders/dynamic_video_encoder.h"
#include "encoders/encoded_frame_details.h"
#include "encoders/generic_encoder.h"
#include "plugins/encoder_frame_adapter.h"
#include "plugins/image_filter.h"

namespace avcore {

namespace {

constexpr char kVideoEncoderPluginTag[] = "video_encoder";
constexpr char kVideoCheckTag[] = "check";
// What the queued calls return if the queue does not run them: each starts its result with this
// value and the posted lambda overwrites it.
constexpr int kVideoQueueNotRunning = static_cast<int>(0x800003e9);
// Frames of this type carry parameter sets and no picture, so OnEncodedImage leaves them out of
// the delay matching and the statistics.
constexpr int kParameterSetFrame = 3;
// Used when the encoder does not answer the width alignment query or answers with 0 or less.
constexpr int kDefaultWidthAlignment = 16;

}  // namespace

VideoEncoderStateRsp::VideoEncoderStateRsp(uint32_t code,
                                           int32_t value,
                                           int32_t value2)
    : PluginMsg(kPluginMsgVideoEncoderStateRsp),
      code(code),
      value(value),
      value2(value2) {}

VideoEncoderStateRsp::~VideoEncoderStateRsp() = default;

// The encoder's callback: forwards to the plugin, which outlives it (the
// plugin drops it only after the encoder was released).
class VideoEncoderPlugin::Callback : public avbase::VideoEncoderCallback {
 public:
  explicit Callback(VideoEncoderPlugin* plugin) : plugin_(plugin) {}
  int OnEncodedImage(
      const std::shared_ptr<avbase::EncodedVideoFrame>& frame) override {
    return plugin_->OnEncodedImage(frame);
  }
  int OnEncoderEvent(
      const std::shared_ptr<avbase::VideoEncoderEventBase>& event) override {
    return plugin_->OnEncoderEvent(event);
  }

 private:
  VideoEncoderPlugin* const plugin_;
};

// A null factory selects the dynamic one; tests or callers can pass their own. The plugin keeps a
// weak pointer to its queue so that encoder callbacks can tell whether the queue still exists
// without keeping it alive.
VideoEncoderPlugin::VideoEncoderPlugin(
    MicroCoreHandler* core,
    int id,
    std::unique_ptr<avbase::VideoEncoderFactory> factory)
    : PluginInterface(core,
                      id,
                      "video_encoder",
                      "ve",
                      nullptr,
                      SerialTaskQueue::kModeOwnThread),
      factory_(factory
                   ? std::move(factory)
                   : std::make_unique<avbase::DynamicVideoEncoderFactory>()),
      weak_queue_(GetTaskQueue()) {}

VideoEncoderPlugin::~VideoEncoderPlugin() {
  ReleaseEncoder();
  // Taken only after the release, because a frame delivered while the encoder shuts down needs
  // this mutex in OnEncodedImage.
  std::lock_guard<std::mutex> lock(delay_mutex_);
  delay_list_.clear();
}

// Takes the encoder apart from the top down. The generic encoder was given raw pointers to
// encoder_ and generic_callback_, and the latter one to callback_, so whatever is pointed to has
// to go later than its user. The null checks let it run on a half-built encoder or twice in a row,
// which the failure paths of DoInitEnc and the destructor rely on.
void VideoEncoderPlugin::ReleaseEncoder() {
  if (generic_encoder_) {
    generic_encoder_->Release();
    generic_encoder_.reset();
  }
  if (encoder_) {
    encoder_->Release();
    encoder_.reset();
  }
  generic_callback_.reset();
  callback_.reset();
  if (image_filter_) {
    image_filter_->Release();
    image_filter_.reset();
  }
  state_ = kStateReset;
}

int VideoEncoderPlugin::MsgProcess(std::shared_ptr<PluginMsg> msg) {
  DUV_LOGD(kVideoEncoderPluginTag, "plugin a msg process");
  if (!msg || msg->type() != kPluginMsgExEvent)
    return 0;
  auto* event = dynamic_cast<ExEventMsg*>(msg.get());
  if (!event)
    return 0;
  // The event gives the bitrate in bit/s and UpdateConfigReq takes kbit/s, so 1500000 is passed as
  // 1500. The results of both calls are not reported to the sender of the message.
  if (event->event_id == kEventForceIdr)
    ForceIdr();
  else if (event->event_id == kEventUpdateBitrate)
    UpdateConfigReq(event->values[0] / 1000, event->values[1]);
  return 0;
}

// There is one output: a new link takes the place of the old one. The mutex is needed because
// OnEncodedImage reads the link from whatever thread the encoder calls back on.
int VideoEncoderPlugin::LinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  DUV_LOGD(kVideoEncoderPluginTag, "plugin a link process");
  if (link) {
    std::lock_guard<std::mutex> lock(link_mutex_);
    link_ = std::move(link);
  }
  return 0;
}

int VideoEncoderPlugin::UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  DUV_LOGD(kVideoEncoderPluginTag, "plugin a unlink process");
  if (link) {
    std::lock_guard<std::mutex> lock(link_mutex_);
    link_.reset();
  }
  return 0;
}

int VideoEncoderPlugin::LinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int VideoEncoderPlugin::UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

void VideoEncoderPlugin::SendState(uint32_t code, int32_t value) {
  DUV_LOGD(kVideoEncoderPluginTag, "send event msgid %d %d",
           static_cast<int>(code), value);
  if (core())
    core()->NotifyMsg(std::make_shared<VideoEncoderStateRsp>(code, value, 0));
}

// Tells the engine when the queue gets full and when it has drained. The two marks lie apart and
// queue_full_ remembers the side, so a queue that hovers around one mark sends one message instead
// of one per frame. Reading the statistics here also lets the rate window close while frames flow.
void VideoEncoderPlugin::CheckQueue() {
  const VideoEncoderStatistics snapshot = GetStatistics();
  pending_ = GetTaskQueue()->PendingDataTasks();
  if (pending_ >= kQueueFullMark && !queue_full_) {
    queue_full_ = true;
    DUV_LOGW(kVideoEncoderPluginTag, "queue full, size = %d, fps = %d",
             pending_, snapshot.encoded_fps);
    SendState(kVideoEncoderQueueFull, snapshot.encoded_fps);
  } else if (pending_ <= kQueueDrainedMark && queue_full_) {
    queue_full_ = false;
    SendState(kVideoEncoderQueueDrained, snapshot.encoded_fps);
  }
}

// Asks the running encoder for one value. Without an encoder, or when it refuses, the result is
// -1; a caller for whom -1 could be a real value has to look at the answered flag. The value is
// cut to 32 bits on the way.
int64_t VideoEncoderPlugin::QueryOption(int32_t id, bool* answered) {
  auto option = std::make_shared<avbase::VideoEncoderOptionBase>(id);
  const bool ok = generic_encoder_ && generic_encoder_->GetOption(option) == 0;
  if (answered)
    *answered = ok;
  return ok ? static_cast<int32_t>(option->value) : -1;
}

// Records which kind of encoder really runs and tells the render which format to draw. Hardware
// fed with BGRA gives BGRA; hardware fed with I420, and software in either case, gives I420. It
// takes stats_mutex_ itself, so a caller must not hold that mutex.
void VideoEncoderPlugin::NotifyRealCodecEncoderUpdate(bool is_hard) {
  {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.software = !is_hard;
  }
  // The picture the render is to draw for this encoder: planar I420 for the
  // software encoder and for a hardware one fed I420, BGRA otherwise.
  const int format =
      !is_hard || i420_input_ ? kImageFormatI420 : kImageFormatBGRA;
  DUV_LOGI(kVideoEncoderPluginTag,
           "NotifyRealCodecEncoderUpdate formate %d is_hard %d", format,
           is_hard ? 1 : 0);
  if (!core())
    return;
  core()->SendMsg(
      render_plugin_id_.load(),
      std::make_shared<ExEventMsg>(kEventEncoderKind, is_hard ? 1 : 0, format,
                                   0, 0, 0, 0, std::string(), std::string()));
}

int VideoEncoderPlugin::InitEnc(const VideoEncoderInitConfig& config) {
  int result = kVideoQueueNotRunning;
  GetTaskQueue()->InvokeInternal(
      rtc::Location("InitEnc", "video_encoder_plugin:616"),
      [&] { result = DoInitEnc(config); });
  return result;
}

// Builds the encoder on the queue: checks the configuration, creates the encoder, wires the
// callbacks, starts it, then asks it for its alignment and kind. Every failure returns
// kVideoEncoderInitFailed with state_ at kStateReset, so DataProcess goes on refusing frames.
// state_ changes only as the last step, when everything it stands for exists.
int VideoEncoderPlugin::DoInitEnc(const VideoEncoderInitConfig& config) {
  DUV_LOGD(kVideoEncoderPluginTag, "encoder init");
  if (state_ != kStateReset) {
    DUV_LOGE(kVideoCheckTag, "CHECK(mState == TAVO_VENCODER_RESET)");
    // A second InitEnc replaces the encoder; the old one must not leak.
    ReleaseEncoder();
  }
  CheckQueue();
  {
    // Zero makes the next GetStatistics open a new rate window. This has to follow CheckQueue,
    // which reads the statistics and may open a window itself.
    std::lock_guard<std::mutex> lock(stats_mutex_);
    rate_window_start_ms_ = 0;
  }
  // The key-frame interval divides by the frame rate.
  if (config.fps <= 0 || config.codec < 0 || config.codec > 1) {
    DUV_LOGE(kVideoEncoderPluginTag, "init encoder failed, fps %d codec %d",
             config.fps, config.codec);
    return static_cast<int>(kVideoEncoderInitFailed);
  }

  avbase::VideoEncoderFormat format;
  if (config.codec == 0) {
    format.codec.codec_type = avbase::kVideoCodecH264;
    format.codec.profile = 5;
  } else {
    format.codec.codec_type = avbase::kVideoCodecH265;
    format.codec.profile = 0;
  }
  format.codec.hevc_profile = config.codec;
  format.implementation = config.software_encoder == 0
                              ? avbase::kEncoderHardware
                              : avbase::kEncoderSoftware;
  format.params[avbase::kParamEnableDynamic] = "true";
  codec_type_ = format.codec.codec_type;

  std::unique_ptr<avbase::VideoEncoder> made =
      factory_->CreateVideoEncoder(format);
  if (!made) {
    DUV_LOGE(kVideoEncoderPluginTag,
             "init encoder failed, create encoder failed.");
    return static_cast<int>(kVideoEncoderInitFailed);
  }
  encoder_ = std::move(made);
  {
    // Figures of an earlier encoder are wiped before this one can deliver anything. The frame rate
    // kept here is the one DoUpdateConfigReq later passes along with a new bitrate.
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_ = VideoEncoderStatistics();
    stats_.frame_rate = config.fps;
    stats_.target_bitrate_kbps = config.bitrate_kbps;
    has_stats_ = true;
  }
  // Armed before the encoder starts, so that the first parameter set or key frame it delivers is
  // marked as an update.
  sps_pps_update_.store(true);
  // Built from the bottom up, since each layer is handed a raw pointer to the one before it.
  // ReleaseEncoder goes the opposite way.
  callback_ = std::make_unique<Callback>(this);
  generic_callback_ = std::make_unique<avbase::GenericVideoEncoderCallback>(
      callback_.get(),
      avbase::GenericVideoEncoderCallback::kConvertToLengthPrefixed);
  generic_encoder_ = std::make_unique<avbase::GenericEncoder>(
      encoder_.get(), generic_callback_.get());

  avbase::VideoEncoderSettings settings;
  // The casts keep the low 16 bits, so width, height and frame rate have to be at most 65535.
  settings.width = static_cast<uint16_t>(config.width);
  settings.height = static_cast<uint16_t>(config.height);
  settings.start_bitrate_kbps = config.bitrate_kbps;
  settings.max_bitrate_kbps = config.max_bitrate_kbps;
  settings.start_bitrate_copy_kbps = config.bitrate_kbps;
  settings.frame_rate = static_cast<uint16_t>(config.fps);
  // Rounds (gop_frames - 1) / fps up to whole seconds. At 25 fps a group of 25 frames gives 48 /
  // 25 = 1, 50 gives 73 / 25 = 2 and 52 gives 75 / 25 = 3. The arithmetic is unsigned, so
  // gop_frames must not be negative and the sum with fps must be at least 2.
  settings.key_frame_interval_s =
      static_cast<int32_t>((static_cast<uint32_t>(config.gop_frames) +
                            static_cast<uint32_t>(config.fps) - 2u) /
                           static_cast<uint32_t>(config.fps));
  settings.reserved_e = 0;
  settings.key_frame_interval_ms = 0;
  settings.allow_b_frames = static_cast<uint8_t>(config.b_frames & 0xff);
  settings.threads = static_cast<uint8_t>(config.threads & 0xff);
  settings.content_type = 0;
  settings.reserved_f = 1;
  settings.background_switch_to_software = 0;
  settings.codec = format.codec;
  const int init_result = generic_encoder_->InitEncode(settings, 1);
  DUV_LOGI(kVideoEncoderPluginTag, "init encoder, ret=%d formate %d ",
           init_result, config.pixel_format);
  if (init_result != 0) {
    // No encoder of the asked kind could start (no software H.264 encoder
    // ships, for one): a plugin that went on would take frames and make
    // nothing.
    DUV_LOGE(kVideoEncoderPluginTag, "init encoder failed, ret=%d software %d",
             init_result, config.software_encoder);
    ReleaseEncoder();
    return static_cast<int>(kVideoEncoderInitFailed);
  }

  bool answered = false;
  int64_t alignment = QueryOption(avbase::kOptionWidthAlignment, &answered);
  if (!answered || alignment <= 0)
    alignment = kDefaultWidthAlignment;
  // With an alignment of 16 a width of 1080 leaves 8 and gets a filter, while 1280 leaves 0 and
  // gets none.
  if (config.width % alignment != 0) {
    image_filter_ = std::make_unique<ImageFilter>();
    if (image_filter_->Init(static_cast<int32_t>(alignment),
                            config.pixel_format) != 0) {
      DUV_LOGE(kVideoEncoderPluginTag, "imagefilter init failed");
      ReleaseEncoder();
      return static_cast<int>(kVideoEncoderInitFailed);
    }
  }
  // Has to be set before the notification below, which derives the render's format from it.
  i420_input_ = config.pixel_format == 5;
  const int64_t kind =
      QueryOption(avbase::kOptionImplementationKind, &answered);
  // An encoder that does not say what it is gets reported as software, which makes the render draw
  // I420.
  NotifyRealCodecEncoderUpdate(answered && kind == avbase::kEncoderHardware);
  state_ = kStateInitialised;
  return 0;
}

int VideoEncoderPlugin::UnInitEnc(int) {
  int result = kVideoQueueNotRunning;
  GetTaskQueue()->InvokeInternal(
      rtc::Location("UnInitEnc", "video_encoder_plugin:810"),
      [&] { result = DoUnInitEnc(); });
  return result;
}

// Releases the encoder first and clears up afterwards: a frame returned during the release can
// still find its entry in the delay list. Data tasks left in the queue would be refused one by one
// with a state message each, so they are removed. Without an encoder it reports
// kVideoEncoderNotInitialised and clears nothing.
int VideoEncoderPlugin::DoUnInitEnc() {
  CheckQueue();
  if (!generic_encoder_) {
    DUV_LOGE(kVideoEncoderPluginTag,
             "VideoEncoderPlugin encoder is not initialized");
    SendState(kVideoEncoderNotInitialised, 0);
    return static_cast<int>(kVideoEncoderNotInitialised);
  }
  ReleaseEncoder();
  DUV_LOGI(kVideoEncoderPluginTag, "EncoderUnInitReq leave msg %d", pending_);
  GetTaskQueue()->ClearDataTasks();
  if (GetTaskQueue()->monitor())
    GetTaskQueue()->monitor()->Reset();
  {
    // Frames the encoder never returned leave no entries behind.
    std::lock_guard<std::mutex> lock(delay_mutex_);
    delay_list_.clear();
  }
  pending_ = GetTaskQueue()->PendingDataTasks();
  DUV_LOGI(kVideoEncoderPluginTag, "EncoderUnInitReq finish leave msg %d",
           pending_);
  return 0;
}

int VideoEncoderPlugin::ForceIdr(int) {
  int result = kVideoQueueNotRunning;
  GetTaskQueue()->InvokeInternal(
      rtc::Location("ForceIdr", "video_encoder_plugin:770"),
      [&] { result = DoForceIdr(); });
  return result;
}

// Only sets a flag, which the next DataProcess call turns into a key frame. Several requests
// before that frame therefore yield one key frame, and with no further input none is made.
int VideoEncoderPlugin::DoForceIdr() {
  if (state_ == kStateInitialised && encoder_ && generic_callback_) {
    DUV_LOGI(kVideoEncoderPluginTag, "VideoEncoderPlugin ForceIdr");
    force_key_frame_ = true;
    return 0;
  }
  DUV_LOGE(kVideoEncoderPluginTag, "force idr, video encoder without init");
  SendState(kVideoEncoderNotInitialised, 0);
  return static_cast<int>(kVideoEncoderNotInitialised);
}

int VideoEncoderPlugin::UpdateConfigReq(int32_t bitrate_kbps,
                                        int32_t max_bitrate_kbps) {
  int result = kVideoQueueNotRunning;
  GetTaskQueue()->InvokeInternal(
      rtc::Location("UpdateConfigReq", "video_encoder_plugin:723"),
      [&] { result = DoUpdateConfigReq(bitrate_kbps); });
  return result;
}

// Passes a new target bitrate to the running encoder along with the frame rate from InitEnc. The
// encoder takes bit/s, so 1500 becomes 1500000; the product is a 32-bit int, which limits the
// input to 2147483 kbit/s.
int VideoEncoderPlugin::DoUpdateConfigReq(int32_t bitrate_kbps) {
  if (state_ != kStateInitialised) {
    DUV_LOGE(kVideoEncoderPluginTag,
             "updateconfig ,video encoder without init");
    return static_cast<int>(kVideoEncoderNotInitialised);
  }
  CheckQueue();
  if (!generic_encoder_) {
    SendState(kVideoEncoderNotInitialised, 0);
    return static_cast<int>(kVideoEncoderNotInitialised);
  }
  int32_t frame_rate = 0;
  {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.target_bitrate_kbps = bitrate_kbps;
    // Zero means not set: the next encoded frame becomes the new start of the measured duration.
    stats_.first_pts = 0;
    frame_rate = stats_.frame_rate;
  }
  DUV_LOGD(kVideoEncoderPluginTag, "Encoder set bitrate %d",
           bitrate_kbps * 1000);
  return generic_encoder_->SetRates(bitrate_kbps * 1000, frame_rate);
}

int VideoEncoderPlugin::SwitchEncoderType(int type) {
  int result = kVideoQueueNotRunning;
  GetTaskQueue()->InvokeInternal(
      rtc::Location("SwitchEncoderType", "video_encoder_plugin:753"),
      [&] { result = DoSwitchEncoderType(type); });
  return result;
}

// Only asks for the other kind: 1 means hardware and any other type software. The statistics and
// the render follow when the encoder reports the change through kEncoderEventImpSwitch, so a
// result of 0 does not mean the switch has happened.
int VideoEncoderPlugin::DoSwitchEncoderType(int type) {
  if (state_ != kStateInitialised) {
    DUV_LOGE(kVideoEncoderPluginTag,
             "SwitchEncoderType, but video encoder without init");
    return static_cast<int>(kVideoEncoderNotInitialised);
  }
  if (!generic_encoder_) {
    DUV_LOGE(kVideoEncoderPluginTag,
             "SwitchEncoderType, but generic_encoder_ is null");
    SendState(kVideoEncoderNotInitialised, 0);
    return static_cast<int>(kVideoEncoderNotInitialised);
  }
  return generic_encoder_->SetOption(
      std::make_shared<avbase::VideoEncoderOptionBase>(
          avbase::kOptionRequestImplementation, type == 1 ? 1 : 0));
}

VideoEncodeFigures VideoEncoderPlugin::Figures() {
  // One snapshot feeds all fields, so they belong to the same moment. Taking it may also close the
  // current rate window.
  const VideoEncoderStatistics s = GetStatistics();
  VideoEncodeFigures f;
  f.real_bps = s.encoded_bps;
  f.target_kbps = s.target_bitrate_kbps;
  f.fps = s.encoded_fps;
  f.width = s.encoded_width;
  f.height = s.encoded_height;
  f.qp = s.last_qp;
  f.total_frames = s.total_frames;
  f.encode_time_us = s.encoded_duration;
  f.encode_param = s.target_bitrate_kbps;
  f.encoder_mode = s.software ? 1 : 0;
  f.extra = s.frame_rate;
  return f;
}

// Returns a copy of the statistics, all defaults before the first encoder was made. No timer
// drives the rates: the first call more than 1000 ms after the window opened computes them over
// the real elapsed time and opens a new window. 30 frames in 1200 ms give 25 fps. Calls in between
// return the previous rates.
VideoEncoderStatistics VideoEncoderPlugin::GetStatistics() {
  const int64_t now = rtc::NowMs(rtc::TimeSource::kWall);
  std::lock_guard<std::mutex> lock(stats_mutex_);
  if (!has_stats_)
    return VideoEncoderStatistics();
  if (rate_window_start_ms_ == 0)
    rate_window_start_ms_ = now;
  const int64_t elapsed = now - rate_window_start_ms_;
  if (elapsed > 1000) {
    stats_.encoded_fps = static_cast<int32_t>(
        static_cast<double>(stats_.window_frames) * 1000.0 / elapsed);
    stats_.encoded_bps = static_cast<int64_t>(
        static_cast<double>(stats_.window_bits) * 1000.0 / elapsed);
    stats_.window_frames = 0;
    stats_.window_bits = 0;
    rate_window_start_ms_ = now;
  }
  return stats_;
}

void VideoEncoderPlugin::FlushQueue() {
  GetTaskQueue()->ClearDataTasks();
  if (GetTaskQueue()->monitor())
    GetTaskQueue()->monitor()->Reset();
  // Cleared without a drained message, so the next time the queue fills up it is announced again.
  queue_full_ = false;
}

size_t VideoEncoderPlugin::delay_list_size() {
  std::lock_guard<std::mutex> lock(delay_mutex_);
  return delay_list_.size();
}

// Turns one frame into encoder input and hands it over on the queue's thread. The early returns
// leave the report at its initial state; only a frame that got as far as Encode is marked as
// handed on. A failed Encode is logged but still returns 0, so one bad frame does not look like a
// plugin error to the sender.
int VideoEncoderPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                    std::shared_ptr<PluginLinkInfo> link) {
  if (!data) {
    DUV_LOGE(kVideoEncoderPluginTag, "video encoder received null data");
    SendState(kVideoEncoderNullData, 0);
    return static_cast<int>(kVideoEncoderNullData);
  }
  ConsumeReport report(GetTaskQueue()->monitor(), data->type());
  if (state_ != kStateInitialised) {
    DUV_LOGE(kVideoEncoderPluginTag, "add video frame without encoder init");
    SendState(kVideoEncoderNotInitialised, 0);
    return static_cast<int>(kVideoEncoderNotInitialised);
  }
  CheckQueue();
  if (!generic_encoder_) {
    DUV_LOGE(kVideoEncoderPluginTag, "generic_encoder_ is null");
    SendState(kVideoEncoderNotInitialised, 0);
    return static_cast<int>(kVideoEncoderNotInitialised);
  }
  auto frame = std::dynamic_pointer_cast<duv::VideoFrame>(data);
  if (!frame) {
    DUV_LOGE(kVideoEncoderPluginTag, "video encoder received data of type %d",
             data->type());
    return static_cast<int>(kVideoEncoderNullData);
  }
  // Asked anew for each frame because the encoder can switch kind while running. ToEncoderFrame
  // uses the kind to decide whether a pixel buffer stays native or becomes I420.
  const int kind =
      static_cast<int>(QueryOption(avbase::kOptionImplementationKind, nullptr));
  std::shared_ptr<duv::DUVVideoFrame> converted = ToEncoderFrame(frame, kind);
  {
    // The entry must be in the list before Encode, since the encoder may deliver the result from
    // within that call. For the same reason the lock ends before it: OnEncodedImage takes the same
    // mutex.
    std::lock_guard<std::mutex> lock(delay_mutex_);
    delay_list_.push_back(
        {rtc::NowMs(rtc::TimeSource::kWall), frame->timestamp});
    // Frames the encoder skips never come back for their entry. The cap keeps these from piling up
    // and gives up the oldest first.
    while (delay_list_.size() > kMaxDelayEntries)
      delay_list_.pop_front();
  }
  int frame_type = avbase::kVideoFrameDelta;
  // The request is spent on this frame, so the following ones are ordinary frames again.
  if (force_key_frame_) {
    force_key_frame_ = false;
    frame_type = avbase::kVideoFrameKey;
  }
  // A format the adapter does not convert gives a holder without a frame, so input can be null
  // here; the log line below allows for that.
  const std::shared_ptr<avbase::VideoFrame> input =
      converted ? converted->frame : nullptr;
  const int result = generic_encoder_->Encode(input, frame_type);
  if (result != 0) {
    DUV_LOGE(kVideoEncoderPluginTag,
             "Encode this frame (width=%d, height=%d) failed as ret=%d",
             input ? input->width : 0, input ? input->height : 0, result);
  }
  report.set_state(kConsumeHandedOn);
  pending_ = GetTaskQueue()->PendingDataTasks();
  return 0;
}

// Copies an encoded frame into a packet, sends it to the output and counts it. A null frame gives
// -1. Once the queue is gone the frame is ignored with 0, and a packet the output refuses does not
// change the result either.
int VideoEncoderPlugin::OnEncodedImage(
    const std::shared_ptr<avbase::EncodedVideoFrame>& frame) {
  if (!frame)
    return -1;
  if (!weak_queue_.lock())
    return 0;
  const avbase::EncodedFrameDetails details =
      avbase::GetEncodedFrameDetails(*frame);
  const int64_t pts_us = frame->timestamp_us;
  const int64_t dts_us = details.dts_us;
  auto packet = std::make_shared<VideoPacket>(frame->size);
  const bool parameter_sets = frame->frame_type == kParameterSetFrame;
  if (!parameter_sets) {
    std::lock_guard<std::mutex> lock(delay_mutex_);
    if (!delay_list_.empty()) {
      if (delay_list_.size() > 1) {
        DUV_LOGE(kVideoEncoderPluginTag,
                 "VideoEncoderPlugin::mVideoFramePtsDelayList.size() > 1 , "
                 "size %d",
                 static_cast<int>(delay_list_.size()));
      }
      // Used when no entry has this timestamp, for instance because the cap pushed it out.
      packet->input_time_ms = details.extra_time_b;
      // Searches by timestamp instead of taking the front, because frames can be skipped or come
      // back in another order. With entries for 0, 40000 and 80000, a frame of 40000 removes the
      // middle one and leaves the others waiting.
      for (auto it = delay_list_.begin(); it != delay_list_.end(); ++it) {
        if (it->pts_us == pts_us) {
          packet->input_time_ms = it->input_time_ms;
          delay_list_.erase(it);
          break;
        }
      }
      packet->output_time_ms = rtc::NowMs(rtc::TimeSource::kWall);
    }
  }
  packet->capture_time_ms = frame->timestamp_ms;
  packet->time_a = details.extra_time_a;
  packet->time_b = details.extra_time_b;
  packet->width = frame->width;
  packet->height = frame->height;
  packet->encode_duration_ms =
      details.encode_finish_ms - details.encode_start_ms;
  packet->picture_id = details.picture_id;
  packet->temporal_layer = details.temporal_layer_id;
  packet->reference_picture_delta = details.reference_picture_id_delta;
  if (packet->data && frame->size > 0)
    memcpy(packet->data, frame->data(), static_cast<size_t>(frame->size));
  // Both stamps carry the decode time in microseconds, and cts holds the distance to presentation
  // in milliseconds: a pts of 80000 with a dts of 40000 gives a cts of 40.
  packet->pts = dts_us;
  packet->dts = dts_us;
  packet->cts = (pts_us - dts_us) / 1000;
  if (parameter_sets)
    packet->packet_type = kVideoPacketConfig;
  else if (frame->frame_type == avbase::kVideoFrameKey)
    packet->packet_type = kVideoPacketKey;
  else
    packet->packet_type = kVideoPacketDelta;
  // The frame type is tested first, so a delta frame does not use up the flag. If parameter sets
  // and a key frame follow each other, only the first of the two is marked.
  if ((parameter_sets || frame->frame_type == avbase::kVideoFrameKey) &&
      sps_pps_update_.exchange(false)) {
    packet->sps_pps_update = 1;
  }
  packet->codec = codec_type_ == avbase::kVideoCodecH265
                      ? VideoPacket::kCodecH265
                      : VideoPacket::kCodecH264;
  DUV_LOGD(kVideoEncoderPluginTag,
           "video.encode=%p, OnEncodedImage, video.pkt=%p, frame.size=%d, "
           "pts=%lld, dts=%lld, cts=%lld, frame.type=%d pspupdate=%d",
           static_cast<void*>(this), static_cast<void*>(packet.get()),
           frame->size, static_cast<long long>(pts_us),
           static_cast<long long>(dts_us), static_cast<long long>(packet->cts),
           frame->frame_type, packet->sps_pps_update);
  // The copy keeps the link alive during the send, and the mutex is free again by then, so an
  // unlink does not have to wait for a slow output.
  std::shared_ptr<PluginLinkInfo> link;
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    link = link_;
  }
  // Having no output counts as success, so packets made before a link exists do not show up as
  // losses.
  const int sent = link ? link->SendData(packet) : 0;
  if (sent != 0) {
    // The output's backlog is full (or it is gone): the packet is lost.
    // Say so, but not for every packet of a long stall.
    if (send_failures_.fetch_add(1) % 100 == 0) {
      // The counter is tested before it is raised, so losses 1, 101, 201 and so on are logged.
      DUV_LOGW(kVideoEncoderPluginTag,
               "video packet not taken by the output, ret=%d, lost=%lld", sent,
               static_cast<long long>(send_failures_.load()));
    }
  }
  // Counts what the encoder produced, whether or not the output took it. The duration is the span
  // of timestamps since first_pts, where zero stands for not set.
  if (!parameter_sets) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    if (stats_.first_pts == 0)
      stats_.first_pts = pts_us;
    stats_.last_pts = pts_us;
    stats_.encoded_duration = stats_.last_pts - stats_.first_pts;
    ++stats_.total_frames;
    ++stats_.window_frames;
    // Widened before the multiplication, so that the bit count of a very large frame does not
    // overflow an int.
    stats_.total_bits += int64_t{frame->size} * 8;
    stats_.window_bits += int64_t{frame->size} * 8;
    stats_.last_qp = details.qp;
  }
  return 0;
}

// Keeps the plugin in step with changes inside the encoder. A new, reconfigured or switched
// encoder may use other parameter sets, so these three events arm the update flag for the next
// parameter set or key frame. The casts rely on the event's type field matching its class.
int VideoEncoderPlugin::OnEncoderEvent(
    const std::shared_ptr<avbase::VideoEncoderEventBase>& event) {
  if (!event)
    return 0;
  switch (event->type) {
    case avbase::kEncoderEventCreate: {
      sps_pps_update_.store(true);
      auto* create =
          static_cast<const avbase::VideoEncoderEventCreate*>(event.get());
      std::lock_guard<std::mutex> lock(stats_mutex_);
      // The size is recorded only once DoInitEnc has set up the statistics.
      if (has_stats_) {
        DUV_LOGI(kVideoEncoderPluginTag, "VideoEncoderEventCreate event: %s",
                 event->ToString().c_str());
        stats_.encoded_height = create->height;
        stats_.encoded_width = create->width;
      }
      break;
    }
    case avbase::kEncoderEventDestroy:
      DUV_LOGI(kVideoEncoderPluginTag, "VideoEncoderEventDestroy event: %s",
               event->ToString().c_str());
      break;
    case avbase::kEncoderEventReconfigure: {
      sps_pps_update_.store(true);
      DUV_LOGW(kVideoEncoderPluginTag, "VideoEncoderEventReconfigure event: %s",
               event->ToString().c_str());
      auto* re =
          static_cast<const avbase::VideoEncoderEventReconfigure*>(event.get());
      std::lock_guard<std::mutex> lock(stats_mutex_);
      stats_.encoded_height = re->new_height;
      stats_.encoded_width = re->new_width;
      break;
    }
    case avbase::kEncoderEventError:
      DUV_LOGE(kVideoEncoderPluginTag, "VideoEncoderError event: %s",
               event->ToString().c_str());
      break;
    case avbase::kEncoderEventImpSwitch: {
      sps_pps_update_.store(true);
      DUV_LOGW(kVideoEncoderPluginTag, "VideoEncoderEventImpSwitch event: %s",
               event->ToString().c_str());
      auto* sw =
          static_cast<const avbase::VideoEncoderEventImpSwitch*>(event.get());
      // Runs without stats_mutex_, unlike the cases above, because the notification locks it
      // itself and a std::mutex must not be locked twice by one thread.
      if (weak_queue_.lock()) {
        NotifyRealCodecEncoderUpdate(
            sw->direction == avbase::VideoEncoderEventImpSwitch::kToHardware);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace avcore
