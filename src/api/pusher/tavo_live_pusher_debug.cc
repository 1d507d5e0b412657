// TavoLivePusher's side of the debug overlay: the process-wide flag, the
// data source and the snapshots it makes.
#include <memory>
#include <string>

#include "api/pusher/debug/tavo_push_debug_info.h"
#include "api/pusher/debug/tavo_push_floating_window.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_push_debug_log.h"

void TavoLivePusher::showDebugView() {
  auto* window = TavoPushFloatingWindow::sharedInstance();
  window->show();
  // The overlay's log page is where the pusher's debug lines go.
  TavoPushDebugLog::setSink(
      [window](const std::string& line) { window->addDebugLog(line); });
  TavoPushDebugLog::setDebugViewShown(true);
}

void TavoLivePusher::hideDebugView() {
  TavoPushFloatingWindow::sharedInstance()->remove();
  TavoPushDebugLog::setDebugViewShown(false);
}

void TavoLivePusher::startUpdateDebugInfo() {
  if (!TavoPushDebugLog::debugViewShown())
    return;
  // Held strongly while installed, as the overlay keeps asking it.
  TavoPushFloatingWindow::sharedInstance()->startUpdateDebugData(
      [self = shared_from_this()] { return self->debugInfo(); });
}

void TavoLivePusher::stopUpdateDebugInfo() {
  if (!TavoPushDebugLog::debugViewShown())
    return;
  TavoPushFloatingWindow::sharedInstance()->stopUpdateDebugData();
}

std::shared_ptr<TavoPushDebugInfo> TavoLivePusher::debugInfo() {
  // One statistics refresh per snapshot, so its fields belong together.
  const auto stats = getLivePushStatusSnapshot();
  if (!stats)
    return nullptr;
  const TavoLivePushStatsInfo& s = *stats;
  auto d = std::make_shared<TavoPushDebugInfo>();
  d->url = getPushURL();
  d->resolution = getResolutionSting(0);
  d->cpu = s.CPUHold;
  d->memory = s.memoryHold;
  d->videoWidth = s.videoWidth;
  d->videoHeight = s.videoHeight;
  d->audioEncodedBitrate = s.audioEncodedBitrate;
  d->videoEncodedBitrate = s.videoEncodedBitrate;
  d->samplerate = s.audioSampleRate;
  d->audioChannel = s.channel;
  d->audioEncoderMode = s.audioEncoderMode;
  d->videoEncoderMode = s.videoEncoderMode;
  d->videoRenderBuffer = s.videoFramesInRenderBuffer;
  d->videoEncodeBuffer = s.videoFramesInEncodeBuffer;
  d->videoUploadBuffer = s.videoPacketsInUploadBuffer;
  d->audioEncodeBuffer = s.audioFramesInEncodeBuffer;
  d->audioUploadBuffer = s.audioPacketsInUploadBuffer;
  // Wraps like the 32-bit sum it is, without the overflow being undefined.
  d->allUploadBitrate =
      static_cast<int32_t>(static_cast<uint32_t>(s.videoUploadBitrate) +
                           static_cast<uint32_t>(s.audioUploadBitrate));
  d->videoUploadBitrate = s.videoUploadBitrate;
  d->audioUploadBitrate = s.audioUploadBitrate;
  d->videoCaptureFPS = s.videoCaptureFps;
  d->videoRenderFPS = s.videoRenderFps;
  d->videoEncodeFPS = s.videoEncodedFps;
  d->videoUploadFPS = s.videoUploadFps;
  d->audioUploadFPS = s.audioUploadFps;
  d->audioUploadDropCount = s.totalDurationOfDropingAudioFrames;
  d->videoUploadDropCount = s.totalDurationOfDropingVideoFrames;
  d->currentUploadVideoPts = s.currentlyUploadedVideoFramePts;
  d->currentUploadAudioPts = s.currentlyUploadedAudioFramePts;
  d->latestUploadVideoBitrate = s.latestUploadedVideoBitrate;
  d->latestUploadAudioBitrate = s.latestUploadedAudioBitrate;
  d->latestUploadSendSize = s.lastUploadedSendSize;
  d->latestUploadSendTime = s.lastUploadedSendTime;
  return d;
}
