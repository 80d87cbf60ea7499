/*
 * Static flat-mapped translation tables (4 KiB granule, walks start at level 1, 1 GiB per
 * level-1 entry). DDR is Normal write-back; OCM is Normal non-cacheable so that the loader's
 * packed handoff block may be read with unaligned loads and is seen by the loader without
 * maintenance; every device window is Device-nGnRnE and never executable.
 */
#include <stdint.h>

#include "zynqmp_def.h"

#define DESC_BLOCK ULL(0x1)
#define DESC_TABLE ULL(0x3)
#define DESC_PAGE ULL(0x3)
#define DESC_ATTR(index) ((uint64_t)(index) << 2)
#define DESC_SH_INNER (ULL(3) << 8)
#define DESC_AF (ULL(1) << 10)
#define DESC_XN ((ULL(1) << 53) | (ULL(1) << 54))

#define NORMAL_WB (DESC_ATTR(MT_NORMAL_WB) | DESC_SH_INNER | DESC_AF)
#define NORMAL_NC (DESC_ATTR(MT_NORMAL_NC) | DESC_SH_INNER | DESC_AF | DESC_XN)
#define DEVICE (DESC_ATTR(MT_DEVICE_NGNRNE) | DESC_AF | DESC_XN)

#define GIB ULL(0x40000000)
#define MIB2 ULL(0x200000)
#define KIB4 ULL(0x1000)

/* Level 3 for the last 2 MiB of the 32-bit space (0xFFE00000): TCM and devices, then OCM. */
#define OCM_FIRST_PAGE ((ZYNQMP_OCM_BASE - ULL(0xFFE00000)) / KIB4)
#define L3(i) (ULL(0xFFE00000) + (uint64_t)(i) * KIB4 + DESC_PAGE + ((i) >= OCM_FIRST_PAGE ? NORMAL_NC : DEVICE))
#define L3_8(i) L3(i), L3(i + 1), L3(i + 2), L3(i + 3), L3(i + 4), L3(i + 5), L3(i + 6), L3(i + 7)
#define L3_64(i) L3_8(i), L3_8(i + 8), L3_8(i + 16), L3_8(i + 24), L3_8(i + 32), L3_8(i + 40), L3_8(i + 48), L3_8(i + 56)

__attribute__((aligned(4096))) const uint64_t zynqmp_l3_ocm_table[512] = {
    L3_64(0), L3_64(64), L3_64(128), L3_64(192), L3_64(256), L3_64(320), L3_64(384), L3_64(448),
};

/* Level 2 for the fourth GiB (0xC0000000): devices in 2 MiB blocks, the last one split. */
#define L2(i) (ULL(0xC0000000) + (uint64_t)(i) * MIB2 + DESC_BLOCK + DEVICE)
#define L2_8(i) L2(i), L2(i + 1), L2(i + 2), L2(i + 3), L2(i + 4), L2(i + 5), L2(i + 6), L2(i + 7)
#define L2_64(i) L2_8(i), L2_8(i + 8), L2_8(i + 16), L2_8(i + 24), L2_8(i + 32), L2_8(i + 40), L2_8(i + 48), L2_8(i + 56)

__attribute__((aligned(4096))) const uint64_t zynqmp_l2_top_table[512] = {
    L2_64(0), L2_64(64), L2_64(128), L2_64(192), L2_64(256), L2_64(320), L2_64(384),
    L2_8(448), L2_8(456), L2_8(464), L2_8(472), L2_8(480), L2_8(488), L2_8(496),
    L2(504), L2(505), L2(506), L2(507), L2(508), L2(509), L2(510),
    (uint64_t)(uintptr_t)zynqmp_l3_ocm_table + DESC_TABLE,
};

/* Level 1: DDR low (GiB 0 and 1), PL window as device (GiB 2), GiB 3 through level 2,
 * DDR high (GiB 32 and 33). Everything else faults. */
__attribute__((aligned(4096))) const uint64_t zynqmp_l1_table[512] = {
    [0] = ZYNQMP_DDR_LOW_BASE + DESC_BLOCK + NORMAL_WB,
    [1] = ZYNQMP_DDR_LOW_BASE + GIB + DESC_BLOCK + NORMAL_WB,
    [2] = 2 * GIB + DESC_BLOCK + DEVICE,
    [3] = (uint64_t)(uintptr_t)zynqmp_l2_top_table + DESC_TABLE,
    [32] = ZYNQMP_DDR_HIGH_BASE + DESC_BLOCK + NORMAL_WB,
    [33] = ZYNQMP_DDR_HIGH_BASE + GIB + DESC_BLOCK + NORMAL_WB,
};

_Static_assert(ZYNQMP_DDR_HIGH_BASE / GIB == 32, "DDR high must start at level-1 entry 32");
_Static_assert(ZYNQMP_DDR_HIGH_SIZE == 2 * GIB, "DDR high spans two level-1 entries");
_Static_assert(ZYNQMP_OCM_BASE % KIB4 == 0 && OCM_FIRST_PAGE == 448, "OCM is the last 64 pages");
