/* Blink: an application for the loader, linked at the application base.
 * The loader owns 0x08000000..0x08009000; the application area is the rest
 * of the 256 KB flash. SRAM below 0x20000100 is left alone: that is where an
 * application leaves its hand-off record for the loader. */
MEMORY
{
    flash (rx)  : ORIGIN = 0x08009000, LENGTH = 0x37000
    ram   (rwx) : ORIGIN = 0x20000100, LENGTH = 0x20018000 - 0x20000100
}

ENTRY(Reset_Handler)

SECTIONS
{
    /* The vector table must come first (the loader reads the stack pointer
     * and the entry address from its first two words, and needs the first
     * eight words programmed); the descriptor follows it. */
    .vectors ORIGIN(flash) :
    {
        KEEP(*(.vectors))
        KEEP(*(.app_descriptor))
    } > flash

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > flash

    .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > flash

    .data : ALIGN(4)
    {
        __data_load__ = LOADADDR(.data);
        __data_base__ = .;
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

    __stack_end__ = ORIGIN(ram) + LENGTH(ram);

    /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.note*) *(.init_array*) *(.fini_array*) }
}
