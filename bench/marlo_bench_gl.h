// The effects benchmarks' GL context: one headless ES context, made current
// on the benchmark thread the first time a benchmark asks and kept for the
// process. Mesa's shader cache is off, so no run depends on what an earlier
// run compiled.
//
//   if (!marlo_bench::GlContext()) {
//     state.SkipWithError("no OpenGL ES context");
//     return;
//   }
#ifndef BENCH_MARLO_BENCH_GL_H_
#define BENCH_MARLO_BENCH_GL_H_

#include <stdlib.h>

#include "marlo/engine/testing/test_entry.h"
#include "marlo/rhi/zeph_eagl_context.h"
#include "platform/testing/headless_gl.h"

namespace marlo_bench {

inline bool GlContext() {
  static const bool ok = [] {
    platform::testing::UseHeadlessGl();
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    static marlo::TestEntry entry;
    static marlo::SharedRef<marlo::ZephEAGLContext> context =
        marlo::CreateRef<marlo::ZephEAGLContext>(&entry);
    return context && context->Create(nullptr, false) == 0;
  }();
  return ok;
}

}  // namespace marlo_bench

#endif  // BENCH_MARLO_BENCH_GL_H_
