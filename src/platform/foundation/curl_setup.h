// What every libcurl user in the process shares: one global initialisation
// and one set of trusted CA certificates, so that downloads and the URL
// session verify TLS peers alike.
#ifndef PLATFORM_FOUNDATION_CURL_SETUP_H_
#define PLATFORM_FOUNDATION_CURL_SETUP_H_

#include <string>

namespace platform {

// curl_global_init, once per process; safe from any thread.
void EnsureCurlInitialized();

// A PEM file of CA certificates that verify TLS peers; empty (the default)
// means the system's store. Tests point it at a local server's certificate.
void SetTlsCaFile(const std::string& path);
std::string TlsCaFile();

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_CURL_SETUP_H_
