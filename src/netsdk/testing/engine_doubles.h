// Test support, header only: signaling and QoS plugins that record what the
// engine sends them, a recording user callback, and a scope that makes the
// engine build the doubles.
#ifndef NETSDK_TESTING_ENGINE_DOUBLES_H_
#define NETSDK_TESTING_ENGINE_DOUBLES_H_

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netsdk/common/netsdk_msg.h"
#include "netsdk/dns/dns_interface.h"
#include "netsdk/engine/netsdk_engine.h"
#include "netsdk/engine/zephnet_callback.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/signaling/signaling_plugin.h"

namespace zephnet_test {

// What a double has seen: message ids in order, the handling thread, and
// the payloads the engine's start and stop are judged by.
class MsgRecord {
 public:
  void Add(zephnet::Msg* msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(msg->msg_id);
    thread_ = std::this_thread::get_id();
    if (msg->msg_id == zephnet::kMsgQosHandlerLife)
      lives_.push_back(*static_cast<zephnet::QosHandlerLifeMsg*>(msg));
    if (msg->msg_id == zephnet::kMsgSignalingClientRole)
      roles_.push_back(
          static_cast<zephnet::SignalingClientRoleMsg*>(msg)->role);
    if (msg->msg_id == zephnet::kMsgQosUserConfig)
      user_configs_.push_back(
          static_cast<zephnet::QosUserConfigMsg*>(msg)->config);
    if (msg->msg_id == zephnet::kMsgSignalingConfig)
      signal_configs_.push_back(
          static_cast<zephnet::SignalingConfigMsg*>(msg)->config);
  }
  std::vector<int32_t> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  std::thread::id thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }
  struct Life {
    Life(const zephnet::QosHandlerLifeMsg& m)  // NOLINT: implicit on purpose
        : create(m.create),
          audio_factory(m.audio_factory),
          audio_mode(m.audio_read_mode),
          video_mode(m.video_read_mode) {}
    int create;
    void* audio_factory;
    int audio_mode;
    int video_mode;
  };
  std::vector<Life> lives() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lives_;
  }
  std::vector<int> roles() {
    std::lock_guard<std::mutex> lock(mutex_);
    return roles_;
  }
  std::vector<zephnet::UserConfig> user_configs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return user_configs_;
  }
  std::vector<zephnet::SignalConfig> signal_configs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signal_configs_;
  }

 private:
  std::mutex mutex_;
  std::vector<int32_t> ids_;
  std::thread::id thread_;
  std::vector<Life> lives_;
  std::vector<zephnet::SignalConfig> signal_configs_;
  std::vector<int> roles_;
  std::vector<zephnet::UserConfig> user_configs_;
};

class SignalingDouble : public zephnet::SignalingPlugin {
 public:
  explicit SignalingDouble(int32_t duv_mode) : SignalingPlugin(duv_mode) {}
  void OnProcessMsg(zephnet::Msg* msg) override {
    record.Add(msg);
    if (on_msg)
      on_msg(msg);
  }
  MsgRecord record;
  // Set before the engine starts; runs on the engine thread.
  std::function<void(zephnet::Msg*)> on_msg;
};

class QosDouble : public zephnet::QosPlugin {
 public:
  QosDouble(const zephnet::ConfigMap& config, uint32_t qos_param)
      : QosPlugin(config, qos_param) {}
  void OnProcessMsg(zephnet::Msg* msg) override {
    record.Add(msg);
    if (on_msg)
      on_msg(msg);
  }
  MsgRecord record;
  // Set before the engine starts; runs on the engine's media thread.
  std::function<void(zephnet::Msg*)> on_msg;
};

// Answers every query with one address, from a thread of its own as a real
// resolver does. With a gate, each answer waits until the gate opens.
class AnsweringResolver : public zephnet::DnsInterface {
 public:
  explicit AnsweringResolver(std::string ip, std::shared_future<void> gate = {})
      : ip_(std::move(ip)), gate_(std::move(gate)) {}
  ~AnsweringResolver() override {
    if (worker_.joinable())
      worker_.join();
  }
  int GetIp(const std::string& url) override {
    if (DnsInterface::GetIp(url) != 0)
      return -1;
    if (worker_.joinable())
      worker_.join();
    worker_ = std::thread([this, url] {
      if (gate_.valid())
        gate_.wait();
      callback_->OnDnsResult(url, ip_, zephnet::kDnsOk);
    });
    return 0;
  }

 private:
  const std::string ip_;
  const std::shared_future<void> gate_;
  std::thread worker_;
};

// While it lives, engines are built with the doubles; the last ones built
// are reachable here (owned by their engine).
class ScopedEngineDoubles {
 public:
  ScopedEngineDoubles() {
    zephnet::EnginePluginFactories factories;
    factories.signaling = [this](int32_t duv_mode) {
      if (fail_signaling)
        return std::unique_ptr<zephnet::SignalingPlugin>();
      auto plugin = std::make_unique<SignalingDouble>(duv_mode);
      if (answer_publish) {
        SignalingDouble* self = plugin.get();
        self->on_msg = [self](zephnet::Msg* m) {
          if (m->msg_id != zephnet::kMsgStreamPub)
            return;
          auto* request = static_cast<zephnet::StreamPubMsg*>(m);
          auto answer =
              std::make_unique<zephnet::SignalingPubResult>(request->stream);
          answer->trace_id = request->trace_id;
          answer->result = 0;
          self->PostMsg(std::move(answer), /*to_event=*/true);
        };
      }
      signaling = plugin.get();
      return std::unique_ptr<zephnet::SignalingPlugin>(std::move(plugin));
    };
    factories.qos = [this](const zephnet::ConfigMap& config, uint32_t param) {
      auto plugin = std::make_unique<QosDouble>(config, param);
      plugin->on_msg = qos_on_msg;
      qos = plugin.get();
      return std::unique_ptr<zephnet::QosPlugin>(std::move(plugin));
    };
    factories.resolver = [this]() -> std::unique_ptr<zephnet::DnsInterface> {
      if (silent_dns)
        return std::make_unique<zephnet::DnsInterface>();  // never answers
      if (!dns_answer_ip.empty())
        return std::make_unique<AnsweringResolver>(dns_answer_ip, dns_gate);
      return nullptr;
    };
    zephnet::SetEnginePluginFactories(std::move(factories));
  }
  ~ScopedEngineDoubles() { zephnet::SetEnginePluginFactories({}); }
  ScopedEngineDoubles(const ScopedEngineDoubles&) = delete;
  ScopedEngineDoubles& operator=(const ScopedEngineDoubles&) = delete;

  SignalingDouble* signaling = nullptr;
  QosDouble* qos = nullptr;
  // The next engines get no signaling plugin, so their start fails.
  bool fail_signaling = false;
  // The next engines resolve names with a resolver that never answers.
  bool silent_dns = false;
  // When set, the next engines resolve every name to this address.
  std::string dns_answer_ip;
  // When valid, those answers wait until it is ready.
  std::shared_future<void> dns_gate;
  // The next engines' signaling answers every publish request with success.
  bool answer_publish = false;
  // Given to the next engines' QoS doubles as their on_msg.
  std::function<void(zephnet::Msg*)> qos_on_msg;
};

// Records the calls of the engine's user; every call notes its thread.
class RecordingCallback : public zephnet::ZephNetCallBack {
 public:
  struct Result {
    std::string kind;
    int code;
    std::string trace_id;
    std::thread::id thread;
    int32_t stream_id = -2;  // -2: the result carried none
  };
  void OnPublishResult(const zephnet::StreamResult& r, int code) override {
    Add("pub", code, r.trace_id, r.stream.stream_id);
  }
  void OnPublishUpdateResult(const zephnet::StreamResult& r,
                             int code) override {
    Add("pubupd", code, r.trace_id, r.stream.stream_id);
  }
  void OnSubscribeResult(const zephnet::StreamResult& r, int code) override {
    Add("sub", code, r.trace_id, r.stream.stream_id);
  }
  void OnSubscribeUpdateResult(const zephnet::StreamResult& r,
                               int code) override {
    Add("subupd", code, r.trace_id, r.stream.stream_id);
  }
  void OnUnPublishResult(const zephnet::StreamIdResult& r, int code) override {
    Add("unpub", code, r.trace_id, r.stream_id);
  }
  void OnUnSubscribeResult(const zephnet::StreamIdResult& r,
                           int code) override {
    Add("unsub", code, r.trace_id, r.stream_id);
  }
  void OnMediaEvents(zephnet::NetEventBase* event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event->evt);
    event_thread_ = std::this_thread::get_id();
  }
  std::vector<Result> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  std::vector<int32_t> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::thread::id event_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return event_thread_;
  }
  std::function<void()> on_result;

 private:
  void Add(const char* kind,
           int code,
           const std::string& trace,
           int32_t stream_id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(
          {kind, code, trace, std::this_thread::get_id(), stream_id});
    }
    if (on_result)
      on_result();
  }
  std::mutex mutex_;
  std::vector<Result> results_;
  std::vector<int32_t> events_;
  std::thread::id event_thread_;
};

}  // namespace zephnet_test

#endif  // NETSDK_TESTING_ENGINE_DOUBLES_H_
