/* A test application for the emulator runner, linked at the application
 * base as the loader expects one. No data, no bss: the program keeps its
 * state in registers and reads what to do from a backup register. */
MEMORY
{
    flash (rx)  : ORIGIN = 0x08009000, LENGTH = 0x37000
    ram   (rwx) : ORIGIN = 0x20000100, LENGTH = 0x20018000 - 0x20000100
}
ENTRY(app_reset)
SECTIONS
{
    .vectors ORIGIN(flash) : { KEEP(*(.vectors)) KEEP(*(.app_descriptor)) } > flash
    .text : { *(.text*) *(.rodata*) . = ALIGN(8); } > flash
    __stack_end__ = ORIGIN(ram) + LENGTH(ram);
    /DISCARD/ : { *(.ARM.exidx*) *(.data*) *(.bss*) *(.comment) *(.ARM.attributes) }
}
