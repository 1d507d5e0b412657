/*
 * Turns a group of media packets into Reed-Solomon FEC packets and keeps timing figures of the
 * coding. GetNumberOfFecPackets() checks the group's limits and clears the output slots; Encode()
 * then parses the packets, lays each out as a coded block, writes the FEC headers, lets the
 * erasure code put the parity behind them and closes with a CRC. Blocks and slots are buffers of
 * the instance that later calls reuse. Payload type and header extensions must be set before
 * coding, as both go into the FEC headers.
 */
#include "rqse/rtp_rtcp/rs_fec/rs_forward_error_correction.h"

#include <cstring>
#include <sstream>

#include "base/rtc_base/crc.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

namespace webrtc_qos {

namespace {

// Only a longer run counts as slow: 14 ms does not, 15 ms does.
constexpr int64_t kSlowCodingMs = 14;
constexpr int64_t kTimingReportIntervalMs = 30000;
constexpr size_t kFixedRtpHeader = 12;

uint16_t SeqOf(const RsForwardErrorCorrection::Packet& packet) {
  return static_cast<uint16_t>(packet.data[2] << 8 | packet.data[3]);
}

}  // namespace

RsForwardErrorCorrection::RsForwardErrorCorrection(int picture_id_mode)
    : picture_id_mode_(picture_id_mode),
      picture_id_size_(PictureIdForFecH264::ValueSize(picture_id_mode)),
      decoding_bytes_(new uint8_t[kMaxDecodeBlock * kIpPacketSize]()),
      coding_bytes_(new uint8_t[kMaxMediaPackets * kIpPacketSize]()) {
  // Runs in the body, when the other members, tables_ included, are already constructed.
  rsfec_matrix_init_encoder(&matrix_);
  // The slots are owned here by unique_ptr and their reference count stays at 0. Wrapping one in a
  // scoped_refptr would delete it on release while the codec still owns it.
  for (auto& slot : fec_slots_)
    slot = std::make_unique<Packet>();
}

RsForwardErrorCorrection::~RsForwardErrorCorrection() = default;

void RsForwardErrorCorrection::SetPayloadTypes(int red_pt, int fec_pt) {
  red_pt_ = red_pt;
  fec_pt_ = fec_pt;
}

// The map takes the id first, the reverse of this method's order. Both are int here, so a swap
// would compile.
bool RsForwardErrorCorrection::RegisterRtpHeaderExtension(int type, int id) {
  return extensions_.RegisterByType(id, type);
}

int32_t RsForwardErrorCorrection::DeregisterRtpHeaderExtension(int type) {
  return extensions_.Deregister(type);
}

uint16_t RsForwardErrorCorrection::GetSeqNumDistance(
    const PacketList& media_packets) {
  if (media_packets.size() < 2)
    return 0;
  const uint16_t first = SeqOf(*media_packets.front());
  const uint16_t last = SeqOf(*media_packets.back());
  RTC_LOG(LS_VERBOSE) << "<RQSE> GetSeqNumDistance "
                      << " start_sn " << first << " end_sn " << last;
  // The cast keeps the result right across a wrap: first 65533 and last 2 give 6. The list must be
  // in sending order, since only its ends are read.
  return static_cast<uint16_t>(last - first + 1);
}

uint16_t RsForwardErrorCorrection::FecPacketCrc(const uint8_t timestamp[4],
                                                const uint8_t* rs_header,
                                                size_t rs_header_size,
                                                uint16_t parity_length) {
  uint16_t crc = rtc::Crc16Update(0, timestamp, 4);
  crc = rtc::Crc16Update(crc, rs_header, 2);
  // Skips bytes 2 and 3, the base sequence number. With the short header the CRC runs over 4 + 2 +
  // 4 + 2 = 12 bytes, and a receiver has to feed them in this same order.
  crc = rtc::Crc16Update(crc, rs_header + 4, rs_header_size - 4);
  const uint8_t length[2] = {static_cast<uint8_t>(parity_length >> 8),
                             static_cast<uint8_t>(parity_length)};
  return rtc::Crc16Update(crc, length, 2);
}

int RsForwardErrorCorrection::GetNumberOfFecPackets(
    const PacketList& media_packets,
    int num_fec,
    std::vector<Packet*>* fec_packets,
    int request,
    int send_count) {
  const uint16_t distance = GetSeqNumDistance(media_packets);
  // The limit of 384 is what the 48-byte mask can express, one bit per sequence number.
  if (distance > kMaxSeqDistance) {
    std::ostringstream sns;
    for (const auto& packet : media_packets)
      sns << " " << SeqOf(*packet);
    RTC_LOG(LS_VERBOSE) << "<RQSE> Can't protect " << distance
                        << " seq distance. Max is " << kMaxSeqDistance
                        << " sns " << sns.str();
    return -1;
  }
  if (num_fec < 1 || num_fec > kMaxFecPackets) {
    RTC_LOG(LS_WARNING) << "<RQSE> GetNumberOfFecPackets num_fec_pkts "
                        << num_fec;
    return -1;
  }
  const int count = static_cast<int>(media_packets.size());
  if (count > kMaxMediaPackets) {
    RTC_LOG(LS_WARNING) << "<RQSE> Can't protect " << count
                        << " media packets per frame. Max is "
                        << kMaxMediaPackets;
    return -1;
  }
  if (count == 0 || !fec_packets)
    return -1;
  for (const auto& packet : media_packets) {
    if (!packet || packet->length < kFixedRtpHeader) {
      RTC_LOG(LS_WARNING) << "<RQSE> Media packet "
                          << (packet ? packet->length : 0) << " bytes "
                          << "is smaller than RTP header.";
      return -1;
    }
    // Only a warning; whether the packet can be coded is decided in Encode() from the real block
    // and FEC packet sizes.
    if (packet->length > 1320) {
      RTC_LOG(LS_WARNING) << "<RQSE> Media packet " << packet->length
                          << " bytes "
                          << "with overhead is larger than " << kIpPacketSize;
    }
  }
  // Encode() leaves some header bytes unwritten, such as the sequence number and timestamp for
  // audio, and they must not show an earlier group. This also wipes packets returned by the
  // previous call.
  for (int j = 0; j < num_fec; ++j) {
    std::memset(fec_slots_[j]->data, 0, kIpPacketSize);
    fec_slots_[j]->length = 0;
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE>  num_media_pkts " << count << " num_fec_pkts "
                      << num_fec;
  if (Encode(media_packets, num_fec, request, send_count) != 0)
    return -1;
  // Appended only after Encode() has succeeded, so a failure leaves the vector as it was. Entries
  // already in it are kept.
  for (int j = 0; j < num_fec; ++j)
    fec_packets->push_back(fec_slots_[j].get());
  return 0;
}

// A coded block is a prefix with the header fields to restore, followed by the payload. The prefix
// has marker and payload type (1 byte), distance to the last sequence number (2), timestamp (4)
// and, for video, the picture id, with zeros up to 32 bytes.
int RsForwardErrorCorrection::Encode(const PacketList& media_packets,
                                     int num_fec,
                                     int request,
                                     int send_count) {
  const bool video = request == RSFEC_VIDEO_ENCODING_REQUEST ||
                     request == RSFEC_VIDEO_DECODING_REQUEST;
  const size_t prefix = video ? kVideoPrefix : kAudioPrefix;
  const int count = static_cast<int>(media_packets.size());
  const uint16_t last_seq = SeqOf(*media_packets.back());

  // Every packet must parse: a packet without a coded block would shift the
  // blocks after it and the group could not be recovered correctly.
  RTPHeader headers[kMaxMediaPackets];
  for (int n = 0; n < count; ++n) {
    const Packet& packet = *media_packets[n];
    RtpUtility::RtpHeaderParser parser(packet.data, packet.length,
                                       picture_id_mode_);
    if (!parser.Parse(&headers[n], &extensions_) ||
        headers[n].headerLength > packet.length) {
      RTC_LOG(LS_WARNING)
          << "<RQSE> parse rtp header of media packet failed, seq:"
          << SeqOf(packet) << ", ssrc:" << ReadBE32(packet.data + 8);
      return -1;
    }
  }

  const RTPHeader& last = headers[count - 1];
  // The FEC packet gets a picture-id extension only if the last media packet has one and an id is
  // registered to write it under.
  const bool fec_extension = last.extension.hasPictureId &&
                             extensions_.IsRegistered(kRtpExtensionPictureId);
  const size_t c = picture_id_size_ == 8 ? 1 : 0;
  // 12 fixed bytes, 4 that open the extension block and 8 of data hold a 6-byte value with its id
  // byte. An 8-byte value needs 9, hence one more word and 28 in total.
  const size_t rtp_header_size = fec_extension ? 24 + 4 * c : kFixedRtpHeader;
  const uint16_t distance = GetSeqNumDistance(media_packets);
  // The short header has room for 2 mask bytes, that is 16 sequence numbers; the long one has all
  // 48.
  const bool long_mask = distance > 16;
  const size_t rs_header_size = long_mask ? kLongHeaderSize : kShortHeaderSize;

  // Blocks and FEC packets must fit 1500 bytes: a block that does not is
  // refused rather than written past the buffers.
  size_t longest = 0;
  for (int n = 0; n < count; ++n) {
    // Cannot wrap below zero, as headerLength was checked against the packet length in the parsing
    // loop.
    const size_t block =
        prefix + media_packets[n]->length - headers[n].headerLength;
    if (block > kIpPacketSize) {
      RTC_LOG(LS_WARNING) << "<RQSE> coded block of " << block
                          << " bytes exceeds " << kIpPacketSize;
      return -1;
    }
    longest = std::max(longest, block);
  }
  // Two bytes more than the longest block, rounded up to even because the code works on 16-bit
  // symbols. A longest block of 32 + 215 = 247 bytes gives 250, and with headers of 24 and 8 and
  // the CRC a packet of 284.
  const size_t parity_length = 2 + longest + (longest & 1);
  if (rtp_header_size + rs_header_size + parity_length + kCrcSize >
      kIpPacketSize) {
    RTC_LOG(LS_WARNING) << "<RQSE> FEC packet of "
                        << rtp_header_size + rs_header_size + parity_length +
                               kCrcSize
                        << " bytes exceeds " << kIpPacketSize;
    return -1;
  }

  rsfec_buffer media_views[kMaxMediaPackets];
  rsfec_buffer* media_ptrs[kMaxMediaPackets];
  for (int n = 0; n < count; ++n) {
    const Packet& packet = *media_packets[n];
    const RTPHeader& header = headers[n];
    uint8_t* block = coding_bytes_.get() + n * kIpPacketSize;
    // The row still holds the previous group, and prefix bytes not written below have to be zero.
    std::memset(block, 0, prefix);
    block[0] = packet.data[1];
    // Stored relative to the last sequence number, which video FEC packets carry in their own
    // header: last 2 and current 65534 give 4.
    WriteBE16(block + 1,
              static_cast<uint16_t>(last_seq - header.sequenceNumber));
    std::memcpy(block + 3, packet.data + 4, 4);
    // The audio prefix ends at byte 7, so a picture id there would land in the payload area.
    if (video && header.extension.hasPictureId) {
      PictureIdForFecH264::Write(
          MutableExtensionView(block + 7, picture_id_size_), picture_id_mode_,
          header.extension.pictureId);
    }
    const size_t payload = packet.length - header.headerLength;
    std::memcpy(block + prefix, packet.data + header.headerLength, payload);
    rsfec_buffer_wrap(&media_views[n], block, 0,
                      static_cast<int32_t>(prefix + payload));
    media_views[n].capacity = kIpPacketSize;
    media_ptrs[n] = &media_views[n];
    RTC_LOG(LS_VERBOSE) << "<RQSE>  tm " << rtc::TimeMillis() << " encode sn "
                        << header.sequenceNumber << " ts " << header.timestamp
                        << " mark " << header.markerBit << " h264 picid "
                        << header.extension.pictureId.picid << " tid "
                        << static_cast<int>(header.extension.pictureId.tid)
                        << " rpicdelta "
                        << static_cast<int>(
                               header.extension.pictureId.refpicid_delta)
                        << " pldsize " << payload << " hdrlen "
                        << header.headerLength << " pktlen " << packet.length;
  }

  uint8_t mask[48] = {};
  const uint16_t base = SeqOf(*media_packets.front());
  std::ostringstream sns;
  for (int n = 0; n < count; ++n) {
    // Bit 0 is the group's first packet and the top bit of mask[0]. With base 1000, packet 1009
    // gives bit 9 and sets 0x40 in mask[1]; the subtraction also holds across a wrap.
    const uint16_t bit =
        static_cast<uint16_t>(headers[n].sequenceNumber - base);
    if (bit < 48 * 8)
      mask[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    sns << " " << headers[n].sequenceNumber;
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> Encode sns" << sns.str();

  rsfec_buffer parity_views[kMaxFecPackets];
  rsfec_buffer* parity_ptrs[kMaxFecPackets];
  const Packet& last_packet = *media_packets.back();
  for (int j = 0; j < num_fec; ++j) {
    uint8_t* out = fec_slots_[j]->data;
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>(fec_pt_ & 0x7F);
    if (video) {
      // Six bytes: sequence number and timestamp of the last media packet. For audio both stay
      // zero from the cleared slot.
      std::memcpy(out + 2, last_packet.data + 2, 6);
    }
    std::memcpy(out + 8, last_packet.data + 8, 4);
    if (fec_extension) {
      out[0] |= 0x10;
      out[12] = 0xBE;
      out[13] = 0xDE;
      WriteBE16(out + 14, static_cast<uint16_t>(2 + c));
      // The low nibble is the value size less one: id 5 with 6 bytes gives 0x55.
      out[16] = static_cast<uint8_t>(
          extensions_.IdOfType(kRtpExtensionPictureId) << 4 |
          (picture_id_size_ - 1));
      // Only the tid is passed on; the other fields keep their defaults, as the picture ids
      // themselves travel inside the coded blocks.
      PictureIdForFecH264Info info;
      info.has_tid = true;
      info.tid = last.extension.pictureId.tid;
      PictureIdForFecH264::Write(
          MutableExtensionView(out + 17, picture_id_size_), picture_id_mode_,
          info);
    }
    uint8_t* rs = out + rtp_header_size;
    rs[0] = static_cast<uint8_t>(num_fec);
    rs[1] = static_cast<uint8_t>(j);
    WriteBE16(rs + 2, base);
    rs[4] = static_cast<uint8_t>(count);
    // The low six bits hold the send count, so 70 is stored as 6; 0x40 tells the reader that the
    // long mask follows.
    rs[5] = static_cast<uint8_t>((send_count & 0x3F) | (long_mask ? 0x40 : 0));
    std::memcpy(rs + 6, mask, rs_header_size - 6);
    const size_t start = rtp_header_size + rs_header_size;
    fec_slots_[j]->length = static_cast<uint16_t>(start);
    // The parity goes straight into the slot behind the headers, and the capacity keeps the last 2
    // bytes free for the CRC.
    rsfec_buffer_wrap(&parity_views[j], out, static_cast<int32_t>(start), 0);
    parity_views[j].capacity = kIpPacketSize - kCrcSize;
    parity_ptrs[j] = &parity_views[j];
  }

  const int64_t start_ms = rtc::TimeMillis();
  if (rsfec_encode(&matrix_, media_ptrs, count, parity_ptrs, num_fec) != 0)
    return -1;
  const int64_t end_ms = rtc::TimeMillis();

  for (int j = 0; j < num_fec; ++j) {
    Packet& slot = *fec_slots_[j];
    const uint16_t parity = static_cast<uint16_t>(parity_views[j].length);
    // Computed after coding, because the parity length is part of it. The length then grows in two
    // steps: by the parity, which gives the place of the CRC, and by the CRC itself.
    const uint16_t crc = FecPacketCrc(
        slot.data + 4, slot.data + rtp_header_size, rs_header_size, parity);
    slot.length = static_cast<uint16_t>(slot.length + parity);
    WriteBE16(slot.data + slot.length, crc);
    slot.length = static_cast<uint16_t>(slot.length + kCrcSize);
  }
  RecordTiming(&encode_timing_, "encoding", start_ms, end_ms);
  return 0;
}

// Adds one run to the totals and logs them at most every 30 seconds, and only if some run was
// slow. Nothing is reset here, so the figures cover all runs so far.
void RsForwardErrorCorrection::RecordTiming(TimingStats* stats,
                                            const char* what,
                                            int64_t start_ms,
                                            int64_t end_ms) {
  const int64_t d = end_ms - start_ms;
  ++stats->count;
  stats->sum_ms += d;
  if (d > kSlowCodingMs)
    ++stats->slow;
  // Zero stands for no minimum yet, so runs of 0 ms are left out: 0, 6 and 3 ms give min 3, max 6
  // and sum 9.
  if (d > 0 && (stats->min_ms == 0 || d < stats->min_ms))
    stats->min_ms = d;
  if (d > stats->max_ms)
    stats->max_ms = d;
  // The first run only starts the interval.
  if (stats->last_report_ms == 0) {
    stats->last_report_ms = end_ms;
    return;
  }
  if (end_ms - stats->last_report_ms < kTimingReportIntervalMs)
    return;
  if (stats->slow > 0) {
    RTC_LOG(LS_INFO) << "<RQSE> RSFec " << what << ", " << stats->slow << "/"
                     << stats->count << "|" << stats->sum_ms << " too slow"
                     << ", min " << stats->min_ms << ", max " << stats->max_ms;
  }
  // Moved on even when nothing was logged, so the next check is again a full interval away.
  stats->last_report_ms = end_ms;
}

}  // namespace webrtc_qos
