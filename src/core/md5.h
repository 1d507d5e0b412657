// MD5 (RFC 1321) of a byte range, as 16 raw bytes. Used to name crash
// reports; not for security.
#ifndef CORE_MD5_H_
#define CORE_MD5_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace avbase {

struct Md5State {
  uint32_t words[4];
  uint32_t bit_count[2];  // low word first
  uint8_t block[64];
};

void Md5Init(Md5State* state);
void Md5Update(Md5State* state, const void* data, size_t length);
// The 64-step compression of one block.
void Md5Transform(Md5State* state, const uint32_t block[16]);
// Pads, appends the length and returns the digest: word A first, each word
// little-endian. Always 16 bytes; not hexadecimal.
std::string Md5Final(Md5State* state);

std::string Md5Digest(const void* data, size_t length);

}  // namespace avbase

#endif  // CORE_MD5_H_
