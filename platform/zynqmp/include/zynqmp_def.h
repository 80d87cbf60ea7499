/* ZynqMP APU memory map and constants used by kBootProbe; usable from C, assembly and the linker script. */
#pragma once

#if defined(__ASSEMBLER__) || defined(__LINKER__)
#define U(x) x
#define ULL(x) x
#else
#define U(x) x##U
#define ULL(x) x##ULL
#endif

/* DDR windows of the APU. */
#define ZYNQMP_DDR_LOW_BASE ULL(0x0)
#define ZYNQMP_DDR_LOW_SIZE ULL(0x80000000)
#define ZYNQMP_DDR_HIGH_BASE ULL(0x800000000)
#define ZYNQMP_DDR_HIGH_SIZE ULL(0x80000000)

/* On-chip memory, 256 KiB at the top of the 32-bit space. */
#define ZYNQMP_OCM_BASE ULL(0xFFFC0000)
#define ZYNQMP_OCM_SIZE ULL(0x40000)

/* Handoff area in OCM shared with the boot loader. */
#define ZYNQMP_BOOT_CONFIG_BASE ULL(0xFFFF0000)
#define ZYNQMP_BOOT_RESULT_BASE ULL(0xFFFF0100)
#define ZYNQMP_LOG_HEADER_BASE ULL(0xFFFF0200)
#define ZYNQMP_LOG_HEADER_SIZE ULL(0x100)
#define ZYNQMP_LOG_ENTRIES_BASE ULL(0xFFFF0300)
#define ZYNQMP_LOG_ENTRIES_SIZE ULL(0x8000)

/* Image window at the bottom of DDR: code, data, heap and stack must fit below this. */
#define ZYNQMP_IMAGE_BASE ULL(0x0)
#define ZYNQMP_IMAGE_LIMIT ULL(0x20000)
#define ZYNQMP_HEAP_SIZE ULL(0x2000)
#define ZYNQMP_STACK_SIZE ULL(0x3000)

/* DDR the probe tests: low from the end of the image window to 1 MiB below 2 GiB (the top MiB of
 * the low window is the boot loader's), high the whole upper window once the block's memory size
 * reaches past the low window. */
#define ZYNQMP_DDR_LOW_TEST_BASE ZYNQMP_IMAGE_LIMIT
#define ZYNQMP_DDR_LOW_TEST_END ULL(0x7FF00000)
#define ZYNQMP_DDR_LOW_TEST_SIZE (ZYNQMP_DDR_LOW_TEST_END - ZYNQMP_DDR_LOW_TEST_BASE)
#define ZYNQMP_DDR_HIGH_TEST_BASE ZYNQMP_DDR_HIGH_BASE
#define ZYNQMP_DDR_HIGH_TEST_SIZE ZYNQMP_DDR_HIGH_SIZE

/* Device window (peripherals, CSU, PMU, ...) below OCM. */
#define ZYNQMP_DEVICE_BASE ULL(0xC0000000)

/* Cadence UART0. */
#define ZYNQMP_UART0_BASE ULL(0xFF000000)
#define CDNS_UART_CR U(0x00)
#define CDNS_UART_SR U(0x2C)
#define CDNS_UART_FIFO U(0x30)
#define CDNS_UART_CR_RXRST (U(1) << 0)
#define CDNS_UART_CR_TXRST (U(1) << 1)
#define CDNS_UART_CR_RX_EN (U(1) << 2)
#define CDNS_UART_CR_RX_DIS (U(1) << 3)
#define CDNS_UART_CR_TX_EN (U(1) << 4)
#define CDNS_UART_CR_TX_DIS (U(1) << 5)
#define CDNS_UART_SR_TXFULL (U(1) << 4)

/* System counter (IOU_SCNTRS) and the frequency it runs at. */
#define ZYNQMP_SCNTRS_BASE ULL(0xFF260000)
#define ZYNQMP_SCNTRS_CNTCR U(0x00)
#define ZYNQMP_SCNTRS_CNTFID0 U(0x20)
#define ZYNQMP_SCNTRS_CNTCR_EN (U(1) << 0)
#define ZYNQMP_SCNTRS_CNTCR_FCREQ0 (U(1) << 8)
/* The one home of the counter frequency: programmed into CNTFID0, used for log time stamps, and
 * given to QEMU as the core's CNTFRQ by the boot-probe runner (tools/bootprobe reads it here). */
#define ZYNQMP_COUNTER_HZ ULL(33333000)

/* Translation tables: 4 KiB granule, 39-bit input addresses, walks start at level 1. */
#define ZYNQMP_VA_BITS U(39)

/* MAIR attribute indexes. */
#define MT_DEVICE_NGNRNE U(0)
#define MT_NORMAL_WB U(1)
#define MT_NORMAL_NC U(2)
#define ZYNQMP_MAIR_VALUE ((ULL(0x00) << 0) | (ULL(0xFF) << 8) | (ULL(0x44) << 16))

/* SCTLR_ELx: the bits start-up sets on purpose. Everything else is 0: MMU, caches and alignment
 * checks off, little-endian, WXN off. */
#define SCTLR_M_BIT (U(1) << 0)
#define SCTLR_C_BIT (U(1) << 2)
#define SCTLR_I_BIT (U(1) << 12)
#define SCTLR_NTWI_BIT (U(1) << 16) /* EL1 only: WFI does not trap */
#define SCTLR_NTWE_BIT (U(1) << 18) /* EL1 only: WFE does not trap */
#define SCTLR_EL1_RES1 ((U(1) << 29) | (U(1) << 28) | (U(1) << 23) | (U(1) << 22) | (U(1) << 20) | (U(1) << 11))
#define SCTLR_EL3_EL2_RES1                                                                               \
    ((U(1) << 29) | (U(1) << 28) | (U(1) << 23) | (U(1) << 22) | (U(1) << 18) | (U(1) << 16) | (U(1) << 11) | \
     (U(1) << 5) | (U(1) << 4))
#define SCTLR_EL1_RESET_VALUE (SCTLR_EL1_RES1 | SCTLR_NTWI_BIT | SCTLR_NTWE_BIT)
#define SCTLR_EL3_EL2_RESET_VALUE SCTLR_EL3_EL2_RES1

/* TCR_ELx: 4 KiB granule, ZYNQMP_VA_BITS input addresses, write-back write-allocate inner
 * shareable walks, 36-bit physical addresses (DDR high ends at 0x8_8000_0000). */
#define TCR_T0SZ(va_bits) (U(64) - (va_bits))
#define TCR_IRGN0_WBWA (U(1) << 8)
#define TCR_ORGN0_WBWA (U(1) << 10)
#define TCR_SH0_INNER (U(3) << 12)
#define TCR_TG0_4K (U(0) << 14)
#define TCR_EL3_EL2_PS_36BIT (U(1) << 16)
#define TCR_EL3_EL2_RES1 ((U(1) << 31) | (U(1) << 23))
#define TCR_EL1_EPD1_BIT (U(1) << 23) /* no walks through TTBR1 */
#define TCR_EL1_TG1_4K (U(2) << 30)
#define TCR_EL1_IPS_36BIT (ULL(1) << 32)
#define TCR_COMMON_VALUE (TCR_T0SZ(ZYNQMP_VA_BITS) | TCR_IRGN0_WBWA | TCR_ORGN0_WBWA | TCR_SH0_INNER | TCR_TG0_4K)
#define TCR_EL3_EL2_VALUE (TCR_COMMON_VALUE | TCR_EL3_EL2_PS_36BIT | TCR_EL3_EL2_RES1)
#define TCR_EL1_VALUE (TCR_COMMON_VALUE | TCR_EL1_EPD1_BIT | TCR_EL1_TG1_4K | TCR_EL1_IPS_36BIT)

/* Floating point and SIMD not trapped: CPTR_EL2 with its RES1 bits and TFP clear; CPACR_EL1.FPEN. */
#define CPTR_EL2_RES1 ((U(3) << 12) | U(0x3FF))
#define CPACR_EL1_FPEN_NO_TRAP (U(3) << 20)
