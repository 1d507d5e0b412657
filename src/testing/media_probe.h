// Checks media files with programs we did not write: ffprobe for streams
// and packets, ffmpeg for decoding. No test-framework dependency, so that
// benchmarks and tools can use it too.
//
//   if (!test::MediaToolsMissingReason().empty()) ...
//   auto streams = test::ProbeStreams(recording);
//   for (const test::MediaPacket& p : test::ProbePackets(recording, "v")) ...
//   EXPECT_EQ("", test::DecodeErrors(recording));
#ifndef TESTING_MEDIA_PROBE_H_
#define TESTING_MEDIA_PROBE_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace test {

// Empty when ffprobe and ffmpeg are installed, else what is missing.
std::string MediaToolsMissingReason();

// One "key=value|key=value" line of ffprobe's compact output.
using ProbeRow = std::map<std::string, std::string>;
// ffprobe -v error -of compact=p=0 <args>, one row per line; for queries the
// typed readers below do not cover.
std::vector<ProbeRow> Probe(const std::vector<std::string>& args);

struct MediaStream {
  int index = -1;
  std::string type;   // "video", "audio", ...
  std::string codec;  // "h264", "aac", ...
  int width = 0, height = 0;
  int sample_rate = 0, channels = 0;
  double start_time = 0;  // seconds
};
std::vector<MediaStream> ProbeStreams(const std::string& file);
// The first stream of `type`, or null.
const MediaStream* FindStream(const std::vector<MediaStream>& streams,
                              const std::string& type);

struct MediaPacket {
  char type = 0;            // 'v', 'a' (the codec type's first letter)
  double pts = 0, dts = 0;  // seconds; NaN when the file has none
  int64_t size = 0;
  bool key = false;
};
// Every packet in file order; `streams` is an ffprobe stream specifier
// ("v", "a") or empty for all.
std::vector<MediaPacket> ProbePackets(const std::string& file,
                                      const std::string& streams = "");

// Decodes every stream of the file to nowhere. Empty when ffmpeg ran to the
// end without a complaint, else what it said. Frames keep their own times:
// a constant-rate output time base would fold unevenly paced frames
// together and complain about it.
std::string DecodeErrors(const std::string& file);

// The video's pictures, one after the other, as raw `pix_fmt` ("gray",
// "rgb24") after the optional filter ("scale=8:8"); every decoded picture
// once, in decoding order. Empty when ffmpeg fails, with what it said in
// `err` (which stays empty otherwise).
std::string DecodeRawVideo(const std::string& file,
                           const std::string& pix_fmt,
                           const std::string& filter = "",
                           std::string* err = nullptr);

// The first audio track as 16-bit samples at `rate`, interleaved over
// `channels`.
std::vector<int16_t> DecodeAudio(const std::string& file,
                                 int rate,
                                 int channels = 1);

}  // namespace test

#endif  // TESTING_MEDIA_PROBE_H_
