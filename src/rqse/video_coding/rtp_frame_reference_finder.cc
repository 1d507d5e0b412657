/*
 * Turns each incoming frame into a decision to hand off, stash or drop, filling in its picture id
 * and references on the way. Frames with a picture id and delta are checked against a set of
 * missing ids; frames without a picture id are checked against a map of key-frame groups. The
 * decision code never moves the frame: ManageFrame and RetryStashedFrames own it and carry the
 * decision out. A hand-off or new padding can unblock waiting frames, so both lead to another walk
 * of the stash. The public methods take the lock, and the private ones rely on it being held.
 */
#include "rqse/video_coding/rtp_frame_reference_finder.h"

#include <algorithm>
#include <optional>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/video_coding/frame_object.h"

namespace webrtc_qos {
namespace video_coding {

namespace {

constexpr uint16_t kPicIdMask = 0x7FFF;

// Counts the forward steps on the 15-bit ring. The mask folds a negative difference back in: from
// 32767 to 0 gives -32767, which masks to 1.
uint16_t ForwardDiff15(uint16_t from, uint16_t to) {
  return static_cast<uint16_t>((to - from) & kPicIdMask);
}

uint16_t MinDiff15(uint16_t a, uint16_t b) {
  return std::min(ForwardDiff15(a, b), ForwardDiff15(b, a));
}

// Wrap-aware order of 15-bit picture ids.
bool AheadOf15(uint16_t a, uint16_t b) {
  if (a == b)
    return false;
  // Ids exactly half a ring apart are equally far both ways, so the larger value counts as ahead.
  // Without this tie-break neither 0 nor 16384 would be ahead of the other, and a set ordered by
  // this test would treat them as the same id.
  if (MinDiff15(a, b) == 0x4000)
    return b < a;
  return ForwardDiff15(b, a) < 0x4000;
}

bool AheadOrAt16(uint16_t a, uint16_t b) {
  return a == b || IsNewerSequenceNumber(a, b);
}

}  // namespace

// Swapping the arguments puts the oldest id at begin(), which the pruning loop in ManageFrameH264
// relies on.
bool RtpFrameReferenceFinder::OlderFirst15::operator()(uint16_t a,
                                                       uint16_t b) const {
  return AheadOf15(b, a);
}

// The callback is borrowed and called without a check, so it must be non-null and stay alive as
// long as frames or padding are fed in.
RtpFrameReferenceFinder::RtpFrameReferenceFinder(
    uint32_t ssrc,
    OnCompleteFrameCallback* frame_callback,
    webrtc::Clock* clock)
    : clock_(clock ? clock : webrtc::Clock::GetRealTimeClock()),
      ssrc_(ssrc),
      frame_callback_(frame_callback) {}

RtpFrameReferenceFinder::~RtpFrameReferenceFinder() = default;

size_t RtpFrameReferenceFinder::NumStashedFrames() const {
  rtc::CritScope lock(&crit_);
  return stashed_frames_.size();
}

// The value -1 means no id has been seen, so the next frame with a picture id seeds both counters.
// This empties the stash directly and so must not run during a walk of it. Groups and stashed
// padding are kept.
void RtpFrameReferenceFinder::ResetPictureIdState() {
  stashed_frames_.clear();
  not_yet_received_frames_.clear();
  last_unwrap_ = -1;
  last_picture_id_ = -1;
}

void RtpFrameReferenceFinder::ManageFrame(
    std::unique_ptr<RtpFrameObject> frame) {
  rtc::CritScope lock(&crit_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (last_managed_ms_ != -1 && now_ms - last_managed_ms_ > kIdleRestartMs) {
    // The cleared position goes too, or a sender that resumes at a slightly lower sequence number
    // would have its frames dropped below.
    cleared_to_seq_num_ = -1;
    ResetPictureIdState();
    RTC_LOG(LS_WARNING)
        << "ManageFrame havenot any packet too long ,flush all buffer ssrc="
        << ssrc_;
  }

  const uint16_t first = frame->first_seq_num();
  if (cleared_to_seq_num_ != -1) {
    const uint16_t cleared = static_cast<uint16_t>(cleared_to_seq_num_);
    // Only a frame 1 to 999 numbers behind the cleared position is late. With 2000 cleared, 1001
    // is dropped, while 1000 is let through as a jump. Such a drop does not refresh the idle
    // timer.
    if (first != cleared && IsNewerSequenceNumber(cleared, first) &&
        static_cast<uint16_t>(cleared - first) <= 999) {
      RTC_LOG(LS_WARNING) << "Seq drop frame clear_seq=" << cleared_to_seq_num_
                          << ", frame_seq=" << first;
      return;
    }
  }

  last_managed_ms_ = now_ms;
  const FrameDecision decision = ManageFrameInternal(frame.get());
  // The new frame is not in the stash yet, so all of it can go. This must come before the switch
  // below, which may stash this frame or start a retry that reads the same flag.
  if (stash_reset_pending_) {
    stash_reset_pending_ = false;
    stashed_frames_.clear();
  }
  LogDecision("ManageFrame", *frame, decision);

  const std::optional<RTPVideoHeader> header = frame->CodecHeader();
  if (header && header->temporal_id >= 0) {
    // The mask keeps the index inside the four counters, so temporal id 4 is counted in slot 0.
    ++managed_frames_per_tid_[header->temporal_id & 3];
    frame->temporal_id = header->temporal_id;
  }
  RTC_LOG(LS_VERBOSE) << "ManageFrame mgt_frames_n "
                      << managed_frames_per_tid_[0] << " "
                      << managed_frames_per_tid_[1] << " "
                      << managed_frames_per_tid_[2] << " "
                      << managed_frames_per_tid_[3];

  switch (decision) {
    case kHandOff:
      frame_callback_->OnCompleteFrame(std::move(frame));
      RetryStashedFrames();
      break;
    case kStash:
      // The size is tested before the insert, so the stash holds at most 51 frames. New frames go
      // in at the front, which makes the back the one that has waited longest.
      if (stashed_frames_.size() > kMaxStashedFrames) {
        RTC_LOG(LS_WARNING)
            << "Max drop frame picture_id="
            << stashed_frames_.back()->picture_id << " ssrc=" << ssrc_;
        stashed_frames_.pop_back();
      }
      stashed_frames_.push_front(std::move(frame));
      break;
    case kDrop:
      RTC_LOG(LS_WARNING) << "Decision drop frame picture_id="
                          << frame->picture_id << " ssrc=" << ssrc_;
      break;
  }
}

void RtpFrameReferenceFinder::PaddingReceived(uint16_t seq_num) {
  rtc::CritScope lock(&crit_);
  const uint16_t oldest = static_cast<uint16_t>(seq_num - kMaxPaddingAge);
  // The set runs oldest first, so the loop can stop at the first number young enough. For padding
  // 5000, numbers before 4000 go and 4000 stays.
  for (auto it = stashed_padding_.begin();
       it != stashed_padding_.end() && IsNewerSequenceNumber(oldest, *it);) {
    it = stashed_padding_.erase(it);
  }
  stashed_padding_.insert(seq_num);
  UpdateLastPictureIdWithPadding(seq_num);
  RetryStashedFrames();
}

void RtpFrameReferenceFinder::ClearTo(uint16_t seq_num) {
  rtc::CritScope lock(&crit_);
  cleared_to_seq_num_ = seq_num;
  for (auto it = stashed_frames_.begin(); it != stashed_frames_.end();) {
    // A frame that starts exactly at seq_num stays, and unlike the check in ManageFrame there is
    // no limit on how far back this reaches.
    if (IsNewerSequenceNumber(seq_num, (*it)->first_seq_num()))
      it = stashed_frames_.erase(it);
    else
      ++it;
  }
}

// In each group, first is the last sequence number of the newest picture and second is the end of
// the unbroken run after it, padding included. If a picture ends at 104 and padding 106 arrives
// before 105, nothing moves until 105 comes; then both are absorbed and second becomes 106.
void RtpFrameReferenceFinder::UpdateLastPictureIdWithPadding(uint16_t seq_num) {
  // The newest group whose key is at or before `seq_num`.
  auto gop = last_seq_num_gop_.upper_bound(seq_num);
  // No group starts at or before this number, so the padding stays stashed for a later call.
  if (gop == last_seq_num_gop_.begin())
    return;
  --gop;
  uint16_t next = static_cast<uint16_t>(gop->second.second + 1);
  for (auto padding = stashed_padding_.find(next);
       padding != stashed_padding_.end() && *padding == next;
       padding = stashed_padding_.find(next)) {
    gop->second.second = next;
    stashed_padding_.erase(padding);
    ++next;
  }
  // A long group is moved to a recent key before 16-bit wrap-around could make its old key look
  // newer than current frames. A key of 100 moves once seq_num reaches 10101; the value is copied
  // first because the erase destroys it.
  if (static_cast<uint16_t>(seq_num - gop->first) > kMaxGofKeyDistance) {
    const auto value = gop->second;
    last_seq_num_gop_.erase(gop);
    last_seq_num_gop_[seq_num] = value;
  }
}

// Passes repeat until one hands nothing off, because the newest arrival is visited first. If
// frames 103-104 and 105-106 wait in that order of arrival for a key ending at 102, the first pass
// releases only 103-104 and the second releases 105-106.
void RtpFrameReferenceFinder::RetryStashedFrames() {
  bool handed_off;
  do {
    handed_off = false;
    for (auto it = stashed_frames_.begin(); it != stashed_frames_.end();) {
      const FrameDecision decision = ManageFrameInternal(it->get());
      LogDecision("RetryStashedFrames ", **it, decision);
      if (stash_reset_pending_) {
        // A stashed frame restarted the stream: the others belong to the
        // old one. This frame keeps its decision.
        stash_reset_pending_ = false;
        // The frame is moved out first, or clearing the stash would destroy it. The clear also
        // invalidates the iterator, hence the break.
        std::unique_ptr<RtpFrameObject> frame = std::move(*it);
        stashed_frames_.clear();
        if (decision == kStash)
          stashed_frames_.push_front(std::move(frame));
        else if (decision == kHandOff)
          frame_callback_->OnCompleteFrame(std::move(frame));
        handed_off = decision == kHandOff;
        break;
      }
      if (decision == kStash) {
        ++it;
        continue;
      }
      // The iterator is already on the next entry when the callback runs, so the callback must not
      // change the stash.
      std::unique_ptr<RtpFrameObject> frame = std::move(*it);
      it = stashed_frames_.erase(it);
      if (decision == kHandOff) {
        handed_off = true;
        frame_callback_->OnCompleteFrame(std::move(frame));
      } else {
        RTC_LOG(LS_WARNING)
            << "Retry drop frame picture_id=" << frame->picture_id
            << " ssrc=" << ssrc_;
      }
    }
  } while (handed_off);
}

// New and retried frames both come through here, so a stashed frame is decided afresh against the
// current state.
RtpFrameReferenceFinder::FrameDecision
RtpFrameReferenceFinder::ManageFrameInternal(RtpFrameObject* frame) {
  switch (frame->codec_type()) {
    case kVideoCodecH264:
    case kVideoCodecHEVC:
    case kVideoCodecI420:
    case kVideoCodecGeneric:
    case kVideoCodecUnknown:
      return ManageFrameH264(frame);
    default:
      return kDrop;
  }
}

RtpFrameReferenceFinder::FrameDecision RtpFrameReferenceFinder::ManageFrameH264(
    RtpFrameObject* frame) {
  const std::optional<RTPVideoHeader> header = frame->CodecHeader();
  if (!header)
    return kDrop;
  const RTPVideoHeader& h = *header;
  if (h.picture_id == -1 || h.ref_picid_delta == -1)
    return ManageFramePidOrSeqNum(frame, h.picture_id);

  const bool key = frame->rtp_frame_type() == kVideoFrameKey;
  // Temporal ids 0 to 2 form class 0 and 3 to 5 class 1; -1 also lands in class 0, as integer
  // division truncates. Without a stream index, a change of class marks a switch.
  const int32_t stream_class = h.temporal_id / 3;
  const bool switched =
      h.has_stream_index
          ? (stream_index_ != 0 && stream_index_ != h.stream_index)
          : (stream_class_ != -1 && stream_class_ != stream_class);
  if (switched) {
    // A delta frame must be newer than the last frame seen to cause a switch, while a key frame
    // may do so at any position because it needs no earlier picture.
    if (IsNewerSequenceNumber(frame->first_seq_num(), last_first_seq_num_) ||
        key) {
      // The stash may be being walked (this frame among it): it is emptied
      // by the caller once this decision is taken.
      stash_reset_pending_ = true;
      not_yet_received_frames_.clear();
      last_unwrap_ = -1;
      last_picture_id_ = -1;
      RTC_LOG(LS_INFO)
          << " Simulcast camera stream, big&small switch happend ssrc="
          << ssrc_;
    } else {
      RTC_LOG(LS_WARNING)
          << " Current frame's seqnum is older than last,it is reorder "
             "frame,drop it"
          << "  current_sn " << frame->first_seq_num() << "  last_seq_num_ "
          << last_first_seq_num_ << " ssrc=" << ssrc_;
      return kDrop;
    }
  }
  stream_class_ = stream_class;
  // This is stored even when the flag is clear, so a later flagged frame is compared with it.
  stream_index_ = h.stream_index;
  frame->spatial_layer = h.has_stream_index ? h.stream_index : 0;

  frame->picture_id = static_cast<uint16_t>(h.picture_id) & kPicIdMask;
  if (last_unwrap_ == -1)
    last_unwrap_ = h.picture_id;
  if (last_picture_id_ == -1)
    last_picture_id_ = frame->picture_id;
  // The path without picture ids stores a 16-bit sequence number here. A value of 40000 becomes
  // 7232, which the 15-bit comparisons below can use.
  if (last_picture_id_ >= kPicIdLength) {
    RTC_LOG(LS_ERROR)
        << " last_picture_id should not be lagger than 1 << 15 ssrc=" << ssrc_;
    last_picture_id_ &= kPicIdMask;
  }

  // Every id skipped on the way to this frame is recorded as missing: from 11 to 13, only 12 is
  // added. A late frame leaves last_picture_id_ alone.
  if (AheadOf15(frame->picture_id, static_cast<uint16_t>(last_picture_id_))) {
    last_picture_id_ = (last_picture_id_ + 1) & kPicIdMask;
    while (last_picture_id_ != frame->picture_id) {
      not_yet_received_frames_.insert(static_cast<uint16_t>(last_picture_id_));
      last_picture_id_ = (last_picture_id_ + 1) & kPicIdMask;
    }
  }
  // Arrival, not hand-off, takes an id off the missing set.
  not_yet_received_frames_.erase(frame->picture_id);
  const uint16_t oldest = static_cast<uint16_t>(
      (frame->picture_id - kMaxNotYetReceivedFrames) & kPicIdMask);
  // Ids more than 100 behind this frame are forgotten, and a reference to one of them no longer
  // holds a frame back.
  for (auto it = not_yet_received_frames_.begin();
       it != not_yet_received_frames_.end() && AheadOf15(oldest, *it);) {
    it = not_yet_received_frames_.erase(it);
  }

  last_first_seq_num_ = frame->first_seq_num();
  const uint16_t delta = static_cast<uint16_t>(h.ref_picid_delta);
  uint16_t reference = 0;
  if (key) {
    frame->num_references = 0;
    RTC_LOG(LS_INFO) << "handoff a key picid=" << frame->picture_id << " refno "
                     << frame->num_references << " refto "
                     << frame->references[0] << " tid " << h.temporal_id
                     << " ref_id " << delta << " first_seq "
                     << frame->first_seq_num() << " ssrc=" << ssrc_;
  } else {
    // The subtraction wraps at 15 bits, so picture 0 with delta 1 refers to 32767. With delta 0
    // the reference is the frame itself, just erased from the missing set, so it never waits.
    reference = static_cast<uint16_t>((frame->picture_id - delta) & kPicIdMask);
    if (not_yet_received_frames_.count(reference))
      return kStash;
    frame->num_references = 1;
    frame->references[0] = reference;
    if (delta == 0) {
      // A long-term-reference recovery frame: nothing received in order.
      frame->num_references = 0;
      RTC_LOG(LS_INFO) << "handoff a ltr picid=" << frame->picture_id
                       << ", ssrc=" << ssrc_;
    }
  }

  // Ids are widened only at hand-off, since the missing set works on 15 bits. References go first
  // so that last_unwrap_ ends on the picture itself.
  for (size_t i = 0; i < frame->num_references; ++i)
    frame->references[i] = UnwrapPictureId(frame->references[i]);
  frame->picture_id = UnwrapPictureId(frame->picture_id);
  RTC_LOG(LS_VERBOSE) << "ManageFrameH264 handoff picid " << frame->picture_id
                      << " refno " << frame->num_references << " refto "
                      << frame->references[0] << " tid " << h.temporal_id
                      << " ref_id " << delta << " ssrc=" << ssrc_;
  return kHandOff;
}

RtpFrameReferenceFinder::FrameDecision
RtpFrameReferenceFinder::ManageFramePidOrSeqNum(RtpFrameObject* frame,
                                                int picture_id) {
  const bool key = frame->rtp_frame_type() == kVideoFrameKey;
  // With a picture id but no delta, the frame is taken to depend on the picture just before it and
  // is handed off without waiting.
  if (picture_id != -1) {
    if (last_unwrap_ == -1)
      last_unwrap_ = picture_id;
    frame->picture_id =
        UnwrapPictureId(static_cast<uint16_t>(picture_id) & kPicIdMask);
    frame->num_references = key ? 0 : 1;
    frame->references[0] = static_cast<uint16_t>(frame->picture_id - 1);
    return kHandOff;
  }

  const uint16_t last = frame->last_seq_num();
  // A group is keyed by the last sequence number of its key frame. The check keeps a repeated key
  // frame from resetting a group that has already advanced.
  if (key && !last_seq_num_gop_.count(last))
    last_seq_num_gop_[last] = {last, last};
  if (last_seq_num_gop_.empty())
    return kStash;

  const uint16_t oldest = static_cast<uint16_t>(last - kMaxGofAge);
  // At least one group is kept however old it is, so a long run of delta frames still finds its
  // group.
  while (last_seq_num_gop_.size() > 1 &&
         IsNewerSequenceNumber(oldest, last_seq_num_gop_.begin()->first)) {
    last_seq_num_gop_.erase(last_seq_num_gop_.begin());
  }

  auto gop = last_seq_num_gop_.upper_bound(last);
  if (gop == last_seq_num_gop_.begin()) {
    RTC_LOG(LS_WARNING) << "Generic frame with packet range ["
                        << frame->first_seq_num() << ", " << last
                        << "] has no GoP, dropping frame ssrc=" << ssrc_;
    return kDrop;
  }
  --gop;
  const bool delta = frame->rtp_frame_type() == kVideoFrameDelta;
  // A delta frame must start right after the unbroken run: with the run ending at 104, one
  // starting at 107 waits until 105 and 106 are filled.
  if (delta &&
      static_cast<uint16_t>(frame->first_seq_num() - 1) != gop->second.second) {
    return kStash;
  }
  frame->picture_id = last;
  frame->num_references = delta ? 1 : 0;
  // The reference is read before the group advances below, or the frame would refer to itself.
  frame->references[0] = gop->second.first;
  if (IsNewerSequenceNumber(frame->picture_id, gop->second.first)) {
    gop->second.first = frame->picture_id;
    gop->second.second = frame->picture_id;
  }
  last_picture_id_ = frame->picture_id;
  // Padding that follows this frame may have arrived before it, so it is absorbed now; otherwise
  // the next delta frame would keep waiting.
  UpdateLastPictureIdWithPadding(frame->picture_id);
  return kHandOff;
}

// Extends a 15-bit id to 16 bits by taking the shorter way round from the last result, which it
// then replaces. After 32767, id 0 gives 32768 and id 1 gives 32769. Callers must seed
// last_unwrap_ first.
uint16_t RtpFrameReferenceFinder::UnwrapPictureId(uint16_t picture_id) {
  const uint16_t unwrap_15 = static_cast<uint16_t>(last_unwrap_) & kPicIdMask;
  const uint16_t diff = MinDiff15(unwrap_15, picture_id);
  if (AheadOf15(picture_id, unwrap_15))
    last_unwrap_ = static_cast<uint16_t>(last_unwrap_ + diff);
  else
    last_unwrap_ = static_cast<uint16_t>(last_unwrap_ - diff);
  return static_cast<uint16_t>(last_unwrap_);
}

void RtpFrameReferenceFinder::LogDecision(const char* tag,
                                          const RtpFrameObject& frame,
                                          FrameDecision decision) const {
  // Returning early spares the codec header read, which takes the packet buffer's lock.
  if (!rtc::LogMessage::IsLoggable(rtc::LS_VERBOSE))
    return;
  int picture_id = 0, tid = -1, delta = -1;
  if (frame.CodecSpecific()->codecType == kVideoCodecH264) {
    const std::optional<RTPVideoHeader> header = frame.CodecHeader();
    // A picture id of -1 is logged as 32767 because of the mask, while -1 in the log means there
    // was no header.
    picture_id = header ? (header->picture_id & kPicIdMask) : -1;
    if (header) {
      tid = header->temporal_id;
      delta = header->ref_picid_delta;
    }
  }
  RTC_LOG(LS_VERBOSE) << tag << " frame[" << frame.first_seq_num() << ", "
                      << frame.last_seq_num() << "]"
                      << " size " << frame.length << " length " << frame.length
                      << " times_nacked " << frame.times_nacked()
                      << " frame_type " << frame.rtp_frame_type()
                      << " codec_type " << frame.codec_type() << " timestamp "
                      << frame.FrameTimestamp() << " received_time "
                      << frame.ReceivedTime() << " render_time "
                      << frame.RenderTime() << " delayed_by_rtx "
                      << frame.WasRetransmitted() << " picture_id "
                      << picture_id << " tid " << tid << " rpicdelta " << delta
                      << " decision " << decision;
}

}  // namespace video_coding
}  // namespace webrtc_qos
