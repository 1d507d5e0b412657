// The instruction-set level of Nexa's hot loops. The convolution walks, the
// matrix products, the fixed-point convolutions and the image converters come
// in copies for the x86-64 baseline (SSE2), AVX2 and AVX-512F; each call
// runs the copy of the process's level: the highest the CPU runs, capped by
// the environment variable NEXA_SIMD=scalar|sse|avx2|avx512 (read once). The
// portable copies are built for the baseline, so scalar and sse name the
// same level. Running the tests once per level runs every copy that ships.
//
// Every copy gives the same bits: contraction stays off and each element
// receives its terms in one fixed order, whatever the vector width.
#ifndef NEXA_NEXA_SIMD_H_
#define NEXA_NEXA_SIMD_H_

#ifdef __cplusplus
extern "C" {
#endif

enum {
  NEXA_SIMD_BASE = 0,
  NEXA_SIMD_AVX2 = 1,
  NEXA_SIMD_AVX512 = 2,
};

// The highest level this CPU runs.
int nexa_cpu_simd_level(void);
// `cpu` capped by a NEXA_SIMD value (null or an unknown value: `cpu`).
int nexa_simd_level_of(const char* value, int cpu);
// The level the kernels run at now.
int nexa_simd_level(void);
// Test seam: the kernels run at `level` (capped at the CPU's) from now on;
// a negative level goes back to the configured one. Not for use while
// another thread runs a kernel.
void nexa_simd_set_level(int level);
const char* nexa_simd_name(int level);

#ifdef __cplusplus
}  // extern "C"
#endif

// Attributes of the copies above the baseline (empty where the target has
// no such copies, which then are the baseline's).
#if defined(__x86_64__)
#define NEXA_TARGET_AVX2 __attribute__((target("avx2")))
#define NEXA_TARGET_AVX512 __attribute__((target("avx512f")))
#else
#define NEXA_TARGET_AVX2
#define NEXA_TARGET_AVX512
#endif

#endif  // NEXA_NEXA_SIMD_H_
