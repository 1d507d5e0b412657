#include "resin/network_connector.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "resin/resin_log.h"

namespace resin {

namespace {

std::atomic<uint32_t> g_default_connect_seconds{60};
std::atomic<uint32_t> g_default_stall_seconds{60};

std::mutex g_ca_mutex;
std::string* g_ca_file_for_testing = nullptr;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string* body;
  std::vector<std::pair<std::string, std::string>>* headers;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->body->append(data, size * count);
  return size * count;
}

std::string Trim(std::string text) {
  const char* kSpace = " \t\r\n";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos)
    return std::string();
  const size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string line(data, size * count);
  // Each response (a redirect, an interim 100) starts with its status line;
  // only the last response's headers count.
  if (line.compare(0, 5, "HTTP/") == 0) {
    transfer->headers->clear();
  } else {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0) {
      std::string name = Trim(line.substr(0, colon));
      std::string value = Trim(line.substr(colon + 1));
      // The body is held whole: one allocation instead of a chain of
      // doubling copies. Capped, as the header is the server's word.
      if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        const unsigned long long length = strtoull(value.c_str(), nullptr, 10);
        if (length > 0 && length <= (1ull << 30))
          transfer->body->reserve(static_cast<size_t>(length));
      }
      transfer->headers->emplace_back(std::move(name), std::move(value));
    }
  }
  return size * count;
}

}  // namespace

NetworkConnectorApple::NetworkConnectorApple(const std::string& url)
    : url_(url) {
  RESIN_LOG(kResinInfo, "NetworkConnectorApple::NetworkConnectorApple");
}

NetworkConnectorApple::~NetworkConnectorApple() = default;

void NetworkConnectorApple::SetDefaultTimeoutsForTesting(
    uint32_t connect_seconds,
    uint32_t stall_seconds) {
  g_default_connect_seconds = connect_seconds;
  g_default_stall_seconds = stall_seconds;
}

void NetworkConnectorApple::SetCaFileForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  delete g_ca_file_for_testing;
  g_ca_file_for_testing = path.empty() ? nullptr : new std::string(path);
}

void NetworkConnectorApple::SetConnectTimeout(uint32_t seconds) {
  connect_timeout_ = seconds;
}

void NetworkConnectorApple::SetReadTimeout(uint32_t seconds) {
  read_timeout_ = seconds;
}

void NetworkConnectorApple::AddHeader(const std::string& key,
                                      const std::string& value) {
  for (auto& header : request_headers_) {
    if (header.first == key) {
      header.second = value;
      return;
    }
  }
  request_headers_.emplace_back(key, value);
}

std::string NetworkConnectorApple::GetResponseHeader(const std::string& key) {
  for (const auto& header : response_headers_) {
    if (strcasecmp(header.first.c_str(), key.c_str()) == 0)
      return header.second;
  }
  return std::string();
}

void NetworkConnectorApple::Connect(bool get) {
  if (url_.empty()) {
    response_code_ = 400;
    last_error_ = "request url is empty";
    return;
  }
  InitCurlOnce();
  CURLU* parsed = curl_url();
  const bool valid = parsed && curl_url_set(parsed, CURLUPART_URL, url_.c_str(),
                                            0) == CURLUE_OK;
  curl_url_cleanup(parsed);
  if (!valid) {
    response_code_ = 400;
    last_error_ = "request url is invalid: " + url_;
    return;
  }
  response_headers_.clear();
  response_code_ = 0;
  last_error_.clear();
  transport_error_.clear();
  body_.clear();
  has_data_ = false;
  read_position_ = 0;
  read_past_end_ = false;

  CURL* easy = curl_easy_init();
  if (!easy) {
    response_code_ = 400;
    last_error_ = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return;
  }
  char error[CURL_ERROR_SIZE] = {};
  Transfer transfer{&body_, &response_headers_};
  curl_slist* headers = nullptr;
  for (const auto& header : request_headers_) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line = header.second.empty()
                                 ? header.first + ";"
                                 : header.first + ": " + header.second;
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  if (get) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Without limits a stalled server would hold the download's thread for
  // ever.
  const uint32_t connect_seconds =
      connect_timeout_ ? connect_timeout_ : g_default_connect_seconds.load();
  const uint32_t stall_seconds =
      read_timeout_ ? read_timeout_ : g_default_stall_seconds.load();
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(connect_seconds));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(stall_seconds));
  std::string ca_file;
  {
    std::lock_guard<std::mutex> lock(g_ca_mutex);
    if (g_ca_file_for_testing)
      ca_file = *g_ca_file_for_testing;
  }
  if (!ca_file.empty())
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);

  const CURLcode result = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

  const std::string error_text =
      error[0] ? std::string(error) : curl_easy_strerror(result);
  if (status > 0) {
    response_code_ = static_cast<int32_t>(status);
    if (status != 200 && status != 206)
      last_error_ = ReasonPhrase(status);
    if (result != CURLE_OK)
      transport_error_ = error_text;
  } else if (result != CURLE_OK) {
    response_code_ = 400;
    last_error_ = error_text;
    response_headers_.clear();
  } else {
    response_code_ = 200;
  }
  has_data_ = !body_.empty();
}

int32_t NetworkConnectorApple::GetResponseCode() {
  return response_code_;
}

int32_t NetworkConnectorApple::Read(void* buffer, uint32_t length) {
  if (!has_data_) {
    read_past_end_ = true;
    return -1;
  }
  if (read_position_ >= body_.size()) {
    read_past_end_ = true;
    return 0;
  }
  const size_t count = std::min<size_t>(
      {length, body_.size() - read_position_, static_cast<size_t>(INT32_MAX)});
  memcpy(buffer, body_.data() + read_position_, count);
  read_position_ += count;
  return static_cast<int32_t>(count);
}

std::string NetworkConnectorApple::GetLastError() {
  if (!last_error_.empty())
    return last_error_;
  return read_past_end_ ? transport_error_ : std::string();
}

void NetworkConnectorApple::Disconnect() {}

const char* NetworkConnectorApple::ReasonPhrase(long status) {
  static const struct {
    long status;
    const char* text;
  } kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  };
  for (const auto& phrase : kPhrases) {
    if (phrase.status == status)
      return phrase.text;
  }
  // Unknown codes get their class's text, so that a failure never reads as
  // an empty error.
  if (status >= 500)
    return "Server Error";
  if (status >= 400)
    return "Client Error";
  if (status >= 300)
    return "Redirection";
  return "";
}

}  // namespace resin
