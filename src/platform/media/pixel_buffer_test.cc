/*
 * Runs pixel buffers and buffer pools through their public calls and checks the results with
 * GoogleTest. The buffer tests cover plane layout and row padding, refused arguments, lock
 * counting, attachments and memory supplied by the caller. The pool tests follow buffers from
 * creation to release and reuse, with and without an allocation threshold, on one thread and on
 * several. A created buffer or pool carries one reference that the test must release, and a buffer
 * may be released after its pool.
 */
#include "platform/media/pixel_buffer.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace platform {
namespace {

// One format and size with the layout expected for it. The vectors hold one entry per plane, and a
// packed format still has one entry although planes is 0. min_row_bytes is the length before
// padding, so it is a lower bound.
struct LayoutCase {
  OSType format;
  size_t width, height;
  size_t planes;  // 0: packed
  std::vector<size_t> plane_width, plane_height, min_row_bytes;
};

// Odd sizes show that chroma rounds up: 5 by 3 in '420v' gives a 3 by 2 chroma plane, and at two
// bytes per Cb Cr pair its rows need 6 bytes. The '2vuy' case of width 3 likewise reports a plane
// width of 4, since pixels come in pairs of 4 bytes, hence 8 bytes.
TEST(PixelBufferTest, PlanesOfEachFormat) {
  const LayoutCase kCases[] = {
      {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
       5,
       3,
       2,
       {5, 3},
       {3, 2},
       {5, 6}},
      {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
       64,
       48,
       2,
       {64, 32},
       {48, 24},
       {64, 64}},
      {kCVPixelFormatType_420YpCbCr8Planar,
       7,
       5,
       3,
       {7, 4, 4},
       {5, 3, 3},
       {7, 4, 4}},
      {kCVPixelFormatType_420YpCbCr8PlanarFullRange,
       2,
       2,
       3,
       {2, 1, 1},
       {2, 1, 1},
       {2, 1, 1}},
      {kCVPixelFormatType_32BGRA, 3, 2, 0, {3}, {2}, {12}},
      {kCVPixelFormatType_32RGBA, 3, 2, 0, {3}, {2}, {12}},
      {kCVPixelFormatType_422YpCbCr8, 3, 2, 0, {4}, {2}, {8}},
  };
  for (const LayoutCase& c : kCases) {
    SCOPED_TRACE(c.format);
    CVPixelBufferRef buffer = nullptr;
    // A fatal assertion, because the checks below would otherwise go on with a null buffer.
    ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreate(c.width, c.height, c.format,
                                                    nullptr, &buffer));
    EXPECT_EQ(c.format, CVPixelBufferGetPixelFormatType(buffer));
    EXPECT_EQ(c.width, CVPixelBufferGetWidth(buffer));
    EXPECT_EQ(c.planes, CVPixelBufferGetPlaneCount(buffer));
    EXPECT_EQ(c.planes > 0, CVPixelBufferIsPlanar(buffer));
    size_t total = 0;
    // Bounded by the vector and not by c.planes, so that the single plane of a packed format is
    // checked too.
    for (size_t p = 0; p < c.plane_width.size(); ++p) {
      SCOPED_TRACE(p);
      EXPECT_EQ(c.plane_width[p], CVPixelBufferGetWidthOfPlane(buffer, p));
      EXPECT_EQ(c.plane_height[p], CVPixelBufferGetHeightOfPlane(buffer, p));
      const size_t row_bytes = CVPixelBufferGetBytesPerRowOfPlane(buffer, p);
      EXPECT_GE(row_bytes, c.min_row_bytes[p]);
      EXPECT_EQ(0u, row_bytes % 64) << "rows are padded to 64 bytes";
      uint8_t* base =
          static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, p));
      ASSERT_NE(nullptr, base);
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(base) % 64);
      // Every row of every plane is writable (ASan checks).
      std::memset(base, 0x5A, row_bytes * c.plane_height[p]);
      // Sums padded rows, as the data size must. The 5 by 3 case pads both planes to 64 bytes per
      // row, giving 64 * 3 + 64 * 2 = 320.
      total += row_bytes * c.plane_height[p];
    }
    EXPECT_EQ(total, CVPixelBufferGetDataSize(buffer));
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, 0),
              CVPixelBufferGetBaseAddress(buffer));
    // Asks for the first index past the end. A packed buffer answers for plane 0 although its
    // plane count is 0, so its first bad index is 1.
    EXPECT_EQ(nullptr, CVPixelBufferGetBaseAddressOfPlane(
                           buffer, c.planes == 0 ? 1 : c.planes));
    CVPixelBufferRelease(buffer);
  }
}

TEST(PixelBufferTest, RowPaddingIsConfigurable) {
  CVPixelBufferAttributes attributes;
  attributes.bytes_per_row_alignment = 1;
  CVPixelBufferRef tight = nullptr;
  ASSERT_EQ(
      kCVReturnSuccess,
      CVPixelBufferCreate(10, 4, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                          &attributes, &tight));
  // With an alignment of 1 nothing is padded. The chroma row is also 10 bytes: 5 pairs of 2 bytes.
  EXPECT_EQ(10u, CVPixelBufferGetBytesPerRowOfPlane(tight, 0));
  EXPECT_EQ(10u, CVPixelBufferGetBytesPerRowOfPlane(tight, 1));
  EXPECT_EQ(10u * 4 + 10u * 2, CVPixelBufferGetDataSize(tight));
  CVPixelBufferRelease(tight);

  // The rows now hold 18 pixels, or 72 bytes, which round up to 80 at an alignment of 16.
  attributes.bytes_per_row_alignment = 16;
  attributes.extended_pixels_right = 8;
  attributes.extended_pixels_bottom = 2;
  CVPixelBufferRef padded = nullptr;
  ASSERT_EQ(kCVReturnSuccess,
            CVPixelBufferCreate(10, 4, kCVPixelFormatType_32BGRA, &attributes,
                                &padded));
  EXPECT_EQ(80u, CVPixelBufferGetBytesPerRow(padded));  // (10 + 8) * 4 → 80
  // The extra pixels at the bottom count as whole rows: 4 + 2 = 6 rows of 80 bytes, 480 in all.
  EXPECT_EQ(80u * 6, CVPixelBufferGetDataSize(padded));
  CVPixelBufferRelease(padded);
}

TEST(PixelBufferTest, RefusesUnknownFormatsAndSizes) {
  // A non-null marker that is never dereferenced. It lets the check below tell that a failed
  // creation sets the output to null and does not just leave it alone.
  CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(1);
  EXPECT_EQ(
      kCVReturnInvalidPixelFormat,
      CVPixelBufferCreate(4, 4, FourCC('x', 'x', 'x', 'x'), nullptr, &buffer));
  EXPECT_EQ(nullptr, buffer);
  EXPECT_EQ(
      kCVReturnInvalidSize,
      CVPixelBufferCreate(0, 4, kCVPixelFormatType_32BGRA, nullptr, &buffer));
  // 2^20 by 2^20 pixels of 4 bytes is 2^42 bytes. A 64-bit size_t can hold that, so the refusal
  // there comes from a size limit and not from wrapped arithmetic.
  EXPECT_EQ(kCVReturnInvalidSize,
            CVPixelBufferCreate(1u << 20, 1u << 20, kCVPixelFormatType_32BGRA,
                                nullptr, &buffer));
}

TEST(PixelBufferTest, LocksAreCountedAndMustBalance) {
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(
      kCVReturnSuccess,
      CVPixelBufferCreate(8, 8, kCVPixelFormatType_32BGRA, nullptr, &buffer));
  EXPECT_EQ(kCVReturnSuccess, CVPixelBufferLockBaseAddress(buffer, 0));
  EXPECT_EQ(kCVReturnSuccess,
            CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly));
  EXPECT_EQ(2, CVPixelBufferGetLockCount(buffer));
  // Read while both locks are held, so the later comparisons measure only what the unlocks do.
  const uint64_t generation = CVPixelBufferGetWriteGeneration(buffer);
  EXPECT_EQ(kCVReturnSuccess, CVPixelBufferUnlockBaseAddress(
                                  buffer, kCVPixelBufferLock_ReadOnly));
  EXPECT_EQ(generation, CVPixelBufferGetWriteGeneration(buffer))
      << "a read-only unlock wrote nothing";
  // The read-write lock is still held here, so this failure shows that the two kinds are counted
  // apart and one cannot be unlocked as the other.
  EXPECT_EQ(kCVReturnError,
            CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly))
      << "no read-only lock left";
  EXPECT_EQ(kCVReturnSuccess, CVPixelBufferUnlockBaseAddress(buffer, 0));
  EXPECT_EQ(generation + 1, CVPixelBufferGetWriteGeneration(buffer))
      << "a read-write unlock may have written";
  // 4 is neither 0 nor the read-only flag. The refused lock must not be counted, which the zero
  // count further down confirms.
  EXPECT_EQ(kCVReturnInvalidArgument, CVPixelBufferLockBaseAddress(buffer, 4));
  EXPECT_EQ(kCVReturnInvalidArgument, CVPixelBufferLockBaseAddress(nullptr, 0));

  InjectPlatformFailure("CVPixelBufferLockBaseAddress", -6660);
  EXPECT_EQ(-6660, CVPixelBufferLockBaseAddress(buffer, 0));
  EXPECT_EQ(0, CVPixelBufferGetLockCount(buffer));
  EXPECT_EQ(kCVReturnSuccess, CVPixelBufferLockBaseAddress(buffer, 0))
      << "an injected failure fires once";
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  CVPixelBufferRelease(buffer);
}

TEST(PixelBufferTest, AttachmentsTravelWithTheBuffer) {
  CVPixelBufferRef a = nullptr, b = nullptr;
  ASSERT_EQ(
      kCVReturnSuccess,
      CVPixelBufferCreate(4, 4, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                          nullptr, &a));
  ASSERT_EQ(kCVReturnSuccess,
            CVPixelBufferCreate(4, 4, kCVPixelFormatType_32BGRA, nullptr, &b));
  // Passed as a std::string so that the value is stored as one, which the std::get below depends
  // on.
  CVBufferSetAttachment(a, kCVImageBufferYCbCrMatrixKey,
                        std::string(kCVImageBufferYCbCrMatrix_ITU_R_709_2),
                        kCMAttachmentMode_ShouldPropagate);
  CVBufferSetAttachment(a, "Orientation", int64_t{6},
                        kCMAttachmentMode_ShouldNotPropagate);
  CMAttachmentMode mode;
  std::optional<CFValue> matrix =
      CVBufferGetAttachment(a, kCVImageBufferYCbCrMatrixKey, &mode);
  ASSERT_TRUE(matrix);
  EXPECT_EQ(kCVImageBufferYCbCrMatrix_ITU_R_709_2,
            std::get<std::string>(*matrix));
  EXPECT_EQ(kCMAttachmentMode_ShouldPropagate, mode);

  // Only attachments set with the propagate mode are carried over, so b gets the matrix but not
  // the orientation. The null mode pointer in the lookups means the caller does not want the mode.
  CVBufferPropagateAttachments(a, b);
  EXPECT_TRUE(CVBufferGetAttachment(b, kCVImageBufferYCbCrMatrixKey, nullptr));
  EXPECT_FALSE(CVBufferGetAttachment(b, "Orientation", nullptr));
  CVBufferRemoveAttachment(a, kCVImageBufferYCbCrMatrixKey);
  EXPECT_FALSE(CVBufferGetAttachment(a, kCVImageBufferYCbCrMatrixKey, nullptr));
  CVBufferRemoveAllAttachments(a);
  EXPECT_FALSE(CVBufferGetAttachment(a, "Orientation", nullptr));
  CVPixelBufferRelease(a);
  CVPixelBufferRelease(b);
}

TEST(PixelBufferTest, CallerMemoryIsReleasedOnceThroughTheCallback) {
  // Static, so that the lambdas can use it without a capture; only a lambda with no capture
  // converts to the plain function pointer the call takes.
  static int released = 0;
  // Needed when the test is repeated in one process, since a static keeps its value between runs.
  released = 0;
  std::vector<uint8_t> pixels(16 * 4);
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(kCVReturnSuccess,
            CVPixelBufferCreateWithBytes(
                4, 4, kCVPixelFormatType_32BGRA, pixels.data(), 16,
                [](void* ref_con, const void* base) {
                  EXPECT_EQ(ref_con, base);
                  ++released;
                },
                pixels.data(), nullptr, &buffer));
  EXPECT_EQ(pixels.data(), CVPixelBufferGetBaseAddress(buffer));
  // An extra retain and its release leave the first reference in place, so the callback must not
  // have run yet.
  CFRetain(buffer);
  CFRelease(buffer);
  EXPECT_EQ(0, released);
  CVPixelBufferRelease(buffer);
  EXPECT_EQ(1, released);

  // An 8 by 4 picture needs four luma rows and two chroma rows of 8 bytes each. The buffer wraps
  // these vectors without copying, so they must outlive it.
  std::vector<uint8_t> y(8 * 4), uv(8 * 2);
  void* planes[] = {y.data(), uv.data()};
  const size_t rows[] = {8, 8};
  ASSERT_EQ(
      kCVReturnSuccess,
      CVPixelBufferCreateWithPlanarBytes(
          8, 4, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, planes,
          rows,
          [](void*, size_t n, const void* const*) { released += 10 * int(n); },
          nullptr, nullptr, &buffer));
  EXPECT_EQ(uv.data(), CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  CVPixelBufferRelease(buffer);
  // The planar callback adds 10 per plane, so 1 + 10 * 2 = 21 shows it ran once and was told of
  // two planes.
  EXPECT_EQ(21, released);
  // One byte short of the 8 that a luma row needs, while the chroma row is long enough.
  const size_t short_rows[] = {7, 8};
  EXPECT_EQ(kCVReturnInvalidArgument,
            CVPixelBufferCreateWithPlanarBytes(
                8, 4, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2,
                planes, short_rows, nullptr, nullptr, nullptr, &buffer));
}

// Makes a pool of 32 by 16 BGRA buffers; the caller must release it. The check inside is EXPECT
// because ASSERT can only be used in functions returning void.
CVPixelBufferPoolRef MakePool(size_t minimum) {
  CVPixelBufferPoolAttributes pool_attributes;
  pool_attributes.minimum_buffer_count = minimum;
  CVPixelBufferPoolBufferAttributes attributes;
  attributes.pixel_format_type = kCVPixelFormatType_32BGRA;
  attributes.width = 32;
  attributes.height = 16;
  CVPixelBufferPoolRef pool = nullptr;
  EXPECT_EQ(kCVReturnSuccess,
            CVPixelBufferPoolCreate(&pool_attributes, &attributes, &pool));
  return pool;
}

// The render targets warm a pool of two by taking buffers until the pool
// refuses, then rely on the refusal to drop frames when all are in use.
TEST(PixelBufferPoolTest, ThresholdRefusesAndReleasedBuffersComeBack) {
  CVPixelBufferPoolRef pool = MakePool(2);
  CVPixelBufferPoolAuxAttributes aux;
  aux.allocation_threshold = 2;
  std::vector<CVPixelBufferRef> taken;
  CVReturn status;
  // Only a refusal ends this loop, so it depends on the threshold being enforced.
  for (;;) {
    CVPixelBufferRef buffer = nullptr;
    status = CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, &aux,
                                                                 &buffer);
    if (status != kCVReturnSuccess) {
      EXPECT_EQ(nullptr, buffer);
      break;
    }
    taken.push_back(buffer);
  }
  EXPECT_EQ(kCVReturnWouldExceedAllocationThreshold, status);
  EXPECT_EQ(-6689, status);
  ASSERT_EQ(2u, taken.size());
  EXPECT_EQ(32u, CVPixelBufferGetWidth(taken[0]));

  // Leaves an attachment and an open lock on one buffer. Whichever free buffer is handed out next
  // must show neither.
  CVBufferSetAttachment(taken[0], "k", true, kCMAttachmentMode_ShouldPropagate);
  CVPixelBufferLockBaseAddress(taken[0], 0);
  CVPixelBufferRef first = taken[0];
  for (CVPixelBufferRef b : taken)
    CVPixelBufferRelease(b);
  EXPECT_EQ(2u, CVPixelBufferPoolGetFreeCount(pool));

  // Two buffers already exist and the threshold is two, so this can succeed only by reusing a free
  // one.
  CVPixelBufferRef again = nullptr;
  ASSERT_EQ(
      kCVReturnSuccess,
      CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, &aux, &again));
  EXPECT_TRUE(again == first || CVPixelBufferPoolGetAllocatedCount(pool) == 2);
  EXPECT_FALSE(CVBufferGetAttachment(again, "k", nullptr)) << "starts clean";
  EXPECT_EQ(0, CVPixelBufferGetLockCount(again));
  EXPECT_EQ(1, CFGetRetainCount(again));

  // Without a threshold the pool grows.
  std::vector<CVPixelBufferRef> more;
  // One buffer is still free, so three requests reuse it and make two new ones: 2 + 2 = 4
  // allocated.
  for (int i = 0; i < 3; ++i) {
    CVPixelBufferRef b = nullptr;
    ASSERT_EQ(kCVReturnSuccess, CVPixelBufferPoolCreatePixelBuffer(pool, &b));
    more.push_back(b);
  }
  EXPECT_EQ(4u, CVPixelBufferPoolGetAllocatedCount(pool));
  for (CVPixelBufferRef b : more)
    CVPixelBufferRelease(b);
  // Three buffers are free and one is in use. The flush frees one to reach the minimum of two,
  // which leaves 2 free and 3 allocated; the buffer in use is not touched.
  CVPixelBufferPoolFlush(pool, kCVPixelBufferPoolFlushExcessBuffers);
  EXPECT_EQ(2u, CVPixelBufferPoolGetFreeCount(pool)) << "the minimum stays";
  EXPECT_EQ(3u, CVPixelBufferPoolGetAllocatedCount(pool));

  // A buffer outlives its pool and is freed when released (ASan checks).
  CVPixelBufferPoolRelease(pool);
  std::memset(CVPixelBufferGetBaseAddress(again), 1, 32 * 4);
  CVPixelBufferRelease(again);
}

// Four threads compete for at most three buffers, so the check against the threshold and the
// making of a buffer must act as one step, or the count could pass three.
TEST(PixelBufferPoolTest, ThresholdHoldsUnderConcurrency) {
  CVPixelBufferPoolRef pool = MakePool(0);
  CVPixelBufferPoolAuxAttributes aux;
  aux.allocation_threshold = 3;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        CVPixelBufferRef b = nullptr;
        if (CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(
                pool, &aux, &b) == kCVReturnSuccess) {
          // Were one buffer handed to two threads at once, these writes would race, which a thread
          // sanitizer can report.
          static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(b))[0] = 1;
          CVPixelBufferRelease(b);
        } else {
          ++refused;
        }
      }
    });
  }
  // The counts below are stable only after the threads have ended, when each buffer taken has been
  // released.
  for (auto& t : threads)
    t.join();
  // An upper bound and not an exact count, because scheduling decides how many buffers were ever
  // needed at once.
  EXPECT_LE(CVPixelBufferPoolGetAllocatedCount(pool), 3u);
  EXPECT_EQ(CVPixelBufferPoolGetAllocatedCount(pool),
            CVPixelBufferPoolGetFreeCount(pool));
  CVPixelBufferPoolRelease(pool);
}

// The size is valid, so the format alone causes the refusal, and it comes when the pool is made
// and not at the first buffer. The null pool attributes are allowed.
TEST(PixelBufferPoolTest, RefusesBufferAttributesItCouldNeverMeet) {
  CVPixelBufferPoolBufferAttributes attributes;
  attributes.pixel_format_type = FourCC('n', 'o', 'p', 'e');
  attributes.width = 8;
  attributes.height = 8;
  CVPixelBufferPoolRef pool = nullptr;
  EXPECT_EQ(kCVReturnInvalidPixelFormat,
            CVPixelBufferPoolCreate(nullptr, &attributes, &pool));
  EXPECT_EQ(nullptr, pool);
}

}  // namespace
}  // namespace platform
