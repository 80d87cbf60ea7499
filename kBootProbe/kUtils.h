/* kBootProbe scalar types and small helpers (CRC-32, little-endian byte streams, delays). */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int32_t kStatus;
typedef int32_t kBool;
typedef uint8_t k8u;
typedef uint16_t k16u;
typedef int32_t k32s;
typedef uint32_t k32u;
typedef uint64_t k64u;
typedef int64_t k64s;
typedef size_t kSize;
typedef char kChar;

#define kOK 1
#define kERROR 0
#define kTRUE 1
#define kFALSE 0

/* Places a function in the hot page of the image, which holds only the DDR loops and the
 * range cache maintenance, so that debugger breakpoints elsewhere never slow them down. */
#if defined(K_BARE_METAL)
#define K_HOT_FUNCTION(name) __attribute__((noinline, section(".hot.text." #name)))
#else
#define K_HOT_FUNCTION(name) __attribute__((noinline))
#endif

/* Fills table with the reflected CRC-32 table of polynomial 0xEDB88320. */
void kUtils_Crc32Table(k32u table[256]);

/* CRC-32 (as zlib computes it) of size bytes at data, continuing from crc (0 to start). */
k32u kUtils_Crc32(k32u crc, const void* data, kSize size);

/* Little-endian byte-stream helpers; they never require alignment. */
k32u kUtils_Read32uLe(const void* bytes);
k64u kUtils_Read64uLe(const void* bytes);
void kUtils_Write32uLe(void* bytes, k32u value);
void kUtils_Write64uLe(void* bytes, k64u value);

/* Busy-waits for at least the given number of microseconds of the system counter. */
void kUtils_DelayUs(k64u microseconds);
