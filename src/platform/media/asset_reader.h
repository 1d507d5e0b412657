// The asset reader the background-music player decodes through: a URL
// asset (a location beginning with "http" is a network URL, any other a
// file path) with its duration and audio track, a one-track composition,
// and a reader over [start, end of file) that hands out 16-bit interleaved
// PCM at the asked rate and channel count, one converted chunk per call.
// Decoding, demuxing and conversion are FFmpeg's; its headers stay in the
// .cc file.
//
//   platform::AssetReader reader;
//   if (reader.Open(path, 0, 48000, 2) == 0 && reader.StartReading() == 0)
//     while (reader.CopyNextSampleBuffer(&chunk) == AssetReader::kChunk) ...
//
// Not thread-safe: one owner drives it.
#ifndef PLATFORM_MEDIA_ASSET_READER_H_
#define PLATFORM_MEDIA_ASSET_READER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The codes the player reports for each failing step.
inline constexpr int kAssetNoAudioTrack = 0x11000003;
inline constexpr int kAssetCompositionFailed = 0x11000004;
inline constexpr int kAssetReaderCreateFailed = 0x11000005;
inline constexpr int kAssetReaderOutputRefused = 0x11000006;
inline constexpr int kAssetReaderStartFailed = 0x11000007;
inline constexpr int kAssetChunkNotConvertible = 0x11000008;

class AssetReader {
 public:
  enum Next { kChunk, kEnd, kError };

  AssetReader();
  ~AssetReader();
  AssetReader(const AssetReader&) = delete;
  AssetReader& operator=(const AssetReader&) = delete;

  // Whether a location is opened as a network URL.
  static bool IsNetworkLocation(const std::string& location);
  // The duration of the location's media in seconds; 0 when it cannot be
  // opened or tells none.
  static double DurationSeconds(const std::string& location);

  // Opens the asset, finds its first audio track, creates its decoder and
  // the converter to s16 interleaved at `sample_rate` (8000..192000) and
  // `channels` (1..8; kAssetReaderOutputRefused otherwise, as for a file
  // whose rate lies outside 1000..768000 Hz). 0, or the failing step's code
  // (kAssetNoAudioTrack for a location that cannot be opened or has no audio);
  // `error` gets a description.
  int Open(const std::string& location,
           int64_t start_ms,
           int sample_rate,
           int channels,
           std::string* error = nullptr);
  // Positions the reader at the start; 0 or kAssetReaderStartFailed.
  int StartReading();
  // One decoded and converted chunk into `out` (replacing its content).
  // kEnd at the end of the media; kError (code kAssetChunkNotConvertible)
  // when a decoded chunk cannot be converted.
  Next CopyNextSampleBuffer(std::vector<uint8_t>* out);
  // Reads again from the beginning: the chunks that follow are those of a
  // fresh reader. 0 or kAssetReaderStartFailed.
  int ResetForReading();
  void Close();

  bool is_open() const;
  // Packets that did not decode and were skipped, since Open.
  int64_t skipped_packets() const;
  // The next Open fails at the composition step (0x11000004), which no
  // file can provoke here.
  static void FailNextCompositionForTesting();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform

#endif  // PLATFORM_MEDIA_ASSET_READER_H_
