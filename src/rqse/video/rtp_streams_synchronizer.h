// Lines up the playout of one video receive stream with its audio partner.
// Runs as a module on the call's module process thread; idle until the call
// pairs the video stream with an audio stream (ConfigureSync).
//
//   RtpStreamsSynchronizer sync(&video_stream);
//   process_thread->RegisterModule(&sync, RTC_FROM_HERE);
//   sync.ConfigureSync(&audio_stream);   // nullptr when the audio goes
#ifndef RQSE_VIDEO_RTP_STREAMS_SYNCHRONIZER_H_
#define RQSE_VIDEO_RTP_STREAMS_SYNCHRONIZER_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/rtc_base/critical_section.h"
#include "rqse/utility/process_thread.h"
#include "rqse/video/stream_synchronization.h"
#include "rqse/video/syncable.h"

namespace webrtc_qos {

class RtpStreamsSynchronizer : public Module {
 public:
  // The last values Process computed, for the receive statistics.
  struct LastSyncValues {
    int target_audio_delay_ms = 0;
    int sync_offset_ms = 0;
    int audio_current_delay_ms = 0;
    int relative_delay_ms = 0;
  };

  // `syncable_video` is the owning video receive stream.
  explicit RtpStreamsSynchronizer(Syncable* syncable_video);
  ~RtpStreamsSynchronizer() override;

  void ConfigureSync(Syncable* syncable_audio);

  int64_t TimeUntilNextProcess() override;
  void Process() override;

  // The playout offset of audio against the video frame with
  // `timestamp`, rendered at `render_time_ms`. False without an audio
  // partner (outputs untouched) or without usable sender reports (only
  // `*last` written).
  bool GetStreamSyncOffsetInMs(uint32_t timestamp,
                               int64_t render_time_ms,
                               int64_t* stream_offset_ms,
                               double* estimated_freq_khz,
                               LastSyncValues* last);

  // For tests: the running average of the current sync object, or 0.
  int AverageDifferenceForTesting();

 private:
  static bool UpdateMeasurements(StreamSynchronization::Measurements* stream,
                                 const Syncable::Info& info);

  Syncable* const syncable_video_;
  rtc::CriticalSection crit_;
  LastSyncValues last_;
  Syncable* syncable_audio_ = nullptr;
  std::unique_ptr<StreamSynchronization> sync_;
  StreamSynchronization::Measurements audio_measurement_;
  StreamSynchronization::Measurements video_measurement_;
  std::atomic<int64_t> last_sync_time_ns_;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_RTP_STREAMS_SYNCHRONIZER_H_
