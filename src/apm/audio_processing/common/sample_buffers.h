// Sample buffers shared by the front end, the fingerprint code and the noise
// suppression: a circular 16-bit FIFO, a linear 16-bit buffer and a 500-entry
// history of 32-bit values. Counts that do not fit are refused or cut, never
// written past the end.
#ifndef APM_AUDIO_PROCESSING_COMMON_SAMPLE_BUFFERS_H_
#define APM_AUDIO_PROCESSING_COMMON_SAMPLE_BUFFERS_H_

#include <stdint.h>

namespace webrtc {

constexpr int kSampleBufferLength = 52810;
constexpr int kIntHistoryLength = 500;

// Holds (write - read) mod 52810 samples; one slot stays free.
struct SampleFifo {
  int16_t data[kSampleBufferLength];
  int32_t read;
  int32_t write;
};

// Samples oldest first.
struct SampleLine {
  int16_t data[kSampleBufferLength];
  int32_t count;
};

struct IntHistory {
  int32_t values[kIntHistoryLength];
  int32_t count;
};

}  // namespace webrtc

// Zeroes the samples; the owner resets the indices or count.
void SampleFifo_Clear(webrtc::SampleFifo* fifo);
void SampleFifo_Clear(webrtc::SampleLine* line);

int SampleFifo_Count(const webrtc::SampleFifo* fifo);

// Appends `count` samples. A write that does not fit (more than the free
// slots) is refused whole: -1 and the FIFO unchanged; else 0.
int putinbuf_loop(webrtc::SampleFifo* fifo, const int16_t* samples, int count);

// 1 and the oldest `count` samples when that many are held; else 0 and
// nothing taken.
int SampleFifo_Read(webrtc::SampleFifo* fifo, int16_t* out, int count);

// As SampleFifo_Read, but on 0 the output is `count` zeros.
int SampleFifo_ReadOrSilence(webrtc::SampleFifo* fifo, int16_t* out, int count);

// Takes up to `count` samples, zeros for the missing ones; returns the
// number of zeros.
int SampleFifo_ReadZeroFill(webrtc::SampleFifo* fifo, int16_t* out, int count);

// Appends up to the free space; the rest is dropped. Returns the number
// appended.
int SampleLine_Append(webrtc::SampleLine* line,
                      const int16_t* samples,
                      int count);

// 1 and the oldest `count` samples (the rest moves to the front) when held,
// else 0.
int SampleLine_Pop(webrtc::SampleLine* line, int16_t* out, int count);

// Takes `count` samples, zeros for the missing ones; returns the number of
// zeros.
int SampleLine_PopZeroFill(webrtc::SampleLine* line, int16_t* out, int count);

void IntHistory_Clear(webrtc::IntHistory* history);

// Appends until 500 values are held; the rest is dropped.
void IntHistory_Append(webrtc::IntHistory* history,
                       const int32_t* values,
                       int count);

// Removes the oldest n values.
void IntHistory_Drop(webrtc::IntHistory* history, int n);

#endif  // APM_AUDIO_PROCESSING_COMMON_SAMPLE_BUFFERS_H_
