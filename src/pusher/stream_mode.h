// The stream mode's life cycle: the application supplies video and audio
// itself in place of camera and microphone. This part builds the stream's
// chains (custom video -> [render ->] [sharpener ->] encoder, audio process
// -> audio encoder, and the microphone when the audio is not the
// application's), starts and stops its preview and push, and takes the
// chains apart again. Its media goes in through the stream input part.
#ifndef PUSHER_STREAM_MODE_H_
#define PUSHER_STREAM_MODE_H_

#include <memory>

#include "pusher/part_host.h"

namespace avcore {
class PluginInterface;
}  // namespace avcore

namespace engine {

class AudioCapture;
class Preview;
class PushSession;
class VideoCanvas;

class StreamMode {
 public:
  // The parts the stream mode drives, all outliving it.
  struct Parts {
    Preview& preview;
    VideoCanvas& canvas;
    PushSession& session;
    AudioCapture& audio_capture;
  };
  StreamMode(PartHost& host, PushView& push, SessionHost& state, Parts parts)
      : host_(host), push_(push), state_(state), parts_(parts) {}
  StreamMode(const StreamMode&) = delete;
  StreamMode& operator=(const StreamMode&) = delete;

  // Makes and links the stream's plugins and sets up its sources: 0 or the
  // failing audio step's code. The engine's set-up is done already.
  int Build();
  // Pusher queue, each. Preview: 0, -4 (not initialised or not in state 2)
  // or the preview step's result; `full` starts the whole preview, else the
  // render alone.
  int StartPreview(void* view, int width, int height, bool full);
  // 0, -1, -2 or -4 (not previewing).
  int StopPreview();
  // 0, -4 (not pushing) or -1.
  int StopPush();
  // Stops a push, unlinks the chains and tears the canvas down; the
  // plugins stay. False when refused for the engine's state.
  bool Destroy();

 private:
  int StartAudioDevice();
  // Puts a render plugin, made now when there is none, in front of the
  // sharpener or encoder; the render made, or null.
  std::shared_ptr<avcore::PluginInterface> InsertRender(bool always_make);
  void UnlinkVideo();

  PartHost& host_;
  PushView& push_;
  SessionHost& state_;
  const Parts parts_;
};

}  // namespace engine

#endif  // PUSHER_STREAM_MODE_H_
