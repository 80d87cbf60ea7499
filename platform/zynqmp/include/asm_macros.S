/* Assembler helpers for the ZynqMP platform kit. */
#pragma once

/* Opens a function in its own section with symbol type and alignment. */
.macro func name, section=.text
	.section \section\().\name, "ax", %progbits
	.type \name, %function
	.global \name
	.p2align 2
\name:
.endm

/* Closes a function opened with func, recording its size. */
.macro endfunc name
	.size \name, . - \name
.endm

/* Loads the current exception level (1, 2 or 3) into \reg. */
.macro current_el reg
	mrs \reg, CurrentEL
	ubfx \reg, \reg, #2, #2
.endm

/*
 * Walks every data or unified cache level up to the point of coherency by set/way and
 * applies \op (isw, csw or cisw) to every line. Clobbers x0-x11.
 */
.macro dcache_all_by_set_way op
	dsb sy
	mrs x0, clidr_el1
	ubfx x3, x0, #24, #3		/* level of coherency */
	lsl x3, x3, #1			/* x3 = LoC * 2, compared with CSSELR's level field */
	cbz x3, 9f
	mov x10, #0			/* x10 = level * 2 */
1:	add x2, x10, x10, lsr #1	/* x2 = level * 3: position of this level's Ctype */
	lsr x1, x0, x2
	and x1, x1, #7
	cmp x1, #2
	b.lt 5f				/* no data cache at this level */
	msr csselr_el1, x10
	isb
	mrs x1, ccsidr_el1
	and x2, x1, #7
	add x2, x2, #4			/* x2 = log2(line size in bytes) */
	ubfx x4, x1, #3, #10		/* x4 = ways - 1 */
	clz w5, w4			/* x5 = shift of the way field */
	ubfx x7, x1, #13, #15		/* x7 = sets - 1 */
2:	mov x9, x4
3:	lsl x6, x9, x5
	orr x11, x10, x6
	lsl x6, x7, x2
	orr x11, x11, x6
	dc \op, x11
	subs x9, x9, #1
	b.ge 3b
	subs x7, x7, #1
	b.ge 2b
5:	add x10, x10, #2
	cmp x3, x10
	b.gt 1b
9:	msr csselr_el1, xzr
	dsb sy
	isb
.endm
