// Decides, for each frame the packet buffer assembles, which earlier frames
// it depends on: by the picture-id extension (one reference, picture id minus
// its delta) or, without picture ids, by sequence number within groups of
// pictures that start at key frames. Frames whose reference is still missing
// wait in a stash and are retried whenever another frame is handed on.
//
// Lock order: the finder's lock, then (reading a frame's codec header) the
// packet buffer's; the packet buffer never calls in here holding its own.
#ifndef RQSE_VIDEO_CODING_RTP_FRAME_REFERENCE_FINDER_H_
#define RQSE_VIDEO_CODING_RTP_FRAME_REFERENCE_FINDER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/rtc_base/critical_section.h"
#include "rqse/rtp_rtcp/sequence_number_util.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {
namespace video_coding {

class RtpFrameObject;

class OnCompleteFrameCallback {
 public:
  virtual ~OnCompleteFrameCallback() = default;
  // Called with the finder's lock held.
  virtual void OnCompleteFrame(std::unique_ptr<RtpFrameObject> frame) = 0;
};

class RtpFrameReferenceFinder {
 public:
  // `clock` defaults to the process-wide real-time clock.
  RtpFrameReferenceFinder(uint32_t ssrc,
                          OnCompleteFrameCallback* frame_callback,
                          webrtc::Clock* clock = nullptr);
  ~RtpFrameReferenceFinder();

  void ManageFrame(std::unique_ptr<RtpFrameObject> frame);
  void PaddingReceived(uint16_t seq_num);
  // The decoder has consumed everything up to `seq_num`.
  void ClearTo(uint16_t seq_num);

  // Inspection for tests.
  size_t NumStashedFrames() const;

 private:
  static constexpr int kMaxStashedFrames = 50;
  static constexpr int kMaxNotYetReceivedFrames = 100;
  // Padding (and the numbers FEC packets took) is kept until the frame
  // before it completes: a frame waiting for a resend can see hundreds of
  // newer numbers arrive first (a 1080p frame is ~30 packets plus FEC), and
  // a gap whose padding was forgotten is never closed, so every later frame
  // of the group is lost. The same span as the packet buffer's missing set.
  static constexpr int kMaxPaddingAge = 1000;
  static constexpr int kMaxGofAge = 100;
  static constexpr int kMaxGofKeyDistance = 10000;
  static constexpr int64_t kIdleRestartMs = 50000;
  static constexpr int kPicIdLength = 1 << 15;

  enum FrameDecision { kStash = 0, kHandOff = 1, kDrop = 2 };

  struct OlderFirst16 {
    bool operator()(uint16_t a, uint16_t b) const {
      return IsNewerSequenceNumber(b, a);
    }
  };
  struct OlderFirst15 {
    bool operator()(uint16_t a, uint16_t b) const;
  };

  FrameDecision ManageFrameInternal(RtpFrameObject* frame);
  FrameDecision ManageFramePidOrSeqNum(RtpFrameObject* frame, int picture_id);
  FrameDecision ManageFrameH264(RtpFrameObject* frame);
  void UpdateLastPictureIdWithPadding(uint16_t seq_num);
  void RetryStashedFrames();
  void ResetPictureIdState();
  uint16_t UnwrapPictureId(uint16_t picture_id);
  void LogDecision(const char* tag,
                   const RtpFrameObject& frame,
                   FrameDecision decision) const;

  rtc::CriticalSection crit_;
  std::map<uint16_t, std::pair<uint16_t, uint16_t>, OlderFirst16>
      last_seq_num_gop_;
  int32_t last_picture_id_ = -1;
  int32_t stream_class_ = -1;
  uint16_t last_first_seq_num_ = 0;
  uint8_t stream_index_ = 0;
  std::set<uint16_t, OlderFirst16> stashed_padding_;
  int32_t last_unwrap_ = -1;
  std::set<uint16_t, OlderFirst15> not_yet_received_frames_;
  std::deque<std::unique_ptr<RtpFrameObject>> stashed_frames_;
  int32_t cleared_to_seq_num_ = -1;
  int64_t last_managed_ms_ = -1;
  // Set by a decision that restarts the stream; the stash is emptied once
  // the decision is taken, never while it is being walked.
  bool stash_reset_pending_ = false;
  webrtc::Clock* const clock_;
  const uint32_t ssrc_;
  OnCompleteFrameCallback* const frame_callback_;
  uint32_t managed_frames_per_tid_[4] = {};
};

}  // namespace video_coding
}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_RTP_FRAME_REFERENCE_FINDER_H_
