// Picture containers shared by capture, encoders and the real-time stack.
// Buffers are reference counted and held through rtc::scoped_refptr; the
// counts are atomic, the pixels are not guarded.
#ifndef BASE_VIDEO_VIDEO_FRAME_BUFFER_H_
#define BASE_VIDEO_VIDEO_FRAME_BUFFER_H_

#include <cstdint>

#include "base/rtc_base/ref_count.h"
#include "base/rtc_base/scoped_refptr.h"

namespace webrtc {

class I420BufferInterface;

class VideoFrameBuffer : public rtc::RefCountInterface {
 public:
  // Layout codes of type().
  static constexpr int kNative = 0;
  static constexpr int kI420 = 1;

  virtual int type() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // The picture as I420; an I420 buffer returns itself.
  virtual rtc::scoped_refptr<I420BufferInterface> toI420() = 0;
  // True when the caller holds the only reference (supplied by
  // rtc::RefCountedObject).
  virtual bool HasOneRef() const = 0;

 protected:
  ~VideoFrameBuffer() override = default;
};

// Three planes, chroma rounded up: (w + 1) / 2 × (h + 1) / 2.
class PlanarYuvBuffer : public VideoFrameBuffer {
 public:
  virtual int chromaWidth() const { return (width() + 1) / 2; }
  virtual int chromaHeight() const { return (height() + 1) / 2; }
  virtual const uint8_t* dataY() const = 0;
  virtual const uint8_t* dataU() const = 0;
  virtual const uint8_t* dataV() const = 0;
  virtual int strideY() const = 0;
  virtual int strideU() const = 0;
  virtual int strideV() const = 0;

 protected:
  ~PlanarYuvBuffer() override = default;
};

class I420BufferInterface : public PlanarYuvBuffer {
 public:
  int type() const override { return kI420; }

 protected:
  ~I420BufferInterface() override = default;
};

}  // namespace webrtc

#endif  // BASE_VIDEO_VIDEO_FRAME_BUFFER_H_
