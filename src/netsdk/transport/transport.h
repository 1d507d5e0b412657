// What the network SDK's two transports (UDP socket, WebSocket) share: the
// send item, the status record, the receiver interface the transport plugin
// implements, and the abstract transport.
#ifndef NETSDK_TRANSPORT_TRANSPORT_H_
#define NETSDK_TRANSPORT_TRANSPORT_H_

#include <cstdint>
#include <string>

#include "base/rtc_base/scoped_refptr.h"
#include "core/buffer.h"
#include "netsdk/common/netsdk_types.h"

namespace zephnet {

enum TransportType : int32_t {
  kTransportUdp = 0,
  kTransportWs = 1,
};

// Event types of OnTransportEvent and of a status record.
enum TransportEventType : int32_t {
  kTransEventConnectFail = 0,
  kTransEventConnected = 1,
  kTransEventError = 2,
  kTransEventReload = 3,  // raised by the plugin only
};

// One packet: the buffer's bytes from its offset for its size.
struct SendItem {
  rtc::scoped_refptr<avbase::Buffer> buffer;
  // A goodbye (the signaling's disconnect, a stream's RTCP BYE): it still
  // leaves when the transport closes with it queued.
  bool user_disconnect = false;
};

struct TransportStatus {
  int32_t type = kTransEventConnected;
  std::string server_ip;
  uint32_t server_port = 0;
  uint32_t local_port = 0;
  int32_t error = 0;
  int32_t recv_cache = 0;        // as configured
  int32_t recv_buf = 0;          // SO_RCVBUF read back
  int32_t recv_buf_default = 0;  // before it was set
  int32_t send_cache = 0;
  int32_t send_buf = 0;
  int32_t send_buf_default = 0;
  int32_t fd = -1;
};

// Implemented by the transport plugin; every call may come from the
// transport's own thread.
class MediaReceiver {
 public:
  virtual ~MediaReceiver() = default;
  virtual void OnReceiveRtpRtcp(
      const rtc::scoped_refptr<avbase::Buffer>& buf) = 0;
  // 0 bytes: the packet could not be sent.
  virtual void OnDataSent(uint64_t bytes) = 0;
  virtual void OnTransportEvent(int32_t type,
                                const std::string& server_ip,
                                uint32_t server_port,
                                uint32_t local_port,
                                int32_t error) = 0;
  virtual void OnTransportStatus(const TransportStatus& status) = 0;
};

class Transport {
 public:
  Transport(MediaReceiver* receiver, int32_t type)
      : receiver_(receiver), type_(type) {}
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // 0 started, -1 failed.
  virtual int Connect(const std::string& ip,
                      uint32_t port,
                      const TransConfig& config,
                      const std::string& trace_id,
                      const std::string& url) = 0;
  virtual int64_t Send(const SendItem& item) = 0;
  // 0 packet in `out`, -1 nothing or failure, -3 packet dropped.
  virtual int Receive(rtc::scoped_refptr<avbase::Buffer>* out) = 0;
  virtual void DisConnect(const std::string& trace_id) = 0;

  int32_t type() const { return type_; }
  const TransConfig& config() const { return config_; }

 protected:
  TransConfig config_;
  MediaReceiver* receiver_;
  int32_t type_;
  int32_t default_recv_buf_ = 0;
  int32_t default_send_buf_ = 0;
};

// A counted buffer holding a copy of `n` bytes.
rtc::scoped_refptr<avbase::Buffer> CopyToBuffer(const void* bytes, size_t n);

}  // namespace zephnet

#endif  // NETSDK_TRANSPORT_TRANSPORT_H_
