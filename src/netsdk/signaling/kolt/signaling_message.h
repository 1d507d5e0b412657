// The in-memory Kolt signaling message, its types and kinds, and the
// handler that the codec hands decoded messages to.
#ifndef NETSDK_SIGNALING_KOLT_SIGNALING_MESSAGE_H_
#define NETSDK_SIGNALING_KOLT_SIGNALING_MESSAGE_H_

#include <cstdint>
#include <string>

namespace zephnet {
namespace kolt {

enum SignalingSubType : uint32_t {
  kSubTypeCon = 0,
  kSubTypePub = 1,
  kSubTypeSub = 2,
  kSubTypePubUpdate = 3,
  kSubTypeSubUpdate = 4,
  kSubTypeStop = 5,
  kSubTypeDisconnect = 6,
  kSubTypeHeartbeat = 7,
  kSubTypeMtuDetect = 8,
  kSubTypeMtuEnd = 9,
  kSubTypeCtrl = 10,
  kSubTypeNotify = 11,
  kSubTypeUnknown = 12,
  kSubTypeIpSwitch = 13,
  kSubTypeRefresh = 14,
};

enum SignalingMsgType : uint32_t {
  kMsgTypeRequest = 0,
  kMsgTypeFinalResponse = 1,
  kMsgTypeTempResponse = 2,
  kMsgTypeFinalResponseAck = 3,
};

// The commands the signaling processors track.
enum SignalType : int32_t {
  kSignalSub = 0,
  kSignalPub = 1,
  kSignalSubUpdate = 2,
  kSignalPubUpdate = 3,
  kSignalUnsub = 4,
  kSignalUnpub = 5,
  kSignalNotify = 6,
  kSignalDisconnect = 7,
  kSignalServer = 8,
  kSignalRefresh = 9,
};

// The APP name text ("UNKNOWN" for types without one); the packet carries
// its first four bytes.
const char* SignalingSubTypeAppName(uint32_t sub_type);
// The name in log lines.
const char* SignalingSubTypeName(uint32_t sub_type);
const char* SignalTypeName(int32_t signal_type);

struct SignalingMessage {
  uint16_t msg_id = 0;
  uint32_t ssrc = 0;  // sender of a received packet; ignored when sending
  uint32_t sub_type = 0;
  uint32_t msg_type = 0;
  // The per-type record (a ByteBuffer for a temporary response), not
  // owned. On receive it lives only for the handler call.
  void* extra_data = nullptr;
};

class TrtcRtcpAppInterface {
 public:
  class TrtcRtcpAppHandlerInterface {
   public:
    virtual ~TrtcRtcpAppHandlerInterface() = default;
    virtual void OnRequest(const SignalingMessage& message) = 0;
    virtual void OnFinalResponse(const SignalingMessage& message) = 0;
    virtual void OnTempResponse(const SignalingMessage& message) = 0;
    virtual void OnMobility(const std::string& text) = 0;
  };

  virtual ~TrtcRtcpAppInterface() = default;
  virtual void SetHandler(TrtcRtcpAppHandlerInterface* handler) = 0;
  virtual void RemoveHandler() = 0;
  virtual bool Parse(const uint8_t* data, size_t length) = 0;
  virtual size_t Build(const SignalingMessage& message,
                       uint8_t* out,
                       size_t capacity,
                       uint8_t version) = 0;
  virtual uint32_t GetSsrc() const = 0;
  virtual uint32_t GetStatus() = 0;
  virtual bool SetMsgId(uint8_t* packet, size_t length, uint16_t msg_id) = 0;
};

}  // namespace kolt
}  // namespace zephnet

#endif  // NETSDK_SIGNALING_KOLT_SIGNALING_MESSAGE_H_
