// Checksums, digests and identifiers shared by the download manager's parts.
#ifndef RESIN_RESIN_UTILS_H_
#define RESIN_RESIN_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace resin {

// CRC-64/XZ (reflected ECMA-182 polynomial, all-ones initial value and final
// XOR). `crc` is inverted on entry and the result on exit, so a checksum
// over several blocks is the chain of calls starting from 0.
uint64_t Crc64Update(uint64_t crc, const void* data, size_t length);

// The CRC-64/XZ of a whole file as an unsigned decimal number; "0" when the
// file cannot be opened. Compared with the storage service's checksum
// header of a finished download.
std::string FileCrc64(const std::string& path);

// Two upper-case hexadecimal digits per byte, high nibble first.
std::string BytesToHex(const void* data, size_t length);

// The MD5 digest as 32 upper-case hexadecimal digits: the task records' keys.
std::string Md5Hex(const void* data, size_t length);
inline std::string Md5Hex(const std::string& text) {
  return Md5Hex(text.data(), text.size());
}

// The current UTC time as "YYYY_MM_DDTHH_MM_SSZ" (20 characters).
std::string UtcTimeStamp();

// 16 random bytes as 32 upper-case hexadecimal digits.
std::string RandomHexId();

}  // namespace resin

#endif  // RESIN_RESIN_UTILS_H_
