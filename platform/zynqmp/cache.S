/* Cache maintenance and enabling for the ZynqMP platform kit. */
#include "asm_macros.S"

#define SCTLR_C (1 << 2)
#define SCTLR_I (1 << 12)

/* Reads the SCTLR of the current exception level into x0. Clobbers x1. */
.macro read_sctlr
	current_el x1
	cmp x1, #3
	b.ne 1f
	mrs x0, sctlr_el3
	b 3f
1:	cmp x1, #2
	b.ne 2f
	mrs x0, sctlr_el2
	b 3f
2:	mrs x0, sctlr_el1
3:
.endm

/* Writes x0 to the SCTLR of the current exception level, then isb. Clobbers x1. */
.macro write_sctlr
	current_el x1
	cmp x1, #3
	b.ne 1f
	msr sctlr_el3, x0
	b 3f
1:	cmp x1, #2
	b.ne 2f
	msr sctlr_el2, x0
	b 3f
2:	msr sctlr_el1, x0
3:	isb
.endm

/*
 * void Xil_ICacheEnable(void)
 * Invalidates the instruction cache and sets SCTLR.I. Clobbers x0, x1.
 */
func Xil_ICacheEnable
	read_sctlr
	tbnz x0, #12, 9f
	ic iallu
	dsb sy
	isb
	orr x0, x0, #SCTLR_I
	write_sctlr
9:	ret
endfunc Xil_ICacheEnable

/*
 * void Xil_DCacheEnable(void)
 * Invalidates every data cache level by set/way (nothing in them is ours yet) and sets
 * SCTLR.C. Clobbers x0-x12.
 */
func Xil_DCacheEnable
	read_sctlr
	tbnz x0, #2, 8f
	mov x12, x0
	dcache_all_by_set_way isw
	orr x0, x12, #SCTLR_C
	write_sctlr
8:	ret
endfunc Xil_DCacheEnable

/*
 * void Xil_DCacheFlush(void)
 * Cleans and invalidates every data cache level by set/way with interrupts masked.
 * Clobbers x0-x12.
 */
func Xil_DCacheFlush
	mrs x12, daif
	msr daifset, #3
	dcache_all_by_set_way cisw
	msr daif, x12
	ret
endfunc Xil_DCacheFlush

/*
 * void Xil_DCacheInvalidateRange(uint64_t address, uint64_t size)
 * x0 = start address, x1 = size in bytes. Cleans and invalidates every line that overlaps
 * the range to the point of coherency with interrupts masked, then dsb sy.
 * Clobbers x0-x4. Lives in the hot page, away from anything a debugger breaks on.
 */
func Xil_DCacheInvalidateRange, .hot.text
	mrs x4, daif
	msr daifset, #3
	cbz x1, 2f
	mrs x3, ctr_el0
	ubfx x3, x3, #16, #4		/* DminLine: log2 of the line size in words */
	mov x2, #4
	lsl x2, x2, x3			/* x2 = line size in bytes */
	add x1, x0, x1			/* x1 = end of the range */
	sub x3, x2, #1
	bic x0, x0, x3
1:	dc civac, x0
	add x0, x0, x2
	cmp x0, x1
	b.lo 1b
2:	dsb sy
	msr daif, x4
	ret
endfunc Xil_DCacheInvalidateRange
