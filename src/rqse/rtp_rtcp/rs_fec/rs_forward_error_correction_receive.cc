// The receiving half of the Reed-Solomon FEC codec: bookkeeping of received
// media and FEC packets per group, decoding and rebuilding of lost packets.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rs_fec/rs_forward_error_correction.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

namespace webrtc_qos {

namespace {

constexpr size_t kFixedRtpHeaderSize = 12;

// Bits count from the most significant end: bit 0 is 0x80 of byte 0, bit 10 is 0x20 of byte 1. The
// caller must keep bit inside the array.
bool MaskBit(const uint8_t* mask, int bit) {
  return (mask[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

}  // namespace

// The 16-bit sequence number repeats after a wrap, so DiscardOldPackets has to age entries out:
// InsertPackets and RecoverPackets treat a key still in the map as a duplicate.
std::string RsForwardErrorCorrection::Key(uint32_t ssrc, uint16_t seq) {
  return std::to_string(ssrc) + ":" + std::to_string(seq);
}

// Folds tid into 0 to 3 to index the per-layer counters. The unsigned cast keeps the remainder
// from being negative: -1 becomes 255, then 3.
int RsForwardErrorCorrection::LayerOf(const RTPHeader& header) {
  return static_cast<uint8_t>(header.extension.pictureId.tid) % 4;
}

// The 16-bit subtraction survives a wrap: with base 65534, sequence number 1 gives bit 3. A number
// just before the base gives 65535 and fails the range test before the mask is read.
bool RsForwardErrorCorrection::Covers(const RecoveryInfo& info, uint16_t seq) {
  const uint16_t bit = static_cast<uint16_t>(seq - info.seq_base_);
  return bit < info.mask_length * 8 && MaskBit(info.mask, bit);
}

// Files one packet under the groups it belongs to and returns the size of out, the groups worth
// passing to DecodeFec. A FEC packet joins its group or starts one. A media packet is offered to
// the groups of its SSRC whose mask covers it, and is kept even if there are none, because its FEC
// may come later. Entries already in out count in the result.
int RsForwardErrorCorrection::InsertPackets(
    const RTPHeader& rtp_header,
    const RsFecExtension& rsfec_extension,
    const uint8_t* bytes,
    size_t length,
    int fec_pt,
    RecoveryList* out) {
  if (!bytes || length == 0 || length > kIpPacketSize || !out)
    return 0;
  if (fec_pt_ == 0)
    fec_pt_ = fec_pt;
  const bool is_fec = rtp_header.payloadType == fec_pt_;
  const uint16_t seq = rtp_header.sequenceNumber;
  const int64_t now = rtc::TimeMillis();

  auto make_record = [&] {
    auto record = std::make_shared<ReceivedPacket>();
    record->key = is_fec ? rsfec_extension.i : seq;
    record->arrival_ms = now;
    record->is_fec = is_fec;
    record->rtp_header = rtp_header;
    record->rtp_header.extension.rsfec_extension =
        is_fec ? rsfec_extension : RsFecExtension();
    record->pkt = rtc::scoped_refptr<Packet>(new Packet());
    std::memcpy(record->pkt->data, bytes, length);
    record->pkt->length = static_cast<uint16_t>(length);
    return record;
  };

  // Set when a known group matches, even a recovered one; otherwise a late FEC packet would start
  // that finished group again.
  bool handled = false;
  for (const auto& info : recovery_info_list_) {
    if (info->ssrc != rtp_header.ssrc)
      continue;
    if (is_fec) {
      // A group's FEC packets share one sequence number, that of its last media packet, so
      // seq_end_ and sn_base identify the group and the index i tells the packets apart.
      if (info->media_group_size_ == 0 || info->fec_group_size_ == 0 ||
          info->seq_end_ != seq || info->seq_base_ != rsfec_extension.sn_base) {
        continue;
      }
      handled = true;
      if (info->recovered) {
        ++counters_.skipped_fec[LayerOf(rtp_header)];
        continue;
      }
      const int result =
          RecordPacket(rtp_header, rsfec_extension, info.get(), make_record());
      if (result == 0 || result == 1)
        out->push_back(info);
    } else {
      if (info->media_group_size_ == 0 || !Covers(*info, seq))
        continue;
      const uint16_t bit = static_cast<uint16_t>(seq - info->seq_base_);
      if (MaskBit(info->recovered_bitmap, bit) || info->recovered) {
        RTC_LOG(LS_VERBOSE) << "<RQSE> InsertPackets recovery_info ["
                            << info->seq_base_ << ", " << info->seq_end_ << "] "
                            << " sn " << seq << " already recovered";
        continue;
      }
      const int result =
          RecordPacket(rtp_header, rsfec_extension, info.get(), make_record());
      // When two groups cover a media packet, the first RecordPacket stores it and the second
      // returns 1 because it is already in received_map_. Accepting 1 lets both groups be tried.
      if (result == 0 || result == 1) {
        out->push_back(info);
      } else {
        RTC_LOG(LS_VERBOSE)
            << "<RQSE> InsertPackets retval of RecordPacket = " << result;
      }
    }
  }

  // A group starts from a FEC packet, which carries the base, mask and sizes. It joins the list on
  // result 0; if the sequence number disagrees with the end derived from the mask, info is
  // dropped.
  if (is_fec && !handled && out->empty()) {
    auto info = std::make_shared<RecoveryInfo>();
    info->created = now;
    if (RecordPacket(rtp_header, rsfec_extension, info.get(), make_record()) ==
        0) {
      recovery_info_list_.push_back(info);
      out->push_back(info);
    }
  }

  // Keeps media that arrived ahead of its FEC. RecordPacket may have stored the packet already, so
  // the lookup prevents a second record.
  if (!is_fec) {
    const std::string key = Key(rtp_header.ssrc, seq);
    if (received_map_.find(key) == received_map_.end()) {
      auto record = make_record();
      received_packet_list_.push_back(record);
      received_map_[key] = record;
      RTC_LOG(LS_VERBOSE) << "<RQSE> InsertPackets DAT "
                          << " sn " << seq << " rcv_mpkts "
                          << counters_.received_media[LayerOf(rtp_header)];
    }
  }
  return static_cast<int>(out->size());
}

// Returns 0 when the packet is stored, 1 when it adds nothing (group recovered, or a duplicate)
// and -1 when it does not fit the group. The first FEC packet fixes base, mask and sizes. Media
// goes into the stream-wide list and map, not into info, so overlapping groups can share it.
int RsForwardErrorCorrection::RecordPacket(
    const RTPHeader& rtp_header,
    const RsFecExtension& rsfec_extension,
    RecoveryInfo* info,
    const std::shared_ptr<ReceivedPacket>& packet) {
  if (info->recovered) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> RecordPacket sn[" << info->seq_base_ << ", "
                        << info->seq_end_ << "] already recovered";
    return 1;
  }
  if (info->ssrc == 0)
    info->ssrc = rtp_header.ssrc;
  const uint16_t seq = rtp_header.sequenceNumber;
  if (packet->is_fec) {
    // A media_group_size_ of 0 marks a group not yet described. Flag 0x40 selects the 48-byte
    // mask, reaching 384 sequence numbers; without it 2 bytes reach 16.
    if (info->media_group_size_ == 0) {
      info->media_group_size_ = rsfec_extension.num;
      info->fec_group_size_ = rsfec_extension.n_k;
      info->seq_base_ = rsfec_extension.sn_base;
      info->mask_length = (rsfec_extension.flags & 0x40) ? 48 : 2;
      std::memcpy(info->mask, rsfec_extension.mask, sizeof(info->mask));
      if (info->mask_length == 2)
        std::memset(info->mask + 2, 0, sizeof(info->mask) - 2);
      // The highest set bit gives the last media packet: base 65534 with bits 0 to 3 set gives
      // last 3 and, after the wrap, seq_end_ 1. An empty mask leaves seq_end_ at the base.
      int last = 0;
      for (int bit = 0; bit < info->mask_length * 8; ++bit) {
        if (MaskBit(info->mask, bit))
          last = bit;
      }
      info->seq_end_ = static_cast<uint16_t>(info->seq_base_ + last);
    }
    for (const auto& cached : info->fec_packet_list) {
      if (cached->rtp_header.sequenceNumber != seq) {
        RTC_LOG(LS_WARNING)
            << "<RQSE> fec_pkt_recvd cached_packet->rtp_header.sequenceNumber "
            << cached->rtp_header.sequenceNumber << " != seq_num " << seq;
        return -1;
      }
      if (cached->rtp_header.extension.rsfec_extension.i == rsfec_extension.i) {
        RTC_LOG(LS_VERBOSE) << "<RQSE>  cached_packet->rtp_header.extension."
                               "rsfec_extension.i == fec_num ";
        return 1;
      }
    }
    if (seq != info->seq_end_ && info->fec_group_size_ != 0) {
      RTC_LOG(LS_WARNING) << "<RQSE>  fec_group_size " << info->fec_group_size_
                          << " seq_base " << info->seq_end_ << " != seq_num "
                          << seq;
      return -1;
    }
    info->fec_packet_list.push_back(packet);
    ++counters_.received_fec[LayerOf(rtp_header)];
  } else {
    if (received_map_.count(Key(rtp_header.ssrc, seq))) {
      RTC_LOG(LS_WARNING)
          << "<RQSE> data_pkt_recvd cached_packet->rtp_header.sequenceNumber "
          << seq << " == seq_num " << seq;
      return 1;
    }
    if (info->media_group_size_ != 0 && !Covers(*info, seq)) {
      RTC_LOG(LS_WARNING) << "<RQSE>  data_pkt_recvd seq_num " << seq
                          << " not within [" << info->seq_base_ << ", "
                          << info->seq_end_ << "]"
                          << " grp_size " << info->media_group_size_;
      return -1;
    }
    // The list is what DiscardOldPackets walks and the map serves lookups by key; both hold the
    // same record and must change together.
    received_packet_list_.push_back(packet);
    received_map_[Key(rtp_header.ssrc, seq)] = packet;
    ++counters_.received_media[LayerOf(rtp_header)];
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> RecordPacket "
                      << (packet->is_fec ? " FEC " : "DAT ") << " sn " << seq;
  return 0;
}

// Returns true whatever happens; the outcome shows in info->recovered and in the packets appended
// to recovered. A null list_lock means the append is not locked.
bool RsForwardErrorCorrection::DecodeFec(RecoveryInfo* info,
                                         int request,
                                         std::mutex* list_lock,
                                         RecoveredPacketList* recovered) {
  if (info && !info->recovered)
    RecoverPackets(info, request, list_lock, recovered);
  return true;
}

// Returns 1 once the group is complete, 0 if it cannot be finished now. Present media is turned
// back into the blocks the sender coded, parity stands in for the lost ones, and decoded blocks
// become RTP packets again. Blocks live in the shared decoding_bytes_, so two calls on one object
// must not overlap; list_lock guards just the output list.
int RsForwardErrorCorrection::RecoverPackets(RecoveryInfo* info,
                                             int request,
                                             std::mutex* list_lock,
                                             RecoveredPacketList* recovered) {
  const bool video = request == RSFEC_VIDEO_DECODING_REQUEST ||
                     request == RSFEC_VIDEO_ENCODING_REQUEST;
  // The prefix replaces the RTP header in a coded block: byte 0 is marker bit and payload type,
  // bytes 1 and 2 the distance to seq_end_, bytes 3 to 6 the timestamp, and video adds a
  // picture-id record from byte 7. It must match the sender's layout or decoding yields wrong
  // bytes.
  const size_t prefix = video ? kVideoPrefix : kAudioPrefix;
  const int k = info->media_group_size_;
  const int m = info->fec_group_size_;

  struct Present {
    int bit;
    std::shared_ptr<ReceivedPacket> record;
  };
  std::vector<Present> present;
  for (int bit = 0; bit < info->mask_length * 8; ++bit) {
    if (!MaskBit(info->mask, bit))
      continue;
    auto it = received_map_.find(
        Key(info->ssrc, static_cast<uint16_t>(info->seq_base_ + bit)));
    if (it != received_map_.end())
      present.push_back({bit, it->second});
  }
  const int f = static_cast<int>(present.size());
  // With all k media present the group is closed without a decode. A k of 0 means no FEC packet
  // has described it yet.
  if (k == 0 || f >= k) {
    info->recovered = k != 0;
    return info->recovered ? 1 : 0;
  }
  const int fec_count = static_cast<int>(info->fec_packet_list.size());
  // Each lost packet costs one FEC packet: k 10 with 8 media needs 2, so with 1 the sum is 9 and
  // the group waits for more.
  if (f + fec_count < k)
    return 0;
  auto group_fields = [&] {
    std::ostringstream s;
    s << ", fec_group_size_:" << m << ", media_group_size_:" << k
      << ", seq_base_:" << info->seq_base_ << ", seq_end_:" << info->seq_end_
      << ", media_packet_list size:" << f
      << "fec_packet_list size:" << fec_count;
    return s.str();
  };
  // The arrays below have kMaxDecodeBlock slots and are indexed up to k + m - 1.
  if (k + m > kMaxDecodeBlock) {
    RTC_LOG(LS_WARNING) << "<RQSE> block size is too big" << group_fields();
    return 0;
  }

  rsfec_buffer views[kMaxDecodeBlock];
  rsfec_buffer* entries[kMaxDecodeBlock] = {};
  const size_t max_payload = kIpPacketSize - prefix;
  for (const Present& p : present) {
    int index = -1;
    // The index is the packet's rank among the set mask bits, not its distance from the base: with
    // bits 0, 2 and 3 set, bit 3 gives index 2. A mask with more bits than k can give a rank past
    // the media slots, which is refused next.
    for (int bit = 0; bit <= p.bit; ++bit)
      index += MaskBit(info->mask, bit) ? 1 : 0;
    if (index < 0 || index >= k || entries[index]) {
      RTC_LOG(LS_WARNING) << "<RQSE>  media_packet_index invalid, "
                             "media_packet_index:"
                          << index << " seq_num_pos:" << p.bit
                          << " seq_num:" << p.record->rtp_header.sequenceNumber
                          << group_fields();
      return 0;
    }
    const RTPHeader& header = p.record->rtp_header;
    const Packet& packet = *p.record->pkt;
    // The first test keeps the payload length computed below from going under zero.
    if (header.headerLength > packet.length ||
        packet.length - header.headerLength > max_payload) {
      return 0;
    }
    const size_t payload = packet.length - header.headerLength;
    uint8_t* block = decoding_bytes_.get() + index * kIpPacketSize;
    // The buffer may hold bytes of an earlier decode, and prefix bytes that are not written below
    // must be zero.
    std::memset(block, 0, prefix);
    block[0] = packet.data[1];
    // A distance is stored, not the number itself: with seq_end_ 1, packet 65535 is stored as 2.
    // The rebuild subtracts it from seq_end_ again.
    WriteBE16(block + 1,
              static_cast<uint16_t>(info->seq_end_ - header.sequenceNumber));
    std::memcpy(block + 3, packet.data + 4, 4);
    if (video && header.extension.hasPictureId) {
      PictureIdForFecH264::Write(
          MutableExtensionView(block + 7, picture_id_size_), picture_id_mode_,
          header.extension.pictureId);
    }
    std::memcpy(block + prefix, packet.data + header.headerLength, payload);
    rsfec_buffer_wrap(&views[index], block, 0,
                      static_cast<int32_t>(prefix + payload));
    entries[index] = &views[index];
  }

  int loaded = 0;
  for (const auto& fec : info->fec_packet_list) {
    if (loaded >= k - f)
      break;
    const RsFecExtension& ext = fec->rtp_header.extension.rsfec_extension;
    const size_t rs_size =
        (ext.flags & 0x40) ? kLongHeaderSize : kShortHeaderSize;
    const Packet& packet = *fec->pkt;
    const size_t start = fec->rtp_header.headerLength + rs_size;
    if (ext.i >= m || start + 2 > packet.length)
      return 0;
    // Parity follows the media slots: with k 6, index 1 goes to slot 7. The test on ext.i keeps
    // the slot below k + m.
    const int slot = k + ext.i;
    if (entries[slot])
      continue;
    uint8_t* block = decoding_bytes_.get() + slot * kIpPacketSize;
    const size_t parity = packet.length - start;
    std::memcpy(block, packet.data + start, parity);
    rsfec_buffer_wrap(&views[slot], block, 0, static_cast<int32_t>(parity));
    entries[slot] = &views[slot];
    ++loaded;
  }

  const int missing = k - f;
  std::vector<std::vector<uint8_t>> room(missing,
                                         std::vector<uint8_t>(kIpPacketSize));
  std::vector<rsfec_buffer> out(missing);
  std::vector<rsfec_buffer*> out_ptrs(missing);
  for (int i = 0; i < missing; ++i) {
    out[i].data = room[i].data();
    out[i].capacity = kIpPacketSize;
    out_ptrs[i] = &out[i];
  }
  const int64_t start_ms = rtc::TimeMillis();
  const int decoded = rsfec_decode(entries, k + m, m, out_ptrs.data());
  RecordTiming(&decode_timing_, "decoding", start_ms, rtc::TimeMillis());
  if (decoded != 0)
    return 0;

  // The decoder fills out in ascending order of the empty media slots, so with media 1 and 4 lost,
  // out[0] is media 1 and out[1] is media 4.
  std::vector<int> missing_index;
  for (int i = 0; i < k; ++i) {
    if (!entries[i])
      missing_index.push_back(i);
  }
  // All lengths are checked before the first packet is rebuilt, so a bad block leaves the lists,
  // map and media counters untouched. The payload must have at least one byte.
  for (int i = 0; i < missing; ++i) {
    const int32_t length = out[i].length;
    if (length <= 0 || length > static_cast<int32_t>(kIpPacketSize) ||
        length <= static_cast<int32_t>(prefix)) {
      RTC_LOG(LS_WARNING) << "<RQSE> recover data invalid, recover_index:"
                          << missing_index[i] << group_fields()
                          << " recovered_buf_len:  " << length;
      return 0;
    }
  }

  // An extension element is one header byte plus the record, padded to 4-byte words: a 6-byte
  // record needs 2 words, an 8-byte one needs 3, and c is that extra word. The RTP header is then
  // 12 + 4 + 8 = 24 bytes, or 28.
  const size_t c = picture_id_size_ == 8 ? 1 : 0;
  bool oversized = false;
  for (int i = 0; i < missing && !oversized; ++i) {
    const uint8_t* block = room[i].data();
    const int32_t length = out[i].length;
    rtc::scoped_refptr<Packet> rebuilt(new Packet());
    uint8_t* d = rebuilt->data;
    d[0] = video ? 0x90 : 0x80;
    d[1] = block[0];
    WriteBE16(d + 2,
              static_cast<uint16_t>(info->seq_end_ - ReadBE16(block + 1)));
    std::memcpy(d + 4, block + 3, 4);
    WriteBE32(d + 8, info->ssrc);
    size_t header = kFixedRtpHeaderSize;
    if (video) {
      d[12] = 0xBE;
      d[13] = 0xDE;
      WriteBE16(d + 14, static_cast<uint16_t>(2 + c));
      const uint8_t id = extensions_.IdOfType(kRtpExtensionPictureId);
      // In the one-byte header format marked by 0xBEDE, the low nibble is the length minus one: id
      // 3 with 6 bytes gives 0x35.
      d[16] = static_cast<uint8_t>(id << 4 | (picture_id_size_ - 1));
      std::memcpy(d + 17, block + 7, picture_id_size_);
      header = 24 + 4 * c;
      RTC_LOG(LS_VERBOSE) << "<RQSE> RecoverPackets eid "
                          << static_cast<int>(id) << " extension_size "
                          << picture_id_size_;
    }
    const size_t payload = length - prefix;
    if (header + payload > kIpPacketSize) {
      RTC_LOG(LS_ERROR) << "<RQSE> rtp_header_length : " << header
                        << " rlen : " << length
                        << " RecoverHeaderTotalSize(decoding_type == "
                           "RSFEC_VIDEO_DECODING_REQUEST) : "
                        << prefix << " IP_PACKET_SIZE : " << kIpPacketSize;
      oversized = true;
      break;
    }
    std::memcpy(d + header, block + prefix, payload);
    rebuilt->length = static_cast<uint16_t>(header + payload);

    RTPHeader parsed;
    RtpUtility::RtpHeaderParser parser(d, rebuilt->length, picture_id_mode_);
    if (!parser.Parse(&parsed, &extensions_))
      continue;
    const std::string key = Key(parsed.ssrc, parsed.sequenceNumber);
    if (received_map_.count(key))
      continue;
    auto record = std::make_shared<ReceivedPacket>();
    record->key = parsed.sequenceNumber;
    record->arrival_ms = rtc::TimeMillis();
    record->rtp_header = parsed;
    record->pkt = rebuilt;
    received_packet_list_.push_back(record);
    received_map_[key] = record;
    // The bit set below makes InsertPackets skip the original for this group if it still arrives.
    const uint16_t bit =
        static_cast<uint16_t>(parsed.sequenceNumber - info->seq_base_);
    if (bit < 48 * 8)
      info->recovered_bitmap[bit / 8] |=
          static_cast<uint8_t>(0x80 >> (bit % 8));
    ++counters_.recovered_media[LayerOf(parsed)];
    // The caller gets its own copy, because the stored packet can be decoder input for another
    // group and must not change under the caller's edits.
    rtc::scoped_refptr<Packet> handed(new Packet());
    std::memcpy(handed->data, d, rebuilt->length);
    handed->length = rebuilt->length;
    if (list_lock) {
      std::lock_guard<std::mutex> lock(*list_lock);
      recovered->push_back(handed);
    } else {
      recovered->push_back(handed);
    }
    RTC_LOG(LS_VERBOSE) << "<RQSE>  recovered pkt seq_num "
                        << parsed.sequenceNumber << " recovered_idx #" << i
                        << " -> orig_pkt_idx " << missing_index[i];
  }
  if (oversized)
    return 0;
  info->recovered = true;
  return 1;
}

// One call in 16 does the work, so entries can outlive kPacketLifetimeMs until the next such call.
// Groups age from creation and packets from arrival, whether recovered or not.
void RsForwardErrorCorrection::DiscardOldPackets() {
  if (discard_calls_++ % 16 != 0)
    return;
  const int64_t now = rtc::TimeMillis();
  for (auto it = recovery_info_list_.begin();
       it != recovery_info_list_.end();) {
    const RecoveryInfo& info = **it;
    if (now - info.created < kPacketLifetimeMs) {
      ++it;
      continue;
    }
    RTC_LOG(LS_VERBOSE) << "<RQSE> DiscardOldPackets recovery_info_list.size "
                        << recovery_info_list_.size();
    if (!info.recovered) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> DiscardOldPackets "
                          << " seq_base " << info.seq_base_ << " seq_end "
                          << info.seq_end_ << " mpkts_n "
                          << info.media_group_size_ << " fpkts_n "
                          << info.fec_group_size_
                          << " duration: " << now - info.created;
    }
    it = recovery_info_list_.erase(it);
  }
  for (auto it = received_packet_list_.begin();
       it != received_packet_list_.end();) {
    const ReceivedPacket& packet = **it;
    if (now - packet.arrival_ms < kPacketLifetimeMs) {
      ++it;
      continue;
    }
    RTC_LOG(LS_VERBOSE) << "<RQSE> DiscardOldPackets received_packet_list.size "
                        << received_packet_list_.size() << " remove ssrc "
                        << packet.rtp_header.ssrc << " sn "
                        << packet.rtp_header.sequenceNumber;
    auto found = received_map_.find(
        Key(packet.rtp_header.ssrc, packet.rtp_header.sequenceNumber));
    // The key is removed only if it still points at this very record, so another record under the
    // same key stays reachable. This must precede the list erase, after which packet may be gone.
    if (found != received_map_.end() && found->second.get() == &packet)
      received_map_.erase(found);
    it = received_packet_list_.erase(it);
  }
}

}  // namespace webrtc_qos
