// libcurl and the two dozen libraries behind it are opened when the SDK first
// calls libcurl, not when a program that links the SDK starts: a push to an
// RTMP server with no service host never needs them. curl_library.cc defines
// the libcurl calls the SDK makes and forwards each to the library it opens;
// the callers include <curl/curl.h> and call libcurl as usual.
#ifndef PLATFORM_FOUNDATION_CURL_LIBRARY_H_
#define PLATFORM_FOUNDATION_CURL_LIBRARY_H_

#include <string>

namespace platform {

// Loads libcurl if that has not been tried yet. Empty when it is loaded;
// otherwise why it is not, and then every libcurl call fails as libcurl's
// own calls fail (no handle, an error code) and curl_easy_strerror says
// that libcurl is missing.
std::string CurlLoadError();

// Opens `file` and resolves every call from it into a table of its own,
// leaving the process's table alone. Returns why that failed, else empty.
std::string ProbeCurlLibraryForTesting(const char* file);

// Makes the first load open `file` instead of libcurl. Only before anything
// has called libcurl (a test in a process of its own).
void UseCurlLibraryForTesting(const char* file);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_CURL_LIBRARY_H_
