// Contrast-adaptive sharpening of one luma plane: the portable, AVX2 and
// AVX-512 kernels and a four-thread pool, beside FFmpeg's cas filter on the
// same frames (its user time from -benchmark, decode-only run subtracted).
// Figures: Mpixel/s in the "Mpx/s" counter; the ratio to FFmpeg is the one
// that matters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugins/mpf/cas.h"
#include "plugins/mpf/pal_pool.h"
#include "testing/subprocess.h"

namespace {

// Sharpens one synthetic luma plane in two ways and reports both as megapixels per second. BM_Cas
// calls process_luma directly with a chosen kernel and thread count. BM_CasFfmpeg writes the plane
// repeatedly to a raw file and runs ffmpeg on it with and without the filter, taking the
// difference as the filter's time. Both use strength 0.75 and the same generated plane.
std::vector<uint8_t> CasBenchPlane(int w, int h) {
  std::vector<uint8_t> plane(static_cast<size_t>(w) * h);
  // The fixed seed gives the same plane for a given size on every run, so results can be compared.
  uint32_t s = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s = s * 1103515245u + 12345u;
      // A checkerboard of 16-pixel squares supplies hard edges, with noise of 0 to 31 on top.
      // Values stay within 50 to 81 or 190 to 221, so the cast never wraps.
      plane[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(
          (((x / 16 + y / 16) & 1) ? 190 : 50) + ((s >> 16) % 32));
    }
  }
  return plane;
}

void BM_Cas(benchmark::State& state, mpf::CasKernelKind kind, int threads) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  if (!mpf::CpuSupports(kind)) {
    state.SkipWithError("kernel not supported by this processor");
    return;
  }
  mpf::Cas cas(1, threads, 0.75f);
  cas.ForceKernel(kind);
  // Skipping keeps a smaller pool's speed from being reported under the requested thread count.
  if (cas.threads() != threads) {
    state.SkipWithError("fewer processors than threads");
    return;
  }
  const auto src = CasBenchPlane(w, h);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    cas.process_luma(src.data(), w, dst.data(), w, w, h);
    benchmark::DoNotOptimize(dst.data());
  }
  // kIsRate divides by the elapsed time. One 1280x720 iteration adds 0.9216 megapixels.
  state.counters["Mpx/s"] =
      benchmark::Counter(static_cast<double>(w) * h * state.iterations() / 1e6,
                         benchmark::Counter::kIsRate);
}

// User seconds FFmpeg reports for a run over `frames` frames of the file.
double FfmpegUserSeconds(const std::string& raw,
                         int w,
                         int h,
                         const char* filter) {
  // Raw video has no header, so format, pixel format and size must come before -i. Options after
  // the input apply to the output, which is why the filter is inserted later.
  std::vector<std::string> argv = {"ffmpeg",
                                   "-nostdin",
                                   "-benchmark",
                                   "-threads",
                                   "1",
                                   "-f",
                                   "rawvideo",
                                   "-pix_fmt",
                                   "gray",
                                   "-s",
                                   std::to_string(w) + "x" + std::to_string(h),
                                   "-i",
                                   raw};
  if (filter)
    argv.insert(argv.end(), {"-filter_threads", "1", "-vf", filter});
  argv.insert(argv.end(), {"-f", "null", "-"});
  int code = 0;
  std::string err;
  test::RunProgram(argv, &code, &err);
  const auto at = err.find("utime=");
  if (code != 0 || at == std::string::npos)
    return -1;
  // Skips the six characters of "utime="; atof stops at the first character that is not part of
  // the number. Failures return -1, which no real time can equal.
  return atof(err.c_str() + at + 6);
}

void BM_CasFfmpeg(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  constexpr int kFrames = 100;
  if (!test::ProgramAvailable("ffmpeg")) {
    state.SkipWithError("ffmpeg missing");
    return;
  }
  // mkstemp overwrites the X characters in place, so this must be a writable array.
  char path[] = "/tmp/cas_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  const auto plane = CasBenchPlane(w, h);
  FILE* f = fdopen(fd, "wb");
  for (int i = 0; i < kFrames; ++i)
    fwrite(plane.data(), 1, plane.size(), f);
  // Closes the descriptor too, and flushes the frames before ffmpeg opens the file.
  fclose(f);
  double seconds = 0;
  for (auto _ : state) {
    const double with =
        FfmpegUserSeconds(path, w, h, "cas=strength=0.75:planes=1");
    const double without = FfmpegUserSeconds(path, w, h, nullptr);
    if (with < 0 || without < 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    // Startup, reading and decoding cancel out. With 1.5 s and 0.5 s, 100 frames of 1280x720 are
    // 92.16 megapixels in 1 s.
    seconds += with - without;
    state.SetIterationTime(with - without);
  }
  // Also reached after a failed run, since break leaves only the loop.
  remove(path);
  if (seconds > 0)
    state.counters["Mpx/s"] = static_cast<double>(w) * h * kFrames *
                              state.iterations() / seconds / 1e6;
}

}  // namespace

// Holds a chain of calls, so it can follow any registration's arrow; the pairs arrive as range(0)
// and range(1).
#define CAS_SIZES Args({1280, 720})->Args({1920, 1080})
BENCHMARK_CAPTURE(BM_Cas, portable, mpf::CasKernelKind::kPortable, 1)
    ->CAS_SIZES;
BENCHMARK_CAPTURE(BM_Cas, avx2, mpf::CasKernelKind::kAvx2, 1)->CAS_SIZES;
BENCHMARK_CAPTURE(BM_Cas, avx512, mpf::CasKernelKind::kAvx512, 1)->CAS_SIZES;
// The work is spread over a pool, so the rate needs wall time, not the calling thread's CPU time.
BENCHMARK_CAPTURE(BM_Cas, pool4_avx2, mpf::CasKernelKind::kAvx2, 4)
    ->CAS_SIZES->UseRealTime();
// Manual time takes the value from SetIterationTime. The count is fixed because each iteration
// starts ffmpeg twice.
BENCHMARK(BM_CasFfmpeg)->CAS_SIZES->UseManualTime()->Iterations(2);
#undef CAS_SIZES
