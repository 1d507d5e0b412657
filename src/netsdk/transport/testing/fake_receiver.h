// Test support, header only: a MediaReceiver that records what a transport
// reports, from whatever thread it reports on.
#ifndef NETSDK_TRANSPORT_TESTING_FAKE_RECEIVER_H_
#define NETSDK_TRANSPORT_TESTING_FAKE_RECEIVER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "netsdk/transport/transport.h"

namespace zephnet_test {

// Each callback appends one record under mutex_ and then notifies cv_, so a test thread blocked in
// WaitFor rechecks its predicate after every report. Records are never removed, so sizes only grow
// and a predicate such as "at least n packets" stays true once met.
class FakeReceiver : public zephnet::MediaReceiver {
 public:
  struct Event {
    int32_t type;
    std::string ip;
    uint32_t port;
    uint32_t local_port;
    int32_t error;
    int64_t at_ms;
  };

  void OnReceiveRtpRtcp(
      const rtc::scoped_refptr<avbase::Buffer>& buf) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The explicit length keeps zero bytes inside the payload, which a C-string copy would cut
    // off.
    packets_.emplace_back(reinterpret_cast<const char*>(buf->payload()),
                          static_cast<size_t>(buf->size()));
    cv_.notify_all();
  }
  void OnDataSent(uint64_t bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(bytes);
    cv_.notify_all();
  }
  void OnTransportEvent(int32_t type,
                        const std::string& ip,
                        uint32_t port,
                        uint32_t local_port,
                        int32_t error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({type, ip, port, local_port, error, NowMs()});
    cv_.notify_all();
  }
  void OnTransportStatus(const zephnet::TransportStatus& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(status);
    cv_.notify_all();
  }

  // Waits up to `ms` for `pred` (called under the lock).
  bool WaitFor(int ms, const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before any waiting, so ms = 0 is a plain check, and its last value
    // is returned on timeout. It must read the fields directly: packets() or events() would lock
    // mutex_ a second time on the same thread.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }

  // Returns a copy, as the accessors below do, so the test can index it while another thread keeps
  // appending.
  std::vector<std::string> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<uint64_t> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<zephnet::TransportStatus> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }

  // Monotonic time: good for differences, not for dates.
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Unlocked views for WaitFor predicates.
  std::vector<std::string> packets_;
  // One entry per OnDataSent call, zeros included, so the size counts reports, not bytes.
  std::vector<uint64_t> sent_;
  std::vector<Event> events_;
  std::vector<zephnet::TransportStatus> statuses_;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace zephnet_test

#endif  // NETSDK_TRANSPORT_TESTING_FAKE_RECEIVER_H_
