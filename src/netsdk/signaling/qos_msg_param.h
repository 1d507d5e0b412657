// The QoS notification records: what the server reports in NOTI requests
// (upstream and downstream quality, modify codec, sub info), read from the
// notification body into reference-counted records for the QoS side; and
// the two kinds the QoS side hands back to be written as NOTI bodies.
#ifndef NETSDK_SIGNALING_QOS_MSG_PARAM_H_
#define NETSDK_SIGNALING_QOS_MSG_PARAM_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/rtc_base/scoped_refptr.h"
#include "core/buffer.h"

namespace zephnet {

enum QosMsgKind : uint32_t {
  kQosMsgUpStream = 1,
  kQosMsgDownStream = 2,
  kQosMsgModifyCodec = 3,
  kQosMsgSubInfo = 4,
};

// Made through avbase::ReferCountedObject by Create(); count 1 for the
// maker, which every further holder raises and lowers.
class QosMsgParamBase : public avbase::ReferCountInterface {
 public:
  uint32_t kind;
  uint32_t ssrc = 0;      // set by the QoS side on records it sends
  bool need_ack = false;  // likewise

 protected:
  explicit QosMsgParamBase(uint32_t k) : kind(k) {}
  ~QosMsgParamBase() override = default;
};

struct QosStreamEntry {
  std::string msid;
  uint8_t stream_type_level = 0;
  uint32_t ssrc = 0;
  uint16_t alloc_bw = 0;
  uint16_t actual_bW = 0;
  uint8_t status_code = 0;
  uint16_t sub_num_native = 0;
  uint16_t sub_num_h5 = 0;
  uint8_t sub_num_mcu = 0;
  uint8_t real_loss = 0;
  uint8_t fps = 0;
  uint8_t expand_rate = 0;
  uint16_t begin_real_sn = 0;
  uint16_t end_real_sn = 0;
  uint16_t recv_real_sn_cnt = 0;
};

class QosMsgParamUpStream : public QosMsgParamBase {
 public:
  static rtc::scoped_refptr<QosMsgParamUpStream> Create();

  uint16_t rtt_ms = 0;
  uint8_t loss_rate = 0;
  uint16_t audio_bw_kbps = 0;
  uint16_t video_bw_large_kbps = 0;
  uint16_t video_bw_small_kbps = 0;
  uint16_t video_bw_super_kbps = 0;
  uint16_t video_bw_screen_kbps = 0;
  std::string consumer_id;
  uint8_t msg_code = 0;
  std::map<uint32_t, QosStreamEntry> streams;  // by SSRC, never 0

 protected:
  QosMsgParamUpStream() : QosMsgParamBase(kQosMsgUpStream) {}
};

class QosMsgParamDownStream : public QosMsgParamBase {
 public:
  static rtc::scoped_refptr<QosMsgParamDownStream> Create();

  uint8_t msg_code = 0;
  std::string url;
  uint16_t pub_rtt = 0;
  uint8_t pub_loss_rate = 0;
  uint16_t pub_total_bw = 0;
  std::vector<QosStreamEntry> pub_streams;  // as they came
  uint16_t sub_rtt = 0;
  uint16_t sub_total_bw = 0;
  uint8_t sub_loss_rate = 0;
  std::vector<QosStreamEntry> sub_streams;

 protected:
  QosMsgParamDownStream() : QosMsgParamBase(kQosMsgDownStream) {}
};

class QosMsgParamModifyCodec : public QosMsgParamBase {
 public:
  static rtc::scoped_refptr<QosMsgParamModifyCodec> Create();

  std::string msid;
  int32_t type = 0;
  int32_t remove_ns = 0;
  uint8_t modify_codec_max_qp = 0;

 protected:
  QosMsgParamModifyCodec() : QosMsgParamBase(kQosMsgModifyCodec) {}
};

class QosMsgParamSubInfo : public QosMsgParamBase {
 public:
  static rtc::scoped_refptr<QosMsgParamSubInfo> Create();

  std::vector<std::string> tracks;

 protected:
  QosMsgParamSubInfo() : QosMsgParamBase(kQosMsgSubInfo) {}
};

// Readers of a NOTI body; missing items keep the initial values.
rtc::scoped_refptr<QosMsgParamUpStream> ReadQosUpStream(const uint8_t* data,
                                                        size_t size);
rtc::scoped_refptr<QosMsgParamDownStream> ReadQosDownStream(const uint8_t* data,
                                                            size_t size);
rtc::scoped_refptr<QosMsgParamModifyCodec> ReadQosModifyCodec(
    const uint8_t* data,
    size_t size);
rtc::scoped_refptr<QosMsgParamSubInfo> ReadQosSubInfo(const uint8_t* data,
                                                      size_t size);

// The NOTI body of a record the QoS side sends, and its notify type (2
// upstream, 3 modify codec). False for records that are not sent: an
// upstream record whose msg_code is not 3, and other kinds.
bool WriteQosNotifyBody(const QosMsgParamBase& record,
                        std::vector<uint8_t>* body,
                        uint8_t* notify_type);

// The event code a server notify type is reported under (7 upstream, 8
// modify codec, 9 sub info, 10 downstream); 0 for other notify types.
int32_t QosEventCodeOfNotifyType(uint8_t notify_type);

}  // namespace zephnet

#endif  // NETSDK_SIGNALING_QOS_MSG_PARAM_H_
