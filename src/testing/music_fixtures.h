// Music files for background-music tests, made by ffmpeg, and the PCM
// ffmpeg decodes them to, as the reference a player's output is held to.
//
//   std::string mp3 = test::MakeMusicFile(dir, "a.mp3",
//       {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"});
//   std::vector<int16_t> ref = test::DecodeS16(mp3, 48000, 2);
#ifndef TESTING_MUSIC_FIXTURES_H_
#define TESTING_MUSIC_FIXTURES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace test {

// Runs `ffmpeg -y <args> <dir>/<name>`; the file's path, or "" when
// ffmpeg failed.
std::string MakeMusicFile(const std::string& dir,
                          const std::string& name,
                          const std::vector<std::string>& args);
// `ffmpeg -i path -ar rate -ac channels -f s16le -`.
std::vector<int16_t> DecodeS16(const std::string& path, int rate, int channels);
// The signal-to-noise ratio of `got` against `ref` in dB, at the lag (in
// sample frames, either way, up to `max_lag`) where they agree best, over
// the frames both cover.
double AlignedSnrDb(const std::vector<int16_t>& ref,
                    const std::vector<int16_t>& got,
                    int channels,
                    int max_lag);

}  // namespace test

#endif  // TESTING_MUSIC_FIXTURES_H_
