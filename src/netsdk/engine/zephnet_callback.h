// What the network SDK hands back to its user: result records and the
// callback interface, plus the receivers of received frames.
#ifndef NETSDK_ENGINE_ZEPHNET_CALLBACK_H_
#define NETSDK_ENGINE_ZEPHNET_CALLBACK_H_

#include <cstdint>
#include <string>

#include "base/rtc_base/scoped_refptr.h"
#include "netsdk/common/media_event.h"
#include "netsdk/common/netsdk_types.h"
#include "netsdk/common/rtp.h"
#include "netsdk/common/stream_param.h"

namespace zephnet {

// Publish, subscribe and update results. Valid only during the call.
struct StreamResult {
  std::string trace_id;
  StreamParam stream;  // carries the stream id
  SignalCommonStatus status;
  // Where the request went, "ip:port"; empty when no server was chosen.
  std::string server;
};

// Unpublish and unsubscribe results.
struct StreamIdResult {
  std::string trace_id;
  int32_t stream_id = -1;
  SignalCommonStatus status;
};

struct MobilityResult {
  std::string domain;
  std::string sessionid;
  std::string nonce;
  SignalCommonStatus status;
};

// Implemented by the SDK user. Every call comes on the engine's thread and
// must not call back into the handle that made it.
class ZephNetCallBack {
 public:
  virtual ~ZephNetCallBack() = default;
  virtual void OnSubscribeResult(const StreamResult& result, int code) {}
  virtual void OnSubscribeUpdateResult(const StreamResult& result, int code) {}
  virtual void OnUnSubscribeResult(const StreamIdResult& result, int code) {}
  virtual void OnPublishResult(const StreamResult& result, int code) {}
  virtual void OnPublishUpdateResult(const StreamResult& result, int code) {}
  virtual void OnUnPublishResult(const StreamIdResult& result, int code) {}
  // The record is borrowed for the call.
  virtual void OnMediaEvents(NetEventBase* event) {}
  virtual void OnMobilityResult(const MobilityResult& result) {}
  virtual void OnVideoPacket(int32_t stream_id,
                             const std::string& msid,
                             uint32_t ssrc,
                             const rtc::scoped_refptr<VideoPacket>& packet) {}
  // Never raised.
  virtual void OnReserved() {}
};

// Receives received frames of one kind.
class VideoPacketCallback {
 public:
  virtual void OnPacket(int32_t stream_id,
                        const std::string& msid,
                        uint32_t ssrc,
                        const rtc::scoped_refptr<Packet>& packet) = 0;
  virtual ~VideoPacketCallback() = default;
};

// Hands received video to the user's callback.
class VideoCallbackWrapper : public VideoPacketCallback {
 public:
  explicit VideoCallbackWrapper(ZephNetCallBack* callback)
      : callback_(callback) {}

  void OnPacket(int32_t stream_id,
                const std::string& msid,
                uint32_t ssrc,
                const rtc::scoped_refptr<Packet>& packet) override;

 private:
  ZephNetCallBack* const callback_;
};

}  // namespace zephnet

#endif  // NETSDK_ENGINE_ZEPHNET_CALLBACK_H_
