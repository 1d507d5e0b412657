// The engine handle behind the rqse_ function interface. The adapters reach
// the call through it.
#ifndef RQSE_RQSE_HANDLE_H_
#define RQSE_RQSE_HANDLE_H_

namespace webrtc_qos {
class Call;
}  // namespace webrtc_qos

struct rqse_handle_s {
  webrtc_qos::Call* call = nullptr;  // owned by the handle's creator
};

#endif  // RQSE_RQSE_HANDLE_H_
