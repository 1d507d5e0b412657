// Hand-driven effects beside their raw references, in one run, on a
// headless context:
// - a 720p frame-sequence sticker of 100 frames played frame by frame (each
//   frame decoded and uploaded, at most 25 textures resident) beside
//   decoding the same PNG files with libpng alone. Target: within 1.3×.
// - 10,000 AR-writing stroke points drawn by the AR-writing component
//   (strokes into its half-size target, composed over a 720 × 1280 frame),
//   unchanged and with one new point per frame, beside the same points as
//   one raw GL_LINE_STRIP draw into a 720 × 1280 framebuffer. Target:
//   within 2×.
// GL iterations end with glFinish, so the GPU's (here llvmpipe's) time is
// counted.
#include <GLES3/gl3.h>
#include <png.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/marlo_bench_gl.h"
#include "benchmark/benchmark.h"
#include "marlo/algorithm/alg_ar_writing_data.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/ar_writing_component.h"
#include "marlo/component/image_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/image.h"
#include "marlo/rhi/gl_device.h"

namespace {

using marlo::SharedRef;

constexpr int kW = 720;
constexpr int kH = 1280;
constexpr int kFrames = 100;
constexpr int kStrokePoints = 10000;

// 100 RGBA frames of 720 × 1280 written once per process: a moving pattern
// with a transparent border, so that each file decodes to different pixels.
const std::vector<std::string>& FramePaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    const std::string dir = (std::filesystem::temp_directory_path() /
                             ("marlo_hand_bench_" + std::to_string(getpid())))
                                .string();
    std::filesystem::create_directories(dir);
    std::vector<uint8_t> rgba(static_cast<size_t>(kW) * kH * 4);
    for (int f = 0; f < kFrames; ++f) {
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          uint8_t* p = &rgba[(static_cast<size_t>(y) * kW + x) * 4];
          p[0] = static_cast<uint8_t>(x + 3 * f);
          p[1] = static_cast<uint8_t>(y - 2 * f);
          p[2] = static_cast<uint8_t>((x ^ y) + f);
          p[3] = (x < 40 || y < 40 || x >= kW - 40 || y >= kH - 40) ? 0 : 255;
        }
      }
      png_image image;
      memset(&image, 0, sizeof(image));
      image.version = PNG_IMAGE_VERSION;
      image.width = kW;
      image.height = kH;
      image.format = PNG_FORMAT_RGBA;
      const std::string path = dir + "/" + std::to_string(f) + ".png";
      if (!png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0,
                                   nullptr)) {
        return std::vector<std::string>();
      }
      out.push_back(path);
    }
    return out;
  }();
  return paths;
}

// Argument: 0 the sticker (decode and upload of every frame), 1 libpng's
// decode of the same files alone.
void BM_MarloFrameSequenceSticker(benchmark::State& state) {
  const std::vector<std::string>& paths = FramePaths();
  if (paths.size() != kFrames) {
    state.SkipWithError("no frame files");
    return;
  }
  if (state.range(0) == 1) {
    std::vector<uint8_t> rgba(static_cast<size_t>(kW) * kH * 4);
    for (auto _ : state) {
      for (const std::string& path : paths) {
        png_image image;
        memset(&image, 0, sizeof(image));
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&image, path.c_str())) {
          state.SkipWithError("libpng cannot read a frame");
          return;
        }
        image.format = PNG_FORMAT_RGBA;
        png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr);
        benchmark::DoNotOptimize(rgba.data());
      }
    }
    state.SetLabel("libpng decode");
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                           benchmark::Counter::kIsRate);
    return;
  }
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  SharedRef<marlo::Engine> engine(new marlo::Engine(false));
  engine->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
  if (!engine->InitGL(false)) {
    state.SkipWithError("no engine device");
    return;
  }
  auto gif = marlo::CreateRef<marlo::GifComponent>(engine.get());
  gif->SetFrameRate(15);
  gif->SetFrames(paths);
  int32_t resident_max = 0;
  int loaded = 0;
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) {
      gif->SetFrame(f);
      gif->UpdateTexture();
      loaded += gif->IsFrameResident(f);
      resident_max = std::max(resident_max, gif->ResidentTextureCount());
    }
    glFinish();
  }
  if (loaded != static_cast<int>(state.iterations()) * kFrames)
    state.SkipWithError("a frame did not load");
  state.SetLabel("sticker decode+upload");
  state.counters["uploads/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                         benchmark::Counter::kIsRate);
  state.counters["resident"] = resident_max;
}
BENCHMARK(BM_MarloFrameSequenceSticker)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One stroke's pen points, already in -1..1.
class StrokeData : public marlo::algorithm::ArWritingData {
 public:
  StrokeData(marlo::Vec2 p, bool start) : p_(p), start_(start) {}
  int GetCount() const override { return 1; }
  std::vector<marlo::Vec2> GetPenPoints(bool, bool, bool) const override {
    return {p_};
  }
  std::vector<marlo::Vec2> GetKeyPoints(bool, bool, bool) const override {
    return {};
  }
  std::vector<int32_t> GetStrokeStarts() const override { return {start_}; }
  std::vector<int32_t> GetPenDowns() const override { return {1}; }
  std::vector<int32_t> GetTrackIds() const override { return {0}; }

 private:
  marlo::Vec2 p_;
  int32_t start_;
};

// A spiral across the frame.
marlo::Vec2 StrokePoint(int i) {
  const float t = static_cast<float>(i) / kStrokePoints;
  const float a = t * 40.f;
  return marlo::Vec2{0.9f * t * std::cos(a), 0.9f * t * std::sin(a)};
}

constexpr char kLineVert[] =
    "attribute vec2 a_position;\n"
    "void main() { gl_Position = vec4(a_position, 0.0, 1.0); }\n";
constexpr char kLineFrag[] =
    "precision mediump float;\n"
    "void main() { gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0); }\n";

GLuint Compile(GLenum kind, const char* text) {
  const GLuint s = glCreateShader(kind);
  glShaderSource(s, 1, &text, nullptr);
  glCompileShader(s);
  return s;
}

// The raw reference: the same points as one GL_LINE_STRIP into a 720 ×
// 1280 framebuffer, cleared each frame.
void RawLineStrip(benchmark::State& state) {
  std::vector<float> xy;
  for (int i = 0; i < kStrokePoints; ++i) {
    const marlo::Vec2 p = StrokePoint(i);
    xy.push_back(p.x);
    xy.push_back(p.y);
  }
  GLuint texture = 0, fbo = 0, vbo = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               nullptr);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                         texture, 0);
  const GLuint program = glCreateProgram();
  const GLuint vs = Compile(GL_VERTEX_SHADER, kLineVert);
  const GLuint fs = Compile(GL_FRAGMENT_SHADER, kLineFrag);
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glBindAttribLocation(program, 0, "a_position");
  glLinkProgram(program);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  glGenBuffers(1, &vbo);
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(xy.size() * 4),
               xy.data(), GL_STATIC_DRAW);
  if (!linked ||
      glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    state.SkipWithError("raw GL set-up failed");
  } else {
    glUseProgram(program);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glViewport(0, 0, kW, kH);
    glLineWidth(4.f);
    for (auto _ : state) {
      glClearColor(0, 0, 0, 0);
      glClear(GL_COLOR_BUFFER_BIT);
      glDrawArrays(GL_LINE_STRIP, 0, kStrokePoints);
      glFinish();
    }
    glDisableVertexAttribArray(0);
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteBuffers(1, &vbo);
  glDeleteProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &texture);
  state.SetLabel("raw GL_LINE_STRIP");
}

// Argument: 0 the component with its strokes unchanged, 1 with one new
// point per frame (the lines rebuilt, as while writing), 2 the raw strip.
void BM_MarloArWritingStrokes(benchmark::State& state) {
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  if (state.range(0) == 2) {
    RawLineStrip(state);
    return;
  }
  SharedRef<marlo::Engine> engine(new marlo::Engine(false));
  engine->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
  if (!engine->InitGL(false)) {
    state.SkipWithError("no engine device");
    return;
  }
  marlo::RHIDevice* d = engine->GetDevice().get();
  auto alg = marlo::CreateRef<marlo::algorithm::AlgEngine>(engine.get());
  auto writing = marlo::CreateRef<marlo::ArWritingComponent>(engine.get(), alg);
  std::vector<uint8_t> gray(static_cast<size_t>(kW) * kH * 4, 128);
  writing->SetTexture(
      d->NewTexture(marlo::RHITextureDescriptor::Create(
                        marlo::kPixelFormatRGBA8888, {kW, kH, 1}),
                    gray.data()));
  writing->SetRenderMode(1);
  for (int i = 0; i < kStrokePoints; ++i) {
    SharedRef<marlo::algorithm::ArWritingData> data(
        new StrokeData(StrokePoint(i), i == 0));
    writing->OnArWritingData(data);
  }
  SharedRef<marlo::RHIRenderTarget> out = d->NewRenderTarget({kW, kH, 1}, 2);
  const bool growing = state.range(0) == 1;
  int next = 0;
  for (auto _ : state) {
    if (growing) {
      // A point on the spiral again: the stroke keeps 10,000 + n points.
      SharedRef<marlo::algorithm::ArWritingData> data(
          new StrokeData(StrokePoint(next++ % kStrokePoints), false));
      writing->OnArWritingData(data);
    }
    out->Begin();
    writing->Draw(marlo::Mat4::Identity());
    out->End();
    glFinish();
  }
  state.SetLabel(growing ? "component, a point per frame" : "component");
  state.counters["points"] = static_cast<double>(
      writing->GetStrokes(0).empty() ? 0 : writing->GetStrokes(0)[0].size());
}
BENCHMARK(BM_MarloArWritingStrokes)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
