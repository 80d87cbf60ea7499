/*
 * Exception vectors. kBootProbe installs no handlers of its own: every exception reports
 * its vector slot and syndrome on the console and parks the core; no result block is written.
 */
#include "asm_macros.S"

.macro vector_entry slot
	.p2align 7
	mov x0, #\slot
	b zynqmp_unhandled_entry
.endm

	.section .text.vectors, "ax", %progbits
	.p2align 11
	.global zynqmp_vectors
zynqmp_vectors:
	.irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
	vector_entry \slot
	.endr

/* Gathers the syndrome of the current level and calls the C reporter, which never returns. */
func zynqmp_unhandled_entry
	current_el x3
	cmp x3, #3
	b.ne 1f
	mrs x1, esr_el3
	mrs x2, elr_el3
	mrs x3, far_el3
	b 4f
1:	cmp x3, #2
	b.ne 2f
	mrs x1, esr_el2
	mrs x2, elr_el2
	mrs x3, far_el2
	b 4f
2:	mrs x1, esr_el1
	mrs x2, elr_el1
	mrs x3, far_el1
4:	bl ZynqmpUnhandledException
5:	wfe
	b 5b
endfunc zynqmp_unhandled_entry
