// Buffers that carry samples between voice-effect stages which consume and
// produce different amounts per call: an element ring (over the audio
// processing ring), fixed linear 16-bit and 32-bit buffers filled at the end
// and emptied from the front, and a linear 16-bit buffer of caller-chosen
// capacity. None locks; each belongs to the thread that runs its owner.
#ifndef APM_AUDIO_EFFECT_EFFECT_BUFFERS_H_
#define APM_AUDIO_EFFECT_EFFECT_BUFFERS_H_

#include <stddef.h>
#include <stdint.h>

#include "apm/audio_processing/common/ring_buffer.h"

namespace webrtc {

// ---- Fixed linear buffers --------------------------------------------------
constexpr int kLinearBufferCapacity = 96000;

struct LinearBuffer16 {
  int16_t data[kLinearBufferCapacity];
  int32_t count;
};

struct LinearBuffer32 {
  int32_t data[kLinearBufferCapacity];
  int32_t count;
};

// ---- Allocated linear buffer -----------------------------------------------
struct LocalBuffer16 {
  int16_t* data;
  int32_t count;
  int32_t capacity;
};

// Returns the capacity, or 0 for a capacity <= 0 or a failed allocation.
int Bufcreateloc2(LocalBuffer16* buf, int capacity);

// 1, or 0 when there is no storage.
int Buffreeloc2(LocalBuffer16* buf);

}  // namespace webrtc

// ---- Element ring ----------------------------------------------------------
// 0, or -1 for a null out pointer or a failed allocation (nothing is left
// allocated; *ring is then null).
int EffectRing_Create(webrtc::RingBuf** ring,
                      size_t capacity,
                      size_t element_size);

// Indexes and wrapped flag to 0, storage zeroed. -1 for null.
int EffectRing_Reset(webrtc::RingBuf* ring);
int EffectRing_Free(webrtc::RingBuf* ring);

// min(n, free room) elements appended; 0 for null arguments.
size_t EffectRing_Write(webrtc::RingBuf* ring, const void* src, size_t n);

// min(n, held) elements taken. *out points into the storage when they lie
// contiguously, else at `scratch`, which then holds them in order.
size_t EffectRing_Read(webrtc::RingBuf* ring,
                       void** out,
                       void* scratch,
                       size_t n);

// Moves the read index by n limited to [-free room, held]; returns the move.
int EffectRing_Advance(webrtc::RingBuf* ring, int n);
size_t EffectRing_Held(const webrtc::RingBuf* ring);
size_t EffectRing_Room(const webrtc::RingBuf* ring);

// Zeroes the samples; the owner resets the count.
void bufclear2(webrtc::LinearBuffer16* buf);

// Appends as many of n samples as fit; the rest is dropped. Returns the
// number appended.
int putinbuf2(webrtc::LinearBuffer16* buf, const int16_t* src, int n);

// Appends trunc(x * 32768) saturated to int16, as many as fit.
int putinbuf_iNormalize2(webrtc::LinearBuffer16* buf, const float* src, int n);

// Writes n samples (held ones, then zeros), removes n from the front and
// returns the number of zeros written.
int putoutbuf2(webrtc::LinearBuffer16* buf, int16_t* out, int n);

// 1 when n samples were held and were taken; else 0, nothing changed.
int putoutAPI_ForReframe2(webrtc::LinearBuffer16* buf, int16_t* out, int n);

// As putoutAPI_ForReframe2, but a short buffer writes n zeros to out.
int putout_forReframe_02(webrtc::LinearBuffer16* buf, int16_t* out, int n);

void buf_32uint_clear2(webrtc::LinearBuffer32* buf);
int putin_32uint2(webrtc::LinearBuffer32* buf, const int32_t* src, int n);
void putout_32uint_nottooutput2(webrtc::LinearBuffer32* buf, int n);

// Appends as many as fit; returns the number appended.
int putinloc2(webrtc::LocalBuffer16* buf, const int16_t* src, int n);
void putout_onlymoveloc2(webrtc::LocalBuffer16* buf, int n);
void discardloc2(webrtc::LocalBuffer16* buf);

#endif  // APM_AUDIO_EFFECT_EFFECT_BUFFERS_H_
