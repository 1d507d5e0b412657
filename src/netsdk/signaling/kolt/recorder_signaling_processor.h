// The signaling processor of every stream mode but 0: it serialises its
// messages itself (version byte 2) and makes commands reliable by resending
// each recorded command at a fixed interval until a temporary response
// stops it, a final response removes it, or its life time ends it with
// result 6.
#ifndef NETSDK_SIGNALING_KOLT_RECORDER_SIGNALING_PROCESSOR_H_
#define NETSDK_SIGNALING_KOLT_RECORDER_SIGNALING_PROCESSOR_H_

#include <list>
#include <mutex>

#include "netsdk/signaling/kolt/signaling_processor.h"

namespace zephnet {

class CommandRecorderCallback {
 public:
  virtual ~CommandRecorderCallback() = default;
  virtual void OnSend(SignalCommand* command) = 0;
  virtual void OnTimeOut(SignalCommand* command) = 0;
  // Null when there is no configuration (then 100 ms and 4000 ms apply).
  virtual const SignalConfig* GetSignalConfig() { return nullptr; }
};

// Recorded commands in insertion order. Not locked itself: its owner
// holds a mutex around every call.
class CommandRecorder {
 public:
  static constexpr int32_t kResendIntervalMs = 100;
  static constexpr int32_t kLifeTimeMs = 4000;

  CommandRecorder();
  virtual ~CommandRecorder();

  void SetCallabck(CommandRecorderCallback* callback);
  void Add(const SignalCommand& command);
  bool Find(uint16_t msg_id, SignalCommand* out) const;
  bool Contains(uint16_t msg_id) const;
  void Remove(uint16_t msg_id);
  // Resends what is due and ends what has outlived its life time.
  void Process();
  void Clear(const std::string& url);
  void Clear();
  void StopCommandResend(uint16_t msg_id);
  size_t size() const { return commands_.size(); }

 private:
  std::list<SignalCommand> commands_;
  CommandRecorderCallback* callback_ = nullptr;
};

class RecorderSignalingProcessor : public SignalingProcessor,
                                   public CommandRecorderCallback {
 public:
  static constexpr size_t kPacketCapacity = 4096;

  explicit RecorderSignalingProcessor(uint32_t stream_mode);
  ~RecorderSignalingProcessor() override;

  void OnMobility(const std::string& nonce) override;
  void Reset() override;
  void SendMessage(const kolt::SignalingMessage& message,
                   const std::string& tag,
                   bool reliable,
                   bool quiet) override;
  void OnTimer() override;
  void ClearSignaling(const std::string& url) override;
  bool SendSignaling(int32_t signal_type,
                     const std::string& url,
                     std::shared_ptr<void> extra_data,
                     int32_t message_type,
                     const std::string& invoke_id,
                     bool record,
                     bool need_callback) override;
  void SignalingResponse(uint16_t msg_id, uint32_t message_type) override;
  void StopSignalingResend(uint16_t msg_id) override;

  // Run under the recorder's mutex; they must not call back into it.
  void OnSend(SignalCommand* command) override;
  void OnTimeOut(SignalCommand* command) override;
  const SignalConfig* GetSignalConfig() override;

  size_t recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorder_.size();
  }

 protected:
  bool MsgIdInUse(uint16_t msg_id) const override;

 private:
  mutable std::mutex mutex_;  // guards recorder_
  CommandRecorder recorder_;
  SignalConfig config_;  // the last configuration handed to the recorder
};

}  // namespace zephnet

#endif  // NETSDK_SIGNALING_KOLT_RECORDER_SIGNALING_PROCESSOR_H_
