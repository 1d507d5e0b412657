// The statistics snapshot of a push: one object per pusher, refreshed in
// place by TavoLivePusher::getLivePushStatusInfo. Bitrates in kbit/s, times
// in ms, sizes in bytes. Created with every value 0 except publishType 1
// and videoGop 5. The fields after the upload ones come from one output
// only: RTMP-only values stay 0 on a real-time push and the other way
// round.
#ifndef API_PUSHER_TAVO_LIVE_PUSH_STATS_INFO_H_
#define API_PUSHER_TAVO_LIVE_PUSH_STATS_INFO_H_

#include <cstdint>
#include <string>

struct TavoLivePushStatsInfo {
  // The compact "lisp:..." report text built from the same numbers.
  std::string reportSlsStr;
  float CPUHold = 0;     // percent of one core
  float memoryHold = 0;  // MiB resident
  int videoWidth = 0;
  uint64_t videoHeight = 0;
  int videoCaptureFps = 0;
  uint64_t currentlyVideoCapturePts = 0;
  uint64_t currentlyAudioCapturePts = 0;  // always 0
  int audioEncodedBitrate = 0;
  int audioEncodedFps = 0;
  int audioFramesInEncodeBuffer = 0;
  int audioEncoderMode = 0;  // 1 software AAC
  int channel = 0;
  int audioSampleRate = 0;
  int audioCaptureVolume = 0;
  int videoRenderFps = 0;
  int videoFramesInRenderBuffer = 0;
  int videoRenderConsumingTimePerFrame = 0;
  int videoEncodedBitrate = 0;
  int videoFramesInEncodeBuffer = 0;
  int videoEncodedFps = 0;
  uint64_t totalFramesOfEncodedVideo = 0;
  uint64_t totalTimeOfEncodedVideo = 0;
  int videoEncodeParam = 0;
  int videoEncoderMode = 0;  // 1 software H.264
  int videoGop = 5;
  int64_t publishType = 1;  // 1 RTMP, 2 the real-time transport
  int audioUploadBitrate = 0;
  int videoUploadBitrate = 0;
  int audioPacketsInUploadBuffer = 0;
  int videoPacketsInUploadBuffer = 0;
  int videoUploadFps = 0;
  int audioUploadFps = 0;
  uint64_t currentlyUploadedVideoFramePts = 0;
  uint64_t currentlyUploadedAudioFramePts = 0;
  uint64_t previousVideoKeyframePts = 0;
  uint64_t lastVideoPtsInBuffer = 0;
  uint64_t lastAudioPtsInBuffer = 0;
  uint64_t totalSizeOfUploadedPackets = 0;
  uint64_t totalTimeOfUploading = 0;
  uint64_t totalFramesOfUploadedVideo = 0;
  // The low 32 bits of the output's 64-bit totals; the report text carries
  // the whole value.
  int totalDurationOfDropingVideoFrames = 0;
  int totalDurationOfDropingAudioFrames = 0;
  int totalTimesOfDropingVideoFrames = 0;
  int totalTimesOfDisconnect = 0;
  int totalTimesOfReconnect = 0;
  uint64_t videoDurationFromCaptureToUpload = 0;
  uint64_t audioDurationFromCaptureToUpload = 0;
  uint64_t currentUploadPacketSize = 0;
  uint64_t audioVideoPtsDiff = 0;
  uint64_t beforeAdjustVideoPts = 0;
  uint64_t beforeAdjustAudioPts = 0;
  uint64_t afterAdjustVideoPts = 0;
  uint64_t afterAdjustAudioPts = 0;
  uint64_t maxSizeOfVideoPacketsInBuffer = 0;
  uint64_t maxSizeOfAudioPacketsInBuffer = 0;
  int latestUploadedVideoBitrate = 0;
  int latestUploadedAudioBitrate = 0;
  int lastUploadedSendSize = 0;
  int lastUploadedSendTime = 0;
  // Real-time transport only.
  int rtt = 0;
  int videoLostRate = 0;
  int audioLostRate = 0;
  int videoReSendBitRate = 0;
  int audioReSendBitRate = 0;
};

#endif  // API_PUSHER_TAVO_LIVE_PUSH_STATS_INFO_H_
