// The screen-share bridge, on the extension's side and on the wire:
//   - one 1170x2532 NV12 screen into the 592x1280 picture the encoder takes
//     (scale and letterbox: ScreenShareExtConvert), and the encoding of such
//     pictures by the extension's encoder (ScreenShareExtEncode, from the
//     call to the packet reaching the delegate) beside libx264 fed the same
//     pictures directly with the same settings (ScreenShareX264Direct);
//   - raw 1280x720 NV12 packets over loopback through the socket transport
//     with its 20-write window (ScreenShareSocketWindow, until the host has
//     parsed each one) beside a plain blocking send loop of the same bytes
//     read by a plain blocking reader (ScreenShareSocketPlainSend).
// Pictures or packets per second as items_per_second; run them together:
//   tavo_bench --benchmark_filter=ScreenShare
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <x264.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/pusher/screenshare/zeph_app_config.h"
#include "api/pusher/screenshare/zeph_broadcast_packet.h"
#include "api/pusher/screenshare/zeph_ext_h264_encoder.h"
#include "api/pusher/screenshare/zeph_socket.h"
#include "benchmark/benchmark.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

namespace tavo_bench::screenshare_bridge {

using namespace platform;  // NOLINT: the platform calls read as they do there

constexpr int kVariants = 8;  // pictures that differ, so nothing is skipped

// A W x H NV12 picture: a gradient with a bar that moves with `n`.
CVPixelBufferRef ScreenPixels(int w, int h, int n) {
  // Stays null if creation fails. On success the caller owns the returned reference and has to
  // release it.
  CVPixelBufferRef pixels = nullptr;
  CVPixelBufferCreate(w, h, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                      nullptr, &pixels);
  if (!pixels)
    return nullptr;
  auto* y =
      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, 0));
  // A row may be longer in memory than the picture is wide, so rows are addressed by this stride
  // and not by w.
  const size_t ys = CVPixelBufferGetBytesPerRowOfPlane(pixels, 0);
  for (int r = 0; r < h; ++r) {
    // Bars are 40 rows high and repeat every 320 rows: n = 0 lights rows 0 to 39 and 320 to 359, n
    // = 1 lights rows 40 to 79.
    const bool bar = (r / 40) % kVariants == n % kVariants;
    // The gradient stays within a byte for the sizes used here: at width 1170 and n = 7 the last
    // column is 32 + 1190 / 8 = 180.
    for (int c = 0; c < w; ++c)
      y[r * ys + c] = bar ? 235 : static_cast<uint8_t>(32 + (c + 3 * n) / 8);
  }
  auto* uv =
      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, 1));
  const size_t uvs = CVPixelBufferGetBytesPerRowOfPlane(pixels, 1);
  // Chroma has half the rows, rounded up for an odd height. Each picture gets one flat value, from
  // 128 to 135 for the eight variants.
  for (int r = 0; r < (h + 1) / 2; ++r)
    std::memset(uv + r * uvs, 128 + n, uvs);
  return pixels;
}

// The pixel buffer is released here right after wrapping, which relies on the sample holding its
// own reference. The caller releases the sample with CFRelease.
CMSampleBufferRef ScreenSample(int w, int h, int n) {
  CVPixelBufferRef pixels = ScreenPixels(w, h, n);
  if (!pixels)
    return nullptr;
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReadyWithImageBuffer(pixels, nullptr, &sample);
  CVPixelBufferRelease(pixels);
  if (sample) {
    CMSetAttachment(sample, kRPVideoSampleOrientationKey, int64_t{1},
                    kCMAttachmentMode_ShouldNotPropagate);
  }
  return sample;
}

// The shared configuration is set before init, so whatever the encoder reads from it at creation
// is already 720x1280. It is process-wide and stays set for the benchmarks that run later.
std::shared_ptr<ZephExtH264Encoder> ExtEncoder() {
  ZephAppConfig::shared().setResolution(720, 1280);
  auto encoder = ZephExtH264Encoder::init();
  encoder->setResolution(720, 1280);
  return encoder;
}

// A screen of 1170x2532 brought to a height of 1280 is about 591.5 wide, next to the 592 that the
// encode benchmarks use. The counters show the size that really came out.
void BM_ScreenShareExtConvert(benchmark::State& state) {
  auto encoder = ExtEncoder();
  CMSampleBufferRef sample = ScreenSample(1170, 2532, 0);
  int out_w = 0, out_h = 0;
  for (auto _ : state) {
    int orientation = 0;
    CVPixelBufferRef out = encoder->processSampleBuffer(sample, &orientation);
    if (!out) {
      // Leaves the loop instead of returning, so the sample is still released below.
      state.SkipWithError("no converted picture");
      break;
    }
    out_w = static_cast<int>(CVPixelBufferGetWidth(out));
    out_h = static_cast<int>(CVPixelBufferGetHeight(out));
    // Each converted picture is owned by this loop; without the release every iteration would keep
    // one more buffer.
    CVPixelBufferRelease(out);
  }
  CFRelease(sample);
  state.SetItemsProcessed(state.iterations());
  state.counters["out_w"] = out_w;
  state.counters["out_h"] = out_h;
}
BENCHMARK(BM_ScreenShareExtConvert)->Unit(benchmark::kMillisecond);

// Lets the benchmark thread wait for the encoder's output. The mutex guards both totals, so the
// delegate may be called from another thread.
class PacketCounter : public ZephExtH264EncoderDelegate {
 public:
  void encoderDidEncodeFrame(ZephExtH264Encoder*,
                             std::shared_ptr<ZephBroadcastPacket> p) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (p && p->data())
      bytes_ += static_cast<int64_t>(p->data()->size());
    cv_.notify_all();
  }
  // n is a total since construction, not a number of new packets, so a packet that arrives before
  // the wait begins is not missed. Returns false after 20 seconds.
  bool WaitFor(int64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return count_ >= n; });
  }
  int64_t bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  int64_t bytes_ = 0;
};

// Pictures already at the encoder's size: nothing to convert.
void BM_ScreenShareExtEncode(benchmark::State& state) {
  auto encoder = ExtEncoder();
  auto counter = std::make_shared<PacketCounter>();
  // The delegate is set before start, so that no packet can come out uncounted.
  encoder->setDelegate(counter);
  encoder->start();
  std::vector<CMSampleBufferRef> samples;
  for (int n = 0; n < kVariants; ++n)
    samples.push_back(ScreenSample(592, 1280, n));
  // Picks the picture and sets the wait target: the ninth call uses picture 0 again and then waits
  // for 9 packets. Only one picture is under way at a time, so the time per iteration is a
  // latency.
  int64_t sent = 0;
  for (auto _ : state) {
    encoder->encodeSampleBuffer(samples[sent % kVariants]);
    if (!counter->WaitFor(++sent)) {
      state.SkipWithError("no packet from the encoder");
      break;
    }
  }
  // The session's figures are read before stop, while the session is still there to describe.
  const ZephSize size = encoder->sessionSize();
  state.counters["bitrate"] = static_cast<double>(encoder->bitrate());
  state.counters["fps"] = static_cast<double>(encoder->framerate());
  state.counters["sessions"] = encoder->sessionCount();
  state.counters["w"] = static_cast<double>(size.width);
  state.counters["h"] = static_cast<double>(size.height);
  state.counters["bytes_per_frame"] =
      sent ? static_cast<double>(counter->bytes()) / sent : 0;
  encoder->stop();
  for (CMSampleBufferRef s : samples)
    CFRelease(s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScreenShareExtEncode)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// libx264 as the compression session opens it for the extension: veryfast,
// zero latency, no B pictures, ABR with a one-second buffer at the
// extension's bitrate and frame rate, key frames every 2 x fps x fps.
void BM_ScreenShareX264Direct(benchmark::State& state) {
  // This encoder is created only to read the extension's bitrate and frame rate, so the direct run
  // follows any change to them. The fallbacks apply when a value is not positive.
  auto probe = ExtEncoder();
  const int64_t bitrate = probe->bitrate() > 0 ? probe->bitrate() : 800000;
  const int64_t fps = probe->framerate() > 0 ? probe->framerate() : 5;
  probe.reset();
  x264_param_t param;
  if (x264_param_default_preset(&param, "veryfast", "zerolatency") < 0) {
    state.SkipWithError("no preset");
    return;
  }
  param.i_log_level = X264_LOG_ERROR;
  param.i_width = 592;
  param.i_height = 1280;
  param.i_csp = X264_CSP_NV12;
  param.i_fps_num = static_cast<uint32_t>(fps);
  param.i_fps_den = 1;
  param.i_bframe = 0;
  // At 5 frames per second this is 2 x 5 x 5 = 50 pictures, or 10 seconds between key frames.
  param.i_keyint_max = static_cast<int>(2 * fps * fps);
  // Keeps the jumping bar from triggering extra key frames, which would change the bytes per
  // frame.
  param.i_scenecut_threshold = 0;
  param.rc.i_rc_method = X264_RC_ABR;
  // x264 counts in kbit/s, so 800000 becomes 800. The buffer size below is in kbit, so the same
  // number means one second at that rate.
  param.rc.i_bitrate = static_cast<int>(bitrate / 1000);
  param.rc.i_vbv_max_bitrate = param.rc.i_bitrate;
  param.rc.i_vbv_buffer_size = param.rc.i_bitrate;
  // NAL units are length-prefixed instead of using start codes, and SPS and PPS are not repeated
  // at key frames, so they do not add to the bytes counted.
  param.b_annexb = 0;
  param.b_repeat_headers = 0;
  // Matches the full-range pixel format ScreenPixels creates.
  param.vui.b_fullrange = 1;
  x264_param_apply_profile(&param, "high");
  x264_t* x264 = x264_encoder_open(&param);
  if (!x264) {
    state.SkipWithError("x264 did not open");
    return;
  }
  std::vector<CVPixelBufferRef> pictures;
  // Drawn before the loop, so that only the encoding is timed.
  for (int n = 0; n < kVariants; ++n)
    pictures.push_back(ScreenPixels(592, 1280, n));
  int64_t pts = 0, bytes = 0;
  for (auto _ : state) {
    CVPixelBufferRef p = pictures[pts % kVariants];
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // The planes point straight into the pixel buffer. x264 copies the picture during the encode
    // call, so the buffer can be reused afterwards.
    for (int i = 0; i < 2; ++i) {
      in.img.plane[i] =
          static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(p, i));
      in.img.i_stride[i] =
          static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(p, i));
    }
    in.i_pts = pts++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    // Returns the total size of the NAL units, zero if no picture came out, or a negative value on
    // failure.
    const int size = x264_encoder_encode(x264, &nals, &count, &in, &out);
    if (size < 0) {
      state.SkipWithError("x264 failed");
      break;
    }
    bytes += size;
  }
  state.counters["bytes_per_frame"] =
      pts ? static_cast<double>(bytes) / static_cast<double>(pts) : 0;
  x264_encoder_close(x264);
  for (CVPixelBufferRef p : pictures)
    CVPixelBufferRelease(p);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScreenShareX264Direct)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Loopback transport ----

constexpr int kPacketsPerRound = 30;
// Together with the height this fixes the payload: 1280 x 720 x 3 / 2 = 1382400 bytes per packet.
constexpr uint32_t kRawW = 1280;
constexpr uint32_t kRawH = 720;

std::shared_ptr<ZephBroadcastPacket> RawPacket() {
  zeph_broadcast_packet_t h{};
  h.magic = kZephPacketMagic;
  h.version = kZephPacketVersion;
  h.dataType = 1;
  h.width = kRawW;
  h.height = kRawH;
  h.strideY = kRawW;
  // NV12 interleaves U and V, so a chroma row has as many bytes as a luma row.
  h.strideU = kRawW;
  auto data = std::make_shared<std::vector<uint8_t>>(kRawW * kRawH * 3 / 2);
  for (size_t i = 0; i < data->size(); ++i)
    (*data)[i] = static_cast<uint8_t>(i * 7);
  // Has to equal the size of the data attached below, so it is taken from the vector and not
  // computed again.
  h.dataLenght = static_cast<uint32_t>(data->size());
  auto p = std::make_shared<ZephBroadcastPacket>();
  p->setHeader(h);
  p->setData(std::move(data));
  return p;
}

class HostCounter : public ZephSocketServerDelegate {
 public:
  void socketServerDidReceivePacket(
      ZephSocketServer*,
      std::shared_ptr<ZephBroadcastPacket> p) override {
    if (!p || p->header().dataType != 1)
      return;  // the handshake
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  // Compares with the total received so far, as PacketCounter does, and gives up after 20 seconds.
  bool WaitFor(int64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

void BM_ScreenShareSocketWindow(benchmark::State& state) {
  auto host = std::make_shared<HostCounter>();
  // Port 0 asks for any free port, so the client takes the number from the server only after
  // start.
  auto server = ZephSocketServer::init(0);
  server->setDelegate(host);
  server->start();
  auto client = ZephSocketClient::init(server->port());
  client->connect();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The connection may still be pending when connect returns, so it is polled, for at most 20
  // seconds.
  while (!client->isConnected()) {
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("no connection");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One packet is built once and sent every time, so filling it is not part of the measurement.
  auto packet = RawPacket();
  int64_t sent = 0;
  for (auto _ : state) {
    for (int k = 0; k < kPacketsPerRound; ++k) {
      // The window is full: the extension would drop this picture; here
      // the sender waits for room so every packet counts.
      while (client->sendTag() - client->sendedTag() >=
             client->zephReplayKitSendBufferMaxCount()) {
        std::this_thread::yield();
      }
      client->sendPacket(packet);
      ++sent;
    }
    // Each round ends only when the host has counted every packet sent so far, so the time covers
    // delivery and parsing, not just queueing.
    if (!host->WaitFor(sent)) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  client->disconnect();
  server->stop();
  // Counts packets and not iterations: one iteration is 30 of them.
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent *
                          (kZephPacketHeaderSize + kRawW * kRawH * 3 / 2));
}
BENCHMARK(BM_ScreenShareSocketWindow)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ScreenShareSocketPlainSend(benchmark::State& state) {
  // Serialized from the same packet as the window benchmark, so both send identical bytes.
  const std::vector<uint8_t> wire =
      ZephBroadcastPacket::packetToNSData(RawPacket());
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The address has port 0, so bind picks a free one, and getsockname writes it back into addr for
  // the connect below.
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listener);
    state.SkipWithError("no listener");
    return;
  }
  const int writer = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(writer);
    close(listener);
    state.SkipWithError("no connection");
    return;
  }
  // Connecting before accepting on the same thread works because the kernel completes the
  // connection in the listen backlog.
  const int reader = accept(listener, nullptr, nullptr);
  std::atomic<int64_t> received{0};
  std::thread read_loop([&] {
    std::vector<uint8_t> buffer(wire.size());
    while (true) {
      size_t got = 0;
      // recv may return part of a packet, so it is repeated until a full one is in the buffer.
      // Zero or an error ends the thread.
      while (got < buffer.size()) {
        const ssize_t r =
            recv(reader, buffer.data() + got, buffer.size() - got, 0);
        if (r <= 0)
          return;
        got += static_cast<size_t>(r);
      }
      received.fetch_add(1, std::memory_order_release);
    }
  });
  int64_t sent = 0;
  for (auto _ : state) {
    for (int k = 0; k < kPacketsPerRound; ++k) {
      size_t off = 0;
      while (off < wire.size()) {
        // send may take fewer bytes than offered, so the offset moves by what was taken.
        // MSG_NOSIGNAL turns a closed connection into an error instead of a signal that ends the
        // process.
        const ssize_t w =
            send(writer, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
        if (w <= 0)
          break;
        off += static_cast<size_t>(w);
      }
      ++sent;
    }
    // Waits until the reader has the whole round, the counterpart of WaitFor in the window
    // benchmark.
    while (received.load(std::memory_order_acquire) < sent)
      std::this_thread::yield();
  }
  // Ends the stream so that the reader's recv returns and the thread can be joined. The reader's
  // socket is closed only after the join, because the thread uses it until then.
  shutdown(writer, SHUT_RDWR);
  close(writer);
  read_loop.join();
  close(reader);
  close(listener);
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_ScreenShareSocketPlainSend)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace tavo_bench::screenshare_bridge
