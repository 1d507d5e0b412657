/*
 * Generates one recording wrapper for each entry of the GL function list and installs a table of
 * them. A wrapper logs its name and arguments in the current recorder, then returns a zero value
 * or forwards to the saved table. Wrappers are plain functions, so the recorder and saved table
 * are file-level state.
 */
#include "marlo/testing/gl_call_recorder.h"

#include <stdint.h>

#include <type_traits>

#include "marlo/rhi/gl_api.h"

namespace marlo {
namespace {

GLCallRecorder* g_recorder = nullptr;
GLApi g_inner;

template <class T>
double ToArg(T value) {
  // A pointer has no direct conversion to double: a buffer offset of 16 passed as a pointer is
  // recorded as 16.0.
  if constexpr (std::is_pointer_v<T>)
    return static_cast<double>(reinterpret_cast<uintptr_t>(value));
  else
    return static_cast<double>(value);
}

// What a failing entry returns: 0, null, or nothing.
template <class T>
T Zero() {
  if constexpr (!std::is_void_v<T>)
    return T{};
}

template <class... A>
std::vector<double> MakeArgs(A... values) {
  return {ToArg(values)...};
}

#define MARLO_GL_WRAPPER(ret, name, params, args)  \
  ret GL_APIENTRY Recorded_##name params {         \
    g_recorder->Add(GLCall{#name, MakeArgs args}); \
    if (g_recorder->Failing(#name))                \
      return Zero<ret>();                          \
    return g_inner.name args;                      \
  }
MARLO_GL_FUNCTIONS(MARLO_GL_WRAPPER)
#undef MARLO_GL_WRAPPER

}  // namespace

GLCallRecorder::GLCallRecorder() {
  g_inner = LoadedMarloGL();
  g_recorder = this;
  GLApi wrapped = g_inner;
// Null entries stay null, so a check for a missing entry gives the same answer as before.
#define MARLO_GL_WRAP(ret, name, params, args) \
  if (g_inner.name)                            \
    wrapped.name = &Recorded_##name;
  MARLO_GL_FUNCTIONS(MARLO_GL_WRAP)
#undef MARLO_GL_WRAP
  SetMarloGLForTesting(&wrapped);
}

GLCallRecorder::~GLCallRecorder() {
  // The table goes back first, because a wrapper called after g_recorder is null would dereference
  // it.
  SetMarloGLForTesting(nullptr);
  g_recorder = nullptr;
}

int GLCallRecorder::Count(const std::string& name) const {
  int n = 0;
  for (const auto& call : calls_)
    n += call.name == name;
  return n;
}

std::vector<GLCall> GLCallRecorder::Calls(const std::string& name) const {
  std::vector<GLCall> out;
  for (const auto& call : calls_) {
    if (name.empty() || call.name == name)
      out.push_back(call);
  }
  return out;
}

}  // namespace marlo
