/*
 * Orders received frames by picture id and spatial layer, tracks which have their references, and
 * hands them out when their decode time comes. InsertFrame validates a frame, links it to the
 * entries it depends on and spreads continuity to frames that waited for it. NextFrame polls for
 * the first decodable frame after the last one handed out; HandOut then feeds the jitter and
 * timing objects, releases dependents and trims history. Entries outlive their frames as history,
 * and crit_ guards the map and the iterators kept into it. With the stream jitter option on, a
 * histogram of stream gaps also supplies an extra delay.
 */
#include "rqse/video_coding/frame_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/clock.h"
#include "rqse/rtp_rtcp/sequence_number_util.h"
#include "rqse/utility/option_store.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/jitter_estimator.h"
#include "rqse/video_coding/timing.h"

namespace webrtc_qos {
namespace video_coding {

namespace {

constexpr int64_t kPeriodicLogMs = 60000;
constexpr int64_t kFullWarningIntervalMs = 1000;
constexpr int32_t kJitterOne = 1 << 30;            // 1.0 in Q30
// 32538/32768 of the old weight is kept per sample. The remaining 230/32768 equals kJitterAdd in
// Q30 (230 * 32768 = 0x730000), so decay plus one sample brings the total back to 1.0.
constexpr int32_t kJitterForget = 32538;           // Q15
constexpr int32_t kJitterAdd = 0x730000;           // one sample's weight
constexpr int32_t kJitterP95Bucket0 = 1020054732;  // 0.95 in Q30
constexpr int32_t kJitterTail = 53687091;          // 0.05 in Q30

// Compares across the 32-bit wrap: 10 is newer than 0xFFFFFFF6, being 20 ticks ahead. Equal values
// are not newer, and at exactly half the range the larger number wins, so two values can never
// each be newer than the other.
bool IsNewerTimestamp(uint32_t timestamp, uint32_t previous) {
  const uint32_t forward = timestamp - previous;
  return forward != 0 && (forward < 0x80000000u ||
                          (forward == 0x80000000u && timestamp > previous));
}

}  // namespace

FrameDelayTracker::FrameDelayTracker(int64_t now_ms) : reset_ms_(now_ms) {}

void FrameDelayTracker::Reset(int64_t now_ms) {
  *this = FrameDelayTracker(now_ms);
}

// Yields how much later a frame came than its timestamp spacing predicts. With 3000 ticks (33 ms)
// between frames that completed 40 ms apart, the delay is 7 ms. A frame older than the previous
// one returns false and leaves the state alone, so it cannot become the base of the next
// measurement.
bool FrameDelayTracker::ComputeFrameDelay(uint32_t timestamp,
                                          int64_t* delay_ms,
                                          int64_t now_ms) {
  // A zero wall time means no previous frame, so this first one just becomes the base.
  if (prev_wall_ms_ == 0) {
    prev_timestamp_ = timestamp;
    prev_wall_ms_ = now_ms;
    *delay_ms = 0;
    return true;
  }
  int32_t wraps_since_prev = 0;
  // The value fell but the signed difference is positive, so the 32-bit counter wrapped forward.
  // From 4294967000 to 2704 is 3000 ticks.
  if (timestamp<prev_timestamp_&& static_cast<int32_t>(timestamp -
                                                       prev_timestamp_)> 0) {
    wraps_since_prev = 1;
  } else if (timestamp > prev_timestamp_ &&
             static_cast<int32_t>(prev_timestamp_ - timestamp) > 0) {
    wraps_since_prev = -1;
  }
  if (wraps_since_prev < 0 ||
      (wraps_since_prev == 0 && timestamp < prev_timestamp_)) {
    *delay_ms = 0;
    return false;
  }
  wraps_ += wraps_since_prev;
  // Adding 0.5 before the cast rounds to the nearest millisecond, which works because backward
  // steps have already returned.
  last_ts_diff_ms_ = static_cast<int64_t>(
      (static_cast<double>(wraps_since_prev) * 4294967296.0 +
       static_cast<double>(timestamp) - static_cast<double>(prev_timestamp_)) /
          90.0 +
      0.5);
  *delay_ms = now_ms - prev_wall_ms_ - last_ts_diff_ms_;
  prev_timestamp_ = timestamp;
  prev_wall_ms_ = now_ms;
  return true;
}

// Picture ids compare with wrap-around, so 65535 sorts before 0; layers of one picture go from low
// to high. This is a usable map order only while the stored ids span less than half the id range,
// which InsertFrame watches over.
bool FrameBuffer::FrameKeyOrder::operator()(const FrameKey& a,
                                            const FrameKey& b) const {
  if (a.picture_id == b.picture_id)
    return a.spatial_layer < b.spatial_layer;
  return IsNewerSequenceNumber(b.picture_id, a.picture_id);
}

// The iterators start at frames_.end(), which stands for "none" throughout, so frames_ must be
// declared before them. The option is read once here; changing it later does not affect an
// existing buffer.
FrameBuffer::FrameBuffer(uint32_t ssrc,
                         webrtc::Clock* clock,
                         VCMJitterEstimator* jitter_estimator,
                         VCMTiming* timing,
                         VCMReceiveStatisticsCallback* stats_callback)
    : ssrc_(ssrc),
      clock_(clock),
      jitter_estimator_(jitter_estimator),
      timing_(timing),
      inter_frame_delay_(clock->TimeInMilliseconds()),
      last_decoded_frame_it_(frames_.end()),
      last_continuous_frame_it_(frames_.end()),
      next_frame_it_(frames_.end()),
      stats_callback_(stats_callback),
      stream_jitter_opt_(IsOptionEqual("enable_stream_jitter_opt", "true")) {
  InitJitterHistogram(&jitter_opt_weights_);
}

FrameBuffer::~FrameBuffer() = default;

// Starts with weights that roughly halve per bucket, in Q30. The 14 terms before the shift are
// 8193, 4096, 2048 and so on down to 1; they add up to 16384, and 16384 << 16 is exactly 1.0.
// UpdateStreamJitter relies on that total.
void FrameBuffer::InitJitterHistogram(std::array<int32_t, 65>* histogram) {
  for (size_t k = 0; k < histogram->size(); ++k) {
    (*histogram)[k] =
        k < 14 ? static_cast<int32_t>(static_cast<uint32_t>(16386 >> (k + 1))
                                      << 16)
               : 0;
  }
}

size_t FrameBuffer::FramesHeldForTesting() {
  rtc::CritScope lock(&crit_);
  return frames_.size();
}

int64_t FrameBuffer::stream_jitter_delay_ms() const {
  rtc::CritScope lock(&crit_);
  return stream_jitter_delay_ms_;
}

// HandOut reads the mode: 3 passes a round-trip multiplier of 0 to the jitter estimate, other
// values pass 1.
void FrameBuffer::SetProtectionMode(int mode) {
  rtc::CritScope lock(&crit_);
  RTC_LOG(LS_INFO) << "FrameBuffer::SetProtectionMode mode " << mode;
  protection_mode_ = mode;
}

void FrameBuffer::Start() {
  rtc::CritScope lock(&crit_);
  stopped_ = false;
}

void FrameBuffer::Stop() {
  rtc::CritScope lock(&crit_);
  stopped_ = true;
  // Makes a NextFrame call that is between its search and its hand-out go round again, where it
  // sees stopped_.
  new_continuous_frame_ = true;
}

// Takes no lock; the counter is read with load() in the periodic log.
void FrameBuffer::OnFrameDecoded() {
  ++frames_decoded_;
}

// Polls without sleeping: kNotYet asks the caller to call again. waiting_since_ms_ survives
// between calls, so the timeout covers a run of polls. With max_wait_ms 200 and a first empty poll
// at 1000, the polls before 1200 give kNotYet and the first one from 1200 on gives kWaitTimeout.
FrameBuffer::ReturnReason FrameBuffer::NextFrame(
    int64_t max_wait_ms,
    std::unique_ptr<FrameObject>* frame_out) {
  const int64_t latest_return_ms = clock_->TimeInMilliseconds() + max_wait_ms;
  // "Pull again with the time left" is this loop, never recursion.
  while (true) {
    int64_t now_ms = clock_->TimeInMilliseconds();
    int64_t wait_ms = max_wait_ms;
    if (now_ms - last_periodic_log_ms_ > kPeriodicLogMs) {
      rtc::CritScope lock(&crit_);
      RTC_LOG(LS_INFO) << "frame pulled ssrc=" << ssrc_
                       << ", rcv_f_cnt=" << frames_received_
                       << ", rcv_keyf_cnt=" << keyframes_received_
                       << ", out_cnt=" << frames_out_
                       << ", decoded_cnt=" << frames_decoded_.load();
      last_periodic_log_ms_ = now_ms;
    }
    {
      rtc::CritScope lock(&crit_);
      // Cleared before the search, so that a set flag after it means a frame became continuous in
      // the meantime.
      new_continuous_frame_ = false;
      if (stopped_)
        return kBufferStopped;
      next_frame_it_ = frames_.end();
      // The search runs from just after the last handed-out entry up to and including the last
      // continuous one. Both ends can be absent: no continuous frame means nothing to look for, no
      // decoded frame means starting at the beginning.
      if (last_continuous_frame_it_ != frames_.end()) {
        auto it = last_decoded_frame_it_ == frames_.end()
                      ? frames_.begin()
                      : std::next(last_decoded_frame_it_);
        const auto stop = std::next(last_continuous_frame_it_);
        for (; it != frames_.end() && it != stop; ++it) {
          // Entries can lack a frame because they were created as placeholders for references that
          // have not arrived.
          if (!it->second.continuous || it->second.num_missing_decodable > 0 ||
              !it->second.frame) {
            continue;
          }
          FrameObject* frame = it->second.frame.get();
          next_frame_it_ = it;
          // -1 marks a render time not yet computed. It is stored on the frame, so later polls
          // keep the same time instead of recomputing it from a newer clock value.
          if (frame->RenderTime() == -1) {
            frame->SetRenderTime(timing_->ComputeRenderTime(
                frame->rtp_timestamp, now_ms, num_frames_buffered_));
          }
          wait_ms = timing_->WaitTimeUntilDecode(frame->RenderTime(), now_ms);
          break;
        }
      }
      if (waiting_since_ms_ == 0)
        waiting_since_ms_ = now_ms;
    }

    // Positive when there is time left and either no frame was found or the found one is not due.
    // A due frame gives a wait of zero or less and falls through to the hand-out.
    if (std::min(latest_return_ms - now_ms, wait_ms) > 0) {
      if (now_ms - waiting_since_ms_ < max_wait_ms)
        return kNotYet;
      waiting_since_ms_ = 0;
      rtc::CritScope lock(&crit_);
      RTC_LOG(LS_WARNING)
          << "frame next timeout ssrc=" << ssrc_
          << ", buffsize=" << frames_.size()
          << ", buffed=" << num_frames_buffered_ << ", last_decode="
          << (last_decoded_frame_it_ == frames_.end()
                  ? -1
                  : last_decoded_frame_it_->first.picture_id)
          << ", last_pic="
          << (frames_.empty() ? -1 : frames_.rbegin()->first.picture_id)
          << ", last_continuous="
          << (last_continuous_frame_it_ == frames_.end()
                  ? -1
                  : last_continuous_frame_it_->first.picture_id)
          << ", buffer_begin_pic="
          << (frames_.empty() ? -1 : frames_.begin()->first.picture_id)
          << ", buffer_end_pic="
          << (frames_.empty() ? -1 : frames_.rbegin()->first.picture_id)
          << ", last_ts=" << last_jitter_timestamp_
          << ", last_decode_ts=" << last_decoded_frame_timestamp_;
      return kWaitTimeout;
    }
    waiting_since_ms_ = 0;
    // A frame that became continuous since the search may precede the chosen one, so the search is
    // repeated.
    if (new_continuous_frame_.exchange(false))
      continue;

    {
      rtc::CritScope lock(&crit_);
      now_ms = clock_->TimeInMilliseconds();
      // The lock was released after the search. An InsertFrame in between may have cleared the
      // map, which sets next_frame_it_ to end(), so it is checked again.
      if (next_frame_it_ != frames_.end() && next_frame_it_->second.frame) {
        *frame_out = HandOut(next_frame_it_, now_ms);
        return kFrameReady;
      }
    }
    if (now_ms >= latest_return_ms)
      return kWaitTimeout;
    max_wait_ms = latest_return_ms - now_ms;
  }
}

// Must be called with crit_ held and an entry that still has its frame. Only the frame leaves; the
// entry stays in the map as history, so that later frames can find it as a fulfilled reference.
std::unique_ptr<FrameObject> FrameBuffer::HandOut(FrameMap::iterator entry,
                                                  int64_t now_ms) {
  std::unique_ptr<FrameObject> frame = std::move(entry->second.frame);
  frame->hand_out_time_us = rtc::TimeUTCMicros();

  // A resent frame completes late because of the resend, so it gives no jitter sample and does not
  // move the current delay.
  if (!frame->WasRetransmitted()) {
    int64_t frame_delay = 0;
    if (inter_frame_delay_.ComputeFrameDelay(frame->rtp_timestamp, &frame_delay,
                                             frame->CompletionTime())) {
      jitter_estimator_->AddFrameSample(frame_delay,
                                        static_cast<uint32_t>(frame->length));
    }
    const double rtt_mult = protection_mode_ == 3 ? 0.0 : 1.0;
    timing_->SetJitterDelay(jitter_estimator_->JitterEstimate(rtt_mult));
    timing_->AdvanceCurrentDelay(frame->RenderTime(), now_ms);
  }
  // Runs after the delay update, since the target delay is one of the things tested. On failure
  // the estimator and timing restart, and the render time is computed again from the fresh state.
  if (IsRenderTimingOutOfBounds(*frame, now_ms)) {
    jitter_estimator_->Reset();
    timing_->Reset();
    frame->SetRenderTime(timing_->ComputeRenderTime(
        frame->rtp_timestamp, now_ms, num_frames_buffered_));
  }
  UpdateJitterDelay();
  PropagateDecodability(entry->second);

  // Only logs; the frame goes out anyway. It must run before AdvanceLastDecodedFrame replaces the
  // previous key and timestamp. A higher layer of the same picture shares the timestamp and is
  // expected here.
  if (last_decoded_frame_it_ != frames_.end() &&
      !IsNewerTimestamp(frame->rtp_timestamp, last_decoded_frame_timestamp_)) {
    const FrameKey& last = last_decoded_frame_it_->first;
    const bool higher_layer_of_same_picture =
        frame->rtp_timestamp == last_decoded_frame_timestamp_ &&
        frame->picture_id == last.picture_id &&
        frame->spatial_layer > last.spatial_layer;
    if (!higher_layer_of_same_picture) {
      RTC_LOG(LS_WARNING) << "Frame ssrc=" << ssrc_
                          << " with (timestamp:picture_id:spatial_id) ("
                          << frame->rtp_timestamp << ":" << frame->picture_id
                          << ":" << int{frame->spatial_layer} << ")"
                          << " sent to decoder after frame with"
                          << " (timestamp:picture_id:spatial_id) ("
                          << last_decoded_frame_timestamp_ << ":"
                          << last.picture_id << ":" << int{last.spatial_layer}
                          << ").";
    }
  }
  AdvanceLastDecodedFrame(entry);
  last_decoded_frame_timestamp_ = frame->rtp_timestamp;

  if (frame->frame_type == EncodedImage::kKey) {
    RTC_LOG(LS_INFO) << "[first_frame] keyframe recv ssrc=" << ssrc_
                     << ", info key_idx: " << keyframes_received_
                     << " all_idx: " << frames_received_
                     << " out_idx: " << frames_out_
                     << " picid: " << frame->picture_id
                     << " ariv_tm: " << frame->ReceivedTime() << " recv_ms: "
                     << frame->CompletionTime() - frame->ReceivedTime()
                     << " wait_ms: " << now_ms - frame->CompletionTime();
  }
  // frames_out_ is raised just below, so one is added to include this frame. The callback runs
  // while crit_ is held.
  if (stats_callback_)
    stats_callback_->OnFrameBufferOutputUpdated(frames_out_ + 1,
                                                frames_received_);
  ++frames_out_;
  RTC_LOG(LS_VERBOSE) << "video rend interval:" << now_ms - last_hand_out_ms_;
  last_hand_out_ms_ = now_ms;
  return frame;
}

// A render time is out of bounds when it is negative, when it lies more than
// kMaxAllowedRenderDelayMs from now in either direction, or when the target delay itself exceeds
// that limit.
bool FrameBuffer::IsRenderTimingOutOfBounds(const FrameObject& frame,
                                            int64_t now_ms) {
  if (frame.RenderTime() < 0)
    return true;
  if (std::llabs(frame.RenderTime() - now_ms) > kMaxAllowedRenderDelayMs) {
    RTC_LOG(LS_WARNING) << "A frame ssrc=" << ssrc_
                        << " about to be decoded is out of the configured "
                        << "delay bounds ("
                        << std::llabs(frame.RenderTime() - now_ms) << " > "
                        << kMaxAllowedRenderDelayMs
                        << "). Resetting the video jitter buffer.";
    return true;
  }
  if (timing_->TargetDelay() > kMaxAllowedRenderDelayMs) {
    RTC_LOG(LS_WARNING) << "The video ssrc=" << ssrc_
                        << " target delay has grown larger than "
                        << kMaxAllowedRenderDelayMs << " ms.";
    return true;
  }
  return false;
}

void FrameBuffer::UpdateJitterDelay() {
  if (!stats_callback_)
    return;
  int decode_ms, max_decode_ms, current_delay_ms, target_delay_ms,
      jitter_buffer_ms, min_playout_delay_ms, render_delay_ms;
  if (timing_->GetDelays(&decode_ms, &max_decode_ms, &current_delay_ms,
                         &target_delay_ms, &jitter_buffer_ms,
                         &min_playout_delay_ms, &render_delay_ms)) {
    stats_callback_->OnFrameBufferTimingsUpdated(
        decode_ms, max_decode_ms, current_delay_ms, target_delay_ms,
        jitter_buffer_ms, min_playout_delay_ms, render_delay_ms);
  }
}

// Returns the picture id of the last continuous frame, or -1 if there is none. A dropped frame
// leaves that value as it was, except that after a clearing step it is -1. Checks go from the
// frame alone, to the whole buffer, to its references.
int FrameBuffer::InsertFrame(std::unique_ptr<FrameObject> frame) {
  // Reported before any check, so frames dropped further down are included.
  if (stats_callback_) {
    stats_callback_->OnCompleteFrame(frame->is_keyframe(), frame->length,
                                     frame->ReceivedTime());
  }
  rtc::CritScope lock(&crit_);
  const FrameKey key{frame->picture_id, frame->spatial_layer};
  int last_continuous_picture_id =
      last_continuous_frame_it_ == frames_.end()
          ? -1
          : last_continuous_frame_it_->first.picture_id;

  if (!HasValidReferences(*frame)) {
    RTC_LOG(LS_WARNING) << "Frame ssrc=" << ssrc_
                        << " with (picture_id:spatial_id) (" << key.picture_id
                        << ":" << int{key.spatial_layer}
                        << ") has invalid frame references, dropping frame.";
    return last_continuous_picture_id;
  }

  if (num_frames_buffered_ >= kMaxFramesBuffered) {
    RTC_LOG(LS_VERBOSE) << "Frame ssrc=" << ssrc_
                        << " with (picture_id:spatial_id) (" << key.picture_id
                        << ":" << int{key.spatial_layer}
                        << ") could not be inserted due to the frame "
                        << "buffer being full, dropping frame.";
    ++dropped_while_full_;
    const int64_t now_ms = clock_->TimeInMilliseconds();
    // At most one warning per interval; the count gathers the overflows since the previous
    // warning.
    if (now_ms - last_full_warning_ms_ > kFullWarningIntervalMs) {
      RTC_LOG(LS_WARNING) << "ssrc=" << ssrc_
                          << " During past 1 second:" << dropped_while_full_
                          << " frames should be inserted. Clear full Frame "
                             "Buffer";
      dropped_while_full_ = 0;
      last_full_warning_ms_ = now_ms;
    }
    // The new frame is not dropped here: it goes on into the emptied buffer. If it names
    // references, it waits there, as none of them is present any more.
    ClearEverything();
    last_continuous_picture_id = -1;
  }

  // Groups temporal ids by three: 0 to 2 give class 0, 3 to 5 give class 1. On spatial layer 0 a
  // change of class counts as a switch, so id 2 followed by 3 clears the buffer. On other layers
  // the spatial layer is compared, and a previous layer of 0 is not a switch.
  const int temporal_class = frame->temporal_id / 3;
  const bool layer_switch =
      frame->spatial_layer != 0
          ? (last_inserted_stream_id_ != 0 &&
             frame->spatial_layer != last_inserted_stream_id_)
          : (last_inserted_temporal_layer_ != -1 &&
             temporal_class != last_inserted_temporal_layer_);
  if (layer_switch) {
    RTC_LOG(LS_INFO) << "ssrc=" << ssrc_
                     << " when simulcast downlink case, big and small "
                        "switching was detected, clearing buffer. "
                        "frame->spatial_layer="
                     << int{frame->spatial_layer}
                     << ", last_inserted_frame_stream_id_="
                     << last_inserted_stream_id_
                     << ",  last_inserted_frame_temporal_layer_="
                     << last_inserted_temporal_layer_
                     << ", frame->temporal_layer=" << temporal_class;
    ClearEverything();
    last_continuous_picture_id = -1;
  }

  // The key is not after the last one handed out. If the timestamp is not newer either, or the
  // frame needs references, it is simply late and is dropped. Otherwise the ids have restarted:
  // after id 500 at timestamp 90000, id 10 at 93000 without references begins a new sequence.
  if (last_decoded_frame_it_ != frames_.end() &&
      !FrameKeyOrder()(last_decoded_frame_it_->first, key)) {
    if (!IsNewerTimestamp(frame->rtp_timestamp,
                          last_decoded_frame_timestamp_) ||
        frame->num_references > 0) {
      RTC_LOG(LS_WARNING) << "Frame ssrc=" << ssrc_
                          << " with (picture_id:spatial_id) (" << key.picture_id
                          << ":" << int{key.spatial_layer}
                          << ") inserted after frame ("
                          << last_decoded_frame_it_->first.picture_id << ":"
                          << int{last_decoded_frame_it_->first.spatial_layer}
                          << ") was handed off for decoding, dropping frame.";
      return last_continuous_picture_id;
    }
    RTC_LOG(LS_WARNING) << "ssrc=" << ssrc_
                        << " A jump in picture id was detected, clearing "
                           "buffer.";
    ClearFramesAndHistory();
    last_continuous_picture_id = -1;
  }

  // An id about half the picture-id space away from every stored one: the
  // map's order would not hold with it.
  if (!frames_.empty() && FrameKeyOrder()(key, frames_.begin()->first) &&
      FrameKeyOrder()(frames_.rbegin()->first, key)) {
    RTC_LOG(LS_WARNING) << "ssrc=" << ssrc_
                        << " A jump in picture id was detected, clearing "
                           "buffer.";
    // With 100 and 30000 stored, 40000 would sort both before 100 and after 30000, so the old
    // entries have to go.
    ClearFramesAndHistory();
    last_continuous_picture_id = -1;
  }

  // emplace returns an existing entry when there is one. A placeholder left by an earlier
  // dependent is filled in with its dependent list intact; an entry that already holds a frame
  // means a duplicate.
  auto info = frames_.emplace(key, FrameInfo()).first;
  if (info->second.frame) {
    RTC_LOG(LS_WARNING) << "Frame ssrc=" << ssrc_
                        << " with (picture_id:spatial_id) (" << key.picture_id
                        << ":" << int{key.spatial_layer}
                        << ") already inserted, dropping frame.";
    return last_continuous_picture_id;
  }

  // Counted before the reference check, so the frame numbers also cover frames refused there.
  frame->frame_index = ++frames_received_;
  if (frame->frame_type == EncodedImage::kKey)
    frame->key_frame_index = ++keyframes_received_;

  if (!UpdateFrameInfoWithIncomingFrame(*frame, info))
    return last_continuous_picture_id;

  // Reached only by accepted frames, so a dropped one does not influence the detection of a layer
  // switch.
  last_inserted_temporal_layer_ = temporal_class;
  last_inserted_stream_id_ = frame->spatial_layer;
  UpdatePlayoutDelays(*frame);
  if (stream_jitter_opt_)
    UpdateStreamJitter(*frame);
  jitter_estimator_->SetExtraDelay(stream_jitter_delay_ms_);

  // Moved only now, because the steps above still read *frame.
  info->second.frame = std::move(frame);
  ++num_frames_buffered_;

  // No reference is outstanding, so this frame and those that waited on it become continuous.
  // PropagateContinuity also sets last_continuous_frame_it_, which makes the read after it valid.
  if (info->second.num_missing_continuous == 0) {
    info->second.continuous = true;
    PropagateContinuity(info);
    last_continuous_picture_id = last_continuous_frame_it_->first.picture_id;
    new_continuous_frame_ = true;
  }
  return last_continuous_picture_id;
}

// The count is checked first because it bounds the reads of references. References must be older
// than the frame and distinct: a repeated one would be counted twice as missing. Layer 0 has no
// layer below it to predict from, and subtracting 1 there would wrap to 255.
bool FrameBuffer::HasValidReferences(const FrameObject& frame) const {
  if (frame.num_references > FrameObject::kMaxFrameReferences)
    return false;
  for (size_t i = 0; i < frame.num_references; ++i) {
    if (!IsNewerSequenceNumber(frame.picture_id, frame.references[i]))
      return false;
    for (size_t j = i + 1; j < frame.num_references; ++j) {
      if (frame.references[i] == frame.references[j])
        return false;
    }
  }
  return !(frame.inter_layer_predicted && frame.spatial_layer == 0);
}

// Works out two counts. missing_continuous is the references not yet continuous; missing_decodable
// is those not yet handed out. Say 7 refers to 5 and 6, 5 was the last handed out and 6 has not
// arrived: both counts go from 2 to 1, and 7 is recorded as a dependent of 6.
bool FrameBuffer::UpdateFrameInfoWithIncomingFrame(const FrameObject& frame,
                                                   FrameMap::iterator info) {
  const FrameKey key{frame.picture_id, frame.spatial_layer};
  struct Dependency {
    FrameKey key;
    bool continuous;
  };
  std::vector<Dependency> not_yet_fulfilled;
  size_t missing_continuous = frame.num_references;
  size_t missing_decodable = frame.num_references;
  for (size_t i = 0; i < frame.num_references; ++i) {
    const FrameKey ref{frame.references[i], frame.spatial_layer};
    auto ref_info = frames_.find(ref);
    // The reference is at or before the last handed-out frame. If its entry is still there, it was
    // handed out, since AdvanceLastDecodedFrame erases skipped entries. If it is gone, it was
    // skipped or trimmed from history and can no longer be fulfilled.
    if (last_decoded_frame_it_ != frames_.end() &&
        !FrameKeyOrder()(last_decoded_frame_it_->first, ref)) {
      if (ref_info == frames_.end()) {
        RTC_LOG(LS_WARNING)
            << "Frame ssrc=" << ssrc_ << " with (picture_id:spatial_id) ("
            << key.picture_id << ":" << int{key.spatial_layer}
            << " depends on a non-decoded frame more previous than "
            << "the last decoded frame, dropping frame.";
        return false;
      }
      --missing_continuous;
      --missing_decodable;
      continue;
    }
    const bool continuous =
        ref_info != frames_.end() && ref_info->second.continuous;
    not_yet_fulfilled.push_back({ref, continuous});
  }
  bool inter_layer_pending = false;
  FrameKey lower{frame.picture_id,
                 static_cast<uint8_t>(frame.spatial_layer - 1)};
  if (frame.inter_layer_predicted) {
    ++missing_continuous;
    ++missing_decodable;
    inter_layer_pending = true;
  }

  // Every dependency record is checked before any is written, so that a
  // refused frame leaves nothing behind. Stream content decides how many
  // frames name one reference; past the array's room the frame is refused.
  auto full = [&](const FrameKey& ref) {
    auto it = frames_.find(ref);
    return it != frames_.end() &&
           it->second.num_dependent_frames >= kMaxNumDependentFrames;
  };
  bool refuse = false;
  for (const Dependency& d : not_yet_fulfilled)
    refuse = refuse || full(d.key);
  // When the lower layer is the last frame handed out, no dependency is recorded on it, so its
  // room does not matter.
  if (inter_layer_pending &&
      !(last_decoded_frame_it_ != frames_.end() &&
        last_decoded_frame_it_->first.picture_id == lower.picture_id &&
        last_decoded_frame_it_->first.spatial_layer == lower.spatial_layer)) {
    refuse = refuse || full(lower);
  }
  if (refuse) {
    RTC_LOG(LS_WARNING) << "Frame ssrc=" << ssrc_
                        << " with (picture_id:spatial_id) (" << key.picture_id
                        << ":" << int{key.spatial_layer}
                        << ") references a frame that already has "
                        << kMaxNumDependentFrames
                        << " dependents, dropping frame.";
    return false;
  }

  for (const Dependency& d : not_yet_fulfilled) {
    // Indexing creates a placeholder for a reference that has not arrived. When that frame is
    // inserted, it finds this entry and the dependents gathered in it.
    FrameInfo& ref = frames_[d.key];
    if (ref.continuous)
      --missing_continuous;
    ref.dependent_frames[ref.num_dependent_frames++] = key;
  }
  if (inter_layer_pending) {
    auto ref = frames_.emplace(lower, FrameInfo()).first;
    if (ref->second.continuous)
      --missing_continuous;
    // A lower layer already handed out counts as decodable at once. Recording a dependency would
    // be useless, as its PropagateDecodability call has already run.
    if (ref == last_decoded_frame_it_) {
      --missing_decodable;
    } else {
      ref->second.dependent_frames[ref->second.num_dependent_frames++] = key;
    }
  }
  info->second.num_missing_continuous = missing_continuous;
  info->second.num_missing_decodable = missing_decodable;
  return true;
}

// Spreads continuity breadth first with a queue instead of recursion. If 2 waits on 1 and 3 on 2,
// inserting 1 makes all three continuous and moves the last continuous entry to 3. A dependent
// joins the queue when its count reaches zero, and the test for a positive count keeps it from
// joining twice.
void FrameBuffer::PropagateContinuity(FrameMap::iterator start) {
  if (last_continuous_frame_it_ == frames_.end())
    last_continuous_frame_it_ = start;
  std::vector<FrameMap::iterator> queue{start};
  for (size_t q = 0; q < queue.size(); ++q) {
    // A copy of the iterator, since push_back below may reallocate the queue.
    auto it = queue[q];
    if (FrameKeyOrder()(last_continuous_frame_it_->first, it->first))
      last_continuous_frame_it_ = it;
    for (size_t d = 0; d < it->second.num_dependent_frames; ++d) {
      auto dep = frames_.find(it->second.dependent_frames[d]);
      if (dep == frames_.end())
        continue;
      if (dep->second.num_missing_continuous > 0 &&
          --dep->second.num_missing_continuous == 0) {
        dep->second.continuous = true;
        queue.push_back(dep);
      }
    }
  }
}

void FrameBuffer::PropagateDecodability(const FrameInfo& info) {
  // Capped at insertion, so never past the array.
  for (size_t d = 0; d < info.num_dependent_frames; ++d) {
    auto dep = frames_.find(info.dependent_frames[d]);
    // The test for a positive count keeps the unsigned counter from wrapping below zero. Frames
    // that reach zero are found by the next search in NextFrame.
    if (dep != frames_.end() && dep->second.num_missing_decodable > 0)
      --dep->second.num_missing_decodable;
  }
}

// Turns the handed-out entry into history. It must lie after the previous decoded entry, or the
// loop would never meet it.
void FrameBuffer::AdvanceLastDecodedFrame(FrameMap::iterator decoded) {
  auto it = last_decoded_frame_it_ == frames_.end()
                ? frames_.begin()
                : std::next(last_decoded_frame_it_);
  --num_frames_buffered_;
  ++num_frames_history_;
  // Entries passed over are erased, as NextFrame looks only beyond the last decoded one. Those
  // still holding a frame also leave the buffered count, and an iterator to an erased entry is
  // moved to a live one.
  while (it != decoded) {
    if (it->second.frame)
      --num_frames_buffered_;
    if (it == last_continuous_frame_it_)
      last_continuous_frame_it_ = decoded;
    it = frames_.erase(it);
  }
  last_decoded_frame_it_ = decoded;
  // History grows by one per call, so erasing one entry is enough. The map's first entry is the
  // oldest, and iterators to it are set to end() before it goes.
  if (num_frames_history_ > kMaxFramesHistory) {
    if (last_continuous_frame_it_ == frames_.begin())
      last_continuous_frame_it_ = frames_.end();
    if (last_decoded_frame_it_ == frames_.begin())
      last_decoded_frame_it_ = frames_.end();
    frames_.erase(frames_.begin());
    --num_frames_history_;
  }
}

// A negative limit means the frame carries none, and the earlier limit stays in force.
void FrameBuffer::UpdatePlayoutDelays(const FrameObject& frame) {
  if (frame.playout_delay_min_ms >= 0)
    timing_->SetMinimumDelay(frame.playout_delay_min_ms);
  if (frame.playout_delay_max_ms >= 0)
    timing_->SetMaximumDelay(frame.playout_delay_max_ms);
}

// Turns the jump between successive inserted frames into a gap in milliseconds, adds it to a
// decaying histogram with 20 ms buckets, and takes the 95th percentile as the stream delay. The
// first frame just sets the base, and a frame repeating the timestamp or the picture id gives no
// sample.
void FrameBuffer::UpdateStreamJitter(const FrameObject& frame) {
  if (!stream_jitter_started_) {
    stream_jitter_started_ = true;
    last_jitter_picture_id_ = frame.picture_id;
    last_jitter_timestamp_ = frame.rtp_timestamp;
    return;
  }
  if (frame.rtp_timestamp == last_jitter_timestamp_ ||
      frame.picture_id == last_jitter_picture_id_) {
    return;
  }
  int64_t gap = 0;
  if (IsNewerSequenceNumber(frame.picture_id, last_jitter_picture_id_)) {
    const uint16_t d =
        static_cast<uint16_t>(frame.picture_id - last_jitter_picture_id_);
    // Unsigned difference: a wrap of the 32-bit timestamp reads forward.
    const uint32_t t =
        static_cast<uint32_t>(frame.rtp_timestamp - last_jitter_timestamp_) /
        90;
    if (d != 0 && t != 0) {
      // With 5 ids and 165 ms between the frames, the interval is 33 ms and the gap is 165 - 3 *
      // 33 = 66, which falls in bucket 3. A step of one id updates the interval but leaves the gap
      // at 0.
      frame_interval_ = static_cast<int32_t>(t / d);
      if (d >= 2 && d <= 20) {
        const int64_t g =
            static_cast<int64_t>(t) - 3 * int64_t{frame_interval_};
        gap = g > 0 ? g : 0;
      }
    }
  } else {
    const uint16_t k =
        static_cast<uint16_t>(last_jitter_picture_id_ - frame.picture_id);
    // A frame that arrives k ids late counts as k - 1 intervals: 4 late at 33 ms gives 99, which
    // falls in bucket 4.
    if (k >= 2 && k <= 40)
      gap = (k - 1) * int64_t{frame_interval_};
  }
  // A late frame becomes the base as well, so the next distance is measured from it.
  last_jitter_picture_id_ = frame.picture_id;
  last_jitter_timestamp_ = frame.rtp_timestamp;

  auto& h = jitter_opt_weights_;
  int64_t sum = 0;
  for (int32_t& bucket : h) {
    bucket = static_cast<int32_t>(int64_t{bucket} * kJitterForget / 32768);
    sum += bucket;
  }
  // Bucket index from the gap; negative or huge gaps land at the ends.
  const size_t index =
      static_cast<size_t>(std::clamp<int64_t>(gap / 20, 0, 64));
  // The decayed weights should sum to 1.0 less one sample. Integer division and earlier steps
  // leave a small difference, which the loop spreads from bucket 0 upward, changing each bucket by
  // at most a sixteenth so that none is distorted much.
  int64_t correction = sum - (kJitterOne - kJitterAdd);
  h[index] += kJitterAdd;
  for (size_t i = 0; i < h.size() && correction != 0; ++i) {
    const int64_t step = std::min<int64_t>(h[i] / 16, std::llabs(correction));
    if (correction > 0) {
      h[i] -= static_cast<int32_t>(step);
      correction -= step;
    } else {
      h[i] += static_cast<int32_t>(step);
      correction += step;
    }
  }
  // 1280 is 20 * 64, the last bucket, and stands if the walk finds no earlier answer.
  int64_t p95 = 1280;
  if (h[0] > kJitterP95Bucket0) {
    p95 = 0;
  } else {
    // rest is the weight above bucket i, and the first i that leaves at most 5 percent wins. The
    // unchanged starting table leaves about 25, 12.5, 6.2 and 3.1 percent after buckets 1 to 4,
    // which gives 80 ms.
    int64_t rest = int64_t{kJitterOne} - h[0];
    for (size_t i = 1; i < h.size(); ++i) {
      rest -= h[i];
      if (rest <= kJitterTail) {
        p95 = 20 * static_cast<int64_t>(i);
        break;
      }
    }
  }
  // Rises at once but falls by about a sixteenth per sample: from 160 with a percentile of 0 it
  // goes to (160 * 30 + 16) >> 5 = 150.
  stream_jitter_delay_ms_ =
      std::max(p95, (stream_jitter_delay_ms_ * 30 + 16) >> 5);
}

// Clearing the map invalidates the stored iterators, so all three are set to end() and the counts
// to zero with it. Jitter estimator, timing and the last decoded timestamp are kept, which suits a
// jump in picture ids alone.
void FrameBuffer::ClearFramesAndHistory() {
  frames_.clear();
  last_decoded_frame_it_ = frames_.end();
  last_continuous_frame_it_ = frames_.end();
  next_frame_it_ = frames_.end();
  num_frames_history_ = 0;
  num_frames_buffered_ = 0;
  InitJitterHistogram(&jitter_opt_weights_);
}

// The wider reset, for a full buffer or a layer switch: delays learned from the earlier frames are
// dropped as well.
void FrameBuffer::ClearEverything() {
  ClearFramesAndHistory();
  jitter_estimator_->Reset();
  timing_->Reset();
  last_decoded_frame_timestamp_ = 0;
}

}  // namespace video_coding
}  // namespace webrtc_qos
