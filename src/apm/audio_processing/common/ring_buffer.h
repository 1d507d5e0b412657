// A fixed-capacity ring of equal-sized elements for one reader and one
// writer. The read position can move backwards as well as forwards, and a
// read that does not wrap can hand out a pointer into the ring instead of
// copying (valid until the next write).
#ifndef APM_AUDIO_PROCESSING_COMMON_RING_BUFFER_H_
#define APM_AUDIO_PROCESSING_COMMON_RING_BUFFER_H_

#include <stddef.h>

namespace webrtc {

struct RingBuf {
  size_t read_pos;
  size_t write_pos;
  size_t element_count;
  size_t element_size;
  int rw_wrap;  // 0: same lap, 1: the writer has wrapped, the reader not
  char* data;
};

}  // namespace webrtc

// Null when either argument is 0 or memory runs out.
webrtc::RingBuf* RingBuf_Create(size_t element_count, size_t element_size);
void RingBuf_Init(webrtc::RingBuf* ring);
void RingBuf_Free(webrtc::RingBuf* ring);
size_t RingBuf_Write(webrtc::RingBuf* ring, const void* data, size_t count);

// `data_ptr` may be null; `data` must not be.
size_t RingBuf_Read(webrtc::RingBuf* ring,
                    void** data_ptr,
                    void* data,
                    size_t count);
int RingBuf_MoveReadPos(webrtc::RingBuf* ring, int count);
size_t RingBuf_AvailableRead(const webrtc::RingBuf* ring);
size_t RingBuf_AvailableWrite(const webrtc::RingBuf* ring);

#endif  // APM_AUDIO_PROCESSING_COMMON_RING_BUFFER_H_
