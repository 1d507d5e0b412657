// Message digests by algorithm name ("md5", "sha-1", "sha-224", "sha-256",
// "sha-384", "sha-512"; names are case-sensitive).
#ifndef BASE_RTC_BASE_MESSAGE_DIGEST_H_
#define BASE_RTC_BASE_MESSAGE_DIGEST_H_

#include <cstddef>
#include <string>

namespace rtc {

extern const char DIGEST_MD5[];
extern const char DIGEST_SHA_1[];
extern const char DIGEST_SHA_224[];
extern const char DIGEST_SHA_256[];
extern const char DIGEST_SHA_384[];
extern const char DIGEST_SHA_512[];

class MessageDigest {
 public:
  virtual ~MessageDigest() = default;
  // Bytes of the digest; 0 for an unknown algorithm.
  virtual size_t Size() const = 0;
  virtual void Update(const void* buf, size_t len) = 0;
  // Writes the digest and starts over; 0 when `len` is below Size().
  virtual size_t Finish(void* buf, size_t len) = 0;
};

// Null for an unknown algorithm.
MessageDigest* CreateMessageDigest(const std::string& alg);

// Digest of `input` into `output`; the bytes written, 0 for an unknown
// algorithm or a too small output.
size_t ComputeDigest(const std::string& alg,
                     const void* input,
                     size_t in_len,
                     void* output,
                     size_t out_len);

}  // namespace rtc

#endif  // BASE_RTC_BASE_MESSAGE_DIGEST_H_
