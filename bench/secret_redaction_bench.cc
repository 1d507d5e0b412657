// Masking the secrets of a typical 200-byte log line that names a push URL
// (it runs on every log line that holds one), beside a plain copy of the
// same string and the scan that lets a line without secrets through.
#include <string>

#include "base/rtc_base/secret_redaction.h"
#include "benchmark/benchmark.h"

namespace secret_redaction_bench {

// 200 bytes: a front-end line with a signed push URL.
const std::string& TypicalLine() {
  static const std::string line = [] {
    std::string s =
        "[TavoLivePusher] startPushWithURL: rtmp://push.example.com:1935/"
        "live/stream_0123456789?auth_key=1765700000-0-0-"
        "0123456789abcdef0123456789abcdef&txSecret=S2&txTime=6A3F0000";
    s.resize(200, ' ');
    return s;
  }();
  return line;
}

void BM_SecretRedaction_Redact(benchmark::State& state) {
  const std::string& line = TypicalLine();
  for (auto _ : state) {
    std::string out = rtc::RedactSecrets(line);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * line.size());
}

void BM_SecretRedaction_PlainCopy(benchmark::State& state) {
  const std::string& line = TypicalLine();
  for (auto _ : state) {
    std::string out = line;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * line.size());
}

// What a line without a URL or a secret costs: the scan alone.
void BM_SecretRedaction_ScanPlainLine(benchmark::State& state) {
  std::string line =
      "[VideoEncoder] encode frame 1234 size 720x1280 qp 28 bytes 14523 "
      "bitrate 1800 kbps fps 20 gop 40";
  line.resize(200, ' ');
  for (auto _ : state)
    benchmark::DoNotOptimize(rtc::MayHoldSecret(line));
  state.SetBytesProcessed(state.iterations() * line.size());
}

BENCHMARK(BM_SecretRedaction_Redact);
BENCHMARK(BM_SecretRedaction_PlainCopy);
BENCHMARK(BM_SecretRedaction_ScanPlainLine);

}  // namespace secret_redaction_bench
