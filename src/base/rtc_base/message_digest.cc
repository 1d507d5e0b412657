/*
 * Creates digests by algorithm name on top of OpenSSLDigest, and offers a one-call form that
 * creates, updates and finishes one.
 */
#include "base/rtc_base/message_digest.h"

#include <memory>

#include "base/rtc_base/openssl_digest.h"

namespace rtc {

const char DIGEST_MD5[] = "md5";
const char DIGEST_SHA_1[] = "sha-1";
const char DIGEST_SHA_224[] = "sha-224";
const char DIGEST_SHA_256[] = "sha-256";
const char DIGEST_SHA_384[] = "sha-384";
const char DIGEST_SHA_512[] = "sha-512";

MessageDigest* CreateMessageDigest(const std::string& alg) {
  MessageDigest* digest = new OpenSSLDigest(alg);
  // A size of 0 marks a name OpenSSLDigest does not know. Otherwise the caller owns the returned
  // object.
  if (digest->Size() == 0) {
    delete digest;
    digest = nullptr;
  }
  return digest;
}

size_t ComputeDigest(const std::string& alg,
                     const void* input,
                     size_t in_len,
                     void* output,
                     size_t out_len) {
  // Owned here, so the digest is freed on each return path.
  std::unique_ptr<MessageDigest> digest(CreateMessageDigest(alg));
  if (!digest)
    return 0;
  digest->Update(input, in_len);
  return digest->Finish(output, out_len);
}

}  // namespace rtc
