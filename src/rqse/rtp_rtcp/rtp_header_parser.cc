/*
 * Parses RTP packets into header records with the extension ids registered so far, sharing one
 * locked map between registration, lookup and parsing.
 */
#include "rqse/rtp_rtcp/rtp_header_parser.h"

#include "rqse/rtp_rtcp/rtp_utility.h"

namespace webrtc_qos {

std::unique_ptr<RtpHeaderParser> RtpHeaderParser::Create(int header_mode) {
  return std::make_unique<RtpHeaderParserImpl>(header_mode);
}

RtpHeaderParserImpl::RtpHeaderParserImpl(int header_mode)
    : header_mode_(header_mode) {}

// The record is reset first, so no field of an earlier packet survives a failed parse.
bool RtpHeaderParserImpl::Parse(const uint8_t* packet,
                                size_t length,
                                RTPHeader* header) const {
  *header = RTPHeader();
  RtpHeaderExtensionMap map;
  {
    // Held only for the copy: a registration made during parsing counts from the next packet.
    rtc::CritScope cs(&lock_);
    map = map_;
  }
  RtpUtility::RtpHeaderParser parser(packet, length, header_mode_);
  return parser.Parse(header, &map);
}

bool RtpHeaderParserImpl::RegisterExtension(RTPExtensionType type, uint8_t id) {
  rtc::CritScope cs(&lock_);
  return map_.RegisterByType(id, type);
}

bool RtpHeaderParserImpl::DeregisterExtension(RTPExtensionType type) {
  rtc::CritScope cs(&lock_);
  map_.Deregister(type);
  return true;
}

uint8_t RtpHeaderParserImpl::GetExtensionId(RTPExtensionType type) const {
  rtc::CritScope cs(&lock_);
  return map_.IdOfType(type);
}

}  // namespace webrtc_qos
