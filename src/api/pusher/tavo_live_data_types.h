// Plain value objects of the pusher's public interface. They have no
// behaviour; their meaning comes from the calls that fill or read them.
// (TavoLivePushError lives in tavo_live_push_error.h.)
#ifndef API_PUSHER_TAVO_LIVE_DATA_TYPES_H_
#define API_PUSHER_TAVO_LIVE_DATA_TYPES_H_

#include <stdint.h>

#include <string>
#include <vector>

// The platform's pixel buffer behind a video frame. Opaque to the
// application, which only passes it on; valid during the call that hands it
// over (not retained).
struct TavoPixelBuffer;

// An audio block handed to the audio-sample delegate. `dataPtr` is the
// engine's buffer, valid only during the call.
struct TavoLivePusherAudioDataSample {
  int64_t dataPtr = 0;   // address of the block's PCM samples
  int numOfSamples = 0;  // samples per channel
  int bytesPerSample = 0;
  int numOfChannels = 0;
  int samplesPerSec = 0;  // Hz
};

// A video frame passed between the application and the interactive mode.
struct TavoLiveVideoDataSample {
  int64_t format = 0;                      // pixel format code
  int64_t type = 0;                        // kind of the frame's buffer
  TavoPixelBuffer* pixelBuffer = nullptr;  // not retained
  int64_t dataPtr = 0;                     // packed data
  int64_t dataYPtr = 0;
  int64_t dataUPtr = 0;
  int64_t dataVPtr = 0;
  int64_t dataLength = 0;  // bytes
  int strideY = 0;
  int strideU = 0;
  int strideV = 0;
  int stride = 0;  // of packed data
  int height = 0;
  int width = 0;
  int rotation = 0;  // degrees
  int64_t timeStamp = 0;
  int encodeCostMs = 0;
};

// Configuration of the live player.
struct TavoLivePlayConfig {
  uint64_t renderMode = 0;
  bool mirror = false;
  int64_t rotationMode = 0;
  // How long a started play may wait for the engine to report it playing
  // before the player gives up with an error; 0 or less: no limit.
  int64_t startTimeoutMs = 10000;
};

// One stream of a mixing layout.
struct TavoLiveMixStream {
  std::string userId;  // a copy, never shared with the caller's string
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int zOrder = 0;
};

// The mixing layout handed to the interactive mode.
struct TavoLiveTranscodingConfig {
  int backgroundColor = 0;
  int64_t cropMode = 1;
  std::vector<TavoLiveMixStream> mixStreams;
};

#endif  // API_PUSHER_TAVO_LIVE_DATA_TYPES_H_
