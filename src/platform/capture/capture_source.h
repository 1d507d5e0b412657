// Where the capture stand-in's pictures come from. A capture device owns a
// factory of frame sources; a running capture session opens one source for
// its input device and pulls pictures from it on its capture thread.
//
// Sources:
// - synthetic: the test pattern of synthetic_picture.h, paced by the session;
// - file-fed: raw NV12 or I420 pictures, or a Y4M file, looped, paced by the
//   session (capture_file_source.h);
// - V4L2: a /dev/video device, paced by the device (capture_v4l2_source.h);
// - manual: pictures a test hands in one by one (ManualFrameFeed below).
#ifndef PLATFORM_CAPTURE_CAPTURE_SOURCE_H_
#define PLATFORM_CAPTURE_CAPTURE_SOURCE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/media/pixel_buffer.h"

namespace platform {

// One picture from a source.
struct CapturedPicture {
  // NV12 of the size the source was opened with (manual pictures: any
  // size); one reference for the receiver.
  CVPixelBufferRef buffer = nullptr;
  // When set, called once the session has handled the picture: true when it
  // reached the sample-buffer delegate (after the delegate returned), false
  // when it was dropped.
  std::function<void(bool delivered)> on_done;
  // The source drew the picture already turned by the delivery turns, at
  // the delivered size: the session only mirrors it.
  bool turned = false;
};

class CaptureFrameSource {
 public:
  virtual ~CaptureFrameSource() = default;

  // Prepares pictures of `width` x `height` at about `fps` frames a second.
  // False when the source cannot deliver that size.
  virtual bool Open(int width, int height, double fps) = 0;
  // The next picture, taken from `pool` (NV12 buffers of the opened size)
  // unless the source brings its own. Self-paced sources block until a
  // picture is there; the others return at once and the session paces them.
  // False once Interrupt was called or the source failed.
  virtual bool NextPicture(CVPixelBufferPoolRef pool,
                           CapturedPicture* picture) = 0;
  // Wakes a blocked NextPicture for good; called from another thread.
  virtual void Interrupt() {}
  // `count` pictures were due while the capture thread was held up. A
  // sensor does not wait for its reader: sources that number their
  // pictures skip these numbers.
  virtual void SkipPictures(uint32_t count) {}
  // The session turns each picture clockwise by `quarter_turns` quarters
  // (0 to 3) before delivery: the connection's orientation, which follows
  // how the phone is held. The sensor is fixed in the phone, landscape, so
  // it sees a scene turned the other way round; a source that films a
  // scene draws it so, and the delivered picture is upright. Called before
  // each NextPicture.
  virtual void SetDeliveryTurns(int quarter_turns) {}
  // NV12 buffers of the delivered size while the pictures are turned (null
  // otherwise): a source that draws its scene may draw it there upright and
  // mark the picture `turned`, instead of turning it into the sensor's
  // picture for the session to turn back. Called before each NextPicture.
  virtual void SetTurnedPool(CVPixelBufferPoolRef pool) {}
  virtual bool self_paced() const { return false; }
  // Whether the session may rotate and mirror the pictures (manual pictures
  // are delivered exactly as handed in).
  virtual bool transformable() const { return true; }
};

using CaptureFrameSourceFactory =
    std::function<std::unique_ptr<CaptureFrameSource>()>;

// The synthetic test pattern, frame numbers counting from 0 at each Open:
// the pattern stands upright in front of the phone, so the sensor's
// picture shows it turned against the delivery turns (the pattern is drawn
// at the delivered size and turned back into the sensor's picture).
std::unique_ptr<CaptureFrameSource> CreateSyntheticFrameSource();

// Whether synthetic pictures also carry the time they were drawn, in
// milliseconds of mach_absolute_time modulo 2^32, as a second bar code
// (ReadSyntheticPictureStamp reads it back): for measuring how long a
// picture takes to reach a server. Off by default; applies to every
// synthetic source from its next picture on.
void SetSyntheticCaptureStamps(bool on);

// Grain of up to +/- `amplitude` luma levels over synthetic pictures below
// their top quarter (the bar codes stay readable), changing every picture:
// a scene as costly to encode as a camera's, for tests whose encoder must
// reach its target bitrate. 0 (the default) turns it off; applies to every
// synthetic source from its next picture on.
void SetSyntheticCaptureGrain(int amplitude);

// Called on the capture thread with the capture time (mach_absolute_time,
// nanoseconds) of each synthetic picture that carries the sync flash.
using SyntheticFlashListener = std::function<void(uint64_t capture_ns)>;

// With a listener, the first synthetic picture taken at or after each whole
// second of mach_absolute_time carries the flash of DrawSyntheticFlashNV12,
// and the listener hears its capture time, so that a sound made at that
// moment can be matched with the picture after encoding: the A/V offset
// seen anywhere in a recording. Empty (the default): no flashes. Applies to
// every synthetic source from its next picture on.
void SetSyntheticCaptureFlash(SyntheticFlashListener listener);

// Pictures handed in by a test. Shared between the test and the sources
// that a device's factory makes from it (see MakeFactory).
class ManualFrameFeed : public std::enable_shared_from_this<ManualFrameFeed> {
 public:
  static std::shared_ptr<ManualFrameFeed> Create();

  // Queues `buffer` (retained) for the running capture. Returns at once.
  void Push(CVPixelBufferRef buffer);
  // Queues `buffer` and waits until the session has handled it; returns
  // whether it reached the delegate, false also after `timeout_ms` or when
  // no capture takes it.
  bool PushAndWait(CVPixelBufferRef buffer, int timeout_ms = 5000);
  // Pictures queued and not yet taken; they are released when the feed goes.
  size_t pending();

  CaptureFrameSourceFactory MakeFactory();

  ~ManualFrameFeed();

 private:
  friend class ManualFrameSource;
  ManualFrameFeed() = default;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<CapturedPicture> queue_;  // guarded by mutex_
};

}  // namespace platform

#endif  // PLATFORM_CAPTURE_CAPTURE_SOURCE_H_
