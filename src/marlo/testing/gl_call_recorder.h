// Test support: wraps the back end's GL entry-point table (marlo/rhi/
// gl_api.h) so that every call is recorded with its arguments, and a named
// entry can be made to fail (return 0 or null without reaching the driver).
//
//   GLCallRecorder calls;                 // wraps from here on
//   device->NewRenderPipelineState(desc);
//   EXPECT_EQ(0, calls.Count("glCreateProgram"));
//   calls.Fail("glMapBufferRange");       // forces the fallback upload
//
// One recorder at a time; the table is restored when it is destroyed.
#ifndef MARLO_TESTING_GL_CALL_RECORDER_H_
#define MARLO_TESTING_GL_CALL_RECORDER_H_

#include <set>
#include <string>
#include <vector>

namespace marlo {

struct GLCall {
  std::string name;
  // Integers, enums and pointers as their value; floats as they are.
  std::vector<double> args;
};

class GLCallRecorder {
 public:
  GLCallRecorder();
  ~GLCallRecorder();
  GLCallRecorder(const GLCallRecorder&) = delete;
  GLCallRecorder& operator=(const GLCallRecorder&) = delete;

  int Count(const std::string& name) const;
  // Every call, or the calls of one entry.
  std::vector<GLCall> Calls(const std::string& name = "") const;
  size_t size() const { return calls_.size(); }
  void Clear() { calls_.clear(); }
  // Calls of `name` return 0 (or do nothing) until Heal.
  void Fail(const std::string& name) { failing_.insert(name); }
  void Heal(const std::string& name) { failing_.erase(name); }

  // Used by the wrappers.
  void Add(GLCall call) { calls_.push_back(std::move(call)); }
  bool Failing(const char* name) const { return failing_.count(name) != 0; }

 private:
  std::vector<GLCall> calls_;
  std::set<std::string> failing_;
};

}  // namespace marlo

#endif  // MARLO_TESTING_GL_CALL_RECORDER_H_
