// What a FEC receiver hands its owner (the video receive stream): packets
// taken out of their RED wrapping or received plainly (slot 1) and packets
// rebuilt by the Reed-Solomon FEC (slot 2).
#ifndef RQSE_VIDEO_RECOVERED_PACKET_RECEIVER_H_
#define RQSE_VIDEO_RECOVERED_PACKET_RECEIVER_H_

#include <cstddef>
#include <cstdint>

namespace webrtc_qos {

class RecoveredPacketReceiver {
 public:
  virtual void OnRecoveredPacket(const uint8_t* packet, size_t length) = 0;
  virtual void OnRsfecRecoveredPacket(const uint8_t* packet, size_t length) {}

 protected:
  virtual ~RecoveredPacketReceiver() = default;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_RECOVERED_PACKET_RECEIVER_H_
