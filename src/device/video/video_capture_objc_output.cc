// Captured frame delivery: arrival on the camera queue, the frame task on
// the output task queue, and the frame handed to the facade.
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "base/rtc_base/location.h"
#include "base/rtc_base/time_utils.h"
#include "core/native_pixel_buffer.h"
#include "device/video/video_capture.h"
#include "device/video/video_capture_log.h"
#include "device/video/video_capture_objc.h"

using platform::CVPixelBufferRef;

namespace {

// BT.709 when the buffer says so, BT.601 (SMPTE 170M) otherwise.
uint8_t MatrixOf(CVPixelBufferRef buffer) {
  std::optional<platform::CFValue> matrix = platform::CVBufferGetAttachment(
      buffer, platform::kCVImageBufferYCbCrMatrixKey, nullptr);
  // A missing attachment or one that is not a string falls through to 6.
  if (matrix && std::holds_alternative<std::string>(*matrix) &&
      std::get<std::string>(*matrix) ==
          platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2) {
    return 1;
  }
  return 6;
}

}  // namespace

void Video_Capture_Objc::captureOutputDidOutputSampleBuffer(
    platform::AVCaptureOutput* output,
    platform::CMSampleBufferRef sample_buffer,
    platform::AVCaptureConnection* connection) {
  // The mutex guards the waiting list against the output task. It is recursive because
  // OutputVideoFrame holds it while calling onOutputBuffer, which takes it again.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (_leaveThread.load()) {
    VCAP_LOG(LS_INFO, "event") << "_leaveThread";
    return;
  }
  // When delivery falls behind, the new frame is dropped and the waiting ones stay. The limit
  // matters because the camera fills a small pool of buffers and stalls if too many are held.
  if (_outputArray.size() >= kMaxWaitingBuffers) {
    VCAP_LOG(LS_INFO, "event") << "captureOutput drop frame";
    return;
  }
  CVPixelBufferRef buffer =
      platform::CMSampleBufferGetImageBuffer(sample_buffer);
  if (!buffer)
    return;
  std::shared_ptr<platform::AVCaptureDevice> device = captureDevice();
  PixelBufferObject entry;
  // Fixed at arrival, so a frame still waiting while the camera is switched keeps the side it was
  // taken with.
  entry.source =
      device && device->position() == platform::AVCaptureDevicePositionFront
          ? 1
          : 0;
  // The sample buffer belongs to the caller only for the length of this callback. The retain keeps
  // the pixels until OutputVideoFrame releases them.
  entry.pixel_buffer = platform::CVPixelBufferRetain(buffer);
  _outputArray.push_back(entry);
  auto self = shared_from_this();
  std::shared_ptr<avcore::CoreTask> task = avcore::CoreTask::create(
      rtc::Location("-[Video_Capture_Objc "
                    "captureOutput:didOutputSampleBuffer:fromConnection:]",
                    "video_capture_objc:1022"),
      "OutputVideoFrame", avcore::kTaskData,
      [self] { self->OutputVideoFrame(); });
  // A refused post leaves the buffer waiting: a later task or the stop
  // takes it.
  if (task && _serial_task_q)
    _serial_task_q->PostTask(std::move(task));
}

void Video_Capture_Objc::captureOutputDidDropSampleBuffer(
    platform::AVCaptureOutput* output,
    platform::CMSampleBufferRef sample_buffer,
    platform::AVCaptureConnection* connection) {
  // The system dropped this frame before delivering it, so there is no retained buffer to give
  // back. Frames refused for a full waiting list are logged in the arrival callback instead.
  VCAP_LOG(LS_INFO, "api") << "captureOutput didDropSampleBuffer";
}

void Video_Capture_Objc::OutputVideoFrame() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (_leaveThread.load()) {
    VCAP_LOG(LS_INFO, "event") << "_leaveThread";
    return;
  }
  // A task may find nothing left, since tasks and buffers are matched by count alone: each task
  // takes the oldest buffer, whichever arrival posted it.
  if (_outputArray.empty())
    return;
  PixelBufferObject entry = _outputArray.front();
  _outputArray.pop_front();
  onOutputBuffer(entry.pixel_buffer, entry.source);
  // Pairs with the retain at arrival and runs for every way out of onOutputBuffer, so a paused or
  // unreadable frame is given back too.
  platform::CVPixelBufferRelease(entry.pixel_buffer);
}

void Video_Capture_Objc::onOutputBuffer(CVPixelBufferRef buffer,
                                        int32_t source) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (_isPaused.load())
    return;
  // The plane addresses below are valid only while this lock is held, and each path after it has
  // to unlock once with the same flags.
  if (platform::CVPixelBufferLockBaseAddress(buffer, 0) !=
      platform::kCVReturnSuccess) {
    return;
  }
  auto* plane0 = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  const int stride0 =
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0));
  auto* plane1 = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  const int stride1 =
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1));
  const int w = static_cast<int>(platform::CVPixelBufferGetWidth(buffer));
  const int h = static_cast<int>(platform::CVPixelBufferGetHeight(buffer));
  const int data_size =
      static_cast<int>(platform::CVPixelBufferGetDataSize(buffer));
  const uint8_t matrix = MatrixOf(buffer);
  // Rounded up so that an odd edge keeps its chroma sample: a 5x3 frame has 3x2 chroma samples.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  const int32_t output_type = _outputType.load();

  // A face point lives at most 10 s without a newer face. On the clock the
  // face focus stamps with (tests may simulate it).
  if (_isAutoFocusFaceModeEnabled.load()) {
    const int64_t now = rtc::TimeMillis();
    // The test is strict: a point stamped at 5000 still stands at 15000 and is reset at 15001.
    // Clearing the flag keeps later frames from repeating the reset.
    if (_isFocusPointSet.load() && now - _lastFocusTime.load() > 10000) {
      ResetCameraFocusConfiguration();
      _isFocusPointSet = false;
    }
  }

  if (!_firstFrameCaptured) {
    _firstFrameCaptured = true;
    const int64_t now = rtc::SystemTimeMillis();
    const int64_t interval = now - _lastTick;
    // The tick first gives the time to the first frame, then becomes the start of the one-second
    // rate count below.
    _lastTick = now;
    VCAP_LOG(LS_INFO, "event")
        << "first video frame captured w=" << w << ",h=" << h
        << (output_type == 0   ? ",f=native"
            : output_type == 2 ? ",f=i420"
                               : ",f=nv12")
        << ",interval=" << interval << "ms";
  }
  if (!_fpsStatis) {
    // The first frame counts as well, as its elapsed time is near 0. The first frame at 1000 ms or
    // later is not counted; it ends the measurement, which is logged once.
    if (rtc::SystemTimeMillis() - _lastTick < 1000) {
      ++_fpsCount;
    } else {
      _fpsStatis = true;
      VCAP_LOG(LS_INFO, "event") << "captured fps=" << _fpsCount;
    }
  }

  // Taken once at delivery, so the microsecond and millisecond stamps of a frame agree; it is not
  // the capture time of the sample buffer.
  const int64_t time_us =
      _business.load() == 1 ? rtc::TimeMicros() : rtc::TimeUTCMicros();
  CaptureCallback* callback = captureCB.load();
  // Without a registered callback the frame is still built and released, but handed to nobody.
  avbase::VideoCapture* facade = callback ? callback->capture : nullptr;

  switch (output_type) {
    case 0: {
      avbase::NativePixelBuffer* handle =
          avbase::NativePixelBuffer::Create(buffer);
      avbase::VideoFrame frame(
          static_cast<avbase::ReferCountInterface*>(handle), data_size, w, h,
          avbase::VideoFrame::kPixelBuffer, 0);
      handle->Release();  // the frame holds its own reference
      frame.strides[0] = w;
      frame.strides[1] = w;
      frame.timestamp_us = time_us;
      frame.timestamp_ms = time_us / 1000;
      frame.color_space.set_matrix(matrix);
      frame.color_space.set_range(2);
      frame.source_tag = source;
      if (facade)
        facade->OnVideoFrame(frame);
      // Drops the frame's reference before the buffer goes back.
      frame.SetPixelBuffer(nullptr, false);
      platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
      break;
    }
    case 1: {
      // Chroma rows are 2 x CW bytes: for an odd width the last pair of a
      // row is one byte past W and must not be cut off.
      const int chroma_row = 2 * cw;
      const int size = w * h + chroma_row * ch;
      auto* block = static_cast<uint8_t*>(malloc(size));
      if (!block) {
        platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
        break;
      }
      // Rows are copied one by one because CoreVideo may pad them: stride0 can be larger than w,
      // while the block is packed.
      for (int r = 0; r < h; ++r)
        memcpy(block + static_cast<size_t>(r) * w,
               plane0 + static_cast<size_t>(r) * stride0, w);
      uint8_t* chroma = block + static_cast<size_t>(w) * h;
      for (int r = 0; r < ch; ++r)
        memcpy(chroma + static_cast<size_t>(r) * chroma_row,
               plane1 + static_cast<size_t>(r) * stride1, chroma_row);
      // The pixels are in the block now, so the buffer is unlocked before the observer runs.
      platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
      const int32_t strides[4] = {w, chroma_row, 0, 0};
      // The frame frees the block, unless the observer keeps it.
      std::shared_ptr<avbase::VideoFrame> frame =
          avbase::VideoFrame::VideoFrameI420(block, block, chroma, nullptr,
                                             size, strides, w, h, 1, 0);
      frame->timestamp_us = time_us;
      frame->timestamp_ms = time_us / 1000;
      frame->source_tag = source;
      if (facade)
        facade->OnVideoFrame(*frame);
      break;
    }
    case 2: {
      // Y, U and V lie one after another. For 5x3 that is 15 + 2 x 3 x 2 = 27 bytes, with U at
      // offset 15 and V at 21.
      const int size = w * h + 2 * cw * ch;
      auto* block = static_cast<uint8_t*>(malloc(size));
      if (!block) {
        platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
        break;
      }
      uint8_t* u = block + static_cast<size_t>(w) * h;
      uint8_t* v = u + static_cast<size_t>(cw) * ch;
      const bool converted = i420_converter_.Convert(
          plane0, stride0, plane1, stride1, w, h, block, w, u, cw, v, cw, w, h);
      platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
      if (!converted) {
        // No frame owns the block yet, so it has to be freed here.
        free(block);
        break;
      }
      const int32_t strides[4] = {w, cw, cw, 0};
      // The frame frees the block, unless the observer keeps it.
      std::shared_ptr<avbase::VideoFrame> frame =
          avbase::VideoFrame::VideoFrameI420(block, block, u, v, size, strides,
                                             w, h, 0, 0);
      frame->timestamp_us = time_us;
      frame->timestamp_ms = time_us / 1000;
      frame->color_space.set_matrix(matrix);
      frame->color_space.set_range(2);
      frame->source_tag = source;
      if (facade)
        facade->OnVideoFrame(*frame);
      break;
    }
    default:
      // An output type without a case delivers nothing, but the lock still has to be given back.
      platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
      break;
  }
}
