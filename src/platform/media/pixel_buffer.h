// The platform's pixel buffers and pixel-buffer pools, in the shape of the
// Core Video calls that capture, rendering, the encoders and the effects
// engine make: reference counted (CFRetain/CFRelease), planar ('420v',
// '420f', 'y420', 'f420') and packed ('BGRA', 'RGBA', '2vuy') formats, per
// plane base address and bytes per row, lock and unlock, attachments, and
// pools with a minimum count and an allocation threshold.
//
// Differences from the platform, on purpose:
// - Attribute dictionaries are structs holding the keys this system sets.
// - Memory is ordinary process memory, always mapped: base addresses are
//   valid without a lock. Locks are still counted (and checked on unlock) so
//   that unbalanced locking shows up in tests.
// - Pools do not age free buffers out over time; CVPixelBufferPoolFlush
//   frees the free buffers above the minimum count.
// - CVPixelBufferGetBaseAddress of a planar buffer is the start of its first
//   plane (the platform returns a plane descriptor there).
#ifndef PLATFORM_MEDIA_PIXEL_BUFFER_H_
#define PLATFORM_MEDIA_PIXEL_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/media/core_foundation.h"

namespace platform {

using CVReturn = int32_t;
inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnError = -6660;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnAllocationFailed = -6662;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
inline constexpr CVReturn kCVReturnInvalidSize = -6681;
inline constexpr CVReturn kCVReturnWouldExceedAllocationThreshold = -6689;
inline constexpr CVReturn kCVReturnPoolAllocationFailed = -6690;

// Bi-planar 4:2:0: a Y plane and a half-size plane of interleaved Cb Cr.
inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange =
    FourCC('4', '2', '0', 'v');
inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarFullRange =
    FourCC('4', '2', '0', 'f');
// Planar 4:2:0 (I420): Y, Cb and Cr planes.
inline constexpr OSType kCVPixelFormatType_420YpCbCr8Planar =
    FourCC('y', '4', '2', '0');
inline constexpr OSType kCVPixelFormatType_420YpCbCr8PlanarFullRange =
    FourCC('f', '4', '2', '0');
// Packed 8-bit B, G, R, A (and R, G, B, A) bytes in memory order.
inline constexpr OSType kCVPixelFormatType_32BGRA = FourCC('B', 'G', 'R', 'A');
inline constexpr OSType kCVPixelFormatType_32RGBA = FourCC('R', 'G', 'B', 'A');
// Packed 4:2:2, bytes Cb Y0 Cr Y1.
inline constexpr OSType kCVPixelFormatType_422YpCbCr8 =
    FourCC('2', 'v', 'u', 'y');

using CVOptionFlags = uint64_t;
inline constexpr CVOptionFlags kCVPixelBufferLock_ReadOnly = 1;

// Attachment keys and values of image buffers.
inline constexpr char kCVImageBufferYCbCrMatrixKey[] =
    "CVImageBufferYCbCrMatrix";
inline constexpr char kCVImageBufferColorPrimariesKey[] =
    "CVImageBufferColorPrimaries";
inline constexpr char kCVImageBufferTransferFunctionKey[] =
    "CVImageBufferTransferFunction";
inline constexpr char kCVImageBufferYCbCrMatrix_ITU_R_709_2[] = "ITU_R_709_2";
inline constexpr char kCVImageBufferYCbCrMatrix_ITU_R_601_4[] = "ITU_R_601_4";
inline constexpr char kCVImageBufferYCbCrMatrix_ITU_R_2020[] = "ITU_R_2020";
inline constexpr char kCVImageBufferColorPrimaries_ITU_R_709_2[] =
    "ITU_R_709_2";
inline constexpr char kCVImageBufferColorPrimaries_ITU_R_2020[] = "ITU_R_2020";
inline constexpr char kCVImageBufferTransferFunction_ITU_R_709_2[] =
    "ITU_R_709_2";
inline constexpr char kCVImageBufferTransferFunction_ITU_R_2020[] =
    "ITU_R_2020";

// The pixel-buffer attribute keys this stand-in honours.
struct CVPixelBufferAttributes {
  // kCVPixelBufferBytesPerRowAlignmentKey: every row of every plane starts
  // this many bytes after the previous one, rounded up. The platform pads
  // rows too, so callers must use the bytes per row, never the width.
  size_t bytes_per_row_alignment = 64;
  // kCVPixelBufferExtendedPixelsRightKey / ...BottomKey: extra pixels kept
  // to the right of and below the picture (in luma pixels).
  size_t extended_pixels_right = 0;
  size_t extended_pixels_bottom = 0;
  // Recorded only: every buffer here can be uploaded to GL.
  bool opengles_compatibility = false;
  bool iosurface_backed = false;
};

// The buffer object; its state lives in the implementation.
class CVPixelBuffer : public CMAttachmentBearer {
 protected:
  CVPixelBuffer() = default;
  ~CVPixelBuffer() override = default;
};
using CVPixelBufferRef = CVPixelBuffer*;
using CVImageBufferRef = CVPixelBuffer*;
using CVBufferRef = CVPixelBuffer*;

using CVPixelBufferReleaseBytesCallback = void (*)(void* release_ref_con,
                                                   const void* base_address);
using CVPixelBufferReleasePlanarBytesCallback =
    void (*)(void* release_ref_con,
             size_t number_of_planes,
             const void* const plane_base_addresses[]);

// A new buffer with uninitialised pixels. `attributes` may be null
// (defaults). kCVReturnInvalidPixelFormat for a format not listed above,
// kCVReturnInvalidSize for a zero or huge size.
CVReturn CVPixelBufferCreate(size_t width,
                             size_t height,
                             OSType pixel_format_type,
                             const CVPixelBufferAttributes* attributes,
                             CVPixelBufferRef* pixel_buffer_out);

// Wraps caller memory of a packed format; `release_callback` (may be null)
// runs when the buffer goes away.
CVReturn CVPixelBufferCreateWithBytes(
    size_t width,
    size_t height,
    OSType pixel_format_type,
    void* base_address,
    size_t bytes_per_row,
    CVPixelBufferReleaseBytesCallback release_callback,
    void* release_ref_con,
    const CVPixelBufferAttributes* attributes,
    CVPixelBufferRef* pixel_buffer_out);

// Wraps caller memory of a planar format, one base address and row length
// per plane (as many planes as the format has).
CVReturn CVPixelBufferCreateWithPlanarBytes(
    size_t width,
    size_t height,
    OSType pixel_format_type,
    size_t number_of_planes,
    void* const plane_base_address[],
    const size_t plane_bytes_per_row[],
    CVPixelBufferReleasePlanarBytesCallback release_callback,
    void* release_ref_con,
    const CVPixelBufferAttributes* attributes,
    CVPixelBufferRef* pixel_buffer_out);

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer);
CVBufferRef CVBufferRetain(CVBufferRef buffer);
void CVBufferRelease(CVBufferRef buffer);

size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
bool CVPixelBufferIsPlanar(CVPixelBufferRef buffer);
// 0 for a packed format.
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer);
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, size_t plane);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, size_t plane);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer,
                                          size_t plane);
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, size_t plane);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
// Bytes of all planes, row padding included.
size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer);

// `lock_flags` 0 or kCVPixelBufferLock_ReadOnly. An unlock must match an
// earlier lock with the same flags, else kCVReturnError.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer,
                                      CVOptionFlags lock_flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer,
                                        CVOptionFlags unlock_flags);
// Stand-in only (tests): locks held, read-only and read-write together.
int CVPixelBufferGetLockCount(CVPixelBufferRef buffer);
// Stand-in only: goes up at every read-write unlock, so that copies of the
// pixels (GL textures) can tell that the CPU may have written since.
uint64_t CVPixelBufferGetWriteGeneration(CVPixelBufferRef buffer);

void CVBufferSetAttachment(CVBufferRef buffer,
                           std::string_view key,
                           CFValue value,
                           CMAttachmentMode mode);
std::optional<CFValue> CVBufferGetAttachment(CVBufferRef buffer,
                                             std::string_view key,
                                             CMAttachmentMode* mode_out);
void CVBufferRemoveAttachment(CVBufferRef buffer, std::string_view key);
void CVBufferRemoveAllAttachments(CVBufferRef buffer);
void CVBufferPropagateAttachments(CVBufferRef source, CVBufferRef destination);

// Pools.
struct CVPixelBufferPoolAttributes {
  // kCVPixelBufferPoolMinimumBufferCountKey: free buffers a flush keeps.
  size_t minimum_buffer_count = 0;
};

// What every buffer of a pool is made with.
struct CVPixelBufferPoolBufferAttributes {
  OSType pixel_format_type = kCVPixelFormatType_32BGRA;
  size_t width = 0;
  size_t height = 0;
  CVPixelBufferAttributes buffer;
};

struct CVPixelBufferPoolAuxAttributes {
  // kCVPixelBufferPoolAllocationThresholdKey: the most buffers the pool may
  // have made (in use and free together) before a creation that needs a new
  // one fails with kCVReturnWouldExceedAllocationThreshold. 0: no limit.
  size_t allocation_threshold = 0;
};

class CVPixelBufferPool : public CFObject {
 protected:
  CVPixelBufferPool() = default;
  ~CVPixelBufferPool() override = default;
};
using CVPixelBufferPoolRef = CVPixelBufferPool*;

inline constexpr CVOptionFlags kCVPixelBufferPoolFlushExcessBuffers = 1;

// `pool_attributes` may be null. The buffer attributes are checked here, so
// a pool never fails later for its format or size.
CVReturn CVPixelBufferPoolCreate(
    const CVPixelBufferPoolAttributes* pool_attributes,
    const CVPixelBufferPoolBufferAttributes* pixel_buffer_attributes,
    CVPixelBufferPoolRef* pool_out);
CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool);
// Buffers still in use stay valid; they are freed instead of returning.
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool);
// A free buffer when there is one, else a new one. The buffer goes back to
// the pool when its last reference is released; its attachments are
// cleared then.
CVReturn CVPixelBufferPoolCreatePixelBuffer(CVPixelBufferPoolRef pool,
                                            CVPixelBufferRef* pixel_buffer_out);
CVReturn CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(
    CVPixelBufferPoolRef pool,
    const CVPixelBufferPoolAuxAttributes* aux_attributes,
    CVPixelBufferRef* pixel_buffer_out);
const CVPixelBufferPoolBufferAttributes*
CVPixelBufferPoolGetPixelBufferAttributes(CVPixelBufferPoolRef pool);
void CVPixelBufferPoolFlush(CVPixelBufferPoolRef pool, CVOptionFlags options);
// Stand-in only (tests): buffers the pool has made and not freed, and how
// many of them are free.
size_t CVPixelBufferPoolGetAllocatedCount(CVPixelBufferPoolRef pool);
size_t CVPixelBufferPoolGetFreeCount(CVPixelBufferPoolRef pool);
// Stand-in only (tests): pixel buffers of the whole process handed out and
// not yet released by their last holder (leak checks).
int64_t CVPixelBufferInUseCountForTesting();

}  // namespace platform

#endif  // PLATFORM_MEDIA_PIXEL_BUFFER_H_
