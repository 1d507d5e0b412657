/*
 * Rewrites packet payloads with start codes and refuses an H.264 IDR that opens a picture while
 * its parameter sets are unknown. FixBitstream first walks the packet's NAL unit list, updating or
 * searching the two maps, then sizes the output, allocates once and copies in the same order as it
 * sized. InsertParameterSets fills the same maps with entries that also hold the sets' bytes, and
 * those stored bytes are what gets prepended to an IDR.
 */
#include "rqse/video_coding/h264_sps_pps_tracker.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/common_types.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/common_video/h264/sps_vui_rewriter.h"
#include "rqse/video_coding/packet.h"

namespace webrtc_qos {
namespace video_coding {

namespace sps_pps_tracker_internal {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr size_t kStartCodeSize = sizeof(kStartCode);
constexpr size_t kStapALengthFieldSize = 2;
constexpr uint8_t kNaluIdr = 5;
constexpr uint8_t kNaluSps = 7;
constexpr uint8_t kNaluPps = 8;

// Walks the units of a STAP-A payload (after its one-byte header) and calls
// `unit` with each one's bytes. False when the aggregate is malformed: a
// length field cut short or a unit running past the payload. Both the sizing
// and the copying pass use it, so neither reads past the payload.
template <typename F>
bool ForEachStapAUnit(const uint8_t* data, size_t size, F unit) {
  // Payload 18 00 05 01 02 03 04 has size 7: the length reads as 5 and offset moves to 3, which
  // leaves 4 bytes, so the walk returns false.
  size_t offset = 1;
  while (offset < size) {
    if (size - offset < kStapALengthFieldSize)
      return false;
    const size_t length =
        (static_cast<size_t>(data[offset]) << 8) | data[offset + 1];
    offset += kStapALengthFieldSize;
    // offset is at most size here, so the subtraction cannot wrap. A zero length passes and yields
    // an empty unit.
    if (length > size - offset)
      return false;
    // Units ahead of a malformed one have already been passed on by the time the walk returns
    // false, so a caller must check the result before using what it gathered.
    unit(data + offset, length);
    offset += length;
  }
  return true;
}

}  // namespace sps_pps_tracker_internal

H264SpsPpsTracker::H264SpsPpsTracker() = default;
H264SpsPpsTracker::~H264SpsPpsTracker() = default;

H264SpsPpsTracker::PacketAction H264SpsPpsTracker::FixBitstream(
    VCMPacket* packet) {
  using namespace sps_pps_tracker_internal;
  RTC_DCHECK(packet->codec == kVideoCodecH264 ||
             packet->codec == kVideoCodecHEVC);

  const uint8_t* data = packet->dataPtr;
  const size_t data_size = packet->sizeBytes;
  const RTPVideoHeaderH264& h264 = packet->video_header.codecHeader.H264;

  bool append_sps_pps = false;
  // end() stands for no set chosen. Inserting into a std::map leaves its iterators valid, so later
  // units of the same packet can add sets without upsetting a pair already found.
  auto sps = sps_data_.end();
  auto pps = pps_data_.end();

  if (packet->codec == kVideoCodecH264) {
    const size_t nalus = std::min(h264.nalus_length, kMaxNalusPerPacket);
    for (size_t i = 0; i < nalus; ++i) {
      const NaluInfo& nalu = h264.nalus[i];
      switch (nalu.type) {
        case kNaluSps:
          if (nalu.sps_id >= 0) {
            // In-band sets travel in the stream themselves, so only the picture size is noted
            // here; data stays null unless InsertParameterSets has filled this id.
            SpsInfo& entry = sps_data_[static_cast<uint32_t>(nalu.sps_id)];
            entry.width = packet->width;
            entry.height = packet->height;
          }
          break;
        case kNaluPps:
          if (nalu.pps_id >= 0)
            pps_data_[static_cast<uint32_t>(nalu.pps_id)].sps_id = nalu.sps_id;
          break;
        case kNaluIdr: {
          // Only the start of a picture needs its parameter sets; later
          // slices of the same IDR were checked with its first one.
          if (!packet->video_header.frame_begin)
            break;
          if (nalu.pps_id == -1) {
            RTC_LOG(LS_WARNING) << "<RQSE> No PPS id in IDR nalu.";
            return kRequestKeyframe;
          }
          // The IDR names only its PPS, so that is looked up first and its sps_id then leads to
          // the SPS. Either one missing ends in a key-frame request.
          pps = pps_data_.find(static_cast<uint32_t>(nalu.pps_id));
          if (pps == pps_data_.end()) {
            RTC_LOG(LS_WARNING)
                << "<RQSE> No PPS with id << " << nalu.pps_id << " received";
            return kRequestKeyframe;
          }
          sps = sps_data_.find(static_cast<uint32_t>(pps->second.sps_id));
          if (sps == sps_data_.end()) {
            RTC_LOG(LS_WARNING) << "<RQSE> No SPS with id << "
                                << pps->second.sps_id << " received";
            return kRequestKeyframe;
          }
          packet->width = sps->second.width;
          packet->height = sps->second.height;
          // Both sets need stored bytes. Sets known only from in-band packets have none, and the
          // IDR then goes out without a prefix.
          if (sps->second.data && pps->second.data)
            append_sps_pps = true;
          break;
        }
        default:
          break;
      }
    }
  }

  RTC_CHECK(!append_sps_pps ||
            (sps != sps_data_.end() && pps != pps_data_.end()));

  const bool stap_a = h264.packetization_type == kH264StapA;
  size_t required_size = 0;
  if (append_sps_pps) {
    // An SPS of 9 bytes and a PPS of 4 add 9 + 4 + 2 * 4 = 21 bytes.
    required_size += sps->second.size + pps->second.size + 2 * kStartCodeSize;
  }
  if (stap_a) {
    if (data_size >= kStapALengthFieldSize &&
        !ForEachStapAUnit(data, data_size, [&](const uint8_t*, size_t len) {
          // Each two-byte length field gives way to a four-byte start code and the header byte is
          // dropped: a 7-byte payload with one 4-byte unit becomes 8 bytes.
          required_size += kStartCodeSize + len;
        })) {
      return kDrop;
    }
  } else {
    required_size += data_size;
    // A later packet of the frame gets no start code, since one placed inside a fragmented NAL
    // unit would cut it in two.
    if (packet->video_header.is_first_packet_in_frame)
      required_size += kStartCodeSize;
  }

  // Nothing after this point returns early, so the array always reaches the packet. A
  // required_size of 0 still gives a non-null pointer that has to be released with delete[].
  uint8_t* buffer = new uint8_t[required_size];
  uint8_t* insert_at = buffer;
  auto append = [&insert_at](const uint8_t* bytes, size_t length) {
    // An empty packet may have a null dataPtr, which memcpy must not be given even for zero bytes.
    if (length > 0)
      memcpy(insert_at, bytes, length);
    insert_at += length;
  };

  if (append_sps_pps) {
    append(kStartCode, kStartCodeSize);
    append(sps->second.data.get(), sps->second.size);
    append(kStartCode, kStartCodeSize);
    append(pps->second.data.get(), pps->second.size);
  }

  if (stap_a) {
    // The sizing pass accepted the same bytes, so this one cannot fail; a
    // payload under 2 bytes carries no unit at all.
    if (data_size >= kStapALengthFieldSize) {
      ForEachStapAUnit(data, data_size, [&](const uint8_t* unit, size_t len) {
        append(kStartCode, kStartCodeSize);
        append(unit, len);
      });
    }
  } else {
    if (packet->video_header.is_first_packet_in_frame)
      append(kStartCode, kStartCodeSize);
    append(data, data_size);
  }
  RTC_DCHECK_EQ(static_cast<size_t>(insert_at - buffer), required_size);

  packet->dataPtr = buffer;
  packet->sizeBytes = required_size;
  return kInsert;
}

void H264SpsPpsTracker::InsertParameterSets(const std::vector<uint8_t>& sps,
                                            const std::vector<uint8_t>& pps) {
  using namespace sps_pps_tracker_internal;
  constexpr size_t kNaluHeaderOffset = 1;
  if (sps.size() < kNaluHeaderOffset) {
    RTC_LOG(LS_WARNING) << "<RQSE> SPS size  " << sps.size()
                        << " is smaller than " << kNaluHeaderOffset;
    return;
  }
  // The low five bits of the header byte are the NAL unit type: 0x67 & 0x1f is 7, an SPS, and 0x68
  // & 0x1f is 8, a PPS.
  if ((sps[0] & 0x1f) != kNaluSps) {
    RTC_LOG(LS_WARNING) << "<RQSE> SPS Nalu header missing";
    return;
  }
  if (pps.size() < kNaluHeaderOffset) {
    RTC_LOG(LS_WARNING) << "<RQSE> PPS size  " << pps.size()
                        << " is smaller than " << kNaluHeaderOffset;
    return;
  }
  if ((pps[0] & 0x1f) != kNaluPps) {
    RTC_LOG(LS_WARNING) << "<RQSE> PPS Nalu header missing";
    return;
  }
  // The qualified name is the parser's result type; plain SpsInfo in this method means the
  // tracker's own nested struct. The parser is given the bytes after the header byte.
  const std::optional<webrtc_qos::SpsInfo> parsed_sps = SpsReader::ReadH264(
      sps.data() + kNaluHeaderOffset, sps.size() - kNaluHeaderOffset);
  uint32_t pps_id = 0;
  uint32_t pps_sps_id = 0;
  const bool pps_ok = H264PpsReader::ReadIds(pps.data() + kNaluHeaderOffset,
                                             pps.size() - kNaluHeaderOffset,
                                             &pps_id, &pps_sps_id);
  if (!parsed_sps) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to parse SPS.";
  }
  if (!pps_ok) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to parse PPS.";
  }
  // Tested only after both warnings had their chance, and before either map changes, so the pair
  // is stored whole or not at all.
  if (!parsed_sps || !pps_ok)
    return;

  SpsInfo sps_info;
  sps_info.size = sps.size();
  sps_info.width = static_cast<int32_t>(parsed_sps->width);
  sps_info.height = static_cast<int32_t>(parsed_sps->height);
  sps_info.data.reset(new uint8_t[sps.size()]);
  // The copy keeps the header byte, because FixBitstream writes these bytes straight after a start
  // code.
  memcpy(sps_info.data.get(), sps.data(), sps.size());
  // An entry already stored under this id is replaced, together with its bytes and size.
  sps_data_[parsed_sps->seq_parameter_set_id] = std::move(sps_info);

  PpsInfo pps_info;
  pps_info.size = pps.size();
  pps_info.sps_id = static_cast<int32_t>(pps_sps_id);
  pps_info.data.reset(new uint8_t[pps.size()]);
  memcpy(pps_info.data.get(), pps.data(), pps.size());
  pps_data_[pps_id] = std::move(pps_info);

  RTC_LOG(LS_INFO) << "<RQSE> Inserted SPS id "
                   << parsed_sps->seq_parameter_set_id << " and PPS id "
                   << pps_id << " (referencing SPS " << pps_sps_id << ")";
}

}  // namespace video_coding
}  // namespace webrtc_qos
