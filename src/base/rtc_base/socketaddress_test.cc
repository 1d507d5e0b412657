/*
 * Checks the address types by value and by round trip: IP texts are parsed, classified and
 * printed, then endpoints are built from names, texts and parsed IPs and compared with their
 * expected text. The last test sends endpoints through the BSD storage form and back. The tests
 * share only the helper Ip, which turns a text into an address and reports a text that does not
 * parse.
 */
#include "base/rtc_base/socketaddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include "gtest/gtest.h"

namespace rtc {
namespace {

IPAddress Ip(const char* text) {
  IPAddress ip;
  EXPECT_TRUE(IPFromString(text, &ip)) << text;
  return ip;
}

TEST(IPAddressTest, FamiliesEqualityAndPredicates) {
  // A family other than IPv4 and IPv6 collapses to AF_UNSPEC, so the AF_UNIX address below equals
  // a default one.
  EXPECT_EQ(AF_UNSPEC, IPAddress(AF_UNIX).family());
  EXPECT_EQ("0.0.0.0", IPAddress(AF_INET).ToString());
  EXPECT_EQ("::", IPAddress(AF_INET6).ToString());
  EXPECT_EQ("", IPAddress().ToString());
  EXPECT_EQ(IPAddress(), IPAddress(AF_UNIX));
  EXPECT_NE(IPAddress(AF_INET), IPAddress(AF_INET6));
  // The integer is read in host order, top byte first: 0x0A, 0x01, 0x02, 0x03 gives 10.1.2.3.
  EXPECT_EQ(Ip("10.1.2.3"), IPAddress(0x0A010203u));
  EXPECT_NE(Ip("10.1.2.3"), Ip("10.1.2.4"));

  struct Case {
    const char* ip;
    bool any;
    bool loopback;
  };
  const Case kCases[] = {
      {"0.0.0.0", true, false},           {"127.0.0.1", false, true},
      {"127.9.9.9", false, true},         {"::", true, false},
      {"::ffff:0.0.0.0", true, false},    {"::1", false, true},
      {"::ffff:127.0.0.1", false, false}, {"192.168.1.1", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(c.any, IPIsAny(Ip(c.ip)));
    EXPECT_EQ(c.loopback, IPIsLoopback(Ip(c.ip)));
  }
  EXPECT_TRUE(IPIsUnspec(IPAddress()));
  EXPECT_FALSE(IPIsAny(IPAddress()));
}

TEST(IPAddressTest, FromAddrInfo) {
  IPAddress ip;
  EXPECT_FALSE(IPFromAddrInfo(nullptr, &ip));
  // An entry whose ai_addr is null is refused, like a null entry.
  addrinfo empty = {};
  EXPECT_FALSE(IPFromAddrInfo(&empty, &ip));

  sockaddr_in6 a6 = {};
  a6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::5", &a6.sin6_addr);
  addrinfo info = {};
  info.ai_addr = reinterpret_cast<sockaddr*>(&a6);
  ASSERT_TRUE(IPFromAddrInfo(&info, &ip));
  EXPECT_EQ("2001:db8::5", ip.ToString());

  // `info` still points at `a6`, so changing the family in place is enough to make the same entry
  // unsupported.
  a6.sin6_family = AF_UNIX;
  EXPECT_FALSE(IPFromAddrInfo(&info, &ip));
}

TEST(SocketAddressTest, TextAndClassification) {
  EXPECT_EQ("[::1]:443", SocketAddress(Ip("::1"), 443).ToString());
  EXPECT_EQ("1.2.3.4:5", SocketAddress("1.2.3.4", 5).ToString());
  EXPECT_EQ("example.org:80", SocketAddress("example.org", 80).ToString());

  SocketAddress named("localhost", 80);
  EXPECT_TRUE(named.IsUnresolvedIP());
  EXPECT_FALSE(named.literal());
  EXPECT_FALSE(SocketAddress("1.2.3.4", 5).IsUnresolvedIP());

  // "localhost" makes an any address loopback, nothing else.
  SocketAddress v6("localhost", 1);
  v6.SetResolvedIP(IPAddress(AF_INET6));
  EXPECT_TRUE(v6.IsLoopbackIP());
  v6.SetResolvedIP(Ip("2001:db8::1"));
  EXPECT_FALSE(v6.IsLoopbackIP());
  v6.SetResolvedIP(Ip("::1"));
  EXPECT_TRUE(v6.IsLoopbackIP());
  EXPECT_EQ("localhost:1", v6.ToString());  // resolved keeps the name

  // The same kind of address as above but without the name "localhost", so it is any and not
  // loopback.
  SocketAddress any(IPAddress(AF_INET), 1);
  EXPECT_TRUE(any.IsAnyIP());
  EXPECT_FALSE(any.IsLoopbackIP());

  // SetIP with an address drops the name "host" but leaves port 9, unlike SetResolvedIP above.
  SocketAddress set("host", 9);
  set.SetIP(Ip("9.9.9.9"));
  EXPECT_EQ("9.9.9.9:9", set.ToString());
}

TEST(SocketAddressTest, SockAddrRoundTrip) {
  for (const char* text : {"192.0.2.7", "2001:db8::7"}) {
    SCOPED_TRACE(text);
    SocketAddress addr(Ip(text), 5004);
    // Only the IPv6 socket address has a scope field, so the IPv4 case uses 0, the value it can
    // get back.
    addr.SetScopeID(addr.family() == AF_INET6 ? 3 : 0);
    sockaddr_storage ss;
    const size_t len = addr.ToSockAddrStorage(&ss);
    EXPECT_EQ(addr.family() == AF_INET ? 16u : 28u, len);
    SocketAddress back;
    ASSERT_TRUE(SocketAddressFromSockAddrStorage(ss, &back));
    EXPECT_EQ(addr.ipaddr(), back.ipaddr());
    EXPECT_EQ(5004, back.port());
    EXPECT_EQ(addr.scope_id(), back.scope_id());
  }
  sockaddr_storage ss;
  EXPECT_EQ(0u, SocketAddress().ToSockAddrStorage(&ss));
  EXPECT_FALSE(SocketAddressFromSockAddrStorage(ss, nullptr));
  ss.ss_family = AF_UNIX;
  SocketAddress out;
  EXPECT_FALSE(SocketAddressFromSockAddrStorage(ss, &out));
}

}  // namespace
}  // namespace rtc
