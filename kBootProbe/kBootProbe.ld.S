/*
 * kBootProbe image layout: everything from address 0 up to the stack top must stay below
 * the first DDR address the probe tests (0x20000). Preprocessed with zynqmp_def.h.
 */
#include "zynqmp_def.h"

OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(_start)

MEMORY
{
    IMAGE (rwx) : ORIGIN = ZYNQMP_IMAGE_BASE, LENGTH = ZYNQMP_IMAGE_LIMIT - ZYNQMP_IMAGE_BASE
}

SECTIONS
{
    . = ZYNQMP_IMAGE_BASE;

    .text : {
        KEEP(*(.text.entry.*))
        *(.text.vectors)
        *(.text .text.*)
    } > IMAGE

    /* One page holding only the DDR loops and the range cache maintenance. */
    .hot_text ALIGN(4096) : {
        __hot_text_start = .;
        *(.hot.text.*)
        . = ALIGN(4096);
        __hot_text_end = .;
    } > IMAGE

    .rodata : ALIGN(16) {
        *(.rodata .rodata.*)
        *(.eh_frame*)
    } > IMAGE

    .init_array : ALIGN(8) {
        PROVIDE(__init_array_start = .);
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        PROVIDE(__init_array_end = .);
    } > IMAGE

    .fini_array : ALIGN(8) {
        PROVIDE(__fini_array_start = .);
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array))
        PROVIDE(__fini_array_end = .);
    } > IMAGE

    .data : ALIGN(16) {
        *(.data .data.*)
        *(.sdata .sdata.*)
    } > IMAGE

    .bss (NOLOAD) : ALIGN(16) {
        __bss_start = .;
        *(.bss .bss.*)
        *(.sbss .sbss.*)
        *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
    } > IMAGE

    .heap (NOLOAD) : ALIGN(16) {
        __heap_start = .;
        . += ZYNQMP_HEAP_SIZE;
        __heap_end = .;
    } > IMAGE

    .stack (NOLOAD) : ALIGN(16) {
        __stack_bottom = .;
        . += ZYNQMP_STACK_SIZE;
        __stack_top = .;
    } > IMAGE

    __image_end = .;

    /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) *(.interp) *(.dynamic) }
}

ASSERT(_start == ZYNQMP_IMAGE_BASE, "kBootProbe: _start must be the first instruction at 0")
ASSERT(zynqmp_vectors % 2048 == 0, "kBootProbe: the vector table needs 2 KiB alignment")
ASSERT(__hot_text_end - __hot_text_start == 4096, "kBootProbe: the DDR loops must fit one page")
ASSERT(__image_end <= ZYNQMP_IMAGE_LIMIT, "kBootProbe: image, heap and stack must end below 0x20000")
ASSERT(__stack_top % 16 == 0, "kBootProbe: the stack top must be 16-byte aligned")
