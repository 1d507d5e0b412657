// Smooths the packet buffer's fill level (packets, Q8) for the decision
// logic; time-stretched samples count as packets taken or added.
#ifndef RQSE_NETEQ_BUFFER_LEVEL_FILTER_H_
#define RQSE_NETEQ_BUFFER_LEVEL_FILTER_H_

#include <stddef.h>

namespace webrtc_qos {

class BufferLevelFilter {
 public:
  BufferLevelFilter();
  virtual ~BufferLevelFilter();

  virtual void Reset();
  // Negative `time_stretched_samples` (preemptive expand) raise the level.
  virtual void Update(size_t buffer_size_packets,
                      int time_stretched_samples,
                      size_t packet_len_samples);
  // A higher target smooths longer.
  virtual void SetTargetLevel(int target_buffer_level);
  virtual int FilteredLevel() const;

 private:
  int level_factor_;    // Q8
  int filtered_level_;  // Q8 packets
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_BUFFER_LEVEL_FILTER_H_
