/*
 * Picks the instruction-set level on first use and keeps it in a process-wide atomic. The level is
 * the CPU's highest capped by NEXA_SIMD, or a test override that is itself capped at the CPU.
 */
#include "nexa/nexa_simd.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

// -1 until first read.
std::atomic<int> g_simd_level{-1};

int CappedAtCpu(int level) {
  const int cpu = nexa_cpu_simd_level();
  return level < cpu ? level : cpu;
}

}  // namespace

int nexa_cpu_simd_level(void) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f"))
    return NEXA_SIMD_AVX512;
  if (__builtin_cpu_supports("avx2"))
    return NEXA_SIMD_AVX2;
#endif
  return NEXA_SIMD_BASE;
}

int nexa_simd_level_of(const char* value, int cpu) {
  int level = cpu;
  if (!value)
    return cpu;
  if (strcmp(value, "scalar") == 0 || strcmp(value, "sse") == 0)
    level = NEXA_SIMD_BASE;
  else if (strcmp(value, "avx2") == 0)
    level = NEXA_SIMD_AVX2;
  else if (strcmp(value, "avx512") == 0)
    level = NEXA_SIMD_AVX512;
  // A request above the CPU's level is lowered: avx512 on an AVX2 machine gives AVX2.
  return level < cpu ? level : cpu;
}

int nexa_simd_level(void) {
  int level = g_simd_level.load(std::memory_order_relaxed);
  if (level < 0) {
    // Two threads that both see -1 compute the same level from the same inputs, so the second
    // store changes nothing.
    level = nexa_simd_level_of(getenv("NEXA_SIMD"), nexa_cpu_simd_level());
    g_simd_level.store(level, std::memory_order_relaxed);
  }
  return level;
}

void nexa_simd_set_level(int level) {
  g_simd_level.store(level < 0 ? -1 : CappedAtCpu(level),
                     std::memory_order_relaxed);
}

const char* nexa_simd_name(int level) {
  switch (level) {
    case NEXA_SIMD_AVX2:
      return "avx2";
    case NEXA_SIMD_AVX512:
      return "avx512";
    default:
      return "sse";
  }
}
