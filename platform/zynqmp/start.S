/*
 * Reset entry of kBootProbe on one ZynqMP Cortex-A53 core. The boot loader (or QEMU's loader)
 * jumps to address 0 at EL3, EL2 or EL1; we run at whatever level we were entered at.
 * Order: mask exceptions, stack, SCTLR to a known state, FP/SIMD access, vectors, MMU, BSS,
 * main, exit. The stack comes before the vectors, so that an exception taken from here on (the
 * reporter is C code) has one.
 */
#include "zynqmp_def.h"
#include "asm_macros.S"

/* Programs one exception level's translation regime and turns its MMU on (caches stay off). */
.macro enable_mmu el, tcr
	ldr x0, =ZYNQMP_MAIR_VALUE
	msr mair_el\el, x0
	ldr x0, =\tcr
	msr tcr_el\el, x0
	ldr x0, =zynqmp_l1_table
	msr ttbr0_el\el, x0
	dsb ish
	isb
	mrs x0, sctlr_el\el
	orr x0, x0, #SCTLR_M_BIT
	msr sctlr_el\el, x0
	isb
.endm

/* void _start(void): never returns. Clobbers everything. */
func _start, .text.entry
	msr daifset, #0xf
	msr spsel, #1
	ldr x0, =__stack_top
	mov sp, x0
	current_el x19
	cmp x19, #3
	b.eq el3_setup
	cmp x19, #2
	b.eq el2_setup

el1_setup:
	ldr x0, =SCTLR_EL1_RESET_VALUE
	msr sctlr_el1, x0
	isb
	mov x0, #CPACR_EL1_FPEN_NO_TRAP
	msr cpacr_el1, x0
	ldr x0, =zynqmp_vectors
	msr vbar_el1, x0
	isb
	tlbi vmalle1
	enable_mmu 1, TCR_EL1_VALUE
	b c_runtime

el2_setup:
	ldr x0, =SCTLR_EL3_EL2_RESET_VALUE
	msr sctlr_el2, x0
	isb
	mov x0, #CPTR_EL2_RES1
	msr cptr_el2, x0
	ldr x0, =zynqmp_vectors
	msr vbar_el2, x0
	isb
	tlbi alle2
	enable_mmu 2, TCR_EL3_EL2_VALUE
	b c_runtime

el3_setup:
	ldr x0, =SCTLR_EL3_EL2_RESET_VALUE
	msr sctlr_el3, x0
	isb
	msr cptr_el3, xzr		/* no traps of FP/SIMD, trace or CPACR accesses */
	ldr x0, =zynqmp_vectors
	msr vbar_el3, x0
	isb
	tlbi alle3
	enable_mmu 3, TCR_EL3_EL2_VALUE

c_runtime:
	/* Zero BSS; both ends are 16-byte aligned by the linker script. */
	ldr x0, =__bss_start
	ldr x1, =__bss_end
1:	cmp x0, x1
	b.hs 2f
	stp xzr, xzr, [x0], #16
	b 1b
2:	mov x29, #0
	mov x30, #0
	bl main
	bl exit
3:	b 3b
endfunc _start

/* void _exit(int status): the end of the program; parks the core for good. */
func _exit
	dsb sy
1:	wfe
	b 1b
endfunc _exit
