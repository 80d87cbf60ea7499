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
#define ZYNQMP_COUNTER_HZ ULL(33333000)

/* Translation tables: 4 KiB granule, 39-bit input addresses, walks start at level 1. */
#define ZYNQMP_VA_BITS U(39)

/* MAIR attribute indexes. */
#define MT_DEVICE_NGNRNE U(0)
#define MT_NORMAL_WB U(1)
#define MT_NORMAL_NC U(2)
#define ZYNQMP_MAIR_VALUE ((ULL(0x00) << 0) | (ULL(0xFF) << 8) | (ULL(0x44) << 16))
