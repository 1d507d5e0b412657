/*
 * Gathers the packets of one stream into a ring of slots and turns each gapless run that ends in a
 * marker packet into a frame. A number finds its slot by seq_num % size_ in two parallel arrays:
 * data_buffer_ holds the records, sequence_buffer_ their state. InsertPacket and PaddingReceived
 * work under crit_, let FindFrames look for finished frames, and pass these to the callback after
 * releasing the lock. Payloads stay in their slots for GetBitstream to copy out until a clear
 * frees them, so a frame has to be read before its numbers are cleared.
 */
#include "rqse/video_coding/packet_buffer.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/video_coding/frame_object.h"

namespace webrtc_qos {
namespace video_coding {

namespace {

// Equality needs its own test because a number is not newer than itself. Wraps are covered: 2
// counts as ahead of 65535.
bool AheadOrAt(uint16_t a, uint16_t b) {
  return a == b || IsNewerSequenceNumber(a, b);
}

}  // namespace

rtc::scoped_refptr<PacketBuffer> PacketBuffer::Create(
    uint32_t ssrc,
    webrtc::Clock* clock,
    size_t start_buffer_size,
    size_t max_buffer_size,
    OnReceivedFrameCallback* frame_callback) {
  return rtc::scoped_refptr<PacketBuffer>(new PacketBuffer(
      ssrc, clock, start_buffer_size, max_buffer_size, frame_callback));
}

PacketBuffer::PacketBuffer(uint32_t ssrc,
                           webrtc::Clock* clock,
                           size_t start_buffer_size,
                           size_t max_buffer_size,
                           OnReceivedFrameCallback* frame_callback)
    : clock_(clock),
      ssrc_(ssrc),
      size_(start_buffer_size),
      max_size_(max_buffer_size),
      data_buffer_(start_buffer_size),
      sequence_buffer_(start_buffer_size),
      received_frame_callback_(frame_callback) {
  // Slots are found by a modulo; sizes must be powers of two so that a
  // doubling keeps the mapping of the whole 16-bit space consistent.
  RTC_CHECK(start_buffer_size > 0 && max_buffer_size <= 65536 &&
            start_buffer_size <= max_buffer_size);
  // A power of two shares no bit with the number below it: 512 & 511 is 0, 600 & 599 is not. Zero
  // would pass too, which is why the check above rules it out.
  RTC_CHECK((start_buffer_size & (start_buffer_size - 1)) == 0);
  RTC_CHECK((max_buffer_size & (max_buffer_size - 1)) == 0);
}

PacketBuffer::~PacketBuffer() {
  Clear();
}

int PacketBuffer::AddRef() const {
  return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The decrement both releases and acquires, so that what other threads wrote through their
// references is visible to the one that deletes. `count` is a local because no member may be read
// after the delete.
int PacketBuffer::Release() const {
  const int count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0)
    delete this;
  return count;
}

// Takes over the payload on each path: it ends up in a slot or is deleted, and `packet->dataPtr`
// is null on return, so the caller must not count on it afterwards. A late copy returns false, a
// duplicate true.
bool PacketBuffer::InsertPacket(VCMPacket* packet) {
  std::vector<std::unique_ptr<RtpFrameObject>> found_frames;
  {
    rtc::CritScope lock(&crit_);
    const uint16_t seq_num = packet->seqNum;
    size_t index = seq_num % size_;
    const uint16_t old_counter = insert_counter_++;
    if (old_counter == 1000 && !missing_packets_.empty()) {
      std::ostringstream missing;
      for (uint16_t s : missing_packets_)
        missing << s << ", ";
      RTC_LOG(LS_INFO) << "[first_frame] misseds v_pkt: " << missing.str();
    }
    // Set before any packet is turned away, so late copies and duplicates also count as traffic.
    last_received_packet_ms_ = clock_->TimeInMilliseconds();

    const RTPVideoHeader& vh = packet->video_header;
    if (!first_packet_received_) {
      first_seq_num_ = seq_num;
      first_packet_received_ = true;
      RTC_LOG(LS_INFO) << "Insertpacket, first packet info:"
                       << " sn " << seq_num << " rpicdelta "
                       << vh.ref_picid_delta << " tid " << vh.temporal_id
                       << " picid " << vh.picture_id << " non_stand_scc "
                       << int{vh.non_stand_scc} << " non_stand_rcc "
                       << int{vh.non_stand_rcc} << " fbeg "
                       << packet->is_first_packet_in_frame;
    } else if (IsNewerSequenceNumber(first_seq_num_, seq_num)) {
      // Up to 999 behind a cleared first number: a late copy of a packet
      // already consumed. Farther behind: the sequence restarted.
      if (static_cast<uint16_t>(first_seq_num_ - seq_num) <= 999 &&
          is_cleared_to_first_seq_num_) {
        // With first_seq_num_ at 500 after a ClearTo, 498 is 2 behind and dropped here. Storing it
        // would reopen a range already given up.
        delete[] packet->dataPtr;
        packet->dataPtr = nullptr;
        RTC_LOG(LS_VERBOSE) << "PacketBuffer::InsertPacket " << first_seq_num_
                            << " is ahead of "
                            << " sn " << seq_num;
        return false;
      }
      // An older number that is accepted moves the start back, so that the next ClearTo begins at
      // it and frees its slot.
      first_seq_num_ = seq_num;
    }

    if (sequence_buffer_[index].used) {
      if (data_buffer_[index].seqNum == seq_num) {
        delete[] packet->dataPtr;
        packet->dataPtr = nullptr;
        RTC_LOG(LS_VERBOSE) << "PacketBuffer::InsertPacket "
                            << " duplicate packet at [" << index << "]"
                            << " sn " << seq_num;
        return true;
      }
      // The slot belongs to another number with the same remainder: with 512 slots, 100 and 612
      // meet, with 1024 they do not. At the maximum size ExpandBufferSize() empties the buffer and
      // returns false, which ends the loop with the slot free.
      while (ExpandBufferSize() && sequence_buffer_[seq_num % size_].used) {
      }
      index = seq_num % size_;
      if (sequence_buffer_[index].used) {
        delete[] packet->dataPtr;
        packet->dataPtr = nullptr;
        RTC_LOG(LS_WARNING)
            << "PacketBuffer::InsertPacket "
            << " full packet buffer when examining at [" << index << "]"
            << " sn " << seq_num;
        return false;
      }
      // A failed growth cleared the buffer: this packet starts it again.
      if (!first_packet_received_) {
        first_seq_num_ = seq_num;
        first_packet_received_ = true;
      }
    }

    ContinuityInfo& info = sequence_buffer_[index];
    info.frame_begin = vh.frame_begin != 0;
    info.frame_end = packet->markerBit;
    info.seq_num = seq_num;
    // ClearTo resets only `used`, so both flags may still be set from the slot's last packet.
    info.continuous = false;
    info.frame_created = false;
    info.used = true;
    data_buffer_[index] = *packet;
    packet->dataPtr = nullptr;
    RTC_LOG(LS_VERBOSE) << "seqbuf[" << index << "] "
                        << " sn " << seq_num << " fbeg " << info.frame_begin
                        << " fend " << info.frame_end << " cont 0 fcreated 0"
                        << " rpicdelta " << vh.ref_picid_delta << " tid "
                        << vh.temporal_id << " picid " << vh.picture_id
                        << " ts " << packet->timestamp << " non_stand_scc "
                        << int{vh.non_stand_scc} << " non_stand_rcc "
                        << int{vh.non_stand_rcc} << " frametype "
                        << packet->frameType;

    // Has to precede FindFrames(): a frame completed by this packet erases the missing numbers up
    // to its end, and gaps recorded afterwards would stay listed.
    UpdateMissingPackets(seq_num);

    const int64_t now_ms = clock_->TimeInMilliseconds();
    // Repeated because a failed growth resets the time stored at the top.
    last_received_packet_ms_ = now_ms;
    if (packet->frameType == kVideoFrameKey)
      last_received_keyframe_packet_ms_ = now_ms;

    found_frames = FindFrames(seq_num);

    if (now_ms - last_stats_log_ms_ > 60000) {
      last_stats_log_ms_ = now_ms;
      RTC_LOG(LS_INFO) << "frame found ssrc=" << ssrc_ << ", seq=" << seq_num
                       << ", frame=" << frames_found_
                       << ", keyframe=" << keyframes_found_
                       << ", T0=" << frames_per_tid_[0]
                       << ", T1=" << frames_per_tid_[1]
                       << ", T2=" << frames_per_tid_[2]
                       << ", T3=" << frames_per_tid_[3] << ", Total="
                       << frames_per_tid_[0] + frames_per_tid_[1] +
                              frames_per_tid_[2] + frames_per_tid_[3];
    }
  }
  // The lock is no longer held here, so the callback may take locks of its own without tying their
  // order to crit_.
  for (auto& frame : found_frames)
    received_frame_callback_->OnReceivedFrame(std::move(frame));
  return true;
}

// Padding is not stored and takes no slot. Its number updates the missing list as a media packet's
// would, and the search for frames starts at the number after it. The last-received times stay as
// they are.
void PacketBuffer::PaddingReceived(uint16_t seq_num) {
  std::vector<std::unique_ptr<RtpFrameObject>> found_frames;
  {
    rtc::CritScope lock(&crit_);
    UpdateMissingPackets(seq_num);
    found_frames = FindFrames(static_cast<uint16_t>(seq_num + 1));
  }
  for (auto& frame : found_frames)
    received_frame_callback_->OnReceivedFrame(std::move(frame));
}

// Gives up everything from first_seq_num_ up to and including `seq_num` and moves the start to the
// number after it. From then on InsertPacket drops late copies from just behind the start. Before
// the first packet there is nothing to clear, and a target behind the start frees no slot.
void PacketBuffer::ClearTo(uint16_t seq_num, bool detail_log) {
  rtc::CritScope lock(&crit_);
  if (!first_packet_received_)
    return;
  is_cleared_to_first_seq_num_ = true;

  std::ostringstream detail;
  uint32_t delta_packets = 0;
  uint16_t first_delta_seq = 0, last_delta_seq = 0;
  int first_pic_id = 0, last_pic_id = 0;
  bool have_first_pic = false;
  uint16_t cleared = 0;
  while (AheadOrAt(seq_num, first_seq_num_)) {
    const size_t index = first_seq_num_ % size_;
    const ContinuityInfo& info = sequence_buffer_[index];
    const VCMPacket& slot = data_buffer_[index];
    if (detail_log) {
      const int pic_id = slot.video_header.picture_id;
      if (slot.frameType == kVideoFrameKey) {
        if (info.frame_begin) {
          detail << "Key::beg[" << index << "] "
                 << " sn=" << slot.seqNum << " picid=" << pic_id << ";";
        } else if (info.frame_end) {
          detail << "Key::end[" << index << "] "
                 << " sn=" << slot.seqNum << " picid=" << pic_id
                 << " continuous=" << info.continuous
                 << " rpicdelta=" << slot.video_header.ref_picid_delta
                 << " tid=" << slot.video_header.temporal_id << ";";
        } else {
          detail << "Key::mid[" << index << "] "
                 << " sn=" << slot.seqNum << " picid=" << pic_id << ";";
        }
      } else {
        ++delta_packets;
        if (pic_id != 0) {
          if (!have_first_pic) {
            have_first_pic = true;
            first_pic_id = pic_id;
            first_delta_seq = slot.seqNum;
          } else {
            last_pic_id = pic_id;
            last_delta_seq = slot.seqNum;
          }
        }
      }
    }
    if (info.used) {
      delete[] data_buffer_[index].dataPtr;
      // The timestamp and other fields stay in the slot, so readers must check `used` first. The
      // null keeps a later delete[] in ClearLocked() from freeing the payload twice.
      data_buffer_[index].dataPtr = nullptr;
    }
    sequence_buffer_[index].used = false;
    ++first_seq_num_;
    // A target far ahead of the buffer: one round over the slots is enough.
    if (cleared++ > size_) {
      first_seq_num_ = static_cast<uint16_t>(seq_num + 1);
      RTC_LOG(LS_WARNING) << "ClearTo one round seq=" << seq_num << " "
                          << detail.str();
      break;
    }
  }
  if (detail_log) {
    detail << " ---DeltaFrame::packet_num[" << delta_packets << "] "
           << ",first_seq_num=" << first_delta_seq
           << ",last_seq_num=" << last_delta_seq
           << ",first_pic_id=" << first_pic_id
           << ",last_pic_id=" << last_pic_id;
    RTC_LOG(LS_INFO) << "PacketBuffer::ClearTo---" << detail.str();
  }
  EraseMissingUpTo(seq_num);
}

void PacketBuffer::Clear() {
  rtc::CritScope lock(&crit_);
  ClearLocked();
}

// Needs crit_ held. Deletes without asking `used`, since an emptied slot has a null pointer, which
// delete[] accepts. The size and the frame counters stay. With newest_inserted_seq_num_ gone, the
// next packet sets a new base instead of having the distance to the old one listed as missing.
void PacketBuffer::ClearLocked() {
  for (size_t i = 0; i < size_; ++i) {
    delete[] data_buffer_[i].dataPtr;
    data_buffer_[i].dataPtr = nullptr;
    sequence_buffer_[i].used = false;
  }
  first_packet_received_ = false;
  is_cleared_to_first_seq_num_ = false;
  last_received_packet_ms_.reset();
  last_received_keyframe_packet_ms_.reset();
  newest_inserted_seq_num_.reset();
  missing_packets_.clear();
}

std::optional<int64_t> PacketBuffer::LastReceivedPacketMs() const {
  rtc::CritScope lock(&crit_);
  return last_received_packet_ms_;
}

// Unlike the time above, this one moves only when a key-frame packet is stored, not for late
// copies or duplicates.
std::optional<int64_t> PacketBuffer::LastReceivedKeyframePacketMs() const {
  rtc::CritScope lock(&crit_);
  return last_received_keyframe_packet_ms_;
}

// Needs crit_ held. Doubles the ring, or at the maximum size drops all content and returns false.
// After growth, indexes computed earlier and pointers into the arrays are stale.
bool PacketBuffer::ExpandBufferSize() {
  if (size_ == max_size_) {
    RTC_LOG(LS_WARNING) << "PacketBuffer is already at max size (" << max_size_
                        << "), failed to increase size. Clearing PacketBuffer.";
    ClearLocked();
    return false;
  }
  const size_t new_size = std::min(max_size_, 2 * size_);
  std::vector<VCMPacket> new_data_buffer(new_size);
  std::vector<ContinuityInfo> new_sequence_buffer(new_size);
  for (size_t i = 0; i < size_; ++i) {
    if (sequence_buffer_[i].used) {
      // Packets from different slots cannot collide here: numbers that differ modulo n also differ
      // modulo 2n.
      const size_t index = sequence_buffer_[i].seq_num % new_size;
      new_sequence_buffer[index] = sequence_buffer_[i];
      // Copies the payload pointer; the old records are then dropped without freeing anything, as
      // VCMPacket declares no destructor.
      new_data_buffer[index] = data_buffer_[i];
    }
  }
  size_ = new_size;
  sequence_buffer_ = std::move(new_sequence_buffer);
  data_buffer_ = std::move(new_data_buffer);
  RTC_LOG(LS_INFO) << "PacketBuffer size expanded to new size=" << new_size
                   << " ssrc=" << ssrc_;
  return true;
}

// Tells whether a packet can carry a run forward: it starts a frame, or the packet right before it
// is already part of an unbroken run. If 11 arrives before its frame's start 10, it waits; when 10
// comes, FindFrames moves on to 11.
bool PacketBuffer::PotentialNewFrame(uint16_t seq_num) const {
  const size_t index = seq_num % size_;
  const size_t prev_index = index > 0 ? index - 1 : size_ - 1;
  const ContinuityInfo& info = sequence_buffer_[index];
  // The slot may hold another number with the same remainder, and a packet already in a frame must
  // not build a second one.
  if (!info.used || info.seq_num != seq_num || info.frame_created)
    return false;
  if (info.frame_begin)
    return true;
  const ContinuityInfo& prev = sequence_buffer_[prev_index];
  return prev.used && !prev.frame_created &&
         prev.seq_num == static_cast<uint16_t>(seq_num - 1) && prev.continuous;
}

// Needs crit_ held. Walks forward from `seq_num`, marking packets continuous, and at a marker
// packet walks back to collect the frame. If 10 starts a frame and 12 carries the marker, the
// arrival of 11 marks 11 and 12 and yields the frame 10 to 12.
std::vector<std::unique_ptr<RtpFrameObject>> PacketBuffer::FindFrames(
    uint16_t seq_num) {
  std::vector<std::unique_ptr<RtpFrameObject>> found_frames;
  for (size_t i = 0; i < size_ && PotentialNewFrame(seq_num); ++i) {
    size_t index = seq_num % size_;
    sequence_buffer_[index].continuous = true;

    if (sequence_buffer_[index].frame_end) {
      const uint32_t frame_timestamp = data_buffer_[index].timestamp;
      size_t frame_size = data_buffer_[index].sizeBytes;
      // A frame takes the highest NACK count and the earliest receive time among its packets.
      int max_nack_count = std::max(data_buffer_[index].timesNacked, -1);
      int64_t earliest_ms = data_buffer_[index].receive_time_ms;
      sequence_buffer_[index].frame_created = true;

      // The way back is bounded by the timestamp, not by the start mark: packets with the same
      // timestamp and consecutive numbers join, and `j` counts them. For 10 to 12 it ends at 2, so
      // first_seq is 12 - 2 = 10.
      size_t start_index = index;
      uint16_t start_seq_num = seq_num;
      size_t j = 0;
      while (true) {
        start_index = start_index > 0 ? start_index - 1 : size_ - 1;
        const ContinuityInfo& prev = sequence_buffer_[start_index];
        const VCMPacket& prev_packet = data_buffer_[start_index];
        if (!prev.used || prev_packet.timestamp != frame_timestamp) {
          if (!prev.used && prev_packet.timestamp == frame_timestamp) {
            RTC_LOG(LS_INFO) << "!sequence_buffer_[start_index].used && "
                                "data_buffer_[start_index].timestamp == "
                                "frame_timestamp="
                             << frame_timestamp << ", what happened?";
          }
          break;
        }
        // A slot left over from an older wrap of the sequence cannot belong
        // to this frame even with the same timestamp.
        if (prev.seq_num != static_cast<uint16_t>(start_seq_num - 1))
          break;
        frame_size += prev_packet.sizeBytes;
        max_nack_count = std::max(max_nack_count, prev_packet.timesNacked);
        earliest_ms = std::min(earliest_ms, prev_packet.receive_time_ms);
        sequence_buffer_[start_index].frame_created = true;
        --start_seq_num;
        ++j;
        if (j == size_ - 1) {
          RTC_LOG(LS_INFO) << "FindFrames break here (j==size_-1), frame size="
                           << frame_size << ", size_=" << size_;
          break;
        }
      }

      const uint16_t first_seq = static_cast<uint16_t>(seq_num - j);
      // Numbers still missing before this frame's end are given up, including those of earlier
      // unfinished frames.
      EraseMissingUpTo(seq_num);
      auto frame = std::make_unique<RtpFrameObject>(
          this, first_seq, seq_num, frame_size, max_nack_count,
          clock_->TimeInMilliseconds());
      frame->SetReceivedTime(earliest_ms);

      const VCMPacket* first = GetPacket(first_seq);
      // A negative temporal id is not counted; the mask folds higher ones into the four counters,
      // 5 into 1.
      if (first && first->video_header.temporal_id >= 0)
        ++frames_per_tid_[first->video_header.temporal_id & 3];
      if (frame->rtp_frame_type() == kVideoFrameKey)
        ++keyframes_found_;
      ++frames_found_;
      RTC_LOG(LS_VERBOSE) << "frame[" << first_seq << ", " << seq_num << "]"
                          << " fsz " << frame_size << " pid "
                          << (first ? first->video_header.picture_id : -1)
                          << " max_nack_count " << max_nack_count
                          << " found_frames " << frames_per_tid_[0] << " "
                          << frames_per_tid_[1] << " " << frames_per_tid_[2]
                          << " " << frames_per_tid_[3];
      found_frames.push_back(std::move(frame));
    }
    ++seq_num;
  }
  return found_frames;
}

// Stopping at the first newer entry relies on missing_packets_ being ordered from oldest to
// newest.
void PacketBuffer::EraseMissingUpTo(uint16_t seq_num) {
  for (auto it = missing_packets_.begin();
       it != missing_packets_.end() && AheadOrAt(seq_num, *it);) {
    it = missing_packets_.erase(it);
  }
}

// Needs crit_ held. With 10 as the newest number, packet 14 lists 11, 12 and 13; when 12 arrives
// later, it takes itself off the list.
void PacketBuffer::UpdateMissingPackets(uint16_t seq_num) {
  if (!newest_inserted_seq_num_) {
    newest_inserted_seq_num_ = seq_num;
  } else if (IsNewerSequenceNumber(seq_num, *newest_inserted_seq_num_)) {
    // Bounds the list to about the last 1000 numbers. A jump from 10 to 5000 moves the base to
    // 4000 and lists 4001 to 4999, so one packet adds at most 999 entries. The subtraction wraps:
    // 200 gives 64736.
    const uint16_t old_seq_num = static_cast<uint16_t>(seq_num - 1000);
    for (auto it = missing_packets_.begin();
         it != missing_packets_.end() &&
         IsNewerSequenceNumber(old_seq_num, *it);) {
      it = missing_packets_.erase(it);
    }
    if (IsNewerSequenceNumber(old_seq_num, *newest_inserted_seq_num_))
      newest_inserted_seq_num_ = old_seq_num;
    ++*newest_inserted_seq_num_;
    while (IsNewerSequenceNumber(seq_num, *newest_inserted_seq_num_)) {
      RTC_LOG(LS_VERBOSE) << "UpdateMissingPackets "
                          << " seq_num " << *newest_inserted_seq_num_
                          << " inserted into missing_packets, "
                          << " cur_seq_num " << seq_num;
      missing_packets_.insert(*newest_inserted_seq_num_);
      ++*newest_inserted_seq_num_;
    }
    return;
  }
  missing_packets_.erase(seq_num);
  RTC_LOG(LS_VERBOSE) << "UpdateMissingPackets "
                      << " seq_num " << seq_num
                      << " purged from missing_packets";
}

// Copies the frame's payloads in order to `destination`, which must have room for the sum of their
// sizes, as no length is passed. Returns false at the first packet no longer in its slot; those
// before it have been written by then.
bool PacketBuffer::GetBitstream(const RtpFrameObject& frame,
                                uint8_t* destination) {
  rtc::CritScope lock(&crit_);
  uint16_t seq_num = frame.first_seq_num();
  const uint16_t end = static_cast<uint16_t>(frame.last_seq_num() + 1);
  // Walk by sequence number rather than by slot: a frame as long as the
  // whole buffer would otherwise end where it starts.
  for (; seq_num != end; ++seq_num) {
    const size_t index = seq_num % size_;
    if (!sequence_buffer_[index].used ||
        sequence_buffer_[index].seq_num != seq_num) {
      return false;
    }
    const VCMPacket& packet = data_buffer_[index];
    if (packet.sizeBytes > 0) {
      std::copy_n(packet.dataPtr, packet.sizeBytes, destination);
      destination += packet.sizeBytes;
    }
  }
  return true;
}

// The pointer goes into data_buffer_ and is good only until the next growth or clear. No lock is
// taken here, so the caller has to hold crit_, as FindFrames() does.
VCMPacket* PacketBuffer::GetPacket(uint16_t seq_num) {
  const size_t index = seq_num % size_;
  if (!sequence_buffer_[index].used ||
      sequence_buffer_[index].seq_num != seq_num) {
    RTC_LOG(LS_ERROR) << "Packet null ssrc=" << ssrc_ << ", seq_num=" << seq_num
                      << ", index=" << index
                      << ", used=" << sequence_buffer_[index].used
                      << ", seq=" << sequence_buffer_[index].seq_num
                      << ", first_seq=" << first_seq_num_;
    return nullptr;
  }
  return &data_buffer_[index];
}

void PacketBuffer::ReturnFrame(RtpFrameObject* frame) {}

// Returns a copy made under the lock, so unlike a pointer from GetPacket() it stays valid after
// later clears.
std::optional<RTPVideoHeader> PacketBuffer::CopyVideoHeader(uint16_t seq_num) {
  rtc::CritScope lock(&crit_);
  const size_t index = seq_num % size_;
  if (!sequence_buffer_[index].used ||
      sequence_buffer_[index].seq_num != seq_num) {
    return std::nullopt;
  }
  return data_buffer_[index].video_header;
}

size_t PacketBuffer::size() const {
  rtc::CritScope lock(&crit_);
  return size_;
}

std::vector<uint16_t> PacketBuffer::MissingPackets() const {
  rtc::CritScope lock(&crit_);
  return std::vector<uint16_t>(missing_packets_.begin(),
                               missing_packets_.end());
}

}  // namespace video_coding
}  // namespace webrtc_qos
