// Telephone events (DTMF digits in event payloads): parsed, the repeated
// packets of one event merged, kept in timestamp order (wrap-aware), and
// looked up by playout timestamp.
#ifndef RQSE_NETEQ_DTMF_BUFFER_H_
#define RQSE_NETEQ_DTMF_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <list>

namespace webrtc_qos {

struct DtmfEvent {
  uint32_t timestamp = 0;
  int event_no = 0;
  int volume = 0;    // attenuation, dB
  int duration = 0;  // samples
  bool end_bit = false;
};

class DtmfBuffer {
 public:
  enum BufferReturnCodes {
    kOK = 0,
    kInvalidPointer = 1,
    kPayloadTooShort = 2,
    kInvalidEventParameters = 3,
    kInvalidSampleRate = 4,
  };

  explicit DtmfBuffer(int fs_hz);
  virtual ~DtmfBuffer();

  virtual void Flush();
  virtual int InsertEvent(const DtmfEvent& event);
  // The event that covers `current_timestamp`, if any; events that ended
  // before it are dropped on the way.
  virtual bool GetEvent(uint32_t current_timestamp, DtmfEvent* event);
  virtual size_t Length() const;
  virtual bool Empty() const;
  // 8, 16, 32 or 48 kHz, else kInvalidSampleRate and nothing changes.
  virtual int SetSampleRate(int fs_hz);

  // A 4-byte event payload (event, end bit and volume, duration).
  static int ParseEvent(uint32_t rtp_timestamp,
                        const uint8_t* payload,
                        size_t payload_length_bytes,
                        DtmfEvent* event);

 private:
  // a before b in wrap-around timestamp order, then by event number.
  static bool CompareEvents(const DtmfEvent& a, const DtmfEvent& b);
  // Merges into a buffered event with the same number and timestamp.
  bool MergeEvents(std::list<DtmfEvent>::iterator it, const DtmfEvent& event);

  int max_extrapolation_samples_ = 0;
  int frame_len_samples_ = 0;
  std::list<DtmfEvent> buffer_;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_DTMF_BUFFER_H_
