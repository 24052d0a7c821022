/* A small test program for the emulator core: flash and SRAM of the chip. */
MEMORY
{
    flash (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    ram   (rwx) : ORIGIN = 0x20000000, LENGTH = 96K
}
ENTRY(reset_entry)
SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } > flash
    .text : { *(.text*) *(.rodata*) } > flash
    /* Code run from SRAM, copied there by the program itself. */
    .ramfunc : { __ramfunc_base__ = .; KEEP(*(.ramfunc*)) . = ALIGN(4); __ramfunc_end__ = .; } > ram AT > flash
    __ramfunc_load__ = LOADADDR(.ramfunc);
    .noinit (NOLOAD) : { *(.noinit*) } > ram
    .bss (NOLOAD) : { __bss_base__ = .; *(.bss*) *(COMMON) . = ALIGN(4); __bss_end__ = .; } > ram
    __main_stack_end__ = ORIGIN(ram) + LENGTH(ram);
    __process_stack_end__ = ORIGIN(ram) + LENGTH(ram) - 0x1000;
    /DISCARD/ : { *(.ARM.exidx*) *(.data*) }
}
