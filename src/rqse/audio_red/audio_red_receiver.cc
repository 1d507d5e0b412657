/*
 * Unpacks one RED packet into plain RTP packets, leaving out blocks delivered earlier.
 * RecvAudioRed validates the RTP header, walks the redundant blocks from front to back and
 * finishes with the primary. Rebuilt packets and their delivery records are held in locals until
 * the whole packet has parsed, so a rejection leaves delivered_ and last_payload_type_ untouched.
 * With RS-FEC on, rebuilt packets and FEC blocks also go to rsfec_ during the walk, and what it
 * restores joins the same ordered result.
 */
#include "rqse/audio_red/audio_red_receiver.h"

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_receiver_impl.h"

namespace webrtc_qos {

namespace {

// An incoming packet may be exactly this long; a rebuilt one has to stay below it.
constexpr size_t kMaxPacket = 1500;

// Orders sequence numbers by the shorter way round: 65535 comes before 0 because 0 - 65535 is 1 in
// 16 bits. At a distance of exactly 0x8000 both ways are equal, so the plain value decides and
// just one of the two compares as less. The map needs its keys to lie within half the number range
// for this order to be consistent.
struct WrapAwareLess {
  bool operator()(uint16_t a, uint16_t b) const {
    const uint16_t d = static_cast<uint16_t>(b - a);
    return (d != 0 && d < 0x8000) || (d == 0x8000 && b > a);
  }
};

struct PendingBlock {
  uint16_t seq;
  uint16_t length;
  uint32_t timestamp;
};

}  // namespace

AudioRedReceiver::AudioRedReceiver(bool rsfec) : rsfec_enabled_(rsfec) {
  if (rsfec_enabled_) {
    rsfec_ = std::make_unique<RSFecReceiverImpl>(nullptr, nullptr, 4);
    rsfec_->RegisterRtpHeaderExtension(/*audio level*/ 2, 1);
    rsfec_->RegisterRtpHeaderExtension(/*audio ranking level*/ 11, 12);
  }
}

// Defined here, where RSFecReceiverImpl is complete; the header merely declares it, and unique_ptr
// needs the full type to delete it.
AudioRedReceiver::~AudioRedReceiver() = default;

// Reads the second byte without a length, so the caller must pass at least two bytes. The mask
// drops the marker bit.
bool AudioRedReceiver::IsNotRedPacket(const uint8_t* packet) {
  return (packet[1] & 0x7F) != kAudioRedPayloadType;
}

bool AudioRedReceiver::IsDelivered(uint16_t seq,
                                   uint32_t timestamp,
                                   uint16_t length) const {
  // The table is indexed by seq % 200, so 1 and 201 share a slot and the later one overwrites the
  // earlier. A number counts as delivered while its slot still holds it with the same timestamp
  // and payload length.
  const Delivered& d = delivered_[seq % 200];
  if (d.seq != seq)
    return false;
  if (d.timestamp == timestamp && d.length == length)
    return true;
  // An unused slot reads as number 0 with length 0; this test keeps a first packet numbered 0 from
  // being logged as a mismatch.
  if (d.length != 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> Audio Red error, recv bad packet, seq:"
                        << seq << ", ts:" << d.timestamp << ":" << timestamp
                        << ", len:" << d.length << ":" << length;
  }
  return false;
}

int AudioRedReceiver::RecvAudioRed(
    const uint8_t* p,
    size_t length,
    std::vector<rtc::scoped_refptr<Packet>>* out) {
  if (!out)
    return -1;
  auto reject = [&]() {
    out->clear();
    return -1;
  };
  if (!p || length < 12)
    return reject();
  if ((p[1] & 0x7F) != kAudioRedPayloadType) {
    RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, RSFEC recv error, ptype "
                      << static_cast<char>(p[1] & 0x7F);
    return reject();
  }
  if (length > kMaxPacket) {
    RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, recv error, total length "
                      << length;
    return reject();
  }
  const size_t cc = p[0] & 0x0F;
  size_t h = 12 + 4 * cc;
  if (p[0] & 0x10) {
    // The extension word must be there before it is read.
    if (h + 4 > length) {
      RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, recv error, total length "
                        << length;
      return reject();
    }
    // The extension's length field counts 32-bit words after its own 4-byte header: without CSRCs,
    // 2 words give h = 12 + 4 + 8 = 24.
    h += 4 + 4 * static_cast<size_t>(ReadBE16(p + h + 2));
  }
  if (h >= kMaxPacket) {
    RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, recv error, header length "
                      << h;
    return reject();
  }
  // At least one byte must follow the header, since the block loop starts by reading p[pos].
  if (h >= length) {
    RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, recv error, total length "
                      << length;
    return reject();
  }
  const uint16_t red_seq = ReadBE16(p + 2);
  const uint32_t red_ts = ReadBE32(p + 4);

  std::map<uint16_t, rtc::scoped_refptr<Packet>, WrapAwareLess> rebuilt;
  std::vector<PendingBlock> pending;
  std::ostringstream report;
  // A working copy; the member changes once the packet is accepted.
  uint8_t last_pt = last_payload_type_;

  // Used for restored packets. A number already rebuilt from this packet is refused whatever its
  // timestamp or length; against older deliveries all three must match.
  auto already_delivered = [&](uint16_t seq, uint32_t ts, size_t len) {
    for (const PendingBlock& b : pending) {
      if (b.seq == seq)
        return true;
    }
    const Delivered& d = delivered_[seq % 200];
    return d.seq == seq && d.timestamp == ts && d.length == len;
  };

  // Hands a rebuilt packet to the RS-FEC receiver and takes in what it
  // restores.
  struct FecFields {
    uint16_t sn_base = 0;
    int n_k = 0;
    int offset = 0;
  };
  auto feed_rsfec = [&](const uint8_t* bytes, size_t len, bool is_fec,
                        const FecFields& fields) {
    if (!rsfec_)
      return;
    // Clearing the marker must not touch the packet that is handed out, so the coder gets a copy.
    uint8_t copy[kMaxPacket];
    std::memcpy(copy, bytes, len);
    if (!is_fec)
      copy[1] &= 0x7F;  // coded unmarked by the sender
    std::vector<rtc::scoped_refptr<Packet>> restored;
    if (rsfec_->AddReceivedAudioPacket(&restored, copy, len,
                                       kAudioRsfecPayloadType) != 0) {
      RTC_LOG(LS_WARNING) << "<RQSE> Audio Red error, RSFEC recv error"
                          << ", chunk fbit:" << (is_fec ? 1 : 0)
                          << ", chunk pt:" << (copy[1] & 0x7F)
                          << ", chunk seq:" << ReadBE16(copy + 2)
                          << ", chunk len:" << len
                          << ", fec packet sn base:" << fields.sn_base
                          << ", fec num:" << fields.n_k
                          << ", fec offset:" << fields.offset;
      return;
    }
    for (const auto& packet : restored) {
      if (packet->length < 13 || packet->length >= kMaxPacket) {
        RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, RSFEC recovery error, "
                             "packet length "
                          << packet->length;
        return;
      }
      const uint8_t pt = packet->data[1] & 0x7F;
      const uint16_t seq = ReadBE16(packet->data + 2);
      const uint32_t ts = ReadBE32(packet->data + 4);
      const uint16_t payload = static_cast<uint16_t>(packet->length - 12);
      // 0 means no payload type has been seen yet, and any is accepted. Otherwise a restored
      // packet must match the block rebuilt last.
      if (last_pt != 0 && pt != last_pt) {
        RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, RSFEC recovery error"
                          << ", pt:" << static_cast<int>(pt) << ", seq:" << seq
                          << ", ts:" << ts << ", payload len:" << payload;
        continue;
      }
      if (already_delivered(seq, ts, payload)) {
        RTC_LOG(LS_WARNING)
            << "<RQSE> Audio Red error, RSFEC recovery "
               "duplicate"
            << ", pt:" << static_cast<int>(pt) << ", seq:" << seq
            << ", ts:" << ts << ", payload len:" << payload;
        continue;
      }
      pending.push_back({seq, payload, ts});
      rebuilt.emplace(seq, packet);
    }
  };

  // Rebuilds one block: `header` bytes of the RED header, patched, then the
  // data. False when it would not fit.
  auto deliver = [&](size_t header, uint8_t byte0, uint8_t byte1, uint16_t seq,
                     uint32_t ts, const uint8_t* data, size_t data_length,
                     int block_number) {
    if (header + data_length >= kMaxPacket) {
      RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, recv error, red packet "
                           "length "
                        << header + data_length;
      return false;
    }
    rtc::scoped_refptr<Packet> packet(new Packet());
    // Copying the carrier's header keeps its SSRC and CSRCs; the fields that differ per block are
    // patched afterwards.
    std::memcpy(packet->data, p, header);
    packet->data[0] = byte0;
    packet->data[1] = byte1;
    WriteBE16(packet->data + 2, seq);
    WriteBE32(packet->data + 4, ts);
    std::memcpy(packet->data + header, data, data_length);
    packet->length = static_cast<uint16_t>(header + data_length);
    report << (byte1 & 0x7F) << ":" << ts << ":" << seq << ":" << data_length
           << ":" << block_number << ", ";
    // Recorded before the RS-FEC feed below, so that this block counts as a duplicate if it comes
    // back as restored, and its payload type is the one restored packets are compared with.
    pending.push_back({seq, static_cast<uint16_t>(data_length), ts});
    last_pt = byte1 & 0x7F;
    rebuilt.emplace(seq, packet);  // a second copy of a number is dropped
    feed_rsfec(packet->data, packet->length, false, FecFields());
    return true;
  };

  // Rebuilds an RS-FEC block into its FEC packet (20-byte header, sn_base
  // from the carrier rule) for the RS-FEC receiver only.
  auto deliver_fec = [&](const uint8_t* block, size_t data_length) {
    if (12 + data_length >= kMaxPacket) {
      RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, recv error, red packet "
                           "length "
                        << 12 + data_length;
      return false;
    }
    FecFields fields;
    fields.n_k = block[1] & 0x3F;
    fields.offset = block[2] >> 2;
    fields.sn_base =
        static_cast<uint16_t>(3 * (fields.offset / 3) + 14 - red_seq);
    // The ten-bit length field limits data_length to 1022, so header and data take at most 1042
    // bytes here.
    uint8_t fec[kMaxPacket];
    fec[0] = p[0] & 0xE0;  // version and padding only
    fec[1] = kAudioRsfecPayloadType;
    WriteBE16(fec + 2, 0);
    WriteBE32(fec + 4, 0);
    std::memcpy(fec + 8, p + 8, 4);
    fec[12] = static_cast<uint8_t>(fields.n_k);
    fec[13] = static_cast<uint8_t>(fields.offset);
    WriteBE16(fec + 14, fields.sn_base);
    fec[16] = static_cast<uint8_t>(fields.n_k);
    fec[17] = 0;
    fec[18] = block[4];
    fec[19] = block[5];
    std::memcpy(fec + 20, block + 6, data_length);
    feed_rsfec(fec, 20 + data_length, true, fields);
    return true;
  };

  // Bytes left from `pos` to the end, including the primary's one-byte header. Signed, because a
  // false block length can take it below zero.
  long r = static_cast<long>(length - h);
  size_t pos = h;
  int blocks = 0;
  // A set top bit announces another redundant block, a clear one the primary. `r` equals length -
  // pos on each pass, and the checks for r <= 0 keep this read inside the packet.
  while (p[pos] & 0x80) {
    const uint8_t pt = p[pos] & 0x7F;
    const size_t remaining = length - pos;
    size_t size;
    if (pt != kAudioRsfecPayloadType) {
      // The header must be there before it is read.
      if (remaining < 5) {
        RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, recv error, left "
                             "primary length "
                          << r - static_cast<long>(remaining);
        return reject();
      }
      // 14 bits of timestamp offset, then 10 bits of length: bytes 0x0F 0x00 0x28 mean 960 ticks
      // earlier and 40 bytes of data.
      const uint32_t ts_offset = (p[pos + 1] << 6) | (p[pos + 2] >> 2);
      const size_t block_length = ((p[pos + 2] & 0x03) << 8) | p[pos + 3];
      // One byte of distance back from the primary, wrapping in 16 bits: primary 2 with distance 3
      // is 65535.
      const uint16_t seq = static_cast<uint16_t>(red_seq - p[pos + 4]);
      const uint32_t ts = red_ts - ts_offset;
      size = block_length + 5;
      r -= static_cast<long>(size);
      if (r <= 0) {
        RTC_LOG(LS_ERROR)
            << "<RQSE> Audio Red error, recv error, left primary length " << r;
        return reject();
      }
      ++blocks;
      if (!IsDelivered(seq, ts, static_cast<uint16_t>(block_length))) {
        // The header extension belongs to the primary, so a redundant block gets the header
        // without it and with the X bit cleared. Its marker bit is clear as well, as `pt` has no
        // top bit.
        if (!deliver(12 + 4 * cc, static_cast<uint8_t>(p[0] & ~0x10), pt, seq,
                     ts, p + pos + 5, block_length, blocks)) {
          return reject();
        }
      }
    } else {
      if (remaining < 6) {
        RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, recv error, left "
                             "primary length "
                          << r - static_cast<long>(remaining);
        return reject();
      }
      const size_t field = ((p[pos + 2] & 0x03) << 8) | p[pos + 3];
      // The field also counts the sixth header byte: 41 means 40 bytes of data and a block of 46.
      // A field of 0 still takes up the six header bytes.
      const size_t data_length = field > 0 ? field - 1 : 0;
      RTC_LOG(LS_VERBOSE)
          << "<RQSE> Audio Red RSFEC fec packet header, fec num:"
          << (p[pos + 1] & 0x3F) << ", fec offset:" << (p[pos + 2] >> 2)
          << ", sn base:"
          << static_cast<uint16_t>(red_seq -
                                   (3 * ((p[pos + 2] >> 2) / 3) + 14));
      size = data_length + 6;
      r -= static_cast<long>(size);
      if (r <= 0) {
        RTC_LOG(LS_ERROR)
            << "<RQSE> Audio Red error, recv error, left primary length " << r;
        return reject();
      }
      ++blocks;
      // Skipped unless RS-FEC is on and the reserved bits are clear.
      if (rsfec_enabled_ && (p[pos + 1] & 0xC0) == 0 &&
          !deliver_fec(p + pos, data_length)) {
        return reject();
      }
    }
    pos += size;
  }

  // One byte is the primary's own header, so r == 1 would be an empty primary.
  if (r <= 1) {
    RTC_LOG(LS_ERROR)
        << "<RQSE> Audio Red error, recv error, left primary length " << r - 1;
    return reject();
  }
  const size_t primary_length = static_cast<size_t>(r - 1);
  if (h + primary_length >= kMaxPacket) {
    RTC_LOG(LS_ERROR)
        << "<RQSE> Audio Red error, recv error, primary packet length "
        << h + primary_length;
    return reject();
  }
  const uint8_t primary_pt = p[pos] & 0x7F;
  std::ostringstream primary_item;
  // A repeated primary is no error: blocks rebuilt above are still handed out, and with none the
  // call succeeds with nothing added.
  if (IsDelivered(red_seq, red_ts, static_cast<uint16_t>(primary_length))) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> Audio Red RSFEC recv too late, seq:"
                        << red_seq << ", ts:" << red_ts
                        << ", payload len:" << primary_length;
  } else {
    const std::string before = report.str();
    // The primary keeps the full header with its extension, and takes its marker from the RED
    // header, as its block header carries just the payload type.
    if (!deliver(h, p[0], static_cast<uint8_t>((p[1] & 0x80) | primary_pt),
                 red_seq, red_ts, p + pos + 1, primary_length, 0)) {
      return reject();
    }
    primary_item << report.str().substr(before.size());
    // Takes the primary's entry out of the list again so that the log can print it first. Setting
    // the string moves the write position to the start, hence the seek.
    report.str(before);
    report.seekp(0, std::ios_base::end);
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> RecvAudioRed : " << primary_item.str()
                      << report.str() << ", red=" << blocks;

  // From here on nothing can reject the packet. The map then yields rebuilt and restored packets
  // in sequence order.
  for (const PendingBlock& b : pending)
    delivered_[b.seq % 200] = {b.seq, b.length, b.timestamp};
  last_payload_type_ = last_pt;
  for (auto& [seq, packet] : rebuilt)
    out->push_back(packet);
  return 0;
}

}  // namespace webrtc_qos
