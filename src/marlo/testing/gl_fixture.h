// Test support for the effects back end: one headless OpenGL ES context per
// test executable (ES 3.2, or ES 2 when MESA_GLES_VERSION_OVERRIDE=2.0 asks
// for it), current on the test thread; a fresh device on it for each test;
// every GL error the driver reports (KHR_debug) fails the test.
//
//   class MyTest : public MarloGlTest {};
//   TEST_F(MyTest, Draws) {
//     auto target = device()->NewRenderTarget({64, 64, 1}, 2);
//     ...
//   }
//
// Without a context the test is skipped, or fails when CI is set. Built on
// the render tests' headless set-up (platform/testing/headless_gl.h).
#ifndef MARLO_TESTING_GL_FIXTURE_H_
#define MARLO_TESTING_GL_FIXTURE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/node.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/rhi/gl_device.h"

namespace marlo {

class MarloGlTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  GLDevice* device() { return device_.get(); }
  TestEntry& entry() { return *entry_; }
  // The GL errors the driver reported so far in this test; a test that
  // provokes errors on purpose takes them here so they do not fail it.
  std::vector<std::string> TakeGlErrors();
  // Reads back `width` × `height` RGBA pixels of the bound framebuffer.
  static std::vector<uint8_t> ReadRgba(int width, int height);

  // Made before the device, so that its first lines are seen too.
  std::unique_ptr<MarloLogCapture> log_;
  std::unique_ptr<TestEntry> entry_;
  SharedRef<GLDevice> device_;
  bool es3_ = false;
};

// An effects engine on the fixture's context, for components, debug nodes
// and anything that reaches the device through its engine context:
// InitGL(false) (its device takes the context's renderer type), the built-in
// resources as its file root, and a scene whose first child is the base node
// (debug nodes hang under it).
//
//   class MyTest : public MarloGlEngineTest {};
//   TEST_F(MyTest, Draws) {
//     auto node = Node::Create(engine());
//     base_node()->AddChild(node);
//     engine()->Tick();
//   }
class MarloGlEngineTest : public MarloGlTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  Engine* engine() { return engine_.get(); }
  const SharedRef<Node>& base_node() { return base_node_; }

  SharedRef<Engine> engine_;
  SharedRef<Node> base_node_;
};

// Whether the test executable's context could be made (made on first call).
bool MarloGlAvailable(std::string* reason);

}  // namespace marlo

#endif  // MARLO_TESTING_GL_FIXTURE_H_
