/*
 * Table-driven tests of the URL parameter parser, the server-list builders, the cyclic walk
 * through a list and the URL trimming. Table rows pair an input with its exact result, and a
 * failure names the row it came from. Most tests also capture the log and require a given line
 * exactly once, so the wording of those lines is part of what is checked.
 */
#include "netsdk/engine/engine_helper.h"

#include <map>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "netsdk/common/testing/netsdk_log_capture.h"

namespace zephnet {
namespace {

using Params = std::map<std::string, std::string>;
using zephnet_test::ScopedNetsdkLog;

// Flattens the list to "ip:port" strings in list order, so one comparison covers addresses, ports
// and order.
std::vector<std::string> Servers(const ServerList& list) {
  std::vector<std::string> out;
  for (const ServerList::Server& s : list.servers)
    out.push_back(s.ip + ":" + std::to_string(s.port));
  return out;
}

TEST(EngineHelperTest, PrivateParams) {
  struct Case {
    const char* url;
    char separator;
    Params expected;
    const char* line;
  };
  // A null `line` leaves the log unchecked. In the last row '?' is not found, so the logged
  // position is npos, which prints as 18446744073709551615 where size_t has 64 bits. URLs shorter
  // than two characters get the "empty url" line instead.
  const Case kCases[] = {
      {"nubo://h/app/s@sfu_ip=192.0.2.1&sfu_port=8000",
       '@',
       {{"sfu_ip", "192.0.2.1"}, {"sfu_port", "8000"}},
       "url params size=2"},
      {"u?a=1&a=22", '?', {{"a", "1"}}, "get url params, a=*** (2 bytes)"},
      // Every value is masked, whatever its name.
      {"u?sessionid=s3cr3t&h=abc",
       '?',
       {{"sessionid", "s3cr3t"}, {"h", "abc"}},
       "get url params, sessionid=*** (6 bytes)"},
      {"u?a=&b=2", '?', {{"b", "2"}}, nullptr},
      {"u?=1&b=2", '?', {{"b", "2"}}, nullptr},
      {"u?a=1&&b=2", '?', {{"a", "1"}, {"b", "2"}}, nullptr},
      {"u?a&b=2", '?', {{"b", "2"}}, nullptr},
      {"u?k=v=w", '?', {{"k", "v=w"}}, nullptr},
      {"u?", '?', {}, "invalid format, url size=2, [?] pos=1"},
      {"u", '?', {}, "empty url, size=1"},
      {"", '?', {}, "empty url, size=0"},
      {"uvw",
       '?',
       {},
       "invalid format, url size=3, [?] pos=18446744073709551615"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    ScopedNetsdkLog log;
    EXPECT_EQ(c.expected, GetUrlPrivateParamMap(c.url, c.separator));
    if (c.line) {
      EXPECT_EQ(1, log.Count(c.line));
    }
  }
}

TEST(EngineHelperTest, LoadBalancerServers) {
  struct Case {
    const char* url;
    std::vector<std::string> servers;
    const char* line;
  };
  const Case kCases[] = {
      {"u?slb_i_multi=192.0.2.1:80||192.0.2.2:81&slb_ip=192.0.2.3:82",
       {"192.0.2.3:82", "192.0.2.1:80", "192.0.2.2:81"},
       "tenfold server size=3"},
      {"u?slb_ip=192.0.2.1", {}, nullptr},
      {"u?slb_ip=192.0.2.1:", {}, nullptr},
      {"u?slb_ip=192.0.2.1:70000", {}, "invalid param, server=192.0.2.1:70000"},
      {"u?slb_ip=:80", {}, "invalid param, server=:80"},
      {"u?slb_ip=192.0.2.1:4294967377", {}, nullptr},  // never wraps to 81
      {"u?slb_i_multi=|192.0.2.1:80|", {"192.0.2.1:80"}, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    ScopedNetsdkLog log;
    ServerList list;
    // Start from a used list: even a URL that yields no server has to drop the old entry and put
    // the index back to 0.
    list.servers.push_back({"stale", 1});
    list.current_index = 3;
    GetTenfoldIpAndPort(c.url, &list);
    EXPECT_EQ(c.servers, Servers(list));
    EXPECT_EQ(0, list.current_index);
    if (c.line) {
      EXPECT_EQ(1, log.Count(c.line));
    }
  }
}

TEST(EngineHelperTest, BuildServerListSources) {
  struct Case {
    const char* name;
    const char* redirect_ip;
    const char* url;
    std::vector<std::string> servers;
  };
  // Port 1106 is passed for each row, so the rows with an empty redirect IP show that a redirect
  // port alone selects nothing. In the fallback row '@' follows the slb_ip value, and the port
  // must still come out as 82.
  const Case kCases[] = {
      {"redirect first",
       "198.51.100.7",
       "u@sfu_ip=192.0.2.1&sfu_port=8000",
       {"198.51.100.7:1106"}},
      {"named server",
       "",
       "u@sfu_ip=192.0.2.1&sfu_port=8000",
       {"192.0.2.1:8000"}},
      {"named server without port falls back",
       "",
       "u?slb_ip=192.0.2.3:82@sfu_ip=192.0.2.1",
       {"192.0.2.3:82"}},
      {"named server with a port that is no number",
       "",
       "u@sfu_ip=192.0.2.1&sfu_port=x",
       {}},
      {"load balancer", "", "u?slb_ip=192.0.2.3:82", {"192.0.2.3:82"}},
      {"nothing: resolve by DNS", "", "nubo://media.example/app/s", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedNetsdkLog log;
    ServerList list;
    EXPECT_EQ(!c.servers.empty(),
              BuildServerList(c.redirect_ip, 1106, c.url, &list));
    EXPECT_EQ(c.servers, Servers(list));
  }
  ScopedNetsdkLog log;
  ServerList list;
  BuildServerList("", 0, "u@sfu_ip=192.0.2.1", &list);
  EXPECT_EQ(1, log.Count("sfu_ip without usable sfu_port"));
}

TEST(EngineHelperTest, GetServerWalksTheListInACycle) {
  ScopedNetsdkLog log;
  ServerList list;
  // Preset outputs show what a failed call touches: the IP is cleared, the port keeps 77.
  std::string ip = "old";
  uint32_t port = 77;
  EXPECT_FALSE(GetServer(&list, &ip, &port, true));
  EXPECT_EQ("", ip);
  EXPECT_EQ(77u, port);
  EXPECT_EQ(1, log.Count("invalid server vec, cur_idx=0, size=0"));

  for (const char* s : {"192.0.2.1", "192.0.2.2", "192.0.2.3"})
    ASSERT_TRUE(AddServer(&list, s, 80));
  // The index starts at 0 and moves before the read, so the walk begins with the second server and
  // reaches the first one third.
  std::vector<std::string> walked;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(GetServer(&list, &ip, &port, true));
    walked.push_back(ip);
  }
  EXPECT_THAT(walked, testing::ElementsAre("192.0.2.2", "192.0.2.3",
                                           "192.0.2.1", "192.0.2.2"));
  GetServer(&list, &ip, &port, false);
  EXPECT_EQ("192.0.2.2", ip);

  ServerList two;
  AddServer(&two, "a", 1);
  AddServer(&two, "b", 2);
  two.current_index = 5;  // outside the list: back to 0 first
  GetServer(&two, &ip, &port, true);
  EXPECT_EQ("b", ip);
  EXPECT_EQ(2u, port);
  ClearServerList(&two);
  EXPECT_TRUE(two.servers.empty());
  EXPECT_EQ(0, two.current_index);
}

TEST(EngineHelperTest, UrlTrimming) {
  struct Case {
    const char* url;
    const char* stream_name;
    const char* base;
  };
  // The fourth row has '@' before '?': the base is cut at '?' and keeps the '@' part, while the
  // stream name is cut at '@' whatever follows.
  const Case kCases[] = {
      {"nubo://h/a/s", "nubo://h/a/s", "nubo://h/a/s"},
      {"nubo://h/a/s?x=1", "nubo://h/a/s?x=1", "nubo://h/a/s"},
      {"nubo://h/a/s@sfu_ip=1", "nubo://h/a/s", "nubo://h/a/s"},
      {"nubo://h/a/s@sfu_ip=1?x=1", "nubo://h/a/s", "nubo://h/a/s@sfu_ip=1"},
      {"nubo://h/a/s?x=1@y", "nubo://h/a/s?x=1", "nubo://h/a/s"},
      {"", "", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.stream_name, GetStreamName(c.url)) << c.url;
    EXPECT_EQ(c.base, GetUrlWithoutParams(c.url)) << c.url;
  }
}

}  // namespace
}  // namespace zephnet
