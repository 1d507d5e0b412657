/*
 * Holds samples for voice-effect stages whose input and output sizes differ. The ring functions
 * wrap the RingBuf calls and turn a missing argument, where they test for one, into -1 or 0. The
 * linear buffers keep their samples from index 0 up to count: an append writes at count, and a
 * removal shifts the remainder down to the front. Because count is a public field, it is clamped
 * before it serves as an index or a length. A LocalBuffer16 needs Bufcreateloc2 before it accepts
 * samples and Buffreeloc2 at the end.
 */
#include "apm/audio_effect/effect_buffers.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

using webrtc::Bufcreateloc2;
using webrtc::Buffreeloc2;
using webrtc::kLinearBufferCapacity;
using webrtc::LinearBuffer16;
using webrtc::LinearBuffer32;
using webrtc::LocalBuffer16;
using webrtc::RingBuf;

int EffectRing_Create(RingBuf** ring, size_t capacity, size_t element_size) {
  if (ring == nullptr)
    return -1;
  *ring = RingBuf_Create(capacity, element_size);
  if (*ring == nullptr)
    return -1;
  RingBuf_Init(*ring);
  return 0;
}

int EffectRing_Reset(RingBuf* ring) {
  if (ring == nullptr)
    return -1;
  RingBuf_Init(ring);
  // The read position can be moved backwards over free room, so the old samples must go too: a
  // rewind after a reset then finds zeros. With 4 elements of 2 bytes this clears 8 bytes.
  memset(ring->data, 0, ring->element_count * ring->element_size);
  return 0;
}

int EffectRing_Free(RingBuf* ring) {
  if (ring == nullptr)
    return -1;
  RingBuf_Free(ring);
  return 0;
}

size_t EffectRing_Write(RingBuf* ring, const void* src, size_t n) {
  if (ring == nullptr || src == nullptr)
    return 0;
  return RingBuf_Write(ring, src, n);
}

// With a null argument *out is left as it was, so use the pointer after a non-zero count.
size_t EffectRing_Read(RingBuf* ring, void** out, void* scratch, size_t n) {
  if (ring == nullptr || out == nullptr || scratch == nullptr)
    return 0;
  return RingBuf_Read(ring, out, scratch, n);
}

int EffectRing_Advance(RingBuf* ring, int n) {
  return RingBuf_MoveReadPos(ring, n);
}

size_t EffectRing_Held(const RingBuf* ring) {
  return ring == nullptr ? 0 : RingBuf_AvailableRead(ring);
}

size_t EffectRing_Room(const RingBuf* ring) {
  return ring == nullptr ? 0 : RingBuf_AvailableWrite(ring);
}

namespace {

// Room left in a buffer whose count a caller may have set out of range.
int RoomOf(int count, int capacity) {
  // A count of -5 is taken as empty and one of 96005 as full, so the room stays within 0..capacity
  // and copy lengths built from it cannot go negative.
  count = std::clamp(count, 0, capacity);
  return capacity - count;
}

// Source and target overlap, hence memmove. With 5 held and n = 2, samples 2..4 move to 0..2 and
// count becomes 3. An n of count or more just empties the buffer, and n <= 0 leaves count as it
// is, even when it is out of range.
template <typename Buf>
void DropFront(Buf* buf, int n, int capacity) {
  int count = std::clamp(buf->count, 0, capacity);
  if (n <= 0)
    return;
  if (n >= count) {
    buf->count = 0;
    return;
  }
  memmove(buf->data, buf->data + n, sizeof(buf->data[0]) * (count - n));
  buf->count = count - n;
}

}  // namespace

void bufclear2(LinearBuffer16* buf) {
  if (buf != nullptr)
    memset(buf->data, 0, sizeof(buf->data));
}

int putinbuf2(LinearBuffer16* buf, const int16_t* src, int n) {
  if (buf == nullptr || src == nullptr || n <= 0)
    return 0;
  const int m = std::min(n, RoomOf(buf->count, kLinearBufferCapacity));
  // Capacity minus room is the clamped count, so this is the write index. With 95990 held and n =
  // 50, m is 10, at is 95990 and count ends at 96000.
  const int at =
      kLinearBufferCapacity - RoomOf(buf->count, kLinearBufferCapacity);
  memcpy(buf->data + at, src, sizeof(int16_t) * m);
  // Setting count from the clamped index, rather than adding m to the old value, also brings an
  // out-of-range count back into range.
  buf->count = at + m;
  return m;
}

int putinbuf_iNormalize2(LinearBuffer16* buf, const float* src, int n) {
  if (buf == nullptr || src == nullptr || n <= 0)
    return 0;
  const int m = std::min(n, RoomOf(buf->count, kLinearBufferCapacity));
  const int at =
      kLinearBufferCapacity - RoomOf(buf->count, kLinearBufferCapacity);
  for (int i = 0; i < m; ++i) {
    // Compare in float first: a NaN or huge value must not reach the cast.
    const float v = src[i] * 32768.0f;
    int s;
    // NaN fails both range tests and v == v, so it ends in the last branch. 1.0 scales to 32768
    // and saturates to 32767; 1e-5 scales to about 0.33 and truncates to 0.
    if (v >= 32767.0f)
      s = 32767;
    else if (v <= -32768.0f)
      s = -32768;
    else if (v == v)
      s = static_cast<int>(v);
    else
      s = 0;
    buf->data[at + i] = static_cast<int16_t>(s);
  }
  buf->count = at + m;
  return m;
}

int putoutbuf2(LinearBuffer16* buf, int16_t* out, int n) {
  if (buf == nullptr || out == nullptr || n <= 0)
    return 0;
  const int held = std::clamp(buf->count, 0, kLinearBufferCapacity);
  // With 3 held and n = 5, three samples are copied, two zeros follow and 2 is returned.
  const int take = std::min(held, n);
  memcpy(out, buf->data, sizeof(int16_t) * take);
  memset(out + take, 0, sizeof(int16_t) * (n - take));
  DropFront(buf, take, kLinearBufferCapacity);
  return n - take;
}

int putoutAPI_ForReframe2(LinearBuffer16* buf, int16_t* out, int n) {
  if (buf == nullptr || out == nullptr || n <= 0 ||
      std::clamp(buf->count, 0, kLinearBufferCapacity) < n)
    return 0;
  memcpy(out, buf->data, sizeof(int16_t) * n);
  DropFront(buf, n, kLinearBufferCapacity);
  return 1;
}

int putout_forReframe_02(LinearBuffer16* buf, int16_t* out, int n) {
  if (out == nullptr || n <= 0)
    return 0;
  // A null buf is refused inside this call and so ends in the zero fill below, like a short
  // buffer. Samples already held stay for the next attempt.
  if (putoutAPI_ForReframe2(buf, out, n) == 1)
    return 1;
  memset(out, 0, sizeof(int16_t) * n);
  return 0;
}

void buf_32uint_clear2(LinearBuffer32* buf) {
  if (buf != nullptr)
    memset(buf->data, 0, sizeof(buf->data));
}

int putin_32uint2(LinearBuffer32* buf, const int32_t* src, int n) {
  if (buf == nullptr || src == nullptr || n <= 0)
    return 0;
  const int m = std::min(n, RoomOf(buf->count, kLinearBufferCapacity));
  const int at =
      kLinearBufferCapacity - RoomOf(buf->count, kLinearBufferCapacity);
  memcpy(buf->data + at, src, sizeof(int32_t) * m);
  buf->count = at + m;
  return m;
}

// Discards samples without copying them out; DropFront ignores an n of 0 or less.
void putout_32uint_nottooutput2(LinearBuffer32* buf, int n) {
  if (buf != nullptr)
    DropFront(buf, n, kLinearBufferCapacity);
}

namespace webrtc {

// Overwrites buf->data, so storage already attached must be released with Buffreeloc2 beforehand.
// A refused capacity leaves the struct untouched, while a failed allocation leaves it with null
// data and capacity 0.
int Bufcreateloc2(LocalBuffer16* buf, int capacity) {
  if (buf == nullptr || capacity <= 0)
    return 0;
  buf->data = static_cast<int16_t*>(calloc(capacity, sizeof(int16_t)));
  buf->count = 0;
  buf->capacity = buf->data == nullptr ? 0 : capacity;
  return buf->capacity;
}

// Clearing the pointer makes a second call return 0 and makes putinloc2 and putout_onlymoveloc2
// refuse the buffer.
int Buffreeloc2(LocalBuffer16* buf) {
  if (buf == nullptr || buf->data == nullptr)
    return 0;
  free(buf->data);
  buf->data = nullptr;
  buf->count = 0;
  buf->capacity = 0;
  return 1;
}

}  // namespace webrtc

int putinloc2(LocalBuffer16* buf, const int16_t* src, int n) {
  if (buf == nullptr || buf->data == nullptr || src == nullptr || n <= 0)
    return 0;
  const int m = std::min(n, RoomOf(buf->count, buf->capacity));
  // Same index rule as in the fixed buffers, with the struct's own capacity: capacity 4, count 1
  // and n = 6 append 3 samples at index 1.
  const int at = buf->capacity - RoomOf(buf->count, buf->capacity);
  memcpy(buf->data + at, src, sizeof(int16_t) * m);
  buf->count = at + m;
  return m;
}

void putout_onlymoveloc2(LocalBuffer16* buf, int n) {
  if (buf == nullptr || buf->data == nullptr || n <= 0)
    return;
  const int count = std::clamp(buf->count, 0, buf->capacity);
  if (n >= count) {
    buf->count = 0;
    return;
  }
  memmove(buf->data, buf->data + n, sizeof(int16_t) * (count - n));
  buf->count = count - n;
}

// The storage stays allocated and its samples are not cleared; the next append starts at index 0.
void discardloc2(LocalBuffer16* buf) {
  if (buf != nullptr)
    buf->count = 0;
}
