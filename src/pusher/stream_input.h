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

  // See NativeLivePusher for what each call takes and returns.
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
  void InputEncodedVideoData(void* data,
                             int size,
                             int64_t pts,
                             int64_t dts,
                             int frame_type,
                             int width,
                             int height);
  bool InputStreamAudioData(int16_t* pcm,
                            int size,
                            int sample_rate,
                            int channels,
                            int64_t pts);
  int32_t external_audio_source_id() const { return external_audio_source_; }

  int AddMixAudioStream(int format, int sample_rate, int channels);
  bool InputMixAudioStreamData(int ssrc, int16_t* pcm, int size, int64_t pts);
  void RemoveMixAudioStream(int ssrc);
  int AddMixVideoStream(const avcore::CustomVideoConfig& config);
  void InputMixVideoStreamData(int video_id,
                               void* data,
                               int size,
                               int64_t pts,
                               int width,
                               int height,
                               int stride,
                               int rotation);
  int MixVideoChangePosition(int video_id, float x, float y, float w, float h);
  int MixVideoMirror(int video_id, bool mirror);
  void RemoveMixVideoStream(int video_id);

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
