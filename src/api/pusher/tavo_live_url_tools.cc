#include "api/pusher/tavo_live_url_tools.h"

#include <ctype.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "api/pusher/network_clock.h"
#include "base/rtc_base/secret_redaction.h"
#include "base/rtc_base/time_utils.h"
#include "core/duv_log.h"
#include "platform/foundation/url_session.h"
#include "pusher/push_url.h"

namespace {

std::mutex& SourceMutex() {
  static std::mutex mutex;
  return mutex;
}

TavoLiveURLTools::NetworkTimeSource& Source() {
  // The network clock until something else is installed.
  static TavoLiveURLTools::NetworkTimeSource source =
      NtpNetWorkTime::networkTimeSource();  // guarded by SourceMutex
  return source;
}

bool IsSpace(char c) {
  return isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads white space, a sign and one integer from `text` (clamping an
// overflow, as a scanner does); false when no digit follows. `*value` and
// `*end` receive the value and the position after it.
bool ScanInteger(const std::string& text, int64_t* value, size_t* end) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i]))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !IsDigit(text[i]))
    return false;
  // Accumulated as a negative number, whose range is the larger one.
  const int64_t min = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  bool overflow = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const int digit = text[i] - '0';
    if (v < (min + digit) / 10) {
      overflow = true;
    } else {
      v = v * 10 - digit;
    }
  }
  if (overflow) {
    v = negative ? min : std::numeric_limits<int64_t>::max();
  } else if (!negative) {
    v = v == min ? std::numeric_limits<int64_t>::max() : -v;
  }
  *value = v;
  *end = i;
  return true;
}

bool OnlySpaceFrom(const std::string& text, size_t i) {
  for (; i < text.size(); ++i) {
    if (!IsSpace(text[i]))
      return false;
  }
  return true;
}

}  // namespace

std::string TavoLiveURLTools::pushURLProblem(const std::string& url) {
  return engine::PushUrlProblem(url);
}

std::string TavoLiveURLTools::printableURL(const std::string& url) {
  // Text that is no URL cannot be placed: it may be a bare key.
  if (url.find("://") == std::string::npos)
    return url.empty() ? std::string() : std::string("***");
  // After the first space come options ("conn=S:...", "pubPasswd=..."),
  // any of which may be a credential: only their names are shown. A space
  // inside a password ("rtmp://user:pa ss@host/...") is no option's start:
  // the address then runs on to the space after its '@'.
  size_t space = url.find(' ');
  if (space != std::string::npos) {
    const size_t host = url.find("://") + 3;
    const size_t host_end = std::min(url.find_first_of("/?#", host), space);
    const std::string_view authority =
        std::string_view(url).substr(host, host_end - host);
    const size_t colon = authority.find(':');
    const size_t at = url.find('@', space);
    if (colon != std::string::npos &&
        authority.find('@') == std::string::npos &&
        authority.find_first_not_of("0123456789", colon + 1) !=
            std::string::npos &&
        at != std::string::npos) {
      space = url.find(' ', at);
    }
  }
  std::string options;
  if (space != std::string::npos) {
    size_t at = space;
    while (at < url.size()) {
      const size_t start = url.find_first_not_of(' ', at);
      if (start == std::string::npos)
        break;
      size_t end = url.find(' ', start);
      if (end == std::string::npos)
        end = url.size();
      const size_t eq = url.find('=', start);
      options += ' ';
      if (eq != std::string::npos && eq < end && eq > start)
        options += url.substr(start, eq + 1 - start);
      options += "***";
      at = end;
    }
  }
  std::string text;
  text.reserve(url.size());
  for (char c : std::string_view(url).substr(0, space)) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes outside printable ASCII are shown escaped: a control character
    // or a bidirectional override would change how the line reads.
    if (byte < 0x20 || byte >= 0x7f) {
      char escaped[5];
      snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      text += escaped;
    } else {
      text += c;
    }
  }
  // The option names may hold control characters too.
  std::string shown_options;
  for (char c : options) {
    const auto byte = static_cast<unsigned char>(c);
    shown_options += byte < 0x20 || byte >= 0x7f ? '?' : c;
  }
  return rtc::RedactSecrets(text) + shown_options;
}

std::string TavoLiveURLTools::redactSecrets(const std::string& text) {
  return rtc::RedactSecrets(text);
}

bool TavoLiveURLTools::isPureInteger(const std::string& text) {
  int64_t value = 0;
  size_t end = 0;
  return ScanInteger(text, &value, &end) && OnlySpaceFrom(text, end);
}

bool TavoLiveURLTools::isPureFloat(const std::string& text) {
  // Decimal only: no hexadecimal, infinity or NaN forms.
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i]))
    ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    ++i;
  size_t digits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i)
    ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && IsDigit(text[i]); ++i)
      ++digits;
  }
  if (digits == 0)
    return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-'))
      ++j;
    if (j < text.size() && IsDigit(text[j])) {
      i = j;
      while (i < text.size() && IsDigit(text[i]))
        ++i;
    }
  }
  return OnlySpaceFrom(text, i);
}

int64_t TavoLiveURLTools::getPushURLTimestamp(const std::string& url) {
  if (url.find("auth_key") == std::string::npos)
    return -1;
  // The last piece after "auth_key=", or the whole URL without one.
  static constexpr char kKey[] = "auth_key=";
  const size_t at = url.rfind(kKey);
  std::string piece =
      at == std::string::npos ? url : url.substr(at + sizeof(kKey) - 1);
  piece = piece.substr(0, piece.find('-'));
  int64_t value = 0;
  size_t end = 0;
  if (!ScanInteger(piece, &value, &end) || !OnlySpaceFrom(piece, end))
    return -1;
  return value;
}

int64_t TavoLiveURLTools::getPushURLValidTime(const std::string& url) {
  const int64_t t = getPushURLTimestamp(url);
  if (t <= 0)
    return t;
  return t - getCurrentTimeStamp();
}

int64_t TavoLiveURLTools::getCurrentTimeStamp() {
  std::function<int64_t()> now_ms;
  {
    std::lock_guard<std::mutex> lock(SourceMutex());
    now_ms = Source().now_ms;
  }
  if (now_ms) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int64_t ms = now_ms();
      if (ms > 0)
        return ms / 1000;
    }
  }
  return rtc::TimeUTCMicros() / 1000000;
}

void TavoLiveURLTools::destory() {
  std::function<void()> destroy;
  {
    std::lock_guard<std::mutex> lock(SourceMutex());
    destroy = Source().destroy;
  }
  if (destroy)
    destroy();
}

void TavoLiveURLTools::setNetworkTimeSource(NetworkTimeSource source) {
  std::lock_guard<std::mutex> lock(SourceMutex());
  Source() = std::move(source);
}

void TavoPushURLAuthCountdown::reset(const std::string& url) {
  expiry_ = TavoLiveURLTools::getPushURLTimestamp(url);
}

int64_t TavoPushURLAuthCountdown::remainingSeconds() const {
  if (expiry_ == -1)
    return -1;
  // A time stamp of 0 or less counts as already expired.
  if (expiry_ <= 0)
    return expiry_;
  return expiry_ - TavoLiveURLTools::getCurrentTimeStamp();
}

bool TavoPushURLAuthCountdown::needsRenewal() const {
  return expiry_ != -1 && remainingSeconds() <= kRenewSeconds;
}

namespace {

std::mutex g_date_host_mutex;
std::string& DateHost() {
  static auto* host = new std::string();
  return *host;
}

}  // namespace

void TavoLiveURLTools::setInternetDateHost(const std::string& url) {
  std::lock_guard<std::mutex> lock(g_date_host_mutex);
  DateHost() = url;
}

int64_t TavoLiveURLTools::getInternetDate() {
  std::string host;
  {
    std::lock_guard<std::mutex> lock(g_date_host_mutex);
    host = DateHost();
  }
  if (!host.empty() && platform::UrlSession::IsValidUrl(host)) {
    // The answer only marks the end of the wait; the session may still
    // call back after the wait gave up, so the state is shared.
    struct Wait {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    };
    auto wait = std::make_shared<Wait>();
    platform::UrlSession::Shared().Upload(
        host, {}, std::string(), [wait](const platform::UrlResponse&) {
          std::lock_guard<std::mutex> lock(wait->mutex);
          wait->done = true;
          wait->cv.notify_all();
        });
    std::unique_lock<std::mutex> lock(wait->mutex);
    wait->cv.wait_for(lock, std::chrono::seconds(2),
                      [&] { return wait->done; });
  }
  // Through the SDK's log: the application's stdout is its own.
  DUV_LOGI("TavoLiveURLTools", "获取时间完成");
  return rtc::TimeUTCMicros() / 1000;
}
