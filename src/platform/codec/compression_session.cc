/*
 * Compresses pictures to H.264 or HEVC in software behind a Video Toolbox style interface. Caller
 * threads check a picture, retain it and put it in a bounded queue; a single output thread takes
 * jobs in order, opens, retunes or replaces the engine to fit the current settings, encodes, and
 * hands samples or failures to the callback. mutex_ guards the queue, the settings and the
 * tickets, while engine state belongs to the output thread and needs no lock. Callbacks run
 * without mutex_ held. Invalidation must come before destruction, because it lets the queue run
 * empty and joins the thread.
 */
#include "platform/codec/compression_session.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libyuv/convert.h"
#include "platform/codec/compression_session_backend.h"
#include "platform/crash_support/alt_signal_stack.h"
#include "platform/dispatch/thread.h"

namespace platform {

namespace {

// Pictures waiting for the engine before EncodeFrame blocks: enough to
// keep the engine busy, few enough that a slow engine pushes back on its
// caller instead of piling up pool buffers.
constexpr size_t kMaxQueuedPictures = 3;
constexpr char kOutputThreadName[] = "VTCompression";

constexpr OSType k420v = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
constexpr OSType k420f = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
constexpr OSType kY420 = kCVPixelFormatType_420YpCbCr8Planar;
constexpr OSType kF420 = kCVPixelFormatType_420YpCbCr8PlanarFullRange;

bool IsNv12(OSType format) {
  return format == k420v || format == k420f;
}
bool IsI420(OSType format) {
  return format == kY420 || format == kF420;
}
bool IsFullRange(OSType format) {
  return format == k420f || format == kF420;
}
bool IsBgra(OSType format) {
  return format == kCVPixelFormatType_32BGRA;
}
// What the session takes: the engines' 4:2:0 layouts directly, and BGRA
// (what a render draws) converted to I420 on the output thread, as the
// hardware encoder takes it.
bool IsAccepted(OSType format) {
  return IsNv12(format) || IsI420(format) || IsBgra(format);
}

// A forced answer to whether HEVC can be encoded, shared by the whole process; an empty value
// means the x265 probe decides.
struct HevcOverride {
  std::mutex mutex;
  std::optional<bool> available;
};

HevcOverride& GetHevcOverride() {
  // Allocated once and not destroyed, so threads still running at process exit can keep using the
  // mutex.
  static HevcOverride* const instance = new HevcOverride();
  return *instance;
}

// A set override answers for both bit depths, so main10 matters only when the probe is asked. The
// probe runs after the lock is dropped.
bool HevcAvailable(bool main10) {
  HevcOverride& o = GetHevcOverride();
  {
    std::lock_guard<std::mutex> lock(o.mutex);
    if (o.available)
      return *o.available;
  }
  return X265Available(main10);
}

// Lets numeric properties arrive as integers or doubles. A bool or a text gives nothing, which
// SetProperty turns into a refusal.
std::optional<double> AsNumber(const VTPropertyValue& value) {
  if (const int64_t* i = std::get_if<int64_t>(&value))
    return static_cast<double>(*i);
  if (const double* d = std::get_if<double>(&value))
    return *d;
  return std::nullopt;
}

// H.273 code points of the colour names.
std::optional<int> PrimariesCode(const std::string& name) {
  if (name == kCVImageBufferColorPrimaries_ITU_R_709_2)
    return 1;
  if (name == kCVImageBufferColorPrimaries_ITU_R_2020)
    return 9;
  return std::nullopt;
}
// An unknown name gives nothing rather than a default, so SetProperty refuses it and keeps the
// earlier code. The same holds for the primaries and the matrix.
std::optional<int> TransferCode(const std::string& name) {
  if (name == kCVImageBufferTransferFunction_ITU_R_709_2)
    return 1;
  if (name == kCVImageBufferTransferFunction_ITU_R_2020)
    return 14;
  return std::nullopt;
}
std::optional<int> MatrixCode(const std::string& name) {
  if (name == kCVImageBufferYCbCrMatrix_ITU_R_709_2)
    return 1;
  if (name == kCVImageBufferYCbCrMatrix_ITU_R_601_4)
    return 6;
  if (name == kCVImageBufferYCbCrMatrix_ITU_R_2020)
    return 9;
  return std::nullopt;
}

// Whether two configurations differ only in what the engines change in
// place (bit rate and data-rate limits).
bool SameEngine(const VTEncoderConfig& a, const VTEncoderConfig& b) {
  // False makes ProcessPicture close the engine and open another, which costs a key frame. Going
  // from 2000000 to 3000000 bits per second still counts as the same engine; going from 0 (no rate
  // set) to 2000000 does not. A new config field that engines cannot change while running has to
  // be added here, or changing it would go unnoticed.
  return a.width == b.width && a.height == b.height && a.hevc == b.hevc &&
         a.profile_level == b.profile_level &&
         a.allow_frame_reordering == b.allow_frame_reordering &&
         a.real_time == b.real_time &&
         a.expected_frame_rate == b.expected_frame_rate &&
         a.max_key_frame_interval == b.max_key_frame_interval &&
         a.color_primaries == b.color_primaries && a.transfer == b.transfer &&
         a.matrix == b.matrix && a.full_range == b.full_range &&
         // Turning rate control on or off cannot be done in place.
         (a.average_bit_rate > 0) == (b.average_bit_rate > 0);
}

// Covers the fields that SameEngine leaves out; a difference here alone leads to Reconfigure
// instead of a reopened engine.
bool SameRates(const VTEncoderConfig& a, const VTEncoderConfig& b) {
  return a.average_bit_rate == b.average_bit_rate &&
         a.data_rate_limit_bytes == b.data_rate_limit_bytes &&
         a.data_rate_limit_seconds == b.data_rate_limit_seconds;
}

int64_t ToMicros(const CMTime& time) {
  // Divides last to keep precision and drops the fraction: 3003 at timescale 90000 gives 33366.
  // The timescale must not be zero, which EncodeFrame ensures by refusing values of zero or less.
  return time.value * 1000000 / time.timescale;
}

// One queue entry. Copying a Job does not retain its buffer: the single reference taken in
// EncodeFrame travels with the entry, and each path through ProcessPicture has to release it
// exactly once.
struct Job {
  // A CompleteFrames marker when set, else a picture.
  bool complete = false;
  // Set for markers only. Numbering starts at 1, so a completed ticket of 0 means that none is
  // done.
  uint64_t ticket = 0;
  CVPixelBufferRef buffer = nullptr;
  CMTime pts;
  bool force_key_frame = false;
  void* ref_con = nullptr;
};

// The object behind a session handle. Public methods may run on any thread and take mutex_; the
// private methods run on the output thread.
class Session final : public VTCompressionSession {
 public:
  // Takes over the caller's pool reference, which may be null, and gives it up in Invalidate.
  Session(int32_t width,
          int32_t height,
          bool hevc,
          VTCompressionOutputCallback callback,
          void* ref_con,
          CVPixelBufferPoolRef pool)
      : callback_(callback), ref_con_(ref_con), pool_(pool) {
    config_.width = width;
    config_.height = height;
    config_.hevc = hevc;
    // Started last, in the constructor body, because Run uses the other members at once and they
    // must all be set up by then.
    worker_ = std::thread([this] { Run(); });
  }

  OSStatus SetProperty(std::string_view key, const VTPropertyValue& value);
  OSStatus CopyProperty(std::string_view key, VTPropertyValue* value_out);
  CVPixelBufferPoolRef pool() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pool_;
  }
  OSStatus EncodeFrame(CVImageBufferRef image_buffer,
                       CMTime pts,
                       const CFDictionary* frame_properties,
                       void* source_frame_ref_con,
                       VTEncodeInfoFlags* info_flags_out);
  OSStatus CompleteFrames();
  void Invalidate();

 protected:
  ~Session() override = default;
  // The thread has to be joined before the members go away: destroying a std::thread that is still
  // joinable terminates the process.
  void LastReleased() override {
    Invalidate();
    delete this;
  }

 private:
  struct FrameMeta {
    void* ref_con;
    CMTime pts;
  };

  // Output thread.
  void Run();
  void ProcessPicture(const Job& job,
                      VTEncoderConfig config,
                      int64_t key_interval_us);
  // Fills `picture` with an I420 copy of a BGRA buffer, held in i420_.
  bool ConvertBgra(CVPixelBufferRef buffer,
                   int width,
                   int height,
                   VTEncoderPicture* picture);
  bool OpenEngine(const VTEncoderConfig& config);
  void CloseEngine();
  void Drain();
  // Matches engine outputs to their pending frames, reports each one and leaves the vector empty.
  void Deliver(std::vector<VTEncoderOutput>* outputs);
  void Fail(void* source_ref_con, OSStatus status, VTEncodeInfoFlags flags);
  void FailPending();

  const VTCompressionOutputCallback callback_;
  void* const ref_con_;

  std::mutex mutex_;
  std::condition_variable work_cv_;  // a job or the end for the worker
  std::condition_variable room_cv_;  // room in the queue
  std::condition_variable done_cv_;  // a completion ticket done
  // Guarded by mutex_.
  CVPixelBufferPoolRef pool_;
  // Set once by Invalidate and not cleared again.
  bool invalid_ = false;
  std::deque<Job> queue_;
  // Counts the pictures in queue_ without the completion markers, so a marker neither takes up
  // room nor waits for it.
  size_t queued_pictures_ = 0;
  uint64_t next_ticket_ = 0;
  uint64_t completed_ticket_ = 0;
  // The settings for pictures not yet taken from the queue. Width, height and codec are fixed by
  // the constructor.
  VTEncoderConfig config_;
  // Kept outside config_ because the session itself forces these key frames; changing it does not
  // reopen the engine. Zero turns the rule off.
  int64_t key_interval_us_ = 0;
  // The values as the caller gave them, kept only for CopyProperty.
  std::unordered_map<std::string, VTPropertyValue> properties_;

  // Output thread only.
  std::unique_ptr<VTEncoderBackend> engine_;
  // What the engine was opened or last reconfigured with; meaningful only while engine_ is set.
  VTEncoderConfig engine_config_;
  // Describes the current engine's parameter sets and goes into each sample it produces, so
  // outputs must be delivered before CloseEngine releases it.
  CMFormatDescriptionRef format_ = nullptr;
  // Frames given to the engine and not yet reported, by id. Removing an entry goes with reporting
  // it, which gives each frame a single callback.
  std::unordered_map<int64_t, FrameMeta> pending_;
  // Keeps rising when the engine is reopened, so ids stay unique for the session and sorting by id
  // gives submission order.
  int64_t next_id_ = 0;
  // The latest key frame time, from which the key interval is measured; empty until a key frame is
  // requested from a new engine.
  std::optional<int64_t> last_key_pts_us_;
  std::vector<VTEncoderOutput> outputs_;
  std::vector<uint8_t> i420_;  // a converted BGRA picture

  std::thread worker_;
};

OSStatus Session::SetProperty(std::string_view key,
                              const VTPropertyValue& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (invalid_)
    return kVTInvalidSessionErr;
  if (std::optional<OSStatus> injected =
          TakeInjectedFailure(kVTInjectSetProperty)) {
    return *injected;
  }
  if (std::optional<OSStatus> injected = TakeInjectedFailure(
          std::string(kVTInjectSetProperty) + ":" + std::string(key))) {
    return *injected;
  }
  // Changes go to a copy, so a refused value leaves config_ as it was.
  VTEncoderConfig next = config_;
  const bool* flag = std::get_if<bool>(&value);
  const std::string* text = std::get_if<std::string>(&value);
  const std::optional<double> number = AsNumber(value);
  if (key == kVTCompressionPropertyKey_RealTime) {
    if (!flag)
      return kVTPropertyNotSupportedErr;
    next.real_time = *flag;
  } else if (key == kVTCompressionPropertyKey_AllowFrameReordering) {
    if (!flag)
      return kVTPropertyNotSupportedErr;
    next.allow_frame_reordering = *flag;
  } else if (key == kVTCompressionPropertyKey_ProfileLevel) {
    if (!text)
      return kVTPropertyNotSupportedErr;
    const bool h264 = *text == kVTProfileLevel_H264_Baseline_AutoLevel ||
                      *text == kVTProfileLevel_H264_Main_AutoLevel ||
                      *text == kVTProfileLevel_H264_High_AutoLevel;
    const bool main10 = *text == kVTProfileLevel_HEVC_Main10_AutoLevel;
    const bool hevc = main10 || *text == kVTProfileLevel_HEVC_Main_AutoLevel;
    // The profile has to belong to the codec chosen at creation, since the codec cannot change
    // during a session.
    if (config_.hevc ? !hevc : !h264)
      return kVTPropertyNotSupportedErr;
    // A usable x265 may still lack 10-bit support, so this profile needs its own check.
    if (main10 && !HevcAvailable(/*main10=*/true))
      return kVTPropertyNotSupportedErr;
    next.profile_level = *text;
  } else if (key == kVTCompressionPropertyKey_AverageBitRate) {
    if (!number || *number <= 0)
      return kVTPropertyNotSupportedErr;
    next.average_bit_rate = static_cast<int64_t>(*number);
  } else if (key == kVTCompressionPropertyKey_ExpectedFrameRate) {
    if (!number || *number < 0 || *number > 1000)
      return kVTPropertyNotSupportedErr;
    next.expected_frame_rate = *number;
  } else if (key == kVTCompressionPropertyKey_MaxKeyFrameInterval) {
    // The upper bound also keeps the conversion to an integer within range.
    if (!number || *number < 0 || *number > INT32_MAX)
      return kVTPropertyNotSupportedErr;
    next.max_key_frame_interval = static_cast<int64_t>(*number);
  } else if (key == kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration) {
    if (!number || *number < 0 || *number > 1e6)
      return kVTPropertyNotSupportedErr;
    // Seconds become microseconds: 2.5 is stored as 2500000. The limit of 1e6 seconds keeps the
    // product far below the int64_t maximum.
    key_interval_us_ = static_cast<int64_t>(*number * 1e6);
  } else if (key == kVTCompressionPropertyKey_DataRateLimits) {
    const auto* limits = std::get_if<std::vector<int64_t>>(&value);
    if (!limits || limits->size() < 2 || (*limits)[0] <= 0 ||
        (*limits)[1] <= 0) {
      return kVTPropertyNotSupportedErr;
    }
    // Only the first window is enforced.
    next.data_rate_limit_bytes = (*limits)[0];
    next.data_rate_limit_seconds = static_cast<double>((*limits)[1]);
  } else if (key == kVTCompressionPropertyKey_TransferFunction ||
             key == kVTCompressionPropertyKey_YCbCrMatrix ||
             key == kVTCompressionPropertyKey_ColorPrimaries) {
    if (!text)
      return kVTPropertyNotSupportedErr;
    std::optional<int> code;
    if (key == kVTCompressionPropertyKey_TransferFunction) {
      code = TransferCode(*text);
      if (code)
        next.transfer = *code;
    } else if (key == kVTCompressionPropertyKey_YCbCrMatrix) {
      code = MatrixCode(*text);
      if (code)
        next.matrix = *code;
    } else {
      code = PrimariesCode(*text);
      if (code)
        next.color_primaries = *code;
    }
    // One check serves all three colour keys: whichever table was asked, no code means an unknown
    // name.
    if (!code)
      return kVTPropertyNotSupportedErr;
  } else if (key == kVTCompressionPropertyKey_PixelTransferProperties) {
    if (!std::holds_alternative<CFDictionary>(value))
      return kVTPropertyNotSupportedErr;
  } else {
    return kVTPropertyNotSupportedErr;
  }
  // Reached only by accepted values, so the recorded properties and the working settings change
  // together under the lock.
  properties_.insert_or_assign(std::string(key), value);
  config_ = next;
  return 0;
}

OSStatus Session::CopyProperty(std::string_view key,
                               VTPropertyValue* value_out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (invalid_)
    return kVTInvalidSessionErr;
  // Gives back the value in the type it was set with: a frame rate set as an integer comes back as
  // an integer, though the engine settings hold a double. Defaults are not reported.
  auto it = properties_.find(std::string(key));
  if (it == properties_.end() || !value_out)
    return kVTPropertyNotSupportedErr;
  *value_out = it->second;
  return 0;
}

OSStatus Session::EncodeFrame(CVImageBufferRef image_buffer,
                              CMTime pts,
                              const CFDictionary* frame_properties,
                              void* source_frame_ref_con,
                              VTEncodeInfoFlags* info_flags_out) {
  if (info_flags_out)
    *info_flags_out = 0;
  // These checks need no session state and so run before the lock is taken. ToMicros relies on the
  // timescale check.
  if (!image_buffer || !CMTIME_IS_VALID(pts) || pts.timescale <= 0)
    return kVTParameterErr;
  const OSType format = CVPixelBufferGetPixelFormatType(image_buffer);
  if (!IsAccepted(format))
    return kVTPixelTransferNotSupportedErr;
  bool force_key_frame = false;
  if (frame_properties) {
    auto it = frame_properties->find(kVTEncodeFrameOptionKey_ForceKeyFrame);
    if (it != frame_properties->end()) {
      // A value that is not a bool counts as false instead of failing the call.
      const bool* force = std::get_if<bool>(&it->second);
      force_key_frame = force && *force;
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (invalid_)
    return kVTInvalidSessionErr;
  // The engine is opened with the session's size and there is no scaling, so a picture of another
  // size cannot be passed on.
  if (CVPixelBufferGetWidth(image_buffer) !=
          static_cast<size_t>(config_.width) ||
      CVPixelBufferGetHeight(image_buffer) !=
          static_cast<size_t>(config_.height)) {
    return kVTParameterErr;
  }
  if (std::optional<OSStatus> injected =
          TakeInjectedFailure(kVTInjectEncodeFrame)) {
    return *injected;
  }
  // Waiting releases mutex_, so the worker can take pictures and other calls can proceed.
  // Invalidate wakes this wait too, hence the second check of invalid_ below.
  room_cv_.wait(lock, [this] {
    return queued_pictures_ < kMaxQueuedPictures || invalid_;
  });
  if (invalid_)
    return kVTInvalidSessionErr;
  Job job;
  // Retained only after the last possible refusal, so no error path has a reference to give back.
  job.buffer = CVPixelBufferRetain(image_buffer);
  job.pts = pts;
  job.force_key_frame = force_key_frame;
  job.ref_con = source_frame_ref_con;
  queue_.push_back(job);
  ++queued_pictures_;
  work_cv_.notify_one();
  // Set only once the picture is queued; on the error paths the flags stay 0.
  if (info_flags_out)
    *info_flags_out = kVTEncodeInfo_Asynchronous;
  return 0;
}

// Puts a marker behind the pictures already queued and waits until the output thread has passed
// it. Calling this from the output callback would never return, because that thread is the one
// that has to reach the marker.
OSStatus Session::CompleteFrames() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (invalid_)
    return kVTInvalidSessionErr;
  Job job;
  job.complete = true;
  job.ticket = ++next_ticket_;
  queue_.push_back(job);
  work_cv_.notify_one();
  // Markers are served in queue order, so a higher completed ticket also covers this one.
  // Invalidation needs no test here: Run empties the queue before it ends, and so still reaches
  // the marker.
  done_cv_.wait(lock, [&] { return completed_ticket_ >= job.ticket; });
  return 0;
}

void Session::Invalidate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (invalid_)
      return;
    // EncodeFrame and CompleteFrames test this under the same lock, so nothing joins the queue
    // afterwards and the worker can run it down to empty.
    invalid_ = true;
    work_cv_.notify_all();
    room_cv_.notify_all();
  }
  // Joining from the output thread itself would never return.
  if (std::this_thread::get_id() == worker_.get_id())
    std::abort();
  // Joined without holding mutex_, because the worker needs it to take the remaining jobs.
  worker_.join();
  // Taken again because pool() may be reading pool_ on another thread. The pool outlives the
  // worker, so callbacks for the last frames can still ask for it.
  std::lock_guard<std::mutex> lock(mutex_);
  if (pool_) {
    CVPixelBufferPoolRelease(pool_);
    pool_ = nullptr;
  }
}

void Session::Run() {
  platform::ScopedAltSignalStack alt_stack;
  SetCurrentThreadName(kOutputThreadName);
  for (;;) {
    Job job;
    VTEncoderConfig config;
    int64_t key_interval_us = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_cv_.wait(lock, [this] { return !queue_.empty() || invalid_; });
      // After Invalidate the queue still drains: accepted frames are
      // delivered, not lost.
      if (queue_.empty())
        break;
      job = queue_.front();
      queue_.pop_front();
      if (!job.complete) {
        // Room is freed when a picture is taken, not when it is encoded, so three can wait while a
        // fourth is in the engine.
        --queued_pictures_;
        room_cv_.notify_one();
      }
      // Settings are read when the picture leaves the queue, so a property set after EncodeFrame
      // returned can still affect pictures waiting at that time. Working on a copy lets encoding
      // go on without the lock.
      config = config_;
      key_interval_us = key_interval_us_;
    }
    if (job.complete) {
      // Runs before the lock is taken, because it calls the output callback, which may call back
      // into methods that lock mutex_.
      Drain();
      std::lock_guard<std::mutex> lock(mutex_);
      completed_ticket_ = job.ticket;
      done_cv_.notify_all();
      continue;
    }
    ProcessPicture(job, config, key_interval_us);
  }
  // Frames the engine still holds back for reordering are delivered before the thread ends.
  Drain();
  CloseEngine();
}

void Session::ProcessPicture(const Job& job,
                             VTEncoderConfig config,
                             int64_t key_interval_us) {
  // Injected outcomes take the picture before the engine sees it, so the
  // stream stays decodable.
  if (std::optional<OSStatus> status =
          TakeInjectedFailure(kVTInjectOutputStatus)) {
    CVPixelBufferRelease(job.buffer);
    Fail(job.ref_con, *status, 0);
    return;
  }
  if (TakeInjectedFailure(kVTInjectFrameDropped)) {
    CVPixelBufferRelease(job.buffer);
    Fail(job.ref_con, 0, kVTEncodeInfo_FrameDropped);
    return;
  }

  const OSType format = CVPixelBufferGetPixelFormatType(job.buffer);
  // The range comes from each picture, not from a property, so changing from video-range to
  // full-range pictures reopens the engine.
  config.full_range = IsFullRange(format);
  bool force_key_frame = job.force_key_frame;
  if (engine_ && !SameEngine(config, engine_config_)) {
    // Frames held by the old engine must go out first, while format_ still describes them. Drain
    // leaves an engine without delayed frames open, hence the explicit close.
    Drain();
    CloseEngine();
  }
  if (engine_ && !SameRates(config, engine_config_)) {
    // An engine that refuses the new rates is replaced: it is drained and closed here and opened
    // again just below.
    if (engine_->Reconfigure(config)) {
      engine_config_ = config;
    } else {
      Drain();
      CloseEngine();
    }
  }
  if (!engine_) {
    if (!OpenEngine(config)) {
      CVPixelBufferRelease(job.buffer);
      Fail(job.ref_con, kVTVideoEncoderMalfunctionErr, 0);
      return;
    }
    // A new engine starts a new stream, which can only be decoded from a key frame.
    force_key_frame = true;
  }

  // With an interval of 2000000 and the last key frame at 1000000, a picture at 3000000 is forced
  // to be a key frame and one at 2999999 is not.
  const int64_t pts_us = ToMicros(job.pts);
  if (!last_key_pts_us_ ||
      (key_interval_us > 0 && pts_us - *last_key_pts_us_ >= key_interval_us)) {
    force_key_frame = true;
  }
  if (force_key_frame)
    last_key_pts_us_ = pts_us;

  VTEncoderPicture picture;
  if (IsBgra(format)) {
    if (!ConvertBgra(job.buffer, config.width, config.height, &picture)) {
      CVPixelBufferRelease(job.buffer);
      Fail(job.ref_con, kVTPixelTransferNotSupportedErr, 0);
      return;
    }
  } else {
    picture.nv12 = IsNv12(format);
    // NV12 has a luma plane and one interleaved chroma plane; I420 has three separate planes.
    for (int i = 0; i < (picture.nv12 ? 2 : 3); ++i) {
      picture.planes[i] = static_cast<const uint8_t*>(
          CVPixelBufferGetBaseAddressOfPlane(job.buffer, i));
      picture.strides[i] =
          static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(job.buffer, i));
    }
  }
  const int64_t id = next_id_++;
  // Registered before encoding, since the engine may return this very frame from the same call and
  // Deliver skips ids it does not find.
  pending_.emplace(id, FrameMeta{job.ref_con, job.pts});
  outputs_.clear();
  const bool ok =
      engine_->Encode(picture, pts_us, id, force_key_frame, &outputs_);
  // The picture's planes point into this buffer, so the engine must be done reading them when
  // Encode returns. The same goes for i420_, which the next BGRA picture overwrites.
  CVPixelBufferRelease(job.buffer);
  // Outputs are delivered even when encoding failed; what is still pending after that is reported
  // as failed below.
  Deliver(&outputs_);
  if (!ok) {
    // The engine may be in any state: start over with the next picture.
    FailPending();
    CloseEngine();
  }
}

// The planes set in the picture point into i420_ and hold only until the next conversion.
bool Session::ConvertBgra(CVPixelBufferRef buffer,
                          int width,
                          int height,
                          VTEncoderPicture* picture) {
  const auto* bgra =
      static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const int stride = static_cast<int>(CVPixelBufferGetBytesPerRow(buffer));
  // Each BGRA pixel takes four bytes, so a shorter row could not hold the width.
  if (!bgra || stride < width * 4)
    return false;
  const int chroma_width = (width + 1) / 2;
  // For 1280x720 the luma plane takes 921600 bytes and each chroma plane 640 * 360 = 230400,
  // 1382400 in all, packed one after another without row padding.
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t chroma = static_cast<size_t>(chroma_width) * ((height + 1) / 2);
  if (i420_.size() < luma + 2 * chroma)
    i420_.resize(luma + 2 * chroma);  // only grows
  uint8_t* y = i420_.data();
  uint8_t* u = y + luma;
  uint8_t* v = u + chroma;
  // libyuv's ARGB is B, G, R, A in memory: the platform's BGRA.
  if (libyuv::ARGBToI420(bgra, stride, y, width, u, chroma_width, v,
                         chroma_width, width, height) != 0) {
    return false;
  }
  picture->nv12 = false;
  picture->planes[0] = y;
  picture->planes[1] = u;
  picture->planes[2] = v;
  picture->strides[0] = width;
  picture->strides[1] = chroma_width;
  picture->strides[2] = chroma_width;
  return true;
}

// Expects no engine and no format description to be present. On success engine_, format_ and
// engine_config_ belong together; on failure engine_ is empty again, so the next picture makes a
// new attempt.
bool Session::OpenEngine(const VTEncoderConfig& config) {
  engine_ = config.hevc ? CreateX265Backend() : CreateX264Backend();
  if (!engine_->Open(config)) {
    engine_.reset();
    return false;
  }
  const auto& sets = engine_->ParameterSets();
  // These point into the engine's own parameter sets, so the engine has to stay alive until the
  // description has been made.
  std::vector<const uint8_t*> pointers;
  std::vector<size_t> sizes;
  for (const auto& set : sets) {
    pointers.push_back(set.data());
    sizes.push_back(set.size());
  }
  const OSStatus status =
      config.hevc
          ? CMVideoFormatDescriptionCreateFromHEVCParameterSets(
                sets.size(), pointers.data(), sizes.data(), 4, &format_)
          : CMVideoFormatDescriptionCreateFromH264ParameterSets(
                sets.size(), pointers.data(), sizes.data(), 4, &format_);
  if (status != 0) {
    engine_.reset();
    return false;
  }
  engine_config_ = config;
  // Times from the previous engine's stream must not count towards the key interval of the new
  // one.
  last_key_pts_us_.reset();
  return true;
}

void Session::CloseEngine() {
  engine_.reset();
  if (format_) {
    CFRelease(format_);
    format_ = nullptr;
  }
}

// Leaves no frame pending: each one has been delivered or reported as failed on return. The engine
// survives only if it held nothing back, so completing frames without reordering does not cost a
// new key frame.
void Session::Drain() {
  if (engine_ && engine_->DelayedFrames() > 0) {
    outputs_.clear();
    const bool ok = engine_->Flush(&outputs_);
    Deliver(&outputs_);
    // Neither engine takes pictures after a flush.
    CloseEngine();
    if (!ok)
      FailPending();
  }
  // Whatever the engine never gave back is reported, not forgotten.
  FailPending();
}

void Session::Deliver(std::vector<VTEncoderOutput>* outputs) {
  for (VTEncoderOutput& output : *outputs) {
    auto it = pending_.find(output.id);
    // An id that is not pending has already been reported or was never submitted; skipping it
    // avoids a second callback.
    if (it == pending_.end())
      continue;
    const FrameMeta meta = it->second;
    pending_.erase(it);
    if (output.key_frame) {
      // Key frames the engine places by itself also restart the interval. Taking the maximum keeps
      // a late output from moving the time back: with a key frame already requested at 3000000,
      // one coming out for 1000000 changes nothing.
      last_key_pts_us_ =
          std::max(last_key_pts_us_.value_or(output.pts_us), output.pts_us);
    }
    CMBlockBufferRef block = nullptr;
    CMSampleBufferRef sample = nullptr;
    CMSampleTimingInfo timing;
    timing.duration = kCMTimeInvalid;
    // The caller's own time is returned unchanged, not the value rounded to microseconds; only the
    // decode time comes from the engine.
    timing.presentationTimeStamp = meta.pts;
    timing.decodeTimeStamp = CMTimeMake(output.dts_us, 1000000);
    if (output.data.empty() ||
        CMBlockBufferCreateWithMemoryBlock(output.data.data(),
                                           output.data.size(), &block) != 0 ||
        CMSampleBufferCreateReady(block, format_, &timing, &sample) != 0) {
      CFRelease(block);
      Fail(meta.ref_con, kVTAllocationFailedErr, 0);
      continue;
    }
    CFRelease(block);
    std::vector<CFDictionary>* attachments =
        CMSampleBufferGetSampleAttachmentsArray(sample, true);
    // The sample buffer holds a single sample, so its attachments are the first entry.
    CFDictionary& entry = attachments->front();
    entry[kCMSampleAttachmentKey_DependsOnOthers] = !output.key_frame;
    if (!output.key_frame)
      entry[kCMSampleAttachmentKey_NotSync] = true;
    callback_(ref_con_, meta.ref_con, 0, 0, sample);
    // Drops the session's reference; a callback that wants the sample for longer must have
    // retained it.
    CFRelease(sample);
  }
  outputs->clear();
}

// Reports a frame without a sample. Dropped frames come through here as well, with status 0 and
// the dropped flag.
void Session::Fail(void* source_ref_con,
                   OSStatus status,
                   VTEncodeInfoFlags flags) {
  callback_(ref_con_, source_ref_con, status, flags, nullptr);
}

void Session::FailPending() {
  // In submission order, so the caller sees the failures in frame order.
  std::vector<std::pair<int64_t, void*>> left;
  for (const auto& [id, meta] : pending_)
    left.emplace_back(id, meta.ref_con);
  pending_.clear();
  // The map has no useful order. Ids are unique, so they alone decide the sorting.
  std::sort(left.begin(), left.end());
  for (const auto& [id, ref_con] : left)
    Fail(ref_con, kVTVideoEncoderMalfunctionErr, 0);
}

Session* AsSession(VTCompressionSessionRef session) {
  // Valid because VTCompressionSessionCreate makes its handles as Session objects.
  return static_cast<Session*>(session);
}

}  // namespace

OSStatus VTCompressionSessionCreate(
    int32_t width,
    int32_t height,
    CMVideoCodecType codec_type,
    const CFDictionary* encoder_specification,
    const VTSourceImageBufferAttributes* source_image_buffer_attributes,
    VTCompressionOutputCallback output_callback,
    void* output_callback_ref_con,
    VTCompressionSessionRef* compression_session_out) {
  if (!compression_session_out)
    return kVTParameterErr;
  *compression_session_out = nullptr;
  // Tested after the result has been cleared, so an injected failure leaves a null handle like the
  // other errors do.
  if (std::optional<OSStatus> injected = TakeInjectedFailure(kVTInjectCreate))
    return *injected;
  // The engines take 4:2:0 pictures of even size only.
  if (width <= 0 || height <= 0 || (width & 1) || (height & 1) ||
      !output_callback) {
    return kVTParameterErr;
  }
  bool hevc = false;
  if (codec_type == kCMVideoCodecType_HEVC) {
    if (!HevcAvailable(/*main10=*/false))
      return kVTCouldNotFindVideoEncoderErr;
    hevc = true;
  } else if (codec_type != kCMVideoCodecType_H264) {
    return kVTCouldNotFindVideoEncoderErr;
  }
  CVPixelBufferPoolBufferAttributes pool_attributes;
  // The default when the caller names no format. The choice shapes the pool only: EncodeFrame
  // takes any accepted format, whatever the pool makes.
  pool_attributes.pixel_format_type = k420v;
  if (source_image_buffer_attributes) {
    if (source_image_buffer_attributes->pixel_format_type) {
      pool_attributes.pixel_format_type =
          *source_image_buffer_attributes->pixel_format_type;
    }
    pool_attributes.buffer.opengles_compatibility =
        source_image_buffer_attributes->opengles_compatibility;
    pool_attributes.buffer.iosurface_backed =
        source_image_buffer_attributes->iosurface_properties;
  }
  if (!IsAccepted(pool_attributes.pixel_format_type))
    return kVTParameterErr;
  pool_attributes.width = static_cast<size_t>(width);
  pool_attributes.height = static_cast<size_t>(height);
  CVPixelBufferPoolRef pool = nullptr;
  // The injected case skips pool creation and still succeeds, giving a session whose pool is null.
  if (!TakeInjectedFailure(kVTInjectNoPool) &&
      CVPixelBufferPoolCreate(nullptr, &pool_attributes, &pool) !=
          kCVReturnSuccess) {
    return kVTAllocationFailedErr;
  }
  *compression_session_out = new Session(width, height, hevc, output_callback,
                                         output_callback_ref_con, pool);
  return 0;
}

OSStatus VTSessionSetProperty(VTSessionRef session,
                              std::string_view key,
                              const VTPropertyValue& value) {
  if (!session)
    return kVTParameterErr;
  return AsSession(session)->SetProperty(key, value);
}

OSStatus VTSessionCopyProperty(VTSessionRef session,
                               std::string_view key,
                               VTPropertyValue* value_out) {
  if (!session)
    return kVTParameterErr;
  return AsSession(session)->CopyProperty(key, value_out);
}

CVPixelBufferPoolRef VTCompressionSessionGetPixelBufferPool(
    VTCompressionSessionRef session) {
  return session ? AsSession(session)->pool() : nullptr;
}

// The duration is not passed on; delivered samples carry an invalid duration.
OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session,
                                         CVImageBufferRef image_buffer,
                                         CMTime presentation_time_stamp,
                                         CMTime duration,
                                         const CFDictionary* frame_properties,
                                         void* source_frame_ref_con,
                                         VTEncodeInfoFlags* info_flags_out) {
  if (!session) {
    // Without a session there is no EncodeFrame call to clear the flags, so it is done here.
    if (info_flags_out)
      *info_flags_out = 0;
    return kVTParameterErr;
  }
  return AsSession(session)->EncodeFrame(image_buffer, presentation_time_stamp,
                                         frame_properties, source_frame_ref_con,
                                         info_flags_out);
}

OSStatus VTCompressionSessionCompleteFrames(VTCompressionSessionRef session,
                                            CMTime complete_until) {
  if (!session)
    return kVTParameterErr;
  return AsSession(session)->CompleteFrames();
}

void VTCompressionSessionInvalidate(VTCompressionSessionRef session) {
  if (session)
    AsSession(session)->Invalidate();
}

std::vector<std::string> AVAssetExportSessionAllExportPresets() {
  std::vector<std::string> presets = {
      "AVAssetExportPresetLowQuality", "AVAssetExportPresetMediumQuality",
      "AVAssetExportPresetHighestQuality", "AVAssetExportPreset1280x720"};
  // Asks the same question as session creation, so the HEVC preset is listed only when an HEVC
  // session would find an encoder.
  if (HevcAvailable(/*main10=*/false))
    presets.push_back(AVAssetExportPresetHEVCHighestQuality);
  return presets;
}

// Affects later checks only; sessions that already exist keep their codec.
void SetHEVCEncoderAvailableForTesting(std::optional<bool> available) {
  HevcOverride& o = GetHevcOverride();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.available = available;
}

}  // namespace platform
