// Test support for the render engine: a fixture with a current OpenGL ES 3
// context (skipped when the machine has no GL), a recorder of the log front
// end's lines, and helpers to draw a full-target quad and compare bytes.
#ifndef RENDER_TESTING_GL_TEST_H_
#define RENDER_TESTING_GL_TEST_H_

#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "gtest/gtest.h"
#include "platform/gl/eagl_context.h"
#include "platform/testing/headless_gl.h"
#include "render/gl_context.h"
#include "render/gl_headers.h"
#include "render/shader_program.h"
#include "testing/peer_check.h"

namespace avcore {
namespace testing {

// Lines of the log front end (its own channel), from debug level up.
class FrontEndLog : public rtc::LogSink {
 public:
  FrontEndLog() : rtc::LogSink(2) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_DEBUG);
  }
  ~FrontEndLog() override { rtc::LogMessage::RemoveLogToStream(this); }

  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& line : lines_)
      n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A context current on the test's thread for the whole test.
class GlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::UseHeadlessGl();
    if (context_.Create(nullptr) != 0) {
      TAVO_REQUIRE_PEERS(
          platform::testing::NoGlReason(platform::EAGLContext::LastError()));
    }
  }
  void TearDown() override { context_.Destroy(); }

  TavoEAGLContext context_;
};

// Draws `program` over the whole bound target: positions (aVtx, or aPos in
// the quad programs) cover -1..1 and texture coordinates 0..1, with
// identity projection and texture matrices.
inline void DrawFullQuad(ShaderProgram* program) {
  static const float kVertices[] = {-1, -1, 0, 1, -1, 0, -1, 1, 0, 1, 1, 0};
  static const float kTexCoords[] = {0, 0, 1, 0, 0, 1, 1, 1};
  static const float kIdentity[] = {1, 0, 0, 0, 0, 1, 0, 0,
                                    0, 0, 1, 0, 0, 0, 0, 1};
  program->Use();
  program->SetAttrib("aVtx", kVertices, 3);
  program->SetAttrib("aPos", kTexCoords, 2);
  program->SetUniformMatrix4("uProjMat", kIdentity, false, 1);
  program->SetUniformMatrix4("uTxtMat", kIdentity, false, 1);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  program->SetAttrib("aVtx", nullptr, 3);
  program->SetAttrib("aPos", nullptr, 2);
}

// The byte GL stores for a colour value in 0..1 (clamped).
inline int ToByte(double value) {
  if (value < 0)
    value = 0;
  if (value > 1)
    value = 1;
  return static_cast<int>(value * 255.0 + 0.5);
}

}  // namespace testing
}  // namespace avcore

#endif  // RENDER_TESTING_GL_TEST_H_
