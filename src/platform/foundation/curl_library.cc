/*
 * Defines the libcurl functions under their own names and forwards them to a library opened at run
 * time, so the program can start without libcurl installed. The first call loads the library and
 * fills a table of function pointers, which later calls share. The table counts as usable when all
 * its symbols resolved; otherwise the wrappers return null handles or error codes, and the reason
 * is available as text.
 */
#include "platform/foundation/curl_library.h"

#include <dlfcn.h>

#include <cstdarg>
#include <string>

// The calls are defined here under their own names, which the checking
// macros of curl.h would rewrite.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace platform {

namespace {

// The ABI generation of libcurl since 2006 (7.16), 8.x included.
const char* g_library_file = "libcurl.so.4";

// Taking each type with decltype keeps the pointers in step with curl.h without calling or linking
// to the functions. A new forwarded call needs a field here, a Resolve line in LoadCurlCalls and a
// wrapper below.
struct CurlCalls {
  decltype(&curl_global_init) global_init;
  decltype(&curl_global_cleanup) global_cleanup;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_pause) easy_pause;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_wait) multi_wait;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_getdate) getdate;
  decltype(&curl_version_info) version_info;
  std::string error;    // why the library is not usable, else empty
  std::string missing;  // what curl_easy_strerror says then
};

// T is deduced from the field, so the compiler cannot tell whether the name matches it; the two
// must be paired by hand. The first missing symbol is kept in the error and later ones do not
// replace it.
template <typename T>
void Resolve(void* library, const char* name, T* call, std::string* error) {
  *call = reinterpret_cast<T>(dlsym(library, name));
  if (!*call && error->empty())
    *error = std::string(name) + " is missing";
}

CurlCalls LoadCurlCalls(const char* file) {
  // Value initialisation leaves the pointers null if the library cannot be opened.
  CurlCalls c{};
  // Kept open for the life of the process: transfers may run at any time.
  void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // dlerror may return null, and building a string from null is undefined, hence the fallback
    // text.
    const char* why = dlerror();
    c.error = why ? why : std::string("cannot open ") + file;
  } else {
    // A single unresolved name makes the whole library unusable: if curl_multi_wakeup alone is
    // absent, the error reads "curl_multi_wakeup is missing" and Loaded returns null, although the
    // other pointers are set.
    Resolve(library, "curl_global_init", &c.global_init, &c.error);
    Resolve(library, "curl_global_cleanup", &c.global_cleanup, &c.error);
    Resolve(library, "curl_easy_init", &c.easy_init, &c.error);
    Resolve(library, "curl_easy_cleanup", &c.easy_cleanup, &c.error);
    Resolve(library, "curl_easy_setopt", &c.easy_setopt, &c.error);
    Resolve(library, "curl_easy_getinfo", &c.easy_getinfo, &c.error);
    Resolve(library, "curl_easy_perform", &c.easy_perform, &c.error);
    Resolve(library, "curl_easy_pause", &c.easy_pause, &c.error);
    Resolve(library, "curl_easy_strerror", &c.easy_strerror, &c.error);
    Resolve(library, "curl_multi_init", &c.multi_init, &c.error);
    Resolve(library, "curl_multi_cleanup", &c.multi_cleanup, &c.error);
    Resolve(library, "curl_multi_add_handle", &c.multi_add_handle, &c.error);
    Resolve(library, "curl_multi_remove_handle", &c.multi_remove_handle,
            &c.error);
    Resolve(library, "curl_multi_perform", &c.multi_perform, &c.error);
    Resolve(library, "curl_multi_wait", &c.multi_wait, &c.error);
    Resolve(library, "curl_multi_poll", &c.multi_poll, &c.error);
    Resolve(library, "curl_multi_wakeup", &c.multi_wakeup, &c.error);
    Resolve(library, "curl_multi_info_read", &c.multi_info_read, &c.error);
    Resolve(library, "curl_slist_append", &c.slist_append, &c.error);
    Resolve(library, "curl_slist_free_all", &c.slist_free_all, &c.error);
    Resolve(library, "curl_url", &c.url, &c.error);
    Resolve(library, "curl_url_cleanup", &c.url_cleanup, &c.error);
    Resolve(library, "curl_url_set", &c.url_set, &c.error);
    Resolve(library, "curl_getdate", &c.getdate, &c.error);
    Resolve(library, "curl_version_info", &c.version_info, &c.error);
  }
  // Built in advance because curl_easy_strerror returns a bare pointer, which needs text that
  // outlives the call.
  if (!c.error.empty())
    c.missing = "libcurl could not be loaded: " + c.error;
  return c;
}

const CurlCalls& Calls() {
  // Loading happens once, even when several threads arrive together, and its result is final: a
  // failed load is not tried again.
  static const CurlCalls calls = LoadCurlCalls(g_library_file);
  return calls;
}

// The table when every call resolved, else null.
const CurlCalls* Loaded() {
  const CurlCalls& calls = Calls();
  return calls.error.empty() ? &calls : nullptr;
}

}  // namespace

// Empty when the library is usable. Asking also triggers the load if nothing has done so yet.
std::string CurlLoadError() {
  return Calls().error;
}

// Loads into a temporary table, so the shared one used by the wrappers is neither filled nor
// changed.
std::string ProbeCurlLibraryForTesting(const char* file) {
  return LoadCurlCalls(file).error;
}

// Takes effect only before the first use of Calls, which reads the name once. The pointer is
// stored, not the text, so the string must stay valid until then.
void UseCurlLibraryForTesting(const char* file) {
  g_library_file = file;
}

}  // namespace platform

using platform::CurlCalls;
using platform::Loaded;

// The calls the SDK makes, as libcurl declares them. Without the library
// they fail the way libcurl's own do when it cannot start: no handle, or
// an error code.
extern "C" {

CURLcode curl_global_init(long flags) {
  const CurlCalls* c = Loaded();
  // Loaded is checked before the pointer is used, here and in the other wrappers, since a failed
  // load can leave pointers null.
  return c ? c->global_init(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup(void) {
  // Without the library nothing was initialised, so there is nothing to undo.
  if (const CurlCalls* c = Loaded())
    c->global_cleanup();
}

CURL* curl_easy_init(void) {
  const CurlCalls* c = Loaded();
  return c ? c->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (const CurlCalls* c = Loaded())
    c->easy_cleanup(handle);
}

// The one argument after the option is read as its option type says, as
// libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const CurlCalls* c = Loaded();
  if (!c)
    return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  // Option numbers are grouped by argument type in steps of 10000, so the ranges are tested in
  // ascending order. CURLOPT_TIMEOUT (13) is read as a long, CURLOPT_URL (10002) as a pointer,
  // CURLOPT_WRITEFUNCTION (20011) as a function pointer and CURLOPT_INFILESIZE_LARGE (30115) as a
  // curl_off_t; blobs, from 40000, are pointers again. Reading a variadic argument as the wrong
  // type is undefined, so a new option group would need its own branch.
  if (option < CURLOPTTYPE_OBJECTPOINT)
    code = c->easy_setopt(handle, option, va_arg(args, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    code = c->easy_setopt(handle, option, va_arg(args, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    code = c->easy_setopt(handle, option, va_arg(args, void (*)(void)));
  else if (option < CURLOPTTYPE_BLOB)
    code = c->easy_setopt(handle, option, va_arg(args, curl_off_t));
  else
    code = c->easy_setopt(handle, option, va_arg(args, void*));
  va_end(args);
  return code;
}

// Every query takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const CurlCalls* c = Loaded();
  if (!c)
    return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  // The answer may be a long, a double or a string, but what is passed is its address, so one
  // pointer read covers them all.
  const CURLcode code = c->easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  const CurlCalls* c = Loaded();
  return c ? c->easy_perform(handle) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  const CurlCalls* c = Loaded();
  return c ? c->easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const CurlCalls* c = Loaded();
  // Without the library, any code gives the load failure text. It belongs to the static table, so
  // the pointer stays valid after the return and the caller must not free it.
  return c ? c->easy_strerror(code) : platform::Calls().missing.c_str();
}

CURLM* curl_multi_init(void) {
  const CurlCalls* c = Loaded();
  return c ? c->multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const CurlCalls* c = Loaded();
  // Matches the null that curl_multi_init returns without the library: the caller has no valid
  // handle to pass.
  return c ? c->multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const CurlCalls* c = Loaded();
  return c ? c->multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const CurlCalls* c = Loaded();
  return c ? c->multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const CurlCalls* c = Loaded();
  // Without the library, `running` is not written, so the return code must be checked before the
  // count is used.
  return c ? c->multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wait(CURLM* multi,
                          struct curl_waitfd extra_fds[],
                          unsigned int extra_nfds,
                          int timeout_ms,
                          int* ret) {
  const CurlCalls* c = Loaded();
  // Without the library this returns at once instead of waiting, and `ret` is left alone; a loop
  // that ignores the code would spin.
  return c ? c->multi_wait(multi, extra_fds, extra_nfds, timeout_ms, ret)
           : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi,
                          struct curl_waitfd extra_fds[],
                          unsigned int extra_nfds,
                          int timeout_ms,
                          int* ret) {
  const CurlCalls* c = Loaded();
  // As with curl_multi_wait, failure is immediate and leaves `ret` unwritten.
  return c ? c->multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret)
           : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const CurlCalls* c = Loaded();
  return c ? c->multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  const CurlCalls* c = Loaded();
  if (!c) {
    // The count is cleared so that a caller draining messages does not act on an old value.
    if (msgs_in_queue)
      *msgs_in_queue = 0;
    return nullptr;
  }
  return c->multi_info_read(multi, msgs_in_queue);
}

struct curl_slist* curl_slist_append(struct curl_slist* list,
                                     const char* data) {
  const CurlCalls* c = Loaded();
  // Null is libcurl's own sign of a failed append; the list passed in is left as it was.
  return c ? c->slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  // Without the library, curl_slist_append returned no list, so there is nothing to free.
  if (const CurlCalls* c = Loaded())
    c->slist_free_all(list);
}

CURLU* curl_url(void) {
  const CurlCalls* c = Loaded();
  return c ? c->url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (const CurlCalls* c = Loaded())
    c->url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle,
                       CURLUPart what,
                       const char* part,
                       unsigned int flags) {
  const CurlCalls* c = Loaded();
  return c ? c->url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

time_t curl_getdate(const char* date, const time_t* unused) {
  const CurlCalls* c = Loaded();
  // The same -1 that curl_getdate gives for a date it cannot parse, so callers need no extra case.
  return c ? c->getdate(date, unused) : -1;
}

curl_version_info_data* curl_version_info(CURLversion version) {
  const CurlCalls* c = Loaded();
  // Callers must check for null before reading the fields.
  return c ? c->version_info(version) : nullptr;
}

}  // extern "C"
