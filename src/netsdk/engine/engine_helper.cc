/*
 * Collects the servers a stream URL can be reached at and hands them out in rotation.
 * BuildServerList takes a redirect address if there is one, then the URL's parameters after '@',
 * and last the load-balancer entries after '?'. GetUrlPrivateParamMap splits those parameters, and
 * AddServer checks every entry before it joins the list. GetServer then walks the list by
 * current_index. Nothing here locks, so a list shared between threads needs a lock in its callers.
 */
#include "netsdk/engine/engine_helper.h"

#include "netsdk/common/logger.h"
#include "netsdk/engine/engine_config.h"

namespace zephnet {

bool AddServer(ServerList* list, const std::string& ip, uint32_t port) {
  // The port is unsigned, so this one test also catches negative numbers cast by the callers: -1
  // arrives as 4294967295. Duplicates are not looked for.
  if (port > 65535 || ip.empty()) {
    ZLOGE("invalid param, server=%s:%d", ip.c_str(), static_cast<int>(port));
    return false;
  }
  ZLOGI("add server=[%s:%d]", ip.c_str(), static_cast<int>(port));
  list->servers.push_back(ServerList::Server{ip, port});
  return true;
}

// With `next` the index moves before the entry is read, wrapping at the end: of three servers,
// index 2 leads to (2 + 1) % 3 = 0. A first call with `next` on a fresh list therefore skips the
// first server if there are several. On an empty list the result is false, with ip cleared and
// port left as it was.
bool GetServer(ServerList* list, std::string* ip, uint32_t* port, bool next) {
  ip->clear();
  const size_t size = list->servers.size();
  if (size == 0) {
    ZLOGE("invalid server vec, cur_idx=%d, size=%zu", list->current_index,
          size);
    return false;
  }
  // Brings an index that no longer fits the list back to the start, so the access below stays in
  // bounds.
  if (list->current_index < 0 ||
      static_cast<size_t>(list->current_index) >= size) {
    list->current_index = 0;
  }
  if (next) {
    list->current_index = static_cast<int32_t>(
        (static_cast<size_t>(list->current_index) + 1) % size);
  }
  const ServerList::Server& server = list->servers[list->current_index];
  *ip = server.ip;
  *port = server.port;
  ZLOGI("get server=%s:%d, next_server_flag=%d", ip->c_str(),
        static_cast<int>(*port), next ? 1 : 0);
  return true;
}

void ClearServerList(ServerList* list) {
  list->servers.clear();
  list->current_index = 0;
}

// Splits what follows the first separator at each '&'. "s@a=1&b=&c=2" with '@' gives a=1 and c=2,
// as pairs with an empty key or value are dropped. A value may itself contain '=': "k=a=b" gives k
// the value "a=b".
std::map<std::string, std::string> GetUrlPrivateParamMap(const std::string& url,
                                                         char separator) {
  std::map<std::string, std::string> params;
  if (url.size() <= 1) {
    ZLOGE("empty url, size=%zu", url.size());
    return params;
  }
  ZLOGI("get param from url, separator=%c, url=%s", separator, url.c_str());
  const size_t sep = url.find(separator);
  if (sep == std::string::npos || sep == url.size() - 1) {
    ZLOGE("invalid format, url size=%zu, [%c] pos=%lu", url.size(), separator,
          static_cast<unsigned long>(sep));
    return params;
  }
  size_t start = sep + 1;
  while (true) {
    const size_t amp = url.find('&', start);
    const size_t end = amp == std::string::npos ? url.size() : amp;
    // The '=' is looked for from the piece's start on through the rest of
    // the URL; one that lies in a later piece yields no pair here.
    const size_t eq = url.find('=', start);
    if (eq != std::string::npos && eq != start && eq + 1 < end) {
      std::string key = url.substr(start, eq - start);
      std::string value = url.substr(eq + 1, end - eq - 1);
      // emplace does not overwrite, so the first of several pairs with the same key is kept.
      params.emplace(key, value);
      // A value may be a session id, a signature or a key: only its name
      // and length are logged.
      ZLOGI("get url params, %s=*** (%zu bytes)", key.c_str(), value.size());
    }
    if (amp == std::string::npos)
      break;
    start = amp + 1;
  }
  ZLOGI("url params size=%zu", params.size());
  return params;
}

void GetSingleTenfold(const std::string& text, ServerList* list) {
  const size_t colon = text.find(':');
  // An entry with no colon, or with nothing after it, is skipped; an empty host gets as far as
  // AddServer and is refused there.
  if (colon == std::string::npos || colon + 1 >= text.size())
    return;
  const std::string ip = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  ZLOGI("tenfold slb result=[%s:%s]", ip.c_str(), port_text.c_str());
  // A negative number becomes a port above 65535 and is refused.
  AddServer(list, ip, static_cast<uint32_t>(ReadConfigNumber(port_text)));
}

void GetTenfoldIpAndPort(const std::string& url, ServerList* list) {
  // Whatever the list held is dropped, even if the URL then yields no server. The slb_ip entry is
  // added before the slb_i_multi ones, so it is the first to be tried.
  ClearServerList(list);
  const std::map<std::string, std::string> params =
      GetUrlPrivateParamMap(url, '?');
  auto single = params.find("slb_ip");
  if (single != params.end())
    GetSingleTenfold(single->second, list);
  auto multi = params.find("slb_i_multi");
  if (multi != params.end()) {
    const std::string& value = multi->second;
    size_t start = 0;
    // For "a:1||b:2" the pieces are "a:1", an empty one that is skipped, and "b:2". After the last
    // piece start is 9, past the size of 8, which ends the loop.
    while (start <= value.size()) {
      size_t bar = value.find('|', start);
      if (bar == std::string::npos)
        bar = value.size();
      if (bar > start)
        GetSingleTenfold(value.substr(start, bar - start), list);
      start = bar + 1;
    }
  }
  ZLOGI("tenfold server size=%zu", list->servers.size());
}

// The redirect and sfu_ip paths append to the list, and only the load-balancer path clears it, so
// entries from an earlier call can remain and make the result true.
bool BuildServerList(const std::string& redirect_ip,
                     int32_t redirect_port,
                     const std::string& url,
                     ServerList* list) {
  if (!redirect_ip.empty()) {
    AddServer(list, redirect_ip, static_cast<uint32_t>(redirect_port));
    // A redirect is final: if AddServer refuses it, the URL's own servers are not tried.
    return !list->servers.empty();
  }
  const std::map<std::string, std::string> params =
      GetUrlPrivateParamMap(url, '@');
  auto ip = params.find("sfu_ip");
  bool added = false;
  if (ip != params.end() && !ip->second.empty()) {
    auto port_text = params.find("sfu_port");
    int32_t port = 0;
    // Uses the overload that reports missing digits, since a plain 0 could not be told from a port
    // given as "0".
    if (port_text != params.end() &&
        ReadConfigNumber(port_text->second, &port)) {
      added = AddServer(list, ip->second, static_cast<uint32_t>(port));
    } else {
      // Without a port the named server cannot be reached; the URL's other
      // sources (load balancer, then DNS) are tried instead.
      ZLOGW("sfu_ip without usable sfu_port, sfu_ip=%s", ip->second.c_str());
    }
  }
  // Also reached when AddServer has refused the port, for instance 70000.
  if (!added)
    GetTenfoldIpAndPort(url, list);
  return !list->servers.empty();
}

// Without '@' find returns npos, and substr then yields the whole URL.
std::string GetStreamName(const std::string& url) {
  return url.substr(0, url.find('@'));
}

std::string GetUrlWithoutParams(const std::string& url) {
  // A '?' takes precedence even behind an '@': "s@a=1?b=2" is cut to "s@a=1". The '@' counts only
  // when there is no '?', and with neither the URL comes back whole.
  size_t cut = url.find('?');
  if (cut == std::string::npos)
    cut = url.find('@');
  return url.substr(0, cut);
}

}  // namespace zephnet
