// The engine's custom stream input: the application's own media in place of
// camera and microphone (raw and pixel-buffer pictures, encoded video, PCM),
// and the extra audio and video streams mixed into the push. It owns what
// the inputs remember between calls (the external audio source and its
// clock, the mixed audio formats, the count of dropped frames) and reaches
// the engine only through PartHost and PushView.
#ifndef PUSHER_STREAM_INPUT_H_
#define PUSHER_STREAM_INPUT_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "plugins/custom_video_control.h"
#include "pusher/part_host.h"

namespace rtc {
class TimestampAligner;
}  // namespace rtc

namespace platform {
class CVPixelBuffer;
using CVPixelBufferRef = CVPixelBuffer*;
}  // namespace platform

namespace engine {

class StreamInput {
 public:
  // The main stream's source in the custom video plugin.
  static constexpr int32_t kMainStreamId = 0;

  // `host` and `push` outlive the part.
  StreamInput(PartHost& host, PushView& push);
  ~StreamInput();
  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;

  // Media of the stream. Each takes ownership of what it is given (a
  // malloc'd block, one pixel buffer reference) and releases it on every
  // refusal. Raw frames go through the pusher queue; the others are handed
  // on from the caller's thread.
  void InputStreamVideoData(void* data,
                            int size,
                            int64_t pts,
                            int width,
                            int height,
                            int stride,
                            int rotation);
  void InputStreamPixelBuffer(platform::CVPixelBufferRef buffer,
                              int width,
                              int height,
                              const int32_t strides[4],
                              int64_t pts,
                              int rotation);
  // The application's own encoded video (`data` is copied, then freed),
  // to the current push's output.
  void InputEncodedVideoData(void* data,
                             int size,
                             int64_t pts,
                             int64_t dts,
                             int frame_type,
                             int width,
                             int height);
  // The application's PCM (malloc'd, `size` bytes, 16-bit samples), owned
  // from here; true when the audio process plugin took it.
  bool InputStreamAudioData(int16_t* pcm,
                            int size,
                            int sample_rate,
                            int channels,
                            int64_t pts);
  int32_t external_audio_source_id() const { return external_audio_source_; }

  // Mixed audio streams: extra sources of the audio process plugin's mixer.
  // From any thread. The ssrc, or -4 (state, no audio process plugin,
  // video only, or a format other than 1).
  int AddMixAudioStream(int format, int sample_rate, int channels);
  // Takes ownership of `pcm` (malloc'd); true when the mixer took it.
  bool InputMixAudioStreamData(int ssrc, int16_t* pcm, int size, int64_t pts);
  void RemoveMixAudioStream(int ssrc);
  // Mixed video streams: pictures of the application that the render
  // plugin draws as small views into the pushed picture. From any thread.
  // The stream's id (the render's view id), or -4 (state, no render plugin,
  // audio only), the code of a failed link or view request, or -1 when the
  // render made no view (any texture made for it is destroyed again).
  int AddMixVideoStream(const avcore::CustomVideoConfig& config);
  // Takes ownership of `data` (malloc'd, `size` bytes) and releases it on
  // every refusal.
  void InputMixVideoStreamData(int video_id,
                               void* data,
                               int size,
                               int64_t pts,
                               int width,
                               int height,
                               int stride,
                               int rotation);
  // The render's result, or -4 (state, no render plugin, audio only).
  int MixVideoChangePosition(int video_id, float x, float y, float w, float h);
  // Brings the stream's mirror to `mirror` (nothing changes when it is
  // there): the render's result, -1 without a render plugin, -4 (state,
  // audio only).
  int MixVideoMirror(int video_id, bool mirror);
  // In any state once the plugins exist: the stream's texture, view and
  // source go.
  void RemoveMixVideoStream(int video_id);

  // Raw frames dropped for a size other than the encoding size while no
  // render plugin scales them.
  int64_t stream_size_drops() const { return stream_size_drops_; }

 private:
  PartHost& host_;
  PushView& push_;

  std::atomic<int64_t> stream_size_drops_{0};
  // The audio process plugin's source of the application's PCM: made by
  // the first accepted frame, never reset.
  std::mutex external_audio_mutex_;
  std::atomic<int32_t> external_audio_source_{-1};
  // Moves the application's audio times onto the SDK's clock, as the
  // custom video plugin moves its pictures' times: an application whose
  // clock starts at 0 would otherwise have its sound stamped before the
  // stream's first picture, and the output would drop all of it.
  std::unique_ptr<rtc::TimestampAligner>
      external_audio_aligner_;  // guarded by external_audio_mutex_
  // Mixed audio streams by ssrc: sample rate and channels. Added, fed and
  // removed from application threads that need not be the same.
  struct MixAudioFormat {
    int32_t sample_rate = 0;
    int32_t channels = 0;
  };
  std::mutex mix_audio_mutex_;
  std::map<int32_t, MixAudioFormat> mix_audio_;  // guarded by mix_audio_mutex_
  // Keeps two first mixed video streams from both making the custom video
  // plugin.
  std::mutex mix_video_mutex_;
};

}  // namespace engine

#endif  // PUSHER_STREAM_INPUT_H_
