/*
 * Sharpens one 8-bit plane with a row kernel chosen when the filter object is built. The
 * constructor starts from the portable kernel and moves up to a vector one when the cached CPU
 * detection allows it. process_luma then checks its arguments, takes a snapshot of the plane if
 * source and destination are the same, and runs the kernel either on the caller or over row ranges
 * on several threads. A kernel reads the rows next to its own, so in-place work depends on that
 * snapshot; with it, row ranges can run in any order. The snapshot buffer is kept between calls.
 */
#include "plugins/mpf/cas.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "plugins/mpf/cas_pixel.h"
#include "plugins/mpf/mpf_log.h"
#include "plugins/mpf/pal_pool.h"

namespace mpf {

// Vector kernels (cas_kernels_x86.cc).
void CasKernelAvx2(const uint8_t*,
                   int32_t,
                   uint8_t*,
                   int32_t,
                   int32_t,
                   int32_t,
                   float,
                   int32_t,
                   int32_t);
void CasKernelAvx512(const uint8_t*,
                     int32_t,
                     uint8_t*,
                     int32_t,
                     int32_t,
                     int32_t,
                     float,
                     int32_t,
                     int32_t);

namespace {

// Marks the cache in Features() as empty. Detection yields 0, 1 or 3, so it can't collide with
// this value, and a plain 0 (no extensions) is cached like any other result.
constexpr uint32_t kNotDetected = 0x12345678;
constexpr uint32_t kHasAvx2 = 1;
constexpr uint32_t kHasAvx512 = 2;

std::atomic<void* (*)(size_t)> g_allocate{nullptr};

uint32_t DetectFeatures() {
  uint32_t features = 0;
#if defined(__x86_64__)
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx))
    return 0;
  // Saved now because the next query overwrites eax; it decides below whether leaf 7 exists.
  const unsigned max_leaf = eax;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
    return 0;
  const bool xsave = ecx & (1u << 26);
  const bool osxsave = ecx & (1u << 27);
  const bool avx = ecx & (1u << 28);
  // xgetbv is an invalid instruction unless the operating system has enabled it (osxsave), so this
  // test has to come first.
  if (!(xsave && osxsave && avx) || max_leaf < 7)
    return 0;
  uint32_t xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  // The operating system must preserve both XMM and YMM state; a processor that has AVX2 is not
  // enough on its own.
  if ((xcr0_lo & 0x6) != 0x6)
    return 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  if (!(ebx & (1u << 5)))
    return 0;
  features |= kHasAvx2;
  const uint32_t avx512_bits =
      (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
  // These are the F, DQ, CD, BW and VL extensions, the same set the AVX-512 kernel names in its
  // target attribute. The second test requires saved mask and ZMM state too.
  if ((ebx & avx512_bits) == avx512_bits && (xcr0_lo & 0xe0) == 0xe0)
    features |= kHasAvx512;
#endif
  return features;
}

uint32_t Features() {
  // Threads that race here may each run the detection, but they store the same value, so no lock
  // is needed.
  static std::atomic<uint32_t> cached{kNotDetected};
  uint32_t f = cached.load();
  if (f == kNotDetected) {
    f = DetectFeatures();
    cached.store(f);
  }
  return f;
}

// Holds the arguments shared by all row ranges of one plane. The call operator only reads them, so
// ranges can run concurrently.
struct CasPal : public PalLoop {
  void operator()(const Range& range) const override {
    kernel(src, src_stride, dst, dst_stride, width, height, strength,
           range.start, range.end);
  }
  CasKernel kernel = nullptr;
  const uint8_t* src = nullptr;
  int32_t src_stride = 0;
  uint8_t* dst = nullptr;
  int32_t dst_stride = 0;
  int32_t width = 0;
  int32_t height = 0;
  float strength = 0;
};

}  // namespace

void CasKernelPortable(const uint8_t* src,
                       int32_t src_stride,
                       uint8_t* dst,
                       int32_t dst_stride,
                       int32_t width,
                       int32_t height,
                       float strength,
                       int32_t first_row,
                       int32_t end_row) {
  const float k = internal::CasLobeDivisor(strength);
  for (int32_t y = first_row; y < end_row; ++y) {
    // Neighbours outside the plane are replaced by the nearest row or column inside it: row 0 uses
    // itself as `up`, and with width 1 both l and r are 0.
    const uint8_t* up =
        src + static_cast<ptrdiff_t>(y > 0 ? y - 1 : 0) * src_stride;
    const uint8_t* mid = src + static_cast<ptrdiff_t>(y) * src_stride;
    const uint8_t* down =
        src + static_cast<ptrdiff_t>(y + 1 < height ? y + 1 : height - 1) *
                  src_stride;
    uint8_t* out = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    for (int32_t x = 0; x < width; ++x) {
      const int32_t l = x > 0 ? x - 1 : 0;
      const int32_t r = x + 1 < width ? x + 1 : width - 1;
      out[x] = internal::CasPixel(up[l], up[x], up[r], mid[l], mid[x], mid[r],
                                  down[l], down[x], down[r], k);
    }
  }
}

CasKernel CasKernelFor(CasKernelKind kind) {
  switch (kind) {
    case CasKernelKind::kPortable:
      return &CasKernelPortable;
#if defined(__x86_64__)
    case CasKernelKind::kAvx2:
      return &CasKernelAvx2;
    case CasKernelKind::kAvx512:
      return &CasKernelAvx512;
#else
    default:
      return nullptr;
#endif
  }
  return nullptr;
}

bool CpuSupports(CasKernelKind kind) {
  switch (kind) {
    case CasKernelKind::kPortable:
      return true;
    case CasKernelKind::kAvx2:
      return Features() & kHasAvx2;
    case CasKernelKind::kAvx512:
      return Features() & kHasAvx512;
  }
  return false;
}

Cas::Cas(int32_t planes, int32_t threads, float strength) {
  strength_ = (strength >= -2.0f && strength <= 5.0f) ? strength : 0.85f;
  threads_ = threads < 2 ? 1 : std::min(threads, ProcessorsAvailable());
  MPF_LOG(1, "Cas",
          "init cas, cas_strength = %f, cas_planes = %d, "
          "cas_threads = %d",
          strength_, 1, threads_);
  kernel_ = &CasKernelPortable;
  if (CpuSupports(CasKernelKind::kAvx2)) {
    kernel_ = CasKernelFor(CasKernelKind::kAvx2);
    MPF_LOG(1, "Cas", "cas: CPU can support AVX2");
    if (CpuSupports(CasKernelKind::kAvx512)) {
      kernel_ = CasKernelFor(CasKernelKind::kAvx512);
      MPF_LOG(1, "Cas", "cas: CPU can support AVX512");
    }
  }
}

Cas::~Cas() {
  free(copy_buffer_);
}

bool Cas::ForceKernel(CasKernelKind kind) {
  CasKernel kernel = CasKernelFor(kind);
  // Both checks come before the assignment, so kernel_ stays non-null and runnable, as
  // process_luma expects.
  if (!kernel || !CpuSupports(kind))
    return false;
  kernel_ = kernel;
  return true;
}

void Cas::SetAllocatorForTesting(void* (*allocate)(size_t)) {
  // One pointer for the whole process. The buffer is released with free(), so the function set
  // here must return memory that free() accepts.
  g_allocate.store(allocate);
}

int32_t Cas::process_luma(const uint8_t* src,
                          int32_t src_stride,
                          uint8_t* dst,
                          int32_t dst_stride,
                          int32_t width,
                          int32_t height) {
  // Tested before the empty-plane case, so a null pointer gives 1 even when width or height is 0.
  if (dst_stride < width || !src || !dst || src_stride < width)
    return 1;
  if (width <= 0 || height <= 0)
    return 0;
  if (src == dst) {
    const size_t size =
        static_cast<size_t>(src_stride) * static_cast<size_t>(height);
    // The buffer size depends on stride and height alone, so a new width under the same stride
    // reuses it. In-place calls on one object share this buffer and must not overlap.
    if (copy_buffer_ &&
        (height != copy_height_ || src_stride != copy_stride_)) {
      MPF_LOG(2, "process_luma",
              "Cas pixel size changed, last[%dx%d, stride %d], curr[%dx%d, "
              "stride %d]",
              copy_width_, copy_height_, copy_stride_, width, height,
              src_stride);
      free(copy_buffer_);
      copy_buffer_ = nullptr;
    }
    if (!copy_buffer_) {
      auto* allocate = g_allocate.load();
      copy_buffer_ =
          static_cast<uint8_t*>(allocate ? allocate(size) : malloc(size));
      if (!copy_buffer_) {
        MPF_LOG(3, "process_luma", "Cas alloc image buffer failed");
        return 3;
      }
      ++allocations_;
      if (copy_width_ == 0)
        copy_width_ = width;
      copy_height_ = height;
      copy_stride_ = src_stride;
    }
    // The last row may end at its width: a plane need not hold a full
    // stride after it.
    memcpy(copy_buffer_, src,
           static_cast<size_t>(src_stride) * (height - 1) + width);
    // From here the kernel reads the snapshot and writes the caller's plane. Output rows must land
    // on the rows they came from, so the caller's dst_stride is ignored.
    src = copy_buffer_;
    dst_stride = src_stride;
  }
  if (threads_ <= 1) {
    kernel_(src, src_stride, dst, dst_stride, width, height, strength_, 0,
            height);
    return 0;
  }
  CasPal body;
  body.kernel = kernel_;
  body.src = src;
  body.src_stride = src_stride;
  body.dst = dst;
  body.dst_stride = dst_stride;
  body.width = width;
  body.height = height;
  body.strength = strength_;
  // `body` is on this stack frame and points to the planes, so all rows must be finished when this
  // returns.
  parallel_rows(Range{0, height}, body, threads_, -1.0);
  return 0;
}

int32_t CasProcessLuma(Cas* cas,
                       const uint8_t* src,
                       int32_t src_stride,
                       uint8_t* dst,
                       int32_t dst_stride,
                       int32_t width,
                       int32_t height) {
  if (!cas)
    return 2;
  return cas->process_luma(src, src_stride, dst, dst_stride, width, height);
}

}  // namespace mpf
