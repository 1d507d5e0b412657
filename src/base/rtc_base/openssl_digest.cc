/*
 * Hashes a message fed in pieces through one OpenSSL context that is initialised again after every
 * result, so an object can serve many messages in turn. An unknown algorithm leaves md_ null,
 * which turns Update into a no-op and makes Finish return 0.
 */
#include "base/rtc_base/openssl_digest.h"

#include <openssl/evp.h>

namespace rtc {
namespace {

const EVP_MD* DigestByName(const std::string& algorithm) {
  if (algorithm == DIGEST_MD5)
    return EVP_md5();
  if (algorithm == DIGEST_SHA_1)
    return EVP_sha1();
  if (algorithm == DIGEST_SHA_224)
    return EVP_sha224();
  if (algorithm == DIGEST_SHA_256)
    return EVP_sha256();
  if (algorithm == DIGEST_SHA_384)
    return EVP_sha384();
  if (algorithm == DIGEST_SHA_512)
    return EVP_sha512();
  return nullptr;
}

}  // namespace

OpenSSLDigest::OpenSSLDigest(const std::string& algorithm)
    : ctx_(EVP_MD_CTX_new()), md_(DigestByName(algorithm)) {
  EVP_MD_CTX_reset(ctx_);
  if (md_)
    EVP_DigestInit_ex(ctx_, md_, nullptr);
}

OpenSSLDigest::~OpenSSLDigest() {
  EVP_MD_CTX_free(ctx_);
}

size_t OpenSSLDigest::Size() const {
  if (!md_)
    return 0;
  return static_cast<size_t>(EVP_MD_size(md_));
}

void OpenSSLDigest::Update(const void* buf, size_t len) {
  if (!md_)
    return;
  EVP_DigestUpdate(ctx_, buf, len);
}

size_t OpenSSLDigest::Finish(void* buf, size_t len) {
  // A short buffer is refused before finalising, so the data hashed so far is kept: SHA-256 with
  // len 20 returns 0, and a retry with 32 bytes still succeeds.
  if (!md_ || len < Size())
    return 0;
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx_, static_cast<unsigned char*>(buf), &md_len);
  // Ready for the next message.
  EVP_DigestInit_ex(ctx_, md_, nullptr);
  return md_len;
}

}  // namespace rtc
