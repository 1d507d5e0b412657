/*
 * Keeps a ring of equal-sized elements in one heap block, addressed by a read and a write position
 * plus a flag telling whether the writer is a lap ahead. The flag separates empty from full when
 * the positions are equal. Writes and reads are cut to what fits or is held, and both size
 * themselves through the two availability functions. Reads advance through the same clamped move
 * that callers can use to step backwards. Nothing here locks, so sharing a ring between threads
 * needs outside ordering.
 */
#include "apm/audio_processing/common/ring_buffer.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

using webrtc::RingBuf;

RingBuf* RingBuf_Create(size_t element_count, size_t element_size) {
  if (element_count == 0 || element_size == 0)
    return nullptr;
  // The positions are moved with int arithmetic, and count * size must fit.
  if (element_count > INT_MAX || element_size > SIZE_MAX / element_count)
    return nullptr;
  RingBuf* ring = static_cast<RingBuf*>(malloc(sizeof(RingBuf)));
  if (ring == nullptr)
    return nullptr;
  ring->data = static_cast<char*>(malloc(element_count * element_size));
  if (ring->data == nullptr) {
    free(ring);
    return nullptr;
  }
  ring->element_count = element_count;
  ring->element_size = element_size;
  // Init clears element_count * element_size bytes, so both sizes and the data pointer must be set
  // first.
  RingBuf_Init(ring);
  return ring;
}

void RingBuf_Init(RingBuf* ring) {
  if (ring == nullptr)
    return;
  ring->read_pos = 0;
  ring->write_pos = 0;
  ring->rw_wrap = 0;
  memset(ring->data, 0, ring->element_count * ring->element_size);
}

void RingBuf_Free(RingBuf* ring) {
  if (ring == nullptr)
    return;
  free(ring->data);
  free(ring);
}

size_t RingBuf_AvailableRead(const RingBuf* ring) {
  if (ring == nullptr)
    return 0;
  // On the same lap the writer is at or ahead of the reader. A lap ahead, the held elements run to
  // the end and on from slot 0: capacity 4, read 2, write 1 gives 4 - 2 + 1 = 3.
  if (ring->rw_wrap == 0)
    return ring->write_pos - ring->read_pos;
  return ring->element_count - ring->read_pos + ring->write_pos;
}

size_t RingBuf_AvailableWrite(const RingBuf* ring) {
  if (ring == nullptr)
    return 0;
  return ring->element_count - RingBuf_AvailableRead(ring);
}

size_t RingBuf_Write(RingBuf* ring, const void* data, size_t count) {
  if (ring == nullptr || data == nullptr)
    return 0;
  const size_t free_elements = RingBuf_AvailableWrite(ring);
  const size_t n = count < free_elements ? count : free_elements;
  const size_t margin = ring->element_count - ring->write_pos;
  const char* src = static_cast<const char*>(data);
  size_t last = n;
  // Strictly greater: a write that just reaches the end leaves write_pos equal to element_count,
  // and the next non-empty write finds margin 0 and wraps here.
  if (n > margin) {
    memcpy(ring->data + ring->write_pos * ring->element_size, src,
           margin * ring->element_size);
    ring->write_pos = 0;
    ring->rw_wrap = 1;
    last = n - margin;
    src += margin * ring->element_size;
  }
  memcpy(ring->data + ring->write_pos * ring->element_size, src,
         last * ring->element_size);
  ring->write_pos += last;
  return n;
}

size_t RingBuf_Read(RingBuf* ring, void** data_ptr, void* data, size_t count) {
  // The destination is required even when a pointer is wanted, because a read across the end has
  // to be joined there.
  if (ring == nullptr || data == nullptr)
    return 0;
  const size_t readable = RingBuf_AvailableRead(ring);
  const size_t n = count < readable ? count : readable;
  const size_t margin = ring->element_count - ring->read_pos;
  char* at = ring->data + ring->read_pos * ring->element_size;
  if (n > margin) {
    memcpy(data, at, margin * ring->element_size);
    memcpy(static_cast<char*>(data) + margin * ring->element_size, ring->data,
           (n - margin) * ring->element_size);
    if (data_ptr)
      *data_ptr = data;
  } else if (data_ptr) {
    *data_ptr = at;
  } else {
    memcpy(data, at, n * ring->element_size);
  }
  RingBuf_MoveReadPos(ring, static_cast<int>(n));
  return n;
}

int RingBuf_MoveReadPos(RingBuf* ring, int count) {
  if (ring == nullptr)
    return 0;
  const int readable = static_cast<int>(RingBuf_AvailableRead(ring));
  const int free_elements = static_cast<int>(RingBuf_AvailableWrite(ring));
  if (count > readable)
    count = readable;
  // Stepping back makes consumed slots readable again, so it is limited by the free space; going
  // further would run into unread data.
  if (count < -free_elements)
    count = -free_elements;
  const int capacity = static_cast<int>(ring->element_count);
  int p = static_cast<int>(ring->read_pos) + count;
  if (p > capacity) {
    p -= capacity;
    ring->rw_wrap = 0;
  }
  // Capacity 4, both positions 0, count -1: p becomes 3 and the flag 1, so one element is
  // readable.
  if (p < 0) {
    p += capacity;
    ring->rw_wrap = 1;
  }
  ring->read_pos = static_cast<size_t>(p);
  return count;
}
