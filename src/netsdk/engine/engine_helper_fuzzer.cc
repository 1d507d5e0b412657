// libFuzzer target for the stream-URL helpers and the configuration number
// reader: private parameters after '@' and '?', the server list built from
// them, the stream name and URL base. Whatever the text, servers have an IP
// and a port up to 65535, trimmed URLs are prefixes of the URL, and numbers
// read never wrap.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "netsdk/common/logger.h"
#include "netsdk/engine/engine_config.h"
#include "netsdk/engine/engine_helper.h"

namespace {

void CheckList(zephnet::ServerList* list) {
  for (const auto& server : list->servers) {
    if (server.ip.empty() || server.port > 65535)
      abort();
  }
  std::string ip;
  uint32_t port = 0;
  const size_t size = list->servers.size();
  for (size_t i = 0; i < size + 1; ++i) {
    if (!zephnet::GetServer(list, &ip, &port, true))
      abort();
    if (list->current_index < 0 ||
        static_cast<size_t>(list->current_index) >= size) {
      abort();
    }
  }
}

bool IsPrefix(const std::string& prefix, const std::string& text) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
    return true;
  }();
  (void)quiet;
  if (size > 4096)
    return 0;
  const std::string url(reinterpret_cast<const char*>(data), size);

  for (char separator : {'@', '?'}) {
    for (const auto& [key, value] :
         zephnet::GetUrlPrivateParamMap(url, separator)) {
      if (key.empty() || value.empty())
        abort();
    }
  }
  zephnet::ServerList list;
  const bool found = zephnet::BuildServerList("", 0, url, &list);
  if (found != !list.servers.empty())
    abort();
  if (found)
    CheckList(&list);
  zephnet::ServerList tenfold;
  zephnet::GetSingleTenfold(url, &tenfold);
  if (!tenfold.servers.empty())
    CheckList(&tenfold);

  const std::string name = zephnet::GetStreamName(url);
  const std::string base = zephnet::GetUrlWithoutParams(url);
  if (!IsPrefix(name, url) || !IsPrefix(base, url) ||
      name.find('@') != std::string::npos ||
      (url.find('?') != std::string::npos &&
       base.find('?') != std::string::npos)) {
    abort();
  }

  int32_t value = 0;
  const bool digits = zephnet::ReadConfigNumber(url, &value);
  if (!digits && value != 0)
    abort();
  zephnet::NetsdkConfig config;
  zephnet::ParseConfiguration(
      {{"ws_default_port", url}, {"timer_interval", url}}, &config);
  if (static_cast<uint32_t>(config.trans.ws_default_port) > 65535 ||
      config.trans.timerInterval < 5 || config.trans.timerInterval > 50) {
    abort();
  }
  return 0;
}
