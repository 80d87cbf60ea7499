/* kBootProbe helpers that the test sequence itself does not use. */
#include "kUtils.h"

#include "kLog.h"

/* Offers CRC-32 by table lookup, little-endian conversion and a busy-wait on the log's clock.
   kUtils_Crc32 has kUtils_Crc32Table fill its table on the first call and reuses it afterwards. */
void kUtils_Crc32Table(k32u table[256])
{
    for (k32u n = 0; n < 256; ++n) {
        k32u c = n;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) ? (0xEDB88320U ^ (c >> 1)) : (c >> 1);
        }
        table[n] = c;
    }
}

k32u kUtils_Crc32(k32u crc, const void* data, kSize size)
{
    static k32u table[256];
    static kBool ready = kFALSE;
    if (!ready) {
        kUtils_Crc32Table(table);
        ready = kTRUE;
    }

    const k8u* bytes = (const k8u*)data;
    /* Inverting on entry undoes the inversion of the previous result, so data can be checked in
       pieces by passing each result to the next call. */
    crc = ~crc;
    for (kSize i = 0; i < size; ++i) {
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

k32u kUtils_Read32uLe(const void* bytes)
{
    const k8u* b = (const k8u*)bytes;
    /* The casts come before the shifts: a plain byte promotes to int, and 0x80 << 24 would
       overflow it. */
    return (k32u)b[0] | ((k32u)b[1] << 8) | ((k32u)b[2] << 16) | ((k32u)b[3] << 24);
}

k64u kUtils_Read64uLe(const void* bytes)
{
    const k8u* b = (const k8u*)bytes;
    return (k64u)kUtils_Read32uLe(b) | ((k64u)kUtils_Read32uLe(b + 4) << 32);
}

void kUtils_Write32uLe(void* bytes, k32u value)
{
    k8u* b = (k8u*)bytes;
    for (int i = 0; i < 4; ++i) {
        b[i] = (k8u)(value >> (8 * i));
    }
}

void kUtils_Write64uLe(void* bytes, k64u value)
{
    kUtils_Write32uLe(bytes, (k32u)value);
    kUtils_Write32uLe((k8u*)bytes + 4, (k32u)(value >> 32));
}

void kUtils_DelayUs(k64u microseconds)
{
    k64u start = kNow();
    while (kNow() - start < microseconds) {
    }
}
