#ifndef RQSE_RTP_RTCP_RTP_HEADER_PARSER_H_
#define RQSE_RTP_RTCP_RTP_HEADER_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/rtc_base/critical_section.h"
#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"

namespace webrtc_qos {

// Fills the legacy header record straight from bytes; the extension map may
// change on another thread while packets are parsed.
class RtpHeaderParser {
 public:
  static std::unique_ptr<RtpHeaderParser> Create(int header_mode);
  virtual ~RtpHeaderParser() = default;

  virtual bool Parse(const uint8_t* packet,
                     size_t length,
                     RTPHeader* header) const = 0;
  virtual bool RegisterExtension(RTPExtensionType type, uint8_t id) = 0;
  virtual bool DeregisterExtension(RTPExtensionType type) = 0;
  virtual uint8_t GetExtensionId(RTPExtensionType type) const = 0;
};

class RtpHeaderParserImpl : public RtpHeaderParser {
 public:
  explicit RtpHeaderParserImpl(int header_mode);
  ~RtpHeaderParserImpl() override = default;

  // Parses with a copy of the map taken under the lock.
  bool Parse(const uint8_t* packet,
             size_t length,
             RTPHeader* header) const override;
  bool RegisterExtension(RTPExtensionType type, uint8_t id) override;
  // Always true.
  bool DeregisterExtension(RTPExtensionType type) override;
  uint8_t GetExtensionId(RTPExtensionType type) const override;

 private:
  rtc::CriticalSection lock_;
  const int header_mode_;
  RtpHeaderExtensionMap map_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_HEADER_PARSER_H_
