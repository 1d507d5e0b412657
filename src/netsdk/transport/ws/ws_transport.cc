/*
 * Carries media packets over one WebSocket connection that a thread of its own drives. Connect
 * sets up the client and starts WsLoop, which in turn waits for the socket, moves queued packets
 * into the client and lets libcurl work. Send only appends to the queue under send_mutex_, which
 * also guards the table of ping times. Incoming messages reach receiver_ through the client's
 * callbacks, which run inside libcurl's calls on the driving thread. DisConnect stops and joins
 * that thread before it touches the handles, says goodbye and frees them.
 */
#include "netsdk/transport/ws/ws_transport.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/rtc_base/platform_thread_types.h"
#include "netsdk/common/framework_utils.h"
#include "netsdk/common/logger.h"
#include "netsdk/transport/ws/curl_websocket.h"

namespace zephnet {

// The buffer needs its own copy because OnBinary passes in memory of the client. For n of 0 one
// byte is still allocated, so the payload pointer is not null, and memcpy is skipped.
rtc::scoped_refptr<avbase::Buffer> CopyToBuffer(const void* bytes, size_t n) {
  uint8_t* copy = new uint8_t[n ? n : 1];
  if (n)
    memcpy(copy, bytes, n);
  return rtc::scoped_refptr<avbase::Buffer>(
      new avbase::ReferCountedObject<avbase::Buffer>(
          copy, static_cast<int32_t>(n), true, true));
}

std::string ToWsUrl(const std::string& url) {
  static const char kScheme[] = "nubo://";
  const size_t at = url.find(kScheme);
  if (at == std::string::npos)
    return url;
  return "ws://" + url.substr(at + sizeof(kScheme) - 1);
}

namespace {
// How long DisConnect keeps driving the connection so that the queued
// user-disconnect packets and the close frame reach the server.
constexpr int64_t kCloseFlushMs = 200;

// libcurl reports seconds as a double; 0.0257 becomes 25, the fraction cut off. A failed query
// gives -1.
int64_t InfoMs(CURL* easy, CURLINFO info) {
  double seconds = 0;
  if (curl_easy_getinfo(easy, info, &seconds) != CURLE_OK)
    return -1;
  return static_cast<int64_t>(seconds * 1000);
}
}  // namespace

WsTransport::WsTransport(MediaReceiver* receiver)
    : Transport(receiver, kTransportWs) {}

WsTransport::~WsTransport() {
  // The thread has to be joined before loop_ is destroyed, since destroying a joinable std::thread
  // ends the process.
  DisConnect("");
}

size_t WsTransport::pending_pings() {
  std::lock_guard<std::mutex> lock(send_mutex_);
  return ping_times_.size();
}

int WsTransport::Connect(const std::string& ip,
                         uint32_t port,
                         const TransConfig& config,
                         const std::string& trace_id,
                         const std::string& url) {
  if (loop_.joinable() || (client_ && client_->multi)) {
    // Already connected once: the running loop reads these fields.
    ZLOGI_T(trace_id.c_str(), "create websocket failed invoke id %s",
            trace_id.c_str());
    return -1;
  }
  config_ = config;
  host_ = ip;
  port_ = port;
  // The stall limit counts from here until the loop first sees the transfer running.
  last_running_ = ZephnetNowMillis();
  ping_interval_ = config.wsPingPangInterval;
  stall_limit_ = config.wsReconnectInterval;
  pong_timeout_ = config.wsPingTimeout;
  const std::string ws_url = ToWsUrl(url);
  ZLOGI_T(trace_id.c_str(), "websocket connect url=%s, ip=%s, invoke id %s",
          ws_url.c_str(), ip.c_str(), trace_id.c_str());
  if (!client_) {
    client_ = std::make_unique<CwsClient>();
    client_->data = this;
    client_->on_connect = &WsTransport::OnConnect;
    client_->on_text = &WsTransport::OnText;
    client_->on_binary = &WsTransport::OnBinary;
    client_->on_ping = &WsTransport::OnPing;
    client_->on_pong = &WsTransport::OnPong;
    client_->on_close = &WsTransport::OnClose;
  }
  if (!client_->multi && !loop_.joinable() &&
      cws_new(ws_url.c_str(), ip.empty() ? nullptr : ip.c_str(), port, nullptr,
              client_.get())) {
    // Set before the thread starts; otherwise WsLoop could read false and return at once.
    running_ = true;
    try {
      loop_ = std::thread(&WsTransport::WsLoop, this);
    } catch (const std::system_error&) {
      // The client keeps its handles here, so another Connect is refused until DisConnect has
      // released them.
      running_ = false;
      ZLOGE_T(trace_id.c_str(), "thread constructor failed");
      receiver_->OnTransportEvent(kTransEventConnectFail, host_, port_, 0,
                                  EAGAIN);
      return -1;
    }
    ZLOGI_T(trace_id.c_str(), "create websocket success invoke id %s",
            trace_id.c_str());
    return 0;
  }
  if (!loop_.joinable() && client_->easy) {
    // cws_new got part of the way: release what it made.
    cws_free(client_.get(), false);
    client_.reset();
  }
  ZLOGI_T(trace_id.c_str(), "create websocket failed invoke id %s",
          trace_id.c_str());
  return -1;
}

// The 0 means queued, not sent. The loop empties the queue only while connected_ is set, and the
// result of each item it takes comes through OnDataSent, with 0 bytes for a failure.
int64_t WsTransport::Send(const SendItem& item) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  send_queue_.push_back(item);
  return 0;
}

// Returns false when the loop has to end. send_mutex_ stays locked through the receiver's calls,
// so a receiver must not call Send or pending_pings from OnDataSent: the mutex is not recursive.
bool WsTransport::SendAndPing(int64_t now) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  // running_ is checked for each item, so DisConnect need not wait for a long queue. Items left
  // over stay for it to search for the user's disconnect.
  while (running_ && !send_queue_.empty()) {
    const SendItem& item = send_queue_.front();
    const avbase::Buffer* b = item.buffer.get();
    const size_t n = b ? static_cast<size_t>(b->size()) : 0;
    if (b && b->payload() &&
        cws_send_message(client_->easy, false, b->payload(), n)) {
      receiver_->OnDataSent(n);
    } else {
      ZLOGE("send fail, size=%u", static_cast<unsigned>(n));
      receiver_->OnDataSent(0);
    }
    send_queue_.pop_front();
  }
  // With a last ping at 5000 and an interval of 1000, the next one goes out at 6001 or later. Its
  // payload is the sequence number, by which OnPong finds the time stored here.
  if (now > last_ping_sent_.load() + ping_interval_) {
    const std::string payload = std::to_string(ping_seq_);
    cws_ping(client_->easy, payload.c_str(), static_cast<long>(payload.size()));
    ping_times_[ping_seq_] = now;
    ++ping_seq_;
    ZLOGI("[websocket][thread] send a ping lastsendpingtime: %lldnow: %lld",
          static_cast<long long>(last_ping_sent_.load()),
          static_cast<long long>(now));
    last_ping_sent_ = now;
  }
  // OnConnect sets the first value, so the timeout also catches a server that has yet to answer a
  // ping. With 5000 and a timeout of 3000, 8000 still passes and 8001 fails.
  const int64_t pong = last_pong_recv_.load();
  if (pong > 0 && now > pong + pong_timeout_) {
    ZLOGI(
        "[websocket][thread] PING TIME OUT last recv pong: %lld now: %lldlast "
        "send ping: %lld",
        static_cast<long long>(pong), static_cast<long long>(now),
        static_cast<long long>(last_ping_sent_.load()));
    receiver_->OnTransportEvent(kTransEventError, host_, port_, 0, 5);
    return false;
  }
  return true;
}

// Leaving by an error only reports it: the thread stays joinable and the handles stay allocated
// until DisConnect runs.
void WsTransport::WsLoop() {
  rtc::SetCurrentThreadName("netsdk_trans_ws");
  if (!client_ || !client_->multi) {
    ZLOGE("[websocket][thread] context is null");
    receiver_->OnTransportEvent(kTransEventError, host_, port_, 0, 1);
    return;
  }
  int running_count = 0;
  uint64_t pass = 0;
  while (running_) {
    ++pass;
    // curl_multi_wait polls, so descriptors above FD_SETSIZE are fine.
    int numfds = 0;
    // Returns early on socket activity. Send does not wake it, so a new packet can wait out the 10
    // ms.
    const CURLMcode wait_rc =
        curl_multi_wait(client_->multi, nullptr, 0, 10, &numfds);
    if (wait_rc != CURLM_OK) {
      ZLOGE("[websocket][thread][Error]: curl_multi_wait error mc = %d",
            wait_rc);
      receiver_->OnTransportEvent(kTransEventError, host_, port_, 0, 2);
      break;
    }
    const int64_t now = ZephnetNowMillis();
    // Runs before curl_multi_perform so that frames queued now can leave in the same pass.
    if (connected_ && !SendAndPing(now))
      break;
    int still_running = 0;
    const CURLMcode rc = curl_multi_perform(client_->multi, &still_running);
    if (rc != CURLM_OK || still_running == 0) {
      if (pass % 10 == 0)
        ZLOGW(
            "[websocket][thread][Error]: curl_multi_perform is ot running "
            "nodere: %d running: %d",
            rc, running_count);
      // A transfer that has stopped does not end the loop at once; the failure is reported when
      // more than stall_limit_ ms have passed since it last ran.
      if (ZephnetNowMillis() - last_running_.load() > stall_limit_) {
        ZLOGE(
            "[websocket][thread][Error]: curl_multi_perform is ot running "
            "nodere: %d running: %d",
            rc, running_count);
        receiver_->OnTransportEvent(kTransEventConnectFail, host_, port_, 0, 4);
        break;
      }
      // Nothing for libcurl to wait on: do not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      last_running_ = ZephnetNowMillis();
    }
    // Serves only the log lines of the next pass: 0 after a finished transfer was reported,
    // otherwise 1.
    running_count = CleanReadinfo() ? 1 : 0;
  }
}

bool WsTransport::CleanReadinfo() {
  if (!client_ || !client_->multi)
    return true;
  bool ok = true;
  int left = 0;
  // Reads until the queue is empty; one finished transfer among the messages is enough for false.
  while (CURLMsg* msg = curl_multi_info_read(client_->multi, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      ZLOGI(
          "[websocket][thread][curl_multi_info_read] [Error]: HTTP completed "
          "with status %d, error= %s",
          msg->data.result, curl_easy_strerror(msg->data.result));
      ok = false;
    } else {
      ZLOGI("[websocket][thread][curl_multi_info_read] not error");
    }
  }
  return ok;
}

void WsTransport::DisConnect(const std::string& trace_id) {
  ZLOGI_T(trace_id.c_str(), "disconnect websocket invoke id %s",
          trace_id.c_str());
  // The order matters: clear the flag, join, then use the handles, because libcurl's handles must
  // not be used by two threads at once. The loop thread must not get here itself, for instance
  // from a receiver event, since a thread cannot join itself. A second call finds neither thread
  // nor client.
  running_ = false;
  if (loop_.joinable())
    loop_.join();
  if (client_) {
    if (client_->easy && client_->multi && connected_) {
      // The user's disconnect still goes out, then the close frame; the rest
      // of the queue is dropped.
      {
        std::lock_guard<std::mutex> lock(send_mutex_);
        for (const SendItem& item : send_queue_) {
          const avbase::Buffer* b = item.buffer.get();
          if (item.user_disconnect && b && b->payload())
            cws_send_message(client_->easy, false, b->payload(),
                             static_cast<size_t>(b->size()));
        }
      }
      cws_close(client_->easy, 1000, "Bye", 3);
      const int64_t end = ZephnetNowMillis() + kCloseFlushMs;
      int still_running = 1;
      // Stops when the client's queue is empty, the transfer has ended or 200 ms have passed, so a
      // dead connection cannot hold up the caller for long.
      while (client_->send_len > 0 && still_running > 0 &&
             ZephnetNowMillis() < end) {
        curl_multi_perform(client_->multi, &still_running);
        curl_multi_wait(client_->multi, nullptr, 0, 10, nullptr);
      }
      // An empty queue only tells that libcurl has taken the bytes; one more pass lets it write
      // what it still holds.
      curl_multi_perform(client_->multi, &still_running);
    } else if (client_->easy) {
      cws_close(client_->easy, 1000, "Bye", 3);
    }
    // No global clean-up: other connections of the process may still use
    // libcurl.
    cws_free(client_.get(), false);
    client_.reset();
  }
  connected_ = false;
  std::lock_guard<std::mutex> lock(send_mutex_);
  // Dropped so that a later Connect does not send packets of the old connection.
  send_queue_.clear();
}

void WsTransport::OnConnect(void* data, void* easy, const char* protocols) {
  auto* self = static_cast<WsTransport*>(data);
  // From now on the loop sends packets and pings; the pong clock starts here too, before a first
  // pong can arrive.
  self->connected_ = true;
  self->last_pong_recv_ = ZephnetNowMillis();
  char* ip = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || !ip)
    ip = const_cast<char*>("null");
  self->receiver_->OnTransportEvent(kTransEventConnected, self->host_,
                                    self->port_, 0, 0);
  ZLOGI(
      "[websocket] OnConnect receive response: resolved ip: %s , "
      "time_stats:{dns: %dms,"
      "tcp_connect: %dms, ssl_connect: %dms, total: %dms",
      ip, static_cast<int>(InfoMs(easy, CURLINFO_NAMELOOKUP_TIME)),
      static_cast<int>(InfoMs(easy, CURLINFO_CONNECT_TIME)),
      static_cast<int>(InfoMs(easy, CURLINFO_APPCONNECT_TIME)),
      static_cast<int>(InfoMs(easy, CURLINFO_TOTAL_TIME)));
  ZLOGI("WsTransport OnConnect");
}

void WsTransport::OnText(void* data, void* easy, const char* text, size_t len) {
  if (text && len)
    ZLOGI("WsTransport OnText len %d", static_cast<int>(len));
}

void WsTransport::OnBinary(void* data,
                           void* easy,
                           const void* mem,
                           size_t len) {
  auto* self = static_cast<WsTransport*>(data);
  // Empty messages are not passed on.
  if (!mem || !len)
    return;
  self->receiver_->OnReceiveRtpRtcp(CopyToBuffer(mem, len));
}

void WsTransport::OnPing(void* data,
                         void* easy,
                         const char* reason,
                         size_t len) {
  ZLOGI("[websocket] OnPing send pong reason: %.*s", static_cast<int>(len),
        reason ? reason : "");
  // A pong has to repeat the ping's payload. The explicit length keeps zero bytes inside it
  // intact.
  cws_pong(easy, reason, static_cast<long>(len));
}

void WsTransport::OnPong(void* data,
                         void* easy,
                         const char* reason,
                         size_t len) {
  auto* self = static_cast<WsTransport*>(data);
  const int64_t now = ZephnetNowMillis();
  // Whatever its payload, a pong proves that the connection lives, so the time is taken before the
  // text is examined.
  self->last_pong_recv_ = now;
  // Only a plain decimal that fits a sequence number names a ping.
  const std::string text(reason ? reason : "", reason ? len : 0);
  // Ten digits cannot overflow strtoll but can exceed an int32_t: 9999999999 passes here and is
  // stopped by the INT32_MAX check below.
  bool numeric = !text.empty() && text.size() <= 10;
  for (char ch : text)
    numeric = numeric && ch >= '0' && ch <= '9';
  int64_t send_time = 0;
  int32_t seq = -1;
  if (numeric) {
    const long long value = strtoll(text.c_str(), nullptr, 10);
    if (value <= INT32_MAX) {
      seq = static_cast<int32_t>(value);
      // Can be locked here because SendAndPing has released it before the loop calls
      // curl_multi_perform, from which this callback runs.
      std::lock_guard<std::mutex> lock(self->send_mutex_);
      auto it = self->ping_times_.find(seq);
      if (it != self->ping_times_.end()) {
        send_time = it->second;
        self->ping_times_.erase(it);
      }
    }
  }
  // A send time of 0 in the log marks a pong that matched no waiting ping.
  ZLOGI(
      "[websocket] OnPong reason: seq: %d ping rtt: %lld ms sendtime: %lld "
      "now: %lld",
      seq, static_cast<long long>(now - send_time),
      static_cast<long long>(send_time), static_cast<long long>(now));
}

void WsTransport::OnClose(void* data,
                          void* easy,
                          int status,
                          const char* reason,
                          size_t len) {
  // Only logs. The loop notices the end by itself, when curl_multi_perform reports no running
  // transfer.
  ZLOGI("WsTransport post OnClose task");
}

}  // namespace zephnet
