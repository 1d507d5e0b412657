// The download core beside its references, on the same input:
// - CRC-64/XZ of 256 MiB in memory: ours beside liblzma's lzma_crc64;
// - extraction of a 50 MB pack of 1000 entries: ours beside `unzip -q` and
//   `miniunzip` (whole processes, wall time);
// - a 100 MB download from nginx on 127.0.0.1: one attempt of the download
//   task beside `curl -o` of the same URL (wall time);
// - four 50 MB downloads through the download manager (three at a time)
//   beside `curl --parallel --parallel-max 3` of the same URLs (wall time;
//   the counter rss_growth_MB is the peak resident set's growth);
// - the resource front's extraction of the 50 MB pack through its temporary
//   folder beside `unzip -q` of the same pack.
#include <lzma.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "resin/resin_download_manager.h"
#include "resin/resin_download_task_runnable.h"
#include "resin/resin_manager.h"
#include "resin/resin_unzip.h"
#include "resin/resin_utils.h"
#include "testing/nginx_http.h"
#include "testing/subprocess.h"

namespace {

namespace fs = std::filesystem;

// Built on the first call and kept for the whole process, so both CRC benchmarks hash the same
// bytes. They call it ahead of their timed loops, so filling the buffer is not measured. The seed
// is fixed, which gives the same content on every run.
const std::vector<uint8_t>& Buffer256MiB() {
  static const std::vector<uint8_t>* buffer = [] {
    auto* b = new std::vector<uint8_t>(size_t{256} << 20);
    std::mt19937_64 rng(1);
    // The bound keeps the last 8-byte copy inside the buffer. 256 << 20 is 268435456, a multiple
    // of 8, so 33554432 copies fill it with no tail left at zero.
    for (size_t i = 0; i + 8 <= b->size(); i += 8) {
      const uint64_t v = rng();
      memcpy(b->data() + i, &v, 8);
    }
    return b;
  }();
  return *buffer;
}

void BM_Crc64Update_Ours(benchmark::State& state) {
  const auto& buffer = Buffer256MiB();
  // Each iteration starts a new checksum from 0 over the whole buffer. DoNotOptimize keeps the
  // result in use, or the call could be dropped.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        resin::Crc64Update(0, buffer.data(), buffer.size()));
  state.SetBytesProcessed(state.iterations() * buffer.size());
}
BENCHMARK(BM_Crc64Update_Ours)->Unit(benchmark::kMillisecond);

void BM_Crc64Update_Liblzma(benchmark::State& state) {
  const auto& buffer = Buffer256MiB();
  // The running value is the last argument here and the first one in Crc64Update. Both start from
  // 0, so the work is the same.
  for (auto _ : state)
    benchmark::DoNotOptimize(lzma_crc64(buffer.data(), buffer.size(), 0));
  state.SetBytesProcessed(state.iterations() * buffer.size());
}
BENCHMARK(BM_Crc64Update_Liblzma)->Unit(benchmark::kMillisecond);

// A pack of 1000 entries, 50 KB each (half random, half text), in 100
// folders; made once by Python's zipfile.
// Removes the pack's folder at exit.
struct PackFolder {
  // Empty until mkdtemp has succeeded, which tells the destructor that there is nothing to remove.
  std::string path;
  ~PackFolder() {
    // The error_code overload reports a failed removal without throwing, since an exception out of
    // a destructor would end the process.
    std::error_code ec;
    if (!path.empty())
      fs::remove_all(path, ec);
  }
};

// Returns the path of the pack, or an empty string when the folder or the pack could not be made.
// The outcome is kept in a static, so a failure is not tried again and callers must test for
// empty.
const std::string& Pack() {
  static PackFolder folder;
  static const std::string* path = [] {
    // mkdtemp replaces the six X characters in place, so it needs this writable string and not a
    // literal.
    std::string dir = "/tmp/resin_bench_XXXXXX";
    if (!mkdtemp(dir.data()))
      return new std::string();
    // Recorded before Python runs, so the folder is removed at exit even when making the pack
    // fails.
    folder.path = dir;
    auto* zip = new std::string(dir + "/pack.zip");
    // Starts as a failure, so a run that leaves it untouched does not pass for success.
    int code = -1;
    // Odd entries are random bytes and even ones a repeated line, so the pack mixes data that
    // deflate cannot shrink with data that shrinks well. The folder is the entry number modulo
    // 100: entry 123 becomes d23/entry0123.bin, and each folder gets ten entries.
    test::RunProgram(
        {"python3", "-c",
         "import os, sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    for i in range(1000):\n"
         "        data = os.urandom(50000) if i % 2 else "
         "(b'material line %d\\n' % i) * 2800\n"
         "        z.writestr('d%02d/entry%04d.bin' % (i % 100, i), "
         "data[:50000])\n",
         *zip},
        &code);
    return code == 0 ? zip : new std::string();
  }();
  return *path;
}

// The shared body of the pack benchmarks. Tool 0 calls UnzipFile in this process, 1 starts unzip,
// and any other value starts miniunzip. Creating and removing the output folder happens with the
// timer paused, so each iteration extracts into an empty folder and only the extraction counts.
void RunUnzip(benchmark::State& state, int tool) {
  const std::string& zip = Pack();
  if (zip.empty()) {
    state.SkipWithError("python3 could not make the pack");
    return;
  }
  const std::string out = fs::path(zip).parent_path().string() + "/out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::create_directories(out);  // miniunzip extracts into a folder only
    state.ResumeTiming();
    bool ok = true;
    int code = -1;
    if (tool == 0) {
      ok = resin::UnzipFile(out, zip);
    } else if (tool == 1) {
      // The -o switch overwrites without asking; a prompt would leave the benchmark waiting for
      // input.
      test::RunProgram({"unzip", "-q", "-o", "-d", out, zip}, &code);
      ok = code == 0;
    } else {
      test::RunProgram({"miniunzip", "-x", "-o", zip, "-d", out}, &code);
      ok = code == 0;
    }
    // The clean-up comes before the test of ok, so a failed extraction leaves no partial output
    // behind either.
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(out, ec);
    // The timer has to run again before the loop goes round, because the next pass begins by
    // pausing it.
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("extraction failed");
      return;
    }
  }
  // The rate counts a fixed 50000000 bytes an iteration, not the size of the compressed pack.
  state.SetBytesProcessed(state.iterations() * 50000000);
}

void BM_UnzipPack_Ours(benchmark::State& state) {
  RunUnzip(state, 0);
}
void BM_UnzipPack_Unzip(benchmark::State& state) {
  RunUnzip(state, 1);
}
void BM_UnzipPack_Miniunzip(benchmark::State& state) {
  RunUnzip(state, 2);
}
// Wall time is needed because the tools work in child processes, whose CPU time is not charged to
// this one. Ours uses it too, so the figures compare.
BENCHMARK(BM_UnzipPack_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipPack_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipPack_Miniunzip)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr size_t kDownloadSize = 100 << 20;

// Stopped at exit with the static's destruction: a server left running
// would outlive the benchmark.
test::NginxHttp* Server() {
  // Started on first use, with big.bin written before the pointer is handed out. A failed start or
  // an unwritable file leaves null here for the whole run, so callers must check. The static keeps
  // ownership of the server.
  static std::unique_ptr<test::NginxHttp> server = [] {
    std::unique_ptr<test::NginxHttp> s = test::NginxHttp::Start();
    if (!s)
      return s;
    std::string data(kDownloadSize, '\0');
    std::mt19937_64 rng(2);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t v = rng();
      memcpy(data.data() + i, &v, 8);
    }
    FILE* f = fopen((s->root() + "/big.bin").c_str(), "wb");
    if (!f)
      return std::unique_ptr<test::NginxHttp>();
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return s;
  }();
  return server.get();
}

// One attempt of the download task; true when it completed.
bool DownloadOnce(const std::string& url, const std::string& folder) {
  auto task = std::make_shared<resin::ResinDownloadTaskBean>();
  task->taskUrl = url;
  task->taskTargetPath = folder;
  task->taskTargetFileName = "big.bin";
  std::mutex mutex;
  std::condition_variable cond;
  bool ended = false;
  bool complete = false;
  auto runnable = std::make_shared<resin::ResinDownloadTaskRunnable>(task);
  runnable->SetCallbacks(
      [&](const resin::ResinTaskPtr&, resin::ResinDownloadTaskStatus status,
          uint32_t, uint32_t, const std::string&) {
        if (status == resin::ResinDownloadTaskStatus::kComplete)
          complete = true;
      },
      [&](const resin::ResinTaskPtr&, const std::string&) {
        // The flag changes under the same mutex the waiter holds while testing it, so the wake-up
        // cannot fall between its test and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        cond.notify_all();
      });
  // The weak pointer watches the runnable's lifetime without extending it. Our own shared pointer
  // is dropped after Begin, otherwise expired() below would never become true.
  std::weak_ptr<resin::ResinDownloadTaskRunnable> weak = runnable;
  runnable->Begin();
  runnable.reset();
  std::unique_lock<std::mutex> lock(mutex);
  cond.wait(lock, [&] { return ended; });
  // Released before the polling, so that nothing still needing the mutex is held up by this thread
  // while the runnable winds down.
  lock.unlock();
  while (!weak.expired())
    usleep(100);
  return complete;
}

void RunDownload(benchmark::State& state, bool ours) {
  test::NginxHttp* server = Server();
  if (!server) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const std::string url = server->Url("/big.bin");
  // A sibling of the served root, so the downloaded copy does not land among the files nginx
  // serves.
  const std::string folder = server->root() + "/../dl";
  for (auto _ : state) {
    bool ok;
    if (ours) {
      ok = DownloadOnce(url, folder);
    } else {
      int code = -1;
      // The folder is deleted after each iteration, so curl needs --create-dirs to make it again.
      test::RunProgram(
          {"curl", "-s", "-o", folder + "/big.bin", "--create-dirs", url},
          &code);
      ok = code == 0;
    }
    state.PauseTiming();
    // The size is looked at only after a reported success. A short file then turns the iteration
    // into a failure, so a truncated download cannot pass as a fast one.
    ok = ok && fs::file_size(folder + "/big.bin") == kDownloadSize;
    std::error_code ec;
    fs::remove_all(folder, ec);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kDownloadSize);
}

void BM_Download100MB_Ours(benchmark::State& state) {
  RunDownload(state, true);
}
void BM_Download100MB_Curl(benchmark::State& state) {
  RunDownload(state, false);
}
BENCHMARK(BM_Download100MB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download100MB_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();

// The front's extraction: a fresh temporary folder beside the pack, renamed
// once whole.
void BM_ExtractPackFront_Ours(benchmark::State& state) {
  const std::string& zip = Pack();
  if (zip.empty()) {
    state.SkipWithError("python3 could not make the pack");
    return;
  }
  const std::string folder = fs::path(zip).parent_path().string();
  for (auto _ : state) {
    // The result is the name of the new folder inside `folder`, or empty on failure.
    const std::string made =
        resin::ResinManager::UnzipDownloadedFile(folder, "pack.zip");
    state.PauseTiming();
    std::error_code ec;
    // The test for empty matters: with an empty name the path would be the pack's own folder, and
    // the removal would delete the pack with it.
    if (!made.empty())
      fs::remove_all(folder + "/" + made, ec);
    state.ResumeTiming();
    if (made.empty()) {
      state.SkipWithError("extraction failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * 50000000);
}
void BM_ExtractPackFront_Unzip(benchmark::State& state) {
  // The same work as BM_UnzipPack_Unzip, registered again to stand beside the front's figure.
  RunUnzip(state, 1);
}
BENCHMARK(BM_ExtractPackFront_Ours)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ExtractPackFront_Unzip)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr size_t kQuarterSize = 50 << 20;
constexpr int kQuarters = 4;

// Four 50 MB files q0.bin .. q3.bin on the same server.
bool Quarters(test::NginxHttp* server) {
  // Written once, for the server of the first call, and the result is kept. One generator runs on
  // through all the files, so their contents differ.
  static const bool made = [server] {
    std::string data(kQuarterSize, '\0');
    std::mt19937_64 rng(3);
    for (int q = 0; q < kQuarters; ++q) {
      for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        const uint64_t v = rng();
        memcpy(data.data() + i, &v, 8);
      }
      FILE* f = fopen(
          (server->root() + "/q" + std::to_string(q) + ".bin").c_str(), "wb");
      if (!f)
        return false;
      // A short write counts as failure. The file is closed before the result is tested, so
      // neither path leaks the handle.
      const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
      fclose(f);
      if (!ok)
        return false;
    }
    return true;
  }();
  return made;
}

// Kilobytes of "VmHWM:" or "VmRSS:" in /proc/self/status.
int64_t StatusKb(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f)
    return 0;
  char line[256];
  int64_t kb = 0;
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, key, strlen(key)) == 0)
      kb = atoll(line + strlen(key));
  }
  fclose(f);
  return kb;
}

// Resets the peak resident set to the current one.
void ResetPeakRss() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f) {
    fputs("5", f);
    fclose(f);
  }
}

// Runs the four downloads through the manager or through one curl process, and checks every file's
// size afterwards. The folder is emptied with the timer paused, so no iteration finds files of the
// one before.
void RunFourDownloads(benchmark::State& state, bool ours) {
  test::NginxHttp* server = Server();
  if (!server || !Quarters(server)) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const std::string base = server->root() + "/../quarters";
  auto manager = resin::ResinDownloadManager::GetInstance();
  manager->Init({base + "/record", base + "/resource"});
  int64_t growth_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(base + "/resource", ec);
    fs::create_directories(base + "/resource");
    // The peak is reset first and the current size read next, so the later peak minus this reading
    // is the growth of this iteration alone.
    ResetPeakRss();
    const int64_t before = StatusKb("VmRSS:");
    state.ResumeTiming();
    bool ok = true;
    if (ours) {
      std::mutex mutex;
      std::condition_variable cond;
      int ended = 0;
      int complete = 0;
      for (int q = 0; q < kQuarters; ++q) {
        resin::ResinDownloadRequest request;
        request.url = server->Url("/q" + std::to_string(q) + ".bin");
        manager->AddTask(request, [&](const resin::ResinTaskPtr&,
                                      resin::ResinDownloadTaskStatus status,
                                      uint32_t, uint32_t, const std::string&) {
          using S = resin::ResinDownloadTaskStatus;
          // Other statuses are passed over; only the two final ones move the count that the waiter
          // looks at.
          if (status != S::kComplete && status != S::kFailed)
            return;
          // Both counters are written and read under the mutex, so when `ended` reaches four the
          // waiter also sees the matching `complete`.
          std::lock_guard<std::mutex> lock(mutex);
          ++ended;
          complete += status == S::kComplete;
          cond.notify_all();
        });
      }
      std::unique_lock<std::mutex> lock(mutex);
      // Waits for all four to end, failed ones included; stopping at the first failure would leave
      // callbacks pointing at locals that are gone.
      cond.wait(lock, [&] { return ended == kQuarters; });
      ok = complete == kQuarters;
    } else {
      std::vector<std::string> args = {"curl", "-s", "--parallel",
                                       "--parallel-max", "3"};
      for (int q = 0; q < kQuarters; ++q) {
        // curl pairs each -o with a URL in order, so every URL needs its own.
        args.push_back("-o");
        args.push_back(base + "/resource/q" + std::to_string(q) + ".bin");
        args.push_back(server->Url("/q" + std::to_string(q) + ".bin"));
      }
      int code = -1;
      test::RunProgram(args, &code);
      ok = code == 0;
    }
    state.PauseTiming();
    // curl runs in a process of its own: its growth is not ours to count.
    if (ours)
      growth_kb = std::max(growth_kb, StatusKb("VmHWM:") - before);
    for (int q = 0; q < kQuarters && ok; ++q) {
      // With the error_code overload a missing file yields the largest uintmax_t value, which
      // differs from the expected size and so counts as a failed download without throwing.
      ok = fs::file_size(base + "/resource/q" + std::to_string(q) + ".bin",
                         ec) == kQuarterSize;
    }
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.counters["rss_growth_MB"] = double(growth_kb) / 1024.0;
  state.SetBytesProcessed(state.iterations() * kQuarters * kQuarterSize);
}

void BM_FourDownloads50MB_Manager(benchmark::State& state) {
  RunFourDownloads(state, true);
}
void BM_FourDownloads50MB_CurlParallel(benchmark::State& state) {
  RunFourDownloads(state, false);
}
BENCHMARK(BM_FourDownloads50MB_Manager)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FourDownloads50MB_CurlParallel)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
