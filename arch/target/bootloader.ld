/* Memory map of the loader on the STM32G4 (256 KB flash, 96 KB SRAM). */
MEMORY
{
    flash    (rx)  : ORIGIN = 0x08000000, LENGTH = 0x5500   /* loader image, below the crash log */
    crashlog (r)   : ORIGIN = 0x08005500, LENGTH = 0x2B00
    handoff  (rw)  : ORIGIN = 0x20000000, LENGTH = 0x100    /* left out of every section */
    mstack   (rw)  : ORIGIN = 0x20000100, LENGTH = 0x600
    pstack   (rw)  : ORIGIN = 0x20000700, LENGTH = 0x1C00
    ram      (rwx) : ORIGIN = 0x20002300, LENGTH = 0x20017E00 - 0x20002300
    ramvec   (rw)  : ORIGIN = 0x20017E00, LENGTH = 0x200    /* the vector table's copy, VTOR-aligned */
}

__crash_log_base__ = ORIGIN(crashlog);
__crash_log_end__  = ORIGIN(crashlog) + LENGTH(crashlog);
__main_stack_size__ = LENGTH(mstack);
__process_stack_size__ = LENGTH(pstack);
__main_stack_base__ = ORIGIN(mstack);
__main_stack_end__ = ORIGIN(mstack) + LENGTH(mstack);
__process_stack_base__ = ORIGIN(pstack);
__process_stack_end__ = ORIGIN(pstack) + LENGTH(pstack);
__loader_budget__ = LENGTH(flash);

ENTRY(Reset_Handler)

SECTIONS
{
    .vectors ORIGIN(flash) :
    {
        KEEP(*(.vectors))
        ASSERT(. == ORIGIN(flash) + 120 * 4, "the vector table must have 120 entries");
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
        __textdata_base__ = LOADADDR(.data);
        __data_base__ = .;
        /* Code that runs while the flash is busy, with its literal pools. */
        __ramfunc_base__ = .;
        KEEP(*(.ramfunc .ramfunc.*))
        . = ALIGN(4);
        __ramfunc_end__ = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end__ = .;
    } > ram AT > flash

    __loader_image_end__ = LOADADDR(.data) + SIZEOF(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_base__ = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > ram

    .ram_vectors (NOLOAD) :
    {
        __ram_vectors__ = .;
        . += 120 * 4;
        __ram_vectors_end__ = .;
    } > ramvec

    __heap_base__ = ALIGN(__bss_end__, 8);
    __heap_end__ = ORIGIN(ram) + LENGTH(ram);

    /* main never returns, so the destructors of statics never run: their
       table, and with it the destructors, stay out of the image. */
    /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.note*) *(.fini_array*) }
}

/* The same map as arch/memory_map.h states (symbols from startup.cpp). */
ASSERT(__mm_flash_base__ == ORIGIN(flash), "arch/memory_map.h: another flash base");
ASSERT(__mm_crash_log_base__ == ORIGIN(crashlog), "arch/memory_map.h: another crash-log base");
ASSERT(__mm_crash_log_end__ == ORIGIN(crashlog) + LENGTH(crashlog), "arch/memory_map.h: another crash-log end");
ASSERT(__mm_app_base__ >= ORIGIN(crashlog) + LENGTH(crashlog), "arch/memory_map.h: the application overlaps the crash log");
ASSERT(__mm_main_stack_base__ == ORIGIN(mstack), "arch/memory_map.h: another main stack");
ASSERT(__mm_process_stack_end__ == ORIGIN(pstack) + LENGTH(pstack), "arch/memory_map.h: another process stack");
ASSERT(__mm_data_base__ == ORIGIN(ram), "arch/memory_map.h: another data base");
ASSERT(__mm_ram_vectors__ == ORIGIN(ramvec), "arch/memory_map.h: another SRAM vector table");
ASSERT(__mm_sram_end__ == ORIGIN(ramvec) + LENGTH(ramvec), "arch/memory_map.h: another SRAM end");

ASSERT(__loader_image_end__ <= __crash_log_base__, "the loader image reaches the crash-log area at 0x08005500");
