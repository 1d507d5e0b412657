// The custom stream input part: the application's media and the mixed
// streams, handed to the custom video and audio process plugins.
#include "pusher/stream_input.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/rtc_base/time_utils.h"
#include "base/rtc_base/timestamp_aligner.h"
#include "core/audio_frame.h"
#include "core/core_log.h"
#include "core/duv_custom_video_frame.h"
#include "core/duv_frame.h"
#include "core/image_format.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/video_packet.h"
#include "platform/media/pixel_buffer.h"
#include "pusher/extern_video_packet_info.h"
#include "pusher/plugin_set.h"

namespace engine {
namespace {

// The audio process plugin's source kind of application PCM.
constexpr int kSourceExternal = 2;
// One log line per this many raw frames of the wrong size.
constexpr int64_t kSizeDropLogEvery = 100;

// A raw frame of the application's that owns its block from here: every
// refusal after this frees it once, when the item goes.
std::shared_ptr<duv::CustomVideoFrame> OwnedRawFrame(void* data, int size) {
  auto item = std::make_shared<duv::CustomVideoFrame>();
  item->SetData(static_cast<uint8_t*>(data), size);
  return item;
}

// Fills in what the raw-frame calls have in common. The direct and use_source_size flags are left
// to the caller, as they depend on whether a render plugin exists.
void Describe(duv::CustomVideoFrame& item,
              int64_t pts,
              int width,
              int height,
              int stride,
              int rotation,
              int source_id) {
  item.width = width;
  item.height = height;
  item.stride = stride;
  item.rotation = rotation;
  item.pts = pts;
  item.source_id = source_id;
}

}  // namespace

// The Input calls here take over the caller's block or buffer reference before their first check,
// so the caller must not release it afterwards, whether or not the data was accepted.
StreamInput::StreamInput(PartHost& host, PushView& push)
    : host_(host), push_(push) {}

StreamInput::~StreamInput() = default;

// Checks and sends on the pusher queue, unlike the other Input calls, which do so on the caller's
// thread. State and config are therefore those at the time the task runs, not at the time of the
// call.
void StreamInput::InputStreamVideoData(void* data,
                                       int size,
                                       int64_t pts,
                                       int width,
                                       int height,
                                       int stride,
                                       int rotation) {
  auto item = OwnedRawFrame(data, size);
  Describe(*item, pts, width, height, stride, rotation, kMainStreamId);
  // The task shares ownership of the item, so the frame lives until the task is done or dropped.
  // It also holds this, so the object must outlive queued tasks.
  host_.task_queue()->PostTask(avcore::CoreTask::create(
      RTC_FROM_HERE, "InputStreamVideoData", avcore::kTaskInvoke,
      [this, item]() mutable {
        auto custom = host_.Plugin(kCustomVideoPlugin);
        if (!host_.initialized() || !custom ||
            host_.state() != kStatePreviewing) {
          AVCORE_LOG(LS_ERROR) << "InputStreamVideoData return invalid state";
          return;
        }
        const avcore::LivePusherConfig cfg = host_.config();
        if (cfg.audioOnly)
          return;
        const bool render = host_.Plugin(kVideoRenderPlugin) != nullptr;
        // With an encoding size of 544x960 and no render plugin, even a 960x544 frame is dropped;
        // with one, any size passes.
        if (!render && (item->width != cfg.videoEncodingWidth ||
                        item->height != cfg.videoEncodingHeight)) {
          // Nothing would scale it to what the encoder was set up for.
          const int64_t n = ++stream_size_drops_;
          // Logs the 1st, 101st, 201st drop and so on. InputMixVideoStreamData uses the same
          // counter, so the number covers both.
          if (n % kSizeDropLogEvery == 1)
            AVCORE_LOG(LS_WARNING)
                << "InputStreamVideoData drops a " << item->width << "x"
                << item->height << " frame, encoding size "
                << cfg.videoEncodingWidth << "x" << cfg.videoEncodingHeight
                << " (" << n << " dropped)";
          return;
        }
        // Both flags follow from the missing render plugin: the frame has just been checked to
        // have the encoding size, so it can go on as it is.
        item->direct = !render;
        item->use_source_size = !render;
        // The result is not used; if the frame is refused, the item frees its block when the last
        // reference goes.
        host_.micro_core()->SendData(custom, item);
      }));
}

// Describes the frame field by field instead of using Describe, because a pixel buffer has up to
// four strides, one per plane.
void StreamInput::InputStreamPixelBuffer(platform::CVPixelBufferRef buffer,
                                         int width,
                                         int height,
                                         const int32_t strides[4],
                                         int64_t pts,
                                         int rotation) {
  // The item owns the reference: a refusal releases it once.
  auto item = std::make_shared<duv::CustomVideoFrame>();
  // Must come before the checks, so that an early return releases the reference through the item.
  item->SetPixelBuffer(buffer);
  auto custom = host_.Plugin(kCustomVideoPlugin);
  if (!host_.initialized() || !custom || host_.state() != kStatePreviewing) {
    AVCORE_LOG(LS_ERROR) << "InputStreamPixelBuffer return invalid state";
    return;
  }
  const avcore::LivePusherConfig cfg = host_.config();
  if (cfg.audioOnly)
    return;
  if (!host_.Plugin(kVideoRenderPlugin) && width == cfg.videoEncodingHeight &&
      height == cfg.videoEncodingWidth && (rotation + 360) % 90 != 0)
    return;
  item->width = width;
  item->height = height;
  // Null strides are allowed and give four zeros.
  for (int i = 0; i < 4; ++i)
    item->strides[i] = strides ? strides[i] : 0;
  item->rotation = rotation;
  item->pts = pts;
  // Frames of the stream mode carry this id, which RemoveMixVideoStream refuses to remove.
  item->source_id = kMainStreamId;
  host_.micro_core()->SendData(custom, item);
}

// Takes video the application has encoded itself and sends it straight to the push output, past
// the custom video and encoder plugins.
void StreamInput::InputEncodedVideoData(void* data,
                                        int size,
                                        int64_t pts,
                                        int64_t dts,
                                        int frame_type,
                                        int width,
                                        int height) {
  // Copied into the packet below; freed on every path.
  std::unique_ptr<void, decltype(&free)> owned(data, &free);
  // Taken once and used for both the check and the send, so the packet goes to the output that was
  // checked.
  auto output = push_.PushOutput();
  if (!host_.initialized() || host_.state() != kStatePreviewing || !output) {
    AVCORE_LOG(LS_ERROR) << "InputEncodedVideoData return invalid state";
    return;
  }
  if (host_.config().audioOnly || !data || size <= 0)
    return;
  // BitrateControl reads these records back through Snapshot for a screen push, where the encoder
  // plugin has no figures to give.
  if (auto info = push_.extern_video_info())
    info->RecordFrame(size, width, height, pts, frame_type);
  auto packet = std::make_shared<avcore::VideoPacket>(size);
  // The packet allocates its own buffer; without one the frame is given up before the copy.
  if (!packet->data)
    return;
  // The size was checked to be positive above, so the cast cannot turn a negative value into a
  // huge length.
  memcpy(packet->data, data, static_cast<size_t>(size));
  packet->width = width;
  packet->height = height;
  packet->codec = avcore::VideoPacket::kCodecH264;
  packet->packet_type = frame_type;
  // As the encoder plugin's packets: pts and dts in microseconds (the
  // decode time twice), cts in milliseconds.
  packet->pts = dts;
  // A frame with pts 2080000 and dts 2000000 gets 2000000 in both time fields, a cts of 80 ms and
  // a capture time of 2080 ms. The display time is thus found as the decode time plus cts.
  packet->dts = dts;
  packet->cts = (pts - dts) / 1000;
  packet->capture_time_ms = pts / 1000;
  // Wall-clock time, unlike the capture time, which stays on the application's own timeline.
  packet->output_time_ms = rtc::NowMs(rtc::TimeSource::kWall);
  host_.micro_core()->SendData(output, packet);
}

// Feeds the application's main PCM stream to the audio process plugin. True means that SendData
// returned 0; every refusal before it gives false.
bool StreamInput::InputStreamAudioData(int16_t* pcm,
                                       int size,
                                       int sample_rate,
                                       int channels,
                                       int64_t pts) {
  // Owned until the frame below adopts it.
  std::unique_ptr<int16_t, decltype(&free)> owned(pcm, &free);
  // Both the plugin and its control are needed: the control registers the source, and the plugin
  // receives the frames.
  auto process_plugin = host_.Plugin(kAudioProcessPlugin);
  auto process = host_.Controls().audio_process;
  if (!host_.initialized() || host_.state() != kStatePreviewing ||
      !process_plugin || !process) {
    AVCORE_LOG(LS_ERROR) << "InputStreamAudioData return invalid state";
    return false;
  }
  const avcore::LivePusherConfig cfg = host_.config();
  if (cfg.videoOnly || !pcm || size <= 0)
    return false;
  {
    // The first call registers the source and later calls reuse it; -1 marks that there is none
    // yet. Without the lock, two first calls at once could each add a source. The aligner keeps
    // state between calls and needs the same protection.
    std::lock_guard<std::mutex> lock(external_audio_mutex_);
    if (external_audio_source_ == -1)
      external_audio_source_ =
          process->AddAudioSource(kSourceExternal, cfg.audioScene);
    if (!external_audio_aligner_)
      external_audio_aligner_ = std::make_unique<rtc::TimestampAligner>();
    // Maps the application's clock onto the local monotonic one, so pts has to come in
    // microseconds. From here on pts is the translated value.
    pts = external_audio_aligner_->TranslateTimestamp(pts, rtc::TimeMicros());
  }
  // Samples per channel: 3840 bytes of 16-bit stereo are 3840 / 2 / 2 = 960. A channel count below
  // 1 gives 0 instead of a division by zero.
  const int samples = channels < 1 ? 0 : size / 2 / channels;
  AVCORE_LOG(LS_VERBOSE) << "audioFrame: len:" << size
                         << ", sampleRate:" << sample_rate
                         << ", channels:" << channels
                         << ", sampleCount:" << samples << ", pts:" << pts;
  // The frame takes the block over here, so release keeps the guard above from freeing it a second
  // time.
  auto frame = std::make_shared<avbase::AudioFrame>(
      owned.release(), static_cast<uint32_t>(size), 1, channels, sample_rate,
      samples, external_audio_source_.load(), pts, pts, pts);
  auto item = std::make_shared<duv::DUVAudioFrame>(std::move(frame));
  return host_.micro_core()->SendData(process_plugin, item) == 0;
}

// Registers one more PCM source and returns its id, which the caller passes to
// InputMixAudioStreamData and RemoveMixAudioStream. A refusal returns kReturnInvalidState.
int StreamInput::AddMixAudioStream(int format, int sample_rate, int channels) {
  const avcore::LivePusherConfig cfg = host_.config();
  AVCORE_LOG(LS_INFO) << "AddMixAudioStream Sample=" << sample_rate
                      << ", Channel=" << channels << ", Format=" << format;
  auto process = host_.Controls().audio_process;
  if (!host_.initialized() || host_.state() != kStatePreviewing || !process) {
    AVCORE_LOG(LS_WARNING) << "AddMixAudioStream return invalid param";
    return kReturnInvalidState;
  }
  if (cfg.videoOnly)
    return kReturnInvalidState;
  // Only 16-bit PCM is mixed: another format gets no source at all.
  if (format != 1)
    return kReturnInvalidState;
  // Each call adds a source of its own, whereas InputStreamAudioData shares a single one among its
  // calls.
  const int ssrc = process->AddAudioSource(kSourceExternal, cfg.audioScene);
  {
    // The rate and channel count are stored under the id because InputMixAudioStreamData is not
    // given them; the entry also marks the id as valid.
    std::lock_guard<std::mutex> lock(mix_audio_mutex_);
    mix_audio_[ssrc] = {sample_rate, channels};
  }
  AVCORE_LOG(LS_VERBOSE) << "AddMixAudioStream ssrc " << ssrc;
  return ssrc;
}

// Sends PCM for a source made by AddMixAudioStream. The pts goes through unchanged here, without
// the clock translation that InputStreamAudioData does.
bool StreamInput::InputMixAudioStreamData(int ssrc,
                                          int16_t* pcm,
                                          int size,
                                          int64_t pts) {
  // Frees the block on every refusal below, including an unknown ssrc; it too must come from
  // malloc.
  std::unique_ptr<int16_t, decltype(&free)> owned(pcm, &free);
  auto process_plugin = host_.Plugin(kAudioProcessPlugin);
  if (!host_.initialized() || host_.state() != kStatePreviewing) {
    AVCORE_LOG(LS_ERROR) << "InputMixAudioStreamData return invalid state";
    return false;
  }
  if (host_.config().videoOnly || !process_plugin || !pcm || size <= 0)
    return false;
  MixAudioFormat format;
  {
    // The format is copied out under the lock, so the lock is not held during SendData and a
    // removal meanwhile cannot invalidate it.
    std::lock_guard<std::mutex> lock(mix_audio_mutex_);
    auto it = mix_audio_.find(ssrc);
    // An id never added, or already removed, is refused here.
    if (it == mix_audio_.end())
      return false;
    format = it->second;
  }
  // With the stored format mono, 1920 bytes are 960 samples.
  const int samples = format.channels < 1 ? 0 : size / 2 / format.channels;
  auto frame = std::make_shared<avbase::AudioFrame>(
      owned.release(), static_cast<uint32_t>(size), 1, format.channels,
      format.sample_rate, samples, ssrc, pts, pts, pts);
  auto item = std::make_shared<duv::DUVAudioFrame>(std::move(frame));
  return host_.micro_core()->SendData(process_plugin, item) == 0;
}

// Undoes AddMixAudioStream. Like the adding, it takes effect only while previewing and not in a
// video-only push.
void StreamInput::RemoveMixAudioStream(int ssrc) {
  AVCORE_LOG(LS_INFO) << "RemoveMixAudioStream ssrc=" << ssrc;
  auto process = host_.Controls().audio_process;
  if (!host_.initialized() || host_.state() != kStatePreviewing || !process) {
    AVCORE_LOG(LS_WARNING) << "RemoveMixAudioStream() return invalid param";
    return;
  }
  if (host_.config().videoOnly)
    return;
  process->RemoveAudioSource(ssrc);
  {
    // Once the entry is gone, InputMixAudioStreamData returns false for this id.
    std::lock_guard<std::mutex> lock(mix_audio_mutex_);
    mix_audio_.erase(ssrc);
  }
  AVCORE_LOG(LS_VERBOSE) << "RemoveMixAudioStream";
}

// Builds a mixed stream in a fixed order: the custom video plugin if there is none, a texture if
// the format needs one, the view, its visibility, and last the source. The view's id ties them
// together and is what the caller gets back.
int StreamInput::AddMixVideoStream(const avcore::CustomVideoConfig& config) {
  AVCORE_LOG(LS_INFO) << "AddMixVideoStream width=" << config.width
                      << ", height=" << config.height
                      << ", stride=" << config.stride << ", fps=" << config.fps
                      << ", format=" << config.format
                      << ", rotation=" << config.rotation
                      << ", mix x=" << config.mix_x << ", y=" << config.mix_y
                      << ", w=" << config.mix_w << ", h=" << config.mix_h
                      << ", adjust=" << config.adjust;
  auto render_plugin = host_.Plugin(kVideoRenderPlugin);
  auto render = host_.Controls().output_canvas;
  if (!host_.initialized() || !render_plugin || !render ||
      host_.state() != kStatePreviewing) {
    AVCORE_LOG(LS_ERROR) << "AddMixVideoStream return invalid state";
    return kReturnInvalidState;
  }
  if (host_.config().audioOnly)
    return kReturnInvalidState;
  // Held to the end of the call, so two first streams cannot both make and link the plugin, and a
  // removal cannot run between the steps below.
  std::lock_guard<std::mutex> lock(mix_video_mutex_);
  // The custom video plugin of the stream mode is linked to the render
  // already; camera mode makes it for the first mixed stream and keeps it.
  if (!host_.Plugin(kCustomVideoPlugin)) {
    auto custom = host_.MakePlugin(kCustomVideoPlugin);
    if (!custom)
      return NoPlugin("AddMixVideoStream");
    // Frames from the custom plugin reach the render through this link, so it is made before a
    // stream is added.
    const int r =
        host_.micro_core()->LinkSourceDest(custom, render_plugin, nullptr);
    if (r != 0) {
      AVCORE_LOG(LS_ERROR) << "AddMixVideoStream link custom video return "
                           << r;
      return r;
    }
  }
  auto custom = host_.Controls().custom_video;
  if (!custom)
    return NoPlugin("AddMixVideoStream");
  uint32_t texture = 0;
  // For other formats no texture is made and the id stays 0, which the checks below read as none.
  const bool texture_format = config.format == avcore::kImageFormatTexture2D ||
                              config.format == avcore::kImageFormatTextureOES;
  if (texture_format)
    render->CreateTexture(config.format, &texture);
  avcore::MixFlowDesc desc;
  // The view description marks a missing texture with -1, while here it is 0.
  desc.texture = texture > 0 ? static_cast<int32_t>(texture) : -1;
  desc.input_format = config.format;
  desc.source_width = config.width;
  desc.source_height = config.height;
  desc.x = config.mix_x;
  desc.y = config.mix_y;
  desc.width = config.mix_w;
  desc.height = config.mix_h;
  desc.keep_width = config.adjust;
  int32_t id = -1;
  // Needs both a result that is not negative and an id that was filled in; id starts at -1 so that
  // an untouched one counts as a failure.
  const int result = render->CreateRenderMixFlowView(&desc, &id);
  if (result < 0 || id < 0) {
    // No view: nothing may stay registered under -1, and the texture would
    // have no owner left to destroy it.
    if (texture > 0)
      render->DestroyTexture(texture);
    AVCORE_LOG(LS_ERROR) << "AddMixVideoStream() result " << result
                         << ", video id " << id;
    // A view call that reports success but gives no id still returns a negative number, so the
    // caller can tell an error from an id by its sign.
    return result < 0 ? result : -1;
  }
  // The new view is switched on with the same rectangle it was created with.
  avcore::MixFlowVisibleDesc visible;
  visible.visible = true;
  visible.view_id = id;
  visible.x = config.mix_x;
  visible.y = config.mix_y;
  visible.width = config.mix_w;
  visible.height = config.mix_h;
  render->MixFlowVisible(&visible);
  // The source carries the texture made here, so that its frames are drawn
  // from it and the removal destroys it.
  avcore::CustomVideoConfig source = config;
  if (texture > 0)
    source.texture_id = static_cast<int32_t>(texture);
  // Registers the source under the view's id, so frames sent with that id as video_id find this
  // stream. It has to come after the view, which supplies the id.
  const int init = custom->InitReq(id, source);
  AVCORE_LOG(LS_VERBOSE) << "AddMixVideoStream video_id " << id << ", result "
                         << init;
  return id;
}

// Sends a raw frame for a stream made by AddMixVideoStream, with the same size rule as
// InputStreamVideoData but on the caller's thread.
void StreamInput::InputMixVideoStreamData(int video_id,
                                          void* data,
                                          int size,
                                          int64_t pts,
                                          int width,
                                          int height,
                                          int stride,
                                          int rotation) {
  // Wrapped before the checks so that a refusal frees the block.
  auto item = OwnedRawFrame(data, size);
  auto custom = host_.Plugin(kCustomVideoPlugin);
  if (!host_.initialized() || !custom || host_.state() != kStatePreviewing) {
    AVCORE_LOG(LS_ERROR) << "InputMixVideoStreamData return invalid state";
    return;
  }
  const avcore::LivePusherConfig cfg = host_.config();
  if (cfg.audioOnly)
    return;
  const bool render = host_.Plugin(kVideoRenderPlugin) != nullptr;
  if (!render &&
      (width != cfg.videoEncodingWidth || height != cfg.videoEncodingHeight)) {
    const int64_t n = ++stream_size_drops_;
    if (n % kSizeDropLogEvery == 1)
      AVCORE_LOG(LS_WARNING)
          << "InputMixVideoStreamData drops a " << width << "x" << height
          << " frame, encoding size " << cfg.videoEncodingWidth << "x"
          << cfg.videoEncodingHeight << " (" << n << " dropped)";
    return;
  }
  // Sets video_id as the source id; this is what separates a mixed frame from one of the main
  // stream in the same plugin.
  Describe(*item, pts, width, height, stride, rotation, video_id);
  item->direct = !render;
  item->use_source_size = !render;
  host_.micro_core()->SendData(custom, item);
}

// Moves or resizes a mixed view. The four numbers go to the canvas unchecked, and its result is
// returned as it is.
int StreamInput::MixVideoChangePosition(int video_id,
                                        float x,
                                        float y,
                                        float w,
                                        float h) {
  AVCORE_LOG(LS_INFO) << "MixVideoChangePosition vid=" << video_id
                      << ", x=" << x << ", y=" << y << ", w=" << w
                      << ", h=" << h;
  auto render = host_.Controls().output_canvas;
  if (!host_.initialized() || host_.state() != kStatePreviewing || !render) {
    AVCORE_LOG(LS_WARNING) << "MixVideoChangePosition return invalid param";
    return kReturnInvalidState;
  }
  if (host_.config().audioOnly)
    return kReturnInvalidState;
  const int result = render->MixFlowPosChange(video_id, x, y, w, h);
  AVCORE_LOG(LS_VERBOSE) << "MixVideoChangePosition return " << result;
  return result;
}

// Also allowed in the initialized state, so the mirroring can be set before the preview starts;
// the other mix calls that check the state want a running preview.
int StreamInput::MixVideoMirror(int video_id, bool mirror) {
  AVCORE_LOG(LS_INFO) << "MixVideoMirror vid=" << video_id
                      << ", mirror=" << mirror;
  if (!host_.initialized() || (host_.state() != kStateInitialized &&
                               host_.state() != kStatePreviewing)) {
    AVCORE_LOG(LS_WARNING) << "MixVideoMirror return invalid param";
    return kReturnInvalidState;
  }
  if (host_.config().audioOnly)
    return kReturnInvalidState;
  auto render = host_.Controls().output_canvas;
  if (!render)
    return NoPlugin("MixVideoMirror");
  // The wanted state, not a switch: asking for the state the view is in
  // changes nothing.
  const int result = render->SetMixFlowMirror(video_id, mirror);
  AVCORE_LOG(LS_VERBOSE) << "MixVideoMirror() return " << result;
  return result;
}

// Takes down what AddMixVideoStream built, but leaves the custom video plugin in place for later
// streams. There is no check for a running preview, so a stream can be removed after the preview
// has stopped.
void StreamInput::RemoveMixVideoStream(int video_id) {
  AVCORE_LOG(LS_INFO) << "RemoveMixVideoStream handler=" << video_id;
  auto custom = host_.Controls().custom_video;
  auto render = host_.Controls().output_canvas;
  if (!host_.initialized() || !custom || !render) {
    AVCORE_LOG(LS_WARNING) << "RemoveMixVideoStream return invalid state";
    return;
  }
  if (host_.config().audioOnly)
    return;
  if (video_id == kMainStreamId) {
    // The stream mode's own picture is no mixed stream.
    AVCORE_LOG(LS_WARNING) << "RemoveMixVideoStream refuses the main stream";
    return;
  }
  // The same lock as in AddMixVideoStream, so a stream is not taken apart while another is being
  // set up.
  std::lock_guard<std::mutex> lock(mix_video_mutex_);
  // The texture id is known only through the source, so it has to be read before UnInitReq gives
  // the source up. A value of 0 or less means there is no texture to destroy.
  const int32_t texture = custom->GetTextureId(video_id);
  if (texture > 0)
    render->DestroyTexture(static_cast<uint32_t>(texture));
  render->DestroyRenderMixFlowView(video_id);
  const int result = custom->UnInitReq(video_id);
  AVCORE_LOG(LS_VERBOSE) << "RemoveMixVideoStream result " << result;
}

}  // namespace engine
