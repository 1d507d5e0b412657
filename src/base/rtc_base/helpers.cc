/*
 * Turns random bytes into text by indexing a character table, one byte per character. Both string
 * functions draw their bytes through Rng(), which uses the generator installed for tests if there
 * is one and otherwise a secure generator built on first use. The test slot is read and written
 * without a lock, so a replacement must not overlap with calls on other threads.
 */
#include "base/rtc_base/helpers.h"

#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"

namespace rtc {
namespace {

constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returned by reference so that SetRandomGeneratorForTesting can swap the content in place; the
// holder itself is never freed.
std::unique_ptr<RandomGenerator>& TestGenerator() {
  static std::unique_ptr<RandomGenerator>* g =
      new std::unique_ptr<RandomGenerator>();
  return *g;
}

RandomGenerator& Rng() {
  if (TestGenerator())
    return *TestGenerator();
  // Never destroyed: threads may still ask for random bytes at exit.
  static SecureRandomGenerator* const secure = new SecureRandomGenerator();
  return *secure;
}

}  // namespace

bool SecureRandomGenerator::Init(const void* seed, size_t len) {
  return true;
}

bool SecureRandomGenerator::Generate(void* buf, size_t len) {
  // RAND_bytes takes an int length; larger requests go in pieces.
  uint8_t* out = static_cast<uint8_t*>(buf);
  while (len > 0) {
    const int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    // RAND_bytes returns 1 on success. After a failure the earlier chunks are already written, so
    // the caller must discard the whole buffer.
    if (RAND_bytes(out, chunk) <= 0)
      return false;
    out += chunk;
    len -= static_cast<size_t>(chunk);
  }
  return true;
}

std::unique_ptr<RandomGenerator> SetRandomGeneratorForTesting(
    std::unique_ptr<RandomGenerator> generator) {
  std::unique_ptr<RandomGenerator> previous = std::move(TestGenerator());
  TestGenerator() = std::move(generator);
  return previous;
}

bool CreateRandomStringWithTable(size_t length,
                                 const char* table,
                                 int table_size,
                                 std::string* str) {
  str->clear();
  // A size of 0 would divide by zero; a size that does not divide 256 would
  // favour some characters.
  if (table_size <= 0 || 256 % table_size != 0) {
    RTC_LOG(LS_ERROR) << "Table size must divide 256 evenly!";
    return false;
  }
  std::vector<uint8_t> bytes(length);
  if (length > 0 && !Rng().Generate(bytes.data(), length)) {
    RTC_LOG(LS_ERROR) << "Failed to generate random string!";
    return false;
  }
  str->reserve(length);
  // With 64 characters each one stands for 256 / 64 = 4 byte values. Byte 200 gives index 200 % 64
  // = 8, which is 'I' in kBase64.
  for (uint8_t b : bytes)
    str->push_back(table[b % table_size]);
  return true;
}

std::string CreateRandomString(size_t length) {
  std::string str;
  RTC_CHECK(CreateRandomStringWithTable(length, kBase64, 64, &str));
  return str;
}

}  // namespace rtc
