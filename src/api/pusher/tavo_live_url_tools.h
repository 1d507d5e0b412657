// Expiry of authenticated push URLs. Such a URL carries a query parameter
// "auth_key" whose value starts with a decimal Unix time in seconds (the
// expiry), followed by further fields after "-"; only that time is read and
// compared with network time.
//
//   int64_t left = TavoLiveURLTools::getPushURLValidTime(url);  // -1: none
#ifndef API_PUSHER_TAVO_LIVE_URL_TOOLS_H_
#define API_PUSHER_TAVO_LIVE_URL_TOOLS_H_

#include <stdint.h>

#include <functional>
#include <string>

#include "api/tavo_export.h"

class TAVO_EXPORT TavoLiveURLTools {
 public:
  // The auth_key time stamp, or -1 when the URL has none that parses.
  static int64_t getPushURLTimestamp(const std::string& url);
  // Seconds until the URL expires (negative once expired); a time stamp of
  // 0 or less is returned unchanged, so -1 means "no authentication".
  static int64_t getPushURLValidTime(const std::string& url);
  // Why a push to `url` is refused, or "" when it is taken: the same rule
  // startPushWithURL follows (it refuses such a URL with -2). Refused: an
  // empty URL, a scheme other than rtmp:// or nubo:// (any case), a control
  // character or NUL byte, user information ("user:password@host"), no
  // host, a port that is not a number from 1 to 65535, an encoded NUL
  // (%00), a '#', no stream name, for rtmp:// more than 1023 bytes or a
  // refused option, for nubo:// a bad "sfu_ip"/"sfu_port". The reason never
  // repeats a part of the URL it could not place.
  static std::string pushURLProblem(const std::string& url);
  // The URL as a message may show it: control characters written as \xNN
  // (a line break must not start a line of its own), secrets masked as
  // redactSecrets does, and of the options after a space only the names.
  static std::string printableURL(const std::string& url);
  // The text with the secrets it may hold (a URL's user information, query
  // and fragment values, tokens) replaced by "***", as the SDK's own log
  // lines and reports show them; host, port and path stay.
  static std::string redactSecrets(const std::string& text);
  // One integer (leading white space and a sign allowed) and nothing else.
  static bool isPureInteger(const std::string& text);
  // The same with one floating-point number.
  static bool isPureFloat(const std::string& text);
  // Network time in seconds; the device's Unix time when no network time
  // is available.
  static int64_t getCurrentTimeStamp();
  // The local date, as Unix ms. With a host set (none by default) it first
  // makes one request there and waits for it for up to 2 s; the answer is
  // not read. Writes a console line either way. Blocks: not for a thread
  // where waiting matters.
  static int64_t getInternetDate();
  // The URL getInternetDate asks; empty: no request.
  static void setInternetDateHost(const std::string& url);

  // Releases the process-wide network clock (a later read makes a new one).
  // Call only while nothing else reads the time: the pusher calls it while
  // it is torn down.
  static void destory();

  // Where network time comes from. The network clock installs itself here;
  // without a source (or while it has no answer) device time is used.
  struct NetworkTimeSource {
    // Network time in ms, 0 or less when unknown.
    std::function<int64_t()> now_ms;
    // Drops the clock's process-wide instance.
    std::function<void()> destroy;
  };
  static void setNetworkTimeSource(NetworkTimeSource source);
};

// How long a push URL stays valid, read against the clock at every check
// (a countdown by a fixed step drifts with the caller's cadence). The pusher
// resets it with each new URL and checks it at push start, reconnection and
// periodically; when a check finds the URL within `kRenewSeconds` of expiry
// it asks the application for a fresh one.
class TAVO_EXPORT TavoPushURLAuthCountdown {
 public:
  static constexpr int64_t kRenewSeconds = 65;

  // Reads the URL's expiry; a URL without one never needs renewal, one
  // whose time stamp is 0 or less is already due.
  void reset(const std::string& url);
  bool hasExpiry() const { return expiry_ != -1; }
  // Seconds left now (negative once expired); -1 without an expiry.
  int64_t remainingSeconds() const;
  // True when the URL has an expiry at most kRenewSeconds away.
  bool needsRenewal() const;

 private:
  int64_t expiry_ = -1;  // Unix seconds; -1 none
};

#endif  // API_PUSHER_TAVO_LIVE_URL_TOOLS_H_
