// Test support, header only (kept out of the library): H.264 streams made
// with libx264 at a fixed QP, a temporary folder, and running ffmpeg.
#ifndef BASE_TESTING_H264_FIXTURES_H_
#define BASE_TESTING_H264_FIXTURES_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

namespace tavo_test {

struct X264Settings {
  int width = 64;
  int height = 48;
  int frames = 8;
  int qp = 30;
  const char* preset = "medium";
  const char* profile = "high";
  int bframes = 2;
  int weightp = 2;  // weighted P prediction
  bool interlaced = false;
  bool cabac = true;
  int slices = 1;
  bool annexb = true;    // false: every NAL behind a 4-byte length (AVCC)
  int keyint = 250;      // frames between key frames at most
  bool scenecut = true;  // false: key frames only every `keyint` frames
};

// One NAL unit as x264 wrote it (start code or length field included).
struct X264Nal {
  int type;
  std::vector<uint8_t> bytes;
};

struct X264Frame {
  bool keyframe;
  int64_t pts;
  int64_t dts;
  std::vector<X264Nal> nals;
};

struct X264Stream {
  std::vector<X264Nal> headers;  // SPS, PPS (and SEI), as written
  std::vector<X264Frame> frames;

  // Headers then every frame, as one byte stream.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out;
    for (const X264Nal& n : headers)
      out.insert(out.end(), n.bytes.begin(), n.bytes.end());
    for (const X264Frame& f : frames)
      for (const X264Nal& n : f.nals)
        out.insert(out.end(), n.bytes.begin(), n.bytes.end());
    return out;
  }
};

// Every slice is coded at `qp`: constant-QP mode with I/P and P/B factors
// of 1. False when x264 refuses the preset or profile.
inline bool X264ApplySettings(const X264Settings& s, x264_param_t* param) {
  if (x264_param_default_preset(param, s.preset, nullptr) < 0)
    return false;
  param->i_width = s.width;
  param->i_height = s.height;
  param->i_csp = X264_CSP_I420;
  param->i_fps_num = 25;
  param->i_fps_den = 1;
  param->i_threads = 1;
  param->i_log_level = X264_LOG_NONE;
  param->rc.i_rc_method = X264_RC_CQP;
  param->rc.i_qp_constant = s.qp;
  param->rc.f_ip_factor = 1.0f;
  param->rc.f_pb_factor = 1.0f;
  param->i_bframe = s.bframes;
  param->analyse.i_weighted_pred = s.weightp;
  param->b_interlaced = s.interlaced ? 1 : 0;
  param->b_cabac = s.cabac ? 1 : 0;
  param->i_slice_count = s.slices;
  param->b_annexb = s.annexb ? 1 : 0;
  param->b_repeat_headers = 0;
  param->i_keyint_max = s.keyint;
  if (!s.scenecut)
    param->i_scenecut_threshold = 0;
  return x264_param_apply_profile(param, s.profile) >= 0;
}

// Picture `f` of a moving pattern, so that P and B frames carry real
// prediction.
inline void X264FillPattern(x264_picture_t* picture,
                            int width,
                            int height,
                            int f) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      picture->img.plane[0][y * picture->img.i_stride[0] + x] =
          static_cast<uint8_t>((x * 4 + y * 2 + f * 7) ^ (x * y + f));
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < (height + 1) / 2; ++y)
      for (int x = 0; x < (width + 1) / 2; ++x)
        picture->img.plane[p][y * picture->img.i_stride[p] + x] =
            static_cast<uint8_t>(128 + p * 20 + x - y + f * 3);
}

inline X264Frame X264CollectFrame(const x264_picture_t& out,
                                  const x264_nal_t* nals,
                                  int nal_count) {
  X264Frame frame{out.b_keyframe != 0, out.i_pts, out.i_dts, {}};
  for (int i = 0; i < nal_count; ++i) {
    frame.nals.push_back(
        {nals[i].i_type,
         std::vector<uint8_t>(nals[i].p_payload,
                              nals[i].p_payload + nals[i].i_payload)});
  }
  return frame;
}

inline X264Stream EncodeX264(const X264Settings& s) {
  X264Stream stream;
  x264_param_t param;
  if (!X264ApplySettings(s, &param))
    return stream;
  x264_t* encoder = x264_encoder_open(&param);
  if (!encoder)
    return stream;

  x264_nal_t* nals;
  int nal_count;
  x264_encoder_headers(encoder, &nals, &nal_count);
  for (int i = 0; i < nal_count; ++i) {
    stream.headers.push_back(
        {nals[i].i_type,
         std::vector<uint8_t>(nals[i].p_payload,
                              nals[i].p_payload + nals[i].i_payload)});
  }

  x264_picture_t picture;
  x264_picture_alloc(&picture, X264_CSP_I420, s.width, s.height);
  x264_picture_t out;
  // x264_encoder_encode returns the frame's size in bytes (0: no frame out).
  auto collect = [&](int frame_size) {
    if (frame_size > 0)
      stream.frames.push_back(X264CollectFrame(out, nals, nal_count));
  };
  for (int f = 0; f < s.frames; ++f) {
    X264FillPattern(&picture, s.width, s.height, f);
    picture.i_pts = f;
    collect(x264_encoder_encode(encoder, &nals, &nal_count, &picture, &out));
  }
  while (x264_encoder_delayed_frames(encoder) > 0)
    collect(x264_encoder_encode(encoder, &nals, &nal_count, nullptr, &out));
  x264_picture_clean(&picture);
  x264_encoder_close(encoder);
  return stream;
}

// The same pattern coded one picture at a time, as a camera's encoder
// would: a caller can ask any picture to be an IDR. Needs `bframes` 0.
class X264LiveEncoder {
 public:
  explicit X264LiveEncoder(const X264Settings& s)
      : width_(s.width), height_(s.height) {
    x264_param_t param;
    if (s.bframes != 0 || !X264ApplySettings(s, &param))
      return;
    // No look-ahead: each call returns the picture it was given.
    param.rc.i_lookahead = 0;
    param.i_sync_lookahead = 0;
    param.rc.b_mb_tree = 0;
    param.b_vfr_input = 0;
    encoder_ = x264_encoder_open(&param);
    if (!encoder_)
      return;
    if (x264_encoder_maximum_delayed_frames(encoder_) != 0) {
      x264_encoder_close(encoder_);
      encoder_ = nullptr;
      return;
    }
    x264_nal_t* nals;
    int nal_count;
    x264_encoder_headers(encoder_, &nals, &nal_count);
    for (int i = 0; i < nal_count; ++i) {
      headers_.push_back(
          {nals[i].i_type,
           std::vector<uint8_t>(nals[i].p_payload,
                                nals[i].p_payload + nals[i].i_payload)});
    }
    x264_picture_alloc(&picture_, X264_CSP_I420, width_, height_);
  }
  ~X264LiveEncoder() {
    if (!encoder_)
      return;
    x264_picture_clean(&picture_);
    x264_encoder_close(encoder_);
  }
  X264LiveEncoder(const X264LiveEncoder&) = delete;
  X264LiveEncoder& operator=(const X264LiveEncoder&) = delete;

  bool ok() const { return encoder_ != nullptr; }
  const std::vector<X264Nal>& headers() const { return headers_; }

  // Picture `f` of the pattern; an empty frame when x264 fails.
  X264Frame Encode(int f, bool idr) {
    if (!encoder_)
      return {};
    X264FillPattern(&picture_, width_, height_, f);
    picture_.i_pts = f;
    picture_.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals;
    int nal_count;
    x264_picture_t out;
    if (x264_encoder_encode(encoder_, &nals, &nal_count, &picture_, &out) <= 0)
      return {};
    return X264CollectFrame(out, nals, nal_count);
  }

 private:
  const int width_;
  const int height_;
  x264_t* encoder_ = nullptr;
  x264_picture_t picture_{};
  std::vector<X264Nal> headers_;
};

// A folder removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "tavo_test_XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()),
             static_cast<std::streamsize>(b.size()));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool HaveTool(const char* tool) {
  const std::string cmd =
      std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command; its standard output and error, and the exit code.
inline std::string RunCommand(const std::string& command, int* exit_code) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    *exit_code = -1;
    return output;
  }
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
    output.append(chunk, n);
  const int status = pclose(pipe);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

}  // namespace tavo_test

#endif  // BASE_TESTING_H264_FIXTURES_H_
