// The audio and video frames of an FLV file (H.264 and AAC), as the
// encoders hand them to the RTMP output: a key frame begins with its SPS
// and PPS, 4-byte lengths before every NAL unit; AAC configurations carry
// packet type 10. Test media made by ffmpeg feeds pushes this way at a
// chosen size and rate without running an encoder. No test-framework
// dependency, so that benchmarks can use it too.
//
//   std::vector<test::FlvFrame> frames;
//   ASSERT_TRUE(test::ReadFlvFrames(path, &frames));
#ifndef TESTING_FLV_FRAMES_H_
#define TESTING_FLV_FRAMES_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace test {

struct FlvFrame {
  bool video = false;
  int type = 0;  // video: 5 key, 1 other; audio: 10 configuration, 0 frame
  int64_t ts_ms = 0;
  int32_t cts_ms = 0;
  std::vector<uint8_t> data;
};

// False when the file is not FLV or holds no frame.
bool ReadFlvFrames(const std::string& path, std::vector<FlvFrame>* frames);

}  // namespace test

#endif  // TESTING_FLV_FRAMES_H_
