// The interface the media stack raises in-band notifications through (scc
// and rcc requests, real sequence-number reports). The engine's notify
// adapter implements it; the call and its streams raise it.
#ifndef RQSE_CALL_NOTIFY_CALLBACK_H_
#define RQSE_CALL_NOTIFY_CALLBACK_H_

#include <cstdint>
#include <string>
#include <vector>

namespace webrtc_qos {

// The received real sequence numbers of one stream, run by run.
struct RealSnReport {
  struct Entry {
    uint16_t received_count = 0;
    uint32_t begin_end = 0;  // begin << 16 | end
  };
  std::vector<Entry> entries;
};

class NotifyCallback {
 public:
  virtual ~NotifyCallback() = default;
  virtual void Scc(const std::string& msid,
                   uint8_t need_ack,
                   uint32_t ssrc) = 0;
  virtual void Rcc(const std::string& msid,
                   uint8_t need_ack,
                   uint32_t ssrc) = 0;
  virtual void RealSn(const std::string& msid,
                      uint8_t need_ack,
                      uint32_t ssrc,
                      const RealSnReport& report) = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_NOTIFY_CALLBACK_H_
