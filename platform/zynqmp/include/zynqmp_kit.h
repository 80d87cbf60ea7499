/* ZynqMP platform kit: the board services kBootProbe uses (caches, counter, console). */
#pragma once

#include <stdint.h>

typedef uint64_t XTime;

/* Invalidates and enables the instruction cache; does nothing when it is already on. */
void Xil_ICacheEnable(void);

/* Invalidates and enables the data cache; does nothing when it is already on. */
void Xil_DCacheEnable(void);

/* Cleans and invalidates every data-cache line of [address, address + size) to the point of
 * coherency with interrupts masked, then issues dsb sy. */
void Xil_DCacheInvalidateRange(uint64_t address, uint64_t size);

/* Cleans and invalidates the whole data cache, all levels, by set/way. */
void Xil_DCacheFlush(void);

/* Reads the 64-bit system counter; starts the counter first when it is not running. */
void XTime_GetTime(XTime* time);

/* Writes a zero-terminated text to the console UART, waiting while its FIFO is full. */
void print(const char* text);
