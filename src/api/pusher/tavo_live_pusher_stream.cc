// The application's own media (raw and encoded video, PCM, mixed streams)
// and the streaming mode, in which the pusher owns no camera or microphone
// and pushes the pictures and sound the application hands it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "api/pusher/tavo_live_pusher.h"
#include "core/duv_log.h"
#include "core/image_format.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/media/audio_format.h"
#include "platform/media/pixel_buffer.h"
#include "pusher/native_live_pusher.h"

#define PUSHER_LOG(level, ...) DUV_LOG(level, "TavoLivePusher", __VA_ARGS__)

namespace tavo_stream_input {

using avbase::LogLevel;

// Returned by addMixVideo and addMixAudio when the interactive pusher takes no media.
constexpr int kStreamRefused = -4;
// The engine's answer when a push is already running; startStreaming compares against it.
constexpr int kStreamPushRunning = -5;

// Bytes a raw frame of `format` needs when its first plane's rows are
// `stride` bytes apart (at least the picture's width); chroma rows follow
// the first plane's proportions. 0 for texture frames (no bytes), -1 for
// codes the pipeline does not know.
int64_t RequiredFrameBytes(int format, int width, int height, int stride) {
  if (format == avcore::kImageFormatTexture2D ||
      format == avcore::kImageFormatTextureOES) {
    return 0;
  }
  const avcore::ImageFormatPlanes* planes =
      avcore::GetImageFormatPlanes(format);
  if (!planes)
    return -1;
  // Bytes per pixel in the first plane: 3 for the two 24-bit formats, 4 for formats that share
  // BGRA's plane layout (found by comparing the table pointers), 1 for the rest.
  int64_t pixel_bytes = 1;
  if (format == avcore::kImageFormatRGB24 ||
      format == avcore::kImageFormatBGR24) {
    pixel_bytes = 3;
  } else if (planes == avcore::GetImageFormatPlanes(avcore::kImageFormatBGRA)) {
    pixel_bytes = 4;
  }
  // A stride smaller than the picture's row, 0 included, is raised to the tight row. A BGRA
  // picture 100 pixels wide with stride 100 therefore counts 400 bytes a row. The sums are 64-bit,
  // so large dimensions do not overflow an int.
  const int64_t row = std::max<int64_t>(stride, pixel_bytes * width);
  const int64_t h = height;
  // Odd sizes round the chroma up. An I420 frame of 5x3 with stride 5 has 15 luma bytes and two
  // chroma planes of 2 rows with 3 bytes each, 12 in all, so it needs 27.
  const int64_t chroma_rows = (h + 1) / 2;
  switch (format) {
    case avcore::kImageFormatI420:
    case avcore::kImageFormatYV12:
    case avcore::kImageFormatJ420:
      return row * h + 2 * ((row + 1) / 2) * chroma_rows;
    case avcore::kImageFormatNV21:
    case avcore::kImageFormatNV12:
    case avcore::kImageFormatNV21Alt:
      // One chroma plane with two bytes per chroma pixel: the total equals that of the three-plane
      // formats above.
      return row * h + ((row + 1) / 2) * 2 * chroma_rows;
    case avcore::kImageFormatJ444:
    case avcore::kImageFormatI444:
      return 3 * row * h;
    default:
      return row * h;  // packed
  }
}

// A malloc'd copy of `size` bytes, which the engine frees.
void* CopyForEngine(const void* data, int size) {
  // Allocated with malloc because the engine releases it with free. Null means out of memory, and
  // callers then drop the data. Copying lets the application reuse its buffer as soon as the call
  // returns.
  void* copy = malloc(static_cast<size_t>(size));
  if (copy)
    memcpy(copy, data, static_cast<size_t>(size));
  return copy;
}

// A picture without planes has one base address, and `plane` is then ignored.
uint8_t* PictureBase(TavoPixelBuffer& picture, size_t plane) {
  return picture.isPlanar() ? picture.baseAddressOfPlane(plane)
                            : picture.baseAddress();
}

// Bytes of one row of a plane's picture (its padding left out), or 0 for a
// pixel format the copy does not know.
size_t PictureRowBytes(const TavoPixelBuffer& picture, size_t plane) {
  switch (picture.pixelFormat()) {
    case TavoPixelBuffer::kNV12Full:
    // For a picture 640 wide whose chroma plane is 320 wide, both planes give 640 bytes a row.
    case TavoPixelBuffer::kNV12Video:
      // The chroma plane interleaves two bytes per chroma pixel.
      return picture.widthOfPlane(plane) * (plane == 0 ? 1 : 2);
    case TavoPixelBuffer::kI420:
      return picture.widthOfPlane(plane);
    case TavoPixelBuffer::kBGRA:
      return static_cast<size_t>(picture.width()) * 4;
    default:
      return 0;
  }
}

// The application's PCM as interleaved native-endian 16-bit samples, in
// memory the engine frees; null (with `bytes` 0) for a layout it cannot
// turn into that.
int16_t* PcmForEngine(const TavoAudioStreamDescription& d,
                      const std::vector<std::vector<uint8_t>>& buffers,
                      int* bytes) {
  *bytes = 0;
  size_t total = 0;
  for (const auto& b : buffers)
    total += b.size();
  // For interleaved input the 1 GiB limit also keeps the output's byte count within an int, since
  // no sample grows in the conversion. Zero channels is refused here because the frame count
  // divides by it.
  if (buffers.empty() || total == 0 || total > (1u << 30) ||
      d.channelsPerFrame == 0) {
    return nullptr;
  }
  const bool is_float =
      (d.formatFlags & platform::kAudioFormatFlagIsFloat) != 0;
  const bool planar =
      (d.formatFlags & platform::kAudioFormatFlagIsNonInterleaved) != 0;
  const size_t in_bytes = is_float ? 4 : 2;
  // Only 32-bit float and 16-bit integer samples are accepted, which is what makes the fixed
  // in_bytes above valid.
  if ((is_float && d.bitsPerChannel != 32) ||
      (!is_float && d.bitsPerChannel != 16)) {
    return nullptr;
  }
  const size_t channels = d.channelsPerFrame;
  // One buffer per channel when the samples are not interleaved.
  if (planar && buffers.size() != channels)
    return nullptr;
  // Integer division drops an incomplete last frame: 4099 bytes of 16-bit stereo give 1024 frames
  // and leave 3 bytes unused. For planar input the first channel's length decides the frame count.
  const size_t frames =
      planar ? buffers[0].size() / in_bytes : total / in_bytes / channels;
  if (frames == 0)
    return nullptr;
  auto* out = static_cast<int16_t*>(malloc(frames * channels * 2));
  if (!out)
    return nullptr;
  // Interleaved input is joined first, because a sample or frame may begin in one buffer and end
  // in the next.
  std::vector<uint8_t> joined;
  if (!planar) {
    joined.reserve(total);
    for (const auto& b : buffers)
      joined.insert(joined.end(), b.begin(), b.end());
  }
  const bool big_endian =
      (d.formatFlags & TavoSampleBuffer::kAudioFormatFlagIsBigEndian) != 0;
  for (size_t f = 0; f < frames; ++f) {
    for (size_t c = 0; c < channels; ++c) {
      const uint8_t* at = planar
                              ? buffers[c].data() + f * in_bytes
                              : joined.data() + (f * channels + c) * in_bytes;
      // A channel shorter than the first one is filled up with silence, so its missing samples are
      // not read.
      if (planar && buffers[c].size() < (f + 1) * in_bytes) {
        out[f * channels + c] = 0;
        continue;
      }
      uint8_t raw[4];
      memcpy(raw, at, in_bytes);
      if (big_endian) {
        // Reverses the sample's bytes in place: of four bytes, 0 swaps with 3 and 1 with 2; of
        // two, the pair swaps.
        for (size_t i = 0; i < in_bytes / 2; ++i)
          std::swap(raw[i], raw[in_bytes - 1 - i]);
      }
      int16_t sample = 0;
      if (is_float) {
        float v = 0;
        memcpy(&v, raw, 4);
        // The range is tested before the cast, since converting a float that does not fit is
        // undefined. A value of 0.5 becomes 16383, while 1.0 and above become 32767. NaN fails
        // both limits and does not equal itself, so it becomes 0.
        const float scaled = v * 32767.0f;
        sample = scaled >= 32767.0f    ? 32767
                 : scaled <= -32767.0f ? -32767
                 : scaled == scaled    ? static_cast<int16_t>(scaled)
                                       : 0;
      } else {
        memcpy(&sample, raw, 2);
      }
      out[f * channels + c] = sample;
    }
  }
  *bytes = static_cast<int>(frames * channels * 2);
  return out;
}

}  // namespace tavo_stream_input

using avbase::LogLevel;
using tavo_stream_input::kStreamPushRunning;
using tavo_stream_input::kStreamRefused;

// Shared by every pusher in the process and read again each time a step is re-posted, so a change
// takes effect from the next wait. It sets only the real time between steps; the clock in
// StreamingTimerTick advances by a fixed 50 per step.
std::atomic<int64_t> TavoLivePusher::streaming_timer_period_ms_{50};

// The 50 ms repeat timer: a serial queue of its own that re-posts one step
// after another. It holds the pusher weakly; once cancelled (on its own
// queue, so a step in progress has finished) no step runs.
struct TavoLivePusher::StreamingTimer {
  platform::dispatch_queue_t queue = nullptr;
  std::weak_ptr<TavoLivePusher> pusher;
  bool cancelled = false;  // read and written on `queue` only

  static const char kQueueKey;
  static void Fire(void* context) {
    auto* timer = static_cast<StreamingTimer*>(context);
    if (timer->cancelled)
      return;
    // The strong reference lasts for this statement only: it keeps the pusher alive during the
    // step and is dropped before the second look at `cancelled`.
    if (auto pusher = timer->pusher.lock(); pusher && pusher->Live())
      pusher->StreamingTimerTick();
    // The step may have dropped the last reference to the pusher, whose
    // destory cancelled the timer from here.
    if (timer->cancelled)
      return;
    // Posted only after the step has finished, so steps do not pile up when one is slow; the wait
    // counts from the end of the step.
    platform::dispatch_after_f(
        platform::dispatch_time(
            platform::DISPATCH_TIME_NOW,
            streaming_timer_period_ms_.load() * platform::NSEC_PER_MSEC),
        timer->queue, timer, &Fire);
  }
};

// Only the address serves, as the key under which the queue stores its timer; the value is not
// read. CancelStreamingTimer uses it to find out whether it is running on that queue.
const char TavoLivePusher::StreamingTimer::kQueueKey = 0;

TavoLivePusherMediaInput* TavoLivePusher::InteractiveMediaInput(
    const char* call) const {
  // The media calls are a separate interface that an interactive pusher may or may not implement.
  // The result is borrowed from rtc_pusher_, and on null the caller must give up, as the error is
  // already logged here.
  auto* input = dynamic_cast<TavoLivePusherMediaInput*>(rtc_pusher_.get());
  if (!input) {
    PUSHER_LOG(LogLevel::kError, "%s: the interactive pusher takes no media",
               call);
  }
  return input;
}

bool TavoLivePusher::CheckFrameSize(const char* call,
                                    int format,
                                    int width,
                                    int height,
                                    int stride,
                                    int size) {
  // Bad dimensions and unknown formats both end as -1 and are refused. A 640x360 NV12 frame with
  // stride 640 needs 230400 + 115200 = 345600 bytes; a larger buffer passes too. Texture formats
  // need 0, so any size that is not negative passes.
  const int64_t needed =
      width > 0 && height > 0 && stride >= 0
          ? tavo_stream_input::RequiredFrameBytes(format, width, height, stride)
          : -1;
  if (needed >= 0 && size >= 0 && size >= needed)
    return true;
  int64_t refused = 0;
  {
    // Guards just the counter, which inputMixVideoData also raises; the number is copied so that
    // logging runs without the lock.
    std::lock_guard<std::mutex> lock(stream_mutex_);
    refused = ++refused_frames_;
  }
  PUSHER_LOG(LogLevel::kError,
             "%s refused: %d bytes for a %dx%d frame of format %d (stride %d, "
             "%lld needed); %lld refused so far",
             call, size, width, height, format, stride,
             static_cast<long long>(needed), static_cast<long long>(refused));
  return false;
}

void TavoLivePusher::sendEncodedVideoDate(const char* data,
                                          int width,
                                          int height,
                                          int size,
                                          uint64_t pts,
                                          uint64_t dts,
                                          int packageType) {
  // Encoded data has no frame size to check against, so only a missing or empty buffer is turned
  // away. Unlike the raw calls, this one does not forward to an interactive pusher.
  if (!native_pusher_ || !data || size <= 0)
    return;
  void* copy = tavo_stream_input::CopyForEngine(data, size);
  if (!copy)
    return;
  native_pusher_->stream().InputEncodedVideoData(
      copy, size, static_cast<int64_t>(pts), static_cast<int64_t>(dts),
      packageType, width, height);
}

void TavoLivePusher::sendVideoData(const char* data,
                                   int width,
                                   int height,
                                   int size,
                                   uint64_t pts,
                                   int rotation) {
  if (checkLiveInteractiveMode()) {
    if (auto* input = InteractiveMediaInput("sendVideoData"))
      input->sendVideoData(data, width, height, size, pts, rotation);
    return;
  }
  if (!native_pusher_)
    return;
  // The call carries no stride, so the width stands in for it; formats with several bytes per
  // pixel are raised to their tight row in RequiredFrameBytes. The check must precede the copy,
  // since the engine is told the frame's dimensions as well as its size.
  if (!data || !CheckFrameSize("sendVideoData", config_->externVideoFormat,
                               width, height, width, size)) {
    return;
  }
  bool resize = false;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    // The output is resized only when the rotation differs from the last one seen, not with each
    // frame. A screen push leaves both the output and the remembered rotation alone. The decision
    // is taken under the lock and the engine call made after it.
    if (rotation != last_video_rotation_ && !is_screen_push_) {
      last_video_rotation_ = rotation;
      resize = true;
    }
  }
  if (resize) {
    // With resolution 7 the output follows the picture itself, with the sides exchanged for a
    // quarter turn: 1280x720 at 90 becomes 720x1280. Other settings use the configured push size.
    if (config_->resolution() != 7) {
      const TavoSize out = config_->getPushResolution();
      native_pusher_->video().ChangeResolution(static_cast<int>(out.width),
                                               static_cast<int>(out.height));
    } else if (rotation == 90 || rotation == -90) {
      native_pusher_->video().ChangeResolution(height, width);
    } else {
      native_pusher_->video().ChangeResolution(width, height);
    }
  }
  void* copy = tavo_stream_input::CopyForEngine(data, size);
  if (!copy)
    return;
  // The width is passed again as the stride, matching the check above. The timestamp goes through
  // unscaled, whereas the sample buffer path multiplies its milliseconds by 1000.
  native_pusher_->stream().InputStreamVideoData(
      copy, size, static_cast<int64_t>(pts), width, height, width, rotation);
}

void TavoLivePusher::sendPCMData(const char* data,
                                 int size,
                                 int sampleRate,
                                 int channel,
                                 uint64_t pts) {
  if (checkLiveInteractiveMode()) {
    if (auto* input = InteractiveMediaInput("sendPCMData"))
      input->sendPCMData(data, size, sampleRate, channel, pts);
    return;
  }
  if (!native_pusher_ || !data || size <= 0)
    return;
  // The engine gets its own copy, so `data` need only stay valid until this call returns.
  void* copy = tavo_stream_input::CopyForEngine(data, size);
  if (!copy)
    return;
  native_pusher_->stream().InputStreamAudioData(static_cast<int16_t*>(copy),
                                                size, sampleRate, channel,
                                                static_cast<int64_t>(pts));
}

int TavoLivePusher::addMixVideo(int format,
                                int width,
                                int height,
                                int rotation,
                                float displayX,
                                float displayY,
                                float displayW,
                                float displayH,
                                bool adjustHeight) {
  if (checkLiveInteractiveMode()) {
    auto* input = InteractiveMediaInput("addMixVideo");
    return input
               ? input->addMixVideo(format, width, height, rotation, displayX,
                                    displayY, displayW, displayH, adjustHeight)
               : kStreamRefused;
  }
  if (!native_pusher_)
    return 0;
  avcore::CustomVideoConfig mix;
  mix.width = width;
  mix.height = height;
  mix.stride = 0;
  mix.fps = 25;
  mix.rotation = rotation;
  mix.format = format;
  mix.mix_x = displayX;
  mix.mix_y = displayY;
  mix.mix_w = displayW;
  mix.mix_h = displayH;
  mix.adjust = adjustHeight;
  const int id = native_pusher_->stream().AddMixVideoStream(mix);
  // Only streams the engine accepted are recorded. The entry keeps the format, against which
  // inputMixVideoData checks each picture, and the mirror state, which starts as false.
  if (id >= 0) {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    mix_video_[id] = {format, false};
  }
  return id;
}

void TavoLivePusher::changeMixVideoPosition(int id,
                                            float displayX,
                                            float displayY,
                                            float displayW,
                                            float displayH) {
  if (checkLiveInteractiveMode()) {
    if (auto* input = InteractiveMediaInput("changeMixVideoPosition"))
      input->changeMixVideoPosition(id, displayX, displayY, displayW, displayH);
    return;
  }
  if (!native_pusher_)
    return;
  {
    // The render takes view 0 for the main picture: only a mixed stream's
    // id may move anything.
    std::lock_guard<std::mutex> lock(stream_mutex_);
    // The lock covers only this lookup and is released before the engine is called.
    if (mix_video_.count(id) == 0) {
      PUSHER_LOG(LogLevel::kWarning,
                 "changeMixVideoPosition: unknown stream %d", id);
      return;
    }
  }
  native_pusher_->stream().MixVideoChangePosition(id, displayX, displayY,
                                                  displayW, displayH);
}

void TavoLivePusher::setMixVideoMirror(int id, bool isMirror) {
  if (checkLiveInteractiveMode()) {
    if (auto* input = InteractiveMediaInput("setMixVideoMirror"))
      input->setMixVideoMirror(id, isMirror);
    return;
  }
  if (!native_pusher_)
    return;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    auto it = mix_video_.find(id);
    if (it == mix_video_.end()) {
      PUSHER_LOG(LogLevel::kWarning, "setMixVideoMirror: unknown stream %d",
                 id);
      return;
    }
    // Asking for the state already recorded does nothing, which spares the wait on the engine
    // below.
    if (it->second.mirrored == isMirror)
      return;
  }
  // Outside the lock: the engine waits for the render queue.
  if (native_pusher_->stream().MixVideoMirror(id, isMirror) != 0)
    return;
  // The new state is stored only after the engine accepted it, so a failed call can be repeated.
  // The stream is looked up afresh because it may have been removed while the lock was free, and
  // the old iterator would then be invalid.
  std::lock_guard<std::mutex> lock(stream_mutex_);
  auto it = mix_video_.find(id);
  if (it != mix_video_.end())
    it->second.mirrored = isMirror;
}

void TavoLivePusher::inputMixVideoData(int id,
                                       int64_t data,
                                       int width,
                                       int height,
                                       int stride,
                                       int size,
                                       int64_t pts,
                                       int rotation) {
  if (checkLiveInteractiveMode()) {
    if (auto* input = InteractiveMediaInput("inputMixVideoData"))
      input->inputMixVideoData(id, data, width, height, stride, size, pts,
                               rotation);
    return;
  }
  if (!native_pusher_)
    return;
  // Only ids addMixVideo handed out name a stream; none is copied before
  // its size is checked against that stream's format.
  int format = 0;
  bool known = false;
  int64_t refused = 0;
  {
    // The format is copied out here so that the size check and the picture copy run without the
    // lock; CheckFrameSize takes the same mutex when it refuses, and holding it would deadlock.
    std::lock_guard<std::mutex> lock(stream_mutex_);
    auto it = mix_video_.find(id);
    known = it != mix_video_.end();
    if (known)
      format = it->second.format;
    else
      refused = ++refused_frames_;
  }
  if (!known) {
    PUSHER_LOG(LogLevel::kError,
               "inputMixVideoData refused: unknown stream %d; %lld refused so "
               "far",
               id, static_cast<long long>(refused));
    return;
  }
  // The pointer travels as a 64-bit integer; going through intptr_t fits it to the platform's
  // pointer size before the cast.
  const void* source =
      reinterpret_cast<const void*>(static_cast<intptr_t>(data));
  const bool texture = format == avcore::kImageFormatTexture2D ||
                       format == avcore::kImageFormatTextureOES;
  if (!texture && (!source || !CheckFrameSize("inputMixVideoData", format,
                                              width, height, stride, size))) {
    return;
  }
  // A texture stream's pictures are in its texture: no bytes to copy.
  void* copy = nullptr;
  if (!texture) {
    copy = tavo_stream_input::CopyForEngine(source, size);
    if (!copy)
      return;
  }
  // For a texture stream both the data and the size go in as null and 0; the timestamp, dimensions
  // and rotation are still passed on.
  native_pusher_->stream().InputMixVideoStreamData(
      id, copy, copy ? size : 0, pts, width, height, stride, rotation);
}

void TavoLivePusher::removeMixVideo(int id) {
  if (checkLiveInteractiveMode()) {
    if (auto* input = InteractiveMediaInput("removeMixVideo"))
      input->removeMixVideo(id);
    return;
  }
  if (!native_pusher_)
    return;
  {
    // The id is forgotten before the engine drops the stream, so input that looks it up from now
    // on is refused here.
    std::lock_guard<std::mutex> lock(stream_mutex_);
    mix_video_.erase(id);
  }
  native_pusher_->stream().RemoveMixVideoStream(id);
}

int TavoLivePusher::addMixAudio(int channels, int format, int audioSample) {
  if (checkLiveInteractiveMode()) {
    auto* input = InteractiveMediaInput("addMixAudio");
    return input ? input->addMixAudio(channels, format, audioSample)
                 : kStreamRefused;
  }
  if (!native_pusher_)
    return 0;
  // The engine takes the format first and the channels last, unlike this method's own parameter
  // order.
  return native_pusher_->stream().AddMixAudioStream(format, audioSample,
                                                    channels);
}

bool TavoLivePusher::inputMixAudioData(int id,
                                       int64_t data,
                                       int size,
                                       int64_t pts) {
  if (checkLiveInteractiveMode()) {
    auto* input = InteractiveMediaInput("inputMixAudioData");
    return input && input->inputMixAudioData(id, data, size, pts);
  }
  // `data` is a pointer held in an integer, so 0 means null. False also stands for a failed copy
  // or, further down, the engine's own refusal.
  if (!native_pusher_ || !data || size <= 0)
    return false;
  void* copy = tavo_stream_input::CopyForEngine(
      reinterpret_cast<const void*>(static_cast<intptr_t>(data)), size);
  if (!copy)
    return false;
  return native_pusher_->stream().InputMixAudioStreamData(
      id, static_cast<int16_t*>(copy), size, pts);
}

void TavoLivePusher::removeMixAudio(int id) {
  if (checkLiveInteractiveMode()) {
    if (auto* input = InteractiveMediaInput("removeMixAudio"))
      input->removeMixAudio(id);
    return;
  }
  // Audio stream ids are not recorded in this class as the video ones are; the id goes straight to
  // the engine.
  if (native_pusher_)
    native_pusher_->stream().RemoveMixAudioStream(id);
}

// ---- Streaming mode ----

void TavoLivePusher::startStreaming(const std::string& url) {
  PUSHER_LOG(LogLevel::kDebug, "RPK intput startStreaming %s", url.c_str());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    start_push_report_result_ = false;
  }
  if (is_screen_push_)
    PublishVideoFrameInfo();
  if (!native_pusher_)
    return;
  const int r = native_pusher_->StartPushStream(url.c_str());
  // Any other result, failures included, is committed as a start. A push that was already running
  // is left out, so it is not counted twice.
  if (r != kStreamPushRunning)
    CommitMonitor(1, "startPush");
  // Held until the timer is stored, so two concurrent starts cannot create two timers. A second
  // start keeps the existing one.
  std::lock_guard<std::mutex> lock(stream_mutex_);
  if (streaming_timer_)
    return;
  auto* timer = new StreamingTimer();
  timer->queue = platform::dispatch_queue_create(
      "streaming_timer", platform::DISPATCH_QUEUE_SERIAL);
  if (!timer->queue) {
    delete timer;
    PUSHER_LOG(LogLevel::kError, "startStreaming: no repeat timer");
    return;
  }
  // Needs the pusher to be owned by a shared_ptr. A strong reference here would let the timer keep
  // its own pusher alive.
  timer->pusher = weak_from_this();
  // The value stored under the key is the timer itself, so a cancel running on another pusher's
  // timer queue is not mistaken for one on this queue.
  platform::dispatch_queue_set_specific(
      timer->queue, &StreamingTimer::kQueueKey, timer, nullptr);
  platform::dispatch_set_context(timer->queue, timer);
  // The queue owns the timer's memory. A delayed step still waiting in the queue holds the raw
  // timer pointer, so deleting the timer anywhere else could leave that step with a dangling one.
  platform::dispatch_set_finalizer_f(timer->queue, [](void* context) {
    delete static_cast<StreamingTimer*>(context);
  });
  streaming_timer_ = timer;
  // The first step runs without a delay. It is posted, not called, so its own locking of
  // stream_mutex_ merely waits until this method returns.
  platform::dispatch_async_f(timer->queue, timer, &StreamingTimer::Fire);
}

void TavoLivePusher::CancelStreamingTimer() {
  StreamingTimer* timer = nullptr;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    // Taking the pointer out under the lock means only one caller gets it: a repeated or
    // concurrent cancel finds null and returns, and the queue is released once. The lock is
    // dropped before the wait below, because a step in progress may need it to finish.
    std::swap(timer, streaming_timer_);
  }
  if (!timer)
    return;
  // On the timer's queue, so that a step in progress finishes first and
  // none follows.
  if (platform::dispatch_get_specific(&StreamingTimer::kQueueKey) == timer) {
    // Already on the timer's serial queue, as when a step drops the last reference to the pusher;
    // a synchronous call from here would wait for itself. Fire sees the flag when control returns
    // to it and posts nothing more.
    timer->cancelled = true;
  } else {
    platform::dispatch_sync_f(timer->queue, timer, [](void* context) {
      static_cast<StreamingTimer*>(context)->cancelled = true;
    });
  }
  platform::dispatch_release(timer->queue);  // the finalizer deletes it
}

bool TavoLivePusher::SyncStreamingTimer() {
  platform::dispatch_queue_t queue = nullptr;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    if (!streaming_timer_)
      return false;
    // Our own reference keeps the queue while we wait, without the lock
    // the timer's step takes.
    queue = streaming_timer_->queue;
    platform::dispatch_retain(queue);
  }
  // An empty step on the serial queue returns only after the steps ahead of it. A repeat whose
  // delay has not yet passed is not waited for.
  platform::dispatch_sync_f(queue, nullptr, [](void*) {});
  platform::dispatch_release(queue);
  return true;
}

// Repeats the last picture while the application sends no new one, so that the stream keeps
// moving. The decision is made under the lock, the sending after it.
void TavoLivePusher::StreamingTimerTick() {
  std::shared_ptr<TavoSampleBuffer> resend;
  int64_t pts = 0;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    // The clock starts at the first frame's time and then runs by itself.
    if (current_pts_ == 0) {
      current_pts_ = last_sample_pts_;
      return;
    }
    // Example with the last picture at 1000: the first step sets the clock to 1000, the next two
    // move it to 1050 and 1100, and the one after finds a gap of 100 and resends at 1100. That
    // time becomes the new mark, so a still source is repeated on every second step. A new picture
    // moves the mark and delays the repeat.
    if (current_pts_ - last_sample_pts_ >= 100 && last_sample_) {
      last_sample_pts_ = current_pts_;
      resend = last_sample_;
      pts = current_pts_;
    }
    current_pts_ += 50;
  }
  // Calls the overload with an explicit time, which neither resizes the output nor records the
  // sample. The local shared_ptr keeps the picture alive even if last_sample_ is replaced
  // meanwhile.
  if (resend)
    sendVideoSampleBuffer(resend, pts);
}

void TavoLivePusher::stopStreaming() {
  // The timer goes first, so that none of its steps can hand the engine a repeated picture once
  // the push has stopped.
  CancelStreamingTimer();
  if (native_pusher_)
    native_pusher_->StopPushStream();
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    // Besides freeing the picture, this makes the next push treat its first sample as new and set
    // the output size again.
    last_sample_.reset();
  }
  // The screen push lasts one push: the next needs startScreenCapture.
  EndScreenPush();
  CommitMonitor(1, "stopPush");
}

void TavoLivePusher::destoryStreaming() {
  PUSHER_LOG(LogLevel::kDebug, "TavoLivePusher destoryStreaming");
  // Music playing into the stream would outlive the pusher in the engine's
  // player otherwise.
  stopBGMAsync();
  // Cancelled before the sample is dropped below, and without stream_mutex_ held, since the cancel
  // takes that lock itself.
  CancelStreamingTimer();
  EndScreenPush();
  std::lock_guard<std::mutex> lock(stream_mutex_);
  last_sample_.reset();
}

// Entry for the application's pictures: it sets the output size when needed, sends the sample at
// its own time and then keeps a reference to it, because StreamingTimerTick may send the same
// picture again. The picture therefore outlives this call.
void TavoLivePusher::sendVideoSampleBuffer(
    const std::shared_ptr<TavoSampleBuffer>& sample) {
  if (checkLiveInteractiveMode()) {
    if (auto* input = InteractiveMediaInput("sendVideoSampleBuffer"))
      input->sendVideoSampleBuffer(sample);
    return;
  }
  if (!native_pusher_ || !sample || !sample->imageBuffer())
    return;
  const TavoPixelBuffer& picture = *sample->imageBuffer();
  const int64_t ms = sample->ptsMs();
  const int rotation = SampleRotation(*sample);
  bool resize = false;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    // The first picture of a push sets the output size; a picture whose
    // orientation attachment turns it the other way sets it again.
    resize = !last_sample_ || rotation != last_sample_rotation_;
  }
  if (resize) {
    const int w = picture.width();
    const int h = picture.height();
    if (config_->resolution() == 7) {
      // A quarter turn either way exchanges the sides, so a 1920x1080 picture at -90 gives an
      // output of 1080x1920; 180 keeps them.
      const bool sideways = rotation == 90 || rotation == -90;
      native_pusher_->video().ChangeResolution(sideways ? h : w,
                                               sideways ? w : h);
    } else {
      const TavoSize out = config_->getPushResolution();
      native_pusher_->video().ChangeResolution(static_cast<int>(out.width),
                                               static_cast<int>(out.height));
    }
  }
  sendVideoSampleBuffer(sample, ms);
  // Recorded after the sending, so the comparison above has seen the previous picture's rotation.
  // The time stored here is what the timer measures its gap from.
  std::lock_guard<std::mutex> lock(stream_mutex_);
  last_sample_ = sample;
  last_sample_pts_ = ms;
  last_sample_rotation_ = rotation;
}

// Used for both the output size and the picture handed to the engine, so the two agree on which
// way is up.
int TavoLivePusher::SampleRotation(const TavoSampleBuffer& sample) const {
  // A captured picture says itself which way is up: upside down (3), to be
  // turned a quarter clockwise (6, the engine's 90) or counter-clockwise
  // (8, its -90); the mirrored orientations push as they are. A picture
  // without the attachment follows the configuration.
  switch (sample.orientation()) {
    case 0:
      return config_->orientation == 1   ? -90
             : config_->orientation == 2 ? 90
                                         : 0;
    case 3:
      return 180;
    case 6:
      return 90;
    case 8:
      return -90;
    default:
      return 0;
  }
}

// The part shared by new pictures and the timer's repeats. `pts` is separate from the sample
// because a repeat carries the timer's clock, not the picture's original time.
void TavoLivePusher::sendVideoSampleBuffer(
    const std::shared_ptr<TavoSampleBuffer>& sample,
    int64_t pts) {
  if (!native_pusher_ || !sample || !sample->imageBuffer())
    return;
  const TavoPixelBuffer& picture = *sample->imageBuffer();
  const int32_t y_stride =
      static_cast<int32_t>(picture.isPlanar() ? picture.bytesPerRowOfPlane(0)
                                              : picture.bytesPerRow());
  const int32_t strides[4] = {y_stride, y_stride / 2, 0, 0};
  const int rotation = SampleRotation(*sample);
  // The engine takes this reference and releases it, also on refusal.
  auto* native = static_cast<platform::CVPixelBufferRef>(picture.native());
  // The extra retain is the reference the engine gives back; the sample keeps its own. The
  // milliseconds are multiplied by 1000, so 1100 goes in as 1100000.
  native_pusher_->stream().InputStreamPixelBuffer(
      platform::CVPixelBufferRetain(native), picture.width(), picture.height(),
      strides, pts * 1000, rotation);
}

void TavoLivePusher::sendAudioSampleBuffer(
    const std::shared_ptr<TavoSampleBuffer>& sample,
    int64_t type) {
  if (checkLiveInteractiveMode()) {
    if (auto* input = InteractiveMediaInput("sendAudioSampleBuffer"))
      input->sendAudioSampleBuffer(sample, type);
    return;
  }
  if (!native_pusher_ || !sample)
    return;
  // Samples of any other type are ignored without a log line. Application sound goes to the main
  // audio stream and microphone sound to a mixed stream beside it.
  if (type != TavoSampleBuffer::kTypeAudioApp &&
      type != TavoSampleBuffer::kTypeAudioMic) {
    return;
  }
  const TavoAudioStreamDescription& d = sample->audioStreamDescription();
  // Checked before the cast: NaN or 1e300 would be undefined.
  if (!(d.sampleRate >= 8000 && d.sampleRate <= 192000)) {
    PUSHER_LOG(LogLevel::kError,
               "sendAudioSampleBuffer: sample rate %g outside 8000..192000",
               d.sampleRate);
    return;
  }
  int bytes = 0;
  // The block belongs to this method until an engine call takes it, so each later way out must
  // either hand it over or free it.
  int16_t* pcm =
      tavo_stream_input::PcmForEngine(d, sample->audioBuffers(), &bytes);
  if (!pcm) {
    PUSHER_LOG(LogLevel::kError,
               "sendAudioSampleBuffer: unusable audio (%u channels, %u bits, "
               "flags %u)",
               d.channelsPerFrame, d.bitsPerChannel, d.formatFlags);
    return;
  }
  const int rate = static_cast<int>(d.sampleRate);
  const int channels = static_cast<int>(d.channelsPerFrame);
  const int64_t us = sample->ptsMs() * 1000;
  if (type == TavoSampleBuffer::kTypeAudioApp) {
    native_pusher_->stream().InputStreamAudioData(pcm, bytes, rate, channels,
                                                  us);
    return;
  }
  int handle = -1;
  {
    // The microphone's mixed stream is made by its first block (which is
    // then sent too); a refused creation is tried again with the next.
    std::lock_guard<std::mutex> lock(stream_mutex_);
    // Creating the stream under the lock keeps two blocks arriving together from making two
    // streams. A negative handle means there is none yet, and a refused id is not stored, so the
    // next block tries again.
    if (mic_audio_handle_ < 0) {
      const int id =
          native_pusher_->stream().AddMixAudioStream(1, rate, channels);
      if (id >= 0)
        mic_audio_handle_ = id;
    }
    handle = mic_audio_handle_;
  }
  if (handle < 0) {
    // The engine has not received the samples on this path, so they are freed here.
    free(pcm);
    PUSHER_LOG(LogLevel::kError,
               "sendAudioSampleBuffer: no microphone stream yet");
    return;
  }
  native_pusher_->stream().InputMixAudioStreamData(handle, pcm, bytes, us);
}

// Counts full rows with their padding, which makes it the buffer size convertVideoSampleBuffer
// needs at most. An NV12 picture of 1920x1080 with 1920 bytes per row in both planes gives 2073600
// + 1036800 = 3110400. Without a picture the result is 0.
int TavoLivePusher::getVideoSampleBufferSize(
    const std::shared_ptr<TavoSampleBuffer>& sample) {
  if (!sample || !sample->imageBuffer())
    return 0;
  const TavoPixelBuffer& picture = *sample->imageBuffer();
  size_t total = 0;
  if (picture.isPlanar()) {
    for (size_t i = 0; i < picture.planeCount(); ++i)
      total += picture.bytesPerRowOfPlane(i) * picture.heightOfPlane(i);
  } else {
    total = picture.bytesPerRow() * static_cast<size_t>(picture.height());
  }
  return static_cast<int>(total);
}

// Writes the planes one after another with the row padding removed. The caller must supply at
// least getVideoSampleBufferSize bytes, as the buffer's length is not passed and cannot be checked
// here.
int TavoLivePusher::convertVideoSampleBuffer(
    const std::shared_ptr<TavoSampleBuffer>& sample,
    uint8_t* nativeBuffer) {
  if (!sample || !sample->imageBuffer() || !nativeBuffer)
    return -1;
  TavoPixelBuffer& picture = *sample->imageBuffer();
  // Plane 0 having no row size marks a pixel format the copy does not know; testing it first
  // refuses the picture before anything is written.
  if (tavo_stream_input::PictureRowBytes(picture, 0) == 0) {
    PUSHER_LOG(LogLevel::kError, "convertVideoSampleBuffer: pixel format %u",
               picture.pixelFormat());
    return -1;
  }
  const size_t planes = picture.isPlanar() ? picture.planeCount() : 1;
  uint8_t* out = nativeBuffer;
  for (size_t i = 0; i < planes; ++i) {
    const size_t stride = picture.isPlanar() ? picture.bytesPerRowOfPlane(i)
                                             : picture.bytesPerRow();
    const size_t rows = picture.isPlanar()
                            ? picture.heightOfPlane(i)
                            : static_cast<size_t>(picture.height());
    // A row is never read past its bytes per row, so the copy stays
    // within getVideoSampleBufferSize too.
    const size_t row_bytes =
        std::min(tavo_stream_input::PictureRowBytes(picture, i), stride);
    const uint8_t* in = tavo_stream_input::PictureBase(picture, i);
    // Planes copied before this one stay in the buffer, so its contents are not to be used after
    // -1.
    if (!in)
      return -1;
    for (size_t r = 0; r < rows; ++r) {
      // The source advances by the stride and the output by the picture's bytes alone: with 704
      // bytes per row and 640 of picture, the last 64 of each row are skipped.
      memcpy(out, in + r * stride, row_bytes);
      out += row_bytes;
    }
  }
  return 0;
}
