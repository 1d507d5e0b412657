// CRC-16/ARC (reflected polynomial 0xA001, no final XOR), as the
// Reed-Solomon FEC packets carry it. Chain calls by passing the previous
// result as `start`.
#ifndef BASE_RTC_BASE_CRC_H_
#define BASE_RTC_BASE_CRC_H_

#include <cstddef>
#include <cstdint>

namespace rtc {

uint16_t Crc16Update(uint16_t start, const void* buf, size_t len);

}  // namespace rtc

#endif  // BASE_RTC_BASE_CRC_H_
