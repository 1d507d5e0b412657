/*
 * Runs one HTTP request at a time over libcurl's multi interface, behind blocking calls. Connect
 * sets up a Transfer and pumps it until the final response's headers are in; Read then pumps on as
 * the caller wants bytes, and OnBody pauses libcurl when the buffer is full. OnHeader and OnBody
 * also enforce the limits on headers and body and record a refusal. Failures up to the headers,
 * and statuses other than 200 and 206, go to last_error_; failures of the body go to
 * transport_error_, which shows only after Read has run out of bytes. Cancel may come from another
 * thread.
 */
#include "resin/network_connector.h"

#include <curl/curl.h>
#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/foundation/curl_setup.h"
#include "resin/resin_log.h"
#include "resin/resin_settings.h"

namespace resin {

namespace {

constexpr char kRedirectRefused[] =
    "resin refuses a redirect from https to http";
constexpr char kTooLong[] = "resin body longer than announced";
constexpr char kTooLarge[] = "resin body larger than the download limit";
constexpr char kHeadersTooLarge[] = "resin response headers too large";
// How long one wait for the socket lasts: a cancel is seen within it even
// when libcurl has nothing to report.
constexpr int kPollMs = 100;
// One write callback's most bytes; with the reader's want capped at half
// the buffer, a paused transfer always has a whole block for the reader.
constexpr long kCurlBufferBytes = 64 * 1024;

// Shared by all connectors in the process, hence atomic.
std::atomic<size_t> g_peak_buffered{0};

void NotePeak(size_t buffered) {
  // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  size_t peak = g_peak_buffered.load();
  while (buffered > peak &&
         !g_peak_buffered.compare_exchange_weak(peak, buffered)) {
  }
}

std::string Trim(std::string text) {
  const char* kSpace = " \t\r\n";
  const size_t begin = text.find_first_not_of(kSpace);
  // Text of nothing but blanks becomes empty, which is how OnHeader recognises the line that ends
  // the headers.
  if (begin == std::string::npos)
    return std::string();
  const size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  // The comparison stops at the end of a shorter text, so "htt" does not match "http:".
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

using FailureKind = AbstractNetworkConnector::FailureKind;

// libcurl's verdicts that the same request can only repeat.
FailureKind KindOfResult(CURLcode result) {
  switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_SSL_CACERT_BADFILE:
      return FailureKind::kPermanent;
    // Time-outs, resets and the like may pass, so a later attempt can succeed.
    default:
      return FailureKind::kTransient;
  }
}

// "bytes first-last/..." -> the number of bytes the range holds; 0 when the
// value is not a byte range.
uint64_t RangeLength(const std::string& value) {
  unsigned long long first = 0, last = 0;
  if (sscanf(value.c_str(), " bytes %llu-%llu", &first, &last) != 2 ||
      last < first)
    return 0;
  return last - first + 1;
}

// Whether the URL's authority holds a host and no port 0.
bool NamesAServer(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    return false;
  const size_t begin = scheme_end + 3;
  // Without a path, query or fragment the search returns npos, and the minimum turns that into the
  // end of the URL.
  const size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  std::string authority = url.substr(begin, end - begin);
  // User information may itself hold a colon, so it goes before the port is looked for.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos)
    authority.erase(0, at + 1);
  std::string host = authority, port;
  // Colons inside an IPv6 literal do not start a port. In "[::1]" the last colon comes before the
  // bracket, so the whole text is the host; in "[::1]:8080" it comes after and the port is 8080.
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos &&
      (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]")
    return false;
  // An empty port means the scheme's default and passes. "0" and "00" are refused, "080" is not.
  return port.empty() || port.find_first_not_of('0') != std::string::npos;
}

}  // namespace

// One request's libcurl handles, buffer and progress. It owns the handles and the header list but
// borrows the header vector, the cancel flag and the wake slot from the connector, so it must not
// outlive it. The callbacks hold its address, so it has to stay where it was allocated.
struct NetworkConnectorApple::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  // libcurl writes here while the easy handle lives, so the array belongs to the same object.
  char error[CURL_ERROR_SIZE] = {};
  std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  std::atomic<bool>* cancelled = nullptr;
  std::mutex* wake_mutex = nullptr;
  void** wake_multi = nullptr;
  bool https = false;
  // Header bytes of the response being received.
  size_t header_bytes = 0;

  // The body not yet read: bytes [read_offset, size) of `buffer`.
  std::string buffer;
  // Reading advances this instead of erasing from the front each time; OnBody reclaims the space
  // later.
  size_t read_offset = 0;
  // Counts body bytes ever stored and does not fall when they are read. OnBody measures it against
  // body_limit, and Read uses it to tell a finished body from one that never came.
  uint64_t received = 0;
  // The most body bytes this response may carry: what it announced, or
  // the download limit.
  uint64_t body_limit = UINT64_MAX;
  uint64_t max_download = UINT64_MAX;
  // Ends Connect's wait. Interim responses and followed redirects leave it false.
  bool headers_done = false;
  // Set by OnBody when the buffer is full and cleared by Read once it needs more.
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // Points at one of the constant messages above, so nothing has to free it. It goes before
  // result, because libcurl knows a refusal only as a callback that failed.
  const char* refusal = nullptr;
  FailureKind refusal_kind = FailureKind::kTransient;

  size_t buffered() const { return buffer.size() - read_offset; }

  void Refuse(const char* text, FailureKind kind) {
    refusal = text;
    refusal_kind = kind;
  }

  ~Transfer() {
    // Clears the slot under the lock before the multi handle is destroyed, so that Cancel cannot
    // wake a handle that is gone.
    if (wake_multi) {
      std::lock_guard<std::mutex> lock(*wake_mutex);
      *wake_multi = nullptr;
    }
    // The easy handle leaves the multi handle before either is cleaned up, and the header list
    // goes last because the easy handle refers to it.
    if (easy) {
      if (multi)
        curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi)
      curl_multi_cleanup(multi);
    curl_slist_free_all(request_headers);
  }

  // At the end of a response's headers: whether it is the final one, and
  // the bound its body must keep.
  bool EndOfHeaders() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::string location, content_length, content_range;
    // When a name occurs more than once, the last value wins.
    for (const auto& [name, value] : *headers) {
      if (strcasecmp(name.c_str(), "Location") == 0)
        location = value;
      else if (strcasecmp(name.c_str(), "Content-Length") == 0)
        content_length = value;
      else if (strcasecmp(name.c_str(), "Content-Range") == 0)
        content_range = value;
    }
    // Another response follows an interim one, so the wait for headers goes on.
    if (status / 100 == 1)
      return true;
    // libcurl follows this one itself. A 3xx without a Location falls through and counts as the
    // final answer.
    if (status / 100 == 3 && !location.empty()) {
      // A downgrade would hand the body, and the validators we resume
      // with, to anyone on the path.
      if (https && StartsWithNoCase(location, "http:")) {
        Refuse(kRedirectRefused, FailureKind::kPermanent);
        RESIN_LOG(kResinError, "NetworkConnectorApple %s: %s", kRedirectRefused,
                  location.c_str());
        return false;
      }
      return true;
    }
    if (!content_length.empty()) {
      const unsigned long long announced =
          strtoull(content_length.c_str(), nullptr, 10);
      // Only compared against, never allocated from: the header is the
      // server's word.
      if (announced > max_download) {
        Refuse(kTooLarge, FailureKind::kOverLimit);
        RESIN_LOG(kResinError, "NetworkConnectorApple %s: %llu > %llu",
                  kTooLarge, announced,
                  static_cast<unsigned long long>(max_download));
        return false;
      }
      body_limit = announced;
    }
    // The smallest of the announced length, the range and the download limit wins. With "bytes
    // 100-199/500" and no Content-Length the bound is 100 bytes.
    const uint64_t range = RangeLength(content_range);
    if (range != 0 && range < body_limit)
      body_limit = range;
    if (max_download < body_limit)
      body_limit = max_download;
    headers_done = true;
    return true;
  }
};

namespace {

using Transfer = NetworkConnectorApple::Transfer;

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string line(data, size * count);
  // Each response (a redirect, an interim 100) starts with its status line;
  // only the last response's headers count.
  const bool status_line = line.compare(0, 5, "HTTP/") == 0;
  if (status_line) {
    transfer->headers->clear();
    transfer->header_bytes = 0;
  }
  // The count includes the status line and starts again with each response, so a chain of
  // redirects does not add up.
  transfer->header_bytes += line.size();
  if (transfer->header_bytes > NetworkConnectorApple::kMaxHeaderBytes) {
    transfer->Refuse(kHeadersTooLarge, FailureKind::kPermanent);
    RESIN_LOG(kResinError, "NetworkConnectorApple %s", kHeadersTooLarge);
    // Returning fewer bytes than were given makes libcurl end the transfer with an error.
    return 0;
  }
  if (status_line)
    return size * count;
  if (Trim(line).empty()) {
    if (!transfer->EndOfHeaders())
      return 0;
  } else {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0)
      transfer->headers->emplace_back(Trim(line.substr(0, colon)),
                                      Trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->cancelled->load())
    return 0;
  // Body bytes prove that the headers are over, so Connect stops waiting even if EndOfHeaders did
  // not set this.
  t->headers_done = true;
  if (t->received + n > t->body_limit) {
    // What lies within the bound is kept (a resumed attempt builds on it);
    // the rest ends the transfer.
    if (t->body_limit == t->max_download)
      t->Refuse(kTooLarge, FailureKind::kOverLimit);
    else
      t->Refuse(kTooLong, FailureKind::kTransient);
    RESIN_LOG(kResinError, "NetworkConnectorApple %s (%llu bytes)", t->refusal,
              static_cast<unsigned long long>(t->body_limit));
    // With a bound of 100, 90 bytes received and a block of 20, the first 10 are kept and the
    // return of 0 ends the transfer.
    const size_t within = static_cast<size_t>(t->body_limit - t->received);
    t->buffer.append(data, within);
    t->received += within;
    NotePeak(t->buffered());
    return 0;
  }
  // An empty buffer takes a block of any size, so the transfer cannot stall with nothing to read.
  // After a pause libcurl delivers the same block again, so nothing of it may be stored here.
  if (t->buffered() > 0 &&
      t->buffered() + n > NetworkConnectorApple::kMaxBufferedBytes) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Waiting until half the buffer has been read keeps the copying cheap: each erase moves no more
  // bytes than it drops.
  if (t->read_offset > 0 && t->read_offset >= t->buffer.size() / 2) {
    t->buffer.erase(0, t->read_offset);
    t->read_offset = 0;
  }
  t->buffer.append(data, n);
  t->received += n;
  NotePeak(t->buffered());
  return n;
}

int OnTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A value other than 0 makes libcurl abort, which catches a cancel while no body bytes arrive.
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

}  // namespace

NetworkConnectorApple::NetworkConnectorApple(const std::string& url)
    : url_(url) {
  RESIN_LOG(kResinInfo, "NetworkConnectorApple::NetworkConnectorApple");
}

NetworkConnectorApple::~NetworkConnectorApple() = default;

size_t NetworkConnectorApple::PeakBufferedBytesForTesting() {
  return g_peak_buffered.load();
}

void NetworkConnectorApple::ResetPeakBufferedBytesForTesting() {
  g_peak_buffered = 0;
}

void NetworkConnectorApple::SetConnectTimeout(uint32_t seconds) {
  connect_timeout_ = seconds;
}

void NetworkConnectorApple::SetReadTimeout(uint32_t seconds) {
  read_timeout_ = seconds;
}

void NetworkConnectorApple::AddHeader(const std::string& key,
                                      const std::string& value) {
  // Keys are compared exactly, case included. Setting one again replaces its value, so the header
  // is not sent twice.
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
    // Header names ignore case. The first match is returned, and an absent header gives an empty
    // string.
    if (strcasecmp(header.first.c_str(), key.c_str()) == 0)
      return header.second;
  }
  return std::string();
}

void NetworkConnectorApple::Cancel() {
  // The flag is set before the wake-up, so the woken Pump finds it. Connect does not clear it: a
  // later Connect on this object ends as cancelled too.
  cancelled_ = true;
  // A transfer waiting for its socket sees the cancel now, not at the end
  // of its wait.
  std::lock_guard<std::mutex> lock(wake_mutex_);
  if (wake_multi_)
    curl_multi_wakeup(static_cast<CURLM*>(wake_multi_));
}

void NetworkConnectorApple::Connect(bool get) {
  // The old transfer must go before a new one registers itself, because its destructor clears
  // wake_multi_ and would wipe out the new handle.
  transfer_.reset();
  response_headers_.clear();
  response_code_ = 0;
  last_error_.clear();
  last_error_kind_ = FailureKind::kTransient;
  transport_error_.clear();
  transport_error_kind_ = FailureKind::kTransient;
  read_past_end_ = false;
  if (url_.empty()) {
    // Failures without an HTTP response report the code 400; last_error_ and its kind say what
    // really happened.
    response_code_ = 400;
    last_error_ = "request url is empty";
    last_error_kind_ = FailureKind::kPermanent;
    return;
  }
  platform::EnsureCurlInitialized();
  CURLU* parsed = curl_url();
  bool valid = parsed && curl_url_set(parsed, CURLUPART_URL, url_.c_str(), 0) ==
                             CURLUE_OK;
  // libcurl reads "http:///x.bin" as the host "x.bin", and would take
  // port 0 to the resolver and the connect: neither names a server.
  if (valid && !NamesAServer(url_))
    valid = false;
  curl_url_cleanup(parsed);
  if (!valid) {
    response_code_ = 400;
    last_error_ = "request url is invalid: " + url_;
    last_error_kind_ = FailureKind::kPermanent;
    return;
  }
  // Checked up front for https alone, since plain http does not need the certificates.
  const std::string ca_file = platform::TlsCaFile();
  if (!ca_file.empty() && StartsWithNoCase(url_, "https:") &&
      access(ca_file.c_str(), R_OK) != 0) {
    // Asking again finds the same missing file.
    response_code_ = 400;
    last_error_ = "resin cannot read the CA file " + ca_file + ": " +
                  std::system_category().message(errno);
    last_error_kind_ = FailureKind::kPermanent;
    return;
  }

  auto t = std::make_unique<Transfer>();
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  // The transfer's destructor copes with either handle missing. The kind stays transient, as
  // memory may be free again later.
  if (!t->multi || !t->easy) {
    response_code_ = 400;
    last_error_ = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return;
  }
  const ResinTransferLimits limits = GetResinSettings().transfer;
  t->headers = &response_headers_;
  t->cancelled = &cancelled_;
  {
    // Publishes the handle for Cancel. A cancel that came earlier found no handle, but its flag is
    // set and the first Pump sees it.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_multi_ = t->multi;
    t->wake_mutex = &wake_mutex_;
    t->wake_multi = &wake_multi_;
  }
  t->https = StartsWithNoCase(url_, "https:");
  t->max_download = limits.max_download_bytes;
  for (const auto& header : request_headers_) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line = header.second.empty()
                                 ? header.first + ";"
                                 : header.first + ": " + header.second;
    t->request_headers = curl_slist_append(t->request_headers, line.c_str());
  }
  CURL* easy = t->easy;
  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // The header callback refuses the downgrade with its own line; this
  // holds should it ever miss one.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                   t->https ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  if (get) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // An empty body has to be given explicitly, or libcurl would ask its read callback for one.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->request_headers);
  // Keeps libcurl from using signals for time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Without limits a stalled server would hold the download's thread for
  // ever.
  const uint32_t connect_seconds =
      connect_timeout_ ? connect_timeout_ : limits.connect_seconds;
  const uint32_t stall_seconds =
      read_timeout_ ? read_timeout_ : limits.low_speed_seconds;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(connect_seconds));
  // A limit of 0 would switch the stall check off, so at least one byte a second is asked for.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                   static_cast<long>(std::max<uint32_t>(
                       1, limits.low_speed_bytes_per_second)));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(stall_seconds));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kCurlBufferBytes);
  if (!ca_file.empty())
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  // The raw pointer stays valid when the unique_ptr moves into transfer_ below, as the object
  // itself does not move.
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnTransferInfo);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());
  // libcurl calls the progress callback only when progress reporting is on.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error);
  // Nothing is sent yet; the first Pump starts the request.
  curl_multi_add_handle(t->multi, easy);

  // Stops at the headers so that the caller can look at the status before reading. Body bytes that
  // came along wait in the buffer.
  while (!t->headers_done && !t->done)
    Pump(t.get());
  // A refusal and a cancel also end with a libcurl error, so they are left out here and get their
  // own messages below.
  if (t->done && t->refusal == nullptr && !cancelled_ &&
      t->result != CURLE_OK && !t->headers_done) {
    // No response at all.
    response_code_ = 400;
    if (t->result == CURLE_OUT_OF_MEMORY) {
      // libcurl's answer to a header line too long to hold.
      last_error_ = kHeadersTooLarge;
      last_error_kind_ = FailureKind::kPermanent;
    } else {
      last_error_ =
          t->error[0] ? std::string(t->error) : curl_easy_strerror(t->result);
      last_error_kind_ = KindOfResult(t->result);
    }
    // Headers of a redirect or an unfinished response must not pass for those of an answer.
    response_headers_.clear();
    return;
  }
  if (cancelled_ && !t->headers_done) {
    response_code_ = 400;
    last_error_ = "request cancelled";
    return;
  }
  // Reached when a header was refused. A body refusal comes after headers_done and is left to
  // Finish.
  if (t->refusal && !t->headers_done) {
    response_code_ = 400;
    last_error_ = t->refusal;
    last_error_kind_ = t->refusal_kind;
    response_headers_.clear();
    return;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0) {
    response_code_ = static_cast<int32_t>(status);
    // Other codes get a text even when they are successes, so 204 yields "No Content". The
    // connection stays open and the body can still be read.
    if (status != 200 && status != 206)
      last_error_ = ReasonPhrase(status);
    // A client error is the server's answer to this very request; only a
    // time-out (408) and a "too many" (429) invite asking again.
    if (status >= 400 && status < 500 && status != 408 && status != 429)
      last_error_kind_ = FailureKind::kPermanent;
  } else {
    // A response without a status code counts as a success.
    response_code_ = 200;
  }
  transfer_ = std::move(t);
  // A short body may be complete already. Read does not pump a finished transfer, so its outcome
  // has to be recorded here.
  if (transfer_->done)
    Finish(transfer_.get());
}

// One round of work: lets libcurl run its callbacks, collects the result and, when nothing moved,
// waits briefly. Connect and Read call it in a loop until they have what they need.
void NetworkConnectorApple::Pump(Transfer* t) {
  if (cancelled_) {
    t->done = true;
    return;
  }
  // Compared after the round to see whether it brought anything.
  const uint64_t received = t->received;
  const bool headers_done = t->headers_done;
  int running = 0;
  curl_multi_perform(t->multi, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(t->multi, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      t->done = true;
      t->result = msg->data.result;
    }
  }
  // No running transfer and no message would otherwise leave the callers looping for ever.
  if (!t->done && running == 0 && !t->paused)
    t->done = true;
  // Waits only when the round brought nothing: a paused transfer, or one
  // whose bytes sit in libcurl's buffer, has no socket event to wake it.
  if (!t->done && !t->paused && t->received == received &&
      t->headers_done == headers_done)
    curl_multi_poll(t->multi, nullptr, 0, kPollMs, nullptr);
}

void NetworkConnectorApple::Finish(Transfer* t) {
  // A cancel is the caller's own doing, so no transport error is recorded for it.
  if (cancelled_)
    return;
  // Goes first because libcurl's own result would only say that writing failed.
  if (t->refusal) {
    transport_error_ = t->refusal;
    transport_error_kind_ = t->refusal_kind;
  } else if (t->result != CURLE_OK) {
    transport_error_ =
        t->error[0] ? std::string(t->error) : curl_easy_strerror(t->result);
    transport_error_kind_ = KindOfResult(t->result);
  }
}

int32_t NetworkConnectorApple::GetResponseCode() {
  return response_code_;
}

int32_t NetworkConnectorApple::Read(void* buffer, uint32_t length) {
  Transfer* t = transfer_.get();
  if (!t) {
    // The failure comes from Connect, so the caller learns it at once.
    read_past_end_ = true;
    return -1;
  }
  // Half the buffer limit is the most one call returns, so the wait below can be met before OnBody
  // pauses. Callers must expect fewer bytes than they asked for.
  const size_t want = std::min<size_t>(
      {length, kMaxBufferedBytes / 2, static_cast<size_t>(INT32_MAX)});
  while (t->buffered() < want && !t->done) {
    if (t->paused) {
      // Cleared before the call, because curl_easy_pause may deliver the held block at once and
      // OnBody may pause again; clearing it afterwards would lose that.
      t->paused = false;
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    Pump(t);
    if (t->done)
      Finish(t);
  }
  const size_t count = std::min<size_t>(want, t->buffered());
  // Nothing left and the transfer is over: from here on GetLastError may show the transport error.
  // The result is 0 after a body, broken off or not, and -1 if no byte ever came, so a caller has
  // to ask for the error to tell an end from a break.
  if (count == 0) {
    read_past_end_ = true;
    return t->received == 0 ? -1 : 0;
  }
  memcpy(buffer, t->buffer.data() + t->read_offset, count);
  t->read_offset += count;
  return static_cast<int32_t>(count);
}

std::string NetworkConnectorApple::GetLastError() {
  if (!last_error_.empty())
    return last_error_;
  // Bytes received before a failure are handed out first; until they are read the failure stays
  // hidden.
  return read_past_end_ ? transport_error_ : std::string();
}

AbstractNetworkConnector::FailureKind NetworkConnectorApple::GetFailureKind() {
  if (!last_error_.empty())
    return last_error_kind_;
  // Follows the same order as GetLastError, so that the kind belongs to the text. Without an error
  // it reads as transient.
  return read_past_end_ && !transport_error_.empty() ? transport_error_kind_
                                                     : FailureKind::kTransient;
}

void NetworkConnectorApple::Disconnect() {
  // The code, headers and error texts are the connector's own and stay readable; a later Read
  // returns -1.
  transfer_.reset();
}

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
  // Listed codes get their own phrase. Others fall to their class below: 418 gives "Client Error",
  // 306 "Redirection" and 599 "Server Error".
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
  // Unlisted codes below 300, such as 299, have no text, so Connect reports no error for them.
  return "";
}

}  // namespace resin
