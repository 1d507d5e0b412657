// The engine's server list and the private parameters of stream URLs.
//
// A URL may name its media server after '@' ("sfu_ip", "sfu_port"), or list
// servers picked by a load balancer after '?' ("slb_ip" = ip:port,
// "slb_i_multi" = ip:port|ip:port...), as key=value pairs joined by '&'.
#ifndef NETSDK_ENGINE_ENGINE_HELPER_H_
#define NETSDK_ENGINE_ENGINE_HELPER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zephnet {

struct ServerList {
  struct Server {
    std::string ip;
    uint32_t port = 0;
  };

  std::vector<Server> servers;  // in the order added; duplicates allowed
  int32_t current_index = 0;
};

// Appends a server with a non-empty IP and a port up to 65535; false (list
// unchanged) otherwise.
bool AddServer(ServerList* list, const std::string& ip, uint32_t port);

// The current server, after advancing one step (cyclically) when `next` is
// set. An index outside the list starts again at 0. False for an empty list
// (the port is then left alone).
bool GetServer(ServerList* list, std::string* ip, uint32_t* port, bool next);

// Empties the list; the index goes back to 0.
void ClearServerList(ServerList* list);

// The key=value pairs after the first `separator`; the first occurrence of
// a key wins; pairs with an empty key or value are skipped.
std::map<std::string, std::string> GetUrlPrivateParamMap(const std::string& url,
                                                         char separator);

// Adds one server written as ip:port.
void GetSingleTenfold(const std::string& text, ServerList* list);

// Refills the list from the load-balancer parameters: "slb_ip" first, then
// each server of "slb_i_multi".
void GetTenfoldIpAndPort(const std::string& url, ServerList* list);

// The engine's choice of servers for a connect: the redirect address when
// one is set; else the server named after '@' (when "sfu_ip" comes with a
// usable "sfu_port"); else the load-balancer servers. True when the list
// then holds a server; false means the engine resolves the name instead.
bool BuildServerList(const std::string& redirect_ip,
                     int32_t redirect_port,
                     const std::string& url,
                     ServerList* list);

// The URL up to its first '@'.
std::string GetStreamName(const std::string& url);

// The URL up to its first '?', or when it has none up to its first '@'.
// Two URLs with the same result name the same stream.
std::string GetUrlWithoutParams(const std::string& url);

}  // namespace zephnet

#endif  // NETSDK_ENGINE_ENGINE_HELPER_H_
