/*
 * Keeps recent audio packets in a ring and rewrites outgoing ones so that blocks cut from that
 * ring come before their own payload. SendA_Red stores the packet, feeds the FEC generator,
 * settles whether the frame is held, and then has AddRedChunks and AddRsfecChunks fill a local
 * buffer before it replaces the payload. FEC packets made during a call are queued after that
 * call's blocks are built, so they travel in later packets. RepackResendPackets reads the same
 * ring for retransmissions. lock_ guards the ring, while the FEC queue and the report counters are
 * used outside it.
 */
#include "rqse/audio_red/audio_red_sender.h"

#include <cstring>
#include <sstream>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_generator.h"
#include "rqse/rtp_rtcp/rtp_packet.h"

namespace webrtc_qos {

namespace {
// Also the modulus for write_index_. With 20 ms frames the ring covers four seconds.
constexpr int kHistorySize = 200;
// Must not exceed the size of Entry::bytes, because SendA_Red copies up to this many bytes into
// it.
constexpr size_t kMaxStored = 900;
// The size checks add kHeadroom to what they count, so blocks and primary together get at most
// 1500 - 300 = 1200 bytes.
constexpr size_t kBudget = 1500;
constexpr size_t kHeadroom = 300;
// Exclusive limit: a block 249 ms older than the newest entry is kept, one of 250 ms is not.
constexpr int64_t kMaxBlockAgeMs = 250;
constexpr uint8_t kRedPayloadType = 127;
constexpr int kFecPayloadType = 125;
constexpr int kFecGroupSize = 12;  // media packets, and FEC packets per group
constexpr int kFecBlocksPerPacket = 3;
// 12 bytes of RTP header and 8 of RS-FEC header. Neither is copied whole into a block;
// AddRsfecChunks rebuilds the few fields it sends.
constexpr size_t kFecHeader = 20;  // RTP header and short RS-FEC header
constexpr int kReportEvery = 500;
constexpr int64_t kReportWindowMs = 10000;
// Header extension types of the audio stream and their ids.
constexpr int kAudioLevelType = 2;
constexpr int kAudioLevelId = 1;
constexpr int kAudioRankingType = 11;
constexpr int kAudioRankingId = 12;

int64_t RedNowMs() {
  return webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
}

// The sequence number of the RED packet that carries FEC packet `offset`:
// three FEC packets per RED packet, every third packet, the first 14
// packets after the group's first protected one. The receiver derives
// sn_base from the same rule.
uint16_t FecCarrierSeq(uint16_t sn_base, int offset) {
  // sn_base holds the negated first sequence number, so subtracting it adds that number back. For
  // a group starting at 100 and offset 4, 3 * 1 + 14 + 100 gives 117. The cast keeps the result
  // right across the sequence wrap.
  return static_cast<uint16_t>(3 * (offset / 3) + 14 - sn_base);
}

// Compares around the 16-bit wrap: 2 is newer than 65534 because the difference is 4. Equal
// numbers and numbers exactly 0x8000 apart are not newer.
bool SeqIsNewer(uint16_t a, uint16_t b) {  // a newer than b
  const uint16_t d = static_cast<uint16_t>(a - b);
  return d != 0 && d < 0x8000;
}

int64_t Share(int64_t total, int64_t count) {
  return count == 0 ? 0 : total / count;
}
}  // namespace

// The lists hold distances back from the primary in ascending order. AddRedChunks relies on that
// order, since it stops at the first entry that is too old.
AudioRedSender::AudioRedSender(rqse_context* settings, bool rsfec)
    : settings_(settings),
      // List A is shorter when RS-FEC blocks share the packet.
      list_a_(rsfec ? std::vector<int>{1, 2, 6, 7, 8, 18, 19, 20}
                    : std::vector<int>{1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 15, 17,
                                       18, 19, 20}),
      list_b_({1, 2, 4, 5, 7, 12, 15, 18, 19, 20}),
      list_c_({1, 2, 4, 5, 8, 16, 20, 21, 22, 23}),
      history_(new Entry[kHistorySize]),
      rsfec_enabled_(rsfec) {
  if (rsfec_enabled_) {
    // No worker: the audio groups are coded on the caller's thread.
    generator_ = std::make_unique<RsfecGenerator>(false, nullptr, 4, nullptr);
    generator_->RegisterRtpHeaderExtension(kAudioLevelType, kAudioLevelId);
    generator_->RegisterRtpHeaderExtension(kAudioRankingType, kAudioRankingId);
  }
}

AudioRedSender::~AudioRedSender() {
  if (generator_) {
    generator_->DeregisterRtpHeaderExtension(kAudioLevelType);
    generator_->DeregisterRtpHeaderExtension(kAudioRankingType);
  }
  fec_queue_.clear();
}

// Leaves the opening packet uncounted, so the caller must count it afterwards, as both paths in
// CountPrimary do.
void AudioRedSender::OpenReportWindow(int64_t now_ms,
                                      uint16_t seq,
                                      uint32_t timestamp) {
  window_start_ms_ = now_ms;
  window_first_seq_ = window_last_seq_ = seq;
  window_first_ts_ = window_last_ts_ = timestamp;
  window_red_packets_ = 0;
  window_bytes_ = 0;
  window_primaries_ = 0;
}

void AudioRedSender::CountPrimary(int64_t now_ms,
                                  uint16_t seq,
                                  uint32_t timestamp) {
  // Zero stands for "no window yet", so the first packet opens one and then falls into the
  // counting branch below with an age of 0.
  if (window_start_ms_ == 0)
    OpenReportWindow(now_ms, seq, timestamp);
  if (now_ms - window_start_ms_ <= kReportWindowMs) {
    window_last_seq_ = seq;
    window_last_ts_ = timestamp;
    ++window_primaries_;
    return;
  }
  // The packet that closes a window is not part of its figures. With packets every 20 ms, the one
  // at 10000 ms still counts and the one at 10020 ms triggers this line and starts the next
  // window.
  RTC_LOG(LS_INFO) << "<RQSE> ARed sent s_sn:" << window_first_seq_
                   << ", e_sn:" << window_last_seq_
                   << ", ts_gap:" << window_last_ts_ - window_first_ts_
                   << ", is_60ms:" << packet_type_
                   << ", av_pkt_l:" << Share(window_bytes_, window_red_packets_)
                   << ", av_prim_l:" << Share(window_bytes_, window_primaries_)
                   << ", pkt_ct:" << window_red_packets_
                   << ", prim_ct:" << window_primaries_;
  OpenReportWindow(now_ms, seq, timestamp);
  // The closing packet is the first primary of the new window.
  window_primaries_ = 1;
}

// Must run before accumulated_ms_ is advanced for the current frame, since the value tested here
// is the time already held by earlier frames.
void AudioRedSender::UpdatePacketBuildType() {
  if (!gray_switches.enable_red_60ms_packet) {
    packet_type_ = PACKET_TYPE_NORMAL;
    return;
  }
  const int32_t limit = settings_ ? settings_->tar_red.load() : 3;
  const int32_t bitrate = settings_ ? settings_->tar_red_br.load() : 24000;
  // Once two frames are held (40 ms), the third goes out as a 60 ms packet even if the limit or
  // bitrate has changed meanwhile. Otherwise this mode needs a redundancy limit of 0 and a bitrate
  // of at most 16000.
  packet_type_ = (accumulated_ms_ >= 40 || (limit == 0 && bitrate <= 16000))
                     ? PACKET_TYPE_60MS
                     : PACKET_TYPE_NORMAL;
  RTC_LOG(LS_VERBOSE) << "<RQSE> UpdatePacketBuildType--packet_type_="
                      << packet_type_ << ",red_count_limit=" << limit
                      << ",encode_bitrate=" << bitrate;
}

// Appends one block at out + *length and advances *length on success alone, so after kBlockFail or
// kBlockFull the blocks already written stay valid. kBlockFull tells RepackResendPackets to start
// another packet, while kBlockFail concerns just this entry.
AudioRedSender::BlockResult AudioRedSender::BuildBlock(const Entry& entry,
                                                       const Primary& primary,
                                                       uint8_t* out,
                                                       size_t* length) {
  const uint8_t* p = entry.bytes;
  // The payload starts after the fixed 12 bytes, four bytes per CSRC and, if the X bit is set, the
  // extension with its own four-byte header. The bound on header + 4 keeps the extension length
  // read inside the stored bytes.
  size_t header = 12 + 4u * (p[0] & 0x0F);
  if ((p[0] & 0x10) && header + 4 <= entry.length)
    header += 4 + 4u * ReadBE16(p + header + 2);
  // These are plain comparisons, not wrap-aware ones: an entry with sequence 65535 is refused for
  // primary 0.
  if (primary.timestamp < entry.timestamp || header > entry.length ||
      primary.seq < entry.seq) {
    return kBlockFail;
  }
  // Counts the entry's whole stored length, RTP header included, although just its payload is
  // copied, so the estimate is on the high side.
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
  // The length field has 10 bits, so 1023 is the largest value it can hold.
  if (len >= 1024) {
    RTC_LOG(LS_WARNING) << "<RQSE> Audio Red payload size warning!";
    return kBlockFail;
  }
  uint8_t* w = out + *length;
  // The five header bytes hold a set top bit with the 7-bit payload type, 14 bits of timestamp
  // offset, 10 bits of length and 8 bits of sequence offset. For a packet two frames back with 40
  // payload bytes the offset is 1920, giving bytes 30, 0, 40 and 2 after the first. Larger offsets
  // keep just their low bits.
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

// Expects the primary to be in the ring already, in the slot before write_index_, and packet_type_
// to be settled for this frame. Returns the bytes written, which is 0 without settings.
size_t AudioRedSender::AddRedChunks(const Primary& primary,
                                    uint8_t* out,
                                    int* blocks,
                                    std::vector<Block>* report) {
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
  // A 60 ms packet takes two blocks whatever the configured limit, because they are the two frames
  // held before it.
  const int limit =
      packet_type_ == PACKET_TYPE_60MS ? 2 : settings_->tar_red.load();
  size_t length = 0;
  const Entry& newest =
      history_[(write_index_ - 1 + kHistorySize) % kHistorySize];
  for (int d : *list) {
    if (*blocks >= limit)
      break;
    // The left side can be negative, and % keeps the sign in C++, hence the second round. With
    // write_index_ 3 and distance 4, -2 becomes slot 198.
    const int index =
        ((write_index_ - 1 - d) % kHistorySize + kHistorySize) % kHistorySize;
    const Entry& entry = history_[index];
    // The whole difference counts: a packet 65.5 s old is not recent.
    const int64_t age = newest.send_time_ms - entry.send_time_ms;
    // An empty slot or one that is too old ends the search, since greater distances reach further
    // back. A negative age means the slot's capture time is later than the newest one's.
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
    if (report) {
      report->push_back({entry.payload_type, entry.timestamp, entry.seq,
                         entry.payload_length, d});
    }
  }
  return length;
}

// Blocks are collected in a local buffer and reach out, *length and items at the end, so a
// malformed packet leaves the RED payload as it was.
void AudioRedSender::AddRsfecChunks(const Primary& primary,
                                    uint8_t* out,
                                    size_t* length,
                                    std::vector<FecItem>* items) {
  uint8_t chunks[1504];
  size_t written = 0;
  int taken = 0;
  bool failed = false;
  std::vector<FecItem> local;
  while (taken < kFecBlocksPerPacket && !fec_queue_.empty()) {
    const Bytes& f = fec_queue_.front();
    if (f.size() < kFecHeader || f.size() > kBudget) {
      RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, RSFEC build length check "
                           "error "
                        << f.size();
      failed = true;
      break;
    }
    const uint8_t* rs = f.data() + 12;  // re-pointed once taken
    const uint16_t seq = ReadBE16(&f[2]);
    const uint32_t ts = ReadBE32(&f[4]);
    const int cc = f[0] & 0x0F;
    const int x = (f[0] >> 4) & 1;
    // With no CSRCs and no extension, the RS-FEC header is certain to start at byte 12, which is
    // where rs points.
    if (x != 0 || cc != 0 || (f[1] & 0x7F) != kFecPayloadType || ts != 0 ||
        seq != 0) {
      RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, RSFEC build header check "
                           "error PT:"
                        << (f[1] & 0x7F) << ":CC:" << cc << ":X:" << x
                        << ", seq:" << primary.seq << ":" << seq
                        << ", ts:" << primary.timestamp << ":" << ts;
      failed = true;
      break;
    }
    const int n_k = rs[0];
    const int offset = rs[1];
    const uint16_t sn_base = ReadBE16(rs + 2);
    const int num = rs[4];
    const int flags = rs[5];
    // Both numbers must fit six bits of the block header, and flags and num are not transmitted,
    // so they are held to the one value that loses nothing.
    const bool fields_ok = n_k < 64 && offset < 64 && flags == 0 && num == n_k;
    const uint16_t carrier = FecCarrierSeq(sn_base, offset);
    // A packet whose carrier is still to come waits in the queue; sent as
    // soon as it is taken, every FEC packet would miss its carrier.
    if (fields_ok && SeqIsNewer(carrier, primary.seq))
      break;
    // This move empties the queue's front, so f must not be used from here on. The header fields
    // read above are copies and stay usable.
    const Bytes packet = std::move(fec_queue_.front());
    fec_queue_.pop_front();
    rs = packet.data() + 12;
    ++taken;
    // The block carries no sn_base, and the receiver works it out from the sequence number it
    // arrives on. A block on any other packet would therefore be tied to the wrong group.
    if (!fields_ok || carrier != primary.seq) {
      RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, RSFEC build fec header "
                           "check error fec num:"
                        << n_k << ", fec offset:" << offset
                        << ", sn base:" << static_cast<uint16_t>(-sn_base)
                        << ", seq:" << primary.seq << ", media num:" << num
                        << ", l bit:" << flags;
      if (!fields_ok) {
        failed = true;
        break;
      }
      // Its carrier has gone (a packet held or refused): it can never be
      // placed, so it is dropped and the next one looked at.
      --taken;
      continue;
    }
    const size_t data_length = packet.size() - kFecHeader;
    // The packet has already left the queue, so stopping here gives it up, while blocks already in
    // chunks are still sent.
    if (packet.size() + written + *length + primary.payload_length + kHeadroom >
        kBudget) {
      RTC_LOG(LS_WARNING) << "<RQSE> Audio Red RSFEC total payload size "
                             "warning!";
      break;
    }
    if (data_length >= 1023) {
      RTC_LOG(LS_WARNING) << "<RQSE> Audio Red RSFEC payload size warning!";
      break;
    }
    uint8_t* w = chunks + written;
    // One more than the data, to count the sixth header byte. A parser that steps 5 + length, as
    // for ordinary blocks, then lands on the next block: 50 data bytes give 51, and 5 + 51 equals
    // 6 + 50. This is also why data_length must stay below 1023.
    const size_t field = data_length + 1;
    w[0] = static_cast<uint8_t>(packet[1] | 0x80);
    w[1] = static_cast<uint8_t>(n_k & 0x3F);
    w[2] = static_cast<uint8_t>(offset << 2 | (field >> 8));
    w[3] = static_cast<uint8_t>(field);
    w[4] = rs[6];
    w[5] = rs[7];
    std::memcpy(w + 6, packet.data() + kFecHeader, data_length);
    written += 6 + data_length;
    local.push_back({sn_base, offset, data_length});
    RTC_LOG(LS_VERBOSE) << "<RQSE> Audio Red RSFEC build rsfec chunk, fec num:"
                        << n_k << ", fec offset:" << offset
                        << ", sn base:" << static_cast<uint16_t>(-sn_base)
                        << ", length:" << data_length;
  }
  // Tops the removals up to three, counting those already taken: if the second packet is bad, it
  // and the one after it go too. A bad packet left at the front would fail every later call.
  if (failed) {
    // What was taken this time goes with the failure.
    for (; taken < kFecBlocksPerPacket && !fec_queue_.empty(); ++taken)
      fec_queue_.pop_front();
    return;
  }
  std::memcpy(out + *length, chunks, written);
  *length += written;
  items->insert(items->end(), local.begin(), local.end());
}

// Accepts a group just when output appears after exactly 12 packets were fed and consists of 12
// FEC packets, because FecCarrierSeq's spacing is laid out for that shape. Empty output means the
// group is still filling, and fed_media_ keeps counting.
void AudioRedSender::TakeGeneratorOutput(std::vector<Bytes>* produced) {
  RTC_LOG(LS_VERBOSE) << "<RQSE> Audio Red RSFEC:" << fed_media_;
  if (produced->empty())
    return;
  if (fed_media_ != kFecGroupSize) {
    RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, RSFEC fec generate "
                         "freqency "
                      << fed_media_ << ":" << kFecGroupSize;
    fed_media_ = 0;
    produced->clear();
    return;
  }
  fed_media_ = 0;
  if (produced->size() != static_cast<size_t>(kFecGroupSize)) {
    RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, RSFEC number of fec "
                         "packets "
                      << produced->size() << ":" << kFecGroupSize;
    produced->clear();
    return;
  }
  for (Bytes& b : *produced)
    fec_queue_.push_back(std::move(b));
  produced->clear();
}

bool AudioRedSender::SendA_Red(RtpPacketToSend* packet) {
  if (!packet)
    return false;
  const size_t header = packet->headers_size();
  const size_t body = packet->size() - header;  // payload and padding
  // primary.payload points into the packet's own buffer, so it must be copied out before
  // AllocatePayload replaces the payload.
  Primary primary{packet->PayloadType(), packet->SequenceNumber(),
                  packet->Timestamp(), packet->data() + header, body};
  CountPrimary(RedNowMs(), primary.seq, primary.timestamp);
  {
    rtc::CritScope lock(&lock_);
    // The copy is made while the packet still has its original payload and type. Later blocks and
    // resends are cut from it. A larger packet is still sent but never becomes a block.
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
  std::vector<Bytes> produced[kRsfecMaxAudioStages];
  if (generator_) {
    // The coded copy goes unmarked, so a recovered packet never carries a
    // marker of its own.
    const bool marker = packet->Marker();
    packet->SetMarker(false);
    const int k = kFecGroupSize;
    const int m = kFecGroupSize;
    // Fed before the frame may be held and before the payload turns into RED, so the code protects
    // the original packet.
    generator_->GenerateAudioFecMaybeWithEncoded(
        produced, &k, &m, 1, packet->data(), packet->size(), kFecPayloadType);
    packet->SetMarker(marker);
    ++fed_media_;
  }
  UpdatePacketBuildType();
  const int before = accumulated_ms_;
  accumulated_ms_ += 20;
  // The held frame is already in the ring, and that is how it goes out later. Frames 0 and 1
  // return here with 0 and 20 ms accumulated; frame 2 sees 40, continues and picks them up at
  // distances 2 and 1.
  if (before < 40 && packet_type_ == PACKET_TYPE_60MS)
    return false;

  uint8_t red[1504];
  int blocks = 0;
  // Looks one ahead because red_packets_sent_ is raised only after the packet has been built, and
  // the block details must be gathered during the build.
  const bool report = (red_packets_sent_ + 1) % kReportEvery == 0;
  std::vector<Block> block_items;
  size_t length =
      AddRedChunks(primary, red, &blocks, report ? &block_items : nullptr);
  std::vector<FecItem> fec_items;
  if (rsfec_enabled_) {
    // Must precede TakeGeneratorOutput, so that this call works on packets queued by earlier
    // calls.
    AddRsfecChunks(primary, red, &length, &fec_items);
    TakeGeneratorOutput(&produced[0]);
  }
  if (length + 1 + body > sizeof(red)) {
    RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, allocated too large payload "
                         "size "
                      << length + 1 + body;
    return false;
  }
  // A clear top bit marks the last header, which is a single byte with no length: the primary
  // takes the rest of the packet.
  red[length] = primary.payload_type & 0x7F;
  std::memcpy(red + length + 1, primary.payload, body);
  length += 1 + body;
  // Reported as 0 for a 60 ms packet, whose blocks are held frames and not repeats.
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
  window_bytes_ += static_cast<int64_t>(packet->size());
  ++window_red_packets_;
  if (++red_packets_sent_ % kReportEvery == 0) {
    std::ostringstream line;
    line << "<RQSE> SendA_Red: " << static_cast<int>(primary.payload_type)
         << ":" << primary.timestamp << ":" << primary.seq << ":"
         << primary.payload_length << ", ";
    for (const Block& b : block_items) {
      line << static_cast<int>(b.payload_type) << ":" << b.timestamp << ":"
           << b.seq << ":" << b.length << ", " << b.distance << ", ";
    }
    for (const FecItem& f : fec_items) {
      line << kFecPayloadType << ":" << static_cast<uint16_t>(-f.sn_base) << ":"
           << f.offset << ":" << f.length << ", ";
    }
    line << "pkt_len " << packet->size() << ", red=" << blocks;
    RTC_LOG(LS_INFO) << line.str();
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> TimeToSendPacketAndConvert---packet---ssrc="
                      << packet->Ssrc() << ",sn=" << packet->SequenceNumber()
                      << ",build_type_=" << packet->build_type_
                      << ",red_count_in_packet_="
                      << packet->red_count_in_packet_;
  return true;
}

// Searches from the newest slot back, so if a sequence number occurs twice the later copy wins.
// Slots fill in order, so the first empty one ends the search. The caller must hold lock_.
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

// Takes the first packet found in the ring as primary and packs the following ones behind it as
// blocks until one does not fit. That one becomes the next primary. Blocks must be older than
// their primary, so the input order decides how much can be combined.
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
    // Taken from the ring, since the packet handed in may already carry a RED payload.
    Primary primary{entry.payload_type, entry.seq, entry.timestamp,
                    entry.bytes + entry.header_length, entry.payload_length};
    uint8_t red[1504];
    size_t length = 0;
    report << " Pseq=" << entry.seq << "[";
    while (next < packets.size()) {
      const int block_index = FindInHistory(packets[next]->SequenceNumber());
      // A packet no longer in the ring is dropped without ending the current RED packet.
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
    // No size check is needed: BuildBlock's budget keeps blocks and primary below 1200 bytes, and
    // a primary alone is under 900.
    red[length] = primary.payload_type & 0x7F;
    std::memcpy(red + length + 1, primary.payload, primary.payload_length);
    length += 1 + primary.payload_length;
    uint8_t* payload = packet->AllocatePayload(length);
    if (!payload) {
      RTC_LOG(LS_ERROR) << "<RQSE> Audio Red error, allocated too large "
                           "payload size "
                        << length;
      // Packets already rebuilt are still returned; the current one and the rest are released.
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
