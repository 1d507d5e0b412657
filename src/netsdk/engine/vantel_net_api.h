// The public handle of the network SDK: one per push. Every call takes the
// handle's mutex, checks that the engine it needs exists and forwards to it.
// Callbacks come on the engine's thread, never under the handle's mutex; a
// callback that calls back into its own handle is refused (-1) rather than
// left to deadlock on the mutex held by a Destory waiting for that thread.
#ifndef NETSDK_ENGINE_VANTEL_NET_API_H_
#define NETSDK_ENGINE_VANTEL_NET_API_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_types.h"
#include "netsdk/engine/zephnet_callback.h"

namespace zephnet {

class NetsdkEngine;

// The argument of Create; copied.
struct CreateParam {
  void* audio_factory = nullptr;        // handed to the QoS plugin at start
  ZephNetCallBack* callback = nullptr;  // must outlive the engine
  std::string appid;
  std::string channelid;
  std::string userid;
  std::string nonce;
  int64_t timestamp = 0;
  std::string sessionid;
  uint32_t qos_param = 0;
  std::string v;
  std::map<std::string, std::string> config;
  bool rtc_mode = false;  // true "rtc", false "duv"
};

class NetSdkHandler {
 public:
  NetSdkHandler();
  virtual ~NetSdkHandler();

  std::unique_ptr<NetsdkEngine> engine;
  std::unique_ptr<VideoCallbackWrapper> video_callback;
};

class ZephNet {
 public:
  ZephNet();
  virtual ~ZephNet();
  ZephNet(const ZephNet&) = delete;
  ZephNet& operator=(const ZephNet&) = delete;

  // 0 started; -1 when an engine exists or the start failed (the engine is
  // then kept until Destory).
  int Create(const CreateParam& param);
  // 0 when an engine existed, -1 otherwise.
  int Destory();
  void Reset();
  // Bytes the engine's transport has sent (0 without an engine).
  uint64_t SentBytes();
  int SetUserConfig(UserConfig config);
  int Publish(const StreamParam& param, const std::string& trace_id);
  int UnPublish(int32_t stream_id, const std::string& trace_id);
  int WriteFrame(int32_t stream_id,
                 const std::string& msid,
                 const rtc::scoped_refptr<Packet>& frame);

  // Process-wide; time stamps off. Takes no handle mutex.
  static void SetLogCallback(void* user_data,
                             LogCallback callback,
                             int32_t min_level);

 private:
  // Refuses a call made on this handle's own engine thread.
  bool CalledFromOwnCallback(const char* what) const;

  std::unique_ptr<NetSdkHandler> handler_;
  std::mutex mutex_;
  // The engine, for the own-callback check without the mutex.
  std::atomic<const NetsdkEngine*> engine_addr_{nullptr};
};

// Text forms of results for the caller's event reports.
std::string SignalCommonStatusToString(const SignalCommonStatus& status);
std::string PubResultToString(const StreamResult& result, int code);
std::string UnPubResultToString(const StreamIdResult& result, int code);

}  // namespace zephnet

#endif  // NETSDK_ENGINE_VANTEL_NET_API_H_
