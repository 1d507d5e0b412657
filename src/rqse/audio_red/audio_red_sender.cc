#include "rqse/audio_red/audio_red_sender.h"

#include <cstring>
#include <sstream>

#include "base/rtc_base/logging.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_packet.h"

namespace webrtc_qos {

namespace {
constexpr int kHistorySize = 200;
constexpr size_t kMaxStored = 900;
constexpr size_t kBudget = 1500;
constexpr size_t kHeadroom = 300;
constexpr int64_t kMaxBlockAgeMs = 250;
constexpr uint8_t kRedPayloadType = 127;
}  // namespace

AudioRedSender::AudioRedSender(rqse_context* settings)
    : settings_(settings),
      // The RS-FEC path is off, so list A is its longer form.
      list_a_({1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 15, 17, 18, 19, 20}),
      list_b_({1, 2, 4, 5, 7, 12, 15, 18, 19, 20}),
      list_c_({1, 2, 4, 5, 8, 16, 20, 21, 22, 23}),
      history_(new Entry[kHistorySize]) {}

AudioRedSender::~AudioRedSender() = default;

void AudioRedSender::UpdatePacketBuildType() {
  if (!gray_switches.enable_red_60ms_packet) {
    packet_type_ = PACKET_TYPE_NORMAL;
    return;
  }
  const int32_t limit = settings_ ? settings_->tar_red.load() : 3;
  const int32_t bitrate = settings_ ? settings_->tar_red_br.load() : 24000;
  packet_type_ = (accumulated_ms_ >= 40 || (limit == 0 && bitrate <= 16000))
                     ? PACKET_TYPE_60MS
                     : PACKET_TYPE_NORMAL;
  RTC_LOG(LS_VERBOSE) << "<RQSE> UpdatePacketBuildType--packet_type_="
                      << packet_type_ << ",red_count_limit=" << limit
                      << ",encode_bitrate=" << bitrate;
}

AudioRedSender::BlockResult AudioRedSender::BuildBlock(const Entry& entry,
                                                       const Primary& primary,
                                                       uint8_t* out,
                                                       size_t* length) {
  const uint8_t* p = entry.bytes;
  size_t header = 12 + 4u * (p[0] & 0x0F);
  if ((p[0] & 0x10) && header + 4 <= entry.length)
    header += 4 + 4u * ReadBE16(p + header + 2);
  if (primary.timestamp < entry.timestamp || header > entry.length ||
      primary.seq < entry.seq) {
    return kBlockFail;
  }
  if (entry.length + *length + primary.payload_length + kHeadroom > kBudget)
    return kBlockFull;
  const uint16_t seq_offset = static_cast<uint16_t>(primary.seq - entry.seq);
  const uint32_t ts_offset = primary.timestamp - entry.timestamp;
  RTC_LOG(LS_VERBOSE) << "<RQSE> envelop_info.seq=" << primary.seq
                      << ",seq_=" << entry.seq << ",seq_offset_=" << seq_offset
                      << ",envelop_info.ts=" << primary.timestamp
                      << ",ts_=" << entry.timestamp
                      << ",ts_offset_=" << ts_offset;
  const size_t len = entry.length - header;
  if (len >= 1024) {
    RTC_LOG(LS_WARNING) << "<RQSE> Audio Red payload size warning!";
    return kBlockFail;
  }
  uint8_t* w = out + *length;
  const uint32_t ts14 = ts_offset & 0x3FFF;
  w[0] = static_cast<uint8_t>(0x80 | (p[1] & 0x7F));
  w[1] = static_cast<uint8_t>(ts14 >> 6);
  w[2] = static_cast<uint8_t>((ts14 & 0x3F) << 2 | (len >> 8));
  w[3] = static_cast<uint8_t>(len);
  w[4] = static_cast<uint8_t>(seq_offset);
  std::memcpy(w + 5, p + header, len);
  *length += 5 + len;
  return kBlockOk;
}

size_t AudioRedSender::AddRedChunks(const Primary& primary,
                                    uint8_t* out,
                                    int* blocks) {
  rtc::CritScope lock(&lock_);
  *blocks = 0;
  if (!settings_)
    return 0;
  const std::vector<int>* list = &list_a_;
  if (gray_switches.enable_red_use_max_continual_loss) {
    const int32_t loss = settings_->continual_loss.load();
    if (loss >= 25)
      list = &list_c_;
    else if (loss >= 15)
      list = &list_b_;
  }
  const int limit =
      packet_type_ == PACKET_TYPE_60MS ? 2 : settings_->tar_red.load();
  size_t length = 0;
  const Entry& newest =
      history_[(write_index_ - 1 + kHistorySize) % kHistorySize];
  for (int d : *list) {
    if (*blocks >= limit)
      break;
    const int index =
        ((write_index_ - 1 - d) % kHistorySize + kHistorySize) % kHistorySize;
    const Entry& entry = history_[index];
    // The whole difference counts: a packet 65.5 s old is not recent.
    const int64_t age = newest.send_time_ms - entry.send_time_ms;
    if (entry.length == 0 || age < 0 || age >= kMaxBlockAgeMs)
      break;
    const BlockResult result = BuildBlock(entry, primary, out, &length);
    if (result != kBlockOk) {
      RTC_LOG(LS_WARNING)
          << "<RQSE> Fail to pack the red, and skip the rest! curSeq="
          << entry.seq << ", primSeq=" << primary.seq;
      break;
    }
    ++*blocks;
  }
  return length;
}

bool AudioRedSender::SendA_Red(RtpPacketToSend* packet) {
  if (!packet)
    return false;
  const size_t header = packet->headers_size();
  const size_t body = packet->size() - header;  // payload and padding
  Primary primary{packet->PayloadType(), packet->SequenceNumber(),
                  packet->Timestamp(), packet->data() + header, body};
  {
    rtc::CritScope lock(&lock_);
    if (packet->size() <= kMaxStored) {
      Entry& e = history_[write_index_];
      std::memcpy(e.bytes, packet->data(), packet->size());
      e.length = packet->size();
      e.payload_type = primary.payload_type;
      e.header_length = header;
      e.payload_length = body;
      e.seq = primary.seq;
      e.timestamp = primary.timestamp;
      e.send_time_ms = packet->capture_time_ms();
      write_index_ = (write_index_ + 1) % kHistorySize;
    } else {
      RTC_LOG(LS_ERROR) << "<RQSE> audio frame is too large : "
                        << packet->size();
    }
  }
  UpdatePacketBuildType();
  const int before = accumulated_ms_;
  accumulated_ms_ += 20;
  if (before < 40 && packet_type_ == PACKET_TYPE_60MS)
    return false;

  uint8_t red[1504];
  int blocks = 0;
  size_t length = AddRedChunks(primary, red, &blocks);
  if (length + 1 + body > sizeof(red)) {
    RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, allocated too large payload "
                         "size "
                      << length + 1 + body;
    return false;
  }
  red[length] = primary.payload_type & 0x7F;
  std::memcpy(red + length + 1, primary.payload, body);
  length += 1 + body;
  packet->red_count_in_packet_ = packet_type_ == PACKET_TYPE_60MS ? 0 : blocks;
  packet->build_type_ = packet_type_;
  accumulated_ms_ = 0;
  uint8_t* payload = packet->AllocatePayload(length);
  if (!payload) {
    RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, allocated too large payload "
                         "size "
                      << length;
    return false;
  }
  packet->SetPayloadType(kRedPayloadType);
  std::memcpy(payload, red, length);
  RTC_LOG(LS_VERBOSE) << "<RQSE> TimeToSendPacketAndConvert---packet---ssrc="
                      << packet->Ssrc() << ",sn=" << packet->SequenceNumber()
                      << ",build_type_=" << packet->build_type_
                      << ",red_count_in_packet_="
                      << packet->red_count_in_packet_;
  return true;
}

int AudioRedSender::FindInHistory(uint16_t seq) const {
  for (int back = 1; back <= kHistorySize; ++back) {
    const int index = (write_index_ - back + kHistorySize) % kHistorySize;
    const Entry& e = history_[index];
    if (e.length == 0)
      return -1;
    if (e.seq == seq)
      return index;
  }
  return -1;
}

std::vector<std::unique_ptr<RtpPacketToSend>>
AudioRedSender::RepackResendPackets(
    std::vector<std::unique_ptr<RtpPacketToSend>> packets) {
  rtc::CritScope lock(&lock_);
  std::vector<std::unique_ptr<RtpPacketToSend>> out;
  std::ostringstream report;
  size_t next = 0;
  while (next < packets.size()) {
    std::unique_ptr<RtpPacketToSend> packet = std::move(packets[next++]);
    const int index = FindInHistory(packet->SequenceNumber());
    if (index < 0)
      continue;
    if (packet->build_type_ == PACKET_TYPE_60MS) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> RepackResendPackets---PACKET_TYPE_60MS---"
                             "index="
                          << index << ",sn=" << packet->SequenceNumber();
      out.push_back(std::move(packet));
      continue;
    }
    const Entry& entry = history_[index];
    Primary primary{entry.payload_type, entry.seq, entry.timestamp,
                    entry.bytes + entry.header_length, entry.payload_length};
    uint8_t red[1504];
    size_t length = 0;
    report << " Pseq=" << entry.seq << "[";
    while (next < packets.size()) {
      const int block_index = FindInHistory(packets[next]->SequenceNumber());
      if (block_index < 0) {
        ++next;
        continue;
      }
      const BlockResult result =
          BuildBlock(history_[block_index], primary, red, &length);
      if (result == kBlockFull)
        break;
      if (result == kBlockFail) {
        RTC_LOG(LS_WARNING) << "<RQSE> Resend NACK, Pack Audio Red Error! seq="
                            << packets[next]->SequenceNumber();
      } else {
        report << packets[next]->SequenceNumber() << ",";
      }
      ++next;
    }
    report << "]";
    red[length] = primary.payload_type & 0x7F;
    std::memcpy(red + length + 1, primary.payload, primary.payload_length);
    length += 1 + primary.payload_length;
    uint8_t* payload = packet->AllocatePayload(length);
    if (!payload) {
      RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, allocated too large "
                           "payload size "
                        << length;
      return out;
    }
    packet->SetPayloadType(kRedPayloadType);
    std::memcpy(payload, red, length);
    out.push_back(std::move(packet));
  }
  if (!out.empty())
    RTC_LOG(LS_VERBOSE) << "<RQSE> Repack Resend Audio Packet: "
                        << report.str();
  return out;
}

}  // namespace webrtc_qos
