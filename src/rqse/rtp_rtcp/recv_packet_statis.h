// Per-sequence-number events of one receive stream (received, received
// without a transport-wide number, FEC arrived, recovered), evaluated after
// they have settled into loss ratios, event shares and the extremes of the
// arrival spacing.
#ifndef RQSE_RTP_RTCP_RECV_PACKET_STATIS_H_
#define RQSE_RTP_RTCP_RECV_PACKET_STATIS_H_

#include <cstdint>
#include <map>

#include "base/rtc_base/critical_section.h"

namespace webrtc_qos {

class RecvPacketStatis {
 public:
  enum Kind {
    kReceived = 1,
    kReceivedNoTransportSn = 2,
    kFec = 3,
    kRecovered = 4
  };

  struct Result {
    float share[4] = {};  // entries with kind 1, 2, 3, 4 over the span
    float loss = 0;       // without kind 1
    float loss_without_1_2 = 0;
    float loss_without_1_2_4 = 0;
    int32_t max_spacing_ms = 0;
    int32_t min_spacing_ms = -1;
    int32_t span = 0;
    // Mode 2: the second set.
    float second_set_loss = 0;
    int32_t second_set_count = 0;
  };

  RecvPacketStatis() = default;

  void SetMode(int mode);
  void OnPacket(uint16_t sequence_number, int kind);
  void SetSecondSetValue(uint16_t key, int32_t value);
  // -1 when the table gave no result, else 0.
  int GetStatistics(Result* result);
  size_t size() const;

 private:
  static constexpr size_t kMaxEntries = 3000;
  static constexpr int64_t kSettleMs = 3000;

  struct Entry {
    int32_t count[4] = {};
    int64_t last_ms = 0;
  };

  int EvaluateTable(Result* result);

  rtc::CriticalSection lock_;
  std::map<uint16_t, Entry> table_;
  std::map<uint16_t, int32_t> second_set_;
  int mode_ = 0;
  int32_t max_spacing_ms_ = 0;
  int32_t min_spacing_ms_ = -1;
  int64_t last_received_ms_ = 0;
  bool has_last_received_ = false;
  uint16_t last_evaluated_ = 0;
  bool has_last_evaluated_ = false;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RECV_PACKET_STATIS_H_
