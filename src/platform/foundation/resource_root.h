// Where an SDK component finds the resources shipped beside it (the mobile
// OS's framework bundle): a folder next to the library, or one the host
// application names.
//
//   platform::SetResourceRootFolder("/opt/app/res");   // host's choice
//   std::string root = platform::ResourceRootFolder("marlo-ios.Bundle");
#ifndef PLATFORM_FOUNDATION_RESOURCE_ROOT_H_
#define PLATFORM_FOUNDATION_RESOURCE_ROOT_H_

#include <string>

namespace platform {

// The folder of the loaded module that holds this code (libtavo.so, or the
// executable when the SDK is linked statically), without a final "/"; empty
// when the loader does not tell.
std::string ModuleFolder();

// The folder set with SetResourceRootFolder, else ModuleFolder() joined
// with `bundle_name`.
std::string ResourceRootFolder(const std::string& bundle_name);

// The host's resource folder; empty goes back to the default.
void SetResourceRootFolder(const std::string& folder);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_RESOURCE_ROOT_H_
