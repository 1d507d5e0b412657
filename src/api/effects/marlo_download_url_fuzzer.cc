// The file downloader rewrites only a URL's scheme ("http:" or none becomes
// "https:"): whatever URL comes in, what goes out names the same host,
// port, path, query and fragment, as libcurl's own parser reads them.
#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "api/effects/marlo_file_downloader.h"

namespace {

struct Parts {
  bool ok = false;
  std::string scheme, host, port, path, query, fragment, user;
};

std::string Get(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK)
    return "<none>";
  std::string value(text);
  curl_free(text);
  return value;
}

Parts Parse(const std::string& url) {
  Parts p;
  CURLU* u = curl_url();
  if (!u)
    abort();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    p.ok = true;
    p.scheme = Get(u, CURLUPART_SCHEME);
    p.host = Get(u, CURLUPART_HOST);
    p.port = Get(u, CURLUPART_PORT);
    p.path = Get(u, CURLUPART_PATH);
    p.query = Get(u, CURLUPART_QUERY);
    p.fragment = Get(u, CURLUPART_FRAGMENT);
    p.user = Get(u, CURLUPART_USER);
  }
  curl_url_cleanup(u);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const std::string out = MarloDownloadOperation::NormalizeUrl(url);
  if (out.empty())
    return 0;  // refused as no URL at all
  const bool no_scheme = url.compare(0, 2, "//") == 0;
  const Parts in = Parse(no_scheme ? "http:" + url : url);
  const Parts got = Parse(out);
  if (!in.ok || !got.ok)
    abort();
  if (in.host != got.host || in.port != got.port || in.path != got.path ||
      in.query != got.query || in.fragment != got.fragment ||
      in.user != got.user)
    abort();
  const bool plain = no_scheme || url.compare(0, 7, "http://") == 0;
  if (plain ? got.scheme != "https" : out != url)
    abort();
  return 0;
}
