/*
 * Ties the lifetime of a malloc'd payload to an audio record. Raw frames adopt the block they are
 * given or one that Create allocates, while encoded frames first copy the caller's bytes. Either
 * way the buffer starts with one reference, which the record's destructor releases, so the bytes
 * outlive the record only if someone else has added a reference.
 */
#include "core/audio_frame.h"

#include <cstdlib>
#include <cstring>

namespace avbase {

namespace {

// A null payload, a size of 0 or less and a failed allocation all give null, which the buffer then
// carries as having no data.
void* CopyPayload(const void* payload, int size) {
  if (!payload || size <= 0)
    return nullptr;
  void* copy = malloc(static_cast<size_t>(size));
  if (copy)
    memcpy(copy, payload, static_cast<size_t>(size));
  return copy;
}

}  // namespace

AudioFrame::AudioFrame(void* pcm,
                       uint32_t size,
                       int format,
                       int channels,
                       int sample_rate,
                       int samples,
                       int source_id,
                       int64_t t1,
                       int64_t t2,
                       int64_t t3)
    : format(format),
      channels(channels),
      sample_rate(sample_rate),
      samples(samples),
      source_id(source_id),
      time1(t1),
      time2(t2),
      time3(t3),
      data_size(size),
      buffer(AdoptMallocBuffer(pcm, size)) {}

AudioFrame::~AudioFrame() {
  buffer->Release();
}

std::shared_ptr<AudioFrame> AudioFrame::Create(uint32_t size,
                                               int format,
                                               int channels,
                                               int sample_rate,
                                               int samples,
                                               int source_id,
                                               int64_t t1,
                                               int64_t t2,
                                               int64_t t3) {
  return std::make_shared<AudioFrame>(malloc(size), size, format, channels,
                                      sample_rate, samples, source_id, t1, t2,
                                      t3);
}

uint8_t* AudioFrame::data() const {
  return buffer->payload();
}

// The member size is declared before buffer and so is set first; this->size names that checked
// value, while plain size is still the parameter. A size of -5 is stored as 0.
EncodedAudioFrame::EncodedAudioFrame(const void* payload, int size)
    : size(payload && size > 0 ? size : 0),
      buffer(AdoptMallocBuffer(CopyPayload(payload, size),
                               static_cast<uint32_t>(this->size))) {}

EncodedAudioFrame::~EncodedAudioFrame() {
  buffer->Release();
}

uint8_t* EncodedAudioFrame::data() const {
  return buffer->payload();
}

}  // namespace avbase
