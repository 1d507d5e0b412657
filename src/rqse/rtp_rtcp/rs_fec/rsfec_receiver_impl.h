// The receiving end of the Reed-Solomon FEC: checks RED-wrapped or plain
// RS-FEC packets against their CRC, puts them into the codec's normal form,
// feeds media and FEC packets into the codec and hands restored and
// recovered packets to the owner.
#ifndef RQSE_RTP_RTCP_RS_FEC_RSFEC_RECEIVER_IMPL_H_
#define RQSE_RTP_RTCP_RS_FEC_RSFEC_RECEIVER_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/messagehandler.h"
#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/rs_fec/rs_forward_error_correction.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"

namespace rtc {
class Thread;
}

namespace webrtc_qos {

class RecoveredPacketReceiver;

class RSFecReceiverImpl : public rtc::MessageHandler {
 public:
  using Packet = RsForwardErrorCorrection::Packet;

  // `worker` (may be null) runs the decode tasks of the asynchronous path;
  // it must outlive the receiver.
  RSFecReceiverImpl(RecoveredPacketReceiver* callback,
                    rtc::Thread* worker,
                    int picture_id_mode);
  ~RSFecReceiverImpl() override;

  // Video: RED packets (media or FEC). 0, or -1 when the packet was not
  // taken.
  int32_t AddReceivedRedPacket(const RTPHeader& header,
                               const uint8_t* packet,
                               size_t length,
                               uint8_t fec_pt);
  // Audio: plain media or FEC packets; recovered packets are appended to
  // `recovered`.
  int32_t AddReceivedAudioPacket(
      std::vector<rtc::scoped_refptr<Packet>>* recovered,
      const uint8_t* packet,
      size_t length,
      uint8_t fec_pt);
  // Plain media packets, decoded on the worker; hands out what earlier
  // tasks recovered.
  int32_t AddPacketAsyncMaybeWithRecovered(const RTPHeader& header,
                                           const uint8_t* packet,
                                           size_t length,
                                           uint8_t fec_pt);
  int32_t RegisterRtpHeaderExtension(int type, int id);

  void OnMessage(rtc::Message* msg) override;

  int32_t received_media(int layer) const { return received_media_[layer]; }
  int32_t received_fec(int layer) const { return received_fec_[layer]; }

  // Puts a FEC packet (after its RTP header and, on the video wire, the RED
  // byte) into the normal form: CRC checked and removed, sn_base absolute,
  // the sequence number the group's last protected one. False on a CRC or
  // length mismatch.
  static bool NormalizeFecPacket(const uint8_t* packet,
                                 size_t length,
                                 size_t header_length,
                                 bool red_byte,
                                 uint8_t fec_pt,
                                 Packet* out);

 private:
  static constexpr uint32_t kDecodeTaskId = 3;
  static constexpr uint32_t kFlushId = 4;

  bool ParseNormalForm(const Packet& packet,
                       bool is_fec,
                       RTPHeader* header,
                       RsFecExtension* ext) const;
  static bool IsValidMedia(const RTPHeader& header, size_t length);
  static int LayerOf(const RTPHeader& header);
  // Inserts one packet and decodes the groups it may complete, then feeds
  // each recovered packet back in; appends the recovered ones to
  // `delivery`.
  void FeedLocked(const RTPHeader& header,
                  const RsFecExtension& ext,
                  const Packet& packet,
                  uint8_t fec_pt,
                  int request,
                  bool check_validity,
                  std::vector<rtc::scoped_refptr<Packet>>* delivery);

  RecoveredPacketReceiver* const callback_;
  rtc::Thread* const worker_;
  const int picture_id_mode_;
  rtc::CriticalSection lock_;
  RsForwardErrorCorrection codec_;
  RtpHeaderExtensionMap extensions_;
  int32_t received_media_[4] = {};
  int32_t received_fec_[4] = {};
  std::mutex recovered_lock_;
  RsForwardErrorCorrection::RecoveredPacketList recovered_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RS_FEC_RSFEC_RECEIVER_IMPL_H_
