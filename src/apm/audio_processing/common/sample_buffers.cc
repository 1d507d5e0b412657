/*
 * Implements three fixed-size stores that differ in how they handle a poor fit. The circular FIFO
 * moves indices and refuses an oversized write whole, while the linear buffer and the integer
 * history keep their oldest entry at index 0, cut an oversized append and shift the remainder down
 * on removal. The FIFO's readers share one copy loop and differ only in what they do when too few
 * samples are held.
 */
#include "apm/audio_processing/common/sample_buffers.h"

#include <string.h>

#include <algorithm>

using webrtc::IntHistory;
using webrtc::kIntHistoryLength;
using webrtc::kSampleBufferLength;
using webrtc::SampleFifo;
using webrtc::SampleLine;

namespace {

constexpr int kLen = kSampleBufferLength;

// Takes n samples that the caller knows are held.
void Take(SampleFifo* fifo, int16_t* out, int n) {
  for (int i = 0; i < n; ++i) {
    // Both indices name the slot last used, so they advance before the access; the writer does the
    // same, and equal indices mean empty.
    fifo->read = (fifo->read + 1) % kLen;
    out[i] = fifo->data[fifo->read];
  }
}

}  // namespace

void SampleFifo_Clear(SampleFifo* fifo) {
  memset(fifo->data, 0, sizeof(fifo->data));
}

void SampleFifo_Clear(SampleLine* line) {
  memset(line->data, 0, sizeof(line->data));
}

int SampleFifo_Count(const SampleFifo* fifo) {
  // The remainder is negative once the writer has wrapped: read 52809, write 2 gives -52807, and
  // adding the length gives 3.
  return ((fifo->write - fifo->read) % kLen + kLen) % kLen;
}

int putinbuf_loop(SampleFifo* fifo, const int16_t* samples, int count) {
  // At most 52809 samples fit, since a completely full buffer would have equal indices and count
  // as empty.
  if (count < 0 || count > kLen - 1 - SampleFifo_Count(fifo))
    return -1;
  for (int i = 0; i < count; ++i) {
    fifo->write = (fifo->write + 1) % kLen;
    fifo->data[fifo->write] = samples[i];
  }
  return 0;
}

int SampleFifo_Read(SampleFifo* fifo, int16_t* out, int count) {
  if (count < 0 || SampleFifo_Count(fifo) < count)
    return 0;
  Take(fifo, out, count);
  return 1;
}

int SampleFifo_ReadOrSilence(SampleFifo* fifo, int16_t* out, int count) {
  if (SampleFifo_Read(fifo, out, count))
    return 1;
  // A negative count also ends up here and must not become a huge size_t.
  if (count > 0)
    memset(out, 0, sizeof(int16_t) * count);
  return 0;
}

int SampleFifo_ReadZeroFill(SampleFifo* fifo, int16_t* out, int count) {
  if (count <= 0)
    return 0;
  const int n = std::min(count, SampleFifo_Count(fifo));
  Take(fifo, out, n);
  memset(out + n, 0, sizeof(int16_t) * (count - n));
  return count - n;
}

int SampleLine_Append(SampleLine* line, const int16_t* samples, int count) {
  // A negative count appends nothing, and a full line leaves no room.
  const int n = std::clamp(count, 0, kLen - line->count);
  memcpy(line->data + line->count, samples, sizeof(int16_t) * n);
  line->count += n;
  return n;
}

int SampleLine_Pop(SampleLine* line, int16_t* out, int count) {
  if (count < 0 || line->count < count)
    return 0;
  memcpy(out, line->data, sizeof(int16_t) * count);
  line->count -= count;
  // The count is already reduced, so only the remainder moves: with 10 held and 4 popped, 6
  // samples shift down from index 4. The ranges can overlap, hence memmove.
  memmove(line->data, line->data + count, sizeof(int16_t) * line->count);
  return 1;
}

int SampleLine_PopZeroFill(SampleLine* line, int16_t* out, int count) {
  if (count <= 0)
    return 0;
  // Only the held part is copied; with 3 held and 5 wanted, two zeros follow and 2 is returned.
  const int n = std::min(count, static_cast<int>(line->count));
  memcpy(out, line->data, sizeof(int16_t) * n);
  memset(out + n, 0, sizeof(int16_t) * (count - n));
  line->count -= n;
  memmove(line->data, line->data + n, sizeof(int16_t) * line->count);
  return count - n;
}

void IntHistory_Clear(IntHistory* history) {
  memset(history->values, 0, sizeof(history->values));
}

void IntHistory_Append(IntHistory* history, const int32_t* values, int count) {
  // Keeps the first values that fit: with 498 held and 5 given, two are stored.
  const int n = std::clamp(count, 0, kIntHistoryLength - history->count);
  memcpy(history->values + history->count, values, sizeof(int32_t) * n);
  history->count += n;
}

void IntHistory_Drop(IntHistory* history, int n) {
  // Dropping more than is held empties the history; a negative n changes nothing.
  n = std::clamp(n, 0, static_cast<int>(history->count));
  history->count -= n;
  memmove(history->values, history->values + n,
          sizeof(int32_t) * history->count);
}
