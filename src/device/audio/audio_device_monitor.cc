/*
 * Turns the device module's error and event callbacks into messages for a listener, and tries to
 * recover audio by itself. No-data errors lead to a limited number of resets, posted to thread_
 * and carried out in OnMessage; other errors, or too many, become error events.
 * onAudioDeviceEventReported fills in an event, ReportMessage maps it, and ReportErrorMessage may
 * follow with a second message on failure. The end of an interruption restarts a direction whose
 * init is not marked good. lock_ guards adm_, the reset counts and the flags, and is not
 * recursive.
 */
#include "device/audio/audio_device_monitor.h"

#include "base/rtc_base/property_database.h"
#include "base/rtc_base/thread.h"
#include "device/audio/audio_device.h"
#include "device/audio/audio_device_log.h"

namespace webrtc {

namespace {

rtc::PropertyDatabase* Db() {
  return rtc::PropertyDatabase::Instance();
}

}  // namespace

AudioDeviceMonitor::AudioDeviceMonitor(rtc::Thread* thread) : thread_(thread) {}

// The order matters. The listener is dropped first so nothing more is reported, the module is
// disconnected next so no new errors come in, and last the queued messages are removed, since they
// would otherwise be delivered to a destroyed object.
AudioDeviceMonitor::~AudioDeviceMonitor() {
  listener_ = nullptr;
  closeMonitor();
  if (thread_)
    thread_->Clear(this);
}

// Keeps a plain pointer and takes no reference, so closeMonitor has to run while the module is
// still alive. A second call does nothing until then, even with another module.
void AudioDeviceMonitor::startMonitor(AudioDeviceModule* adm) {
  ADM_A_LOG(LS_INFO, "startMonitor")
      << "startMonitor, adm: " << static_cast<const void*>(adm);
  std::lock_guard<std::mutex> lock(lock_);
  if (adm_ != nullptr)
    return;
  adm_ = adm;
  ADM_A_LOG(LS_INFO, "startMonitor") << "ConnectAudioDeviceAnomalySlot, adm: "
                                     << static_cast<const void*>(adm);
  adm_->ConnectAudioDeviceAnomalySlot(this);
}

void AudioDeviceMonitor::closeMonitor() {
  std::lock_guard<std::mutex> lock(lock_);
  ADM_A_LOG(LS_INFO, "closeMonitor")
      << "closeMonitor, adm: " << static_cast<const void*>(adm_);
  if (adm_ == nullptr)
    return;
  ADM_A_LOG(LS_INFO, "closeMonitor")
      << "DisconnectAudioDeviceAnomalySlot, begin: "
      << static_cast<const void*>(adm_);
  adm_->DisconnectAudioDeviceAnomalySlot(this);
  adm_ = nullptr;
  ADM_A_LOG(LS_INFO, "closeMonitor")
      << "DisconnectAudioDeviceAnomalySlot, end: "
      << static_cast<const void*>(adm_);
}

void AudioDeviceMonitor::onRecordErrorReported(int code) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    ADM_A_LOG(LS_INFO, "onRecordErrorReported")
        << "onRecordErrorReported... error: " << code
        << ", EnableResetAudioDevice_: " << (EnableResetAudioDevice_ ? 1 : 0)
        << ", AudioDeviceErrorMaxResetCount_: "
        << AudioDeviceErrorMaxResetCount_
        << ", reset count: " << record_reset_count_;
  }
  // Called after the block above has released lock_, because the callee takes it again.
  ProcessRecordError_iOS(code);
}

void AudioDeviceMonitor::onPlayoutErrorReported(int code) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    ADM_A_LOG(LS_INFO, "onPlayoutErrorReported")
        << "onPlayoutErrorReported... error: " << code
        << ", EnableResetAudioDevice_: " << (EnableResetAudioDevice_ ? 1 : 0)
        << ", AudioDeviceErrorMaxResetCount_: "
        << AudioDeviceErrorMaxResetCount_
        << ", reset count: " << playout_reset_count_;
  }
  ProcessPlayoutError_iOS(code);
}

// Decides between a reset, an error event and silence. With resets enabled, kRecordNoData asks for
// a reset, but is ignored during an interruption in the background. Other codes, and no-data
// reports beyond the limit, are stored and reported as kPeriodRecordError.
void AudioDeviceMonitor::ProcessRecordError_iOS(int code) {
  std::unique_lock<std::mutex> lock(lock_);
  if (adm_ == nullptr)
    return;
  const bool interrupted = Db()->GetBool(true, "mic.bInterrupt", false);
  const bool background = Db()->GetBool(true, "app.bBackground", false);
  if (code == kRecordNoData && EnableResetAudioDevice_) {
    if (interrupted && background)
      return;
    bool allowed = false;
    if (interrupted) {
      allowed = true;
    } else if (record_reset_count_ <
               static_cast<uint32_t>(AudioDeviceErrorMaxResetCount_)) {
      allowed = true;
      // Resets during an interruption are not counted. Otherwise, with a limit of 3, the first
      // three reports raise the count to 3; the fourth finds 3 < 3 false and falls through to the
      // error event.
      ++record_reset_count_;
    }
    interrupted_ = interrupted;
    // A microphone whose stored error is a background start is left alone: no reset is posted and
    // no event is sent.
    if (Db()->GetInt(true, "mic.iErrorCode", 0) == kAdmErrBackgroundStart) {
      ADM_A_LOG(LS_INFO, "ProcessRecordError_iOS")
          << "No Need Reset Record, BackgroundStart";
      return;
    }
    if (allowed) {
      // Do not hold lock_ while posting; OnMessage takes it on thread_. With no thread the report
      // ends here, without a reset or an event.
      lock.unlock();
      if (thread_)
        thread_->Post(RTC_FROM_HERE, this, kResetRecording);
      return;
    }
  }
  last_record_error_ = code;
  // lock_ is still held here, so this period must not lead to a ReportMessage case that locks, and
  // a listener called from here must not call a locking method of this monitor. last_record_error_
  // is already set because ReportErrorMessage reads it back.
  if (!interrupted_)
    onAudioDeviceEventReported(kPeriodRecordError, -1, 0);
}

// Same rules as ProcessRecordError_iOS, with a separate count, the speaker's error code and
// kPeriodPlayoutError.
void AudioDeviceMonitor::ProcessPlayoutError_iOS(int code) {
  std::unique_lock<std::mutex> lock(lock_);
  if (adm_ == nullptr)
    return;
  const bool interrupted = Db()->GetBool(true, "mic.bInterrupt", false);
  const bool background = Db()->GetBool(true, "app.bBackground", false);
  if (code == kPlayoutNoData && EnableResetAudioDevice_) {
    if (interrupted && background)
      return;
    bool allowed = false;
    if (interrupted) {
      allowed = true;
    } else if (playout_reset_count_ <
               static_cast<uint32_t>(AudioDeviceErrorMaxResetCount_)) {
      allowed = true;
      ++playout_reset_count_;
    }
    interrupted_ = interrupted;
    if (Db()->GetInt(true, "speaker.iErrorCode", 0) == kAdmErrBackgroundStart) {
      ADM_A_LOG(LS_INFO, "ProcessPlayoutError_iOS")
          << "No Need Reset Playout, BackgroundStart";
      return;
    }
    if (allowed) {
      lock.unlock();
      if (thread_)
        thread_->Post(RTC_FROM_HERE, this, kResetPlayout);
      return;
    }
  }
  last_playout_error_ = code;
  if (!interrupted_)
    onAudioDeviceEventReported(kPeriodPlayoutError, -1, 0);
}

// Runs the resets posted above. closeMonitor may have cleared adm_ since the message was queued,
// so the pointer is read again under lock_ and the message is dropped if it is null.
void AudioDeviceMonitor::OnMessage(rtc::Message* msg) {
  if (msg == nullptr || thread_ == nullptr)
    return;
  AudioDeviceModule* adm;
  {
    std::lock_guard<std::mutex> lock(lock_);
    adm = adm_;
  }
  if (adm == nullptr)
    return;
  AudioDeviceListenerInterface* listener = listener_;
  switch (msg->message_id) {
    case kResetRecording:
      ADM_A_LOG(LS_INFO, "OnMessage") << "OnMessage, ResetRecording begin...";
      thread_->Invoke<int32_t>(RTC_FROM_HERE,
                               [adm] { return adm->ResetRecording(); });
      // Sent whether or not the reset worked, as its result is not looked at here.
      if (listener)
        listener->OnAudioDeviceResetEvent();
      ADM_A_LOG(LS_INFO, "OnMessage") << "OnMessage, ResetRecording end...";
      break;
    case kResetPlayout:
      ADM_A_LOG(LS_INFO, "OnMessage") << "OnMessage, ResetPlayout begin...";
      thread_->Invoke<int32_t>(RTC_FROM_HERE,
                               [adm] { return adm->ResetPlayout(); });
      if (listener)
        listener->OnAudioDeviceResetEvent();
      ADM_A_LOG(LS_INFO, "OnMessage") << "OnMessage, ResetPlayout end...";
      break;
    default:
      ADM_A_LOG(LS_INFO, "OnMessage") << "OnMessage, code:" << msg->message_id;
      break;
  }
}

// Entry point for module events and for the error paths above. Without a listener it returns at
// once, so ReportMessage does not update its flags then either.
void AudioDeviceMonitor::onAudioDeviceEventReported(int period,
                                                    int result,
                                                    int64_t time_cost) {
  AudioDeviceListenerInterface* listener = listener_;
  if (listener == nullptr)
    return;
  int32_t error_code = 0;
  if (result < 0 &&
      (period == kPeriodInitPlayout || period == kPeriodStartPlayout)) {
    error_code = Db()->GetInt(true, "speaker.iErrorCode", 0);
    // An occupied device or a background start is treated as an interruption, and the listener
    // hears of it before the event itself.
    if (error_code == kAdmErrDeviceOccupied ||
        error_code == kAdmErrBackgroundStart)
      listener->OnAudioDeviceInterruptedEvent(true);
  } else if (result < 0 && (period == kPeriodInitRecording ||
                            period == kPeriodStartRecording)) {
    error_code = Db()->GetInt(true, "mic.iErrorCode", 0);
    if (error_code == kAdmErrDeviceOccupied ||
        error_code == kAdmErrBackgroundStart)
      listener->OnAudioDeviceInterruptedEvent(true);
  }
  AudioDeviceEventMessage message;
  message.type = 1;
  message.device = 1;
  message.layer = Db()->GetInt(true, "adm.iLayer", 0);
  message.mic_port_type = Db()->GetInt(true, "mic.iPortType", 0);
  message.speaker_port_type = Db()->GetInt(true, "speaker.iPortType", 0);
  message.mic_port_name = Db()->GetString(true, "mic.sPortName", "");
  message.speaker_port_name = Db()->GetString(true, "speaker.sPortName", "");
  // Copied before the result, cost and error code are filled in, so the failure message starts
  // without them.
  AudioDeviceEventMessage failure = message;
  message.result = result;
  message.time_cost = time_cost;
  message.error_code = error_code;
  ReportMessage(period, message);
  // A failed init sends two messages: kPeriodInitRecording with -3 gives type 1, device 1, result
  // -3, and then type 6 with result 2.
  if (result < 0) {
    failure.type = 6;
    ReportErrorMessage(period, failure);
  }
}

// Maps a period to a type and a device number, 1 for recording and 2 for playout;
// kPeriodStopPlayout becomes type 3, device 2. Some periods also update state or restart audio.
void AudioDeviceMonitor::ReportMessage(int period,
                                       AudioDeviceEventMessage& message) {
  AudioDeviceListenerInterface* listener = listener_;
  if (listener == nullptr)
    return;
  auto send = [&](int type, int device) {
    message.type = type;
    message.device = device;
    listener->OnCollectAudioDeviceEvent(message);
  };
  switch (period) {
    case kPeriodModuleInit:
      message.type = 7;
      listener->OnCollectAudioDeviceEvent(message);
      break;
    case kPeriodInitRecording: {
      {
        std::lock_guard<std::mutex> lock(lock_);
        // Read when an interruption ends: false there means recording is restarted.
        record_start_ok_ = message.result == 0;
      }
      send(1, 1);
      break;
    }
    case kPeriodStartRecording: {
      AudioDeviceModule* adm;
      {
        std::lock_guard<std::mutex> lock(lock_);
        adm = adm_;
      }
      uint32_t rate = 0;
      if (adm && adm->RecordingSampleRate(&rate) == 0)
        message.recording_sample_rate = rate;
      send(2, 1);
      break;
    }
    case kPeriodStopRecording:
      send(3, 1);
      break;
    case kPeriodResetRecording:
      send(4, 1);
      break;
    case kPeriodFirstRecordFrame:
      send(8, 1);
      break;
    case 7:
      send(9, 1);
      break;
    case kPeriodInitPlayout: {
      {
        std::lock_guard<std::mutex> lock(lock_);
        playout_start_ok_ = message.result == 0;
      }
      send(1, 2);
      break;
    }
    case kPeriodStartPlayout: {
      AudioDeviceModule* adm;
      {
        std::lock_guard<std::mutex> lock(lock_);
        adm = adm_;
      }
      uint32_t rate = 0;
      if (adm && adm->PlayoutSampleRate(&rate) == 0)
        message.playout_sample_rate = rate;
      send(2, 2);
      break;
    }
    case kPeriodStopPlayout:
      send(3, 2);
      break;
    case kPeriodResetPlayout:
      send(4, 2);
      break;
    case kPeriodFirstPlayoutFrame:
      send(8, 2);
      break;
    case 14:
      send(9, 2);
      break;
    case kPeriodRecordDeviceChanged:
      send(5, 1);
      break;
    case kPeriodPlayoutRouteChanged:
      send(5, 2);
      break;
    case kPeriodInterruptionBegan: {
      {
        std::lock_guard<std::mutex> lock(lock_);
        // An interruption gives both directions a fresh allowance of resets.
        record_reset_count_ = 0;
        playout_reset_count_ = 0;
        interrupted_ = true;
      }
      listener->OnAudioDeviceInterruptedEvent(true);
      break;
    }
    case kPeriodInterruptionEnded: {
      AudioDeviceModule* adm;
      bool record_ok, playout_ok;
      {
        // Take a snapshot here, as the restarts below must run unlocked: they take lock_
        // themselves and make the module report events back to this object.
        std::lock_guard<std::mutex> lock(lock_);
        interrupted_ = false;
        adm = adm_;
        record_ok = record_start_ok_;
        playout_ok = playout_start_ok_;
      }
      if (adm == nullptr)
        break;
      if (!record_ok) {
        ADM_A_LOG(LS_INFO, "ReportMessage")
            << "should restart rec after interruption end";
        RestartRecording(adm);
        listener->OnAudioDeviceInterruptedEvent(false);
      }
      if (!playout_ok) {
        ADM_A_LOG(LS_INFO, "ReportMessage")
            << "should restart play after interruption end";
        RestartPlayout(adm);
      }
      break;
    }
    default:
      // 1, 8, 17, 18 and anything above 20 are not sent.
      break;
  }
}

// Stops, inits and starts again in that order. If the init fails, the start is skipped and the
// flag is not set, so the next interruption end can try again.
void AudioDeviceMonitor::RestartRecording(AudioDeviceModule* adm) {
  auto restart = [this, adm] {
    adm->StopRecording();
    if (adm->InitRecording() == 0) {
      {
        std::lock_guard<std::mutex> lock(lock_);
        record_start_ok_ = true;
      }
      adm->StartRecording();
    }
  };
  // Invoke waits until the restart has finished on thread_, so the caller must not hold lock_.
  if (thread_)
    thread_->Invoke<void>(RTC_FROM_HERE, restart);
  else
    restart();
}

void AudioDeviceMonitor::RestartPlayout(AudioDeviceModule* adm) {
  auto restart = [this, adm] {
    adm->StopPlayout();
    if (adm->InitPlayout() == 0) {
      {
        std::lock_guard<std::mutex> lock(lock_);
        playout_start_ok_ = true;
      }
      adm->StartPlayout();
    }
  };
  if (thread_)
    thread_->Invoke<void>(RTC_FROM_HERE, restart);
  else
    restart();
}

// Overwrites result with a fixed category, for example 2 for a failed record init or start and 5
// for the playout pair. The caller's negative value does not appear in this message.
void AudioDeviceMonitor::ReportErrorMessage(int period,
                                            AudioDeviceEventMessage& message) {
  AudioDeviceListenerInterface* listener = listener_;
  if (listener == nullptr)
    return;
  switch (period) {
    case kPeriodNoRecordingDevice:
      message.result = 1;
      break;
    case kPeriodInitRecording:
    case kPeriodStartRecording:
      message.result = 2;
      message.error_code = Db()->GetInt(true, "mic.iErrorCode", 0);
      break;
    case kPeriodStopRecording:
    case kPeriodResetRecording:
    case kPeriodStopPlayout:
    case kPeriodResetPlayout:
      // A failed stop or reset gets no second message; its negative result already went out
      // through ReportMessage.
      return;
    case kPeriodNoPlayoutDevice:
      message.result = 4;
      break;
    case kPeriodInitPlayout:
    case kPeriodStartPlayout:
      message.result = 5;
      message.error_code = Db()->GetInt(true, "speaker.iErrorCode", 0);
      break;
    case kPeriodRecordError:
      // Only reached from the error path, which holds the lock.
      message.result = 3;
      message.error_code = last_record_error_;
      break;
    case kPeriodPlayoutError:
      message.result = 6;
      message.error_code = last_playout_error_;
      break;
    // Other failing periods are still sent, with both fields set to 0.
    default:
      message.result = 0;
      message.error_code = 0;
      break;
  }
  listener->OnCollectAudioDeviceEvent(message);
}

}  // namespace webrtc
