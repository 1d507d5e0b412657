// Feeds arbitrary bytes as an RTMP URL (with options after it) to the URL
// check and the client's set-up. A URL either is refused with a reason, or
// is taken with a host of 1 to 255 characters inside it and a port that is
// the default or the number the URL spells; what the check takes, the
// set-up takes, with no control character or user information in it.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "output/rtmp/rtmp.h"
#include "output/rtmp/rtmp_log.h"
#include "output/rtmp/rtmp_pusher.h"

namespace {

void FormatAndDrop(int, const char* format, va_list args) {
  char buf[2048];
  vsnprintf(buf, sizeof(buf), format, args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace avcore;
  if (size > 128 * 1024)
    return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The check sets the pusher's log bridge: the client's lines are dropped
  // after it.
  const std::string problem = RtmpUrlProblem(input);
  RTMP_SetLogCallback(&FormatAndDrop);
  RTMP_SetLogLevel(RTMP_LOGALL);

  std::string url(input.substr(0, input.find('\0')));
  const std::string whole = url;
  int protocol;
  unsigned port = 0;
  AVal host, playpath, app;
  std::string reason;
  const size_t blank = url.find(' ');
  const std::string bare = url.substr(0, blank);
  const bool split = RTMP_SplitUrl(bare.c_str(), &protocol, &host, &port,
                                   &playpath, &app, &reason);
  if (split == !reason.empty())
    abort();  // a refusal without its reason, or a reason for a success
  if (split) {
    if (host.av_len < 1 || host.av_len > 255 || port > 65535 ||
        host.av_val < bare.c_str() ||
        host.av_val + host.av_len > bare.c_str() + bare.size())
      abort();
    // A port that was given is the number it spells.
    const char* after = host.av_val + host.av_len;
    if (*after == ']')
      ++after;
    if (*after == ':' && port != strtoul(after + 1, nullptr, 10))
      abort();
    if (*after != ':' && port != 0)
      abort();
  }

  RtmpSession* r = RTMP_Allocate();
  RTMP_InitSession(r);
  const int setup = RTMP_SetupFromUrl(r, url.data());
  if (setup && (r->Link.port == 0 || !split))
    abort();  // taken without a port, or taken where the split refused
  RTMP_Free(r);
  // A URL the check takes is one the set-up takes (the check refuses more:
  // user information, a fragment, an encoded NUL, no stream name, control
  // characters), and a refusal holds its reason.
  if (input.size() == whole.size() && whole.size() < 1024 && problem.empty() &&
      setup != 1)
    abort();
  if (!problem.empty() && problem.find('\n') != std::string::npos)
    abort();
  // Nothing the check takes holds a control character or user information.
  if (problem.empty()) {
    for (char c : input) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        abort();
    }
    const size_t sep = bare.find("://");
    if (sep != std::string::npos &&
        bare.substr(sep + 3, bare.find_first_of("/?#", sep + 3) - sep - 3)
                .find('@') != std::string::npos)
      abort();
  }
  return 0;
}
