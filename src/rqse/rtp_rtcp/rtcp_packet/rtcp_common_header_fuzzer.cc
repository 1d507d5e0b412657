// libFuzzer target for the common-header walk over a compound packet (an
// exact-size copy): every header found lies inside the buffer, and each
// block goes to the parser of its type and FMT, as the RTCP receiver
// dispatches them.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "rqse/rtp_rtcp/rtcp_packet/bye.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "rqse/rtp_rtcp/rtcp_packet/fir.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/pli.h"
#include "rqse/rtp_rtcp/rtcp_packet/rapid_resync_request.h"
#include "rqse/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/remb.h"
#include "rqse/rtp_rtcp/rtcp_packet/rpsi.h"
#include "rqse/rtp_rtcp/rtcp_packet/rtcp_fuzzer_common.h"
#include "rqse/rtp_rtcp/rtcp_packet/sdes.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/snfs.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmbn.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/rtp_rtcp/rtcp_packet/vbcm.h"

namespace {

using namespace webrtc_qos::rtcp;  // NOLINT

// The result of Parse is dropped on purpose: a refused block is a normal outcome here, and only a
// crash, an abort or a sanitizer report counts. A new object per block keeps state from one block
// out of the next.
template <typename Packet>
void ParseOne(const CommonHeader& header) {
  Packet packet;
  packet.Parse(header);
}

// A type or FMT without a case is skipped, and the caller's walk goes on with the next block.
void Dispatch(const CommonHeader& header) {
  switch (header.type()) {
    case SenderReport::kPacketType:
      return ParseOne<SenderReport>(header);
    case ReceiverReport::kPacketType:
      return ParseOne<ReceiverReport>(header);
    case Sdes::kPacketType:
      return ParseOne<Sdes>(header);
    case Bye::kPacketType:
      return ParseOne<Bye>(header);
    case ExtendedReports::kPacketType:
      return ParseOne<ExtendedReports>(header);
    case Rtpfb::kPacketType:
      // FMT values are numbered separately per packet type, so the type must be settled first: 3
      // is Tmmbr here but Rpsi under Psfb.
      switch (header.fmt()) {
        case Nack::kFeedbackMessageType:
          return ParseOne<Nack>(header);
        case Tmmbr::kFeedbackMessageType:
          return ParseOne<Tmmbr>(header);
        case Tmmbn::kFeedbackMessageType:
          return ParseOne<Tmmbn>(header);
        case RapidResyncRequest::kFeedbackMessageType:
          return ParseOne<RapidResyncRequest>(header);
        case TransportFeedback::kFeedbackMessageType:
          return ParseOne<TransportFeedback>(header);
      }
      return;
    case Psfb::kPacketType:
      switch (header.fmt()) {
        case Pli::kFeedbackMessageType:
          return ParseOne<Pli>(header);
        case Rpsi::kFeedbackMessageType:
          return ParseOne<Rpsi>(header);
        case Fir::kFeedbackMessageType:
          return ParseOne<Fir>(header);
        case Vbcm::kFeedbackMessageType:
          return ParseOne<Vbcm>(header);
        case Remb::kFeedbackMessageType:
          return ParseOne<Remb>(header);
        case Snfs::kFeedbackMessageType:
          return ParseOne<Snfs>(header);
      }
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc_qos::rtcp_fuzz::Quiet();
  if (size > 1 << 16)
    return 0;
  // Empty input still gets one byte, so the pointer is valid and the loop below simply does not
  // run.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
  if (size > 0)
    memcpy(copy.get(), data, size);
  const uint8_t* const end = copy.get() + size;
  CommonHeader header;
  // NextPacket() refers to the latest successful Parse, which is why a failed one leaves the loop
  // before the step expression runs.
  for (const uint8_t* p = copy.get(); p < end; p = header.NextPacket()) {
    if (!header.Parse(p, end - p))
      break;
    // The 4 is the common header, and payload and padding are counted apart. With 12 bytes left,
    // payload 8 and padding 0 make 12 and pass; one more padding byte would make 13 and abort.
    // This runs before Dispatch so that no parser gets a block reaching past the copy.
    if (header.NextPacket() > end || header.payload() + 0 < p ||
        header.payload_size_bytes() + header.padding_size() + 4 >
            static_cast<size_t>(end - p)) {
      abort();
    }
    Dispatch(header);
  }
  return 0;
}
