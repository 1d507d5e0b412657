/*
 * Runs RTMP URLs through the client's real setup and checks what comes out: the split into host,
 * port, application and play path, the refusals with their logged reasons, the length limits, and
 * the options written after the URL. Most tests build a UrlSetup, which performs the setup in its
 * constructor and gathers the log lines, then read the resulting link or count lines. The log
 * callback carries no context, so the lines reach the fixture through one global pointer. When a
 * test keeps two fixtures alive, that pointer names the lines of the one built last.
 */
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "output/rtmp/rtmp.h"
#include "output/rtmp/rtmp_log.h"
#include "output/rtmp/rtmp_pusher.h"

namespace avcore {
namespace {

// Copies by length, so the value needs no NUL at its end. A zero or negative length gives an empty
// string without touching av_val.
std::string Str(const AVal& v) {
  return v.av_len > 0 ? std::string(v.av_val, v.av_len) : std::string();
}

// Where CollectUrl puts its lines. It is null while no fixture is listening, and lines logged then
// are dropped.
std::vector<std::string>* g_url_lines = nullptr;
void CollectUrl(int, const char* format, va_list args) {
  char buf[2048];
  // A line longer than 2047 characters is cut here rather than overrunning the buffer, so a text
  // searched for with Count must lie within that length.
  vsnprintf(buf, sizeof(buf), format, args);
  if (g_url_lines)
    g_url_lines->push_back(buf);
}

// A session set up from a URL, with the client's log lines.
class UrlSetup {
 public:
  // The URL is kept as a writable, NUL-terminated copy in a member, so whatever the link points at
  // inside it stays valid until the destructor has freed the session.
  explicit UrlSetup(const std::string& url) : url_(url.begin(), url.end()) {
    url_.push_back('\0');
    // The collector goes in before the session exists, so lines logged while the URL is being read
    // are caught.
    g_url_lines = &lines_;
    RTMP_SetLogCallback(&CollectUrl);
    session_ = RTMP_Allocate();
    RTMP_InitSession(session_);
    // Success is exactly 1; any other result counts as a refusal.
    ok_ = RTMP_SetupFromUrl(session_, url_.data()) == 1;
  }
  // The session is freed first, while its URL buffer and the log lines still exist. The callback
  // is then taken out before lines_ is destroyed, which happens after this body.
  ~UrlSetup() {
    RTMP_Free(session_);
    RTMP_SetLogCallback(nullptr);
    g_url_lines = nullptr;
  }
  bool ok() const { return ok_; }
  const RtmpLink& link() const { return session_->Link; }
  // Counts matching lines, not matches: a line that holds the text twice adds 1.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines_)
      n += l.find(text) != std::string::npos;
    return n;
  }
  int lines() const { return static_cast<int>(lines_.size()); }

 private:
  std::vector<char> url_;
  std::vector<std::string> lines_;
  RtmpSession* session_;
  bool ok_;
};

// One accepted URL and the link expected from it. The host is expected without IPv6 brackets,
// while tc_url keeps the URL's own spelling, brackets and port digits included: ":080" gives port
// 80 but stays ":080" there.
struct UrlCase {
  const char* url;
  int protocol;
  const char* host;
  int port;
  const char* app;
  const char* playpath;
  const char* tc_url;
};

TEST(RtmpUrlTest, SplitsHostPortApplicationAndPlayPath) {
  // Without a port the scheme decides: 80 for rtmpt and rtmpte, 443 for rtmps, otherwise 1935.
  // With many path segments the application takes three, so a/b/c/d/e gives "a/b/c" and "d/e". An
  // .mp4 or .f4v ending turns into an "mp4:" prefix and .mp3 into "mp3:", .flv is just dropped,
  // and a name that already has its prefix keeps its ending. Broken escapes such as %zz stay as
  // written.
  const UrlCase kCases[] = {
      {"rtmp://H/live/stream?auth=abc%20d", 0, "H", 1935, "live",
       "stream?auth=abc d", "rtmp://H/live"},
      {"rtmp://h:19350/a/b/c/d/e", 0, "h", 19350, "a/b/c", "d/e",
       "rtmp://h:19350/a/b/c"},
      {"rtmp://h/app/inst/s", 0, "h", 1935, "app/inst", "s",
       "rtmp://h/app/inst"},
      {"rtmp://h/ondemand/x", 0, "h", 1935, "ondemand", "x",
       "rtmp://h/ondemand"},
      {"rtmp://h/vod/clip.mp4", 0, "h", 1935, "vod", "mp4:clip",
       "rtmp://h/vod"},
      {"rtmp://h/vod/mp4:clip.mp4", 0, "h", 1935, "vod", "mp4:clip.mp4",
       "rtmp://h/vod"},
      {"rtmp://h/vod/song.mp3", 0, "h", 1935, "vod", "mp3:song",
       "rtmp://h/vod"},
      {"rtmp://h/vod/clip.flv", 0, "h", 1935, "vod", "clip", "rtmp://h/vod"},
      {"rtmp://h/vod/clip.f4v?k=1", 0, "h", 1935, "vod", "mp4:clip?k=1",
       "rtmp://h/vod"},
      {"RTMP://h/live/s", 0, "h", 1935, "live", "s", "RTMP://h/live"},
      {"rtmpt://h/live/s", RTMP_PROTOCOL_RTMPT, "h", 80, "live", "s",
       "rtmpt://h/live"},
      {"rtmpe://h/live/s", RTMP_PROTOCOL_RTMPE, "h", 1935, "live", "s",
       "rtmpe://h/live"},
      {"rtmps://h/live/s", RTMP_PROTOCOL_RTMPS, "h", 443, "live", "s",
       "rtmps://h/live"},
      {"rtmpte://h/live/s", RTMP_PROTOCOL_RTMPTE, "h", 80, "live", "s",
       "rtmpte://h/live"},
      {"http://h/live/s", 0, "h", 1935, "live", "s", "http://h/live"},
      {"rtmp://h:1/live/s", 0, "h", 1, "live", "s", "rtmp://h:1/live"},
      {"rtmp://h:65535/live/s", 0, "h", 65535, "live", "s",
       "rtmp://h:65535/live"},
      {"rtmp://h:080/live/s", 0, "h", 80, "live", "s", "rtmp://h:080/live"},
      {"rtmp://h:1936", 0, "h", 1936, "", "", "rtmp://h:1936"},
      {"rtmp://h", 0, "h", 1935, "", "", "rtmp://h"},
      {"rtmp://h/live?slist=abc.flv&x", 0, "h", 1935, "live?slist=abc.flv&x",
       "abc.flv", "rtmp://h/live?slist=abc.flv&x"},
      {"rtmp://h/a/%zz%4", 0, "h", 1935, "a", "%zz%4", "rtmp://h/a"},
      {"rtmp://[::1]:1936/live/s", 0, "::1", 1936, "live", "s",
       "rtmp://[::1]:1936/live"},
      {"rtmp://[fd00::2]/live/s", 0, "fd00::2", 1935, "live", "s",
       "rtmp://[fd00::2]/live"},
      {"rtmp://[::ffff:127.0.0.1]:65535/a/s", 0, "::ffff:127.0.0.1", 65535, "a",
       "s", "rtmp://[::ffff:127.0.0.1]:65535/a"},
      // A '?' in the host is not the path's (found by the URL fuzzer).
      {"rtmp://h?x/live?slist=abc.flv", 0, "h?x", 1935, "live?slist=abc.flv",
       "abc.flv", "rtmp://h?x/live?slist=abc.flv"},
  };
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(c.url);
    UrlSetup s(c.url);
    // A refused URL ends the whole test here, because the link's fields mean nothing after a
    // failed setup.
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(c.protocol, s.link().protocol);
    EXPECT_EQ(c.host, Str(s.link().hostname));
    EXPECT_EQ(c.port, s.link().port);
    EXPECT_EQ(c.app, Str(s.link().app));
    EXPECT_EQ(c.playpath, Str(s.link().playpath));
    EXPECT_EQ(c.tc_url, Str(s.link().tcUrl));
  }
}

// Covers the URL itself and the options after it: an unknown name, an unknown conn type, an escape
// with one digit in place of two, and conn=O:0 closing an object that was not opened.
TEST(RtmpUrlTest, RefusedUrls) {
  for (const char* url :
       {"rtmp:/h/live/s", "rtmp://", "rtmp://h/live/s bogus=1",
        "rtmp://h/live/s conn=X:1", "rtmp://h/live/s app=a\\4",
        "rtmp://h/live/s conn=O:0", "rtmp://[::1/live/s"}) {
    SCOPED_TRACE(url);
    UrlSetup s(url);
    EXPECT_FALSE(s.ok());
  }
  // An unknown option also logs the list of valid ones, so adding an option to the client means
  // raising the 21 below.
  UrlSetup unknown("rtmp://h/live/s bogus=1");
  EXPECT_EQ(1, unknown.Count("Unknown option bogus"));
  EXPECT_EQ(1, unknown.Count("Valid RTMP options are:"));
  // The header line, then one line per option.
  EXPECT_EQ(1 + 1 + 21, unknown.lines());
  EXPECT_EQ(1,
            unknown.Count("    socks string   Use the specified SOCKS proxy"));
}

// A URL whose host or port cannot be right is refused with its reason:
// never a default port in place of a bad one, never an empty host for the
// resolver.
TEST(RtmpUrlTest, RefusesBadHostsAndPortsWithTheReason) {
  // Follows the port's text in the message. Signed and oversized numbers are repeated too, such as
  // 4294967297, which is 2^32 + 1 and would pass for port 1 if it were cut to 32 bits.
  const std::string kPort = " is not a number from 1 to 65535";
  // Used where the text is not repeated, which includes a run of digits too long to be taken as a
  // number.
  const std::string kNotAPort =
      "the text after the host's ':' is not a port from 1 to 65535";
  const std::string kNoHost = "no host in the URL";
  const struct {
    std::string url;
    std::string reason;
  } kCases[] = {
      {"rtmp://127.0.0.1:99999/live/x", "the port 99999" + kPort},
      // Text that is no number is not repeated: it may be a password.
      {"rtmp://127.0.0.1:abc/live/x", kNotAPort},
      {"rtmp://127.0.0.1:0/live/x", "the port 0" + kPort},
      {"rtmp://127.0.0.1:65536/live/x", "the port 65536" + kPort},
      {"rtmp://127.0.0.1:-1/live/x", "the port -1" + kPort},
      {"rtmp://127.0.0.1:+80/live/x", "the port +80" + kPort},
      {"rtmp://h:4294967297/live/x", "the port 4294967297" + kPort},
      {"rtmp://h:99999999999999999999999/live/x", kNotAPort},
      {"rtmp://h:/live/x", "no port after ':'"},
      {"rtmp://h:", "no port after ':'"},
      {"rtmp://h:1935?k=v", kNotAPort},
      // User information is not a port, and is not repeated.
      {"rtmp://user:secret@h/live/x", kNotAPort},
      {"rtmp://", kNoHost},
      {"rtmp:///live/x", kNoHost},
      {"rtmp://:1935/live/x", kNoHost},
      {"rtmp://[]/live/x", kNoHost},
      {"rtmp://[]:1935/live/x", kNoHost},
      // IPv6 literals: in brackets, or their colons are read as a port.
      {"rtmp://::1/live/x", kNoHost},
      {"rtmp://fe80::1/live/x", kNotAPort},
      {"rtmp://[::1/live/x", "unterminated '[' in the host"},
      {"rtmp://[::1]x/live/x",
       "text after the IPv6 address's ']' that is not a port"},
      {"rtmp://[::1]:0/live/x", "the port 0" + kPort},
      {"rtmp://[::1]:65536/live/x", "the port 65536" + kPort},
      {"rtmp://" + std::string(256, 'h') + "/live/x",
       "the host is longer than 255 characters"},
      {"rtmp://" + std::string(65536, 'h') + "/live/x",
       "the host is longer than 255 characters"},
      {"rtmp:/h/live/x", "no \"://\" in the URL"},
  };
  for (const auto& c : kCases) {
    // The trace is cut because one of the hosts is 65536 characters long.
    SCOPED_TRACE(c.url.substr(0, 60));
    UrlSetup s(c.url);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(1, s.Count("RTMP URL refused: " + c.reason));
    int protocol;
    // Starts at a value other than 0, so the check below shows that a refusal resets the port.
    unsigned port = 7;
    AVal host, playpath, app;
    std::string reason;
    // Calls the splitter directly as well: it must give the same reason that the session setup
    // logs after its prefix.
    EXPECT_FALSE(RTMP_SplitUrl(c.url.c_str(), &protocol, &host, &port,
                               &playpath, &app, &reason));
    EXPECT_EQ(c.reason, reason);
    EXPECT_EQ(0u, port);
    // Holds for all cases, but it bites on the user:secret@h one, whose password must not reach
    // the message.
    EXPECT_EQ(std::string::npos, reason.find("secret"));
  }
}

// Long inputs are accepted exactly up to the limits, or refused at them.
TEST(RtmpUrlTest, LongHostsAndPathsAndNulBytes) {
  // 255 is the longest host accepted; the refusal table above has the 256 case.
  const std::string host255(255, 'h');
  UrlSetup longest_host("rtmp://" + host255 + ":1936/live/s");
  ASSERT_TRUE(longest_host.ok());
  EXPECT_EQ(host255, Str(longest_host.link().hostname));
  EXPECT_EQ(1936, longest_host.link().port);
  // The client takes a 64 KiB play path whole...
  const std::string path(65536, 'p');
  UrlSetup long_path("rtmp://h/live/" + path);
  ASSERT_TRUE(long_path.ok());
  EXPECT_EQ(path, Str(long_path.link().playpath));
  // ...which the pusher's buffer does not hold: refused before a connect.
  EXPECT_EQ("the URL is 65550 bytes long; at most 1023 are taken",
            RtmpUrlProblem("rtmp://h/live/" + path));
  const std::string fits = "rtmp://h/live/" + std::string(1023 - 14, 'p');
  EXPECT_EQ("", RtmpUrlProblem(fits));
  EXPECT_NE("", RtmpUrlProblem(fits + "p"));
  // A NUL byte would cut the URL short where the client reads it.
  EXPECT_EQ("the URL holds a NUL byte",
            RtmpUrlProblem(std::string("rtmp://h/live/s\0x", 17)));
  // The explicit length keeps the bytes behind the NUL: 10 before it, the NUL, and 7 after make
  // 18. Built from the bare literal, the string would end at the NUL.
  EXPECT_EQ("the URL holds a NUL byte",
            RtmpUrlProblem(std::string("rtmp://h:1\0/live/s", 18)));
  // An empty result means the URL is accepted.
  EXPECT_EQ("", RtmpUrlProblem("rtmp://[::1]:1935/live/s?key=1"));
  EXPECT_EQ("the port 99999 is not a number from 1 to 65535",
            RtmpUrlProblem("rtmp://127.0.0.1:99999/live/x"));
  EXPECT_EQ("an option after the URL is refused",
            RtmpUrlProblem("rtmp://h/live/s bogus=1"));
}

TEST(RtmpUrlTest, OptionsAfterTheUrl) {
  // conn=O:1 opens an object, NN:n:2 adds the number 2 to it under the name n, and O:0 closes it,
  // so the boolean after it lands at the top level again. Numbers may be hexadecimal (0x10 is 16),
  // and a backslash with two hex digits stands for a byte, here 20 for a space.
  UrlSetup s(
      "rtmp://h/live/s live=1 conn=S:abc conn=O:1 conn=NN:n:2 conn=O:0 "
      "conn=B:1 timeout=0x10 playlist=no app=other\\20x tcUrl=x");
  ASSERT_TRUE(s.ok());
  const RtmpLink& l = s.link();
  EXPECT_TRUE(l.lFlags & RTMP_LF_LIVE);
  EXPECT_FALSE(l.lFlags & RTMP_LF_PLST);
  EXPECT_EQ(16, l.timeout);
  // The app and tcUrl options win over the values taken from the URL.
  EXPECT_EQ("other x", Str(l.app));
  EXPECT_EQ("x", Str(l.tcUrl));
  // Three extras: the string, the object and the boolean. The count is asserted first because the
  // checks below index into the array.
  ASSERT_EQ(3, l.extras.o_num());
  EXPECT_EQ(AMF_STRING, l.extras.o_props[0].p_type);
  EXPECT_EQ("abc", Str(l.extras.o_props[0].p_aval));
  ASSERT_EQ(AMF_OBJECT, l.extras.o_props[1].p_type);
  ASSERT_EQ(1, l.extras.o_props[1].p_object.o_num());
  EXPECT_EQ("n", Str(l.extras.o_props[1].p_object.o_props[0].p_name));
  EXPECT_EQ(2.0, l.extras.o_props[1].p_object.o_props[0].p_number);
  EXPECT_EQ(AMF_BOOLEAN, l.extras.o_props[2].p_type);
}

// When an option replaces the application, tcUrl is put together anew and spells out the port,
// default or not. A tcUrl taken from the URL leaves out a port the URL did not give.
TEST(RtmpUrlTest, TcUrlForAnOptionApplicationNamesTheEffectivePort) {
  UrlSetup plain("rtmp://h/x/s app=live");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ("rtmp://h:1935/live", Str(plain.link().tcUrl));
  UrlSetup tunnel("rtmpt://h/x/s app=live");
  ASSERT_TRUE(tunnel.ok());
  EXPECT_EQ("rtmpt://h:80/live", Str(tunnel.link().tcUrl));
}

TEST(RtmpUrlTest, SocksOption) {
  UrlSetup s("rtmp://h/live/s socks=proxy:1081");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ("proxy", Str(s.link().sockshost));
  EXPECT_EQ(1081, s.link().socksport);
  UrlSetup d("rtmp://h/live/s socks=proxy");
  ASSERT_TRUE(d.ok());
  // 1080 is the proxy port when the option names none.
  EXPECT_EQ(1080, d.link().socksport);
}

}  // namespace
}  // namespace avcore
