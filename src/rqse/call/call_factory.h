// The factory a process installs for the engine (rqse_set_call_factory):
// every engine handle gets a call with its own send transport controller,
// and its network-quality profiles are the evaluator.
#ifndef RQSE_CALL_CALL_FACTORY_H_
#define RQSE_CALL_CALL_FACTORY_H_

#include <memory>

#include "rqse/call/call.h"

namespace webrtc_qos {

class AudioDecoderFactory;
class CallStreamFactory;

class RqseCallFactory : public CallFactory {
 public:
  // `streams` builds the streams the call does not build itself (not owned;
  // null: the call builds its own audio streams and refuses video receive
  // streams with an error line). `audio_decoders` decodes what the call's
  // own audio receive streams take in; null: the engine handle owning the
  // call's context decodes through its audio decode callback.
  explicit RqseCallFactory(
      CallStreamFactory* streams = nullptr,
      std::shared_ptr<AudioDecoderFactory> audio_decoders = nullptr);
  std::unique_ptr<Call> Create(const CallConfig& config) override;
  std::unique_ptr<CalulateNetWorkIsOK> CreateNetworkProfile(
      const char* name,
      int32_t rtt_threshold,
      int32_t loss_threshold,
      int32_t bandwidth_threshold) override;

 private:
  CallStreamFactory* const streams_;
  const std::shared_ptr<AudioDecoderFactory> audio_decoders_;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_CALL_FACTORY_H_
