// Checks of H.264 streams against a reconstruction, with decoders we did not
// write: ffmpeg (strict) and the reference decoder tool (tools/h264_ref),
// each in its own process. No test-framework dependency.
//
//   std::string why = test::CheckDecodeEqual(tool, "a.h264", "rec.yuv",
//                                            176, 144, dir);
//   EXPECT_EQ(why, "");
#ifndef TESTING_H264_CHECK_H_
#define TESTING_H264_CHECK_H_

#include <string>

namespace test {

// Where two I420 sequences of w x h first differ.
struct I420Difference {
  bool same = false;
  int frame = -1;
  char plane = 0;  // 'Y', 'U' or 'V'
  int mb_x = -1;   // macroblock column and row
  int mb_y = -1;
  std::string text;  // what differs, for a failure message
};
I420Difference CompareI420(const std::string& expected,
                           const std::string& actual,
                           int width,
                           int height);

// The MD5 of a file as 32 hex digits, empty when it cannot be read.
std::string Md5OfFile(const std::string& path);

// Decodes to I420: "" or the decoder's complaint. ffmpeg stops at the first
// error (-xerror -err_detect explode).
std::string DecodeH264WithFfmpeg(const std::string& h264,
                                 const std::string& yuv);
std::string DecodeH264WithTool(const std::string& tool,
                               const std::string& h264,
                               const std::string& yuv);

// "" when both decoders turn `h264` into `recon` byte for byte, else which
// decoder differs and where. Decoded files go to `work_dir`.
std::string CheckDecodeEqual(const std::string& tool,
                             const std::string& h264,
                             const std::string& recon,
                             int width,
                             int height,
                             const std::string& work_dir);

// ffmpeg's trace_headers dump of the stream's syntax.
std::string TraceHeaders(const std::string& h264);

}  // namespace test

#endif  // TESTING_H264_CHECK_H_
