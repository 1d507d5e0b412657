#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "output/rtmp/rtmp.h"
#include "output/rtmp/rtmp_log.h"

namespace avcore {
namespace {

std::string Str(const AVal& v) {
  return v.av_len > 0 ? std::string(v.av_val, v.av_len) : std::string();
}

std::vector<std::string>* g_url_lines = nullptr;
void CollectUrl(int, const char* format, va_list args) {
  char buf[2048];
  vsnprintf(buf, sizeof(buf), format, args);
  if (g_url_lines)
    g_url_lines->push_back(buf);
}

// A session set up from a URL, with the client's log lines.
class UrlSetup {
 public:
  explicit UrlSetup(const std::string& url) : url_(url.begin(), url.end()) {
    url_.push_back('\0');
    g_url_lines = &lines_;
    RTMP_SetLogCallback(&CollectUrl);
    session_ = RTMP_Allocate();
    RTMP_InitSession(session_);
    ok_ = RTMP_SetupFromUrl(session_, url_.data()) == 1;
  }
  ~UrlSetup() {
    RTMP_Free(session_);
    RTMP_SetLogCallback(nullptr);
    g_url_lines = nullptr;
  }
  bool ok() const { return ok_; }
  const RtmpLink& link() const { return session_->Link; }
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
      {"rtmp://h:99999/live/s", 0, "h", 1935, "live", "s",
       "rtmp://h:99999/live"},
      {"rtmp://h", 0, "h", 1935, "", "", "rtmp://h"},
      {"rtmp://h/live?slist=abc.flv&x", 0, "h", 1935, "live?slist=abc.flv&x",
       "abc.flv", "rtmp://h/live?slist=abc.flv&x"},
      {"rtmp://h/a/%zz%4", 0, "h", 1935, "a", "%zz%4", "rtmp://h/a"},
      {"rtmp://[::1]:1936/live/s", 0, "::1", 1936, "live", "s",
       "rtmp://[::1]:1936/live"},
      {"rtmp://[fd00::2]/live/s", 0, "fd00::2", 1935, "live", "s",
       "rtmp://[fd00::2]/live"},
  };
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(c.url);
    UrlSetup s(c.url);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(c.protocol, s.link().protocol);
    EXPECT_EQ(c.host, Str(s.link().hostname));
    EXPECT_EQ(c.port, s.link().port);
    EXPECT_EQ(c.app, Str(s.link().app));
    EXPECT_EQ(c.playpath, Str(s.link().playpath));
    EXPECT_EQ(c.tc_url, Str(s.link().tcUrl));
  }
}

TEST(RtmpUrlTest, RefusedUrls) {
  for (const char* url :
       {"rtmp:/h/live/s", "rtmp://", "rtmp://h/live/s bogus=1",
        "rtmp://h/live/s conn=X:1", "rtmp://h/live/s app=a\\4",
        "rtmp://h/live/s conn=O:0", "rtmp://[::1/live/s"}) {
    SCOPED_TRACE(url);
    UrlSetup s(url);
    EXPECT_FALSE(s.ok());
  }
  UrlSetup unknown("rtmp://h/live/s bogus=1");
  EXPECT_EQ(1, unknown.Count("Unknown option bogus"));
  EXPECT_EQ(1, unknown.Count("Valid RTMP options are:"));
  // The header line, then one line per option.
  EXPECT_EQ(1 + 1 + 21, unknown.lines());
  EXPECT_EQ(1,
            unknown.Count("    socks string   Use the specified SOCKS proxy"));
}

TEST(RtmpUrlTest, OptionsAfterTheUrl) {
  UrlSetup s(
      "rtmp://h/live/s live=1 conn=S:abc conn=O:1 conn=NN:n:2 conn=O:0 "
      "conn=B:1 timeout=0x10 playlist=no app=other\\20x tcUrl=x");
  ASSERT_TRUE(s.ok());
  const RtmpLink& l = s.link();
  EXPECT_TRUE(l.lFlags & RTMP_LF_LIVE);
  EXPECT_FALSE(l.lFlags & RTMP_LF_PLST);
  EXPECT_EQ(16, l.timeout);
  EXPECT_EQ("other x", Str(l.app));
  EXPECT_EQ("x", Str(l.tcUrl));
  ASSERT_EQ(3, l.extras.o_num());
  EXPECT_EQ(AMF_STRING, l.extras.o_props[0].p_type);
  EXPECT_EQ("abc", Str(l.extras.o_props[0].p_aval));
  ASSERT_EQ(AMF_OBJECT, l.extras.o_props[1].p_type);
  ASSERT_EQ(1, l.extras.o_props[1].p_object.o_num());
  EXPECT_EQ("n", Str(l.extras.o_props[1].p_object.o_props[0].p_name));
  EXPECT_EQ(2.0, l.extras.o_props[1].p_object.o_props[0].p_number);
  EXPECT_EQ(AMF_BOOLEAN, l.extras.o_props[2].p_type);
}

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
  EXPECT_EQ(1080, d.link().socksport);
}

}  // namespace
}  // namespace avcore
