/*
 * Forwards a user's calls to the one engine a handle owns. Create builds the engine and the video
 * wrapper it uses, Destory stops and frees both, and the calls in between pass their arguments on
 * and return what the engine answers. Lifecycle and stream calls first refuse the engine's own
 * thread, then take the mutex, then check that an engine exists. The refusal has to come before
 * the lock, because Destory holds the mutex while it stops the engine. The free functions at the
 * end turn results into key=value text.
 */
#include "netsdk/engine/vantel_net_api.h"

#include <utility>

#include "netsdk/engine/netsdk_engine.h"
#include "netsdk/transport/transport_plugin.h"

namespace zephnet {
namespace {

// Written to the log word for word after "check fail, ", so rewording it changes visible output
// that the tests compare.
constexpr char kCheckNoEngine[] = "!handler || !(handler->engine)";
constexpr char kCheckFrame[] =
    "!handler || !(handler->engine) || !(frame.get())";
constexpr char kCheckHasEngine[] = "!handler || (handler->engine)";

}  // namespace

NetSdkHandler::NetSdkHandler() = default;

NetSdkHandler::~NetSdkHandler() {
  // A handle destroyed without Destory still stops its engine first.
  if (engine)
    engine->Stop();
  // The engine was given a raw pointer to the video wrapper at Start, so it has to go before the
  // wrapper does.
  engine.reset();
  video_callback.reset();
}

ZephNet::ZephNet() : handler_(std::make_unique<NetSdkHandler>()) {}

ZephNet::~ZephNet() {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_.reset();
  engine_addr_.store(nullptr);
}

// Compares the engine running on this thread with the one this handle holds. The null test
// matters: on an ordinary thread current is null, and before Create engine_addr_ is null too, so
// without it the two would match and the first Create would be refused. A callback from another
// handle's engine has a different address and passes.
bool ZephNet::CalledFromOwnCallback(const char* what) const {
  const NetsdkEngine* current = NetsdkEngine::CurrentOnThisThread();
  if (current == nullptr || current != engine_addr_.load())
    return false;
  ZLOGE("%s called from its own callback, refused", what);
  return true;
}

int ZephNet::Create(const CreateParam& param) {
  if (CalledFromOwnCallback("Create"))
    return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handler_ || handler_->engine) {
    ZLOGE("check fail, %s", kCheckHasEngine);
    return -1;
  }
  EngineConfig config;
  config.qos_param = param.qos_param;
  config.appid = param.appid;
  config.channelid = param.channelid;
  config.userid = param.userid;
  config.nonce = param.nonce;
  config.timestamp = param.timestamp;
  config.sessionid = param.sessionid;
  config.v = param.v;
  config.config = param.config;
  handler_->engine = std::make_unique<NetsdkEngine>(config, param.rtc_mode);
  // The handler owns the wrapper, since Start below receives only a raw pointer to it.
  handler_->video_callback =
      std::make_unique<VideoCallbackWrapper>(param.callback);
  // Set before Start, so a callback raised while Start is still running is already recognised and
  // refused instead of waiting for the mutex held here.
  engine_addr_.store(handler_->engine.get());
  return handler_->engine->Start(param.audio_factory, param.callback,
                                 handler_->video_callback.get(), nullptr);
}

int ZephNet::Destory() {
  if (CalledFromOwnCallback("Destory"))
    return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handler_ || !handler_->engine) {
    ZLOGE("check fail, %s", kCheckNoEngine);
    return -1;
  }
  // The address stays set until the engine is gone, so a callback that runs during Stop and calls
  // into the handle is still refused.
  handler_->engine->Stop();
  handler_->engine.reset();
  handler_->video_callback.reset();
  engine_addr_.store(nullptr);
  return 0;
}

void ZephNet::Reset() {
  if (CalledFromOwnCallback("Reset"))
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handler_ || !handler_->engine) {
    ZLOGE("check fail, %s", kCheckNoEngine);
    return;
  }
  handler_->engine->Reset();
}

uint64_t ZephNet::SentBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A missing engine or transport gives 0 without a log line, unlike the failed checks of the
  // other calls.
  if (!handler_ || !handler_->engine || !handler_->engine->transport_plugin()) {
    return 0;
  }
  return handler_->engine->transport_plugin()->SentBytes();
}

int ZephNet::SetUserConfig(UserConfig config) {
  if (CalledFromOwnCallback("SetUserConfig"))
    return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handler_ || !handler_->engine) {
    ZLOGE("check fail, %s", kCheckNoEngine);
    return -1;
  }
  return handler_->engine->SetUserConfig(config);
}

int ZephNet::Publish(const StreamParam& param, const std::string& trace_id) {
  if (CalledFromOwnCallback("Publish"))
    return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handler_ || !handler_->engine) {
    ZLOGE("check fail, %s", kCheckNoEngine);
    return -1;
  }
  return handler_->engine->Publish(param, trace_id);
}

int ZephNet::UnPublish(int32_t stream_id, const std::string& trace_id) {
  if (CalledFromOwnCallback("UnPublish"))
    return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handler_ || !handler_->engine) {
    ZLOGE("check fail, %s", kCheckNoEngine);
    return -1;
  }
  return handler_->engine->UnPublish(stream_id, trace_id);
}

int ZephNet::WriteFrame(int32_t stream_id,
                        const std::string& msid,
                        const rtc::scoped_refptr<Packet>& frame) {
  if (CalledFromOwnCallback("WriteFrame"))
    return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty frame is refused here, so the engine is not handed one; the same log text covers all
  // three causes.
  if (!handler_ || !handler_->engine || !frame.get()) {
    ZLOGE("check fail, %s", kCheckFrame);
    return -1;
  }
  return handler_->engine->WriteFrame(stream_id, msid, frame);
}

void ZephNet::SetLogCallback(void* user_data,
                             LogCallback callback,
                             int32_t min_level) {
  Logger::Instance().SetLogParam(user_data, callback, min_level,
                                 /*enable_time=*/false);
}

// There is no leading or trailing "&", so callers add their own. Values 1, 2, 3, 4 give
// "sst=1&set=2&sct=3&stc=4".
std::string SignalCommonStatusToString(const SignalCommonStatus& status) {
  return "sst=" + std::to_string(status.sst) +
         "&set=" + std::to_string(status.set) +
         "&sct=" + std::to_string(status.sct) +
         "&stc=" + std::to_string(status.stc);
}

std::string PubResultToString(const StreamResult& result, int code) {
  return "code=" + std::to_string(code) + "&param={" +
         result.stream.ToString() + "}&" +
         SignalCommonStatusToString(result.status);
}

// The code comes as its own argument because the result does not carry it. Code -2 for stream 7
// starts "code=-2&stream_id=7&"; an id that was not filled in shows as -1.
std::string UnPubResultToString(const StreamIdResult& result, int code) {
  return "code=" + std::to_string(code) +
         "&stream_id=" + std::to_string(result.stream_id) + "&" +
         SignalCommonStatusToString(result.status);
}

}  // namespace zephnet
