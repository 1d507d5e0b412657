/*
 * Turns incoming RTP packets into one internal layout, feeds them to the Reed-Solomon codec and
 * passes on what the codec rebuilds. The two synchronous entry points, for RED video and plain
 * audio, share NormalizeFecPacket, ParseNormalForm and FeedLocked, and decode before they return.
 * The asynchronous one only queues a copy; OnMessage decodes it on the worker, and a later call
 * delivers the results. lock_ guards the codec, the extension map and the counter updates, while
 * recovered_lock_ guards the list that passes between the worker and the caller.
 */
#include "rqse/rtp_rtcp/rs_fec/rsfec_receiver_impl.h"

#include <cstring>

#include "base/rtc_base/crc.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/thread.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "rqse/video/recovered_packet_receiver.h"

namespace webrtc_qos {

namespace {

constexpr size_t kIpPacketSize = RsForwardErrorCorrection::kIpPacketSize;

// Carries its own header and packet copy to the worker, so the caller's buffer may go away after
// posting. OnMessage frees it.
struct RsFecDecodeTask : public rtc::MessageData {
  RTPHeader header;
  rtc::scoped_refptr<RsForwardErrorCorrection::Packet> packet;
  uint8_t fec_pt = 0;
};

}  // namespace

RSFecReceiverImpl::RSFecReceiverImpl(RecoveredPacketReceiver* callback,
                                     rtc::Thread* worker,
                                     int picture_id_mode)
    : callback_(callback),
      worker_(worker),
      picture_id_mode_(picture_id_mode),
      codec_(picture_id_mode) {}

RSFecReceiverImpl::~RSFecReceiverImpl() {
  if (worker_) {
    // Pending tasks are dropped; a running one is waited for.
    worker_->Clear(this);
    // Send blocks until the worker has handled this message, which OnMessage ignores. A decode
    // already running has therefore finished before the members it uses are destroyed.
    worker_->Send(RTC_FROM_HERE, this, kFlushId);
  }
}

// The codec and the parsers here keep separate registrations, and both need the extension. Note
// that the map takes the id first.
int32_t RSFecReceiverImpl::RegisterRtpHeaderExtension(int type, int id) {
  rtc::CritScope lock(&lock_);
  codec_.RegisterRtpHeaderExtension(type, id);
  extensions_.RegisterByType(id, type);
  return 0;
}

// The cast comes before the remainder so that a negative tid still gives an index from 0 to 3: -1
// becomes 255, then 3.
int RSFecReceiverImpl::LayerOf(const RTPHeader& header) {
  return static_cast<uint8_t>(header.extension.pictureId.tid) % 4;
}

bool RSFecReceiverImpl::IsValidMedia(const RTPHeader& header, size_t length) {
  // The last test rejects packets that hold nothing but header and padding.
  if (length == 0 || length > kIpPacketSize || length < header.headerLength ||
      length == header.headerLength + header.paddingLength) {
    return false;
  }
  const PictureIdForFecH264Info& pic = header.extension.pictureId;
  return !(header.extension.hasPictureId && pic.has_tid && pic.tid == 3);
}

// Writes to out only after every check has passed, so a false return leaves it untouched.
bool RSFecReceiverImpl::NormalizeFecPacket(const uint8_t* packet,
                                           size_t length,
                                           size_t header_length,
                                           bool red_byte,
                                           uint8_t fec_pt,
                                           Packet* out) {
  const size_t red = red_byte ? 1 : 0;
  // Room for the short header and the CRC before anything is read.
  if (!packet || header_length < 12 || length > kIpPacketSize ||
      header_length + red + RsForwardErrorCorrection::kShortHeaderSize + 2 >
          length) {
    return false;
  }
  const uint8_t* rs = packet + header_length + red;
  // Byte 5 lies within the short header, whose presence was just checked. The flag picks the real
  // header size, and the length must then be checked again for the long form.
  const bool long_mask = (rs[5] & 0x40) != 0;
  const size_t rs_size = long_mask ? RsForwardErrorCorrection::kLongHeaderSize
                                   : RsForwardErrorCorrection::kShortHeaderSize;
  if (header_length + red + rs_size + 2 > length)
    return false;
  const size_t tail = length - header_length - red - rs_size;  // parity + CRC
  // Parity comes in 16-bit symbols and the CRC takes two bytes, so the rest must be even.
  if (tail & 1)
    return false;
  // The RTP header is passed from byte 4 on, past the payload type and sequence number. Of the
  // parity only the length goes in; tail is at least 2 here, so the subtraction cannot wrap.
  const uint16_t crc = RsForwardErrorCorrection::FecPacketCrc(
      packet + 4, rs, rs_size, static_cast<uint16_t>(tail - 2));
  if (crc != ReadBE16(packet + length - 2))
    return false;
  const size_t mask_bits = (rs_size - 6) * 8;
  // The mask starts at byte 6 of the FEC header, highest bit first. A first byte of 0xA8 sets bits
  // 0, 2 and 4, so last becomes 4 if the other bytes are zero.
  int last = -1;
  for (size_t bit = 0; bit < mask_bits; ++bit) {
    if (rs[6 + bit / 8] & (0x80 >> (bit % 8)))
      last = static_cast<int>(bit);
  }
  // A group that protects nothing cannot be recovered.
  if (last < 0)
    return false;
  const uint16_t seq = ReadBE16(packet + 2);
  // On the wire the base is a distance back from the packet's own sequence number, modulo 65536:
  // number 110 with a field of 10 gives base 100.
  const uint16_t base = static_cast<uint16_t>(seq - ReadBE16(rs + 2));
  std::memcpy(out->data, packet, header_length);
  // Keeps the marker bit and puts the FEC payload type in place of whatever the outer header
  // carried, so FeedLocked recognises the packet as FEC.
  out->data[1] = static_cast<uint8_t>((packet[1] & 0x80) | (fec_pt & 0x7F));
  // With base 100 and last 4 the packet is numbered 104, like the newest media packet it protects.
  WriteBE16(out->data + 2, static_cast<uint16_t>(base + last));
  // Covers the FEC header and parity, leaving out the RED byte and the CRC.
  const size_t body = length - header_length - red - 2;
  std::memcpy(out->data + header_length, rs, body);
  // Must follow the copy above, which brings in the relative base and would overwrite the absolute
  // one.
  WriteBE16(out->data + header_length + 2, base);
  out->length = static_cast<uint16_t>(header_length + body);
  return true;
}

// Parses the rebuilt bytes rather than reusing the outer header, whose payload type and sequence
// number may no longer apply. For media, ext is left in its default state.
bool RSFecReceiverImpl::ParseNormalForm(const Packet& packet,
                                        bool is_fec,
                                        RTPHeader* header,
                                        RsFecExtension* ext) const {
  RtpUtility::RtpHeaderParser parser(packet.data, packet.length,
                                     picture_id_mode_);
  if (!parser.Parse(header, &extensions_) ||
      header->headerLength > packet.length) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to parse restored red packet";
    return false;
  }
  *ext = RsFecExtension();
  if (is_fec && !RsFecHeaderParser::Parse(packet.data + header->headerLength,
                                          packet.data + packet.length, ext)) {
    RTC_LOG(LS_ERROR) << "<RQSE> Failed to parse fec header";
    return false;
  }
  return true;
}

// The caller must hold lock_, since this works on the codec and the counters.
void RSFecReceiverImpl::FeedLocked(
    const RTPHeader& header,
    const RsFecExtension& ext,
    const Packet& packet,
    uint8_t fec_pt,
    int request,
    bool check_validity,
    std::vector<rtc::scoped_refptr<Packet>>* delivery) {
  const bool is_fec = header.payloadType == fec_pt;
  // Invalid media is kept out of the codec without an error, so the caller still reports success.
  if (!is_fec && check_validity && !IsValidMedia(header, packet.length))
    return;
  // DecodeFec wants a mutex along with its output list. Here both are local because the results
  // stay in this call, while OnMessage passes the shared pair.
  std::mutex local_lock;
  RsForwardErrorCorrection::RecoveredPacketList local;
  RsForwardErrorCorrection::RecoveryList records;
  codec_.InsertPackets(header, ext, packet.data, packet.length, fec_pt,
                       &records);
  for (auto& record : records)
    codec_.DecodeFec(record.get(), request, &local_lock, &local);
  // Works as a queue: a packet recovered from one group may be the missing piece of another, and
  // decoding that group appends to the same list. The loop ends when nothing new turns up.
  while (!local.empty()) {
    rtc::scoped_refptr<Packet> recovered = local.front();
    local.pop_front();
    RTPHeader rheader;
    RtpUtility::RtpHeaderParser parser(recovered->data, recovered->length,
                                       picture_id_mode_);
    // A recovered packet whose header does not parse is dropped: neither fed back nor delivered.
    if (!parser.Parse(&rheader, &extensions_))
      continue;
    if (check_validity)
      ++received_media_[LayerOf(rheader)];
    // A packet failing this check is not fed back, but it has been counted and is still delivered
    // below.
    if (!check_validity || IsValidMedia(rheader, recovered->length)) {
      // Without this, the groups from the previous insertion would be decoded again.
      records.clear();
      codec_.InsertPackets(rheader, RsFecExtension(), recovered->data,
                           recovered->length, fec_pt, &records);
      for (auto& record : records)
        codec_.DecodeFec(record.get(), request, &local_lock, &local);
    }
    delivery->push_back(recovered);
  }
}

int32_t RSFecReceiverImpl::AddReceivedRedPacket(const RTPHeader& header,
                                                const uint8_t* packet,
                                                size_t length,
                                                uint8_t fec_pt) {
  rtc::CritScope lock(&lock_);
  // The length must exceed the header by at least one byte, because the RED byte is read right
  // after it.
  if (!packet || length > kIpPacketSize || length <= header.headerLength ||
      header.headerLength < 12) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Corrupt RSFEC packet or packet_length > IP_PACKET_SIZE "
        << length;
    return -1;
  }
  const size_t hl = header.headerLength;
  const uint8_t red = packet[hl];
  const bool is_fec = (red & 0x7F) == fec_pt;
  rtc::scoped_refptr<Packet> normal(new Packet());
  if (is_fec) {
    if (!NormalizeFecPacket(packet, length, hl, true, fec_pt, normal.get()))
      return -1;
  } else {
    std::memcpy(normal->data, packet, hl);
    // The marker comes from the outer header and the payload type from the RED byte, restoring the
    // media packet's own second byte.
    normal->data[1] = static_cast<uint8_t>((packet[1] & 0x80) | (red & 0x7F));
    // Closes the gap left by the RED byte. With a 12-byte header and 100 bytes in all, 87 bytes
    // move to offset 12 and the new length is 99.
    std::memcpy(normal->data + hl, packet + hl + 1, length - hl - 1);
    normal->length = static_cast<uint16_t>(length - 1);
  }
  RTPHeader parsed;
  RsFecExtension ext;
  if (!ParseNormalForm(*normal, is_fec, &parsed, &ext))
    return -1;
  if (is_fec)
    ++received_fec_[LayerOf(parsed)];
  else
    ++received_media_[LayerOf(parsed)];
  RTC_LOG(LS_VERBOSE) << "<RQSE> rcv RED "
                      << " seq_num " << header.sequenceNumber << " pt "
                      << static_cast<int>(header.payloadType) << " rseq_num "
                      << parsed.sequenceNumber << " rpt "
                      << static_cast<int>(parsed.payloadType) << " pktlen "
                      << length << " hdrlen " << hl << " padlen "
                      << parsed.paddingLength << " isfec " << is_fec;
  // Media goes out before decoding, so it reaches the owner ahead of packets recovered with its
  // help. This callback and the ones below run with lock_ held.
  if (!is_fec && callback_)
    callback_->OnRecoveredPacket(normal->data, normal->length);

  std::vector<rtc::scoped_refptr<Packet>> delivery;
  FeedLocked(parsed, ext, *normal, fec_pt, RSFEC_VIDEO_DECODING_REQUEST,
             /*check_validity=*/true, &delivery);
  codec_.DiscardOldPackets();
  for (const auto& p : delivery) {
    if (callback_)
      callback_->OnRsfecRecoveredPacket(p->data, p->length);
  }
  return 0;
}

int32_t RSFecReceiverImpl::AddReceivedAudioPacket(
    std::vector<rtc::scoped_refptr<Packet>>* recovered,
    const uint8_t* packet,
    size_t length,
    uint8_t fec_pt) {
  rtc::CritScope lock(&lock_);
  if (!recovered || !packet || length == 0)
    return -1;
  RTPHeader header;
  RtpUtility::RtpHeaderParser parser(packet, length, picture_id_mode_);
  if (!parser.Parse(&header, &extensions_))
    return -1;
  // Also bounds the copy into the packet buffer below and rejects packets that carry only padding.
  if (length > kIpPacketSize || header.headerLength >= length ||
      length == header.headerLength + header.paddingLength) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Corrupt packet or packet_length > IP_PACKET_SIZE pktlen "
        << length << " hdrlen " << header.headerLength << " padlen "
        << header.paddingLength;
    return -1;
  }
  const bool is_fec = header.payloadType == fec_pt;
  rtc::scoped_refptr<Packet> normal(new Packet());
  if (is_fec) {
    if (!NormalizeFecPacket(packet, length, header.headerLength, false, fec_pt,
                            normal.get())) {
      return -1;
    }
  } else {
    std::memcpy(normal->data, packet, length);
    normal->length = static_cast<uint16_t>(length);
  }
  RTPHeader parsed;
  RsFecExtension ext;
  if (!ParseNormalForm(*normal, is_fec, &parsed, &ext))
    return -1;
  RTC_LOG(LS_VERBOSE) << "<RQSE> rcv audio RED "
                      << " seq_num " << parsed.sequenceNumber << " isfec "
                      << is_fec;
  std::vector<rtc::scoped_refptr<Packet>> delivery;
  // Without the validity check, audio skips the layer counters and the tid filter, and each
  // recovered packet that parses is fed back.
  FeedLocked(parsed, ext, *normal, fec_pt, RSFEC_AUDIO_DECODING_REQUEST,
             /*check_validity=*/false, &delivery);
  codec_.DiscardOldPackets();
  // Appends, so entries from earlier calls stay and the caller must clear the list itself.
  recovered->insert(recovered->end(), delivery.begin(), delivery.end());
  return 0;
}

// Returns 0 on each path, so the result does not tell whether the packet was queued.
int32_t RSFecReceiverImpl::AddPacketAsyncMaybeWithRecovered(
    const RTPHeader& header,
    const uint8_t* packet,
    size_t length,
    uint8_t fec_pt) {
  if (!packet || length == header.headerLength + header.paddingLength ||
      length > kIpPacketSize || length < header.headerLength) {
    return 0;
  }
  {
    // The lock covers only the counter and is released before recovered_lock_ is taken, so this
    // method never holds both.
    rtc::CritScope lock(&lock_);
    ++received_media_[LayerOf(header)];
  }
  const PictureIdForFecH264Info& pic = header.extension.pictureId;
  // These packets are counted but not queued, and such a call hands out no waiting results either.
  if (header.extension.hasPictureId &&
      ((pic.has_tid && pic.tid == 3) || pic.frame_tag == 1)) {
    return 0;
  }
  if (!worker_)
    return 0;
  const int64_t start = rtc::TimeMillis();
  auto* task = new RsFecDecodeTask();
  task->header = header;
  task->packet = rtc::scoped_refptr<Packet>(new Packet());
  std::memcpy(task->packet->data, packet, length);
  task->packet->length = static_cast<uint16_t>(length);
  task->fec_pt = fec_pt;
  RsForwardErrorCorrection::RecoveredPacketList ready;
  {
    std::lock_guard<std::mutex> lock(recovered_lock_);
    // Swapping with an empty list takes all results at once and keeps the lock short. They stem
    // from earlier tasks, as this packet's task is posted afterwards.
    ready.swap(recovered_);
  }
  const int64_t received = rtc::TimeMillis();
  worker_->Post(RTC_FROM_HERE, this, kDecodeTaskId, task);
  RTC_LOG(LS_VERBOSE) << "<RQSE> AddPacketAsyncMaybeWithRecovered "
                      << " rcv " << received - start << " post "
                      << rtc::TimeMillis() - start;
  // Delivery happens on the calling thread with neither lock held.
  for (const auto& p : ready) {
    if (callback_)
      callback_->OnRsfecRecoveredPacket(p->data, p->length);
  }
  return 0;
}

void RSFecReceiverImpl::OnMessage(rtc::Message* msg) {
  if (msg->message_id != kDecodeTaskId)
    return;
  // Takes over the task so that it is freed on return; clearing pdata leaves the message without a
  // pointer to it.
  std::unique_ptr<RsFecDecodeTask> task(
      static_cast<RsFecDecodeTask*>(msg->pdata));
  msg->pdata = nullptr;
  rtc::CritScope lock(&lock_);
  codec_.DiscardOldPackets();
  RsForwardErrorCorrection::RecoveryList records;
  codec_.InsertPackets(task->header, RsFecExtension(), task->packet->data,
                       task->packet->length, task->fec_pt, &records);
  for (auto& record : records) {
    // Results wait in the shared list until the next call that queues a packet. Unlike FeedLocked,
    // nothing recovered here is inserted back into the codec.
    codec_.DecodeFec(record.get(), RSFEC_VIDEO_DECODING_REQUEST,
                     &recovered_lock_, &recovered_);
  }
}

}  // namespace webrtc_qos
