/* kBootProbe's DDR test. */
#include "kMemoryTest.h"

#include "kLog.h"
#include "zynqmp_kit.h"

/* Tests a DDR region by filling it with one pattern at a time and reading it back. kMemoryTest_Run
   takes each pattern through WriteMemory and VerifyMemory, with cache maintenance before the read
   so that it does not just check the cache, and logs time and rate of both passes. The region's
   previous content is lost. */
#define kMEMORY_TEST_PATTERN_COUNT 3U

K_HOT_FUNCTION(WriteMemory) kStatus WriteMemory(k64u address, k64u size, k32u pattern)
{
    volatile k64u* words = (volatile k64u*)(uintptr_t)address;
    /* A size that is not a multiple of 8 leaves its last bytes untested. */
    k64u count = size / sizeof(k64u);

    switch (pattern) {
    case kMEMORY_TEST_PATTERN_FIVES:
        for (k64u i = 0; i < count; ++i) {
            words[i] = 0x5555555555555555ULL;
        }
        break;
    case kMEMORY_TEST_PATTERN_AAAS:
        for (k64u i = 0; i < count; ++i) {
            /* The complement of the fives, so between them the two patterns put both a 0 and a 1
               in each bit. */
            words[i] = 0xAAAAAAAAAAAAAAAAULL;
        }
        break;
    case kMEMORY_TEST_PATTERN_OFFSET:
        for (k64u i = 0; i < count; ++i) {
            /* Each word holds its own byte offset (word 3 holds 24), so two addresses that reach
               the same cell show up as a mismatch. */
            words[i] = i * sizeof(k64u);
        }
        break;
    default:
        break;
    }
    return kOK;
}

K_HOT_FUNCTION(VerifyMemory) kStatus VerifyMemory(k64u address, k64u size, k32u pattern)
{
    const volatile k64u* words = (const volatile k64u*)(uintptr_t)address;
    k64u count = size / sizeof(k64u);
    /* Collects every differing bit; one wrong word leaves it nonzero, with no branch inside the
       loops. */
    k64u difference = 0;

    switch (pattern) {
    case kMEMORY_TEST_PATTERN_FIVES:
        for (k64u i = 0; i < count; ++i) {
            difference |= words[i] ^ 0x5555555555555555ULL;
        }
        break;
    case kMEMORY_TEST_PATTERN_AAAS:
        for (k64u i = 0; i < count; ++i) {
            difference |= words[i] ^ 0xAAAAAAAAAAAAAAAAULL;
        }
        break;
    case kMEMORY_TEST_PATTERN_OFFSET:
        for (k64u i = 0; i < count; ++i) {
            difference |= words[i] ^ (i * sizeof(k64u));
        }
        break;
    default:
        break;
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
