// Test support, header only: a signaling processor callback that records
// what the processor reports (results as "pub:0", event codes, broken
// reasons) and answers GetSignalConfig with `config`.
#ifndef NETSDK_SIGNALING_TESTING_PROCESSOR_CALLBACK_DOUBLE_H_
#define NETSDK_SIGNALING_TESTING_PROCESSOR_CALLBACK_DOUBLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "netsdk/signaling/kolt/signaling_processor.h"

namespace zephnet_test {

using zephnet::QosMsgParamBase;
using zephnet::RtpExtensionUriList;
using zephnet::SignalCommonStatus;
using zephnet::SignalConfig;
using zephnet::StreamParam;

// Each callback appends, overwrites or counts, and none calls back into the processor. There is no
// lock, so calls and reads must not overlap across threads. Order is kept within each list, but
// not between, say, results and packets.
class ProcessorCallbackDouble : public zephnet::SignalingProcessorCallback {
 public:
  void OnSignalMessage(const std::string&,
                       int32_t code,
                       const uint8_t* b,
                       size_t n,
                       int64_t,
                       int64_t) override {
    events.push_back(code);
    // Replaces the bytes of the previous event; b must point to n readable bytes unless n is zero.
    last_bytes.assign(b, b + n);
  }
  void OnPublishResult(const StreamParam&,
                       int32_t code,
                       const RtpExtensionUriList& audio,
                       const RtpExtensionUriList&,
                       const std::string&,
                       const SignalCommonStatus&) override {
    results.push_back("pub:" + std::to_string(code));
    // Overwritten by each publish answer, whatever its code, so it describes the latest one.
    audio_exts = audio.size();
  }
  void OnSubscribeResult(const StreamParam& stream,
                         int32_t code,
                         const RtpExtensionUriList&,
                         const RtpExtensionUriList&,
                         const std::string&,
                         const SignalCommonStatus&) override {
    results.push_back("sub:" + std::to_string(code));
    // Stored for failed answers too, so check the code in results before relying on the stream.
    subscribed = stream;
  }
  void OnSubscribeUpdate(const StreamParam& stream,
                         int32_t code,
                         const std::string&,
                         const SignalCommonStatus&) override {
    // Updates have their own prefix: code 0 gives "subu:0", where a first answer gives "sub:0".
    results.push_back("subu:" + std::to_string(code));
    subscribed = stream;
  }
  void OnUnsubscribe(const std::string&,
                     int32_t code,
                     const std::string&,
                     const SignalCommonStatus&) override {
    // The url is dropped and subscribed keeps its old value, so it does not show whether a
    // subscription still exists.
    results.push_back("unsub:" + std::to_string(code));
  }
  void OnPublishUpdate(const StreamParam&,
                       int32_t code,
                       const std::string&,
                       const SignalCommonStatus&) override {
    results.push_back("pubu:" + std::to_string(code));
  }
  void OnUnpublish(const std::string&,
                   int32_t code,
                   const std::string&,
                   const SignalCommonStatus&) override {
    results.push_back("unpub:" + std::to_string(code));
  }
  void OnSendData(const uint8_t* data, size_t size, uint8_t) override {
    // Copies the bytes, since the pointer need not stay valid after the call. The flag is not
    // kept.
    packets.emplace_back(data, data + size);
  }
  void OnQosMessage(const std::string&,
                    int32_t code,
                    rtc::scoped_refptr<QosMsgParamBase> record) override {
    // Shares the list with OnSignalMessage, so a code alone does not tell which callback delivered
    // it.
    events.push_back(code);
    // Holds a reference, which keeps the record alive after the call until the next one replaces
    // it.
    qos = record;
  }
  void OnKoltSignalConnected(const std::string&) override { ++connected; }
  void OnSignalBroken(int32_t reason) override { broken.push_back(reason); }
  // Returns a copy, so a later change to config reaches the processor only when it asks again.
  SignalConfig GetSignalConfig() override { return config; }
  void OnFirstTempResponse() override { ++first_temp; }
  void OnSignalTimeout() override {}
  void OnMobilityResult(const std::string&,
                        const std::string&,
                        const std::string&,
                        const SignalCommonStatus& status) override {
    // Keeps the status code of each mobility result; the domain, session id and nonce are dropped.
    mobility_sends.push_back(status.stc);
  }
  void OnSlbIpChange(const std::string&, uint16_t) override {}
  void OnAckCount(int32_t) override {}
  void OnResend() override { ++resends; }

  SignalConfig config;
  StreamParam subscribed;  // the last subscribe or update answer's stream
  std::vector<std::vector<uint8_t>> packets;  // OnSendData
  std::vector<int32_t> events, broken, mobility_sends;
  std::vector<std::string> results;
  std::vector<uint8_t> last_bytes;
  rtc::scoped_refptr<QosMsgParamBase> qos;
  // Also 0 before any publish answer, so a zero needs a matching entry in results to mean an empty
  // list.
  size_t audio_exts = 0;
  int connected = 0;
  int first_temp = 0;
  int resends = 0;
};

}  // namespace zephnet_test

#endif  // NETSDK_SIGNALING_TESTING_PROCESSOR_CALLBACK_DOUBLE_H_
