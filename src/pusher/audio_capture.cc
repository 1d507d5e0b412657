/*
 * Drives the microphone device and the audio processor through set-up, start, stop and teardown.
 * Init prepares both, Start adds a capture source to the processor and points the device's
 * transport at it, and Stop and Uninit detach that transport again. The plugin controls are
 * fetched anew in each step, so no pointer to a plugin is kept between calls.
 */
#include "pusher/audio_capture.h"

#include <memory>

#include "core/core_log.h"
#include "plugins/audio_chain_control.h"

namespace engine {

AudioDeviceConfig AudioCapture::Params() const {
  // One copy of the configuration, so that all the fields below come from the same state.
  const avcore::LivePusherConfig cfg = host_.config();
  AudioDeviceConfig params;
  params.sample_rate = cfg.audioSample;
  params.channels = cfg.audioChannel;
  params.format = cfg.audioFormat;
  params.scene = cfg.audioScene;
  params.session_restriction = cfg.audioSessionOperationRestriction;
  return params;
}

int AudioCapture::Init() {
  AVCORE_LOG(LS_INFO) << "InitAudioCapture";
  if (host_.config().videoOnly)
    return 0;
  const PluginControls controls = host_.Controls();
  const auto& device = controls.audio_device;
  const auto& process = controls.audio_process;
  if (!device && !process)
    return 0;
  const AudioDeviceConfig params = Params();
  if (process)
    process->Create(params.sample_rate, params.channels);
  // A device failure leaves the processor created; Uninit is what destroys it.
  const int r = device ? device->InitDevice(params) : 0;
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "InitAudioCapture init fail. result: " << r;
  return r;
}

int AudioCapture::Uninit() {
  AVCORE_LOG(LS_INFO) << "UninitAudioCapture";
  auto device = host_.Plugin(kAudioDevicePlugin);
  auto process = host_.Plugin(kAudioProcessPlugin);
  if (host_.config().videoOnly || (!device && !process))
    return 0;
  // The device is drained before the processor because it is the one that delivers into it.
  DrainPlugin(device);
  DrainPlugin(process);
  const PluginControls controls = host_.Controls();
  int r = 0;
  if (const auto& c = controls.audio_device) {
    c->RegisterAudioTransport(nullptr);
    r = c->UnInitDevice();
  }
  if (const auto& c = controls.audio_process)
    c->Destroy();
  AVCORE_LOG(LS_INFO) << "uninit audio capture result " << r;
  return r;
}

int AudioCapture::Start(bool start_device, bool start_playout) {
  AVCORE_LOG(LS_INFO) << "StartAudioCapture";
  if (host_.config().videoOnly)
    return 0;
  const PluginControls controls = host_.Controls();
  const auto& device = controls.audio_device;
  const auto& process = controls.audio_process;
  // Unlike Init, which accepts either plugin alone, a start needs both: one delivers and the other
  // mixes.
  if (!device || !process)
    return 0;
  // Without start_device the result is 0, but the source and the transport are still set up below.
  const int r = start_device ? device->StartCapture() : 0;
  const int capture_source = process->AddAudioSource(0, Params().scene);
  device->ExchangeCaptureSourceId(capture_source);
  capture_source_id_ = capture_source;
  if (start_playout)
    device->StartPlayoutFor(avcore::AudioDeviceControl::kUserCapture);
  // Registered last, so the device already knows its source id when it gets a way to deliver.
  device->RegisterAudioTransport(process->transport());
  return r;
}

int AudioCapture::Stop() {
  AVCORE_LOG(LS_INFO) << "StopAudioCapture";
  if (host_.config().videoOnly)
    return 0;
  auto device = host_.Controls().audio_device;
  if (!device)
    return 0;
  const int r = device->StopCapture();
  device->StopPlayoutFor(avcore::AudioDeviceControl::kUserCapture);
  // No delivery into a processor about to be destroyed.
  device->RegisterAudioTransport(nullptr);
  return r;
}

}  // namespace engine
