// Random strings over a cryptographically secure generator (the WebSocket
// handshake key).
#ifndef BASE_RTC_BASE_HELPERS_H_
#define BASE_RTC_BASE_HELPERS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace rtc {

class RandomGenerator {
 public:
  virtual ~RandomGenerator() = default;
  virtual bool Init(const void* seed, size_t len) = 0;
  virtual bool Generate(void* buf, size_t len) = 0;
};

// The process-wide generator: OpenSSL's RAND_bytes. Init does nothing.
class SecureRandomGenerator : public RandomGenerator {
 public:
  bool Init(const void* seed, size_t len) override;
  bool Generate(void* buf, size_t len) override;
};

// `length` characters of the Base64 alphabet. Aborts when no random bytes
// can be had.
std::string CreateRandomString(size_t length);

// `length` characters of `table`, whose size must divide 256 so that every
// character is equally likely. Logs and returns false otherwise, or when the
// generator fails.
bool CreateRandomStringWithTable(size_t length,
                                 const char* table,
                                 int table_size,
                                 std::string* str);

// Tests only: replaces the process-wide generator (null restores the secure
// one) and returns the previous replacement.
std::unique_ptr<RandomGenerator> SetRandomGeneratorForTesting(
    std::unique_ptr<RandomGenerator> generator);

}  // namespace rtc

#endif  // BASE_RTC_BASE_HELPERS_H_
