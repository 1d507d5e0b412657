// Test support: records every draw the command buffers execute while it is
// alive (program, uniform values, texture bindings, vertex and index bytes,
// primitive and count, bound target), so that a test can assert exact
// numbers without reading pixels.
//
//   DrawLog draws;
//   buffer->Commit();
//   ASSERT_EQ(1u, draws.size());
//   EXPECT_EQ(GL_TRIANGLE_STRIP, draws[0].primitive);
#ifndef MARLO_TESTING_DRAW_LOG_H_
#define MARLO_TESTING_DRAW_LOG_H_

#include <vector>

#include "marlo/rhi/gl_device.h"

namespace marlo {

class DrawLog : public GLDrawObserver {
 public:
  DrawLog() { GLCommandBuffer::SetDrawObserverForTesting(this); }
  ~DrawLog() override { GLCommandBuffer::SetDrawObserverForTesting(nullptr); }
  DrawLog(const DrawLog&) = delete;
  DrawLog& operator=(const DrawLog&) = delete;

  void OnDraw(const GLDrawRecord& draw) override { draws_.push_back(draw); }
  size_t size() const { return draws_.size(); }
  const GLDrawRecord& operator[](size_t i) const { return draws_[i]; }
  // The value of that name in draw `i`; null when it was not set.
  const UniformValue* Uniform(size_t i, const std::string& name) const {
    for (const auto& value : draws_[i].uniforms) {
      if (value.name() == name)
        return &value;
    }
    return nullptr;
  }

 private:
  std::vector<GLDrawRecord> draws_;
};

}  // namespace marlo

#endif  // MARLO_TESTING_DRAW_LOG_H_
