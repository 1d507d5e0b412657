// libx264's side of the H.264 encoder comparisons (scripts/h264_compare.py):
// encodes one clip with settings matched to the other encoders' (no
// B-frames, one reference, no scene cuts, zero latency, a fixed key-frame
// interval, the same entropy coder and profile, one thread, fixed QP) and
// reports the encode calls' speed. The clip and settings come from the
// environment; without them the benchmark skips:
//
//   export TAVO_H264_X264="in=clip.yuv;out=x.h264;size=352x288;fps=30;
//                           qp=27;cabac=0;keyint=30;threads=1"
//   tavo_bench --benchmark_filter=H264CompareX264
//
// libx264 exports only its own x264_ names, so it shares none with our
// encoder.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <x264.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Splits on ';' and then on the first '=', so a value may itself hold '='. Items without '=' are
// dropped and a repeated key keeps its last value. Spaces and line breaks stay part of the key: "
// qp=27" does not set qp.
std::map<std::string, std::string> Settings(const char* text) {
  std::map<std::string, std::string> s;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ';');) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos)
      s[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return s;
}

void BM_H264CompareX264(benchmark::State& state) {
  const char* env = std::getenv("TAVO_H264_X264");
  if (!env) {
    state.SkipWithError("TAVO_H264_X264 not set (scripts/h264_compare.py)");
    // Runs no iterations after SkipWithError.
    for (auto _ : state) {
    }
    return;
  }
  std::map<std::string, std::string> s = Settings(env);
  int width = 0, height = 0;
  // A missing or incomplete size leaves a 0 here, which the check below turns into a skip.
  std::sscanf(s["size"].c_str(), "%dx%d", &width, &height);
  const int fps = s.count("fps") ? std::atoi(s["fps"].c_str()) : 30;
  const bool cabac = s["cabac"] == "1";
  FILE* in = std::fopen(s["in"].c_str(), "rb");
  FILE* out = std::fopen(s["out"].c_str(), "wb");
  if (width <= 0 || height <= 0 || !in || !out) {
    state.SkipWithError("bad TAVO_H264_X264 settings or files");
    for (auto _ : state) {
    }
    if (in)
      std::fclose(in);
    if (out)
      std::fclose(out);
    return;
  }

  x264_param_t p;
  x264_param_default_preset(
      &p, s.count("preset") ? s["preset"].c_str() : "veryfast", "zerolatency");
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(fps);
  p.i_fps_den = 1;
  p.i_threads = s.count("threads") ? std::atoi(s["threads"].c_str()) : 1;
  p.i_bframe = 0;
  p.i_frame_reference = 1;
  p.i_scenecut_threshold = 0;
  // With scene cuts off, key pictures come at this distance and nowhere else: keyint=30 puts them
  // at pictures 0, 30, 60.
  p.i_keyint_max = p.i_keyint_min =
      s.count("keyint") ? std::atoi(s["keyint"].c_str()) : 30;
  p.b_cabac = cabac;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.rc.i_rc_method = X264_RC_CQP;
  p.rc.i_qp_constant = s.count("qp") ? std::atoi(s["qp"].c_str()) : 26;
  // Must come after the fields it limits: baseline switches CABAC and the 8x8 transform off, main
  // the transform, whatever the preset chose.
  x264_param_apply_profile(&p, cabac ? "main" : "baseline");
  x264_t* encoder = x264_encoder_open(&p);

  const size_t frame_size = static_cast<size_t>(width) * height * 3 / 2;
  std::vector<uint8_t> yuv(frame_size);
  x264_picture_t pic, pic_out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int64_t frames = 0, bytes = 0;
  double seconds = 0;
  // x264's payloads are valid only until the next encode call, so each result is written at once,
  // outside the timed span.
  auto write = [&](int size) {
    if (size > 0) {
      std::fwrite(nals[0].p_payload, 1, static_cast<size_t>(size), out);
      bytes += size;
    }
  };
  // The framework's own time for this loop includes the file access, so seconds adds up the encode
  // calls separately.
  for (auto _ : state) {
    // A short read, at the end or on a trailing partial picture, stops the loop. A 352x288 picture
    // is 352 * 288 * 3 / 2 = 152064 bytes.
    while (std::fread(yuv.data(), 1, frame_size, in) == frame_size) {
      x264_picture_init(&pic);
      pic.img.i_csp = X264_CSP_I420;
      pic.img.i_plane = 3;
      pic.img.plane[0] = yuv.data();
      pic.img.plane[1] = yuv.data() + width * height;
      pic.img.plane[2] = pic.img.plane[1] + (width / 2) * (height / 2);
      pic.img.i_stride[0] = width;
      pic.img.i_stride[1] = pic.img.i_stride[2] = width / 2;
      pic.i_pts = frames++;
      const auto t0 = std::chrono::steady_clock::now();
      const int size =
          x264_encoder_encode(encoder, &nals, &count, &pic, &pic_out);
      seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      write(size);
    }
    // Pictures x264 still holds are fetched with null input, and timed and written like the
    // others, so encode_fps covers them too.
    while (x264_encoder_delayed_frames(encoder) > 0) {
      const auto t0 = std::chrono::steady_clock::now();
      const int size =
          x264_encoder_encode(encoder, &nals, &count, nullptr, &pic_out);
      seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      write(size);
    }
  }
  x264_encoder_close(encoder);
  std::fclose(in);
  std::fclose(out);
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["encode_fps"] = seconds > 0 ? frames / seconds : 0;
}
// One iteration, because a second would find the input already at its end and have no pictures to
// code.
BENCHMARK(BM_H264CompareX264)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
