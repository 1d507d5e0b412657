// The jitter buffer's playout history: channels of fixed length whose
// samples before the next index have been played out and from it on wait
// to be, with the RTP timestamp of the sample after the last and the
// position up to which DTMF has been written.
#ifndef RQSE_NETEQ_SYNC_BUFFER_H_
#define RQSE_NETEQ_SYNC_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include "rqse/neteq/audio_multi_vector.h"

namespace webrtc_qos {

struct AudioFrame;

class SyncBuffer : public AudioMultiVector {
 public:
  // `length` zeros a channel, all of them history.
  SyncBuffer(size_t channels, size_t length);

  // Appends and drops as many samples from the front, so the length stays;
  // the next and DTMF indices move back with the samples.
  void Append(const AudioMultiVector& append_this) override;
  // Inserts zeros at `position` and drops as many from the back.
  virtual void InsertZerosAt(size_t length, size_t position);
  // Overwrites from `position`, never past the end.
  virtual void ReplaceAt(const AudioMultiVector& insert_this,
                         size_t length,
                         size_t position);
  virtual void ReplaceAt(const AudioMultiVector& insert_this, size_t position);

  void PrependZeros(size_t length) { InsertZerosAt(length, 0); }
  size_t FutureLength() const;
  void SetNextIndex(size_t value);
  void SetDtmfIndex(size_t value);
  // Moves up to `requested_len` samples a channel of the future into
  // `output` (reset first); never more than the frame holds.
  void ReadNextAudio(size_t requested_len, AudioFrame* output);
  void AdvanceEndTimestamp(uint32_t increment);
  // All zeros again, all history.
  void Flush();

  size_t next_index() const { return next_index_; }
  uint32_t end_timestamp() const { return end_timestamp_; }
  void set_end_timestamp(uint32_t value) { end_timestamp_ = value; }
  size_t dtmf_index() const { return dtmf_index_; }

 private:
  size_t next_index_;
  uint32_t end_timestamp_ = 0;
  size_t dtmf_index_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_SYNC_BUFFER_H_
