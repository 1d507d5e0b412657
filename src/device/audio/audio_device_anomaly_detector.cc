/*
 * Turns periodic buffer statistics into anomaly signals, one direction independent of the other. A
 * report first applies any clear left by a start or stop, then restarts the baseline if the format
 * changed, and only then judges the period. Bad periods add 5 to a counter and a good one resets
 * it; a counter that reaches its limit clears the direction and emits one code. The on/off flags
 * and clear requests are shared between threads under a lock per direction, while the counters
 * belong to the thread that delivers the reports.
 */
#include "device/audio/audio_device_anomaly_detector.h"

#include <cmath>

#include "base/rtc_base/logging.h"

namespace webrtc {

// Leaves the stream expression open so that callers append their text with <<. It prints `this` to
// tell detectors apart, so it works only inside member functions.
#define DETECTOR_LOG(sev, func) \
  RTC_LOG(sev) << "<A><"        \
               << "DM"          \
               << "> [" << this << "] [Func:" << func << "] "

void AudioDeviceAnomalyDetector::Connect(AudioDeviceAnomalySlot* slot) {
  SignalRecordAnomaly.connect(slot,
                              &AudioDeviceAnomalySlot::onRecordErrorReported);
  SignalPlayoutAnomaly.connect(slot,
                               &AudioDeviceAnomalySlot::onPlayoutErrorReported);
  SignalDeviceEvent.connect(
      slot, &AudioDeviceAnomalySlot::onAudioDeviceEventReported);
}

void AudioDeviceAnomalyDetector::Disconnect(AudioDeviceAnomalySlot* slot) {
  SignalRecordAnomaly.disconnect(slot);
  SignalPlayoutAnomaly.disconnect(slot);
  SignalDeviceEvent.disconnect(slot);
}

// Running counters are kept. With rec_silence_ at 5, raising the limit to 20 means three more
// silent reports before the signal.
void AudioDeviceAnomalyDetector::Configure(
    const AudioDeviceAnomalyThreshold& threshold) {
  threshold_ = threshold;
}

// Dropping rec_valid_ makes the next report a mere baseline, unless the clear happens inside
// OnStates before its end, where the flag is set again.
void AudioDeviceAnomalyDetector::ClearRecord() {
  rec_valid_ = false;
  rec_no_data_ = rec_silence_ = rec_low_level_ = rec_rate_ = 0;
}

void AudioDeviceAnomalyDetector::ClearPlayout() {
  play_valid_ = false;
  play_no_data_ = play_rate_ = 0;
}

void AudioDeviceAnomalyDetector::SetRecordingState(bool on) {
  rtc::CritScope lock(&rec_lock_);
  // Only a real change requests a clear, so repeating the current state keeps the counters. A stop
  // and start between two reports still clears, because the request stays set until OnStates takes
  // it.
  if (on != recording_)
    rec_clear_pending_ = true;
  recording_ = on;
}

void AudioDeviceAnomalyDetector::SetPlayoutState(bool on) {
  rtc::CritScope lock(&play_lock_);
  if (on != playing_)
    play_clear_pending_ = true;
  playing_ = on;
}

void AudioDeviceAnomalyDetector::OnStates(const BufferStats& current,
                                          const BufferStats& last,
                                          uint32_t rec_sample_rate,
                                          uint32_t play_sample_rate,
                                          size_t rec_channels,
                                          float rec_rate,
                                          float play_rate,
                                          size_t play_channels) {
  bool recording, playing;
  {
    // Takes a snapshot and holds the lock briefly, so that the evaluation below does not block a
    // start or stop.
    rtc::CritScope lock(&rec_lock_);
    recording = recording_;
    if (rec_clear_pending_)
      ClearRecord();
    rec_clear_pending_ = false;
  }
  {
    rtc::CritScope lock(&play_lock_);
    playing = playing_;
    if (play_clear_pending_)
      ClearPlayout();
    play_clear_pending_ = false;
  }
  // Comes after the pending clears, so a stop is honoured even when nothing runs any more.
  if (!recording && !playing)
    return;
  // The stored rate starts at 0, so the first report at a real rate also takes this path and logs
  // the format.
  if (rec_sample_rate != rec_sample_rate_ || rec_channels != rec_channels_) {
    rec_sample_rate_ = rec_sample_rate;
    rec_channels_ = rec_channels;
    DETECTOR_LOG(LS_INFO, "OnStates")
        << "new rec_sample_rate: " << rec_sample_rate
        << " , rec_channels: " << rec_channels;
    ClearRecord();
  }
  if (play_sample_rate != play_sample_rate_ ||
      play_channels != play_channels_) {
    play_sample_rate_ = play_sample_rate;
    play_channels_ = play_channels;
    DETECTOR_LOG(LS_INFO, "OnStates")
        << "new play_sample_rate: " << play_sample_rate
        << " , play_channels: " << play_channels;
    ClearPlayout();
  }
  // Tests the baseline flag, not `recording`: a stop has already cleared it above, so a stopped
  // direction is not judged.
  if (rec_valid_)
    UpdateTimeStatsOfRecord(current, last, rec_rate,
                            static_cast<float>(rec_sample_rate));
  if (play_valid_)
    UpdateTimeStatsOfPlayout(current, last, play_rate,
                             static_cast<float>(play_sample_rate));
  // The first report after a start or a format change only sets the
  // baseline.
  if (recording)
    rec_valid_ = true;
  // Set after the evaluation, which also re-arms a direction that has just signalled. With steady
  // silence and a limit of 10, report 1 is the baseline, 2 gives 5, 3 gives 10 and signals, 4
  // gives 5 and 5 signals again.
  if (playing)
    play_valid_ = true;
}

void AudioDeviceAnomalyDetector::UpdateTimeStatsOfRecord(
    const BufferStats& current,
    const BufferStats& last,
    float rate,
    float nominal) {
  // Returns without touching the counters, so a run resumes where it stood when detection is
  // enabled again.
  if (!record_detection_enabled_)
    return;
  // Protects the division by `nominal` below.
  if (nominal <= 0) {
    DETECTOR_LOG(LS_ERROR, "UpdateTimeStatsOfRecord")
        << "UpdateTimeStatsOfRecord , rec sample rate:" << rec_sample_rate_
        << ", rec channels:" << rec_channels_;
    return;
  }
  // The callback counts are running totals, so an unchanged total means that nothing arrived in
  // this period.
  if (current.rec_callbacks == 0 ||
      current.rec_callbacks == last.rec_callbacks) {
    rec_no_data_ += 5;
    // Level and rate mean nothing without data, so their runs end here.
    rec_silence_ = rec_low_level_ = rec_rate_ = 0;
  } else {
    rec_no_data_ = 0;
    if (current.max_rec_level == 0) {
      rec_silence_ += 5;
      rec_low_level_ = 0;
    } else if (current.max_rec_level < threshold_.low_level_bound) {
      rec_silence_ = 0;
      rec_low_level_ += 5;
    } else {
      // A normal period ends a run of silent or quiet ones: only bad
      // reports in a row may add up to an anomaly.
      rec_silence_ = 0;
      rec_low_level_ = 0;
    }
    // Relative error in either direction: 43000 against 48000 gives about 0.104 and is bad at a
    // tolerance of 0.1, 44000 gives about 0.083 and passes. Judged apart from the level, so both
    // runs can grow together.
    const float deviation = std::fabs(1.0f - rate / nominal);
    if (deviation > threshold_.rate_tolerance)
      rec_rate_ += 5;
    else
      rec_rate_ = 0;
  }
  CheckRecordAnomaly();
}

void AudioDeviceAnomalyDetector::CheckRecordAnomaly() {
  {
    // Checked again because a stop may have come since the snapshot in OnStates. The lock is
    // released before any signal, so slots do not run under it.
    rtc::CritScope lock(&rec_lock_);
    if (!recording_)
      return;
  }
  const auto& t = threshold_;
  // -1 stands for no anomaly, since 0 is already kRecordNoData.
  int code = -1;
  // Combined codes are tested before their single parts, which would otherwise hide them. Silence
  // at 10 with the rate at 5 still reports plain silence, and the clear then drops the rate run
  // too.
  if (rec_no_data_ >= t.record_no_data_limit)
    code = kRecordNoData;
  else if (rec_silence_ >= t.record_silence_limit &&
           rec_rate_ >= t.record_rate_limit)
    code = kRecordSilenceAndRateOff;
  else if (rec_silence_ >= t.record_silence_limit)
    code = kRecordSilence;
  else if (rec_low_level_ >= t.record_low_level_limit &&
           rec_rate_ >= t.record_rate_limit)
    code = kRecordLowLevelAndRateOff;
  else if (rec_low_level_ >= t.record_low_level_limit)
    code = kRecordLowLevel;
  else if (rec_rate_ >= t.record_rate_limit)
    code = kRecordRateOff;
  if (code >= 0)
    TriggerRecordSignal(code);
}

void AudioDeviceAnomalyDetector::TriggerRecordSignal(int code) {
  // Clears before emitting, so the next run starts from zero whatever the slots do.
  ClearRecord();
  DETECTOR_LOG(LS_WARNING, "TriggerRecordSignal")
      << "Audio Device Anomaly, REC :" << code;
  SignalRecordAnomaly.emit(code);
}

void AudioDeviceAnomalyDetector::UpdateTimeStatsOfPlayout(
    const BufferStats& current,
    const BufferStats& last,
    float rate,
    float nominal) {
  if (!playout_detection_enabled_)
    return;
  if (nominal <= 0) {
    DETECTOR_LOG(LS_ERROR, "UpdateTimeStatsOfPlayout")
        << "UpdateTimeStatsOfPlayout , play sample rate:" << play_sample_rate_
        << ", play channels:" << play_channels_;
    return;
  }
  // The three branches keep at most one playout counter above zero, so the order of the tests in
  // CheckPlayoutAnomaly does not affect the code.
  if (current.play_callbacks == 0 ||
      current.play_callbacks == last.play_callbacks) {
    play_no_data_ += 5;
    play_rate_ = 0;
  } else if (std::fabs(1.0f - rate / nominal) > threshold_.rate_tolerance) {
    play_no_data_ = 0;
    play_rate_ += 5;
  } else {
    play_no_data_ = play_rate_ = 0;
  }
  CheckPlayoutAnomaly();
}

// Playout is not judged by level, so silent output raises nothing.
void AudioDeviceAnomalyDetector::CheckPlayoutAnomaly() {
  {
    rtc::CritScope lock(&play_lock_);
    if (!playing_)
      return;
  }
  if (play_no_data_ >= threshold_.playout_no_data_limit)
    TriggerPlayoutSignal(kPlayoutNoData);
  else if (play_rate_ >= threshold_.playout_rate_limit)
    TriggerPlayoutSignal(kPlayoutRateOff);
}

void AudioDeviceAnomalyDetector::TriggerPlayoutSignal(int code) {
  ClearPlayout();
  DETECTOR_LOG(LS_WARNING, "TriggerPlayoutSignal")
      << "Audio Device Anomaly, PLAY:" << code;
  SignalPlayoutAnomaly.emit(code);
}

}  // namespace webrtc
