// The packets waiting in the paced sender, in arrival order and in the
// priority heap that decides which goes next, with the byte, frame and
// layer counters the statistics read, the optional duplicate filters and the
// map of packets removed by a temporal-layer drop. No lock: the pacer calls
// it under its own.
#ifndef RQSE_PACING_PACKET_QUEUE_H_
#define RQSE_PACING_PACKET_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <map>
#include <set>
#include <vector>

namespace webrtc_qos::paced_sender {

struct Packet {
  Packet() = default;
  Packet(int32_t priority,
         uint32_t ssrc,
         uint16_t sequence_number,
         int64_t capture_time_ms,
         int64_t enqueue_time_ms,
         uint64_t bytes,
         bool retransmission,
         uint64_t enqueue_order)
      : priority(priority),
        ssrc(ssrc),
        sequence_number(sequence_number),
        capture_time_ms(capture_time_ms),
        enqueue_time_ms(enqueue_time_ms),
        bytes(bytes),
        retransmission(retransmission),
        enqueue_order(enqueue_order) {}

  int32_t priority = 0;
  uint32_t ssrc = 0;
  uint16_t sequence_number = 0;
  int64_t capture_time_ms = 0;
  int64_t enqueue_time_ms = 0;
  uint64_t bytes = 0;
  bool retransmission = false;
  bool marker = false;
  int64_t resend_no = 0;
  uint64_t enqueue_order = 0;
  // 1 and 2 audio, 3 video key frame, 4 video delta frame.
  int32_t frame_type = 0;
  int32_t tid = -1;
  bool is_ltr_recovery = false;
  // Where the record sits in the queue's list (set by Push).
  std::list<Packet>::iterator this_it;
};

// Bytes and frames (packets with the marker) per class since the last
// statistics snapshot. Key class: key frame or LTR recovery; layer 0: other
// packets of layer 0; upper: the rest (an unknown layer included).
struct PacketQueueCounters {
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  uint64_t key_bytes_in = 0, key_frames_in = 0;
  uint64_t l0_bytes_in = 0, l0_frames_in = 0;
  uint64_t upper_bytes_in = 0, upper_frames_in = 0;
  uint64_t key_bytes_out = 0, key_frames_out = 0;
  uint64_t l0_bytes_out = 0, l0_frames_out = 0;
  uint64_t upper_bytes_out = 0, upper_frames_out = 0;
};

class PacketQueue {
 public:
  // A temporal-layer drop is remembered this long, and the map is pruned
  // at most once per kDropMapCleanIntervalMs.
  static constexpr int64_t kDropMemoryMs = 3000;
  static constexpr int64_t kDropMapCleanIntervalMs = 1000;
  static constexpr size_t kMaxDropMapSsrcs = 10;
  static constexpr size_t kMaxDropMapEntriesPerSsrc = 2000;

  explicit PacketQueue(int64_t now_ms);
  virtual ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Refused silently (with a verbose line) when a duplicate filter of
  // `enable_pace_sender_no_dup` says so.
  void Push(const Packet& packet);
  // Takes the top packet off the heap; it stays in the list and the counters
  // until FinishPop or Requeue. The heap must not be empty.
  Packet* PopTop();
  void Requeue(Packet* packet);
  void FinishPop(Packet* packet);
  void AdvanceQueueTime(int64_t now_ms);
  void DropAll();
  // Drops the packets whose enqueue order is below `order`; later ones stay.
  // Returns the SSRCs of the packets dropped.
  std::set<uint32_t> DropEnqueuedBefore(uint64_t order);
  // tid 0 keeps key-frame and LTR-recovery packets.
  void DropTemporalLayer(int32_t tid, int64_t now_ms);
  bool WasDropped(int32_t frame_type,
                  uint32_t ssrc,
                  uint16_t sequence_number,
                  uint64_t bytes,
                  int64_t now_ms);

  bool Empty() const { return heap_.empty(); }
  size_t SizeInPackets() const { return heap_.size(); }
  uint64_t SizeInBytes() const { return bytes_; }
  // 0 when empty.
  int64_t OldestEnqueueTimeMs() const;
  int64_t AverageQueueTimeMs() const;

  const PacketQueueCounters& counters() const { return counters_; }
  PacketQueueCounters& mutable_counters() { return counters_; }
  int32_t layer_count(int32_t tid) const { return layer_count_[tid]; }
  size_t DropMapSsrcCount() const { return drop_map_.size(); }

 private:
  struct DroppedPacket {
    int32_t frame_type;
    uint32_t ssrc;
    uint16_t sequence_number;
    uint64_t bytes;
    int64_t drop_time_ms;
  };
  struct AudioResend {
    uint16_t sequence_number;
    int64_t resend_no;
    int32_t uses;
  };
  // True when `a` goes after `b` (a max-heap on the send order).
  struct Comparator {
    bool operator()(const Packet* a, const Packet* b) const;
  };

  static bool IsKeyClass(const Packet& p) {
    return p.frame_type == 3 || p.is_ltr_recovery;
  }
  static bool IsUnprotectedLayer0(const Packet& p) {
    return p.tid == 0 && !p.is_ltr_recovery && p.frame_type != 3;
  }
  static bool IsAudioResend(const Packet& p) {
    return (p.frame_type == 1 || p.frame_type == 2) && p.retransmission;
  }
  bool AddtoDupeSet(const Packet& p);
  bool AddToAudioResendDupeSet(const Packet& p);
  void RemoveFromDupeSet(const Packet& p);
  void RemoveFromAudioResendDupeSet(const Packet& p);
  void RememberDroppedPacket(const Packet& p, int64_t now_ms);
  void ClearOldDropMap(int64_t now_ms);

  std::list<Packet> packets_;  // newest at the front
  std::vector<Packet*> heap_;
  uint64_t bytes_ = 0;
  PacketQueueCounters counters_;
  std::map<uint32_t, std::set<uint16_t>> dupe_set_;
  std::map<uint32_t, std::map<uint16_t, DroppedPacket>> drop_map_;
  int64_t last_drop_map_clean_ms_ = 0;
  int32_t layer_count_[3] = {0, 0, 0};
  int32_t unprotected_layer0_count_ = 0;
  std::map<uint32_t, std::map<uint16_t, AudioResend>> audio_resend_set_;
  int64_t queue_time_sum_ms_ = 0;
  int64_t time_last_updated_ms_;
};

}  // namespace webrtc_qos::paced_sender

#endif  // RQSE_PACING_PACKET_QUEUE_H_
