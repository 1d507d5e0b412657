// One HTTP request per object: made for a URL, given request headers,
// performed in one blocking call, then asked about the response; the body
// is held whole and handed out in blocks.
#ifndef RESIN_NETWORK_CONNECTOR_H_
#define RESIN_NETWORK_CONNECTOR_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace resin {

class AbstractNetworkConnector {
 public:
  virtual ~AbstractNetworkConnector() = default;

  virtual void SetConnectTimeout(uint32_t seconds) = 0;
  // The longest the transfer may go without progress (less than one byte a
  // second).
  virtual void SetReadTimeout(uint32_t seconds) = 0;
  virtual void AddHeader(const std::string& key, const std::string& value) = 0;
  // The value of a header of the last response, matched without regard to
  // case; empty when it was not received.
  virtual std::string GetResponseHeader(const std::string& key) = 0;
  // GET when `get`, else POST. Returns when the response is complete or the
  // request has failed.
  virtual void Connect(bool get) = 0;
  virtual int32_t GetResponseCode() = 0;
  // Copies the next bytes of the body; 0 once it was all handed out, -1
  // when the request returned no data.
  virtual int32_t Read(void* buffer, uint32_t length) = 0;
  virtual std::string GetLastError() = 0;
  virtual void Disconnect() = 0;
};

// The connector over libcurl.
class NetworkConnectorApple : public AbstractNetworkConnector {
 public:
  explicit NetworkConnectorApple(const std::string& url);
  ~NetworkConnectorApple() override;

  // A time-out of 0 (what the download task leaves) means these defaults:
  // 60 s to connect, and 60 s below one byte a second end the transfer.
  static void SetDefaultTimeoutsForTesting(uint32_t connect_seconds,
                                           uint32_t stall_seconds);
  // Tests only: HTTPS servers are trusted by this certificate file instead
  // of the system's store; empty restores the store.
  static void SetCaFileForTesting(const std::string& path);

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
  void Disconnect() override;

  // The reason phrase of an HTTP status ("Not Found"); "" when unknown.
  static const char* ReasonPhrase(long status);

 private:
  std::string url_;
  uint32_t connect_timeout_ = 0;
  uint32_t read_timeout_ = 0;
  std::vector<std::pair<std::string, std::string>> request_headers_;
  std::vector<std::pair<std::string, std::string>> response_headers_;
  int32_t response_code_ = 0;
  std::string last_error_;
  std::string transport_error_;
  std::string body_;
  bool has_data_ = false;
  size_t read_position_ = 0;
  bool read_past_end_ = false;
};

}  // namespace resin

#endif  // RESIN_NETWORK_CONNECTOR_H_
