/*
 * Runs Core Audio style output units against an in-process model of the hardware, with no sound
 * device involved. Properties are kept on the unit as raw bytes; AudioOutputUnitStart turns them,
 * with the hardware's rate, buffer length, source and sink, into a fixed run state. Each cycle
 * then reads the source, calls the input callback, calls the render callback and writes the sink.
 * Cycles are driven by a thread per unit or, under the manual clock, by AudioHardware::RunCycles.
 * A unit must be initialized before it starts, and its I/O must have ended before it is deleted.
 */
#include "platform/audio/audio_unit.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/dispatch/thread.h"
#include "platform/foundation/user_dirs.h"

namespace platform {

struct AudioComponentRecord {
  AudioComponentDescription desc;
};

namespace {

// An AudioComponent handle is a pointer into this array, and AudioComponentFindNext computes
// positions from it, so the entries must stay contiguous.
const AudioComponentRecord kComponents[] = {
    {{kAudioUnitType_Output, kAudioUnitSubType_RemoteIO,
      kAudioUnitManufacturer_Apple, 0, 0}},
    {{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO,
      kAudioUnitManufacturer_Apple, 0, 0}},
};

// An armed failure: times counts the calls it still has to fail, and a property_id of 0 matches
// whatever property the call names.
struct Fault {
  AudioUnitCall call;
  OSStatus status;
  int times;
  uint32_t property_id;
};

// Process-wide state guarded by mu. Where a unit's lock is needed as well, this one is taken
// first, as AudioOutputUnitStart does; the reverse order could deadlock.
struct Hardware {
  std::mutex mu;
  double rate = 48000;
  double io_duration = 0.02;
  std::shared_ptr<AudioInputSource> source;
  std::shared_ptr<AudioOutputSink> sink;
  uint32_t default_agc = 1;
  std::vector<Fault> faults;
  bool manual = false;
  std::vector<AudioUnit> started;  // manual clock only
  std::vector<std::string> log;
  int live_units = 0;
};

// Allocated once and never freed, so an I/O thread still running at process exit cannot find the
// mutex destroyed.
Hardware& Hw() {
  static Hardware* hw = new Hardware();
  return *hw;
}

// Takes one injected failure for `call`, if any is armed.
OSStatus TakeFault(AudioUnitCall call, uint32_t property_id = 0) {
  Hardware& hw = Hw();
  std::lock_guard<std::mutex> lock(hw.mu);
  // The earliest injected match wins, so several failures armed for one call come out in the order
  // they were added.
  for (auto it = hw.faults.begin(); it != hw.faults.end(); ++it) {
    if (it->call != call)
      continue;
    // A fault armed for one property skips calls that name another, and also calls that pass the
    // default id of 0.
    if (it->property_id != 0 && it->property_id != property_id)
      continue;
    OSStatus status = it->status;
    // The status is copied first because erasing invalidates the iterator. With times at 3, three
    // calls fail and the third removes the entry.
    if (--it->times <= 0)
      hw.faults.erase(it);
    return status;
  }
  return noErr;
}

// Takes the hardware lock, which is not recursive, so it must not be called while that lock is
// held.
void Log(const std::string& line) {
  Hardware& hw = Hw();
  std::lock_guard<std::mutex> lock(hw.mu);
  hw.log.push_back(line);
}

}  // namespace

// The properties and the initialized, running and stop_requested flags are used under mu. The run
// fields are filled in before I/O begins, which lets RunCycle read them without a lock.
struct AudioUnitRecord {
  explicit AudioUnitRecord(uint32_t subtype) : subtype(subtype) {}

  const uint32_t subtype;
  std::mutex mu;
  // Keyed by property id, scope and element. Lookups need the exact key, so a value set in one
  // scope is not found in another.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::vector<uint8_t>>
      props;
  bool initialized = false;
  bool running = false;

  // The I/O thread and what it runs with; fixed from Start to Stop.
  std::thread thread;
  std::thread::id io_thread_id;
  std::condition_variable cv;
  bool stop_requested = false;
  AURenderCallbackStruct input_cb{};
  AURenderCallbackStruct render_cb{};
  bool input_enabled = false;
  bool output_enabled = true;
  uint32_t rec_channels = 1;
  uint32_t play_channels = 1;
  uint32_t frames = 0;
  double rate = 0;
  std::shared_ptr<AudioInputSource> source;
  std::shared_ptr<AudioOutputSink> sink;
  std::vector<int16_t> in_buf;
  std::vector<int16_t> out_buf;
  // True just while the input callback runs; AudioUnitRender refuses to hand out samples at other
  // times. Atomic because that call may come from another thread.
  std::atomic<bool> in_input_callback{false};
  // Runs on across a stop and restart, which is why each I/O thread records the value it began
  // with as its clock origin.
  double sample_time = 0;
  // The sample clock of the I/O thread: the host time (ns) at which the
  // sample numbered `clock_origin_sample` was captured. Unset under the
  // manual clock, which has no sample clock.
  std::optional<uint64_t> clock_origin_ns;
  double clock_origin_sample = 0;
  std::atomic<uint64_t> cycles{0};

  // Returns false and leaves v untouched when the property is absent or not exactly four bytes
  // long.
  bool GetU32(uint32_t id, uint32_t scope, uint32_t element, uint32_t* v) {
    auto it = props.find({id, scope, element});
    if (it == props.end() || it->second.size() != sizeof(uint32_t))
      return false;
    memcpy(v, it->second.data(), sizeof(uint32_t));
    return true;
  }
  // An unset format counts as mono. The copy relies on CheckFormat having admitted nothing but
  // whole descriptions into props.
  uint32_t FormatChannels(uint32_t scope, uint32_t element) {
    auto it = props.find({kAudioUnitProperty_StreamFormat, scope, element});
    if (it == props.end())
      return 1;
    AudioStreamBasicDescription f;
    memcpy(&f, it->second.data(), sizeof(f));
    return f.mChannelsPerFrame;
  }
  // A missing callback comes back as a zeroed struct, so callers test inputProc for null.
  AURenderCallbackStruct Callback(uint32_t id,
                                  uint32_t scope,
                                  uint32_t element) {
    AURenderCallbackStruct cb{};
    auto it = props.find({id, scope, element});
    if (it != props.end() && it->second.size() == sizeof(cb))
      memcpy(&cb, it->second.data(), sizeof(cb));
    return cb;
  }
};

namespace {

// Uses the same monotonic clock as the deadlines in IoThread, so host times and wake-ups can be
// compared and wall-clock changes do not matter.
uint64_t SteadyNowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Performs one I/O period. It is called with neither the unit's nor the hardware's lock held, so a
// callback may itself call into the unit, even to stop it.
void RunCycle(AudioUnit u) {
  const uint32_t frames = u->frames;
  const double first_sample = u->sample_time;
  u->sample_time += frames;
  const uint64_t now = SteadyNowNs();
  AudioTimeStamp ts{};
  // Carries the count at the end of the period: 960 in a new unit's first cycle of 960 frames. The
  // input stamp shares this sample time and differs in host time alone.
  ts.mSampleTime = u->sample_time;
  ts.mHostTime = now;
  ts.mRateScalar = 1.0;
  ts.mFlags = kAudioTimeStampSampleHostTimeValid;
  // The input callback's host time is when the cycle's first recorded
  // sample was captured, as a device reports it: on the sample clock when
  // the I/O thread keeps one (a late wake-up does not move it), else one
  // period before now (the cycle hands over the period that just ended).
  AudioTimeStamp input_ts = ts;
  const uint64_t period_ns =
      static_cast<uint64_t>(std::llround(frames * 1e9 / u->rate));
  if (u->clock_origin_ns) {
    // With 960 frames at 48000 Hz, the third cycle after the origin starts at sample 1920, so its
    // host time is the thread's start plus 40 ms, however late the thread woke.
    input_ts.mHostTime =
        *u->clock_origin_ns +
        static_cast<uint64_t>(std::llround(
            (first_sample - u->clock_origin_sample) * 1e9 / u->rate));
  } else {
    // The comparison keeps the unsigned subtraction from wrapping when the clock reads less than
    // one period.
    input_ts.mHostTime = now > period_ns ? now - period_ns : 0;
  }
  if (u->input_enabled) {
    // Read even when no input callback is set, so the source advances with every cycle while input
    // is enabled.
    u->source->Read(u->in_buf.data(), frames, u->rec_channels);
    if (u->input_cb.inputProc) {
      AudioUnitRenderActionFlags flags = 0;
      // The callback gets a null buffer list and fetches the samples through AudioUnitRender,
      // which this flag opens for the length of the call.
      u->in_input_callback = true;
      u->input_cb.inputProc(u->input_cb.inputProcRefCon, &flags, &input_ts, 1,
                            frames, nullptr);
      u->in_input_callback = false;
    }
  }
  if (u->output_enabled) {
    // Clearing first means that a unit without a render callback, or a callback that fills just
    // part of the buffer, plays silence and not the previous period.
    std::fill(u->out_buf.begin(), u->out_buf.end(), 0);
    if (u->render_cb.inputProc) {
      AudioBufferList list;
      list.mNumberBuffers = 1;
      list.mBuffers[0].mNumberChannels = u->play_channels;
      list.mBuffers[0].mDataByteSize =
          static_cast<uint32_t>(u->out_buf.size() * sizeof(int16_t));
      list.mBuffers[0].mData = u->out_buf.data();
      AudioUnitRenderActionFlags flags = 0;
      OSStatus status = u->render_cb.inputProc(u->render_cb.inputProcRefCon,
                                               &flags, &ts, 0, frames, &list);
      // An error or the silence flag discards whatever the callback wrote. The sink still receives
      // a full period, so a recording keeps its length.
      if (status != noErr || (flags & kAudioUnitRenderAction_OutputIsSilence))
        std::fill(u->out_buf.begin(), u->out_buf.end(), 0);
    }
    u->sink->Write(u->out_buf.data(), frames, u->play_channels);
  }
  // Counted after the callbacks and the sink write, so a reader that sees a count of n knows n
  // whole cycles have finished.
  u->cycles.fetch_add(1);
}

void IoThread(AudioUnit u) {
  SetCurrentThreadName("AUIOThread");
  // Real-time priority when the system grants it; running without it is fine.
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);

  // 960 frames at 48000 Hz make 20 ms. Other sizes lose a fraction of a nanosecond here, which is
  // why RunCycle derives host times from the sample count instead.
  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(u->frames) / u->rate));
  const auto start = std::chrono::steady_clock::now();
  u->clock_origin_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          start.time_since_epoch())
          .count());
  u->clock_origin_sample = u->sample_time;
  // Counting starts at 1 because a period has to pass before there is anything to hand over: the
  // first cycle runs one period after the start.
  for (int64_t n = 1;; ++n) {
    // Absolute deadlines: a late wake-up shortens the next wait instead of
    // drifting.
    const auto deadline = start + period * n;
    {
      std::unique_lock<std::mutex> lock(u->mu);
      // The predicate is tested even when the deadline has already passed, so a thread that is
      // running behind still notices a stop. The lock is released before the cycle, which lets
      // callbacks take it.
      if (u->cv.wait_until(lock, deadline, [u] { return u->stop_requested; }))
        return;
    }
    RunCycle(u);
  }
}

OSStatus CheckFormat(const void* data, uint32_t size) {
  if (size != sizeof(AudioStreamBasicDescription))
    return kAudio_ParamError;
  AudioStreamBasicDescription f;
  memcpy(&f, data, sizeof(f));
  const uint32_t needed =
      kLinearPCMFormatFlagIsSignedInteger | kLinearPCMFormatFlagIsPacked;
  // Accepts packed signed 16-bit PCM in mono or stereo, with sizes that agree: stereo needs 4
  // bytes per frame and per packet. Writing the rate test as a negation also turns away NaN.
  if (f.mFormatID != kAudioFormatLinearPCM ||
      (f.mFormatFlags & needed) != needed || f.mBitsPerChannel != 16 ||
      f.mChannelsPerFrame < 1 || f.mChannelsPerFrame > 2 ||
      f.mFramesPerPacket != 1 || f.mBytesPerFrame != 2 * f.mChannelsPerFrame ||
      f.mBytesPerPacket != f.mBytesPerFrame || !(f.mSampleRate > 0))
    return kAudioUnitErr_FormatNotSupported;
  return noErr;
}

// Ends the I/O thread (or takes the unit off the manual list). Called with
// the unit's lock not held.
void StopIo(AudioUnit u) {
  // The handle is moved out under the lock but joined outside it, because the I/O thread needs
  // that same lock to see stop_requested and leave. Once the join returns, no further callback can
  // run.
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(u->mu);
    // Makes a repeated stop harmless and lets dispose and uninitialize call this whatever state
    // the unit is in.
    if (!u->running)
      return;
    u->running = false;
    u->stop_requested = true;
    // A callback that stops its own unit lands here on the I/O thread. The handle then stays in
    // the record for JoinStoppedIo to collect.
    if (u->thread.joinable() &&
        std::this_thread::get_id() != u->thread.get_id())
      thread = std::move(u->thread);
  }
  u->cv.notify_all();
  if (thread.joinable())
    thread.join();
  Hardware& hw = Hw();
  std::lock_guard<std::mutex> lock(hw.mu);
  hw.started.erase(std::remove(hw.started.begin(), hw.started.end(), u),
                   hw.started.end());
}

// An I/O thread that stopped its own unit cannot join itself: it ends by
// itself once its cycle returns, and the next start or dispose joins it.
// False on that thread, where the unit can neither start nor go.
bool JoinStoppedIo(AudioUnit u) {
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(u->mu);
    // Nothing to collect: the unit is still running, never had a thread, or has had it joined
    // already.
    if (u->running || !u->thread.joinable())
      return true;
    if (u->thread.get_id() == std::this_thread::get_id())
      return false;
    // Moved out for the same reason as in StopIo: the ending thread may still need the unit's lock
    // to see the stop request.
    ended = std::move(u->thread);
  }
  ended.join();
  return true;
}

}  // namespace

AudioComponent AudioComponentFindNext(AudioComponent component,
                                      const AudioComponentDescription* desc) {
  if (!desc)
    return nullptr;
  const size_t count = sizeof(kComponents) / sizeof(kComponents[0]);
  // Null starts the search at the first entry; a handle from an earlier call resumes just after
  // it, so repeated calls walk through the matches and end with null.
  size_t i = component ? static_cast<size_t>(component - kComponents) + 1 : 0;
  for (; i < count; ++i) {
    const AudioComponentDescription& d = kComponents[i].desc;
    // These three fields are compared exactly, while the flags in the description take no part.
    if (d.componentType == desc->componentType &&
        d.componentSubType == desc->componentSubType &&
        d.componentManufacturer == desc->componentManufacturer)
      return &kComponents[i];
  }
  return nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent component,
                                   AudioComponentInstance* out) {
  if (!out)
    return kAudio_ParamError;
  *out = nullptr;
  if (!component)
    return kAudio_ParamError;
  // Checked before anything is allocated, so an injected failure leaves the output null and the
  // live count unchanged.
  if (OSStatus s = TakeFault(AudioUnitCall::kInstanceNew))
    return s;
  auto* u = new AudioUnitRecord(component->desc.componentSubType);
  // The I/O unit's defaults: output element on, input element off.
  uint32_t one = 1, zero = 0;
  // Defaults are stored as ordinary properties, so AudioUnitGetProperty and AudioOutputUnitStart
  // find them in the same way as values set by the caller.
  u->props[{kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0}] =
      std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&one),
                           reinterpret_cast<uint8_t*>(&one) + 4);
  u->props[{kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1}] =
      std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&zero),
                           reinterpret_cast<uint8_t*>(&zero) + 4);
  {
    Hardware& hw = Hw();
    std::lock_guard<std::mutex> lock(hw.mu);
    // The default is copied at creation: a later SetDefaultAgc changes new units but not this one.
    // Other subtypes have no such property, so reading it from them fails.
    if (u->subtype == kAudioUnitSubType_VoiceProcessingIO) {
      uint32_t agc = hw.default_agc;
      u->props[{kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                kAudioUnitScope_Global, 1}] =
          std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&agc),
                               reinterpret_cast<uint8_t*>(&agc) + 4);
    }
    ++hw.live_units;
  }
  *out = u;
  // Unpacks the four-character code from its high byte down, so a subtype written as 'abcd' is
  // logged as "New abcd".
  char sub[5] = {char(u->subtype >> 24), char(u->subtype >> 16),
                 char(u->subtype >> 8), char(u->subtype), 0};
  Log(std::string("New ") + sub);
  return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance unit) {
  if (!unit)
    return kAudio_ParamError;
  // An injected failure returns before StopIo, so the unit stays alive, keeps running if it was,
  // and can be disposed of again.
  if (OSStatus s = TakeFault(AudioUnitCall::kDispose))
    return s;
  StopIo(unit);
  // On the unit's own I/O thread the unit has been told to stop but cannot be deleted under the
  // running cycle. The caller still owns it and must dispose of it from another thread.
  if (!JoinStoppedIo(unit))
    return kAudioUnitErr_CannotDoInCurrentContext;
  delete unit;
  Log("Dispose");
  Hardware& hw = Hw();
  std::lock_guard<std::mutex> lock(hw.mu);
  --hw.live_units;
  return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit unit,
                              uint32_t id,
                              uint32_t scope,
                              uint32_t element,
                              const void* data,
                              uint32_t size) {
  if (!unit)
    return kAudio_ParamError;
  std::string line = "SetProperty " + std::to_string(id) + " " +
                     std::to_string(scope) + " " + std::to_string(element);
  // Four-byte values are added to the log line: scope 1, element 1 and value 1 end it with " 1 1
  // =1". Logging comes before the checks, so refused calls show up as well.
  if (size == sizeof(uint32_t) && data) {
    uint32_t v;
    memcpy(&v, data, 4);
    line += " =" + std::to_string(v);
  }
  Log(line);
  if (OSStatus s = TakeFault(AudioUnitCall::kSetProperty, id))
    return s;
  // Element 0 is the output bus and element 1 the input bus; there are no others.
  if (element > 1)
    return kAudioUnitErr_InvalidElement;
  if (!data || size == 0)
    return kAudio_ParamError;
  std::lock_guard<std::mutex> lock(unit->mu);
  switch (id) {
    case kAudioOutputUnitProperty_EnableIO:
    case kAudioUnitProperty_StreamFormat:
      // Formats and bus enables are frozen by AudioUnitInitialize. Changing them takes an
      // AudioUnitUninitialize first, which also stops a running unit.
      if (unit->initialized)
        return kAudioUnitErr_Initialized;
      if (id == kAudioUnitProperty_StreamFormat) {
        if (OSStatus s = CheckFormat(data, size))
          return s;
      } else if (size != sizeof(uint32_t)) {
        return kAudio_ParamError;
      }
      break;
    case kAudioUnitProperty_SetRenderCallback:
    case kAudioOutputUnitProperty_SetInputCallback:
      if (size != sizeof(AURenderCallbackStruct))
        return kAudio_ParamError;
      // AudioOutputUnitStart takes copies of the callbacks, so a change made while running would
      // go unnoticed until the next start. It is refused instead.
      if (unit->running)
        return kAudioUnitErr_CannotDoInCurrentContext;
      break;
    case kAudioUnitProperty_ShouldAllocateBuffer:
      if (size != sizeof(uint32_t))
        return kAudio_ParamError;
      break;
    // Accepted in any run state, since the I/O cycle does not consult these values; they are kept
    // for reading back.
    case kAUVoiceIOProperty_BypassVoiceProcessing:
    case kAUVoiceIOProperty_VoiceProcessingEnableAGC:
      if (unit->subtype != kAudioUnitSubType_VoiceProcessingIO)
        return kAudioUnitErr_InvalidProperty;
      if (size != sizeof(uint32_t))
        return kAudio_ParamError;
      break;
    default:
      return kAudioUnitErr_InvalidProperty;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Replaces the whole stored value, and copies it, so the caller's memory need not outlive the
  // call.
  unit->props[{id, scope, element}] = std::vector<uint8_t>(p, p + size);
  return noErr;
}

OSStatus AudioUnitGetProperty(AudioUnit unit,
                              uint32_t id,
                              uint32_t scope,
                              uint32_t element,
                              void* data,
                              uint32_t* size) {
  if (!unit || !data || !size)
    return kAudio_ParamError;
  Log("GetProperty " + std::to_string(id) + " " + std::to_string(scope) + " " +
      std::to_string(element));
  if (OSStatus s = TakeFault(AudioUnitCall::kGetProperty, id))
    return s;
  std::lock_guard<std::mutex> lock(unit->mu);
  auto it = unit->props.find({id, scope, element});
  // A property can be read once it has a stored value, either a default from creation or one set
  // earlier.
  if (it == unit->props.end())
    return kAudioUnitErr_InvalidProperty;
  // On entry size is the capacity of data, and on success it becomes the stored length: a capacity
  // of 8 for a four-byte value comes back as 4. On failure it is left alone.
  if (*size < it->second.size())
    return kAudio_ParamError;
  memcpy(data, it->second.data(), it->second.size());
  *size = static_cast<uint32_t>(it->second.size());
  return noErr;
}

OSStatus AudioUnitInitialize(AudioUnit unit) {
  if (!unit)
    return kAudio_ParamError;
  Log("Initialize");
  if (OSStatus s = TakeFault(AudioUnitCall::kInitialize))
    return s;
  std::lock_guard<std::mutex> lock(unit->mu);
  // Sets no more than the flag: formats were vetted when they were set, and AudioOutputUnitStart
  // allocates the buffers. A second call changes nothing.
  unit->initialized = true;
  return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit unit) {
  if (!unit)
    return kAudio_ParamError;
  Log("Uninitialize");
  if (OSStatus s = TakeFault(AudioUnitCall::kUninitialize))
    return s;
  // Has to come before the lock below, because StopIo takes the unit's lock itself and joins a
  // thread that needs it.
  StopIo(unit);
  std::lock_guard<std::mutex> lock(unit->mu);
  unit->initialized = false;
  return noErr;
}

OSStatus AudioOutputUnitStart(AudioUnit unit) {
  if (!unit)
    return kAudio_ParamError;
  Log("Start");
  if (OSStatus s = TakeFault(AudioUnitCall::kStart))
    return s;
  // Collects a thread that stopped its own unit earlier. Assigning a new thread over one that is
  // still joinable would terminate the process.
  if (!JoinStoppedIo(unit))
    return kAudioUnitErr_CannotDoInCurrentContext;
  Hardware& hw = Hw();
  std::unique_lock<std::mutex> hw_lock(hw.mu);
  std::lock_guard<std::mutex> lock(unit->mu);
  if (!unit->initialized)
    return kAudioUnitErr_Uninitialized;
  // A second start succeeds without rereading anything, so changed hardware settings wait for a
  // stop and a new start.
  if (unit->running)
    return noErr;
  uint32_t v = 0;
  unit->input_enabled = unit->GetU32(kAudioOutputUnitProperty_EnableIO,
                                     kAudioUnitScope_Input, 1, &v) &&
                        v != 0;
  v = 0;
  unit->output_enabled = unit->GetU32(kAudioOutputUnitProperty_EnableIO,
                                      kAudioUnitScope_Output, 0, &v) &&
                         v != 0;
  // The input callback is accepted on the input bus in any scope.
  unit->input_cb = unit->Callback(kAudioOutputUnitProperty_SetInputCallback,
                                  kAudioUnitScope_Input, 1);
  // The input scope wins when callbacks are stored in both; the global scope is the fallback.
  if (!unit->input_cb.inputProc)
    unit->input_cb = unit->Callback(kAudioOutputUnitProperty_SetInputCallback,
                                    kAudioUnitScope_Global, 1);
  unit->render_cb = unit->Callback(kAudioUnitProperty_SetRenderCallback,
                                   kAudioUnitScope_Input, 0);
  // These are the sides facing the application: what the input bus hands out, and what the output
  // bus takes in. Just the channel count is used; the rate comes from the hardware.
  unit->rec_channels = unit->FormatChannels(kAudioUnitScope_Output, 1);
  unit->play_channels = unit->FormatChannels(kAudioUnitScope_Input, 0);
  unit->rate = hw.rate;
  // 16000 Hz for 0.093 s gives 1488 frames. Rounding matters because such a duration has no exact
  // binary form, and truncating could lose a frame.
  unit->frames = static_cast<uint32_t>(std::lround(hw.rate * hw.io_duration));
  // At least one frame keeps the period above zero; otherwise the I/O thread would loop without
  // ever waiting.
  if (unit->frames == 0)
    unit->frames = 1;
  // The unit shares ownership for the whole run, so replacing the hardware's source affects later
  // starts and cannot destroy the one in use.
  unit->source = hw.source
                     ? hw.source
                     : std::shared_ptr<AudioInputSource>(MakeSilenceSource());
  unit->sink =
      hw.sink ? hw.sink : std::shared_ptr<AudioOutputSink>(MakeNullSink());
  // Interleaved samples: 960 stereo frames need 1920 entries. Allocating here spares the I/O
  // thread from doing it in a cycle.
  unit->in_buf.assign(size_t(unit->frames) * unit->rec_channels, 0);
  unit->out_buf.assign(size_t(unit->frames) * unit->play_channels, 0);
  // Left over from the previous stop, a true value would make the new thread exit on its first
  // wait.
  unit->stop_requested = false;
  unit->running = true;
  unit->clock_origin_ns.reset();
  // The clock is chosen per start, so switching the manual mode later does not move a unit that is
  // already running.
  if (hw.manual) {
    hw.started.push_back(unit);
  } else {
    // The new thread blocks on the unit's lock until this function returns, so its first cycle
    // sees the finished state.
    unit->thread = std::thread(IoThread, unit);
  }
  return noErr;
}

OSStatus AudioOutputUnitStop(AudioUnit unit) {
  if (!unit)
    return kAudio_ParamError;
  Log("Stop");
  // As an injected failure skips StopIo, the unit goes on running after the error.
  if (OSStatus s = TakeFault(AudioUnitCall::kStop))
    return s;
  StopIo(unit);
  return noErr;
}

OSStatus AudioUnitRender(AudioUnit unit,
                         AudioUnitRenderActionFlags* flags,
                         const AudioTimeStamp* time_stamp,
                         uint32_t bus,
                         uint32_t frames,
                         AudioBufferList* data) {
  (void)flags;
  (void)time_stamp;
  if (!unit || !data)
    return kAudio_ParamError;
  if (OSStatus s = TakeFault(AudioUnitCall::kRender))
    return s;
  // The input buffer belongs to the current cycle, so it can be fetched from within the input
  // callback and nowhere else.
  if (!unit->in_input_callback)
    return kAudioUnitErr_CannotDoInCurrentContext;
  if (bus != 1)
    return kAudioUnitErr_InvalidElement;
  // The caller must ask for exactly one period; partial or repeated smaller reads are not offered.
  if (frames != unit->frames || data->mNumberBuffers < 1)
    return kAudio_ParamError;
  AudioBuffer& b = data->mBuffers[0];
  const uint32_t bytes =
      static_cast<uint32_t>(unit->in_buf.size() * sizeof(int16_t));
  // A larger buffer is fine: its size is cut down to what was copied, 1920 bytes for 960 mono
  // frames. A smaller one is refused untouched.
  if (!b.mData || b.mDataByteSize < bytes)
    return kAudio_ParamError;
  memcpy(b.mData, unit->in_buf.data(), bytes);
  b.mDataByteSize = bytes;
  b.mNumberChannels = unit->rec_channels;
  return noErr;
}

// Sources and sinks.

namespace {

class SilenceSource : public AudioInputSource {
 public:
  void Read(int16_t* dest, size_t frames, size_t channels) override {
    memset(dest, 0, frames * channels * sizeof(int16_t));
  }
};

// Plays from a table of one exact period when the frequency allows it, and otherwise keeps a
// running phase. The position carries over between reads, so the tone has no break at cycle
// boundaries.
class SineSource : public AudioInputSource {
 public:
  SineSource(double f, int16_t a, double rate)
      : step_(2 * M_PI * f / rate), amplitude_(a) {
    // A whole number of hertz at a whole-number rate repeats after
    // rate / gcd(f, rate) samples: one period is tabulated (its phases
    // reduced exactly), so the I/O thread takes no sine per sample.
    constexpr int64_t kMaxPeriod = 1 << 16;
    if (f > 0 && f < 1e7 && f == std::floor(f) && rate == std::floor(rate) &&
        rate >= 1 && rate <= 1e7) {
      const int64_t hz = static_cast<int64_t>(f);
      const int64_t samples = static_cast<int64_t>(rate);
      // 440 Hz at 48000 Hz share a divisor of 40, so the waveform repeats after 1200 samples,
      // which hold 11 full waves.
      const int64_t period = samples / std::gcd(hz, samples);
      // Longer periods leave the table empty, and that is how Read knows to compute: 1001 Hz at
      // 96000 Hz repeats after 96000 samples, more than the 65536 allowed.
      if (period <= kMaxPeriod) {
        table_.resize(static_cast<size_t>(period));
        for (int64_t n = 0; n < period; ++n) {
          // Reducing n * hz in integers keeps the phase exact. The range checks above keep the
          // product far inside 64 bits.
          const double phase = 2 * M_PI *
                               static_cast<double>(n * hz % samples) /
                               static_cast<double>(samples);
          table_[static_cast<size_t>(n)] =
              static_cast<int16_t>(std::lround(amplitude_ * std::sin(phase)));
        }
      }
    }
  }
  void Read(int16_t* dest, size_t frames, size_t channels) override {
    for (size_t i = 0; i < frames; ++i) {
      int16_t v;
      if (!table_.empty()) {
        v = table_[next_];
        if (++next_ == table_.size())
          next_ = 0;
      } else {
        v = static_cast<int16_t>(std::lround(amplitude_ * std::sin(phase_)));
        // Wrapping at a full turn keeps the phase small, so it does not lose precision over a long
        // run.
        phase_ = std::fmod(phase_ + step_, 2 * M_PI);
      }
      for (size_t c = 0; c < channels; ++c)
        dest[i * channels + c] = v;
    }
  }

 private:
  const double step_;
  const int16_t amplitude_;
  double phase_ = 0;
  std::vector<int16_t> table_;
  size_t next_ = 0;
};

// Assembles the value byte by byte, so neither alignment nor host byte order matters. The cast
// keeps the top byte from being shifted into the sign bit of an int.
uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}

// A looped recording made at another rate, resampled once at load with a
// windowed sinc. The file is treated as periodic, so the loop point stays as
// seamless as it was; the loop keeps its length in time (rounded to a whole
// sample at the new rate).
std::vector<int16_t> ResampleLoop(const std::vector<int16_t>& in,
                                  size_t channels,
                                  double in_rate,
                                  double out_rate) {
  const size_t in_frames = in.size() / channels;
  // One second at 44100 Hz becomes 16000 frames at 16000 Hz. A very short loop still keeps one
  // frame, since the reader cannot play an empty one.
  const size_t out_frames = std::max<size_t>(
      1, static_cast<size_t>(std::llround(in_frames * out_rate / in_rate)));
  // Cut off a little under the lower Nyquist frequency, so that what lies
  // above the new rate's band is not folded back into it.
  const double cutoff = std::min(1.0, out_rate / in_rate) * 0.94;
  // A lower cutoff needs a wider kernel: going from 48000 to 16000 Hz gives a cutoff near 0.313
  // and 52 samples on each side, while going up gives 0.94 and 18.
  const int half = static_cast<int>(std::ceil(16.0 / cutoff));
  // The kernel tabulated at 1/512 of a sample and read by linear
  // interpolation (within a millionth of its peak): evaluating it per tap
  // made a minute of stereo take seconds.
  constexpr int kSteps = 512;
  // Covers offsets from -half to +half. The extra entries let the interpolation below read
  // kernel[i + 1] at the far end.
  std::vector<float> kernel(static_cast<size_t>(2 * half * kSteps + 2));
  for (size_t i = 0; i < kernel.size(); ++i) {
    const double u = static_cast<double>(i) / kSteps - half;
    const double x = cutoff * u;
    const double sinc =
        std::abs(x) < 1e-12 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
    // A Blackman window centred on zero: 1 in the middle and 0 at both ends, so the kernel fades
    // out instead of being cut off.
    const double w = 0.42 + 0.5 * std::cos(M_PI * u / half) +
                     0.08 * std::cos(2 * M_PI * u / half);
    kernel[i] = std::abs(u) < half ? static_cast<float>(sinc * w) : 0.0f;
  }
  // Derived from the frame counts and not the rates, so the output spans the loop exactly. 100
  // frames from 44100 to 16000 Hz become 36, and a step of 2.778 brings the 36th step back to the
  // loop point.
  const double step = static_cast<double>(in_frames) / out_frames;
  const int64_t m = static_cast<int64_t>(in_frames);
  std::vector<int16_t> out(out_frames * channels);
  std::vector<double> taps(2 * half);
  std::vector<double> acc(channels);
  for (size_t j = 0; j < out_frames; ++j) {
    const double t = j * step;
    const int64_t base = static_cast<int64_t>(std::floor(t));
    double gain = 0;
    for (int k = 0; k < 2 * half; ++k) {
      // Offset of input sample base - half + 1 + k from t, in samples.
      const double x =
          (t - static_cast<double>(base - half + 1 + k) + half) * kSteps;
      const size_t i = static_cast<size_t>(x);
      const double f = x - static_cast<double>(i);
      taps[k] = kernel[i] + f * (kernel[i + 1] - kernel[i]);
      gain += taps[k];
    }
    std::fill(acc.begin(), acc.end(), 0.0);
    // The remainder of a negative number is negative in C++, hence the second one. In a loop of
    // 100 frames, index -17 becomes 83.
    size_t idx = static_cast<size_t>((((base - half + 1) % m) + m) % m);
    for (int k = 0; k < 2 * half; ++k) {
      const int16_t* frame = &in[idx * channels];
      for (size_t c = 0; c < channels; ++c)
        acc[c] += taps[k] * frame[c];
      // Wrapping at each step also handles loops shorter than the kernel, which are then passed
      // over several times.
      if (++idx == in_frames)
        idx = 0;
    }
    // Unity gain at 0 Hz whatever the fractional position.
    const double norm = gain != 0 ? 1.0 / gain : 1.0;
    // A windowed sinc can overshoot next to full-scale samples; clamping keeps the excess from
    // wrapping round to the opposite sign.
    for (size_t c = 0; c < channels; ++c)
      out[j * channels + c] = static_cast<int16_t>(
          std::clamp(std::lround(acc[c] * norm), -32768L, 32767L));
  }
  return out;
}

// Needs at least one whole frame, because Read takes the position modulo the frame count.
// MakeWavLoopSource ensures this by refusing shorter data.
class WavLoopSource : public AudioInputSource {
 public:
  WavLoopSource(std::vector<int16_t> samples, size_t channels)
      : samples_(std::move(samples)), channels_(channels) {}
  void Read(int16_t* dest, size_t frames, size_t channels) override {
    const size_t file_frames = samples_.size() / channels_;
    for (size_t i = 0; i < frames; ++i) {
      for (size_t c = 0; c < channels; ++c) {
        // Channels that the recording lacks repeat its first one, so mono is heard on both sides;
        // channels beyond those requested are dropped.
        size_t src_c = c < channels_ ? c : 0;
        dest[i * channels + c] = samples_[pos_ * channels_ + src_c];
      }
      pos_ = (pos_ + 1) % file_frames;
    }
  }

 private:
  const std::vector<int16_t> samples_;
  const size_t channels_;
  size_t pos_ = 0;
};

class NullSink : public AudioOutputSink {
 public:
  void Write(const int16_t*, size_t, size_t) override {}
};

// Owns the file handle. The header holds the data length, which is known at the end, so 44 bytes
// are reserved first and filled in by the destructor. Until then the file is not a readable WAV.
class WavFileSink : public AudioOutputSink {
 public:
  WavFileSink(FILE* f, int rate, int channels)
      : file_(f), rate_(rate), channels_(channels) {
    uint8_t header[44] = {};
    fwrite(header, 1, sizeof(header), file_);
  }
  ~WavFileSink() override {
    auto put32 = [](uint8_t* p, uint32_t v) {
      for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
    };
    uint8_t h[44];
    memcpy(h, "RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file: 1920 bytes of samples give 1956.
    put32(h + 4, 36 + data_bytes_);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    // The 16-bit header fields are written as a low byte and a zero high byte, which works because
    // MakeWavFileSink limits the channels to two. Format 1 is PCM.
    h[20] = 1;
    h[21] = 0;
    h[22] = uint8_t(channels_);
    h[23] = 0;
    put32(h + 24, uint32_t(rate_));
    // Bytes per second: 48000 Hz in stereo at two bytes a sample is 192000.
    put32(h + 28, uint32_t(rate_ * channels_ * 2));
    h[32] = uint8_t(channels_ * 2);
    h[33] = 0;
    h[34] = 16;
    h[35] = 0;
    memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes_);
    fseek(file_, 0, SEEK_SET);
    fwrite(h, 1, sizeof(h), file_);
    fclose(file_);
  }
  void Write(const int16_t* samples, size_t frames, size_t channels) override {
    // The file keeps the channel count it was opened with.
    for (size_t i = 0; i < frames; ++i) {
      for (int c = 0; c < channels_; ++c) {
        // A mono stream fills both channels of a stereo file, and a stereo stream going into a
        // mono file keeps its first channel.
        int16_t v = samples[i * channels + (size_t(c) < channels ? c : 0)];
        uint8_t b[2] = {uint8_t(v), uint8_t(uint16_t(v) >> 8)};
        fwrite(b, 1, 2, file_);
        data_bytes_ += 2;
      }
    }
  }

 private:
  FILE* const file_;
  const int rate_;
  const int channels_;
  uint32_t data_bytes_ = 0;
};

}  // namespace

std::unique_ptr<AudioInputSource> MakeSilenceSource() {
  return std::make_unique<SilenceSource>();
}

std::unique_ptr<AudioInputSource> MakeSineSource(double frequency_hz,
                                                 int16_t amplitude,
                                                 double sample_rate) {
  return std::make_unique<SineSource>(frequency_hz, amplitude, sample_rate);
}

std::unique_ptr<AudioInputSource> MakeWavLoopSource(const std::string& path,
                                                    double sample_rate) {
  // A rate of 0 means the recording keeps its own rate. The negated range test refuses NaN along
  // with rates out of bounds.
  if (sample_rate != 0 &&
      !(sample_rate >= kMinWavRate && sample_rate <= kMaxWavRate))
    return nullptr;
  // A FIFO at the path would hold the caller for ever.
  FILE* f = OpenRegularFileForReading(path);
  if (!f)
    return nullptr;
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  if (bytes.size() < 12 || memcmp(bytes.data(), "RIFF", 4) != 0 ||
      memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return nullptr;
  size_t channels = 0;
  uint32_t file_rate = 0;
  bool pcm16 = false;
  size_t pos = 12;
  // Walks the chunks, skipping unknown ones. The format chunk has to come before the data, as the
  // checks on the data depend on what it set.
  while (pos + 8 <= bytes.size()) {
    const uint8_t* c = bytes.data() + pos;
    const size_t size = Le32(c + 4);
    const size_t body = pos + 8;
    // Subtracting from the real byte count, after the loop has shown that the chunk header fits,
    // means a huge claimed size cannot overflow the test.
    if (size > bytes.size() - body)
      return nullptr;
    // Offsets count from the chunk header, so the body starts at 8. Sixteen bytes of body are what
    // the reads up to offset 22 need.
    if (memcmp(c, "fmt ", 4) == 0 && size >= 16) {
      pcm16 = Le16(c + 8) == 1 && Le16(c + 22) == 16;
      channels = Le16(c + 10);
      file_rate = Le32(c + 12);
    } else if (memcmp(c, "data", 4) == 0) {
      // The rate sizes the resampled loop and its kernel, so a header's
      // rate outside what recordings use is refused, as are channel counts
      // no recording has.
      if (!pcm16 || channels < 1 || channels > kMaxWavChannels ||
          file_rate < kMinWavRate || file_rate > kMaxWavRate ||
          size < 2 * channels)
        return nullptr;
      // Rounds down to whole frames: 10 bytes of stereo hold two frames, so 4 samples are kept and
      // the last 2 bytes ignored.
      std::vector<int16_t> samples((size / (2 * channels)) * channels);
      for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(Le16(bytes.data() + body + 2 * i));
      if (sample_rate > 0 && file_rate > 0 && file_rate != sample_rate)
        samples = ResampleLoop(samples, channels, file_rate, sample_rate);
      return std::make_unique<WavLoopSource>(std::move(samples), channels);
    }
    // Chunks are padded to an even length, so a body of 5 bytes is followed by the next header 6
    // bytes on.
    pos = body + size + (size & 1);
  }
  return nullptr;
}

// The lock lets one thread push while the I/O thread reads.
struct AudioQueueSource::State {
  mutable std::mutex mu;
  std::deque<int16_t> queue;
};
AudioQueueSource::AudioQueueSource() : state_(std::make_unique<State>()) {}
AudioQueueSource::~AudioQueueSource() = default;
// The count is in samples, not frames: 10 stereo frames are a count of 20. They must be
// interleaved for the channel count that Read will be asked for.
void AudioQueueSource::Push(const int16_t* samples, size_t count) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->queue.insert(state_->queue.end(), samples, samples + count);
}
size_t AudioQueueSource::queued() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->queue.size();
}
void AudioQueueSource::Read(int16_t* dest, size_t frames, size_t channels) {
  std::lock_guard<std::mutex> lock(state_->mu);
  const size_t count = frames * channels;
  for (size_t i = 0; i < count; ++i) {
    // An empty queue yields silence without waiting, so a slow producer never holds up the I/O
    // cycle.
    if (state_->queue.empty()) {
      dest[i] = 0;
    } else {
      dest[i] = state_->queue.front();
      state_->queue.pop_front();
    }
  }
}

std::unique_ptr<AudioOutputSink> MakeNullSink() {
  return std::make_unique<NullSink>();
}

std::unique_ptr<AudioOutputSink> MakeWavFileSink(const std::string& path,
                                                 int sample_rate,
                                                 int channels) {
  // Tested before opening, because opening for writing would already have emptied an existing
  // file.
  if (channels < 1 || channels > 2 || sample_rate <= 0)
    return nullptr;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f)
    return nullptr;
  return std::make_unique<WavFileSink>(f, sample_rate, channels);
}

// Grows for as long as the sink is in use, since nothing here removes samples.
struct AudioMemorySink::State {
  mutable std::mutex mu;
  std::vector<int16_t> samples;
};
AudioMemorySink::AudioMemorySink() : state_(std::make_unique<State>()) {}
AudioMemorySink::~AudioMemorySink() = default;
void AudioMemorySink::Write(const int16_t* samples,
                            size_t frames,
                            size_t channels) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->samples.insert(state_->samples.end(), samples,
                         samples + frames * channels);
}
std::vector<int16_t> AudioMemorySink::samples() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Returns a copy made under the lock, so the caller can examine it while I/O goes on appending.
  return state_->samples;
}

// The hardware.

void AudioHardware::SetIO(double sample_rate, double io_buffer_duration) {
  // Running units keep the rate and period they copied at their start; new values apply from the
  // next one.
  std::lock_guard<std::mutex> lock(Hw().mu);
  Hw().rate = sample_rate;
  Hw().io_duration = io_buffer_duration;
}
double AudioHardware::SampleRate() {
  std::lock_guard<std::mutex> lock(Hw().mu);
  return Hw().rate;
}
double AudioHardware::IOBufferDuration() {
  std::lock_guard<std::mutex> lock(Hw().mu);
  return Hw().io_duration;
}
uint32_t AudioHardware::FramesPerIO() {
  std::lock_guard<std::mutex> lock(Hw().mu);
  // Rounded in the same way as in AudioOutputUnitStart, so callers can size their buffers to
  // match.
  return static_cast<uint32_t>(std::lround(Hw().rate * Hw().io_duration));
}
void AudioHardware::SetInputSource(std::shared_ptr<AudioInputSource> source) {
  std::lock_guard<std::mutex> lock(Hw().mu);
  // Null is allowed and makes later starts read silence.
  Hw().source = std::move(source);
}
void AudioHardware::SetOutputSink(std::shared_ptr<AudioOutputSink> sink) {
  std::lock_guard<std::mutex> lock(Hw().mu);
  Hw().sink = std::move(sink);
}
void AudioHardware::SetDefaultAgc(uint32_t value) {
  std::lock_guard<std::mutex> lock(Hw().mu);
  Hw().default_agc = value;
}
void AudioHardware::InjectFailure(AudioUnitCall call,
                                  OSStatus status,
                                  int times,
                                  uint32_t property_id) {
  std::lock_guard<std::mutex> lock(Hw().mu);
  Hw().faults.push_back({call, status, times, property_id});
}
void AudioHardware::ClearFailures() {
  std::lock_guard<std::mutex> lock(Hw().mu);
  Hw().faults.clear();
}
void AudioHardware::SetManualClock(bool manual) {
  std::lock_guard<std::mutex> lock(Hw().mu);
  Hw().manual = manual;
}
void AudioHardware::RunCycles(int cycles) {
  for (int i = 0; i < cycles; ++i) {
    // The list is copied afresh for each cycle, so a unit stopped during one cycle is left out of
    // the next.
    std::vector<AudioUnit> units;
    {
      std::lock_guard<std::mutex> lock(Hw().mu);
      units = Hw().started;
    }
    // Runs without the hardware lock, because callbacks may stop a unit or make other calls that
    // take it. The copied handles do not own the units, so these must stay alive until the round
    // ends.
    for (AudioUnit u : units)
      RunCycle(u);
  }
}
std::vector<std::string> AudioHardware::CallLog() {
  std::lock_guard<std::mutex> lock(Hw().mu);
  return Hw().log;
}
void AudioHardware::ClearCallLog() {
  std::lock_guard<std::mutex> lock(Hw().mu);
  Hw().log.clear();
}
uint64_t AudioHardware::CyclesRun(AudioUnit unit) {
  return unit ? unit->cycles.load() : 0;
}
uint32_t AudioHardware::SubType(AudioUnit unit) {
  return unit ? unit->subtype : 0;
}
int AudioHardware::LiveUnits() {
  std::lock_guard<std::mutex> lock(Hw().mu);
  return Hw().live_units;
}
void AudioHardware::Reset() {
  // Held for the whole reset, so no start sees half of the defaults. The started list and the live
  // count are left as they are, because they follow units that may still exist.
  std::lock_guard<std::mutex> lock(Hw().mu);
  Hardware& hw = Hw();
  hw.rate = 48000;
  hw.io_duration = 0.02;
  hw.source.reset();
  hw.sink.reset();
  hw.default_agc = 1;
  hw.faults.clear();
  hw.manual = false;
  hw.log.clear();
}

}  // namespace platform
