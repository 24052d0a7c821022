// Start-up of the blink application: vector table, descriptor, reset
// handler (own stacks, data and bss, then blink_main).
#include <cstdint>

extern "C" {
extern uint32_t __stack_end__[];
extern uint32_t __data_load__[], __data_base__[], __data_end__[];
extern uint32_t __bss_base__[], __bss_end__[];
[[noreturn]] void Reset_Handler();
[[noreturn]] void blink_start();
[[noreturn]] void blink_main();
void Default_Handler();
}

// Any unexpected exception parks the core; the watchdog then resets it,
// and the loader stays resident after a watchdog reset.
extern "C" void Default_Handler() {
    for (;;) {
    }
}

using Vector = void (*)();

// Core exceptions only: this application enables no interrupt. Words 0..7
// must all be programmed for the loader to start the image; word 7 is
// reserved by the architecture and holds 0.
__attribute__((used, section(".vectors"))) const Vector vector_table[16] = {
    reinterpret_cast<Vector>(__stack_end__),
    Reset_Handler,
    Default_Handler,  // NMI
    Default_Handler,  // HardFault
    Default_Handler,  // MemManage
    Default_Handler,  // BusFault
    Default_Handler,  // UsageFault
    nullptr,          // reserved
    nullptr,
    nullptr,
    nullptr,
    Default_Handler,  // SVCall
    Default_Handler,  // DebugMonitor
    nullptr,
    Default_Handler,  // PendSV
    Default_Handler,  // SysTick
};

// Application descriptor, form A (36 bytes). The signature is what the
// loader searches for; bl_image fills crc_head, crc_tail, image_length and
// board_type after the link. The CRCs cover everything but bytes 8..23.
struct AppDescriptor {
    uint8_t signature[8];
    uint32_t crc_head;
    uint32_t crc_tail;
    uint32_t image_length;
    uint32_t build_tag;     // free for the application (not covered by a CRC)
    uint16_t version;       // free for the application
    uint16_t board_type;
    uint8_t reserved[8];
};
static_assert(sizeof(AppDescriptor) == 36, "form A is 36 bytes");

__attribute__((used, section(".app_descriptor"))) const AppDescriptor app_descriptor = {
    {0x40, 0xa2, 0xe4, 0xf1, 0x64, 0x68, 0x91, 0x06}, 0, 0, 0, 0, 0x0100, 0, {}};

// The loader starts the image with interrupts disabled and both stack
// pointers at word 0, but it may leave the process stack selected and a
// floating-point context marked active: start from a clean CONTROL.
extern "C" [[noreturn]] __attribute__((naked)) void Reset_Handler() {
    asm volatile(
        "ldr r0, =__stack_end__\n"
        "msr msp, r0\n"
        "movs r0, #0\n"
        "msr control, r0\n"
        "isb\n"
        "b blink_start\n");
}

extern "C" [[noreturn]] void blink_start() {
    const uint32_t* src = __data_load__;
    for (uint32_t* p = __data_base__; p < __data_end__;) *p++ = *src++;
    for (uint32_t* p = __bss_base__; p < __bss_end__;) *p++ = 0;
    blink_main();
}
