// rtc::PhysicalSocketServer: the socket server of every rtc::Thread. It
// watches socket descriptors with the kqueue module, turns readiness into
// dispatcher events (and those into socket signals), wakes up through a
// pipe, and routes POSIX signals into the loop through a self-pipe.
//
// Socket signals are emitted on the waiting thread with the server's lock
// held. A handler may close its socket, or delete it from SignalCloseEvent,
// but must not delete it from the read, write or connect signal.
#ifndef BASE_RTC_BASE_PHYSICALSOCKETSERVER_H_
#define BASE_RTC_BASE_PHYSICALSOCKETSERVER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/rtc_base/asyncsocket.h"
#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/kqueue_module.h"
#include "base/rtc_base/sigslot.h"
#include "base/rtc_base/socketserver.h"

namespace rtc {

class AsyncResolverInterface;
class PhysicalSocketServer;
class PosixSignalDispatcher;
class Signaler;

// Dispatcher events.
enum DispatcherEvent : uint8_t {
  DE_READ = 0x0001,
  DE_WRITE = 0x0002,
  DE_CONNECT = 0x0004,
  DE_CLOSE = 0x0008,
  DE_ACCEPT = 0x0010,
};

// Something registered with the server that reacts to descriptor readiness.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual uint32_t GetRequestedEvents() = 0;
  virtual void OnPreEvent(uint32_t ff) = 0;
  virtual void OnEvent(uint32_t ff, int err) = 0;
  virtual int GetDescriptor() = 0;
  virtual bool IsDescriptorClosed() = 0;
};

// The kqueue module's event sink.
class kQueueEventImpl : public kQueueModuleEvent {};

class PhysicalSocketServer : public SocketServer, public kQueueEventImpl {
 public:
  PhysicalSocketServer();
  ~PhysicalSocketServer() override;

  Socket* CreateSocket(int type) override;
  Socket* CreateSocket(int family, int type) override;
  AsyncSocket* CreateAsyncSocket(int type) override;
  AsyncSocket* CreateAsyncSocket(int family, int type) override;

  // A non-blocking socket around an existing descriptor, registered.
  AsyncSocket* WrapSocket(int s);

  bool Wait(int cms, bool process_io) override;
  void WakeUp() override;

  void Add(Dispatcher* dispatcher);
  void Remove(Dispatcher* dispatcher);
  void Update(Dispatcher* dispatcher);

  // Runs `handler` on the waiting thread whenever `signum` arrives. SIG_DFL
  // and SIG_IGN restore that disposition and drop the handler. False when
  // the disposition cannot be installed.
  bool SetPosixSignalHandler(int signum, void (*handler)(int));

  // Tests only.
  kQueueModule* kqueue_module_for_testing() { return &kqueue_; }

 protected:
  Dispatcher* signal_dispatcher();

 private:
  // kQueueModuleEvent.
  void OnReadEvent(kQueueHandle* handle) override;
  void OnWriteEvent(kQueueHandle* handle) override;
  void OnErrorEvent(kQueueHandle* handle) override;

  static bool InstallSignal(int signum, void (*handler)(int));
  static int FiltersOf(uint32_t events);

  bool WaitKqueue(int cms);
  bool WaitPoll(int cms, Dispatcher* dispatcher);
  void ProcessEvent(Dispatcher* dispatcher,
                    bool readable,
                    bool writable,
                    bool check_error);

  std::unique_ptr<PosixSignalDispatcher> signal_dispatcher_;
  kQueueModule kqueue_;
  std::set<Dispatcher*> dispatchers_;
  Signaler* signal_wakeup_;
  CriticalSection crit_;
  // Touched only by the thread in Wait: the signaler's OnEvent, which ends
  // the wait, runs there.
  bool fWait_;
};

class PhysicalSocket : public AsyncSocket, public sigslot::has_slots<> {
 public:
  explicit PhysicalSocket(PhysicalSocketServer* ss, int s = -1);
  ~PhysicalSocket() override;

  // Makes the descriptor; true on success.
  virtual bool Create(int family, int type);

  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Bind(const SocketAddress& bind_addr) override;
  int Connect(const SocketAddress& addr) override;
  int Send(const void* pv, size_t cb) override;
  int SendTo(const void* pv, size_t cb, const SocketAddress& addr) override;
  int Recv(void* pv, size_t cb, int64_t* timestamp) override;
  int RecvFrom(void* pv,
               size_t cb,
               SocketAddress* paddr,
               int64_t* timestamp) override;
  int Listen(int backlog) override;
  AsyncSocket* Accept(SocketAddress* paddr) override;
  int Close() override;
  int GetError() const override;
  void SetError(int error) override;
  ConnState GetState() const override;
  int GetOption(Option opt, int* value) override;
  int SetOption(Option opt, int value) override;

  // Tests only.
  uint64_t send_failures_for_testing() const { return send_failures_; }
  int broken_pipe_retries_for_testing() const { return broken_pipe_retries_; }

 protected:
  int DoConnect(const SocketAddress& connect_addr);

  // The system calls, overridable to inject failures.
  virtual int DoAccept(int socket, sockaddr* addr, socklen_t* addrlen);
  virtual int DoSend(int socket, const char* buf, int len, int flags);
  virtual int DoSendTo(int socket,
                       const char* buf,
                       int len,
                       int flags,
                       const struct sockaddr* dest_addr,
                       socklen_t addrlen);

  void OnResolveResult(AsyncResolverInterface* resolver);
  void UpdateLastError();
  void MaybeRemapSendError();

  uint8_t enabled_events() const { return enabled_events_.load(); }
  virtual void SetEnabledEvents(uint8_t events);
  virtual void EnableEvents(uint8_t events);
  virtual void DisableEvents(uint8_t events);

  static int TranslateOption(Option opt, int* slevel, int* sopt);

  PhysicalSocketServer* ss_;
  int s_;
  bool udp_;
  CriticalSection crit_;
  int error_;  // guarded by crit_
  std::atomic<int> state_;
  AsyncResolverInterface* resolver_;
  int family_;
  int type_;

 private:
  // Re-creates a UDP socket whose sends fail with EPIPE, on the same local
  // address.
  void OnSendFailure(int error);
  std::string Text() const;

  int broken_pipe_retries_;
  // Changed by the waiting thread and by threads that send.
  std::atomic<uint8_t> enabled_events_;
  uint64_t send_failures_;
  int last_send_error_;
  int64_t last_send_error_log_time_;
};

class SocketDispatcher : public Dispatcher, public PhysicalSocket {
 public:
  explicit SocketDispatcher(PhysicalSocketServer* ss);
  SocketDispatcher(int s, PhysicalSocketServer* ss);
  ~SocketDispatcher() override;

  // Makes the socket non-blocking and registers it with the server.
  bool Initialize();

  virtual bool Create(int type);
  bool Create(int family, int type) override;

  int GetDescriptor() override;
  bool IsDescriptorClosed() override;

  uint32_t GetRequestedEvents() override;
  void OnPreEvent(uint32_t ff) override;
  void OnEvent(uint32_t ff, int err) override;

  int Close() override;

 protected:
  void SetEnabledEvents(uint8_t events) override;
  void EnableEvents(uint8_t events) override;
  void DisableEvents(uint8_t events) override;

 private:
  // Re-registers when the change alters the kqueue filters, unless a batch
  // of changes is open (during OnEvent).
  void MaybeUpdateDispatcher(uint8_t old_events);
  void StartBatchedEventUpdates();
  void FinishBatchedEventUpdates();

  // The events when OnEvent began, or -1 outside OnEvent.
  std::atomic<int> saved_enabled_events_;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_PHYSICALSOCKETSERVER_H_
