#include "base/rtc_base/base64.h"

#include <cctype>

namespace rtc {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// 0..63 for a digit; kPadValue, kSpaceValue or kIllegal otherwise.
constexpr uint8_t kPadValue = 0xFD;
constexpr uint8_t kSpaceValue = 0xFE;
constexpr uint8_t kIllegal = 0xFF;

uint8_t DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z')
    return static_cast<uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z')
    return static_cast<uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9')
    return static_cast<uint8_t>(c - '0' + 52);
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  if (c == kPad)
    return kPadValue;
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f')
    return kSpaceValue;
  return kIllegal;
}

// Moves `dpos` past characters the parse mode skips; true while data remains.
bool SkipIgnored(const char* data,
                 size_t len,
                 size_t* dpos,
                 Base64::DecodeFlags parse) {
  while (*dpos < len) {
    const uint8_t v = DecodeChar(data[*dpos]);
    const bool skip =
        (parse == Base64::DO_PARSE_WHITE && v == kSpaceValue) ||
        (parse == Base64::DO_PARSE_ANY && (v == kSpaceValue || v == kIllegal));
    if (!skip)
      return true;
    ++*dpos;
  }
  return false;
}

// Collects up to four digits (with padding) of one group starting at
// *dpos. Returns the number of digits; *padded counts the '=' seen.
size_t GetNextQuantum(const char* data,
                      size_t len,
                      size_t* dpos,
                      Base64::DecodeFlags parse,
                      uint8_t qbuf[4],
                      size_t* padded) {
  size_t digits = 0;
  *padded = 0;
  while (digits + *padded < 4) {
    if (!SkipIgnored(data, len, dpos, parse))
      break;
    const uint8_t v = DecodeChar(data[*dpos]);
    if (v < 64) {
      if (*padded > 0)
        break;  // a digit after padding
      qbuf[digits++] = v;
    } else if (v == kPadValue) {
      if (digits < 2)
        break;  // padding needs at least two digits before it
      ++*padded;
    } else {
      break;
    }
    ++*dpos;
  }
  return digits;
}

}  // namespace

std::string Base64::Encode(const uint8_t* data, size_t len) {
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < len; i += 3) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < len) {
    uint32_t v = data[i] << 16;
    if (i + 1 < len)
      v |= data[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < len ? kAlphabet[(v >> 6) & 63] : kPad;
    out += kPad;
  }
  return out;
}

bool Base64::DecodeFromArray(const char* data,
                             size_t len,
                             DecodeFlags flags,
                             std::vector<uint8_t>* result,
                             size_t* data_used) {
  result->clear();
  result->reserve(len);
  const DecodeFlags parse_flags = flags & DO_PARSE_MASK;
  const DecodeFlags pad_flags = flags & DO_PAD_MASK;
  const DecodeFlags term_flags = flags & DO_TERM_MASK;

  size_t dpos = 0;
  bool success = true;
  uint8_t qbuf[4];
  while (dpos < len) {
    size_t padded = 0;
    const size_t digits =
        GetNextQuantum(data, len, &dpos, parse_flags, qbuf, &padded);
    if (digits >= 2)
      result->push_back(static_cast<uint8_t>((qbuf[0] << 2) | (qbuf[1] >> 4)));
    if (digits >= 3)
      result->push_back(static_cast<uint8_t>((qbuf[1] << 4) | (qbuf[2] >> 2)));
    if (digits >= 4) {
      result->push_back(static_cast<uint8_t>((qbuf[2] << 6) | qbuf[3]));
      continue;
    }
    // A short group ends the data.
    if (digits == 1) {
      success = false;  // six bits cannot make a byte
    } else if (digits == 2 && (qbuf[1] & 0x0F) != 0) {
      success = false;  // unused low bits must be zero
    } else if (digits == 3 && (qbuf[2] & 0x03) != 0) {
      success = false;
    }
    const bool completed = digits > 0 && digits + padded == 4;
    if (digits > 0) {
      if (pad_flags == DO_PAD_YES && !completed)
        success = false;
      if (pad_flags == DO_PAD_NO && padded > 0)
        success = false;
    }
    break;
  }
  // Skip what the parse mode ignores at the end.
  SkipIgnored(data, len, &dpos, parse_flags);
  if (term_flags != DO_TERM_ANY && dpos != len) {
    if (term_flags == DO_TERM_BUFFER || term_flags == 0)
      success = false;
  }
  if (data_used)
    *data_used = dpos;
  return success;
}

}  // namespace rtc
