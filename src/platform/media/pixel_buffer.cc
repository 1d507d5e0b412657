/*
 * Implements pixel buffers and the pools that recycle them. A request passes through Describe,
 * which validates it and works out the planes, and then either Allocate gives those planes memory
 * or a WithBytes variant points them at the caller's. When the last reference goes, LastReleased
 * hands a pooled buffer back to its PoolState and deletes any other. The buffers share ownership
 * of that state with the pool, so they may outlive the pool itself. Lock counts have a mutex in
 * each buffer, and the free list has one in each pool state.
 */
#include "platform/media/pixel_buffer.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace platform {
namespace {

// Buffers handed out and not yet released by their last holder.
std::atomic<int64_t> g_buffers_in_use{0};

// Larger pictures are refused: the sizes below then cannot overflow.
constexpr size_t kMaxSide = 32768;

// The tight shape of one plane, before any row padding. A sample may be several bytes: an
// interleaved CbCr pair counts as one sample of 2 bytes.
struct PlaneShape {
  size_t width;   // in samples of this plane
  size_t height;  // in rows
  size_t bytes_per_sample;
};

struct Layout {
  bool planar = false;
  std::vector<PlaneShape> planes;
};

// The planes of a format; nothing for an unknown format. Chroma sizes are
// rounded up.
std::optional<Layout> LayoutOf(OSType format, size_t width, size_t height) {
  // Rounding up keeps chroma for the last odd column and row: a 5x3 picture gets 3x2 chroma, where
  // plain halving would give 2x1.
  const size_t cw = (width + 1) / 2;
  const size_t ch = (height + 1) / 2;
  switch (format) {
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
      // For a 5x3 picture this is a 5x3 plane of single bytes and a 3x2 plane of byte pairs, so
      // tight rows of 5 and 6 bytes.
      return Layout{true, {{width, height, 1}, {cw, ch, 2}}};
    case kCVPixelFormatType_420YpCbCr8Planar:
    case kCVPixelFormatType_420YpCbCr8PlanarFullRange:
      return Layout{true, {{width, height, 1}, {cw, ch, 1}, {cw, ch, 1}}};
    case kCVPixelFormatType_32BGRA:
    case kCVPixelFormatType_32RGBA:
      return Layout{false, {{width, height, 4}}};
    // A 5-pixel row is stored as 6 samples of 2 bytes, 12 bytes in all.
    // CVPixelBufferGetWidthOfPlane then reports 6 while CVPixelBufferGetWidth still says 5.
    case kCVPixelFormatType_422YpCbCr8:
      // Two pixels share one Cb and one Cr: whole pairs only.
      return Layout{false, {{cw * 2, height, 2}}};
    default:
      return std::nullopt;
  }
}

// Works for any alignment, not only powers of two; 0 and 1 both mean none. AlignUp(100, 64) is 163
// / 64 * 64, which gives 128.
size_t AlignUp(size_t value, size_t alignment) {
  return alignment <= 1 ? value
                        : (value + alignment - 1) / alignment * alignment;
}

// Memory from aligned_alloc has to go back through free, not delete.
struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

}  // namespace

struct PoolState;
class PixelBufferImpl;
PixelBufferImpl* Impl(CVPixelBufferRef buffer);

// The concrete object behind every CVPixelBufferRef made here. Its destructor is protected, so a
// buffer ends either through its last Release or, if nobody holds it, through Destroy.
class PixelBufferImpl : public CVPixelBuffer {
 public:
  struct Plane {
    uint8_t* base = nullptr;
    size_t width = 0;
    size_t height = 0;
    size_t bytes_per_row = 0;
  };

  // The picture's size in pixels; the planes carry their own, which may be smaller for chroma or
  // rounded up to whole pairs.
  size_t width = 0;
  size_t height = 0;
  OSType format = 0;
  bool planar = false;
  std::vector<Plane> planes;
  // Bytes covered by all rows of all planes, padding included.
  size_t data_size = 0;
  // Set only when Allocate supplied the pixels; it stays null for caller memory, which this object
  // never frees.
  std::unique_ptr<uint8_t, FreeDeleter> memory;

  // Caller memory: what to call when the buffer goes away.
  CVPixelBufferReleaseBytesCallback release_bytes = nullptr;
  // At most one of the two callbacks is set, depending on which create function made the buffer.
  CVPixelBufferReleasePlanarBytesCallback release_planar = nullptr;
  void* release_ref_con = nullptr;

  // Guards the lock counts.
  std::mutex lock_mutex;
  // Tallies only: locks nest, and neither kind blocks the other or a second holder.
  int read_only_locks = 0;
  int read_write_locks = 0;
  // Counts read-write unlocks: each may have changed the pixels.
  std::atomic<uint64_t> write_generation{0};

  // Set for a pool's buffer, which returns there instead of being freed.
  std::shared_ptr<PoolState> pool;

  PixelBufferImpl() = default;

  // Back into use after the pool took it back.
  void Reuse() { ResetRetainCount(); }
  // Deletes without consulting the reference count, so it is only for buffers no holder can reach:
  // failed creations, the pool's probe and entries of a free list.
  void Destroy() { delete this; }

 protected:
  // Tells the owner of caller-supplied memory that the pixels are no longer used. Until this runs,
  // that memory has to stay valid.
  ~PixelBufferImpl() override {
    if (release_bytes) {
      release_bytes(release_ref_con, planes.empty() ? nullptr : planes[0].base);
    } else if (release_planar) {
      // Plane addresses in plane order. The array lives only for the duration of the callback.
      std::vector<const void*> bases;
      for (const Plane& p : planes)
        bases.push_back(p.base);
      release_planar(release_ref_con, bases.size(), bases.data());
    }
  }
  void LastReleased() override;
};

// The part of a pool that its buffers need after the pool object has gone. It lives until the pool
// and the last buffer made from it have let go.
struct PoolState {
  std::mutex mutex;
  bool open = true;
  CVPixelBufferPoolAttributes pool_attributes;
  CVPixelBufferPoolBufferAttributes buffer_attributes;
  // Parked buffers with a reference count of zero, owned by this list. Each holds a shared pointer
  // back to this state, so the list must be emptied explicitly or neither side would ever be
  // freed.
  std::vector<PixelBufferImpl*> free_buffers;
  // Counts parked buffers, those in use and those being allocated right now. It is what the
  // allocation threshold is compared with.
  size_t allocated = 0;

  // Takes `buffer` back; false when the pool is gone and the buffer must be
  // freed.
  bool Recycle(PixelBufferImpl* buffer) {
    std::lock_guard<std::mutex> lock(mutex);
    // The pool was destroyed while this buffer was out; parking it now would leave it with nobody
    // to free it.
    if (!open) {
      --allocated;
      return false;
    }
    free_buffers.push_back(buffer);
    return true;
  }
};

void PixelBufferImpl::LastReleased() {
  g_buffers_in_use.fetch_sub(1, std::memory_order_relaxed);
  if (pool) {
    // A returning buffer starts its next use clean.
    RemoveAllAttachments();
    {
      std::lock_guard<std::mutex> lock(lock_mutex);
      // A holder may have released the buffer without unlocking it; a leftover count would make
      // the next user's buffer look locked.
      read_only_locks = 0;
      read_write_locks = 0;
    }
    // A local reference keeps the state and its mutex alive through Recycle. The member cannot be
    // relied on for that, because once the buffer is on the free list another thread may take or
    // destroy it.
    std::shared_ptr<PoolState> state = pool;
    // After a successful Recycle nothing of this object may be touched: it may already belong to
    // someone else.
    if (state->Recycle(this))
      return;
  }
  delete this;
}

// An unchecked downcast, valid because the create functions here make every buffer as a
// PixelBufferImpl. The public functions test for null before they dereference the result.
PixelBufferImpl* Impl(CVPixelBufferRef buffer) {
  return static_cast<PixelBufferImpl*>(buffer);
}

class PoolImpl;
PoolImpl* PoolOf(CVPixelBufferPoolRef pool);

// The counted handle callers hold. It owns nothing but a share of the state, which is what lets
// buffers in use survive it.
class PoolImpl : public CVPixelBufferPool {
 public:
  explicit PoolImpl(std::shared_ptr<PoolState> state)
      : state(std::move(state)) {}
  std::shared_ptr<PoolState> state;

 protected:
  // Closes the state first, so buffers still in use are deleted on their last release instead of
  // being parked. The parked ones are taken out under the lock and destroyed after it, which also
  // breaks their reference cycle with the state.
  ~PoolImpl() override {
    std::vector<PixelBufferImpl*> free_buffers;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->open = false;
      free_buffers.swap(state->free_buffers);
      // Only the parked buffers leave the count here; each one still in use is subtracted by
      // Recycle when it comes back.
      state->allocated -= free_buffers.size();
    }
    for (PixelBufferImpl* b : free_buffers)
      b->Destroy();
  }
};

namespace {

// Checks the request and fills the buffer's shape; the planes get no memory.
CVReturn Describe(size_t width,
                  size_t height,
                  OSType format,
                  PixelBufferImpl* buffer) {
  // Zero sides are refused too, so every later step can count on at least one row and one sample
  // per plane.
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
    return kCVReturnInvalidSize;
  std::optional<Layout> layout = LayoutOf(format, width, height);
  if (!layout)
    return kCVReturnInvalidPixelFormat;
  buffer->width = width;
  buffer->height = height;
  buffer->format = format;
  buffer->planar = layout->planar;
  for (const PlaneShape& shape : layout->planes) {
    // The base stays null and the row length is the tight minimum. Allocate widens that figure,
    // and the functions taking caller memory use it as the least stride they accept.
    PixelBufferImpl::Plane plane;
    plane.width = shape.width;
    plane.height = shape.height;
    plane.bytes_per_row = shape.width * shape.bytes_per_sample;
    // Planes are appended, so the buffer passed in must be a fresh one.
    buffer->planes.push_back(plane);
  }
  return kCVReturnSuccess;
}

// Makes a buffer with its own memory and hands it over with one reference. On failure `out` is
// left as it was, and the partly built buffer is destroyed on return.
CVReturn Allocate(size_t width,
                  size_t height,
                  OSType format,
                  const CVPixelBufferAttributes& attributes,
                  PixelBufferImpl** out) {
  // The protected destructor rules out unique_ptr's default deleter, so this one goes through
  // Destroy.
  std::unique_ptr<PixelBufferImpl, void (*)(PixelBufferImpl*)> buffer(
      new PixelBufferImpl(), [](PixelBufferImpl* b) { b->Destroy(); });
  const CVReturn status = Describe(width, height, format, buffer.get());
  if (status != kCVReturnSuccess)
    return status;
  // Bounded for the same reason as the sides: the padded sizes computed below must not overflow.
  if (attributes.extended_pixels_right > kMaxSide ||
      attributes.extended_pixels_bottom > kMaxSide ||
      attributes.bytes_per_row_alignment > 4096) {
    return kCVReturnInvalidArgument;
  }
  // Row padding: extended pixels (scaled to each plane), then alignment.
  size_t total = 0;
  // Plane positions are collected first, because the base addresses cannot be set until the single
  // block for all planes exists.
  std::vector<size_t> offsets;
  for (PixelBufferImpl::Plane& plane : buffer->planes) {
    // Recovers the sample size from the tight row: a CbCr row of 6 bytes and 3 samples gives 2.
    const size_t bytes_per_sample =
        plane.bytes_per_row / (plane.width == 0 ? 1 : plane.width);
    const bool subsampled = plane.width < width;
    // Extended pixels are counted in luma, so a half-size plane gets half of them, rounded up: 3
    // extra columns become 2 chroma samples.
    const size_t extra_right = subsampled
                                   ? (attributes.extended_pixels_right + 1) / 2
                                   : attributes.extended_pixels_right;
    const size_t extra_bottom =
        plane.height < height ? (attributes.extended_pixels_bottom + 1) / 2
                              : attributes.extended_pixels_bottom;
    // With a width of 5, 3 extended columns and 16-byte alignment, a luma row is 5 + 3 = 8 bytes,
    // padded to 16. The CbCr row is (3 + 2) * 2 = 10 bytes, padded to 16 as well.
    plane.bytes_per_row =
        AlignUp((plane.width + extra_right) * bytes_per_sample,
                attributes.bytes_per_row_alignment);
    offsets.push_back(total);
    // The extra rows take up memory but are not added to the plane's height, so the getters go on
    // reporting the picture itself.
    total += plane.bytes_per_row * (plane.height + extra_bottom);
  }
  // Planes start on 64-byte boundaries for SIMD readers.
  const size_t alloc_size = AlignUp(total, 64);
  // The size was rounded up because aligned_alloc may require a multiple of the alignment. The
  // memory is not cleared, so the pixels are indeterminate until written.
  uint8_t* memory = static_cast<uint8_t*>(std::aligned_alloc(64, alloc_size));
  if (!memory)
    return kCVReturnAllocationFailed;
  buffer->memory.reset(memory);
  for (size_t i = 0; i < buffer->planes.size(); ++i)
    buffer->planes[i].base = memory + offsets[i];
  // The total before that last rounding: 100 bytes of planes report 100 although 128 were
  // allocated.
  buffer->data_size = total;
  *out = buffer.release();
  return kCVReturnSuccess;
}

// The one lookup behind the per-plane getters. A null buffer or an index past the last plane gives
// null, which they turn into 0 or a null address.
const PixelBufferImpl::Plane* PlaneOf(CVPixelBufferRef buffer, size_t plane) {
  if (!buffer || plane >= Impl(buffer)->planes.size())
    return nullptr;
  // A packed buffer has no planes to name; plane 0 is still its picture.
  if (!Impl(buffer)->planar && plane > 0)
    return nullptr;
  return &Impl(buffer)->planes[plane];
}

}  // namespace

CVReturn CVPixelBufferCreate(size_t width,
                             size_t height,
                             OSType pixel_format_type,
                             const CVPixelBufferAttributes* attributes,
                             CVPixelBufferRef* pixel_buffer_out) {
  if (!pixel_buffer_out)
    return kCVReturnInvalidArgument;
  *pixel_buffer_out = nullptr;
  // Null attributes mean the defaults of the structure.
  const CVPixelBufferAttributes defaults;
  PixelBufferImpl* buffer = nullptr;
  const CVReturn status =
      Allocate(width, height, pixel_format_type,
               attributes ? *attributes : defaults, &buffer);
  *pixel_buffer_out = buffer;
  g_buffers_in_use.fetch_add(1, std::memory_order_relaxed);
  return status;
}

// Wraps the caller's pixels without copying them. Only packed formats are accepted, since one
// address and one stride cannot describe several planes.
CVReturn CVPixelBufferCreateWithBytes(
    size_t width,
    size_t height,
    OSType pixel_format_type,
    void* base_address,
    size_t bytes_per_row,
    CVPixelBufferReleaseBytesCallback release_callback,
    void* release_ref_con,
    const CVPixelBufferAttributes* attributes,
    CVPixelBufferRef* pixel_buffer_out) {
  if (!pixel_buffer_out || !base_address)
    return kCVReturnInvalidArgument;
  *pixel_buffer_out = nullptr;
  PixelBufferImpl* buffer = new PixelBufferImpl();
  CVReturn status = Describe(width, height, pixel_format_type, buffer);
  if (status == kCVReturnSuccess && buffer->planar)
    status = kCVReturnInvalidPixelFormat;
  // A stride may be longer than the tight row but not shorter: a BGRA row of 5 pixels needs at
  // least 20 bytes.
  if (status == kCVReturnSuccess &&
      bytes_per_row < buffer->planes[0].bytes_per_row)
    status = kCVReturnInvalidArgument;
  if (status != kCVReturnSuccess) {
    // The release callback has not been stored yet, so destroying the buffer does not call it:
    // after a failure the caller still owns the memory.
    buffer->Destroy();
    return status;
  }
  // The address goes into the plane and not into `memory`, so the buffer will not try to free it.
  buffer->planes[0].base = static_cast<uint8_t*>(base_address);
  buffer->planes[0].bytes_per_row = bytes_per_row;
  buffer->data_size = bytes_per_row * height;
  buffer->release_bytes = release_callback;
  buffer->release_ref_con = release_ref_con;
  *pixel_buffer_out = buffer;
  g_buffers_in_use.fetch_add(1, std::memory_order_relaxed);
  return kCVReturnSuccess;
}

// The planar counterpart: each plane has its own address and stride, and the planes need not be
// adjacent in memory. As with packed bytes, nothing is copied, and a failed call never invokes the
// callback.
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
    CVPixelBufferRef* pixel_buffer_out) {
  if (!pixel_buffer_out || !plane_base_address || !plane_bytes_per_row)
    return kCVReturnInvalidArgument;
  *pixel_buffer_out = nullptr;
  PixelBufferImpl* buffer = new PixelBufferImpl();
  CVReturn status = Describe(width, height, pixel_format_type, buffer);
  if (status == kCVReturnSuccess && !buffer->planar)
    status = kCVReturnInvalidPixelFormat;
  // The count has to match the format exactly: two planes for the bi-planar formats, three for the
  // planar ones.
  if (status == kCVReturnSuccess && number_of_planes != buffer->planes.size())
    status = kCVReturnInvalidArgument;
  // The status test in the condition also protects the indexing: with a wrong plane count the loop
  // never starts, so it cannot run past the planes Describe created.
  for (size_t i = 0; status == kCVReturnSuccess && i < number_of_planes; ++i) {
    if (!plane_base_address[i] ||
        plane_bytes_per_row[i] < buffer->planes[i].bytes_per_row) {
      status = kCVReturnInvalidArgument;
    }
  }
  if (status != kCVReturnSuccess) {
    buffer->Destroy();
    return status;
  }
  size_t total = 0;
  for (size_t i = 0; i < number_of_planes; ++i) {
    buffer->planes[i].base = static_cast<uint8_t*>(plane_base_address[i]);
    buffer->planes[i].bytes_per_row = plane_bytes_per_row[i];
    // Uses each plane's own height. A 5x3 bi-planar picture with strides of 8 gives 8 * 3 + 8 * 2
    // = 40 bytes.
    total += plane_bytes_per_row[i] * buffer->planes[i].height;
  }
  buffer->data_size = total;
  buffer->release_planar = release_callback;
  buffer->release_ref_con = release_ref_con;
  *pixel_buffer_out = buffer;
  g_buffers_in_use.fetch_add(1, std::memory_order_relaxed);
  return kCVReturnSuccess;
}

// Returns the same pointer so that a retain can be written inside an assignment; null passes
// through unchanged.
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  CFRetain(buffer);
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  CFRelease(buffer);
}

CVBufferRef CVBufferRetain(CVBufferRef buffer) {
  CFRetain(buffer);
  return buffer;
}

void CVBufferRelease(CVBufferRef buffer) {
  CFRelease(buffer);
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) {
  return buffer ? Impl(buffer)->width : 0;
}

size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) {
  return buffer ? Impl(buffer)->height : 0;
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) {
  return buffer ? Impl(buffer)->format : 0;
}

bool CVPixelBufferIsPlanar(CVPixelBufferRef buffer) {
  return buffer && Impl(buffer)->planar;
}

// A packed buffer reports 0 planes, yet the per-plane getters still answer for plane 0, so a loop
// over this count skips packed pictures.
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer) {
  return buffer && Impl(buffer)->planar ? Impl(buffer)->planes.size() : 0;
}

size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, size_t plane) {
  const PixelBufferImpl::Plane* p = PlaneOf(buffer, plane);
  return p ? p->width : 0;
}

size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, size_t plane) {
  const PixelBufferImpl::Plane* p = PlaneOf(buffer, plane);
  return p ? p->height : 0;
}

size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer,
                                          size_t plane) {
  const PixelBufferImpl::Plane* p = PlaneOf(buffer, plane);
  return p ? p->bytes_per_row : 0;
}

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer,
                                         size_t plane) {
  const PixelBufferImpl::Plane* p = PlaneOf(buffer, plane);
  return p ? p->base : nullptr;
}

// For a planar buffer this is the address of the first plane, the luma. The lock counts are not
// consulted here or in the per-plane getter.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) {
  return buffer && !Impl(buffer)->planes.empty() ? Impl(buffer)->planes[0].base
                                                 : nullptr;
}

size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) {
  return buffer && !Impl(buffer)->planes.empty()
             ? Impl(buffer)->planes[0].bytes_per_row
             : 0;
}

size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer) {
  return buffer ? Impl(buffer)->data_size : 0;
}

// Any flag other than read-only is refused. A lock is only counted, never waited for, and every
// successful call needs an unlock with the same flags.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer,
                                      CVOptionFlags lock_flags) {
  if (!buffer || (lock_flags & ~kCVPixelBufferLock_ReadOnly) != 0)
    return kCVReturnInvalidArgument;
  // Looked up after the arguments are checked, so an invalid call does not use up the planted
  // failure.
  if (std::optional<OSStatus> injected =
          TakeInjectedFailure("CVPixelBufferLockBaseAddress")) {
    return *injected;
  }
  std::lock_guard<std::mutex> lock(Impl(buffer)->lock_mutex);
  if (lock_flags & kCVPixelBufferLock_ReadOnly)
    ++Impl(buffer)->read_only_locks;
  else
    ++Impl(buffer)->read_write_locks;
  return kCVReturnSuccess;
}

// The flags choose which count to lower, so they must repeat those of the lock. Ending a read-only
// lock with flags 0 returns kCVReturnError unless a read-write lock is also held.
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer,
                                        CVOptionFlags unlock_flags) {
  if (!buffer || (unlock_flags & ~kCVPixelBufferLock_ReadOnly) != 0)
    return kCVReturnInvalidArgument;
  std::lock_guard<std::mutex> lock(Impl(buffer)->lock_mutex);
  int& count = (unlock_flags & kCVPixelBufferLock_ReadOnly)
                   ? Impl(buffer)->read_only_locks
                   : Impl(buffer)->read_write_locks;
  if (count == 0)
    return kCVReturnError;
  --count;
  // Raised when writing ends, not when it begins, so a reader that sees the new number knows the
  // unlock has been reached.
  if (!(unlock_flags & kCVPixelBufferLock_ReadOnly))
    ++Impl(buffer)->write_generation;
  return kCVReturnSuccess;
}

// Meant for comparing two readings: a different number means a read-write unlock came in between.
// Recycling through a pool does not reset it.
uint64_t CVPixelBufferGetWriteGeneration(CVPixelBufferRef buffer) {
  return buffer ? Impl(buffer)->write_generation.load() : 0;
}

int CVPixelBufferGetLockCount(CVPixelBufferRef buffer) {
  if (!buffer)
    return 0;
  std::lock_guard<std::mutex> lock(Impl(buffer)->lock_mutex);
  return Impl(buffer)->read_only_locks + Impl(buffer)->read_write_locks;
}

// The CVBuffer attachment calls, from here down to propagation, forward to their CM counterparts,
// which ignore null buffers.
void CVBufferSetAttachment(CVBufferRef buffer,
                           std::string_view key,
                           CFValue value,
                           CMAttachmentMode mode) {
  CMSetAttachment(buffer, key, std::move(value), mode);
}

std::optional<CFValue> CVBufferGetAttachment(CVBufferRef buffer,
                                             std::string_view key,
                                             CMAttachmentMode* mode_out) {
  return CMGetAttachment(buffer, key, mode_out);
}

void CVBufferRemoveAttachment(CVBufferRef buffer, std::string_view key) {
  CMRemoveAttachment(buffer, key);
}

void CVBufferRemoveAllAttachments(CVBufferRef buffer) {
  CMRemoveAllAttachments(buffer);
}

void CVBufferPropagateAttachments(CVBufferRef source, CVBufferRef destination) {
  CMPropagateAttachments(source, destination);
}

PoolImpl* PoolOf(CVPixelBufferPoolRef pool) {
  return static_cast<PoolImpl*>(pool);
}

// Validates the request and records it, without allocating a single buffer; the minimum count does
// not prefill the pool and matters only when it is flushed.
CVReturn CVPixelBufferPoolCreate(
    const CVPixelBufferPoolAttributes* pool_attributes,
    const CVPixelBufferPoolBufferAttributes* pixel_buffer_attributes,
    CVPixelBufferPoolRef* pool_out) {
  if (!pool_out || !pixel_buffer_attributes)
    return kCVReturnInvalidArgument;
  *pool_out = nullptr;
  // Refuse a format or size that no buffer could be made with.
  PixelBufferImpl* probe = new PixelBufferImpl();
  const CVReturn status =
      Describe(pixel_buffer_attributes->width, pixel_buffer_attributes->height,
               pixel_buffer_attributes->pixel_format_type, probe);
  // The probe needed a shape only, and it held no pixel memory.
  probe->Destroy();
  if (status != kCVReturnSuccess)
    return status;
  auto state = std::make_shared<PoolState>();
  if (pool_attributes)
    state->pool_attributes = *pool_attributes;
  // The attributes are copied, so the caller's structures need not outlive this call. They are not
  // written again, which is why they can be read later without the lock.
  state->buffer_attributes = *pixel_buffer_attributes;
  *pool_out = new PoolImpl(std::move(state));
  return kCVReturnSuccess;
}

CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool) {
  CFRetain(pool);
  return pool;
}

void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool) {
  CFRelease(pool);
}

CVReturn CVPixelBufferPoolCreatePixelBuffer(
    CVPixelBufferPoolRef pool,
    CVPixelBufferRef* pixel_buffer_out) {
  return CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool, nullptr,
                                                             pixel_buffer_out);
}

// Prefers a parked buffer and allocates only when there is none. The threshold limits new
// allocations alone, so a parked buffer is handed out even when the pool has reached it.
CVReturn CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(
    CVPixelBufferPoolRef pool,
    const CVPixelBufferPoolAuxAttributes* aux_attributes,
    CVPixelBufferRef* pixel_buffer_out) {
  if (!pool || !pixel_buffer_out)
    return kCVReturnInvalidArgument;
  *pixel_buffer_out = nullptr;
  PoolState& state = *PoolOf(pool)->state;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.free_buffers.empty()) {
      // The most recently returned buffer goes out first. Its attachments and lock counts were
      // cleared on return, but its pixels are still those of the previous use.
      PixelBufferImpl* buffer = state.free_buffers.back();
      state.free_buffers.pop_back();
      // A parked buffer has a count of zero. Without this reset the next Release would take it to
      // -1, miss the step from one to zero, and never bring it back.
      Impl(buffer)->Reuse();
      *pixel_buffer_out = buffer;
      g_buffers_in_use.fetch_add(1, std::memory_order_relaxed);
      return kCVReturnSuccess;
    }
    // A threshold of 0 means no limit. With a threshold of 3 and three buffers in use, the fourth
    // request is turned away until one of them returns.
    const size_t threshold =
        aux_attributes ? aux_attributes->allocation_threshold : 0;
    if (threshold > 0 && state.allocated >= threshold)
      return kCVReturnWouldExceedAllocationThreshold;
    // Counted before allocating so that concurrent callers respect the
    // threshold too.
    ++state.allocated;
  }
  // Allocation happens outside the lock, so other threads can return or take buffers in the
  // meantime.
  PixelBufferImpl* buffer = nullptr;
  const CVPixelBufferPoolBufferAttributes& a = state.buffer_attributes;
  const CVReturn status =
      Allocate(a.width, a.height, a.pixel_format_type, a.buffer, &buffer);
  // Takes back the count reserved above; otherwise each failure would permanently use up part of
  // the threshold. The caller gets the pool's own code whatever the cause was.
  if (status != kCVReturnSuccess) {
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.allocated;
    return kCVReturnPoolAllocationFailed;
  }
  // From here on the last release leads back to this pool, and the buffer keeps the pool's state
  // alive.
  Impl(buffer)->pool = PoolOf(pool)->state;
  *pixel_buffer_out = buffer;
  g_buffers_in_use.fetch_add(1, std::memory_order_relaxed);
  return kCVReturnSuccess;
}

// Points into the pool's state and is not a copy, so it must not be used after the pool has been
// released.
const CVPixelBufferPoolBufferAttributes*
CVPixelBufferPoolGetPixelBufferAttributes(CVPixelBufferPoolRef pool) {
  return pool ? &PoolOf(pool)->state->buffer_attributes : nullptr;
}

// Frees parked buffers beyond the pool's minimum count; those in use are not touched. With five
// parked and a minimum of two, three are destroyed.
void CVPixelBufferPoolFlush(CVPixelBufferPoolRef pool, CVOptionFlags options) {
  if (!pool)
    return;
  // Collected under the lock and destroyed after it, so freeing large blocks does not hold up
  // other users of the pool.
  std::vector<PixelBufferImpl*> to_free;
  {
    PoolState& state = *PoolOf(pool)->state;
    std::lock_guard<std::mutex> lock(state.mutex);
    const size_t keep = state.pool_attributes.minimum_buffer_count;
    while (state.free_buffers.size() > keep) {
      to_free.push_back(state.free_buffers.back());
      state.free_buffers.pop_back();
      --state.allocated;
    }
  }
  for (PixelBufferImpl* b : to_free)
    b->Destroy();
}

// Includes both parked buffers and those in use, so subtracting the free count gives those still
// out, provided no other thread changes the pool between the two calls.
size_t CVPixelBufferPoolGetAllocatedCount(CVPixelBufferPoolRef pool) {
  if (!pool)
    return 0;
  std::lock_guard<std::mutex> lock(PoolOf(pool)->state->mutex);
  return PoolOf(pool)->state->allocated;
}

size_t CVPixelBufferPoolGetFreeCount(CVPixelBufferPoolRef pool) {
  if (!pool)
    return 0;
  std::lock_guard<std::mutex> lock(PoolOf(pool)->state->mutex);
  return PoolOf(pool)->state->free_buffers.size();
}

int64_t CVPixelBufferInUseCountForTesting() {
  return g_buffers_in_use.load();
}

}  // namespace platform
