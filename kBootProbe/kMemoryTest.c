/* kBootProbe's DDR test. */
#include "kMemoryTest.h"

#include "kLog.h"
#include "zynqmp_kit.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define kMEMORY_TEST_PATTERN_COUNT 3U

/* Words per 64-byte line: the wide part of each pass moves one line per step. */
#define kMEMORY_TEST_LINE_WORDS 8U

/* Two words in one 128-bit register: the widest access both the host (SSE2) and the A53 (NEON)
 * have. Stores of it stay volatile, so that no pass is merged, reordered or dropped. */
typedef k64u kMemoryTest_Pair __attribute__((vector_size(16)));

/* Every pattern's value at word i is first + i * step: the fixed patterns step by 0, the
 * address pattern starts at 0 and steps by the word size. Returns kFALSE for an unknown one. */
static kBool kMemoryTest_Pattern(k32u pattern, k64u* first, k64u* step)
{
    switch (pattern) {
    case kMEMORY_TEST_PATTERN_FIVES: *first = 0x5555555555555555ULL; *step = 0; return kTRUE;
    case kMEMORY_TEST_PATTERN_AAAS: *first = 0xAAAAAAAAAAAAAAAAULL; *step = 0; return kTRUE;
    case kMEMORY_TEST_PATTERN_OFFSET: *first = 0; *step = sizeof(k64u); return kTRUE;
    default: return kFALSE;
    }
}

/* The first word at or after start whose address is line-aligned, at most count. */
static inline __attribute__((always_inline)) k64u kMemoryTest_LineStart(const volatile k64u* words, k64u count)
{
    k64u misaligned = ((uintptr_t)words / sizeof(k64u)) % kMEMORY_TEST_LINE_WORDS;
    k64u head = (misaligned == 0) ? 0 : kMEMORY_TEST_LINE_WORDS - misaligned;
    return (head < count) ? head : count;
}

/* One line of four pairs, ascending. On AArch64 two stp of q registers (the A53 streams whole
 * written lines without reading them first). On x86 four streaming 128-bit stores: a plain store
 * reads the line in before overwriting it, which costs half as much again as the write itself;
 * memset's string stores skip that read, and so do these. Elsewhere four aligned 128-bit stores. */
static inline __attribute__((always_inline)) void kMemoryTest_StoreLine(volatile k64u* line, kMemoryTest_Pair a,
                                                                        kMemoryTest_Pair b, kMemoryTest_Pair c,
                                                                        kMemoryTest_Pair d)
{
#if defined(__aarch64__)
    __asm__ volatile("stp %q1, %q2, [%0]\n\t"
                     "stp %q3, %q4, [%0, #32]"
                     :
                     : "r"(line), "w"(a), "w"(b), "w"(c), "w"(d)
                     : "memory");
#elif defined(__SSE2__)
    __m128i* pairs = (__m128i*)(uintptr_t)line;
    _mm_stream_si128(&pairs[0], (__m128i)a);
    _mm_stream_si128(&pairs[1], (__m128i)b);
    _mm_stream_si128(&pairs[2], (__m128i)c);
    _mm_stream_si128(&pairs[3], (__m128i)d);
#else
    volatile kMemoryTest_Pair* pairs = (volatile kMemoryTest_Pair*)line;
    pairs[0] = a;
    pairs[1] = b;
    pairs[2] = c;
    pairs[3] = d;
#endif
}

/* Orders the streaming stores before everything after the write pass (the cache maintenance,
 * the verify); on AArch64 the maintenance's dsb does that. */
static inline __attribute__((always_inline)) void kMemoryTest_StoreFence(void)
{
#if defined(__SSE2__) && !defined(__aarch64__)
    _mm_sfence();
#endif
}

/* Loads one line of four pairs, ascending: ldp of q registers on AArch64, four aligned 128-bit
 * loads elsewhere. */
static inline __attribute__((always_inline)) void kMemoryTest_LoadLine(const volatile k64u* line,
                                                                       kMemoryTest_Pair* a, kMemoryTest_Pair* b,
                                                                       kMemoryTest_Pair* c, kMemoryTest_Pair* d)
{
#if defined(__aarch64__)
    __asm__ volatile("ldp %q0, %q1, [%4]\n\t"
                     "ldp %q2, %q3, [%4, #32]"
                     : "=&w"(*a), "=&w"(*b), "=&w"(*c), "=&w"(*d)
                     : "r"(line)
                     : "memory");
#else
    const volatile kMemoryTest_Pair* pairs = (const volatile kMemoryTest_Pair*)line;
    *a = pairs[0];
    *b = pairs[1];
    *c = pairs[2];
    *d = pairs[3];
#endif
}

K_HOT_FUNCTION(WriteMemory) kStatus WriteMemory(k64u address, k64u size, k32u pattern)
{
    volatile k64u* words = (volatile k64u*)(uintptr_t)address;
    k64u count = size / sizeof(k64u);
    k64u first;
    k64u step;
    if (!kMemoryTest_Pattern(pattern, &first, &step)) {
        return kOK;
    }

    /* Single words up to the first line boundary, whole lines, then single words to the end:
     * every word is stored once, from the lowest address upwards. */
    k64u i = 0;
    k64u lineStart = kMemoryTest_LineStart(words, count);
    for (; i < lineStart; ++i) {
        words[i] = first + i * step;
    }
    k64u lineEnd = i + (count - i) / kMEMORY_TEST_LINE_WORDS * kMEMORY_TEST_LINE_WORDS;
    k64u value = first + i * step;
    /* Four independent lanes, each advanced by a whole line, so that no store waits on the
     * addition before it. */
    kMemoryTest_Pair a = {value, value + step};
    kMemoryTest_Pair b = a + 2 * step;
    kMemoryTest_Pair c = a + 4 * step;
    kMemoryTest_Pair d = a + 6 * step;
    const k64u advance = kMEMORY_TEST_LINE_WORDS * step;
    for (; i < lineEnd; i += kMEMORY_TEST_LINE_WORDS) {
        kMemoryTest_StoreLine(&words[i], a, b, c, d);
        a += advance;
        b += advance;
        c += advance;
        d += advance;
    }
    for (; i < count; ++i) {
        words[i] = first + i * step;
    }
    kMemoryTest_StoreFence();
    return kOK;
}

K_HOT_FUNCTION(VerifyMemory) kStatus VerifyMemory(k64u address, k64u size, k32u pattern)
{
    const volatile k64u* words = (const volatile k64u*)(uintptr_t)address;
    k64u count = size / sizeof(k64u);
    k64u first;
    k64u step;
    if (!kMemoryTest_Pattern(pattern, &first, &step)) {
        return kOK;
    }

    /* The same walk as the write: every word read once, XORed with its expected value, and the
     * differences ORed together; the whole region is read even after a mismatch. */
    k64u difference = 0;
    k64u i = 0;
    k64u lineStart = kMemoryTest_LineStart(words, count);
    for (; i < lineStart; ++i) {
        difference |= words[i] ^ (first + i * step);
    }
    k64u lineEnd = i + (count - i) / kMEMORY_TEST_LINE_WORDS * kMEMORY_TEST_LINE_WORDS;
    k64u value = first + i * step;
    kMemoryTest_Pair a = {value, value + step};
    kMemoryTest_Pair b = a + 2 * step;
    kMemoryTest_Pair c = a + 4 * step;
    kMemoryTest_Pair d = a + 6 * step;
    const k64u advance = kMEMORY_TEST_LINE_WORDS * step;
    kMemoryTest_Pair differences = {0, 0};
    for (; i < lineEnd; i += kMEMORY_TEST_LINE_WORDS) {
        kMemoryTest_Pair la;
        kMemoryTest_Pair lb;
        kMemoryTest_Pair lc;
        kMemoryTest_Pair ld;
        kMemoryTest_LoadLine(&words[i], &la, &lb, &lc, &ld);
        differences |= ((la ^ a) | (lb ^ b)) | ((lc ^ c) | (ld ^ d));
        a += advance;
        b += advance;
        c += advance;
        d += advance;
    }
    difference |= differences[0] | differences[1];
    for (; i < count; ++i) {
        difference |= words[i] ^ (first + i * step);
    }
    return (difference == 0) ? kOK : kERROR;
}

static k64u kMemoryTest_Rate(k64u size, k64u elapsed)
{
    /* Bytes per microsecond equal MB/s: 1000000 bytes in 500 us give 2000. An elapsed time of 0
       yields 0 instead of a division by zero. */
    return (elapsed == 0) ? 0 : size / elapsed;
}

kStatus kMemoryTest_Run(k64u address, k64u size)
{
    for (k32u pattern = 1; pattern <= kMEMORY_TEST_PATTERN_COUNT; ++pattern) {
        k64u t0 = kNow();
        WriteMemory(address, size, pattern);
        /* Push every written line out to the DDR devices; the write time includes this. */
        Xil_DCacheInvalidateRange(address, size);
        k64u t1 = kNow();
        k64u elapsed = t1 - t0;
        kLogf("kMemoryTest: DDR write result:  %llu [us] (~%llu MB/s).", (unsigned long long)elapsed,
              (unsigned long long)kMemoryTest_Rate(size, elapsed));

        /* Taken after the write line is logged, so console output does not count as verify time. */
        k64u t2 = kNow();
        /* Drop every cached line so that the verify pass reads the DDR devices. */
        Xil_DCacheInvalidateRange(address, size);
        kStatus result = VerifyMemory(address, size, pattern);
        k64u t3 = kNow();
        elapsed = t3 - t2;
        kLogf("kMemoryTest: DDR verify result: %llu [us] (~%llu MB/s).", (unsigned long long)elapsed,
              (unsigned long long)kMemoryTest_Rate(size, elapsed));

        if (result != kOK) {
            return result;
        }
    }
    return kOK;
}
