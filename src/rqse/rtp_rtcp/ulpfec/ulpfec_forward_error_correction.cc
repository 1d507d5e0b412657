/*
 * Protects groups of media packets with XOR parity and rebuilds lost ones from it. EncodeFec sizes
 * the parity set with NumFecPackets, gets the coverage of each parity packet from UlpfecMaskRow,
 * maps it from list positions to sequence offsets and XORs the covered packets into buffers the
 * object owns. DecodeFec drains the received list through InsertMediaPacket and InsertFecPacket,
 * then runs RecoverPacket on stored FEC packets that lack exactly one media packet until nothing
 * more can be rebuilt. The caller's recovered list and the stored FEC list are both kept oldest
 * first, wrap-aware, and share the packet bytes by reference count.
 */
#include "rqse/rtp_rtcp/ulpfec/ulpfec_forward_error_correction.h"

#include <algorithm>
#include <cstring>

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {

namespace {

constexpr size_t kRtpHeaderSize = 12;
constexpr size_t kUlpfecIpPacketSize = 1500;
// Compared with the whole rebuilt length, RTP header included.
constexpr size_t kMaxRecoveredLength = 1488;
constexpr size_t kMaxStoredFecPackets = kUlpfecMaxMediaPackets;
// A quarter of the 16-bit number space (16384), still well inside the half where the wrap-aware
// order is unambiguous.
constexpr uint16_t kStaleFecDistance = 0x4000;

// Quoted rows of the small blocks, [k][m] for k <= 4 (first mask byte; the
// second is 0). Index: k * 5 + m, then the row.
struct SmallBlock {
  int k, m;
  uint8_t rows[4];
};
// Both tables list every m from 2 to k for k of 2 to 4, so the lookup in UlpfecMaskRow finds an
// entry whenever m <= k. In {3, 2, {0xC0, 0xA0}} row 0 covers packets 0 and 1, and row 1 covers
// packets 0 and 2.
constexpr SmallBlock kRandomSmall[] = {
    {2, 2, {0xC0, 0x80}},       {3, 2, {0xC0, 0xA0}},
    {3, 3, {0xC0, 0xA0, 0x60}}, {4, 2, {0xC0, 0xB0}},
    {4, 3, {0xC0, 0xB0, 0x60}}, {4, 4, {0xC0, 0xA0, 0x30, 0x50}},
};
constexpr SmallBlock kBurstySmall[] = {
    {2, 2, {0x80, 0xC0}},       {3, 2, {0xC0, 0xA0}},
    {3, 3, {0x80, 0xC0, 0x60}}, {4, 2, {0xA0, 0xD0}},
    {4, 3, {0xC0, 0x60, 0x90}}, {4, 4, {0x80, 0xC0, 0x60, 0x30}},
};

// Bits count from the most significant end, as in the mask on the wire: bit 0 is 0x80 of byte 0,
// bit 9 is 0x40 of byte 1.
void SetBit(uint8_t* mask, size_t bit) {
  mask[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
}
bool GetBit(const uint8_t* mask, size_t bit) {
  return (mask[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

}  // namespace

// 0 is newer than 65535, as the 16-bit difference is 1. At exactly half the space the larger
// number wins, so two different numbers never both count as newer than each other.
bool UlpfecIsNewer(uint16_t a, uint16_t b) {
  const uint16_t d = static_cast<uint16_t>(a - b);
  return (d != 0 && d < 0x8000) || (d == 0x8000 && a > b);
}

// The shorter way round the number circle: for 2 and 65535 the differences are 3 and 65533, so the
// distance is 3.
uint16_t UlpfecDistance(uint16_t a, uint16_t b) {
  const uint16_t d = static_cast<uint16_t>(a - b);
  return std::min<uint16_t>(d, static_cast<uint16_t>(0 - d));
}

// A single row covers all k packets, small blocks come from the tables, and the rest interleave.
// For k = 10, m = 3, row 1 the packets are 1, 4 and 7, which makes the first byte 0x49. `out` must
// have room for k bits within mask_bytes, since only that many bytes are cleared.
void UlpfecMaskRow(UlpfecMaskType type,
                   int k,
                   int m,
                   int row,
                   uint8_t* out,
                   size_t mask_bytes) {
  std::memset(out, 0, mask_bytes);
  if (m == 1) {
    for (int j = 0; j < k; ++j)
      SetBit(out, j);
    return;
  }
  if (k <= 4) {
    for (const SmallBlock& block :
         (type == kFecMaskBursty ? kBurstySmall : kRandomSmall)) {
      if (block.k == k && block.m == m) {
        out[0] = block.rows[row];
        return;
      }
    }
  }
  // Larger blocks: row r protects every media packet j with j mod m == r.
  // Each packet sits in exactly one row and any run of up to m consecutive
  // losses falls into m different rows, so every such burst is recoverable,
  // as is any loss pattern with at most one loss per row.
  for (int j = row; j < k; j += m)
    SetBit(out, j);
}

// The output packets are allocated once here and reused by every EncodeFec call, which is why
// pointers it handed out go stale at the next call.
ForwardErrorCorrection::ForwardErrorCorrection(uint32_t ssrc) : ssrc_(ssrc) {
  for (auto& packet : generated_fec_packets_)
    packet = std::make_unique<Packet>();
}

ForwardErrorCorrection::~ForwardErrorCorrection() = default;

std::unique_ptr<ForwardErrorCorrection> ForwardErrorCorrection::CreateUlpfec(
    uint32_t ssrc) {
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<ForwardErrorCorrection>(
      new ForwardErrorCorrection(ssrc));
}

int ForwardErrorCorrection::NumFecPackets(int num_media_packets,
                                          int protection_factor) {
  // Rounds to nearest: 10 packets at factor 64 give (640 + 128) >> 8 = 3. With a factor of at most
  // 255 the result never exceeds the number of media packets, which the mask rows rely on.
  int num_fec = (num_media_packets * protection_factor + 128) >> 8;
  // A small group with some protection asked for still gets one packet: 2 packets at factor 10
  // would otherwise round to 0.
  if (protection_factor > 0 && num_fec == 0)
    num_fec = 1;
  return num_fec;
}

int ForwardErrorCorrection::EncodeFec(const PacketList& media_packets,
                                      uint8_t protection_factor,
                                      int num_important_packets,
                                      bool use_unequal_protection,
                                      UlpfecMaskType fec_mask_type,
                                      std::list<Packet*>* fec_packets) {
  const int k = static_cast<int>(media_packets.size());
  if (k > static_cast<int>(kUlpfecMaxMediaPackets)) {
    RTC_LOG(LS_WARNING) << "Can't protect " << k
                        << " media packets per frame. Max is "
                        << kUlpfecMaxMediaPackets << ".";
    return -1;
  }
  if (k == 0 || !fec_packets)
    return -1;
  // All checks come before the first append, so a group refused with -1 leaves fec_packets as it
  // was.
  for (const auto& media : media_packets) {
    if (media->length < kRtpHeaderSize) {
      RTC_LOG(LS_WARNING) << "Media packet " << media->length << " bytes "
                          << "is smaller than RTP header.";
      return -1;
    }
    // This only logs, for packets above 1454 bytes; the group is still encoded.
    if (media->length + kUlpfecMaxPacketOverhead + 28 > kUlpfecIpPacketSize) {
      RTC_LOG(LS_WARNING) << "Media packet " << media->length << " bytes "
                          << "with overhead is larger than "
                          << kUlpfecIpPacketSize << " bytes.";
    }
    // Its parity payload has to fit behind the largest header.
    if (media->length >
        kUlpfecIpPacketSize - kUlpfecHeaderSizeLBitSet + kRtpHeaderSize) {
      return -1;
    }
  }
  const int m = NumFecPackets(k, protection_factor);
  if (m == 0)
    return 0;

  // Bit positions by sequence number; holes become zero bits.
  const uint16_t first_seq = ReadBE16(media_packets.front()->data + 2);
  const uint16_t last_seq = ReadBE16(media_packets.back()->data + 2);
  // The 16-bit cast keeps a wrap harmless: first 65534 and last 1 give a span of 4. A last packet
  // older than the first gives a huge span and is refused below.
  const int span = static_cast<uint16_t>(last_seq - first_seq) + 1;
  if (span > static_cast<int>(kUlpfecMaxMediaPackets)) {
    RTC_LOG(LS_WARNING) << "Can't protect a sequence span of " << span
                        << " packets.";
    return -1;
  }
  // Offset of each media packet from first_seq. They must rise strictly, so duplicates and
  // reordering are refused, and the span check keeps the last one below 48.
  int positions[kUlpfecMaxMediaPackets];
  {
    int i = 0;
    int previous = -1;
    for (const auto& media : media_packets) {
      positions[i] =
          static_cast<uint16_t>(ReadBE16(media->data + 2) - first_seq);
      if (positions[i] <= previous)
        return -1;  // not in ascending order
      previous = positions[i++];
    }
  }
  // Sized by the packet count, because the rows are first built over list positions without holes.
  const size_t table_bytes =
      k <= 16 ? kUlpfecPacketMaskSizeLBitClear : kUlpfecPacketMaskSizeLBitSet;
  // The type only matters to UlpfecMaskRow for blocks of up to 4 packets, but it is chosen from
  // the whole group's size. An important block of 3 within a group of 20 therefore uses the random
  // table.
  const UlpfecMaskType type = fec_mask_type == kFecMaskBursty && k <= 12
                                  ? kFecMaskBursty
                                  : kFecMaskRandom;
  int important = use_unequal_protection ? num_important_packets : 0;
  int protected_important = 0;
  if (important > 0) {
    // At most half of the FEC packets go to the important ones, which are the first in the list.
    // With m = 5 and 3 important packets, 2 rows cover those and the other 3 rows cover the whole
    // group.
    protected_important = std::min(important, m / 2);
    if (m == 1 && k > 2 * important)
      protected_important = 0;
  }
  // Sized by the span, not the count: 10 packets spread over 20 sequence numbers need the 6-byte
  // mask.
  const size_t mask_bytes = span <= 16 ? kUlpfecPacketMaskSizeLBitClear
                                       : kUlpfecPacketMaskSizeLBitSet;
  const size_t header_size = mask_bytes == kUlpfecPacketMaskSizeLBitClear
                                 ? kUlpfecHeaderSizeLBitClear
                                 : kUlpfecHeaderSizeLBitSet;
  std::memset(packet_masks_, 0, sizeof(packet_masks_));
  for (int r = 0; r < m; ++r) {
    uint8_t row[kUlpfecPacketMaskSizeLBitSet] = {};
    if (r < protected_important) {
      UlpfecMaskRow(type, important, protected_important, r, row, table_bytes);
      // Only the important packets' bytes; the rest stays 0.
      const size_t keep = (important + 7) / 8;
      for (size_t b = keep; b < table_bytes; ++b)
        row[b] = 0;
    } else {
      UlpfecMaskRow(type, k, m - protected_important, r - protected_important,
                    row, table_bytes);
    }
    // Rows are spaced 6 bytes apart even when only 2 are sent, so the stride here and in the XOR
    // loop must stay the same.
    uint8_t* out = packet_masks_ + r * kUlpfecPacketMaskSizeLBitSet;
    // Sequence numbers 100, 101 and 103 take bits 0, 1 and 3. Bit 2 stays clear, so the receiver
    // does not wait for a packet that was never in the group.
    for (int i = 0; i < k; ++i) {
      if (GetBit(row, i))
        SetBit(out, positions[i]);
    }
  }

  for (int r = 0; r < m; ++r) {
    Packet* fec = generated_fec_packets_[r].get();
    // The buffer still holds the previous call's packet. Zeros also act as the padding that
    // shorter payloads are XORed with.
    std::memset(fec->data, 0, sizeof(fec->data));
    fec->length = 0;
    const uint8_t* mask = packet_masks_ + r * kUlpfecPacketMaskSizeLBitSet;
    bool first = true;
    int i = 0;
    for (const auto& media : media_packets) {
      if (!GetBit(mask, positions[i++]))
        continue;
      const size_t payload = media->length - kRtpHeaderSize;
      // The parity is as long as the longest covered payload.
      fec->length = std::max(fec->length, header_size + payload);
      // Everything after the fixed 12 bytes counts as payload here, including any CSRCs and header
      // extension.
      const uint16_t length_recovery = static_cast<uint16_t>(payload);
      // The first packet is copied, which equals XORing it into zeros. The sequence number and
      // SSRC are left out, since the receiver derives them from the mask and the stream.
      if (first) {
        fec->data[0] = media->data[0];
        fec->data[1] = media->data[1];
        WriteBE16(fec->data + 2, length_recovery);
        std::memcpy(fec->data + 4, media->data + 4, 4);
        std::memcpy(fec->data + header_size, media->data + kRtpHeaderSize,
                    payload);
        first = false;
      } else {
        fec->data[0] ^= media->data[0];
        fec->data[1] ^= media->data[1];
        fec->data[2] ^= static_cast<uint8_t>(length_recovery >> 8);
        fec->data[3] ^= static_cast<uint8_t>(length_recovery);
        for (int b = 4; b < 8; ++b)
          fec->data[b] ^= media->data[b];
        for (size_t b = 0; b < payload; ++b)
          fec->data[header_size + b] ^= media->data[kRtpHeaderSize + b];
      }
    }
    if (fec->length < header_size)
      fec->length = header_size;
    // The top two bits, where RTP has its version, carry header flags instead: 0x40 announces the
    // 6-byte mask. RecoverPacket puts the version back.
    fec->data[0] = static_cast<uint8_t>(
        (fec->data[0] & 0x3F) |
        (mask_bytes == kUlpfecPacketMaskSizeLBitSet ? 0x40 : 0));
    // The length recovery was gathered in bytes 2 and 3 and must move to 8 and 9 before the
    // sequence base overwrites it. Payloads of 100 and 160 bytes give 100 ^ 160 = 196, and a
    // receiver holding the second gets 196 ^ 160 = 100.
    fec->data[8] = fec->data[2];
    fec->data[9] = fec->data[3];
    WriteBE16(fec->data + 2, first_seq);
    WriteBE16(fec->data + 10, static_cast<uint16_t>(fec->length - header_size));
    std::memcpy(fec->data + 12, mask, mask_bytes);
    fec_packets->push_back(fec);
  }
  return 0;
}

void ForwardErrorCorrection::ResetState(RecoveredPacketList* recovered) {
  if (recovered)
    recovered->clear();
  received_fec_packets_.clear();
}

void ForwardErrorCorrection::SortRecovered(RecoveredPacketList* list) {
  list->sort([](const std::unique_ptr<RecoveredPacket>& a,
                const std::unique_ptr<RecoveredPacket>& b) {
    // Oldest first, which TrimRecovered needs to drop the right end and DecodeFec needs to find
    // the newest at the back.
    return UlpfecIsNewer(b->seq_num, a->seq_num);
  });
}

void ForwardErrorCorrection::TrimRecovered(RecoveredPacketList* list) {
  while (list->size() > kUlpfecMaxMediaPackets)
    list->pop_front();
}

// One media packet may be covered by several FEC packets, so all stored ones are searched. The
// reference keeps the bytes alive even after the recovered list has dropped its entry.
void ForwardErrorCorrection::AttachToFecPackets(const RecoveredPacket& packet) {
  for (auto& fec : received_fec_packets_) {
    for (auto& entry : fec->protected_packets) {
      if (entry.ssrc == packet.ssrc && entry.seq_num == packet.seq_num)
        entry.pkt = packet.pkt;
    }
  }
}

void ForwardErrorCorrection::InsertMediaPacket(RecoveredPacketList* recovered,
                                               ReceivedPacket* packet) {
  // Duplicates are ignored, including a late arrival of a packet that was already rebuilt.
  for (const auto& r : *recovered) {
    if (r->seq_num == packet->seq_num)
      return;
  }
  auto entry = std::make_unique<RecoveredPacket>();
  entry->ssrc = packet->ssrc;
  entry->seq_num = packet->seq_num;
  entry->was_recovered = false;
  entry->returned = true;
  entry->pkt = packet->pkt;
  // FEC packets that arrived earlier learn of this packet here; ones that come later look it up in
  // the recovered list in InsertFecPacket.
  AttachToFecPackets(*entry);
  recovered->push_back(std::move(entry));
  SortRecovered(recovered);
}

void ForwardErrorCorrection::InsertFecPacket(
    const RecoveredPacketList& recovered,
    ReceivedPacket* packet) {
  for (const auto& fec : received_fec_packets_) {
    if (fec->seq_num == packet->seq_num)
      return;
  }
  const Packet& bytes = *packet->pkt;
  if (bytes.length < kUlpfecHeaderSizeLBitClear)
    return;
  // The flag decides the header size, so the length is tested for the short header first and then
  // for the actual one.
  const bool l_bit = (bytes.data[0] & 0x40) != 0;
  const size_t header_size =
      l_bit ? kUlpfecHeaderSizeLBitSet : kUlpfecHeaderSizeLBitClear;
  if (bytes.length < header_size) {
    RTC_LOG(LS_WARNING) << "The FEC packet is truncated: it does not contain "
                           "enough room "
                        << "for its own header.";
    return;
  }
  auto fec = std::make_unique<ReceivedFecPacket>();
  fec->ssrc = packet->ssrc;
  fec->seq_num = packet->seq_num;
  fec->fec_header_size = header_size;
  fec->protected_ssrc = packet->ssrc;
  fec->seq_num_base = ReadBE16(bytes.data + 2);
  // The mask starts at byte 12 and ends the header, which leaves 2 or 6 bytes.
  fec->packet_mask_size = header_size - 12;
  fec->protection_length = ReadBE16(bytes.data + 10);
  // A private copy with the length recovery where the XOR steps want it.
  fec->pkt = rtc::scoped_refptr<Packet>(new Packet());
  std::memcpy(fec->pkt->data, bytes.data, bytes.length);
  fec->pkt->length = bytes.length;
  // Undoes the move made in EncodeFec, so the length recovery lies where RecoverPacket XORs it.
  // The SN base has already been read from the received bytes.
  fec->pkt->data[2] = bytes.data[8];
  fec->pkt->data[3] = bytes.data[9];
  if (fec->protected_ssrc != ssrc_) {
    RTC_LOG(LS_INFO) << "Received FEC packet is protecting an unknown media "
                        "SSRC; dropping.";
    return;
  }
  for (size_t bit = 0; bit < fec->packet_mask_size * 8; ++bit) {
    if (!GetBit(bytes.data + 12, bit))
      continue;
    ProtectedPacket entry;
    entry.ssrc = fec->protected_ssrc;
    // The cast wraps: base 65535 with bit 1 is sequence number 0.
    entry.seq_num = static_cast<uint16_t>(fec->seq_num_base + bit);
    for (const auto& r : recovered) {
      if (r->ssrc == entry.ssrc && r->seq_num == entry.seq_num)
        entry.pkt = r->pkt;
    }
    fec->protected_packets.push_back(entry);
  }
  if (fec->protected_packets.empty()) {
    RTC_LOG(LS_WARNING) << "Received FEC packet has an all-zero packet mask.";
    return;
  }
  auto it = received_fec_packets_.begin();
  // Keeps the list oldest first, so the overflow below and the stale check in DecodeFec can work
  // from the front.
  while (it != received_fec_packets_.end() &&
         UlpfecIsNewer(fec->seq_num, (*it)->seq_num)) {
    ++it;
  }
  received_fec_packets_.insert(it, std::move(fec));
  if (received_fec_packets_.size() > kMaxStoredFecPackets)
    received_fec_packets_.pop_front();
}

bool ForwardErrorCorrection::RecoverPacket(const ReceivedFecPacket& fec,
                                           RecoveredPacket* out) {
  const Packet& src = *fec.pkt;
  if (src.length < fec.fec_header_size) {
    RTC_LOG(LS_WARNING) << "The FEC packet is truncated: it does not contain "
                           "enough room "
                        << "for its own header.";
    return false;
  }
  rtc::scoped_refptr<Packet> packet(new Packet());
  std::memcpy(packet->data, src.data, kRtpHeaderSize);
  // Room for the parity behind its own header: 1486 bytes with the short header, 1482 with the
  // long one. The second test keeps the copy within the bytes received.
  const size_t limit =
      std::min(kMaxRecoveredLength, kUlpfecIpPacketSize - fec.fec_header_size);
  if (fec.protection_length > limit ||
      fec.fec_header_size + fec.protection_length > src.length) {
    RTC_LOG(LS_WARNING) << "Incorrect protection length, dropping FEC packet.";
    return false;
  }
  std::memcpy(packet->data + kRtpHeaderSize, src.data + fec.fec_header_size,
              fec.protection_length);
  // DecodeFec calls this with exactly one entry lacking its packet, so this ends up as the number
  // to rebuild.
  uint16_t missing_seq = 0;
  for (const ProtectedPacket& entry : fec.protected_packets) {
    if (!entry.pkt) {
      missing_seq = entry.seq_num;
      continue;
    }
    const Packet& known = *entry.pkt;
    if (known.length < kRtpHeaderSize || known.length > kUlpfecIpPacketSize)
      return false;
    const size_t payload = known.length - kRtpHeaderSize;
    const uint16_t length_recovery = static_cast<uint16_t>(payload);
    // XORing out every known packet leaves the missing one's bytes, as equal values cancel.
    packet->data[0] ^= known.data[0];
    packet->data[1] ^= known.data[1];
    packet->data[2] ^= static_cast<uint8_t>(length_recovery >> 8);
    packet->data[3] ^= static_cast<uint8_t>(length_recovery);
    for (int b = 4; b < 8; ++b)
      packet->data[b] ^= known.data[b];
    for (size_t b = 0; b < payload; ++b)
      packet->data[kRtpHeaderSize + b] ^= known.data[kRtpHeaderSize + b];
  }
  // Forces the top two bits to 10, RTP version 2, because the FEC header used them for its own
  // flags.
  packet->data[0] = static_cast<uint8_t>((packet->data[0] | 0x80) & ~0x40);
  // Must be read before the sequence number replaces the length in bytes 2 and 3.
  packet->length = ReadBE16(packet->data + 2) + kRtpHeaderSize;
  if (packet->length > kMaxRecoveredLength) {
    RTC_LOG(LS_WARNING) << "The recovered packet had a length larger than a "
                        << "typical IP packet, and is thus dropped.";
    return false;
  }
  WriteBE16(packet->data + 2, missing_seq);
  WriteBE32(packet->data + 8, fec.protected_ssrc);
  out->ssrc = fec.protected_ssrc;
  out->seq_num = missing_seq;
  out->was_recovered = true;
  out->returned = false;
  out->pkt = packet;
  return true;
}

int ForwardErrorCorrection::DecodeFec(ReceivedPacketList* received,
                                      RecoveredPacketList* recovered) {
  if (!received || !recovered)
    return -1;
  // Checked only when the list is full. From 65530 to 10 the distance is 16, so history stays; a
  // jump of more than 48 either way clears it along with the stored FEC packets.
  if (recovered->size() == kUlpfecMaxMediaPackets && !received->empty()) {
    const RecoveredPacket& last = *recovered->back();
    const ReceivedPacket& next = *received->front();
    // Wrap-aware: a 16-bit wrap is not a gap.
    if (next.ssrc == last.ssrc &&
        UlpfecDistance(next.seq_num, last.seq_num) > kUlpfecMaxMediaPackets) {
      RTC_LOG(LS_INFO) << "Big gap in media/ULPFEC sequence numbers. No need "
                          "to keep the old packets in the FEC buffers, thus "
                          "resetting them.";
      ResetState(recovered);
    }
  }
  while (!received->empty()) {
    ReceivedPacket* packet = received->front().get();
    // Only the front is tested, and the loop stops at the first packet that is near enough or of
    // another stream.
    while (!received_fec_packets_.empty() &&
           packet->ssrc == received_fec_packets_.front()->ssrc &&
           UlpfecDistance(received_fec_packets_.front()->seq_num,
                          packet->seq_num) >= kStaleFecDistance) {
      received_fec_packets_.pop_front();
    }
    if (packet->pkt) {
      if (packet->is_fec)
        InsertFecPacket(*recovered, packet);
      else
        InsertMediaPacket(recovered, packet);
    }
    received->pop_front();
  }
  // Trimming waits until the whole batch is in, so each FEC packet could still find media that is
  // about to be dropped.
  TrimRecovered(recovered);

  auto it = received_fec_packets_.begin();
  while (it != received_fec_packets_.end()) {
    int missing = 0;
    for (const auto& entry : (*it)->protected_packets) {
      // Counting stops at two, since one FEC packet can solve for a single unknown.
      if (!entry.pkt && ++missing > 1)
        break;
    }
    if (missing == 1) {
      auto packet = std::make_unique<RecoveredPacket>();
      const bool ok = RecoverPacket(**it, packet.get());
      // The FEC packet is spent whether or not the rebuild worked; keeping a failed one would
      // bring it up again on each pass.
      it = received_fec_packets_.erase(it);
      if (ok) {
        AttachToFecPackets(*packet);
        recovered->push_back(std::move(packet));
        SortRecovered(recovered);
        TrimRecovered(recovered);
        // The rebuilt packet may leave an FEC packet passed over earlier with just one gap, so the
        // scan restarts. It ends because each restart has removed one stored FEC packet.
        it = received_fec_packets_.begin();
      }
    } else if (missing == 0) {
      it = received_fec_packets_.erase(it);
    } else {
      ++it;
    }
  }
  return 0;
}

}  // namespace webrtc_qos
