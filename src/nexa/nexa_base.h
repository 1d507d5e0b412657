// Base services of the Nexa library: the one aligned allocator every module
// uses, the return codes with their fixed messages, the error report, the
// wall-clock reading and MD5 (the weight files' check).
//
// Every block from nexa_malloc / nexa_calloc_array / nexa_realloc starts on a
// 32-byte boundary and is released with nexa_free only.
#ifndef NEXA_NEXA_BASE_H_
#define NEXA_NEXA_BASE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Return codes; nexa_message gives the text that belongs to each.
enum {
  NEXA_RET_OK = 0,
  NEXA_RET_ERR_PARA = 1,
  NEXA_RET_ERR_MEM = 2,
  NEXA_RET_ERR_NOT_SUPPORT = 4,
  NEXA_RET_ERR_FILE = 8,
  NEXA_RET_ERR_UNINIT = 16,
  NEXA_RET_ERR_UNKNOWN = 32,
  NEXA_RET_ERR_EOF = 64,
  NEXA_RET_ERR_WAIT = 128,
  NEXA_RET_ERR_LENGTH = 256,
  NEXA_RET_ERR_EXISTS = 257,
  NEXA_RET_ERR_NOT_FOUND = 258,
};

// The thirteen texts in table order (the twelve codes, then the lock text,
// which has no code).
extern const char* const nexa_messages[13];

// The text of a return code; "Unknown error!" for a code outside the table.
const char* nexa_message(int code);

// The library's messages: lines of the SDK's log (log core warnings), never
// the application's stdout, unless a sink is set.
void nexa_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Receives each message as formatted, its line end included; null sends
// them to the SDK's log again.
using nexa_print_sink = void (*)(const char* text);
void nexa_set_print_sink(nexa_print_sink sink);

// Prints one report with nexa_print:
// "Error occurred: %s \nError position:\nFile:%s:%d\n".
void nexa_report(const char* message, const char* file, int line);

// A 32-aligned block of `length` bytes, or null for a length of 0 or less,
// above PTRDIFF_MAX - 48 (the header would wrap), or when the heap refuses.
void* nexa_malloc(int64_t length);
// A zero-filled block of count * element_size bytes; null when the product
// is 0 or less or overflows.
void* nexa_calloc_array(int64_t count, int64_t element_size);
// Grows `block` to `new_length` (never shrinks: a block already that long is
// returned as it is). On failure returns null and `block` stays valid.
void* nexa_realloc(void* block, int64_t new_length);
// Test seam: the `n`-th nexa_malloc on this thread from now on (1: the
// next one) returns null, as if the heap refused it; 0 disarms. Lets tests
// reach the out-of-memory paths of routines that allocate several blocks.
void nexa_fail_nth_allocation(int64_t n);
// Releases a block of the three above; null is ignored.
void nexa_free(void* block);

// Wall-clock time in ms (seconds * 1000 + microseconds * 0.001), read from
// the base real-time clock so tests can drive it with a simulated clock.
double nexa_time_ms(void);
// The same reading (seconds * 1000 + microseconds / 1000).
double get_current_time(void);

// RFC 1321 MD5 of `length` bytes into digest[16]. 0, 1 for a null pointer or
// a negative length, 2 when the working state cannot be allocated.
int nexa_md5(uint8_t* digest, const void* data, int32_t length);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_NEXA_BASE_H_
