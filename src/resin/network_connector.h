// One HTTP request per object: made for a URL, given request headers,
// connected (returns once the response's headers are in), then read: the
// body streams through a bounded buffer, so a large download never sits in
// memory and its first bytes are on disk while the rest is on the way.
#ifndef RESIN_NETWORK_CONNECTOR_H_
#define RESIN_NETWORK_CONNECTOR_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace resin {

class AbstractNetworkConnector {
 public:
  // What the failure GetLastError reports means for asking again.
  enum class FailureKind {
    // The network or the server may do better next time (a cut, a
    // time-out, a 5xx): retried, resuming what arrived.
    kTransient,
    // The same request can only fail the same way (a certificate that does
    // not verify, a refused or looping redirect, headers too large, a
    // 4xx, a URL that cannot be requested).
    kPermanent,
    // The body or its announcement passed the download limit.
    kOverLimit,
  };

  virtual ~AbstractNetworkConnector() = default;

  virtual void SetConnectTimeout(uint32_t seconds) = 0;
  // The longest the transfer may go without progress (less than one byte a
  // second).
  virtual void SetReadTimeout(uint32_t seconds) = 0;
  virtual void AddHeader(const std::string& key, const std::string& value) = 0;
  // The value of a header of the last response, matched without regard to
  // case; empty when it was not received.
  virtual std::string GetResponseHeader(const std::string& key) = 0;
  // GET when `get`, else POST. Returns when the headers of the final
  // response have arrived or the request has failed.
  virtual void Connect(bool get) = 0;
  virtual int32_t GetResponseCode() = 0;
  // Copies the next bytes of the body, waiting for them; 0 once it was all
  // handed out (or the transfer was cancelled), -1 when the request
  // returned no data.
  virtual int32_t Read(void* buffer, uint32_t length) = 0;
  virtual std::string GetLastError() = 0;
  // The kind of the failure GetLastError reports now.
  virtual FailureKind GetFailureKind() { return FailureKind::kTransient; }
  virtual void Disconnect() = 0;
  // From any thread: ends the transfer soon (a blocked Connect or Read
  // returns); what was read stays read, and no error is reported for it.
  virtual void Cancel() {}
};

// The connector over libcurl.
class NetworkConnectorApple : public AbstractNetworkConnector {
 public:
  explicit NetworkConnectorApple(const std::string& url);
  ~NetworkConnectorApple() override;

  // The most body bytes one connector holds: the transfer pauses while its
  // reader is this far behind.
  static constexpr size_t kMaxBufferedBytes = 1 << 20;
  // The most header bytes one response may carry: they are kept in memory
  // until the next request.
  static constexpr size_t kMaxHeaderBytes = 64 << 10;

  // A time-out of 0 (what the download task leaves) means the settings'
  // (ResinTransferLimits): the connect time-out, and the low-speed limit
  // over its period.
  // Tests only: the most body bytes any connector has held at once since
  // the last reset; what a reserve() from a header would show.
  static size_t PeakBufferedBytesForTesting();
  static void ResetPeakBufferedBytesForTesting();

  void SetConnectTimeout(uint32_t seconds) override;
  void SetReadTimeout(uint32_t seconds) override;
  void AddHeader(const std::string& key, const std::string& value) override;
  std::string GetResponseHeader(const std::string& key) override;
  void Connect(bool get) override;
  int32_t GetResponseCode() override;
  int32_t Read(void* buffer, uint32_t length) override;
  // A transfer cut after the headers keeps what arrived readable; its error
  // text is reported once the reader has asked past the last byte, so that
  // what arrived can be kept and resumed.
  std::string GetLastError() override;
  FailureKind GetFailureKind() override;
  void Disconnect() override;
  void Cancel() override;

  // The reason phrase of an HTTP status ("Not Found"); "" when unknown.
  static const char* ReasonPhrase(long status);

  // The transfer in flight, driven by Connect and Read on the reader's
  // thread (libcurl's callbacks reach it; defined in the .cc).
  struct Transfer;

 private:
  std::string url_;
  uint32_t connect_timeout_ = 0;
  uint32_t read_timeout_ = 0;
  std::vector<std::pair<std::string, std::string>> request_headers_;
  std::vector<std::pair<std::string, std::string>> response_headers_;
  int32_t response_code_ = 0;
  std::string last_error_;
  FailureKind last_error_kind_ = FailureKind::kTransient;
  std::string transport_error_;
  FailureKind transport_error_kind_ = FailureKind::kTransient;
  bool read_past_end_ = false;
  std::atomic<bool> cancelled_{false};
  // The running transfer's multi handle, for Cancel to wake its wait; set
  // and cleared by the transfer itself.
  std::mutex wake_mutex_;
  void* wake_multi_ = nullptr;

  void Pump(Transfer* t);
  void Finish(Transfer* t);
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace resin

#endif  // RESIN_NETWORK_CONNECTOR_H_
