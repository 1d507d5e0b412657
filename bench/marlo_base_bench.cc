// The effects engine's base beside its references, in one run:
// counted handles beside std::shared_ptr / std::weak_ptr, queue-task posting
// beside the plain queue, ReadEncodedText beside OpenSSL plus zlib called
// directly, and PNG decode plus premultiply beside libpng's simplified API
// plus libyuv's ARGBAttenuate.
#include <openssl/evp.h>
#include <png.h>
#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "bench/plain_queue.h"
#include "benchmark/benchmark.h"
#include "libyuv/planar_functions.h"
#include "marlo/engine/encoded_resource.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/image.h"
#include "marlo/engine/queue_task.h"
#include "marlo/engine/testing/test_entry.h"

namespace {

// Adds nothing to the counted base, so the benchmarks measure the handle and not the object.
class Thing : public marlo::Ref {};

// libstdc++ counts std::shared_ptr without atomics while the process has
// never had a second thread; the engine's handles always run threaded, so
// compare them with atomic counting.
void MakeProcessMultiThreaded() {
  static const bool done = [] {
    // The thread does nothing, but it must be joined, since destroying a joinable std::thread ends
    // the process.
    std::thread([] {}).join();
    return true;
  }();
  (void)done;
}
struct PlainThing {
  virtual ~PlainThing() = default;
};

void BM_SharedRefCopyRelease(benchmark::State& state) {
  MakeProcessMultiThreaded();
  // This handle lives through the whole loop, so each copy takes the count from one to two and
  // back, and no pass pays for freeing the object.
  marlo::SharedRef<Thing> held(new Thing());
  for (auto _ : state) {
    marlo::SharedRef<Thing> copy(held);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_SharedRefCopyRelease);

void BM_SharedPtrCopyRelease(benchmark::State& state) {
  MakeProcessMultiThreaded();
  // The single allocation happens before timing starts; as above, the loop only raises and lowers
  // the count.
  auto held = std::make_shared<PlainThing>();
  for (auto _ : state) {
    std::shared_ptr<PlainThing> copy(held);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_SharedPtrCopyRelease);

void BM_WeakRefLock(benchmark::State& state) {
  MakeProcessMultiThreaded();
  marlo::SharedRef<Thing> held(new Thing());
  marlo::WeakRef<Thing> weak(held);
  for (auto _ : state) {
    // The held handle keeps the object alive, so each lock succeeds. The figure covers taking the
    // strong reference and releasing it, not the path for an expired object.
    marlo::SharedRef<Thing> locked = weak.lock();
    benchmark::DoNotOptimize(locked.get());
  }
}
BENCHMARK(BM_WeakRefLock);

void BM_WeakPtrLock(benchmark::State& state) {
  MakeProcessMultiThreaded();
  auto held = std::make_shared<PlainThing>();
  std::weak_ptr<PlainThing> weak(held);
  for (auto _ : state) {
    std::shared_ptr<PlainThing> locked = weak.lock();
    benchmark::DoNotOptimize(locked.get());
  }
}
BENCHMARK(BM_WeakPtrLock);

// Items per batch, counting the closure that signals the end: 999 increments plus one Set.
constexpr int kPosts = 1000;

// Posts a batch and waits for its last closure: post → run per item.
void BM_QueueTaskThreadPostRun(benchmark::State& state) {
  marlo::QueueTaskThread worker;
  marlo::SharedRef<marlo::QueueTask> queue = worker.GetQueueTask();
  std::atomic<int> ran{0};
  for (auto _ : state) {
    // Starts unsignalled and lives on this stack frame. The closure refers to it, so the pass may
    // not end before that closure has run, which the wait below ensures.
    rtc::Event done(false, false);
    for (int i = 0; i < kPosts - 1; ++i)
      queue->Async([&ran] { ran.fetch_add(1, std::memory_order_relaxed); },
                   false);
    // Posted last, so on a queue that runs its closures in order the wait returns only once the
    // whole batch is done.
    queue->Async([&done] { done.Set(); }, false);
    done.Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations() * kPosts);
}
// The closures run on another thread, whose work the benchmark thread's CPU time would not show,
// so wall time is used.
BENCHMARK(BM_QueueTaskThreadPostRun)->UseRealTime();

void BM_PlainQueuePostRun(benchmark::State& state) {
  bench::PlainQueue queue;
  std::atomic<int> ran{0};
  for (auto _ : state) {
    rtc::Event done(false, false);
    // Same batch, same closures and same wait as the queue-task benchmark, so the difference
    // between the two is the cost of the queue.
    for (int i = 0; i < kPosts - 1; ++i)
      queue.Post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    queue.Post([&done] { done.Set(); });
    done.Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations() * kPosts);
}
BENCHMARK(BM_PlainQueuePostRun)->UseRealTime();

// A 64 KB shader-like text, packed once into a file under /tmp.
struct EncodedShader {
  EncodedShader() {
    // Lines are added until the text is long enough, then it is cut to exactly 65536 bytes, a size
    // both readers below rely on. Weights follow from i: 1 gives 919 and 2 gives 838.
    for (int i = 0; text.size() < 65536; ++i) {
      text += "uniform vec4 u_value" + std::to_string(i) + "; // weight " +
              std::to_string(i * 7919 % 1000) + "\n";
    }
    text.resize(65536);
    packed = marlo::EncodeResource(text);
    // The process id keeps two runs at the same time from writing to one file.
    path = "/tmp/marlo_bench_" + std::to_string(getpid()) + ".marlo";
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(packed.data(), 1, packed.size(), f);
    fclose(f);
  }
  ~EncodedShader() { unlink(path.c_str()); }
  std::string text;
  std::string packed;
  std::string path;
};

EncodedShader& Shader() {
  // Built on first use, after which both benchmarks read the same packed file.
  static EncodedShader* shader = new EncodedShader();
  return *shader;
}

void BM_ReadEncodedText64K(benchmark::State& state) {
  marlo::TestEntry entry;
  const std::string& path = Shader().path;
  for (auto _ : state) {
    // Opening, reading and decoding all happen in each pass, and the reference below does its file
    // reading inside the loop as well.
    std::string text = entry.file_util()->ReadEncodedText(path);
    if (text.size() != 65536)
      state.SkipWithError("wrong text");
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_ReadEncodedText64K);

// The reference: the same file read, deciphered with EVP and inflated with
// zlib, without the layout checks.
void BM_DecryptInflate64K(benchmark::State& state) {
  const std::string& path = Shader().path;
  // The build's key, as the reader uses it (kept in step by hand).
  static const unsigned char kKey[16] = {0x6d, 0x61, 0x72, 0x6c, 0x6f, 0x2d,
                                         0x72, 0x65, 0x73, 0x9b, 0x3e, 0x51,
                                         0xc7, 0x08, 0xa4, 0x2f};
  for (auto _ : state) {
    FILE* f = fopen(path.c_str(), "rb");
    std::vector<unsigned char> file(Shader().packed.size());
    const size_t n = fread(file.data(), 1, file.size(), f);
    fclose(f);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The first 16 bytes of the file serve as the initialisation vector; the ciphertext starts
    // right after them.
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, file.data());
    // EVP may write up to one block more than it is given, so n - 16 bytes of input need room for
    // n.
    std::vector<unsigned char> payload(n);
    int out = 0, tail = 0;
    EVP_DecryptUpdate(ctx, payload.data(), &out, file.data() + 16,
                      static_cast<int>(n - 16));
    // Completes the last block and strips its padding. The plain length is known only afterwards,
    // as out + tail.
    EVP_DecryptFinal_ex(ctx, payload.data() + out, &tail);
    EVP_CIPHER_CTX_free(ctx);
    // The plain data opens with the text's length in decimal and a newline, six bytes to skip. A
    // different text size could change this count.
    const size_t nl = 6;  // "65536\n"
    std::string text(65536, '\0');
    z_stream zs{};
    // 31 is the largest window, 15 bits, plus 16, which tells zlib to expect a gzip wrapper.
    inflateInit2(&zs, 31);
    zs.next_in = payload.data() + nl;
    zs.avail_in = static_cast<uInt>(out + tail - nl);
    zs.next_out = reinterpret_cast<Bytef*>(text.data());
    zs.avail_out = static_cast<uInt>(text.size());
    // The output buffer has the exact final size, so a single call must reach the end of the
    // stream; any other result means wrong data.
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END)
      state.SkipWithError("inflate");
    // Runs after a failure too, as SkipWithError does not leave the loop body, so zlib's state is
    // released in each pass.
    inflateEnd(&zs);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_DecryptInflate64K);

// A 1024 × 1024 RGBA PNG with straight alpha, written once with libpng.
struct PngFile {
  PngFile() {
    std::vector<uint8_t> rgba(1024 * 1024 * 4);
    // A row is 4096 bytes, so i >> 12 is the row number and changes the pattern from row to row.
    // The alpha bytes vary too, which gives the premultiply real work. Byte 1 comes out as 158.
    for (size_t i = 0; i < rgba.size(); ++i)
      rgba[i] = static_cast<uint8_t>((i * 2654435761u) >> 24 ^ (i >> 12));
    png_image image{};
    // libpng's simplified API checks this field, so it must be set before the first call.
    image.version = PNG_IMAGE_VERSION;
    image.width = 1024;
    image.height = 1024;
    image.format = PNG_FORMAT_RGBA;
    path = "/tmp/marlo_bench_" + std::to_string(getpid()) + ".png";
    // A row stride of 0 tells libpng that the rows are packed without gaps.
    png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr);
  }
  ~PngFile() { unlink(path.c_str()); }
  std::string path;
};

PngFile& Png() {
  static PngFile* png = new PngFile();
  return *png;
}

void BM_PngDecodePremultiply1024(benchmark::State& state) {
  marlo::TestEntry entry;
  for (auto _ : state) {
    marlo::SharedRef<marlo::Image> image =
        marlo::Image::CreateFromFile(entry.file_util(), Png().path);
    if (!image->EnsureLoaded(false) || !image->GetData())
      state.SkipWithError("decode");
    benchmark::DoNotOptimize(image->GetData());
  }
  // Items are pixels here, 1048576 per pass, the same as in the libpng benchmark.
  state.SetItemsProcessed(state.iterations() * 1024 * 1024);
}
BENCHMARK(BM_PngDecodePremultiply1024)->Unit(benchmark::kMillisecond);

void BM_LibpngSimplifiedPlusAttenuate1024(benchmark::State& state) {
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, Png().path.c_str()))
      state.SkipWithError("png");
    // The begin call fills in the file's own format. Asking for RGBA must come after it and before
    // PNG_IMAGE_SIZE, which depends on the format: 4194304 bytes here.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
    std::vector<uint8_t> out(pixels.size());
    // Attenuation needs to know only where alpha is. It is the fourth byte in RGBA as well as in
    // libyuv's ARGB, so the order of the colour bytes does not matter.
    libyuv::ARGBAttenuate(pixels.data(), 1024 * 4, out.data(), 1024 * 4, 1024,
                          1024);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024 * 1024);
}
BENCHMARK(BM_LibpngSimplifiedPlusAttenuate1024)->Unit(benchmark::kMillisecond);

}  // namespace
