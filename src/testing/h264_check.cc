/*
 * Decodes an H.264 file with two independent decoders and compares each result with the encoder's
 * reconstruction. CheckDecodeEqual ties the steps together: it runs a decoder, passes its output
 * to CompareI420 and gathers the complaints into one text. Throughout the decode and check
 * functions an empty string means success, so a test can compare with "" and print whatever else
 * comes back.
 */
#include "testing/h264_check.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "testing/subprocess.h"

namespace test {

namespace {

std::vector<unsigned char> ReadAll(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
}

}  // namespace

// Finds the first differing byte and turns its offset into frame, plane and macroblock. Width and
// height must be positive, since differing files lead to divisions by them.
I420Difference CompareI420(const std::string& expected,
                           const std::string& actual,
                           int width,
                           int height) {
  I420Difference d;
  bool ok_a = false, ok_b = false;
  const std::vector<unsigned char> a = ReadAll(expected, &ok_a);
  const std::vector<unsigned char> b = ReadAll(actual, &ok_b);
  if (!ok_a || !ok_b) {
    d.text = "cannot read " + (ok_a ? actual : expected);
    return d;
  }
  // Chroma planes round up for odd sizes. At 176x144 a frame is 25344 luma bytes and two planes of
  // 6336, 38016 in all.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  const size_t frame = static_cast<size_t>(width) * height + 2u * cw * ch;
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  size_t at = 0;
  while (at < common && a[at] == b[at])
    ++at;
  if (at == common && a.size() == b.size()) {
    d.same = true;
    return d;
  }
  char buf[256];
  // One file is the beginning of the other. The frame reported is the first one not complete in
  // both: with 3 frames against 2 it is 2, and the plane stays 0.
  if (at == common) {
    std::snprintf(buf, sizeof buf,
                  "sizes differ: %zu bytes (%zu frames) against %zu (%zu)",
                  a.size(), a.size() / frame, b.size(), b.size() / frame);
    d.text = buf;
    d.frame = static_cast<int>(common / frame);
    return d;
  }
  d.frame = static_cast<int>(at / frame);
  // For example, at 176x144 offset 63400 lies in frame 1 at 25384, which is 40 bytes into U:
  // sample (40, 0), macroblock (5, 0).
  size_t off = at % frame;
  const size_t luma = static_cast<size_t>(width) * height;
  int x, y, mb;
  if (off < luma) {
    d.plane = 'Y';
    x = static_cast<int>(off % width);
    y = static_cast<int>(off / width);
    mb = 16;
  } else {
    off -= luma;
    d.plane = off < static_cast<size_t>(cw) * ch ? 'U' : 'V';
    // Makes an offset in V relative to the start of V; one in U is unchanged.
    off %= static_cast<size_t>(cw) * ch;
    x = static_cast<int>(off % cw);
    y = static_cast<int>(off / cw);
    // A macroblock covers 8x8 samples in each chroma plane against 16x16 in luma, so either plane
    // leads to the same macroblock position.
    mb = 8;
  }
  d.mb_x = x / mb;
  d.mb_y = y / mb;
  std::snprintf(buf, sizeof buf,
                "frame %d plane %c macroblock (%d, %d) sample (%d, %d): %d "
                "expected, %d found",
                d.frame, d.plane, d.mb_x, d.mb_y, x, y, a[at], b[at]);
  d.text = buf;
  return d;
}

std::string Md5OfFile(const std::string& path) {
  int code = 0;
  const std::string out = RunProgram({"md5sum", path}, &code);
  return code == 0 && out.size() >= 32 ? out.substr(0, 32) : "";
}

// The exit code alone decides: messages printed by a run that ends with 0 are dropped. The yuv420p
// output has the plane order and sizes that CompareI420 expects.
std::string DecodeH264WithFfmpeg(const std::string& h264,
                                 const std::string& yuv) {
  int code = 0;
  std::string err;
  RunProgram({"ffmpeg", "-v", "error", "-xerror", "-err_detect", "explode",
              "-i", h264, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", yuv},
             &code, &err);
  if (code == 0)
    return "";
  return "ffmpeg exit " + std::to_string(code) + ": " + err;
}

std::string DecodeH264WithTool(const std::string& tool,
                               const std::string& h264,
                               const std::string& yuv) {
  int code = 0;
  std::string err;
  RunProgram({tool, h264, yuv}, &code, &err);
  if (code == 0)
    return "";
  return tool + " exit " + std::to_string(code) + ": " + err;
}

// A failure of the first decoder does not stop the second, so the text shows whether one or both
// disagree.
std::string CheckDecodeEqual(const std::string& tool,
                             const std::string& h264,
                             const std::string& recon,
                             int width,
                             int height,
                             const std::string& work_dir) {
  std::string why;
  const struct {
    const char* name;
    std::string out;
  } decoders[] = {{"ffmpeg", work_dir + "/ffmpeg_decoded.yuv"},
                  {"decoder tool", work_dir + "/tool_decoded.yuv"}};
  for (const auto& dec : decoders) {
    const std::string err = dec.name == std::string("ffmpeg")
                                ? DecodeH264WithFfmpeg(h264, dec.out)
                                : DecodeH264WithTool(tool, h264, dec.out);
    if (!err.empty()) {
      why += std::string(dec.name) + " failed: " + err + "\n";
      // The output of a failed decoder may be partial or left from an earlier run, so it is not
      // compared.
      continue;
    }
    const I420Difference d = CompareI420(recon, dec.out, width, height);
    if (!d.same) {
      why += std::string(dec.name) + " differs from the reconstruction (md5 " +
             Md5OfFile(recon) + " against " + Md5OfFile(dec.out) +
             "): " + d.text + "\n";
    }
  }
  return why;
}

// The filter writes its dump to the log on stderr, so this run keeps ffmpeg's default log level.
// The exit code is not looked at: after a failure the text holds ffmpeg's messages.
std::string TraceHeaders(const std::string& h264) {
  int code = 0;
  std::string err;
  RunProgram({"ffmpeg", "-hide_banner", "-i", h264, "-c", "copy", "-bsf:v",
              "trace_headers", "-f", "null", "-"},
             &code, &err);
  return err;
}

}  // namespace test
