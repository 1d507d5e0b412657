// rtc::MessageDigest over OpenSSL's EVP digest functions.
#ifndef BASE_RTC_BASE_OPENSSL_DIGEST_H_
#define BASE_RTC_BASE_OPENSSL_DIGEST_H_

#include <string>

#include "base/rtc_base/message_digest.h"

// OpenSSL's own types, declared here so that its headers stay in the .cc.
struct evp_md_ctx_st;
struct evp_md_st;

namespace rtc {

class OpenSSLDigest : public MessageDigest {
 public:
  // An unknown `algorithm` selects no digest: Size() is then 0.
  explicit OpenSSLDigest(const std::string& algorithm);
  ~OpenSSLDigest() override;
  OpenSSLDigest(const OpenSSLDigest&) = delete;
  OpenSSLDigest& operator=(const OpenSSLDigest&) = delete;

  size_t Size() const override;
  void Update(const void* buf, size_t len) override;
  size_t Finish(void* buf, size_t len) override;

 private:
  evp_md_ctx_st* ctx_;
  const evp_md_st* md_;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_OPENSSL_DIGEST_H_
