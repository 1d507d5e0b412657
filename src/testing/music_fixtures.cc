/*
 * Makes audio files with ffmpeg, decodes them to interleaved 16-bit samples, and scores one such
 * buffer against another. The score first finds the shift between the two, because codecs and
 * players may add or drop frames at the start, then compares the samples over the overlap.
 */
#include "testing/music_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "testing/subprocess.h"

namespace test {

std::string MakeMusicFile(const std::string& dir,
                          const std::string& name,
                          const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel",
                                   "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string path = dir + "/" + name;
  // ffmpeg takes the output path last, so `args` may end with options that apply to the output.
  argv.push_back(path);
  int code = -1;
  RunProgram(argv, &code);
  return code == 0 ? path : std::string();
}

std::vector<int16_t> DecodeS16(const std::string& path,
                               int rate,
                               int channels) {
  int code = -1;
  const std::string out =
      RunProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path,
                  "-ar", std::to_string(rate), "-ac", std::to_string(channels),
                  "-f", "s16le", "-"},
                 &code);
  if (code != 0)
    return {};
  std::vector<int16_t> pcm(out.size() / 2);
  std::memcpy(pcm.data(), out.data(), pcm.size() * 2);
  return pcm;
}

double AlignedSnrDb(const std::vector<int16_t>& ref,
                    const std::vector<int16_t>& got,
                    int channels,
                    int max_lag) {
  const int64_t ref_frames = static_cast<int64_t>(ref.size()) / channels;
  const int64_t got_frames = static_cast<int64_t>(got.size()) / channels;
  // The lag from the first channel's correlation over a window past the
  // start, then the SNR over everything both cover at that lag.
  const int64_t window = std::min<int64_t>(4096, ref_frames / 2);
  const int64_t from = std::min<int64_t>(max_lag, ref_frames / 4);
  int best_lag = 0;
  double best_corr = -std::numeric_limits<double>::infinity();
  // A positive lag means that `got` runs late: frame i of `ref` is matched with frame i + lag of
  // `got`.
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    // Skips lags that would read outside `got`. If none fits, the lag stays 0.
    if (from + lag < 0 || from + window + lag > got_frames)
      continue;
    double corr = 0;
    for (int64_t i = from; i < from + window; ++i)
      corr +=
          static_cast<double>(ref[i * channels]) * got[(i + lag) * channels];
    if (corr > best_corr) {
      best_corr = corr;
      best_lag = lag;
    }
  }
  // Keeps both indices in range: at lag -5 the sum starts at frame 5, which pairs with frame 0 of
  // `got`.
  const int64_t begin = std::max<int64_t>(0, -best_lag);
  const int64_t end = std::min<int64_t>(ref_frames, got_frames - best_lag);
  double signal = 0;
  double noise = 0;
  for (int64_t i = begin; i < end; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double r = ref[i * channels + c];
      const double g = got[(i + best_lag) * channels + c];
      signal += r * r;
      noise += (r - g) * (r - g);
    }
  }
  // Fewer than 100 shared frames or a silent reference proves nothing, so it scores worse than any
  // threshold.
  if (end - begin < 100 || signal <= 0)
    return -std::numeric_limits<double>::infinity();
  // Identical samples would divide by zero and get a fixed 200 dB. Otherwise a signal sum 100
  // times the noise sum gives 20 dB.
  return noise <= 0 ? 200.0 : 10.0 * std::log10(signal / noise);
}

}  // namespace test
