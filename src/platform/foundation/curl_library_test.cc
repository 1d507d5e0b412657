#include "platform/foundation/curl_library.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "platform/foundation/url_session.h"

namespace platform {
namespace {

TEST(CurlLibraryTest, ProbeResolvesEveryCallOrSaysWhatIsMissing) {
  struct Case {
    const char* file;
    const char* error_part;  // null: loads
  };
  const Case kCases[] = {
      {"libcurl.so.4", nullptr},
      {"libtavo_no_such_curl.so.4", "libtavo_no_such_curl.so.4"},
      // A library that opens but is not libcurl.
      {"libz.so.1", "curl_global_init is missing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string error = ProbeCurlLibraryForTesting(c.file);
    if (!c.error_part)
      EXPECT_EQ("", error);
    else
      EXPECT_NE(std::string::npos, error.find(c.error_part)) << error;
  }
}

// Without libcurl every call fails at once, errors name the missing
// library, and the shared URL session completes its requests as failed
// instead of spinning on a multi handle it never got. In a process of its
// own, where nothing has loaded libcurl yet.
TEST(CurlLibraryTest, WithoutTheLibraryEveryCallFailsAndSaysWhy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    UseCurlLibraryForTesting("libtavo_no_such_curl.so.4");
    bool ok = CurlLoadError().find("libtavo_no_such_curl") != std::string::npos;
    ok &= curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK;
    ok &= curl_easy_init() == nullptr && curl_multi_init() == nullptr &&
          curl_url() == nullptr &&
          curl_version_info(CURLVERSION_NOW) == nullptr;
    ok &= curl_easy_setopt(nullptr, CURLOPT_URL, "http://127.0.0.1/") ==
          CURLE_FAILED_INIT;
    ok &= std::string(curl_easy_strerror(CURLE_OK))
              .find("libcurl could not be loaded") != std::string::npos;
    ok &= !UrlSession::IsValidUrl("http://127.0.0.1/");
    auto done = std::make_shared<std::promise<UrlResponse>>();
    UrlSession::Shared().Get(
        "http://127.0.0.1:9/",
        [done](const UrlResponse& r) { done->set_value(r); });
    auto future = done->get_future();
    if (future.wait_for(std::chrono::seconds(10)) !=
        std::future_status::ready) {
      ok = false;
    } else {
      const UrlResponse r = future.get();
      ok &= r.failed && r.error.find("libcurl") != std::string::npos;
    }
    // The session's thread is idle now, not spinning: it used next to no
    // CPU while this thread slept.
    const std::clock_t before = std::clock();
    usleep(300 * 1000);
    ok &= (std::clock() - before) < CLOCKS_PER_SEC / 10;
    fprintf(stderr, "%s\n", ok ? "failed as it should" : "wrong");
    _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "failed as it should");
}

}  // namespace
}  // namespace platform
