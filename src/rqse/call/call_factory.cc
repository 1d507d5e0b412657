#include "rqse/call/call_factory.h"

#include <utility>

#include "base/system_wrappers/clock.h"
#include "rqse/call/call_impl.h"
#include "rqse/call/calulate_network_is_ok_impl.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/neteq/extern_audio_decoder.h"
#include "rqse/rqse_context.h"

namespace webrtc_qos {

RqseCallFactory::RqseCallFactory(
    CallStreamFactory* streams,
    std::shared_ptr<AudioDecoderFactory> audio_decoders)
    : streams_(streams), audio_decoders_(std::move(audio_decoders)) {}

std::unique_ptr<Call> RqseCallFactory::Create(const CallConfig& config) {
  CallImpl::Dependencies deps;
  deps.transport = std::make_shared<RtpTransportControllerSend>(
      webrtc::Clock::GetRealTimeClock(), config.event_log,
      config.start_bitrate_bps, config.min_bitrate_bps, config.max_bitrate_bps,
      config.context, config.mode);
  // The engine owns its observer and outlives the call.
  deps.network_observer = std::shared_ptr<NetworkEstimateObserver>(
      config.network_observer, [](NetworkEstimateObserver*) {});
  deps.stream_factory = streams_;
  deps.audio_decoder_factory = audio_decoders_;
  // Without decoders of its own the call's audio receive streams hand every
  // frame to the engine's decode callback, where the real codecs live.
  if (!deps.audio_decoder_factory && config.context) {
    deps.audio_decoder_factory = MakeEngineAudioDecoderFactory(
        static_cast<rqse_handle_s*>(config.context->owner.load()));
  }
  return CallImpl::Create(config, std::move(deps));
}

std::unique_ptr<CalulateNetWorkIsOK> RqseCallFactory::CreateNetworkProfile(
    const char* name,
    int32_t rtt_threshold,
    int32_t loss_threshold,
    int32_t bandwidth_threshold) {
  return std::make_unique<CalulateNetWorkIsOKImpl>(
      name ? name : "", rtt_threshold, loss_threshold, bandwidth_threshold);
}

}  // namespace webrtc_qos
