// The statistics snapshot of a push: one object per pusher, refreshed in
// place by TavoLivePusher::getLivePushStatusInfo. Bitrates in kbit/s, times
// in ms, sizes in bytes. Created with every value 0 except publishType 1
// and videoGop 5.
#ifndef API_PUSHER_TAVO_LIVE_PUSH_STATS_INFO_H_
#define API_PUSHER_TAVO_LIVE_PUSH_STATS_INFO_H_

#include <cstdint>

struct TavoLivePushStatsInfo {
  int videoWidth = 0;
  uint64_t videoHeight = 0;
  int videoCaptureFps = 0;
  int audioEncodedBitrate = 0;
  int audioEncodedFps = 0;
  int audioSampleRate = 0;
  int channel = 0;
  int videoRenderFps = 0;
  int videoEncodedBitrate = 0;
  int videoEncodedFps = 0;
  uint64_t totalFramesOfEncodedVideo = 0;
  int videoGop = 5;
  int64_t publishType = 1;  // 1 RTMP, 2 the real-time transport
  int audioUploadBitrate = 0;
  int videoUploadBitrate = 0;
  int videoUploadFps = 0;
  int audioUploadFps = 0;
  uint64_t totalSizeOfUploadedPackets = 0;
  uint64_t totalTimeOfUploading = 0;
  uint64_t totalFramesOfUploadedVideo = 0;
  int totalDurationOfDropingVideoFrames = 0;
  int totalTimesOfDropingVideoFrames = 0;
  int totalTimesOfDisconnect = 0;
  int totalTimesOfReconnect = 0;
};

#endif  // API_PUSHER_TAVO_LIVE_PUSH_STATS_INFO_H_
