// The network SDK module that carries Kolt signaling: engine messages
// become calls on the facade, facade callbacks become result messages to
// the engine, signaling packets go to the transport plugin as byte
// messages, and packets are counted for a statistics report at most every
// 5001 ms. Runs on the engine's signaling thread; the counters are atomic
// because the report exchanges them.
#ifndef NETSDK_SIGNALING_SIGNALING_PLUGIN_H_
#define NETSDK_SIGNALING_SIGNALING_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "netsdk/common/plugin.h"
#include "netsdk/signaling/kolt/kolt_signaling.h"

namespace zephnet {

class SignalingPlugin : public Plugin, public SignalingBaseCallback {
 public:
  // `mode` 0: the reliable processor; any other: the recorder processor
  // with that stream mode. The engine passes its duv mode (1 "duv").
  explicit SignalingPlugin(int32_t duv_mode);
  ~SignalingPlugin() override;

  void OnProcessMsg(Msg* msg) override;
  void OnTime() override;

  // Where the plugin sends the bytes of its requests.
  void SetTransportAddr(const ServiceAddr& addr);
  ServiceAddr transport_addr();
  int32_t duv_mode() const { return duv_mode_; }
  KoltSignaling* signaling() { return signaling_.get(); }

  // SignalingBaseCallback.
  void OnSubscribeResult(const StreamParam& stream,
                         int32_t code,
                         const RtpExtensionUriList& audio,
                         const RtpExtensionUriList& video,
                         const std::string& invoke_id,
                         const SignalCommonStatus& status) override;
  void OnSubscribeUpdate(const StreamParam& stream,
                         int32_t code,
                         const std::string& invoke_id,
                         const SignalCommonStatus& status) override;
  void OnUnsubscribe(const std::string& url,
                     int32_t code,
                     const std::string& invoke_id,
                     const SignalCommonStatus& status) override;
  void OnPublishResult(const StreamParam& stream,
                       int32_t code,
                       const RtpExtensionUriList& audio,
                       const RtpExtensionUriList& video,
                       const std::string& invoke_id,
                       const SignalCommonStatus& status) override;
  void OnPublishUpdate(const StreamParam& stream,
                       int32_t code,
                       const std::string& invoke_id,
                       const SignalCommonStatus& status) override;
  void OnUnpublish(const std::string& url,
                   int32_t code,
                   const std::string& invoke_id,
                   const SignalCommonStatus& status) override;
  void OnMessage(const std::string& tag,
                 int32_t code,
                 const uint8_t* bytes,
                 size_t size,
                 int64_t param1,
                 int64_t param2,
                 const std::string& text) override;
  void OnSendByteData(const uint8_t* data, size_t size, uint8_t flag) override;
  void OnQosMessage(const std::string& tag,
                    int32_t code,
                    rtc::scoped_refptr<QosMsgParamBase> record) override;
  void OnFirstTempResponse() override;
  void OnMobilityResult(const std::string& domain,
                        const std::string& sessionid,
                        const std::string& nonce,
                        const SignalCommonStatus& status) override;
  void OnSlbIpChange(const std::string& address, uint16_t port) override;
  // Counts new acknowledgements; sequence numbers wrap at 65536.
  void OnAckCount(int32_t count) override;
  void OnResend() override;

 private:
  struct Counter {
    std::atomic<uint64_t> value{0};
    std::atomic<uint64_t> reported{0};
  };

  void Reset();
  void StatisticInfo();

  const int32_t duv_mode_;
  std::unique_ptr<KoltSignaling> signaling_;
  std::mutex addr_mutex_;
  ServiceAddr transport_addr_;  // guarded by addr_mutex_
  Counter sc_, ac_, rtc_, rc_;
  std::atomic<int64_t> last_report_time_{0};
  int32_t max_ack_ = -1;  // signaling thread
};

}  // namespace zephnet

#endif  // NETSDK_SIGNALING_SIGNALING_PLUGIN_H_
