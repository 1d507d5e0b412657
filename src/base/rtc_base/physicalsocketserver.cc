/*
 * Turns descriptor readiness into socket signals. Wait blocks on the kqueue module, or on the
 * wake-up pipe alone, and ProcessEvent reduces what became ready to DE_ flags for a dispatcher's
 * OnPreEvent and then OnEvent. A socket event is disarmed just before its signal and armed again
 * by the call that answers it, such as Recv or Accept, so a reader that does nothing is not called
 * over and over. Dispatchers are added while their descriptor is open and removed before it
 * closes. The server's crit_ is held while handlers run, and they may take it again on the same
 * thread through Update.
 */
#include "base/rtc_base/physicalsocketserver.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <sstream>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/nethelpers.h"
#include "base/rtc_base/time_utils.h"
#include "platform/dispatch/kqueue.h"

namespace rtc {

namespace {

// The reason a socket failed, from the kernel's pending error (read and
// cleared); 0 when there is none or the descriptor is no socket.
int PendingSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    return 0;
  return err;
}

int64_t WallClockSeconds() {
  return TimeUTCMicros() / kNumMicrosecsPerSec;
}

}  // namespace

// ---------------------------------------------------------------------------
// PhysicalSocket

PhysicalSocket::PhysicalSocket(PhysicalSocketServer* ss, int s)
    : ss_(ss),
      s_(s),
      udp_(false),
      error_(0),
      state_(s == -1 ? CS_CLOSED : CS_CONNECTED),
      resolver_(nullptr),
      family_(AF_UNSPEC),
      type_(0),
      broken_pipe_retries_(0),
      enabled_events_(0),
      send_failures_(0),
      last_send_error_(0),
      last_send_error_log_time_(0) {
  if (s_ != -1) {
    // During construction this runs the base version even for a SocketDispatcher, so it only
    // records the events. The server learns of them when Initialize adds the socket.
    SetEnabledEvents(DE_READ | DE_WRITE);
    // A wrapped descriptor comes without its type, so the kernel is asked. Whether it is a
    // datagram socket later decides how empty reads and broken pipes are treated.
    int type = SOCK_STREAM;
    socklen_t len = sizeof(type);
    const int res = getsockopt(s_, SOL_SOCKET, SO_TYPE, &type, &len);
    RTC_DCHECK_EQ(0, res);
    udp_ = (SOCK_DGRAM == type);
  }
}

PhysicalSocket::~PhysicalSocket() {
  Close();
  if (send_failures_ > 0) {
    RTC_LOG_ERRNO_EX(LS_WARNING, last_send_error_)
        << Text() << "sendto(" << send_failures_ << ")";
  }
}

bool PhysicalSocket::Create(int family, int type) {
  family_ = family;
  type_ = type;
  // Drops the old descriptor and any resolution still running, so a socket can be created again in
  // place. The call is virtual: a SocketDispatcher also leaves the server here, before the
  // descriptor number can be reused.
  Close();
  s_ = ::socket(family, type | SOCK_CLOEXEC, 0);
  udp_ = (SOCK_DGRAM == type);
  UpdateLastError();
  // A datagram socket is usable at once. A stream socket gets its events later, from DoConnect or
  // Listen, because there is nothing to read or write before that.
  if (udp_)
    SetEnabledEvents(DE_READ | DE_WRITE);
  return s_ != -1;
}

SocketAddress PhysicalSocket::GetLocalAddress() const {
  sockaddr_storage addr_storage = {};
  socklen_t addrlen = sizeof(addr_storage);
  sockaddr* addr = reinterpret_cast<sockaddr*>(&addr_storage);
  SocketAddress address;
  if (::getsockname(s_, addr, &addrlen) == 0) {
    SocketAddressFromSockAddrStorage(addr_storage, &address);
  } else {
    RTC_LOG(LS_WARNING) << "GetLocalAddress: unable to get local addr, socket="
                        << s_;
  }
  return address;
}

SocketAddress PhysicalSocket::GetRemoteAddress() const {
  sockaddr_storage addr_storage = {};
  socklen_t addrlen = sizeof(addr_storage);
  sockaddr* addr = reinterpret_cast<sockaddr*>(&addr_storage);
  SocketAddress address;
  if (::getpeername(s_, addr, &addrlen) == 0) {
    SocketAddressFromSockAddrStorage(addr_storage, &address);
  } else {
    RTC_LOG(LS_WARNING)
        << "GetRemoteAddress: unable to get remote addr, socket=" << s_;
  }
  return address;
}

int PhysicalSocket::Bind(const SocketAddress& bind_addr) {
  sockaddr_storage addr_storage;
  size_t len = bind_addr.ToSockAddrStorage(&addr_storage);
  int err = ::bind(s_, reinterpret_cast<sockaddr*>(&addr_storage),
                   static_cast<socklen_t>(len));
  UpdateLastError();
  return err;
}

int PhysicalSocket::Connect(const SocketAddress& addr) {
  // Listen also leaves CS_CLOSED, so a listening socket is refused here in the same way as one
  // that is connected or connecting.
  if (state_ != CS_CLOSED) {
    SetError(EALREADY);
    return -1;
  }
  if (addr.IsUnresolvedIP()) {
    RTC_LOG(LS_VERBOSE) << "Resolving addr in PhysicalSocket::Connect";
    AsyncResolver* resolver = new AsyncResolver();
    resolver_ = resolver;
    resolver->SignalDone.connect(this, &PhysicalSocket::OnResolveResult);
    resolver->Start(addr);
    // -1 means the answer is still to come, and any other value here means that Start ended
    // without going to the worker.
    if (resolver->GetError() != -1) {
      // Refused at once (no thread to deliver the result on): nothing will
      // ever complete this connect, so say so now.
      resolver_ = nullptr;
      resolver->Destroy(false);
      SetError(EINVAL);
      return -1;
    }
    state_ = CS_CONNECTING;
    return 0;
  }
  return DoConnect(addr);
}

int PhysicalSocket::DoConnect(const SocketAddress& connect_addr) {
  // The descriptor may not exist yet when the address was only a name, and the family is then
  // taken from the resolved address. Create closes first, which also lets go of resolver_, so code
  // after this call must not use resolver_.
  if ((s_ == -1) && !Create(connect_addr.family(), SOCK_STREAM))
    return -1;
  sockaddr_storage addr_storage;
  size_t len = connect_addr.ToSockAddrStorage(&addr_storage);
  int err = ::connect(s_, reinterpret_cast<sockaddr*>(&addr_storage),
                      static_cast<socklen_t>(len));
  UpdateLastError();
  uint8_t events = DE_READ | DE_WRITE;
  if (err == 0) {
    state_ = CS_CONNECTED;
  } else if (IsBlockingError(GetError())) {
    // The usual outcome on a non-blocking socket: connect returns EINPROGRESS and the result comes
    // later as writability. DE_CONNECT makes ProcessEvent read that writability as the end of the
    // connect and not as room to send.
    state_ = CS_CONNECTING;
    events |= DE_CONNECT;
  } else {
    return -1;
  }
  EnableEvents(events);
  return 0;
}

void PhysicalSocket::OnResolveResult(AsyncResolverInterface* resolver) {
  // Ignores an answer from a resolver that this socket no longer holds.
  if (resolver != resolver_)
    return;
  int error = resolver_->GetError();
  if (error == 0) {
    // A failed connect leaves its errno in the socket's error.
    if (DoConnect(resolver_->address()) != 0)
      error = GetError();
  } else {
    Close();
  }
  if (error) {
    SetError(error);
    // Connect has already returned 0 to its caller, so a late failure can be reported only through
    // the close signal. It is the last step, after the error has been stored for GetError.
    SignalCloseEvent(this, error);
  }
}

int PhysicalSocket::Send(const void* pv, size_t cb) {
  // MSG_NOSIGNAL: a send to a closed peer must fail with EPIPE, not kill the
  // process with SIGPIPE.
  int sent = DoSend(s_, static_cast<const char*>(pv), static_cast<int>(cb),
                    MSG_NOSIGNAL);
  UpdateLastError();
  MaybeRemapSendError();
  // Write readiness is armed only when data was left over. With cb 1000 and 400 bytes taken, the
  // caller gets 400 and a write signal later for the rest; after a complete send no signal is
  // requested.
  if ((sent > 0 && sent < static_cast<int>(cb)) ||
      (sent < 0 && IsBlockingError(GetError()))) {
    EnableEvents(DE_WRITE);
  }
  return sent;
}

int PhysicalSocket::SendTo(const void* buffer,
                           size_t length,
                           const SocketAddress& addr) {
  sockaddr_storage saddr;
  size_t len = addr.ToSockAddrStorage(&saddr);
  int sent =
      DoSendTo(s_, static_cast<const char*>(buffer), static_cast<int>(length),
               MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&saddr),
               static_cast<socklen_t>(len));
  UpdateLastError();
  MaybeRemapSendError();
  // A sent count of 0 is taken as success too, as for an empty datagram. Any success ends a run of
  // broken pipes and gives the socket its full number of retries again.
  if (sent == 0 || sent == static_cast<int>(length)) {
    broken_pipe_retries_ = 0;
    return sent;
  }
  const int error = GetError();
  if (sent < 0 && !IsBlockingError(error)) {
    OnSendFailure(error);
    return -1;
  }
  // Reached on a partial send or a blocking error, both of which wait for writability. A blocking
  // error is counted and logged as a failure as well, but the socket is kept.
  EnableEvents(DE_WRITE);
  if (sent < 0)
    OnSendFailure(error);
  else
    broken_pipe_retries_ = 0;
  return sent;
}

void PhysicalSocket::OnSendFailure(int error) {
  // Replaces a datagram socket whose pipe broke with a new one on the same local address. The
  // counter passes for 0 to 4, so at most five replacements are tried in a row before a successful
  // send resets it.
  if (error == EPIPE && udp_ && broken_pipe_retries_ <= 4) {
    ++broken_pipe_retries_;
    // Read before Create, which closes the descriptor that knows the address.
    SocketAddress local = GetLocalAddress();
    RTC_LOG(LS_WARNING) << Text() << "reuse because of broken pipe "
                        << local.ToString();
    // Create closes the broken descriptor and registers the new one.
    if (Create(family_, type_)) {
      // The option has to be set before Bind, since port sharing is decided when the address is
      // bound.
      int one = 1;
      ::setsockopt(s_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
      Bind(local);
    }
  }
  ++send_failures_;
  const int64_t now = WallClockSeconds();
  if (error == last_send_error_) {
    // Limits repeats of the same error, in whole seconds. If it was logged at second 100, failures
    // at 101 and 102 are only counted and one at 103 is logged with the running total. A different
    // error is logged at once.
    if (now - last_send_error_log_time_ > 2) {
      RTC_LOG_ERRNO_EX(LS_WARNING, error)
          << Text() << "sendto(" << send_failures_ << ")";
      last_send_error_log_time_ = now;
    }
  } else {
    RTC_LOG_ERRNO_EX(LS_WARNING, error)
        << Text() << "sendto(" << send_failures_ << ")";
    last_send_error_ = error;
    last_send_error_log_time_ = now;
  }
}

int PhysicalSocket::Recv(void* buffer, size_t length, int64_t* timestamp) {
  int received = static_cast<int>(::recv(s_, buffer, length, 0));
  // A stream has ended; the close is reported by the next readiness check.
  // A datagram socket has no end: an empty datagram is just that.
  if (received == 0 && length != 0 && !udp_) {
    RTC_LOG(LS_WARNING) << "EOF from socket; deferring close event";
    EnableEvents(DE_READ);
    SetError(EWOULDBLOCK);
    return -1;
  }
  if (timestamp)
    *timestamp = -1;
  UpdateLastError();
  // Meaningful only when received is negative, because errno is left as it was by a successful
  // call. That is why the result is tested first below.
  const int error = GetError();
  const bool success = (received >= 0) || IsBlockingError(error);
  // A datagram socket keeps listening even after a real error, since one failed datagram does not
  // end it. A stream with a real error is left disarmed for reading.
  if (udp_ || success)
    EnableEvents(DE_READ);
  if (!success)
    RTC_LOG(LS_VERBOSE) << "Recv"
                        << ": "
                        << "Error = " << error;
  return received;
}

int PhysicalSocket::RecvFrom(void* buffer,
                             size_t length,
                             SocketAddress* out_addr,
                             int64_t* timestamp) {
  sockaddr_storage addr_storage;
  socklen_t addr_len = sizeof(addr_storage);
  sockaddr* addr = reinterpret_cast<sockaddr*>(&addr_storage);
  int received =
      static_cast<int>(::recvfrom(s_, buffer, length, 0, addr, &addr_len));
  if (timestamp)
    *timestamp = -1;
  UpdateLastError();
  // The source address is filled in only when a datagram or data was received, so on failure the
  // caller's out_addr is untouched.
  if ((received >= 0) && (out_addr != nullptr))
    SocketAddressFromSockAddrStorage(addr_storage, out_addr);
  const int error = GetError();
  const bool success = (received >= 0) || IsBlockingError(error);
  if (udp_ || success)
    EnableEvents(DE_READ);
  if (!success)
    RTC_LOG(LS_VERBOSE) << "RecvFrom"
                        << ": "
                        << "Error = " << error;
  return received;
}

int PhysicalSocket::Listen(int backlog) {
  int err = ::listen(s_, backlog);
  UpdateLastError();
  if (err == 0) {
    // There is no separate listening state. This value keeps a later Connect from being accepted
    // on the same socket.
    state_ = CS_CONNECTING;
    EnableEvents(DE_ACCEPT);
  }
  return err;
}

AsyncSocket* PhysicalSocket::Accept(SocketAddress* out_addr) {
  // Enabled first, so that later connections are still signalled when this
  // accept fails.
  EnableEvents(DE_ACCEPT);
  sockaddr_storage addr_storage;
  socklen_t addr_len = sizeof(addr_storage);
  sockaddr* addr = reinterpret_cast<sockaddr*>(&addr_storage);
  // A failed accept, including one with no connection waiting, returns null with the errno kept in
  // GetError.
  int s = DoAccept(s_, addr, &addr_len);
  UpdateLastError();
  if (s == -1)
    return nullptr;
  if (out_addr != nullptr)
    SocketAddressFromSockAddrStorage(addr_storage, out_addr);
  // The new descriptor becomes a SocketDispatcher of the same server, which sets it non-blocking
  // and adds it. The caller receives the pointer and is responsible for deleting it.
  return ss_->WrapSocket(s);
}

int PhysicalSocket::Close() {
  // A resolution in flight belongs to this connect: a closed socket must
  // not connect later when the answer comes.
  if (resolver_) {
    resolver_->Destroy(false);
    resolver_ = nullptr;
  }
  // Closing twice is harmless: the second call finds no descriptor and returns 0.
  if (s_ == -1) {
    state_ = CS_CLOSED;
    return 0;
  }
  RTC_LOG(LS_VERBOSE) << "PhysicalSocket::Close " << static_cast<void*>(this)
                      << " invoked";
  int err = ::close(s_);
  UpdateLastError();
  // Cleared before SetEnabledEvents, so nothing reached from there can act on a descriptor number
  // that the system may already have given to someone else.
  s_ = -1;
  state_ = CS_CLOSED;
  SetEnabledEvents(0);
  return err;
}

int PhysicalSocket::GetError() const {
  CritScope cs(&crit_);
  return error_;
}

// crit_ covers only the error value, which may be set and read on different threads.
void PhysicalSocket::SetError(int error) {
  CritScope cs(&crit_);
  error_ = error;
}

Socket::ConnState PhysicalSocket::GetState() const {
  return static_cast<ConnState>(state_.load());
}

int PhysicalSocket::GetOption(Option opt, int* value) {
  int slevel;
  int sopt;
  // The two outputs are filled in only on success, so they must not be used after a -1. The same
  // holds in SetOption.
  if (TranslateOption(opt, &slevel, &sopt) == -1)
    return -1;
  socklen_t optlen = sizeof(*value);
  return ::getsockopt(s_, slevel, sopt, value, &optlen);
}

int PhysicalSocket::SetOption(Option opt, int value) {
  int slevel;
  int sopt;
  if (TranslateOption(opt, &slevel, &sopt) == -1)
    return -1;
  return ::setsockopt(s_, slevel, sopt, &value, sizeof(value));
}

int PhysicalSocket::TranslateOption(Option opt, int* slevel, int* sopt) {
  switch (opt) {
    case OPT_DONTFRAGMENT:
      RTC_LOG(LS_WARNING) << "Socket::OPT_DONTFRAGMENT not supported.";
      return -1;
    case OPT_RCVBUF:
      *slevel = SOL_SOCKET;
      *sopt = SO_RCVBUF;
      break;
    case OPT_SNDBUF:
      *slevel = SOL_SOCKET;
      *sopt = SO_SNDBUF;
      break;
    case OPT_NODELAY:
      *slevel = IPPROTO_TCP;
      *sopt = TCP_NODELAY;
      break;
    case OPT_DSCP:
      RTC_LOG(LS_WARNING) << "Socket::OPT_DSCP not supported.";
      return -1;
    default:
      return -1;
  }
  return 0;
}

int PhysicalSocket::DoAccept(int socket, sockaddr* addr, socklen_t* addrlen) {
  return ::accept4(socket, addr, addrlen, SOCK_CLOEXEC);
}

int PhysicalSocket::DoSend(int socket, const char* buf, int len, int flags) {
  return static_cast<int>(::send(socket, buf, len, flags));
}

int PhysicalSocket::DoSendTo(int socket,
                             const char* buf,
                             int len,
                             int flags,
                             const struct sockaddr* dest_addr,
                             socklen_t addrlen) {
  return static_cast<int>(
      ::sendto(socket, buf, len, flags, dest_addr, addrlen));
}

// Must directly follow the system call, before logging or another call can change errno. It also
// copies errno after a success, so callers look at the returned value before they trust GetError.
void PhysicalSocket::UpdateLastError() {
  SetError(errno);
}

void PhysicalSocket::MaybeRemapSendError() {
  // A full interface queue is a transient condition like a full socket
  // buffer: wait for writability instead of failing.
  if (GetError() == ENOBUFS)
    SetError(EWOULDBLOCK);
}

void PhysicalSocket::SetEnabledEvents(uint8_t events) {
  enabled_events_ = events;
}

void PhysicalSocket::EnableEvents(uint8_t events) {
  enabled_events_ |= events;
}

void PhysicalSocket::DisableEvents(uint8_t events) {
  enabled_events_ &= static_cast<uint8_t>(~events);
}

std::string PhysicalSocket::Text() const {
  std::ostringstream ss;
  ss << "PhysicalSocket[" << static_cast<const void*>(this) << ":"
     << GetLocalAddress().ToString() << "]";
  return ss.str();
}

// ---------------------------------------------------------------------------
// SocketDispatcher

SocketDispatcher::SocketDispatcher(PhysicalSocketServer* ss)
    : PhysicalSocket(ss), saved_enabled_events_(-1) {}

SocketDispatcher::SocketDispatcher(int s, PhysicalSocketServer* ss)
    : PhysicalSocket(ss, s), saved_enabled_events_(-1) {}

SocketDispatcher::~SocketDispatcher() {
  // Closing here, while this class is still whole, runs the override that removes the socket from
  // the server. By the time the base destructor calls Close, virtual calls no longer reach it and
  // s_ is already -1.
  Close();
}

// Needs an open descriptor. The existing flags are read back and kept, with O_NONBLOCK added,
// because accepted descriptors arrive without it and a blocking call in a handler would stall
// every socket of the server.
bool SocketDispatcher::Initialize() {
  RTC_DCHECK(s_ != -1);
  ::fcntl(s_, F_SETFL, ::fcntl(s_, F_GETFL, 0) | O_NONBLOCK);
  // There is no SO_NOSIGPIPE here; every send passes MSG_NOSIGNAL instead.
  ss_->Add(this);
  return true;
}

bool SocketDispatcher::Create(int type) {
  return Create(AF_INET, type);
}

bool SocketDispatcher::Create(int family, int type) {
  // The base part may already set events for a datagram socket, but the server ignores updates
  // from a dispatcher it does not know. Initialize then adds it with those events in force.
  if (!PhysicalSocket::Create(family, type))
    return false;
  return Initialize();
}

int SocketDispatcher::GetDescriptor() {
  return s_;
}

bool SocketDispatcher::IsDescriptorClosed() {
  // A peek that returns 0 would mean an empty datagram here and not an end of stream, so only the
  // descriptor itself is checked.
  if (udp_)
    return s_ == -1;
  char ch;
  // MSG_PEEK leaves the byte in the queue for the owner's Recv. Data that came before the peer
  // closed is therefore reported as readable first, and the end is seen only once the queue is
  // empty.
  ssize_t res = ::recv(s_, &ch, 1, MSG_PEEK);
  if (res > 0)
    return false;  // data waiting
  if (res == 0)
    return true;  // orderly end of stream
  switch (errno) {
    case EBADF:
    case ECONNRESET:
      return true;
    case EINTR:
    case EWOULDBLOCK:
      return false;
    default:
      RTC_LOG_ERRNO(LS_WARNING) << "Assuming benign blocking error";
      return false;
  }
}

uint32_t SocketDispatcher::GetRequestedEvents() {
  return enabled_events();
}

// Sets the state before any signal goes out, so a handler that calls GetState sees the new one.
// With both flags set, closed wins because it is applied last.
void SocketDispatcher::OnPreEvent(uint32_t ff) {
  if ((ff & DE_CONNECT) != 0)
    state_ = CS_CONNECTED;
  if ((ff & DE_CLOSE) != 0)
    state_ = CS_CLOSED;
}

// Each flag is disarmed before its signal so that the handler can arm it again, for example by
// calling Recv. The batch hides this off-and-on from the kernel: if DE_READ is back by the end, no
// update is made. Connect, accept, read and write handlers must leave the object alive, since it
// is used after they return.
void SocketDispatcher::OnEvent(uint32_t ff, int err) {
  StartBatchedEventUpdates();
  if ((ff & DE_CONNECT) != 0) {
    DisableEvents(DE_CONNECT);
    SignalConnectEvent(this);
  }
  if ((ff & DE_ACCEPT) != 0) {
    DisableEvents(DE_ACCEPT);
    SignalReadEvent(this);
  }
  if ((ff & DE_READ) != 0) {
    DisableEvents(DE_READ);
    SignalReadEvent(this);
  }
  if ((ff & DE_WRITE) != 0) {
    DisableEvents(DE_WRITE);
    SignalWriteEvent(this);
  }
  if ((ff & DE_CLOSE) != 0) {
    // Nothing more is wanted from a finished socket, and closing the batch now passes that on
    // while the object certainly still exists.
    SetEnabledEvents(0);
    FinishBatchedEventUpdates();
    // Last: the close handler may delete this socket.
    SignalCloseEvent(this, err);
    return;
  }
  FinishBatchedEventUpdates();
}

int SocketDispatcher::Close() {
  // Removal comes first because the server unregisters by descriptor number, which the base Close
  // resets to -1.
  if (s_ != -1)
    ss_->Remove(this);
  return PhysicalSocket::Close();
}

void SocketDispatcher::SetEnabledEvents(uint8_t events) {
  const uint8_t old_events = enabled_events();
  PhysicalSocket::SetEnabledEvents(events);
  MaybeUpdateDispatcher(old_events);
}

void SocketDispatcher::EnableEvents(uint8_t events) {
  const uint8_t old_events = enabled_events();
  PhysicalSocket::EnableEvents(events);
  MaybeUpdateDispatcher(old_events);
}

void SocketDispatcher::DisableEvents(uint8_t events) {
  const uint8_t old_events = enabled_events();
  PhysicalSocket::DisableEvents(events);
  MaybeUpdateDispatcher(old_events);
}

namespace {
// Four events share two filters, since a waiting connection shows up as readable and a finished
// connect as writable. DE_READ | DE_CONNECT gives both filters, and DE_CLOSE alone gives none.
int KqueueFilters(uint32_t events) {
  int filters = 0;
  if (events & (DE_READ | DE_ACCEPT))
    filters |= kQueueRead;
  if (events & (DE_WRITE | DE_CONNECT))
    filters |= kQueueWrite;
  return filters;
}
}  // namespace

void SocketDispatcher::MaybeUpdateDispatcher(uint8_t old_events) {
  // Another thread may change the events while OnEvent runs a batch: it
  // either sees the batch open (and the batch's end picks its change up) or
  // updates itself.
  if (saved_enabled_events_.load() != -1)
    return;
  // Compares filters and not events, which saves a kernel call when the difference does not matter
  // there. Adding DE_CONNECT to a socket that already has DE_WRITE changes nothing in the queue.
  if (KqueueFilters(enabled_events()) != KqueueFilters(old_events))
    ss_->Update(this);
}

void SocketDispatcher::StartBatchedEventUpdates() {
  // The value saved is what the kernel queue currently reflects, and anything other than -1 marks
  // the batch as open.
  saved_enabled_events_ = enabled_events();
}

void SocketDispatcher::FinishBatchedEventUpdates() {
  // The batch is marked as ended before the events are compared. A change made after this point by
  // another thread finds -1 and does its own update, while an earlier one is included in the
  // comparison.
  const int old_events = saved_enabled_events_.exchange(-1);
  if (old_events == -1)
    return;
  if (KqueueFilters(enabled_events()) !=
      KqueueFilters(static_cast<uint8_t>(old_events))) {
    ss_->Update(this);
  }
}

// ---------------------------------------------------------------------------
// Wake-up and POSIX signal dispatchers

class EventDispatcher : public Dispatcher {
 public:
  // The pipe must exist before Add, which asks for its descriptor at once. If the pipe could not
  // be made the descriptor is -1, and the dispatcher is listed without being watched.
  explicit EventDispatcher(PhysicalSocketServer* ss) : ss_(ss) {
    if (::pipe2(afd_, O_CLOEXEC) < 0) {
      RTC_LOG(LS_ERROR) << "pipe failed";
      afd_[0] = afd_[1] = -1;
    }
    ss_->Add(this);
  }

  ~EventDispatcher() override {
    // Unregistered while the descriptor is still open, so that the server removes this pipe and
    // not a later owner of the same number.
    ss_->Remove(this);
    if (afd_[0] != -1) {
      ::close(afd_[0]);
      ::close(afd_[1]);
    }
  }

  virtual void Signal() {
    CritScope cs(&crit_);
    // Any number of calls before the loop runs leave a single byte, so repeated wake-ups cannot
    // fill the pipe and block the caller.
    if (!fSignaled_) {
      const uint8_t b[1] = {0};
      const ssize_t res = ::write(afd_[1], b, sizeof(b));
      (void)res;
      fSignaled_ = true;
    }
  }

  uint32_t GetRequestedEvents() override { return DE_READ; }

  void OnPreEvent(uint32_t ff) override {
    // A pipe holds at most one byte: Signal writes only when unsignalled.
    CritScope cs(&crit_);
    if (fSignaled_) {
      uint8_t b[4];
      const ssize_t res = ::read(afd_[0], b, sizeof(b));
      (void)res;
      // Reset together with the read and under the same lock, so a Signal that comes just
      // afterwards writes a new byte and is not lost.
      fSignaled_ = false;
    }
  }

  void OnEvent(uint32_t ff, int err) override {}

  int GetDescriptor() override { return afd_[0]; }
  bool IsDescriptorClosed() override { return false; }

 private:
  PhysicalSocketServer* ss_;
  int afd_[2];
  bool fSignaled_ = false;
  CriticalSection crit_;
};

// Ends the server's current Wait.
class Signaler : public EventDispatcher {
 public:
  Signaler(PhysicalSocketServer* ss, bool* pf) : EventDispatcher(ss), pf_(pf) {}

  // Runs on the waiting thread and clears the flag that the Wait loops test, so they stop after
  // the current round of events.
  void OnEvent(uint32_t ff, int err) override {
    if (pf_)
      *pf_ = false;
  }

 private:
  bool* const pf_;
};

// The process-wide end of the self-pipe: the signal function only sets a
// flag and writes one byte, which is all a signal handler may safely do.
class PosixSignalHandler {
 public:
  static constexpr int kNumPosixSignals = 128;

  static PosixSignalHandler* Instance() {
    // Never deleted, because a signal may still arrive while the process is shutting down.
    static PosixSignalHandler* const instance = new PosixSignalHandler();
    return instance;
  }

  bool IsSignalSet(int signum) const {
    return received_signal_[signum].load(std::memory_order_acquire);
  }
  void ClearSignal(int signum) {
    received_signal_[signum].store(false, std::memory_order_relaxed);
  }
  int GetDescriptor() const { return afd_[0]; }

  void OnPosixSignalReceived(int signum) {
    if (signum >= kNumPosixSignals || signum < 0)
      return;
    // The flag is set before the byte is written. In the other order the loop could wake, take the
    // byte, find no flag and go back to sleep with the signal unhandled.
    received_signal_[signum].store(true, std::memory_order_release);
    const uint8_t b[1] = {0};
    // Nothing to do about a full pipe: a byte is already waiting.
    const ssize_t res = ::write(afd_[1], b, sizeof(b));
    (void)res;
  }

 private:
  PosixSignalHandler() {
    if (::pipe2(afd_, O_CLOEXEC) < 0) {
      RTC_LOG(LS_ERROR) << "pipe failed";
      afd_[0] = afd_[1] = -1;
      return;
    }
    // Both ends are non-blocking: a full pipe must not hang the signal handler, and an empty one
    // must not hang the loop.
    if (::fcntl(afd_[0], F_SETFL, O_NONBLOCK) < 0)
      RTC_LOG_ERRNO(LS_WARNING) << "fcntl #1 failed";
    if (::fcntl(afd_[1], F_SETFL, O_NONBLOCK) < 0)
      RTC_LOG_ERRNO(LS_WARNING) << "fcntl #2 failed";
    for (auto& flag : received_signal_)
      flag.store(false);
  }

  int afd_[2];
  std::atomic<bool> received_signal_[kNumPosixSignals];
};

namespace {
void GlobalSignalHandler(int signum) {
  // The interrupted code may be about to read errno.
  const int saved_errno = errno;
  PosixSignalHandler::Instance()->OnPosixSignalReceived(signum);
  errno = saved_errno;
}
}  // namespace

class PosixSignalDispatcher : public Dispatcher {
 public:
  explicit PosixSignalDispatcher(PhysicalSocketServer* owner) : owner_(owner) {
    // Add asks for the descriptor, which creates the PosixSignalHandler and its pipe. They
    // therefore exist before SetPosixSignalHandler installs the function that uses them.
    owner_->Add(this);
  }
  ~PosixSignalDispatcher() override { owner_->Remove(this); }

  uint32_t GetRequestedEvents() override { return DE_READ; }

  void OnPreEvent(uint32_t ff) override {
    uint8_t b[16];
    // The pipe is drained before OnEvent looks at the flags. A signal that lands in between leaves
    // its byte behind, so at worst the loop wakes once more and finds no flag. Bytes beyond 16
    // stay and keep the pipe readable.
    ssize_t ret = ::read(GetDescriptor(), b, sizeof(b));
    if (ret < 0)
      RTC_LOG_ERRNO(LS_WARNING) << "Error in read()";
    else if (ret == 0)
      RTC_LOG(LS_WARNING) << "Should have read at least one byte";
  }

  void OnEvent(uint32_t ff, int err) override {
    for (int signum = 0; signum < PosixSignalHandler::kNumPosixSignals;
         ++signum) {
      if (!PosixSignalHandler::Instance()->IsSignalSet(signum))
        continue;
      // Cleared before the handler is called, so the same signal arriving during the call sets the
      // flag again and is handled on the next wake-up. Several arrivals before this point are
      // merged into one call.
      PosixSignalHandler::Instance()->ClearSignal(signum);
      auto i = handlers_.find(signum);
      if (i == handlers_.end())
        RTC_LOG(LS_INFO) << "Received signal with no handler: " << signum;
      else
        (*i->second)(signum);
    }
  }

  int GetDescriptor() override {
    return PosixSignalHandler::Instance()->GetDescriptor();
  }
  bool IsDescriptorClosed() override { return false; }

  void SetHandler(int signum, void (*handler)(int)) {
    handlers_[signum] = handler;
  }
  void ClearHandler(int signum) { handlers_.erase(signum); }
  bool HasHandlers() { return !handlers_.empty(); }

 private:
  std::map<int, void (*)(int)> handlers_;
  PhysicalSocketServer* owner_;
};

// ---------------------------------------------------------------------------
// PhysicalSocketServer

PhysicalSocketServer::PhysicalSocketServer() : fWait_(false) {
  // The queue has to be ready first, because the Signaler adds itself to it while being
  // constructed.
  kqueue_.Init(this, 128);
  signal_wakeup_ = new Signaler(this, &fWait_);
}

PhysicalSocketServer::~PhysicalSocketServer() {
  // Both dispatchers unregister from the queue in their destructors, so the queue is freed last.
  signal_dispatcher_.reset();
  delete signal_wakeup_;
  kqueue_.Free();
}

// May be called before Wait has begun: the byte stays in the pipe, and the next Wait finds it and
// returns promptly.
void PhysicalSocketServer::WakeUp() {
  signal_wakeup_->Signal();
}

Socket* PhysicalSocketServer::CreateSocket(int type) {
  return CreateSocket(AF_INET, type);
}

// Makes a plain PhysicalSocket, which is neither set non-blocking nor added to the server. Its
// calls block and no readiness signals come from Wait, unlike the sockets from CreateAsyncSocket.
Socket* PhysicalSocketServer::CreateSocket(int family, int type) {
  PhysicalSocket* socket = new PhysicalSocket(this);
  if (socket->Create(family, type))
    return socket;
  delete socket;
  return nullptr;
}

AsyncSocket* PhysicalSocketServer::CreateAsyncSocket(int type) {
  return CreateAsyncSocket(AF_INET, type);
}

AsyncSocket* PhysicalSocketServer::CreateAsyncSocket(int family, int type) {
  SocketDispatcher* dispatcher = new SocketDispatcher(this);
  if (dispatcher->Create(family, type))
    return dispatcher;
  delete dispatcher;
  return nullptr;
}

AsyncSocket* PhysicalSocketServer::WrapSocket(int s) {
  SocketDispatcher* dispatcher = new SocketDispatcher(s, this);
  if (dispatcher->Initialize())
    return dispatcher;
  delete dispatcher;
  return nullptr;
}

int PhysicalSocketServer::FiltersOf(uint32_t events) {
  return KqueueFilters(events);
}

void PhysicalSocketServer::Add(Dispatcher* pdispatcher) {
  CritScope cs(&crit_);
  if (!dispatchers_.insert(pdispatcher).second) {
    // A second Add must not register the descriptor twice.
    Update(pdispatcher);
    return;
  }
  const int fd = pdispatcher->GetDescriptor();
  // A dispatcher without a descriptor stays in the set but is not watched.
  if (fd != -1) {
    const int rc = kqueue_.Add(fd, FiltersOf(pdispatcher->GetRequestedEvents()),
                               pdispatcher);
    if (rc != 0) {
      RTC_LOG_ERRNO(LS_ERROR) << "Failed to kQueue Add fd:" << fd
                              << " error code:" << rc << " errno:" << errno;
    }
  }
}

void PhysicalSocketServer::Remove(Dispatcher* pdispatcher) {
  CritScope cs(&crit_);
  if (dispatchers_.erase(pdispatcher) == 0) {
    RTC_LOG(LS_WARNING) << "PhysicalSocketServer asked to remove a unknown "
                        << "dispatcher, potentially from a duplicate call to "
                           "Add.";
    return;
  }
  // The dispatcher must still hold its open descriptor here, so every owner calls Remove before
  // closing it.
  const int fd = pdispatcher->GetDescriptor();
  if (fd != -1)
    kqueue_.Remove(fd);
}

void PhysicalSocketServer::Update(Dispatcher* pdispatcher) {
  CritScope cs(&crit_);
  // An ordinary case and not an error: Close switches the events off after the socket has left the
  // server, and Create may set them before it has joined.
  if (dispatchers_.find(pdispatcher) == dispatchers_.end())
    return;
  const int fd = pdispatcher->GetDescriptor();
  if (fd == -1)
    return;
  if (kqueue_.Update(fd, FiltersOf(pdispatcher->GetRequestedEvents()),
                     pdispatcher) != 0) {
    RTC_LOG_ERRNO(LS_ERROR) << "Failed to update kQueue event!";
  }
}

bool PhysicalSocketServer::Wait(int cmsWait, bool process_io) {
  // Without I/O only the wake-up pipe is polled, so sockets get no signals during such a wait, but
  // WakeUp still ends it.
  if (process_io)
    return WaitKqueue(cmsWait);
  return WaitPoll(cmsWait, signal_wakeup_);
}

bool PhysicalSocketServer::WaitKqueue(int cmsWait) {
  int64_t msStop = -1;
  if (cmsWait != kForever)
    msStop = TimeAfter(cmsWait);
  uint32_t tvWait =
      cmsWait == kForever ? UINT_MAX : static_cast<uint32_t>(cmsWait);
  // Set on entry, and from then on only the Signaler clears it. A wake-up sent earlier is not
  // lost, since its byte is still in the pipe.
  fWait_ = true;
  while (fWait_) {
    const int n = kqueue_.Wait(tvWait);
    if (n < 0) {
      // An interrupted wait is not a failure: the remaining time is worked out below and the loop
      // goes on.
      if (errno != EINTR) {
        RTC_LOG_ERRNO(LS_ERROR) << " kqueue wait";
        return false;
      }
    } else if (n == 0) {
      return true;  // timed out
    } else {
      // Held for the whole batch, so another thread cannot remove a dispatcher while its event is
      // being delivered.
      CritScope cr(&crit_);
      kqueue_.ProcessEvents(n);
    }
    if (cmsWait != kForever) {
      // Handling events does not extend the wait. With cmsWait 50 and a batch that ends after 30
      // ms, the next round waits 20 ms; exactly 0 still makes one last check without blocking.
      const int64_t remaining = msStop - TimeMillis();
      if (remaining < 0)
        return true;
      tvWait = static_cast<uint32_t>(remaining);
    }
  }
  return true;
}

bool PhysicalSocketServer::WaitPoll(int cmsWait, Dispatcher* dispatcher) {
  int64_t msStop = -1;
  int cmsNext = cmsWait;
  fWait_ = true;
  if (cmsWait != kForever)
    msStop = TimeAfter(cmsWait);
  pollfd fds = {};
  fds.fd = dispatcher->GetDescriptor();
  while (fWait_) {
    // Read afresh in each round, since handling an event can change what the dispatcher wants.
    const uint32_t ff = dispatcher->GetRequestedEvents();
    fds.events = 0;
    fds.revents = 0;
    if (ff & (DE_READ | DE_ACCEPT))
      fds.events |= POLLIN;
    if (ff & (DE_WRITE | DE_CONNECT))
      fds.events |= POLLOUT;
    const int n = ::poll(&fds, 1, cmsNext);
    if (n < 0) {
      if (errno != EINTR) {
        RTC_LOG_ERRNO(LS_ERROR) << "poll";
        return false;
      }
    } else if (n == 0) {
      return true;
    } else {
      CritScope cr(&crit_);
      ProcessEvent(dispatcher, (fds.revents & (POLLIN | POLLPRI)) != 0,
                   (fds.revents & POLLOUT) != 0,
                   (fds.revents & (POLLERR | POLLHUP)) != 0);
    }
    if (cmsWait != kForever) {
      const int64_t remaining = msStop - TimeMillis();
      if (remaining < 0)
        return true;
      cmsNext = static_cast<int>(remaining > INT_MAX ? INT_MAX : remaining);
    }
  }
  return true;
}

// Chooses one meaning for each kind of readiness. On a refused connect the descriptor turns
// writable, the pending error is ECONNREFUSED, and the result is DE_CLOSE with that code instead
// of DE_CONNECT.
void PhysicalSocketServer::ProcessEvent(Dispatcher* dispatcher,
                                        bool readable,
                                        bool writable,
                                        bool check_error) {
  const uint32_t requested = dispatcher->GetRequestedEvents();
  // An earlier event of the same batch may have switched these off (a close
  // clears everything); a stale readiness must not reach the socket.
  readable = readable && (requested & (DE_READ | DE_ACCEPT));
  writable = writable && (requested & (DE_WRITE | DE_CONNECT));
  // A connect completes by becoming writable whether it succeeded or not;
  // only the pending error tells a refused connect from an accepted one.
  if (writable && (requested & DE_CONNECT))
    check_error = true;

  int errcode = 0;
  // Reading the pending error also clears it, so it is fetched only when an event will be handled,
  // and the value is passed on to OnEvent.
  if (check_error && (readable || writable))
    errcode = PendingSocketError(dispatcher->GetDescriptor());

  uint32_t ff = 0;
  if (readable) {
    // Tested first because a listening socket has no stream to peek at, so the end-of-stream check
    // would not apply to it.
    if (requested & DE_ACCEPT)
      ff |= DE_ACCEPT;
    else if (errcode || dispatcher->IsDescriptorClosed())
      ff |= DE_CLOSE;
    else
      ff |= DE_READ;
  }
  if (writable) {
    if (requested & DE_CONNECT)
      ff |= errcode ? DE_CLOSE : DE_CONNECT;
    else
      ff |= DE_WRITE;
  }
  if (ff != 0) {
    // The state is updated first, then the signals are sent. The dispatcher may be gone after
    // OnEvent, so it is not touched again.
    dispatcher->OnPreEvent(ff);
    dispatcher->OnEvent(ff, errcode);
  }
}

void PhysicalSocketServer::OnReadEvent(kQueueHandle* handle) {
  // EV_EOF only asks for the error check and does not close the socket by itself. If data is still
  // queued and no error is pending, the event is delivered as DE_READ, so the last bytes are not
  // lost.
  ProcessEvent(static_cast<Dispatcher*>(handle->user_data), true, false,
               (handle->event_flags & platform::EV_EOF) != 0);
}

void PhysicalSocketServer::OnWriteEvent(kQueueHandle* handle) {
  ProcessEvent(static_cast<Dispatcher*>(handle->user_data), false, true,
               (handle->event_flags & platform::EV_EOF) != 0);
}

void PhysicalSocketServer::OnErrorEvent(kQueueHandle* handle) {
  // The module stops watching the descriptor after this, so the owner must
  // learn that the socket is finished.
  Dispatcher* dispatcher = static_cast<Dispatcher*>(handle->user_data);
  // Tries the socket's own error, then the value that came with the event, then EIO. The close
  // handler therefore gets a non-zero reason even for a descriptor that is not a socket.
  int err = PendingSocketError(handle->descriptor);
  if (err == 0)
    err = handle->event_data != 0 ? handle->event_data : EIO;
  dispatcher->OnPreEvent(DE_CLOSE);
  dispatcher->OnEvent(DE_CLOSE, err);
}

bool PhysicalSocketServer::InstallSignal(int signum, void (*handler)(int)) {
  struct sigaction act;
  if (sigemptyset(&act.sa_mask) != 0) {
    RTC_LOG_ERRNO(LS_ERROR) << "Couldn't set mask";
    return false;
  }
  act.sa_handler = handler;
  // Slow system calls interrupted by the signal are restarted where the system allows it. Waits
  // such as poll still return EINTR, which the Wait loops handle.
  act.sa_flags = SA_RESTART;
  if (sigaction(signum, &act, nullptr) != 0) {
    RTC_LOG_ERRNO(LS_ERROR) << "Couldn't set sigaction";
    return false;
  }
  return true;
}

bool PhysicalSocketServer::SetPosixSignalHandler(int signum,
                                                 void (*handler)(int)) {
  if (handler == SIG_DFL || handler == SIG_IGN) {
    // The system stops calling GlobalSignalHandler before the entry is erased, so a new signal
    // does not arrive to find its handler missing.
    if (!InstallSignal(signum, handler))
      return false;
    if (signal_dispatcher_) {
      signal_dispatcher_->ClearHandler(signum);
      if (!signal_dispatcher_->HasHandlers())
        signal_dispatcher_.reset();
    }
  } else {
    if (!signal_dispatcher_)
      signal_dispatcher_.reset(new PosixSignalDispatcher(this));
    // Registered before the signal is installed, so the first one to arrive already has a handler
    // to run.
    signal_dispatcher_->SetHandler(signum, handler);
    if (!InstallSignal(signum, &GlobalSignalHandler))
      return false;
  }
  return true;
}

// Null while no handler is set. The server keeps ownership, and the pointer becomes invalid when
// the last handler is cleared.
Dispatcher* PhysicalSocketServer::signal_dispatcher() {
  return signal_dispatcher_.get();
}

}  // namespace rtc
