/*
 * kBootProbe: reads the boot loader's configuration block from OCM, logs it, tests DDR low
 * and (on boards with more than 2 GiB) DDR high, and leaves a result block for the loader.
 */
#include <stddef.h>

#include "kLog.h"
#include "kMemoryTest.h"
#include "kUtils.h"
#include "zynqmp_def.h"
#include "zynqmp_kit.h"

/* Checks the board's DDR for the boot loader and reports back through fixed memory blocks. main
   copies the loader's configuration, starts the log, tests the low region and, if memorySize calls
   for it, the high one, then publishes the verdict and flushes the data cache. The log has to be
   started before the first kLogf, which drops its line while no log is active. Both blocks are a
   binary contract with the loader, so the static asserts pin the offset of every field; changing a
   field here means changing the loader too. */
#define kBOOT_CONFIG_MAGIC 0x5A51374BU
#define kBOOT_RESULT_MAGIC 0x5A524553U

#define kDDR_LOW_TEST_BASE ZYNQMP_DDR_LOW_TEST_BASE
#define kDDR_LOW_TEST_SIZE ZYNQMP_DDR_LOW_TEST_SIZE
#define kDDR_HIGH_TEST_BASE ZYNQMP_DDR_HIGH_TEST_BASE
#define kDDR_HIGH_TEST_SIZE ZYNQMP_DDR_HIGH_TEST_SIZE
/* The comparison in main is "at most", so a board that reports exactly this size gets the low test
   only. */
#define kDDR_HIGH_THRESHOLD ZYNQMP_DDR_LOW_SIZE

/* Boot configuration block written by the boot loader (packed, little-endian). */
typedef struct __attribute__((packed)) kBootConfig {
    /* Any value other than kBOOT_CONFIG_MAGIC means there is no block, and the remaining fields
       are then not read. */
    k32u magic;
    k32u controllerType;
    k32u controllerVersion;
    k32u socType;
    k64u cpuFrequency;
    k64u memorySize;
    k64u flashSize;
    k32u partNumber;
    k32u fileSystemType;
    k32u socSpeedGrade;
    k32u controllerBatch;
    /* One octet per 32-bit word, first octet first, so an address takes 16 bytes rather than 4. */
    k32u serverIpAddress[4];
    k32u controllerIpAddress[4];
    /* Two bare characters without a terminator; print them one by one, not as a string. */
    k8u manufacturer[2];
    /* Lies at 0x5A, which is not a multiple of 4. Without the packed attribute the compiler would
       move it to 0x5C and the block would grow from 94 to 96 bytes. */
    k32u serialNumber;
} kBootConfig;

/* Result block read by the boot loader once magic is set. */
typedef struct kBootResult {
    k32u magic;
    /* 1 when every region tested has passed, 0 otherwise. */
    k32u status;
    k32u logHeader;
    k32u logEntries;
} kBootResult;

_Static_assert(sizeof(kBootConfig) == 94, "kBootConfig uses 94 bytes");
_Static_assert(offsetof(kBootConfig, magic) == 0x00, "kBootConfig.magic");
_Static_assert(offsetof(kBootConfig, controllerType) == 0x04, "kBootConfig.controllerType");
_Static_assert(offsetof(kBootConfig, controllerVersion) == 0x08, "kBootConfig.controllerVersion");
_Static_assert(offsetof(kBootConfig, socType) == 0x0C, "kBootConfig.socType");
_Static_assert(offsetof(kBootConfig, cpuFrequency) == 0x10, "kBootConfig.cpuFrequency");
_Static_assert(offsetof(kBootConfig, memorySize) == 0x18, "kBootConfig.memorySize");
_Static_assert(offsetof(kBootConfig, flashSize) == 0x20, "kBootConfig.flashSize");
_Static_assert(offsetof(kBootConfig, partNumber) == 0x28, "kBootConfig.partNumber");
_Static_assert(offsetof(kBootConfig, fileSystemType) == 0x2C, "kBootConfig.fileSystemType");
_Static_assert(offsetof(kBootConfig, socSpeedGrade) == 0x30, "kBootConfig.socSpeedGrade");
_Static_assert(offsetof(kBootConfig, controllerBatch) == 0x34, "kBootConfig.controllerBatch");
_Static_assert(offsetof(kBootConfig, serverIpAddress) == 0x38, "kBootConfig.serverIpAddress");
_Static_assert(offsetof(kBootConfig, controllerIpAddress) == 0x48, "kBootConfig.controllerIpAddress");
_Static_assert(offsetof(kBootConfig, manufacturer) == 0x58, "kBootConfig.manufacturer");
_Static_assert(offsetof(kBootConfig, serialNumber) == 0x5A, "kBootConfig.serialNumber");
_Static_assert(sizeof(kBootResult) == 16, "kBootResult is 16 bytes");
_Static_assert(offsetof(kBootResult, magic) == 0x00, "kBootResult.magic");
_Static_assert(offsetof(kBootResult, status) == 0x04, "kBootResult.status");
_Static_assert(offsetof(kBootResult, logHeader) == 0x08, "kBootResult.logHeader");
_Static_assert(offsetof(kBootResult, logEntries) == 0x0C, "kBootResult.logEntries");
_Static_assert(ZYNQMP_BOOT_RESULT_BASE % 8 == 0, "the result block is written with 64-bit stores");
/* kBootProbe_WriteResult ORs both addresses into one 64-bit word, so a header address wider than
   32 bits would spill into the half that holds the entries address. */
_Static_assert(ZYNQMP_LOG_HEADER_BASE <= 0xFFFFFFFFULL && ZYNQMP_LOG_ENTRIES_BASE <= 0xFFFFFFFFULL,
               "the result block holds 32-bit addresses");
/* The test overwrites its whole region, so a base below the image limit would destroy the running
   program. The end is pinned as well: 0x80000000 - 0x00100000 = 0x7FF00000. */
_Static_assert(kDDR_LOW_TEST_BASE == ZYNQMP_IMAGE_LIMIT, "DDR low testing starts above the image");
_Static_assert(kDDR_LOW_TEST_BASE + kDDR_LOW_TEST_SIZE == 0x7FF00000ULL, "DDR low ends 1 MiB below 2 GiB");

/* Copies the loader's block into config; returns kFALSE (config all zero) when it is absent. */
static kBool kBootProbe_ReadConfig(kBootConfig* config)
{
    /* Volatile because another program wrote the block: the compiler must really load each field
       and may assume nothing about its content. */
    const volatile kBootConfig* block = (const volatile kBootConfig*)(uintptr_t)ZYNQMP_BOOT_CONFIG_BASE;
    *config = (kBootConfig){0};

    if (block->magic != kBOOT_CONFIG_MAGIC) {
        return kFALSE;
    }

    config->magic = block->magic;
    config->controllerType = block->controllerType;
    config->controllerVersion = block->controllerVersion;
    config->socType = block->socType;
    config->cpuFrequency = block->cpuFrequency;
    config->memorySize = block->memorySize;
    config->flashSize = block->flashSize;
    config->partNumber = block->partNumber;
    config->fileSystemType = block->fileSystemType;
    config->socSpeedGrade = block->socSpeedGrade;
    config->controllerBatch = block->controllerBatch;
    for (int i = 0; i < 4; ++i) {
        config->serverIpAddress[i] = block->serverIpAddress[i];
        config->controllerIpAddress[i] = block->controllerIpAddress[i];
    }
    config->manufacturer[0] = block->manufacturer[0];
    config->manufacturer[1] = block->manufacturer[1];
    config->serialNumber = block->serialNumber;
    return kTRUE;
}

/* Writes 15 lines, each taking one slot of the log ring, so a ring with fewer slots loses the
   first of them. */
static void kBootProbe_LogConfig(const kBootConfig* config)
{
    kLogf("Boot Configuration:");
    kLogf("ControllerType: %u", (unsigned)config->controllerType);
    kLogf("ControllerVersion: 0x%.8X", (unsigned)config->controllerVersion);
    kLogf("SocType: %u", (unsigned)config->socType);
    /* The cast matches the argument to %llu on targets where the 64-bit type is unsigned long. */
    kLogf("CpuFrequency: %llu", (unsigned long long)config->cpuFrequency);
    kLogf("MemorySize: %llu", (unsigned long long)config->memorySize);
    kLogf("FlashSize: %llu", (unsigned long long)config->flashSize);
    kLogf("PartNumber: %u", (unsigned)config->partNumber);
    kLogf("FileSystemType: %u", (unsigned)config->fileSystemType);
    kLogf("SocSpeedGrade: %u", (unsigned)config->socSpeedGrade);
    /* Padded to four digits: batch 37 is logged as 0037. */
    kLogf("ControllerBatch: %04u", (unsigned)config->controllerBatch);
    kLogf("Server IP address: %u.%u.%u.%u", (unsigned)config->serverIpAddress[0],
          (unsigned)config->serverIpAddress[1], (unsigned)config->serverIpAddress[2],
          (unsigned)config->serverIpAddress[3]);
    kLogf("Controller IP address: %u.%u.%u.%u", (unsigned)config->controllerIpAddress[0],
          (unsigned)config->controllerIpAddress[1], (unsigned)config->controllerIpAddress[2],
          (unsigned)config->controllerIpAddress[3]);
    kLogf("Manufacturer: %c%c", config->manufacturer[0], config->manufacturer[1]);
    kLogf("SerialNumber: %u", (unsigned)config->serialNumber);
}

/* Publishes the outcome: magic and status in one store, then both log addresses in one. */
static void kBootProbe_WriteResult(kBool passed)
{
    volatile k64u* result = (volatile k64u*)(uintptr_t)ZYNQMP_BOOT_RESULT_BASE;
    /* On this little-endian target the low half lands at offset 0 (magic) and the high half at
       offset 4 (status). A pass stores 0x000000015A524553, a failure 0x000000005A524553. */
    result[0] = (k64u)kBOOT_RESULT_MAGIC | ((k64u)(passed ? 1U : 0U) << 32);
    /* Same packing for the addresses: logHeader at offset 8 from the low half, logEntries at
       offset 12 from the high half. Addresses 0x1000 and 0x2000 would give 0x0000200000001000. */
    result[1] = ZYNQMP_LOG_HEADER_BASE | (ZYNQMP_LOG_ENTRIES_BASE << 32);
}

int main(void)
{
    Xil_ICacheEnable();
    /* From here on stores may stay in the cache, which is why the memory test and the end of main
       do explicit cache maintenance. */
    Xil_DCacheEnable();

    kBootConfig config;
    /* Without a block config is all zero; the run goes on, and memorySize 0 selects the low test
       alone. */
    kBool found = kBootProbe_ReadConfig(&config);

    /* The status is not looked at: if the areas were too small, no log would become active, each
       kLogf would return without output, and the tests would still run and report. */
    kLog_InitInstance((void*)(uintptr_t)ZYNQMP_LOG_HEADER_BASE, ZYNQMP_LOG_HEADER_SIZE,
                      (void*)(uintptr_t)ZYNQMP_LOG_ENTRIES_BASE, ZYNQMP_LOG_ENTRIES_SIZE);

    if (found) {
        kBootProbe_LogConfig(&config);
    }

    kLogf("Testing DDR Low at 0x%08llX, size: %llu bytes", kDDR_LOW_TEST_BASE, kDDR_LOW_TEST_SIZE);
    kBool lowPassed = (kMemoryTest_Run(kDDR_LOW_TEST_BASE, kDDR_LOW_TEST_SIZE) == kOK);
    if (!lowPassed) {
        kLogf("ERROR: DDR Low memory test failed.");
    }

    kBool passed;
    /* Also the path for a missing configuration block, since 0 is below the threshold; the high
       region is touched only when the loader has reported enough memory. */
    if (config.memorySize <= kDDR_HIGH_THRESHOLD) {
        passed = lowPassed;
        kLogf(passed ? "kBootProbe completed successfully." : "ERROR: kBootProbe failed.");
    } else {
        kLogf("Testing DDR High at 0x%08llX, size: %llu bytes", kDDR_HIGH_TEST_BASE, kDDR_HIGH_TEST_SIZE);
        /* The high region is tested even after a low failure, so the loader learns about both. */
        kBool highPassed = (kMemoryTest_Run(kDDR_HIGH_TEST_BASE, kDDR_HIGH_TEST_SIZE) == kOK);
        if (!highPassed) {
            kLogf("ERROR: DDR High memory test failed.");
        }
        passed = lowPassed && highPassed;
        kLogf(passed ? "kBootProbe completed successfully." : "ERROR: kBootProbe failed.");
    }

    /* Comes after the last kLogf, so the log is complete when the result is published, and before
       the flush, which has to cover both. */
    kBootProbe_WriteResult(passed);
    /* The loader reads OCM after we park: nothing of the result or the log may stay cached. */
    Xil_DCacheFlush();

    /* The exit code has the opposite sense to kBool: 0 is success. The loader's answer is the
       status in the result block. */
    return passed ? 0 : -1;
}
