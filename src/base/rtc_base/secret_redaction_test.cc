#include "base/rtc_base/secret_redaction.h"

#include <string>

#include "gtest/gtest.h"

namespace rtc {
namespace {

struct RedactionCase {
  std::string in;
  std::string out;
};

TEST(SecretRedactionTest, MasksEverySecretAndKeepsTheRest) {
  const RedactionCase kCases[] = {
      // URLs without a query stay whole: host, application and stream name
      // are what a report needs.
      {"rtmp://127.0.0.1:1935/live/s1", "rtmp://127.0.0.1:1935/live/s1"},
      {"nubo://edge.example/live/s1", "nubo://edge.example/live/s1"},
      {"rtmp://h/live/s?auth_key=SECRET123&txSecret=S2",
       "rtmp://h/live/s?auth_key=***&txSecret=***"},
      {"nubo://h:9000/app/s?txSecret=S2&txTime=5F&sign=ab",
       "nubo://h:9000/app/s?txSecret=***&txTime=***&sign=***"},
      // Any parameter, not only the known names; empty values stay empty.
      {"https://h/p?a=1&b=&c=3;d=4", "https://h/p?a=***&b=&c=***;d=***"},
      // A bare parameter may be the key itself.
      {"rtmp://h/live/s?SECRET123", "rtmp://h/live/s?***"},
      {"rtmp://h/live/s?key=SE%43RET%3D%26x", "rtmp://h/live/s?key=***"},
      {"http://h/p?token=abc#frag", "http://h/p?token=***#***"},
      {"http://h/p#access_token=abc&state=1",
       "http://h/p#access_token=***&state=***"},
      {"rtmp://user:pass@h:1935/live/s", "rtmp://***@h:1935/live/s"},
      {"http://u@h/?", "http://***@h/?"},
      {"http://a@b@h/x?q=1", "http://***@h/x?q=***"},
      // A password holding '/' is user information all the same; a port
      // before a later '@' (a nubo server's parameters) is not.
      {"rtmp://u:SECRET/b@h:1935/live/s", "rtmp://***@h:1935/live/s"},
      {"nubo://h:9000/live/s@sfu_ip=1.2.3.4",
       "nubo://h:9000/live/s@sfu_ip=1.2.3.4"},
      // So does a password holding '?', '#' or a space, which end an
      // address: the user information runs to the '@'.
      {"http://alice:pa?ssSECRET@h/x", "http://***@h/x"},
      {"rtmp://alice:pa#SECRET@h/live/s", "rtmp://***@h/live/s"},
      {"pushing rtmp://alice:pa SECRET@h/live/s to",
       "pushing rtmp://***@h/live/s to"},
      {"nubo://alice:pa?SECRET@h/live/s@sfu_ip=1.2.3.4",
       "nubo://***@h/live/s@sfu_ip=1.2.3.4"},
      // Every option after an RTMP URL may carry a credential.
      {"url rtmp://h/live/s conn=S:SECRET pubPasswd=P  token=T x",
       "url rtmp://h/live/s conn=*** pubPasswd=***  token=*** x"},
      // URLs inside running text and quotes.
      {"start url: rtmp://h/l/s?auth_key=X ok, rtmp://h/l/t done",
       "start url: rtmp://h/l/s?auth_key=*** ok, rtmp://h/l/t done"},
      {"{\"pushurl\":\"rtmp://h/l/s?k=SECRET\"}",
       "{\"pushurl\":\"rtmp://h/l/s?k=***\"}"},
      // Percent-encoded URL inside a report query.
      {"/r?pushurl=rtmp%3A%2F%2Fh%2Fl%2Fs%3Fauth_key%3DSECRET123%26txSecret%"
       "3DS2"
       "&x=1",
       "/r?pushurl=rtmp%3A%2F%2Fh%2Fl%2Fs%3Fauth_key%3D***%26txSecret%3D***"
       "&x=1"},
      // Headers and parameters outside URLs.
      {"Authorization: Basic dTpw\r\nHost: h", "Authorization: ***\r\nHost: h"},
      {"proxy-authorization:Digest x=1", "proxy-authorization:***"},
      {"auth Bearer eyJ.abc.def end", "auth Bearer *** end"},
      {"auth_key=SECRET123 txSecret=S2, token=t;",
       "auth_key=*** txSecret=***, token=***;"},
      // Nothing to hide.
      {"size 720x1280 fps=20 bitrate=900", "size 720x1280 fps=20 bitrate=900"},
      {"", ""},
      {"://nothing before", "://nothing before"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, RedactSecrets(c.in));
    EXPECT_EQ(c.out, RedactSecrets(c.out)) << "not idempotent";
    if (c.in != c.out) {
      EXPECT_TRUE(MayHoldSecret(c.in));
    }
  }
  EXPECT_FALSE(MayHoldSecret("[VideoEncoder] size 720x1280 fps=20"));
}

TEST(SecretRedactionTest, MalformedInputLeavesNoSecret) {
  const std::string kSecret = "SECRET123";
  std::string nul_url = "rtmp://h/l/s?auth_key=SEC";
  nul_url.push_back('\0');
  nul_url += "RET123&x=1";
  std::string huge = "rtmp://h/l/s?";
  for (int i = 0; huge.size() < 64 * 1024; ++i)
    huge += "p" + std::to_string(i) + "=" + kSecret + "&";
  const std::string kCases[] = {
      "rtmp://h/l/s?auth_key=SECRET123",     // unterminated query
      "rtmp://h/l/s?auth_key=SECRET123%",    // '%' at the end
      "rtmp://h/l/s?auth_key=%SECRET123%2",  // broken escapes
      "rtmp://SECRET123@",                   // user-info, no host
      "rtmp://h/l/s?&&==SECRET123&=",        // empty names
      "x://?SECRET123",                      // no host, no path
      nul_url,
      huge,
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.substr(0, 60));
    const std::string out = RedactSecrets(c);
    EXPECT_EQ(std::string::npos, out.find(kSecret));
    EXPECT_EQ(std::string::npos, out.find("RET123"));
  }
}

}  // namespace
}  // namespace rtc
