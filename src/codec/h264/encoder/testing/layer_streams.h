// What the spatial-layer tests share: a moving test picture, the source
// record over it, a record's bytes, the working directory the reconstruction
// dumps land in, and the check that ffmpeg turns a stream into a dump.
#ifndef CODEC_H264_ENCODER_TESTING_LAYER_STREAMS_H_
#define CODEC_H264_ENCODER_TESTING_LAYER_STREAMS_H_

#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_api.h"
#include "testing/h264_check.h"

namespace h264_testing {

struct LayerSize {
  int w, h;
};

// A moving pattern with texture and noise (from `seed`), so that P
// pictures code motion and residuals.
inline std::vector<uint8_t> MovingPicture(int w, int h, int t, uint32_t seed) {
  std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
  uint32_t r = seed + static_cast<uint32_t>(t);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      r = r * 1664525u + 1013904223u;
      pic[y * w + x] = static_cast<uint8_t>(
          ((x + 3 * t) * 5 ^ y * 3) / 2 +
          (((x + 2 * t) / 20 + y / 16) & 1) * 60 + (r >> 29));
    }
  }
  for (size_t i = static_cast<size_t>(w) * h; i < pic.size(); ++i)
    pic[i] = static_cast<uint8_t>(96 + (i * 7 + t) % 64);
  return pic;
}

// The source record over an I420 picture of w x h made as above.
inline WelsEnc::SSourcePicture SourceOf(std::vector<uint8_t>* pic,
                                        int w,
                                        int h,
                                        int64_t timestamp_ms) {
  WelsEnc::SSourcePicture src{};
  src.iColorFormat = WelsEnc::videoFormatI420;
  src.iPicWidth = w;
  src.iPicHeight = h;
  src.iStride[0] = w;
  src.iStride[1] = src.iStride[2] = w / 2;
  src.pData[0] = pic->data();
  src.pData[1] = src.pData[0] + w * h;
  src.pData[2] = src.pData[1] + w * h / 4;
  src.uiTimeStamp = timestamp_ms;
  return src;
}

inline std::string RecordBytes(const WelsEnc::SLayerBSInfo& l) {
  int size = 0;
  for (int n = 0; n < l.iNalCount; ++n)
    size += l.pNalLengthInByte[n];
  return std::string(reinterpret_cast<const char*>(l.pBsBuf), size);
}

// The frame as an application writes it whole: iFrameSizeInBytes from the
// first record's buffer. Fails (and gives "") unless every record follows
// the one before in that buffer and the records add up to the size; the
// pointers are checked before any byte past the first record is read.
inline ::testing::AssertionResult WholeFrame(const WelsEnc::SFrameBSInfo& info,
                                             std::string* out) {
  out->clear();
  if (info.iLayerNum <= 0)
    return ::testing::AssertionFailure() << "no records";
  const uint8_t* start = info.sLayerInfo[0].pBsBuf;
  size_t at = 0;
  for (int r = 0; r < info.iLayerNum; ++r) {
    const WelsEnc::SLayerBSInfo& l = info.sLayerInfo[r];
    if (l.pBsBuf != start + at)
      return ::testing::AssertionFailure()
             << "record " << r << " is not at byte " << at
             << " of the frame's buffer";
    at += RecordBytes(l).size();
  }
  if (at != static_cast<size_t>(info.iFrameSizeInBytes))
    return ::testing::AssertionFailure()
           << "records hold " << at << " bytes, the frame "
           << info.iFrameSizeInBytes;
  out->assign(reinterpret_cast<const char*>(start), at);
  return ::testing::AssertionSuccess();
}

// Runs a test in `dir` so that the dumps take their default names.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    old_ = getcwd(buf, sizeof(buf)) ? buf : "/";
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~ScopedCwd() { (void)!chdir(old_.c_str()); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

// "" when ffmpeg decodes `stream` (a file) to `rec` (a w x h dump) byte
// for byte, else why not; the decoded pictures go to `yuv`.
inline std::string DecodesTo(const std::string& stream,
                             const std::string& yuv,
                             const std::string& rec,
                             int w,
                             int h) {
  const std::string why = test::DecodeH264WithFfmpeg(stream, yuv);
  if (!why.empty())
    return why;
  const test::I420Difference d = test::CompareI420(rec, yuv, w, h);
  return d.same ? "" : d.text;
}

}  // namespace h264_testing

#endif  // CODEC_H264_ENCODER_TESTING_LAYER_STREAMS_H_
