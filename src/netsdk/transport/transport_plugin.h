// The plugin that owns the current transport (UDP or WebSocket): turns the
// engine's connect, disconnect, reconnect and socket-change messages into
// transport calls, sends the packets other plugins hand it, sorts received
// packets into signaling, RTCP and RTP messages, and reports transport
// events, statistics and silence alarms.
#ifndef NETSDK_TRANSPORT_TRANSPORT_PLUGIN_H_
#define NETSDK_TRANSPORT_TRANSPORT_PLUGIN_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "netsdk/common/plugin.h"
#include "netsdk/transport/transport.h"

namespace zephnet {

// Error values of event 29 raised by the plugin itself.
enum TransportPluginError : int32_t {
  kTransErrUnknownType = 6,
  kTransErrConnectFailed = 7,
};

class TransportPlugin : public Plugin, public MediaReceiver {
 public:
  TransportPlugin();
  ~TransportPlugin() override;

  void OnProcessMsg(Msg* msg) override;
  void OnTime() override;

  int Connect(int32_t type,
              const std::string& ip,
              uint32_t port,
              const std::string& url,
              const std::string& trace_id,
              const TransConfig& config,
              bool reset_statistics);
  void SwitchUdpPort();
  void OnUdpChangeRemote(const std::string& ip, uint32_t port);
  void OnUdpChangeLocalAndRemote(const std::string& ip, uint32_t port);
  void StatisticInfo(bool notify_signaling);

  void SetMediaDataProcessor(const ServiceAddr& addr);
  void SetSignalingProcessor(const ServiceAddr& addr);
  // Set by an SRTP component when application packets travel protected.
  void SetRtcpAppProtected(bool on) { rtcp_app_protected_ = on; }
  // Bytes the transport has sent since it was made; any thread.
  uint64_t SentBytes() const { return sent_bytes_.load(); }

  // MediaReceiver, called on transport threads.
  void OnReceiveRtpRtcp(const rtc::scoped_refptr<avbase::Buffer>& buf) override;
  void OnDataSent(uint64_t bytes) override;
  void OnTransportEvent(int32_t type,
                        const std::string& server_ip,
                        uint32_t server_port,
                        uint32_t local_port,
                        int32_t error) override;
  void OnTransportStatus(const TransportStatus& status) override;

  // Tests.
  Transport* transport() const { return transport_.get(); }

 private:
  void SendTransportMsg(int32_t trans_type,
                        int32_t event_type,
                        const std::string& ip,
                        uint32_t port,
                        uint32_t local_port,
                        int32_t error,
                        const std::string& link_id);
  void SendTransportStatusMsg(const TransportStatus& status,
                              const std::string& link_id);
  // Duplicate and hold-off filters; true when the event may be posted.
  bool PassFilters(int32_t trans_type,
                   int32_t event_type,
                   int32_t error,
                   int64_t window_ms);
  void ResetEventFilters();
  void DestroyTransport(const std::string& trace_id);
  void MaybeReconnect(int32_t event_type);

  std::unique_ptr<Transport> transport_;
  // What transport threads may read about the current transport.
  std::atomic<bool> has_transport_{false};
  std::atomic<int32_t> current_type_{-1};
  std::atomic<bool> current_poll_udp_{false};

  ServiceAddr signaling_processor_;
  ServiceAddr media_data_processor_;
  std::atomic<bool> rtcp_app_protected_{false};

  std::atomic<uint64_t> recv_bytes_{0}, last_recv_bytes_{0};
  std::atomic<uint64_t> sent_bytes_{0}, last_sent_bytes_{0};
  std::atomic<uint64_t> recv_packets_{0}, last_recv_packets_{0};
  std::atomic<uint64_t> sent_packets_{0}, last_sent_packets_{0};
  std::atomic<uint64_t> send_failures_{0}, last_send_failures_{0};
  std::atomic<int64_t> last_stats_time_{0};

  int32_t trans_type_ = 0;
  std::string remote_ip_;
  uint32_t remote_port_ = 0;
  std::string url_;
  TransConfig config_;
  // Copies of the settings transport threads read.
  std::atomic<int32_t> stats_interval_{1000};
  std::atomic<int32_t> ws_ping_timeout_{5000};
  std::atomic<int32_t> ws_support_reconnect_{1};

  std::mutex filter_mutex_;
  int64_t last_error_time_ = 0;
  int32_t last_error_code_ = 0;
  int64_t last_ws_event_time_ = 0;

  std::atomic<int64_t> silence_ms_{0};
  std::atomic<int32_t> silence_threshold_{5000};
};

}  // namespace zephnet

#endif  // NETSDK_TRANSPORT_TRANSPORT_PLUGIN_H_
