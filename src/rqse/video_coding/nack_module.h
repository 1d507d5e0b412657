// Decides which missing video packets of one stream are asked for again,
// when, and when to give up and ask for a key frame or a long-term-reference
// recovery instead. Shown every packet before the packet buffer; run every
// 20 ms by the process thread for time-driven re-requests.
//
// Requests leave after the module's lock is released: the senders reach the
// RTP module, while the call statistics call UpdateRtt under their own lock,
// so sending under this lock could close a cycle between the two.
#ifndef RQSE_VIDEO_CODING_NACK_MODULE_H_
#define RQSE_VIDEO_CODING_NACK_MODULE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "rqse/rtp_rtcp/sequence_number_util.h"
#include "rqse/utility/process_thread.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

class VCMPacket;

class NackSender {
 public:
  virtual ~NackSender() = default;
  virtual void SendNack(const std::vector<uint16_t>& sequence_numbers) = 0;
};

struct LtrRecoveryInfo {
  int32_t idr_number = -1;
  int32_t frame_number = -1;
  int32_t last_correct_frame_number = -1;
};

class KeyFrameRequestSender {
 public:
  virtual ~KeyFrameRequestSender() = default;
  virtual void RequestKeyFrame() = 0;
  virtual void RequestReferencePictureSelection(uint64_t value) = 0;
  virtual void RequestVbcm(uint64_t value) = 0;
  virtual bool LtrEnabled() = 0;
  virtual void GetLtrRecoveryInfo(LtrRecoveryInfo* info) = 0;
};

class NackModule : public Module {
 public:
  // `resend_floor_config` is the call configuration's value that selects the
  // 25 ms resend floor at 46 or more (null: the 50 ms floor).
  NackModule(webrtc::Clock* clock,
             NackSender* nack_sender,
             KeyFrameRequestSender* keyframe_request_sender,
             const int32_t* resend_floor_config = nullptr);
  ~NackModule() override;

  // Time-driven requests sent for this packet while it was missing; 0 for
  // a packet that was not missing.
  int OnReceivedPacket(const VCMPacket& packet);
  void ClearUpTo(uint16_t seq_num);
  void UpdateRtt(int64_t rtt_ms);

  int64_t TimeUntilNextProcess() override;
  void Process() override;

  // The process-wide NACK time-out (ms); shared by every module.
  static int NackTimeoutMs();
  static void SetNackTimeoutMsForTesting(int ms);

  // Inspection for tests.
  std::vector<uint16_t> NackList() const;

 private:
  struct NackInfo {
    uint16_t seq_num = 0;
    uint16_t send_at_seq_num = 0;
    int64_t sent_at_time = -1;
    int retries = 0;
    int64_t created_at_time = 0;
  };
  enum NackFilterOptions { kSeqNumOnly, kTimeOnly, kSeqNumAndTime };
  // What a call under the lock leaves to be sent once it is released.
  struct Outgoing {
    std::vector<uint16_t> nacks;
    bool request_key_frame = false;
    bool request_ltr_recovery = false;
    std::string timeout_message;
  };
  struct OlderFirst {
    bool operator()(uint16_t a, uint16_t b) const {
      return IsNewerSequenceNumber(b, a);
    }
  };

  void AddPacketsToNack(uint16_t seq_num_start,
                        uint16_t seq_num_end,
                        bool ltr_enabled,
                        Outgoing* out);
  bool RemovePacketsUntilKeyFrame();
  std::vector<uint16_t> GetNackBatch(NackFilterOptions options,
                                     bool first_frame);
  int64_t ResendIntervalMs() const;
  void Send(Outgoing* out);

  rtc::CriticalSection crit_;
  webrtc::Clock* const clock_;
  NackSender* const nack_sender_;
  KeyFrameRequestSender* const keyframe_request_sender_;
  const int32_t* const resend_floor_config_;
  std::map<uint16_t, NackInfo, OlderFirst> nack_list_;
  std::set<uint16_t, OlderFirst> keyframe_list_;
  bool initialized_ = false;
  int64_t rtt_ms_ = 50;
  uint16_t newest_seq_num_ = 0;
  std::atomic<int64_t> next_process_time_ms_{-1};
  int64_t last_keyframe_request_ms_ = 0;
  uint32_t ssrc_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_NACK_MODULE_H_
