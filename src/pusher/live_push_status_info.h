// The status record of a running push. The caller initialises it; a status
// read writes what the engine and its plugins know and leaves the rest
// alone (upload figures before the first push, for instance). Comments
// name the public statistics property or report key each field feeds.
#ifndef PUSHER_LIVE_PUSH_STATUS_INFO_H_
#define PUSHER_LIVE_PUSH_STATUS_INFO_H_

#include <cstdint>
#include <string>

namespace avcore {

struct LivePushStatusInfo {
  // Always written.
  int32_t isPushing = 0;  // report "lisp:"
  int32_t isPaused = 0;   // report ",lpause:"
  int32_t audioSampleRate = 0;
  int32_t videoCaptureFps = 0;
  int32_t audioEncodedBitrate = 0;  // bit/s encoded over the last second
  int32_t audioEncodedFps = 0;
  int32_t channel = 0;
  int32_t audioProfile = 0;         // report ",laprf:"
  int32_t videoEncodedBitrate = 0;  // kbit/s
  int32_t videoEncodedFps = 0;
  int32_t videoWidth = 0;
  int32_t videoHeight = 0;
  int32_t videoGop = 0;
  int32_t videoQp = 0;  // report ",lvqp:"
  int32_t totalFramesOfEncodedVideo = 0;
  int64_t totalTimeOfEncodedVideo = 0;  // ms
  int32_t videoEncodeParam = 0;
  int32_t videoEncoderMode = 0;
  int32_t hardwareHevc = 0;  // report ",lvect:"
  int32_t bFrames = 0;       // report ",lvebn:"
  int32_t audioEncoderMode = 0;
  int32_t videoStatisticsValue = 0;
  int32_t audioFramesInEncodeBuffer = 0;
  int32_t videoFramesInEncodeBuffer = 0;
  int32_t videoRenderFps = 0;
  int32_t videoFramesInRenderBuffer = 0;
  int32_t videoRenderConsumingTimePerFrame = 0;

  // Written from the output of the current push (RTMP-only and Nubo-only
  // fields from that output alone).
  int32_t audioUploadBitrate = 0;  // kbit/s
  int32_t videoUploadBitrate = 0;  // kbit/s
  int64_t audioPacketsInUploadBuffer = 0;
  int64_t videoPacketsInUploadBuffer = 0;
  int32_t audioUploadFps = 0;
  int32_t videoUploadFps = 0;
  int64_t currentlyUploadedAudioFramePts = 0;
  int64_t currentlyUploadedVideoFramePts = 0;
  int64_t currentlyAudioCapturePts = 0;  // never written here
  int64_t currentlyVideoCapturePts = 0;  // always written (capture plugin)
  int64_t beforeAdjustAudioPts = 0;
  int64_t beforeAdjustVideoPts = 0;
  int64_t afterAdjustAudioPts = 0;       // RTMP
  int64_t afterAdjustVideoPts = 0;       // RTMP
  int64_t previousVideoKeyframePts = 0;  // RTMP
  int64_t lastVideoPtsInBuffer = 0;      // RTMP
  int64_t lastAudioPtsInBuffer = 0;      // RTMP
  int64_t totalSizeOfUploadedPackets = 0;
  int64_t totalTimeOfUploading = 0;
  int64_t totalFramesOfUploadedVideo = 0;
  int64_t totalFramesOfUploadedAudio = 0;  // report ",luaf:"
  int64_t totalDurationOfDropingVideoFrames = 0;
  int64_t totalDurationOfDropingAudioFrames = 0;
  int64_t videoFrameCounter = 0;  // report ",llvf:"
  int64_t audioFrameCounter = 0;  // report ",llaf:"
  int32_t totalTimesOfDropingVideoFrames = 0;
  int32_t totalTimesOfDisconnect = 0;  // RTMP
  int32_t totalTimesOfReconnect = 0;   // RTMP
  int64_t audioDurationFromCaptureToUpload = 0;
  int64_t videoDurationFromCaptureToUpload = 0;
  int32_t currentUploadPacketSize = 0;  // RTMP
  int64_t audioVideoPtsDiff = 0;
  int32_t uploadQueueValue = 0;               // RTMP
  int32_t maxSizeOfAudioPacketsInBuffer = 0;  // RTMP
  int32_t maxSizeOfVideoPacketsInBuffer = 0;  // RTMP
  int32_t uploadTimeDifference = 0;           // RTMP
  int32_t rtt = 0;                            // Nubo
  int32_t videoLostRate = 0;                  // Nubo
  int32_t audioLostRate = 0;                  // Nubo
  int32_t videoReSendBitRate = 0;             // Nubo, kbit/s
  int32_t audioReSendBitRate = 0;             // Nubo, kbit/s
  int32_t latestUploadedVideoBitrate = 0;     // kbit/s
  int32_t latestUploadedAudioBitrate = 0;     // kbit/s
  int32_t lastUploadedSendSize = 0;           // RTMP
  int32_t lastUploadedSendTime = 0;           // RTMP

  // Always written.
  int32_t audioCaptureVolume = 0;
  int32_t musicVolume = 0;  // report ",lamv:"

  // From the output of the current push.
  int32_t captureDelay = 0;     // report ",lcapdelay:"
  int32_t encodeDelay = 0;      // report ",lencdelay:"
  int32_t sendDelay = 0;        // report ",lsenddelay:"
  int32_t totalDelay = 0;       // report ",ltotaldelay:"
  std::string videoFrameSizes;  // report ",lvsfs:"
  std::string videoFrameQueue;  // report ",lvfqs:", RTMP
  std::string audioFrameQueue;  // report ",lafqs:", RTMP

  // Always written: per-plugin queue counters, appended to the report.
  std::string statusText;
};

}  // namespace avcore

#endif  // PUSHER_LIVE_PUSH_STATUS_INFO_H_
