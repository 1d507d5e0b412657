// 1280x720 NV12 frames through the hardware encoder (the encoder class over
// the compression-session stand-in) at the push pipeline's default
// real-time settings, beside libx264 called directly with exactly the
// parameters the stand-in opens it with. Both encode the same pictures in
// batches of 60 frames; the figure that matters is the ratio: what the
// encoder layer, the session's output thread and the Annex B rewrite add.
#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "benchmark/benchmark.h"
#include "core/native_pixel_buffer.h"
#include "encoders/videotoolbox_encoder.h"
#include "platform/codec/compression_session.h"
#include "platform/codec/compression_session_backend.h"
#include "platform/media/pixel_buffer.h"

namespace {

// Measures the cost of the encoder layer by coding the same moving pictures through the encoder
// class and through bare libx264. Both benchmarks draw a Pictures set before timing, feed it in
// batches of kBatch with an index that runs on across batches, and report process CPU per frame
// and the resulting bitrate. The settings of the two must be changed together, or their ratio
// stops describing the layer between them. At 20 fps a batch is three seconds of video and passes
// through the 30 pictures twice.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 20;
constexpr int kBitrateKbps = 800;
constexpr int kKeyIntervalS = 2;
constexpr int kBatch = 60;
constexpr int kPictures = 30;

// Pictures that move, so that both encoders do real work.
class Pictures {
 public:
  // Fills the buffers once, so that drawing them is not part of the measured time. Rows are
  // addressed through the stride the buffer reports, which may be larger than the width.
  Pictures() {
    for (int i = 0; i < kPictures; ++i) {
      platform::CVPixelBufferRef buffer = nullptr;
      platform::CVPixelBufferCreate(
          kWidth, kHeight,
          platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
          &buffer);
      auto* y = static_cast<uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
      const size_t y_stride =
          platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
      for (int r = 0; r < kHeight; ++r) {
        for (int c = 0; c < kWidth; ++c) {
          // The 128x128 square moves 24 samples right per picture and starts at 696 in the last
          // one, so it never leaves the frame.
          const bool square =
              c >= i * 24 && c < i * 24 + 128 && r >= 200 && r < 328;
          // The background is a diagonal ramp between 40 and 167, below the square's 230. Adding 5
          // per picture shifts it by 15 samples.
          y[r * y_stride + c] =
              square ? 230
                     : static_cast<uint8_t>(((c + r) / 3 + i * 5) & 0x7f) + 40;
        }
      }
      auto* uv = static_cast<uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
      const size_t uv_stride =
          platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
      for (int r = 0; r < kHeight / 2; ++r) {
        // Cb and Cr are interleaved, so a row of 640 pairs is kWidth bytes long while the plane
        // has half the rows. The values stay between 128 and 143.
        for (int c = 0; c < kWidth; ++c)
          uv[r * uv_stride + c] =
              static_cast<uint8_t>(128 + ((r + c + i) & 15));
      }
      buffers_.push_back(buffer);
    }
  }
  // The buffers belong to this object, which therefore has to outlive the encoding that reads
  // them.
  ~Pictures() {
    for (auto* buffer : buffers_)
      platform::CVPixelBufferRelease(buffer);
  }
  // Wraps around, so index 30 shows picture 0 again and the motion jumps back there.
  platform::CVPixelBufferRef at(int i) const { return buffers_[i % kPictures]; }

 private:
  std::vector<platform::CVPixelBufferRef> buffers_;
};

// CPU time of the whole process (every thread), in ms.
double ProcessCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Call it after the timing loop, when the iteration count is final: 600 ms over 2 iterations is
// 120 frames and gives 5 ms.
void SetCpuPerFrame(benchmark::State& state, double cpu_ms) {
  state.counters["cpu_ms_per_frame"] =
      cpu_ms / static_cast<double>(state.iterations() * kBatch);
}

// Adds up the size of the encoded frames. The mutex is needed because output can arrive on the
// session's thread while the benchmark thread holds the same object.
class CountingCallback : public avbase::VideoEncoderCallback {
 public:
  int OnEncodedImage(
      const std::shared_ptr<avbase::EncodedVideoFrame>& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    bytes_ += frame->size;
    return 0;
  }
  int OnEncoderEvent(
      const std::shared_ptr<avbase::VideoEncoderEventBase>& event) override {
    return 0;
  }
  int64_t bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  int64_t frames_ = 0;
  int64_t bytes_ = 0;
};

void BM_HardwareEncoder720p_Ours(benchmark::State& state) {
  Pictures pictures;
  // Declared before the encoder, which keeps a pointer to it, so that it is destroyed after the
  // encoder.
  CountingCallback callback;
  avbase::VideoToolboxVideoEncoderFactory factory;
  avbase::VideoEncoderFormat format;
  auto encoder = factory.CreateVideoEncoder(format);
  encoder->RegisterEncodeCompleteCallback(&callback);
  avbase::VideoEncoderSettings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.start_bitrate_kbps = kBitrateKbps;
  settings.frame_rate = kFps;
  settings.key_frame_interval_s = kKeyIntervalS;
  settings.codec.profile = 5;
  encoder->InitEncode(settings, 1);
  int64_t index = 0;
  const double cpu_start = ProcessCpuMs();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i, ++index) {
      // Frames are 50 ms apart starting at 1000 ms. The index is not reset between batches, so
      // timestamps keep rising for the life of the encoder.
      const int64_t ms = 1000 + index * 1000 / kFps;
      // Each frame is requested as a delta frame, the first included, which leaves key frames to
      // the interval in the settings.
      encoder->Encode(
          avbase::MakeNativeVideoFrame(pictures.at(index), 0, ms, ms * 1000),
          avbase::kVideoFrameDelta);
    }
    // Flushing inside the loop charges the batch for its own pending output, and not the next
    // batch.
    encoder->Flush();
  }
  // The CPU time is read before Release, so teardown is not counted.
  SetCpuPerFrame(state, ProcessCpuMs() - cpu_start);
  encoder->Release();
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Read after Release, so output delivered up to then is included. 300000 bytes over 60 frames is
  // 2400 kbit in 3 seconds, or 800 kbit/s.
  state.counters["kbps"] = benchmark::Counter(
      static_cast<double>(callback.bytes()) * 8 / 1000 * kFps /
      static_cast<double>(state.iterations() * kBatch));
}

void BM_HardwareEncoder720p_X264Direct(benchmark::State& state) {
  Pictures pictures;
  // What the session is told by the encoder in the plugin's mode.
  platform::VTEncoderConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.profile_level = platform::kVTProfileLevel_H264_High_AutoLevel;
  config.allow_frame_reordering = false;
  // This field is in bit/s, whereas the settings of the other benchmark take kbit/s.
  config.average_bit_rate = kBitrateKbps * 1000;
  config.expected_frame_rate = kFps;
  config.matrix = 6;
  // Agrees with the full-range pixel format in which Pictures creates its buffers.
  config.full_range = true;
  x264_param_t param;
  // Uses the session's own translation from config to x264 parameters, so a change there reaches
  // both benchmarks.
  platform::FillX264Params(config, &param);
  x264_t* encoder = x264_encoder_open(&param);
  int64_t index = 0;
  int64_t bytes = 0;
  x264_picture_t in;
  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const double cpu_start = ProcessCpuMs();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i, ++index) {
      platform::CVPixelBufferRef buffer = pictures.at(index);
      // Resets the whole struct, so the format, planes, timestamp and type have to be set again
      // for each frame.
      x264_picture_init(&in);
      in.img.i_csp = X264_CSP_NV12;
      in.img.i_plane = 2;
      for (int p = 0; p < 2; ++p) {
        in.img.plane[p] = static_cast<uint8_t*>(
            platform::CVPixelBufferGetBaseAddressOfPlane(buffer, p));
        in.img.i_stride[p] = static_cast<int>(
            platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, p));
      }
      // Timestamps are in microseconds, 50000 apart, and rise across batches like the index.
      in.i_pts = index * 1000000 / kFps;
      // The session forces a key frame every interval the same way.
      in.i_type =
          index % (kFps * kKeyIntervalS) == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
      // Called on the benchmark thread without copying the output; only its size is added up, so
      // the figure leaves out any handling of the stream.
      const int size = x264_encoder_encode(encoder, &nals, &count, &in, &out);
      if (size > 0)
        bytes += size;
    }
  }
  SetCpuPerFrame(state, ProcessCpuMs() - cpu_start);
  x264_encoder_close(encoder);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["kbps"] =
      benchmark::Counter(static_cast<double>(bytes) * 8 / 1000 * kFps /
                         static_cast<double>(state.iterations() * kBatch));
}

// Process CPU (the encoders' worker threads included) and wall time; frames
// per second is items_per_second.
BENCHMARK(BM_HardwareEncoder720p_Ours)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(5);
// Registered with the same options as the row above, so that the two can be divided by each other.
BENCHMARK(BM_HardwareEncoder720p_X264Direct)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(5);

}  // namespace
