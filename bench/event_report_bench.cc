// Assembling and encoding one "mediaInfo" report of about sixty fields
// (common, push and event fields merged, empty texts dropped, the sorted
// query percent-encoded), beside libcurl's curl_easy_escape over the same
// keys and values joined the same way. The figure is the ratio.
#include <curl/curl.h>

#include <string>

#include "api/pusher/zeph_live_event_report_util.h"
#include "benchmark/benchmark.h"

namespace event_report_bench {

// A media report's own fields: the statistics text and forty numbers.
ZephReportParams MediaInfoFields() {
  ZephReportParams f;
  f["value"] = std::string("mediaInfo");
  f["mediaInfo"] = std::string(
      "vcf:20,vrf:20,vef:20,vuf:20,aef:47,auf:47,veb:812,vub:798,aeb:64,"
      "aub:64,lisp:1,cpu:37.500000,mem:182.250000");
  for (int i = 0; i < 40; ++i)
    f["field" + std::to_string(i)] = int64_t{1000 + i * 37};
  return f;
}

void BM_EventReport_AssembleAndEncode(benchmark::State& state) {
  auto& util = ZephLiveEventReportUtil::sharedInstance();
  const ZephReportParams fields = MediaInfoFields();
  size_t bytes = 0, count = 0;
  for (auto _ : state) {
    ZephReportParams all = util.parseParam(fields);
    std::string query = ZephLiveEventReportUtil::queryStringFromParams(all);
    bytes += query.size();
    count = all.size();
    benchmark::DoNotOptimize(query);
  }
  state.counters["fields"] = static_cast<double>(count);
  state.counters["query_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EventReport_AssembleAndEncode);

void BM_EventReport_CurlEscape(benchmark::State& state) {
  auto& util = ZephLiveEventReportUtil::sharedInstance();
  // The same merged fields as text, made once: only the encoding is timed,
  // the reference has no assembly step.
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [key, value] : util.parseParam(MediaInfoFields())) {
    ZephReportParams one{{key, value}};
    const std::string q = ZephLiveEventReportUtil::queryStringFromParams(one);
    char* decoded =
        curl_easy_unescape(nullptr, q.c_str() + q.find('=') + 1, 0, nullptr);
    texts.emplace_back(key, decoded ? decoded : "");
    curl_free(decoded);
  }
  CURL* curl = curl_easy_init();
  for (auto _ : state) {
    std::string query;
    for (const auto& [key, value] : texts) {
      if (!query.empty())
        query.push_back('&');
      char* k =
          curl_easy_escape(curl, key.data(), static_cast<int>(key.size()));
      char* v =
          curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
      query += k;
      query.push_back('=');
      query += v;
      curl_free(k);
      curl_free(v);
    }
    benchmark::DoNotOptimize(query);
  }
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_EventReport_CurlEscape);

}  // namespace event_report_bench
