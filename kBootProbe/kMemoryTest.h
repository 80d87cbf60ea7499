/* kBootProbe's DDR test: three patterns written and verified over one region. */
#pragma once

#include "kUtils.h"

#define kMEMORY_TEST_PATTERN_FIVES 1U
#define kMEMORY_TEST_PATTERN_AAAS 2U
#define kMEMORY_TEST_PATTERN_OFFSET 3U

/* Tests [address, address + size) with patterns 1, 2, 3; returns 1 when all verified, 0 as
 * soon as one failed (later patterns are not run). Logs a write and a verify line per pattern. */
kStatus kMemoryTest_Run(k64u address, k64u size);

/* Stores the pattern into every 64-bit word of the region; an unknown pattern writes nothing.
 * Always returns 1. */
kStatus WriteMemory(k64u address, k64u size, k32u pattern);

/* Reads every 64-bit word of the region; returns 1 when all hold the pattern (or the pattern
 * is unknown), 0 otherwise. Always scans the whole region. */
kStatus VerifyMemory(k64u address, k64u size, k32u pattern);
