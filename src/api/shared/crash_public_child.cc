// An application that turns crash capture on through the public settings
// alone: it includes only the public headers and links only libtavo.so.
//   crash_public_child <upload URL> crash   sets the hosts, makes a pusher
//                                           and faults in a callback of
//                                           the SDK
//   crash_public_child <upload URL> start   does the same without the
//                                           fault, then waits for a line
//                                           (or end of input) on stdin
// The folders come from the environment (HOME, XDG_CACHE_HOME).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_service_hosts.h"
#include "api/pusher/tavo_push_debug_log.h"

namespace {

// Not a null constant: the compiler must emit a real store, which faults.
int* volatile g_nowhere = nullptr;

__attribute__((noinline, no_sanitize("address", "undefined"))) void Fault() {
  *g_nowhere = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    return 64;
  const bool crash = std::strcmp(argv[2], "crash") == 0;

  TavoLiveServiceHosts hosts;
  hosts.crashUploadEndpoint = argv[1];
  TavoLiveServiceSettings::setServiceHosts(hosts);

  auto pusher = TavoLivePusher::initWithConfig(TavoLivePushConfig::init());
  if (!pusher) {
    fprintf(stderr, "crash_public_child: no pusher\n");
    return 2;
  }
  if (crash) {
    // Capture reports only crashes with the SDK on the stack: the fault is
    // in the application's sink, called from inside the SDK.
    TavoPushDebugLog::setDebugViewShown(true);
    TavoPushDebugLog::setSink([](const std::string&) { Fault(); });
    fprintf(stderr, "crash_public_child: faulting\n");
    TavoPushDebugLog::addDebugLine("fault");
    fprintf(stderr, "crash_public_child: still alive\n");
    return 3;
  }
  fprintf(stderr, "crash_public_child: started\n");
  // The start-up uploads run on the SDK's own threads: the parent says
  // when it has seen them.
  char line[16];
  (void)fgets(line, sizeof(line), stdin);
  pusher->destory();
  return 0;
}
