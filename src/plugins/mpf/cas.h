// Contrast-adaptive sharpening of one 8-bit plane (the variant without
// scaling). The portable kernel defines the result; the AVX2 and AVX-512
// kernels leave the two outermost rows and columns as they were and may
// differ from it by one in the interior (rounding, approximate root).
#ifndef PLUGINS_MPF_CAS_H_
#define PLUGINS_MPF_CAS_H_

#include <cstddef>
#include <cstdint>

namespace mpf {

// Writes rows [first_row, end_row) of dst (width bytes each) from src; reads
// the source rows around them and never writes src.
using CasKernel = void (*)(const uint8_t* src,
                           int32_t src_stride,
                           uint8_t* dst,
                           int32_t dst_stride,
                           int32_t width,
                           int32_t height,
                           float strength,
                           int32_t first_row,
                           int32_t end_row);

enum class CasKernelKind { kPortable, kAvx2, kAvx512 };

void CasKernelPortable(const uint8_t* src,
                       int32_t src_stride,
                       uint8_t* dst,
                       int32_t dst_stride,
                       int32_t width,
                       int32_t height,
                       float strength,
                       int32_t first_row,
                       int32_t end_row);
// Null when the build has no such kernel (not x86-64).
CasKernel CasKernelFor(CasKernelKind kind);
// Whether this processor (and its operating system) runs the kernel.
bool CpuSupports(CasKernelKind kind);

class Cas {
 public:
  // `planes` is not used: the filter works on the one plane it is given.
  // Strength outside [-2, 5] (NaN too) becomes 0.85; threads below 2 run on
  // the caller, more are bounded by the processors available.
  Cas(int32_t planes, int32_t threads, float strength);
  ~Cas();
  Cas(const Cas&) = delete;
  Cas& operator=(const Cas&) = delete;

  // 0 done; 1 bad arguments (null plane, a stride below width); 3 the copy
  // buffer for in-place work could not be allocated (plane unchanged).
  // src may equal dst.
  int32_t process_luma(const uint8_t* src,
                       int32_t src_stride,
                       uint8_t* dst,
                       int32_t dst_stride,
                       int32_t width,
                       int32_t height);

  // Tests and benchmarks: use this kernel instead of the detected one;
  // false (nothing changes) when the processor cannot run it.
  bool ForceKernel(CasKernelKind kind);
  // Tests: the allocator of the copy buffer (null restores malloc).
  static void SetAllocatorForTesting(void* (*allocate)(size_t));

  float strength() const { return strength_; }
  int32_t threads() const { return threads_; }
  int32_t allocations() const { return allocations_; }

 private:
  int32_t threads_ = 1;
  float strength_ = 0.85f;
  CasKernel kernel_ = nullptr;
  uint8_t* copy_buffer_ = nullptr;
  int32_t copy_width_ = 0;
  int32_t copy_height_ = 0;
  int32_t copy_stride_ = 0;
  int32_t allocations_ = 0;
};

// The sharpening plugin's entry: 2 when there is no filter.
int32_t CasProcessLuma(Cas* cas,
                       const uint8_t* src,
                       int32_t src_stride,
                       uint8_t* dst,
                       int32_t dst_stride,
                       int32_t width,
                       int32_t height);

}  // namespace mpf

#endif  // PLUGINS_MPF_CAS_H_
