/* Linker script of an application for the loader (see app/app.h).
 * Flash: the application area 0x08009000 .. 0x08040000; the loader owns
 * the 36 KB below. SRAM: the first 256 bytes are left out of every section
 * (the hand-off record), then the main stack, the process stack on which
 * main runs, data and bss. */
MEMORY
{
    flash   (rx)  : ORIGIN = 0x08009000, LENGTH = 0x37000
    handoff (rw)  : ORIGIN = 0x20000000, LENGTH = 0x100
    mstack  (rw)  : ORIGIN = 0x20000100, LENGTH = 0x800
    pstack  (rw)  : ORIGIN = 0x20000900, LENGTH = 0x2000
    ram     (rwx) : ORIGIN = 0x20002900, LENGTH = 0x20018000 - 0x20002900
}

__main_stack_base__ = ORIGIN(mstack);
__main_stack_end__ = ORIGIN(mstack) + LENGTH(mstack);
__process_stack_base__ = ORIGIN(pstack);
__process_stack_end__ = ORIGIN(pstack) + LENGTH(pstack);

ENTRY(Reset_Handler)

SECTIONS
{
    /* The vector table first: the loader takes the stack pointer and the
     * entry from its first two words and wants its first eight programmed.
     * The descriptor follows it. */
    .vectors ORIGIN(flash) :
    {
        __app_vectors__ = .;
        KEEP(*(.vectors))
        ASSERT(. >= __app_vectors__ + 8 * 4, "the image needs a vector table of at least eight words");
        . = ALIGN(4);
        KEEP(*(.app_descriptor))
    } > flash

    .text :
    {
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        *(.rodata .rodata.*)
        *(.ARM.extab* .gnu.linkonce.armextab.*)
        . = ALIGN(4);
    } > flash

    .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > flash

    .init_array :
    {
        . = ALIGN(4);
        __init_array_base__ = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end__ = .;
    } > flash

    .data : ALIGN(4)
    {
        __data_load__ = LOADADDR(.data);
        __data_base__ = .;
        /* Code placed in SRAM (ARCH_RAMFUNC), with its literal pools; the
         * symbols name its range as the loader's linker script does. */
        __ramfunc_base__ = .;
        KEEP(*(.ramfunc .ramfunc.*))
        . = ALIGN(4);
        __ramfunc_end__ = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end__ = .;
    } > ram AT > flash

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_base__ = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > ram

    __heap_base__ = ALIGN(__bss_end__, 8);
    __heap_end__ = ORIGIN(ram) + LENGTH(ram);

    /* main never returns: the destructors of statics never run. */
    /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.note*) *(.fini_array*) }
}

ASSERT(ORIGIN(flash) == 0x08009000, "the loader starts the image at 0x08009000");
