/*
 * Turns one engine status record into the public statistics object and a comma-separated report
 * text. DefaultStatusRecord gives the record a refresh starts from, CopyStatusRecord writes it
 * into the caller's object, and StatusReportText then reads both: the object for adjusted values,
 * the record for those the object lacks or holds in a shortened form. So the copy has to come
 * before the text, from the same record. The small helpers hold the sign and width rules, and the
 * helper a field uses decides how a negative value is shown.
 */
#include "api/pusher/tavo_live_push_stats_report.h"

#include <cinttypes>
#include <cstdio>

#include "pusher/live_push_status_info.h"

namespace tavo_stats {
namespace {

// Shows a negative count as 0, so -5 becomes 0 and 5 stays 5. Meant for values that fit an int, as
// the cast narrows without a check.
int StatsNonNegative(int64_t v) {
  return v < 0 ? 0 : static_cast<int>(v);
}
uint64_t StatsNonNegative64(int64_t v) {
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}
// A 32- or 64-bit engine value in an unsigned 64-bit field keeps its bits:
// -1 reads as 0xffffffffffffffff, as the record's consumers always saw it.
uint64_t StatsSignExtended(int64_t v) {
  return static_cast<uint64_t>(v);
}
// Keeps the low half of a 64-bit total and reads it as signed: 2^32 + 5 becomes 5, and 3 * 2^32 -
// 1 becomes -1 because its low 32 bits are all ones.
int StatsLow32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// A 64-bit number takes at most 20 characters with its sign, which leaves 27 of the 48 for the key
// beside the closing zero. The longest key here, ",ltotaldelay:", has 13. With a longer key
// snprintf would cut the text short, not write past the buffer.
void AppendStatsNumber(std::string* out, const char* key, int64_t v) {
  char buf[48];
  snprintf(buf, sizeof(buf), "%s%" PRId64, key, v);
  *out += buf;
}
void AppendStatsUnsigned(std::string* out, const char* key, uint64_t v) {
  char buf[48];
  snprintf(buf, sizeof(buf), "%s%" PRIu64, key, v);
  *out += buf;
}

}  // namespace

// Channel, key frame interval and profile have a second guard in the copy and the text, which turn
// 0 or less into the same 1, 2 and 2. The audio encoder mode has none: without the 1 set here an
// unfilled record would be reported as aac_hard.
avcore::LivePushStatusInfo DefaultStatusRecord() {
  avcore::LivePushStatusInfo r;
  r.channel = 1;
  r.audioProfile = 2;
  r.videoGop = 2;
  r.audioEncoderMode = 1;
  return r;
}

// Overwrites the fields in place and takes no lock, so the caller must keep readers of a shared
// object out meanwhile. The audio bitrate goes from bit/s to kbit/s by a division that drops the
// fraction: 64900 gives 64. Integer division already turns -999 to -1 into 0 and the test catches
// anything lower, so the result is not negative.
void CopyStatusRecord(const avcore::LivePushStatusInfo& s,
                      TavoLivePushStatsInfo* info) {
  TavoLivePushStatsInfo& i = *info;
  i.videoWidth = StatsNonNegative(s.videoWidth);
  i.videoHeight = StatsNonNegative64(s.videoHeight);
  i.videoCaptureFps = s.videoCaptureFps;
  i.currentlyVideoCapturePts = StatsSignExtended(s.currentlyVideoCapturePts);
  i.currentlyAudioCapturePts = 0;
  // The engine's record holds bit/s here, unlike the other bitrates.
  i.audioEncodedBitrate =
      s.audioEncodedBitrate < -999 ? 0 : s.audioEncodedBitrate / 1000;
  i.audioEncodedFps = StatsNonNegative(s.audioEncodedFps);
  i.audioFramesInEncodeBuffer = s.audioFramesInEncodeBuffer;
  i.audioEncoderMode = StatsNonNegative(s.audioEncoderMode);
  // Zero or a negative count is shown as mono, so the field is at least 1 after a copy.
  i.channel = s.channel <= 0 ? 1 : s.channel;
  i.audioSampleRate = s.audioSampleRate;
  i.audioCaptureVolume = s.audioCaptureVolume;
  i.videoRenderFps = s.videoRenderFps;
  i.videoFramesInRenderBuffer = s.videoFramesInRenderBuffer;
  i.videoRenderConsumingTimePerFrame = s.videoRenderConsumingTimePerFrame;
  i.videoEncodedBitrate = StatsNonNegative(s.videoEncodedBitrate);
  i.videoFramesInEncodeBuffer = s.videoFramesInEncodeBuffer;
  i.videoEncodedFps = StatsNonNegative(s.videoEncodedFps);
  i.totalFramesOfEncodedVideo = StatsNonNegative64(s.totalFramesOfEncodedVideo);
  // The limit is -999, not 0: -1000 becomes 0, while -999 passes and keeps its bits, reading as
  // 18446744073709550617.
  i.totalTimeOfEncodedVideo =
      s.totalTimeOfEncodedVideo < -999
          ? 0
          : StatsSignExtended(s.totalTimeOfEncodedVideo);
  i.videoEncodeParam = StatsNonNegative(s.videoEncodeParam);
  i.videoEncoderMode = StatsNonNegative(s.videoEncoderMode);
  // A new object holds 5 here; after a copy it holds the record's interval, or 2 when that is 0 or
  // less.
  i.videoGop = s.videoGop <= 0 ? 2 : s.videoGop;
  i.audioUploadBitrate = s.audioUploadBitrate;
  i.videoUploadBitrate = s.videoUploadBitrate;
  i.audioPacketsInUploadBuffer = static_cast<int>(s.audioPacketsInUploadBuffer);
  i.videoPacketsInUploadBuffer = static_cast<int>(s.videoPacketsInUploadBuffer);
  i.videoUploadFps = s.videoUploadFps;
  i.audioUploadFps = s.audioUploadFps;
  i.currentlyUploadedVideoFramePts =
      StatsSignExtended(s.currentlyUploadedVideoFramePts);
  i.currentlyUploadedAudioFramePts =
      StatsSignExtended(s.currentlyUploadedAudioFramePts);
  i.previousVideoKeyframePts = StatsSignExtended(s.previousVideoKeyframePts);
  i.lastVideoPtsInBuffer = StatsSignExtended(s.lastVideoPtsInBuffer);
  i.lastAudioPtsInBuffer = StatsSignExtended(s.lastAudioPtsInBuffer);
  i.totalSizeOfUploadedPackets =
      StatsSignExtended(s.totalSizeOfUploadedPackets);
  i.totalTimeOfUploading = StatsSignExtended(s.totalTimeOfUploading);
  i.totalFramesOfUploadedVideo =
      StatsSignExtended(s.totalFramesOfUploadedVideo);
  // The two duration totals are cut for the object, so StatusReportText takes them from the record
  // instead.
  i.totalDurationOfDropingVideoFrames =
      StatsLow32(s.totalDurationOfDropingVideoFrames);
  i.totalDurationOfDropingAudioFrames =
      StatsLow32(s.totalDurationOfDropingAudioFrames);
  i.totalTimesOfDropingVideoFrames =
      StatsNonNegative(s.totalTimesOfDropingVideoFrames);
  i.totalTimesOfDisconnect = s.totalTimesOfDisconnect;
  i.totalTimesOfReconnect = s.totalTimesOfReconnect;
  i.videoDurationFromCaptureToUpload =
      StatsSignExtended(s.videoDurationFromCaptureToUpload);
  i.audioDurationFromCaptureToUpload =
      StatsSignExtended(s.audioDurationFromCaptureToUpload);
  i.currentUploadPacketSize = StatsSignExtended(s.currentUploadPacketSize);
  // A negative difference shows as a very large unsigned number: -40 reads as
  // 18446744073709551576. Casting the field to int64_t gives the sign back.
  i.audioVideoPtsDiff = StatsSignExtended(s.audioVideoPtsDiff);
  i.beforeAdjustVideoPts = StatsSignExtended(s.beforeAdjustVideoPts);
  i.beforeAdjustAudioPts = StatsSignExtended(s.beforeAdjustAudioPts);
  i.afterAdjustVideoPts = StatsSignExtended(s.afterAdjustVideoPts);
  i.afterAdjustAudioPts = StatsSignExtended(s.afterAdjustAudioPts);
  i.maxSizeOfVideoPacketsInBuffer =
      StatsSignExtended(s.maxSizeOfVideoPacketsInBuffer);
  i.maxSizeOfAudioPacketsInBuffer =
      StatsSignExtended(s.maxSizeOfAudioPacketsInBuffer);
  i.latestUploadedVideoBitrate = s.latestUploadedVideoBitrate;
  i.latestUploadedAudioBitrate = s.latestUploadedAudioBitrate;
  i.lastUploadedSendSize = s.lastUploadedSendSize;
  i.lastUploadedSendTime = s.lastUploadedSendTime;
  i.rtt = s.rtt;
  i.videoLostRate = s.videoLostRate;
  i.audioLostRate = s.audioLostRate;
  i.videoReSendBitRate = s.videoReSendBitRate;
  i.audioReSendBitRate = s.audioReSendBitRate;
}

// The tests compare parts of this text literally, so the keys, their order and the constant
// entries belong to the format. The first key has no comma and the later ones bring their own, so
// a new entry needs a leading comma in its key.
std::string StatusReportText(const avcore::LivePushStatusInfo& s,
                             const TavoLivePushStatsInfo& i) {
  std::string out;
  out.reserve(1024 + s.statusText.size());
  AppendStatsNumber(&out, "lisp:", s.isPushing ? 1 : 0);
  AppendStatsNumber(&out, ",lpause:", s.isPaused ? 1 : 0);
  AppendStatsNumber(&out, ",lvsr:", i.videoUploadBitrate);
  AppendStatsNumber(&out, ",lvbr:", i.videoEncodedBitrate);
  AppendStatsNumber(&out, ",lvcfps:", i.videoCaptureFps);
  AppendStatsNumber(&out, ",lrps:", i.videoRenderFps);
  AppendStatsNumber(&out, ",lvfps:", i.videoEncodedFps);
  AppendStatsNumber(&out, ",lvps:", i.videoUploadFps);
  AppendStatsNumber(&out, ",lvw:", i.videoWidth);
  AppendStatsUnsigned(&out, ",lvh:", i.videoHeight);
  AppendStatsNumber(&out, ",lasr:", i.audioUploadBitrate);
  // Taken from the record and not the object, so the text keeps the full figure: 64900 here
  // against 64 in the object.
  AppendStatsNumber(&out, ",labr:", s.audioEncodedBitrate);  // bit/s
  AppendStatsNumber(&out, ",laspr:", i.audioEncodedFps);
  AppendStatsNumber(&out, ",lach:", i.channel);
  // The object has no field for the profile, so the rule for an unset value is applied here.
  AppendStatsNumber(&out, ",laprf:", s.audioProfile <= 0 ? 2 : s.audioProfile);
  AppendStatsNumber(&out, ",ldvf:", s.totalDurationOfDropingVideoFrames);
  AppendStatsNumber(&out, ",ldaf:", s.totalDurationOfDropingAudioFrames);
  AppendStatsUnsigned(&out, ",luvf:", i.totalFramesOfUploadedVideo);
  AppendStatsNumber(&out, ",luaf:", s.totalFramesOfUploadedAudio);
  AppendStatsNumber(&out, ",llvf:", s.videoFrameCounter);
  AppendStatsNumber(&out, ",llaf:", s.audioFrameCounter);
  AppendStatsNumber(&out, ",ltgop:", i.totalTimesOfDropingVideoFrames);
  AppendStatsNumber(&out, ",lcrtr:", i.totalTimesOfReconnect);
  AppendStatsNumber(&out, ",ldisc:", i.totalTimesOfDisconnect);
  AppendStatsNumber(&out, ",lvfq:", i.videoPacketsInUploadBuffer);
  AppendStatsNumber(&out, ",lafq:", i.audioPacketsInUploadBuffer);
  AppendStatsUnsigned(&out, ",lmxvp:", i.maxSizeOfVideoPacketsInBuffer);
  AppendStatsUnsigned(&out, ",lmxap:", i.maxSizeOfAudioPacketsInBuffer);
  AppendStatsUnsigned(&out, ",lvcud:", i.videoDurationFromCaptureToUpload);
  AppendStatsUnsigned(&out, ",lacud:", i.audioDurationFromCaptureToUpload);
  AppendStatsUnsigned(&out, ",lvupts:", i.currentlyUploadedVideoFramePts);
  AppendStatsUnsigned(&out, ",laupts:", i.currentlyUploadedAudioFramePts);
  AppendStatsNumber(&out, ",laps:", i.audioUploadFps);
  AppendStatsUnsigned(&out, ",lttus:", i.totalTimeOfUploading);
  AppendStatsUnsigned(&out, ",ltsus:", i.totalSizeOfUploadedPackets);
  AppendStatsUnsigned(&out, ",lvaint:", i.audioVideoPtsDiff);
  AppendStatsUnsigned(&out, ",lkpts:", i.previousVideoKeyframePts);
  AppendStatsNumber(&out, ",lvgs:", i.videoGop);
  AppendStatsNumber(&out, ",lvqp:", s.videoQp);
  out += ",lvpt:0";
  AppendStatsUnsigned(&out, ",lvet:", i.totalTimeOfEncodedVideo);
  // Software is tested first, so mode 1 gives h264_soft even when hardwareHevc is set. Other
  // modes, 2 as well as 0, count as hardware, and hardwareHevc picks the codec name.
  if (i.videoEncoderMode == 1)
    out += ",lvect:h264_soft";
  else if (s.hardwareHevc)
    out += ",lvect:h265_hard";
  else
    out += ",lvect:h264_hard";
  AppendStatsNumber(&out, ",lvebn:", s.bFrames ? 1 : 0);
  out += ",laect:0";
  out += i.audioEncoderMode == 1 ? ",lbfn:aac_soft" : ",lbfn:aac_hard";
  AppendStatsNumber(&out, ",lrtt:", i.rtt);
  AppendStatsNumber(&out, ",lvls:", i.videoLostRate);
  AppendStatsNumber(&out, ",lals:", i.audioLostRate);
  AppendStatsNumber(&out, ",lvrsr:", i.videoReSendBitRate);
  AppendStatsNumber(&out, ",larsr:", i.audioReSendBitRate);
  AppendStatsNumber(&out, ",lacv:", i.audioCaptureVolume);
  AppendStatsNumber(&out, ",lamv:", s.musicVolume);
  AppendStatsNumber(&out, ",lcapdelay:", s.captureDelay);
  AppendStatsNumber(&out, ",lencdelay:", s.encodeDelay);
  AppendStatsNumber(&out, ",lsenddelay:", s.sendDelay);
  AppendStatsNumber(&out, ",ltotaldelay:", s.totalDelay);
  // Each of the three lists is left out with its key when empty, so a reader cannot count on fixed
  // positions near the end of the text.
  if (!s.videoFrameSizes.empty())
    out += ",lvsfs:" + s.videoFrameSizes;
  if (!s.audioFrameQueue.empty())
    out += ",lafqs:" + s.audioFrameQueue;
  if (!s.videoFrameQueue.empty())
    out += ",lvfqs:" + s.videoFrameQueue;
  // Goes in as it is, without a key or a comma, so it must bring its own leading comma, as in
  // ",mrd:3".
  out += s.statusText;
  return out;
}

}  // namespace tavo_stats
