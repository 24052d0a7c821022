/*
 * Sets up the interrupt controller, serial driver object, board and system timer in a fixed order,
 * and passes EXTI interrupts on to registered callbacks. Each EXTI vector hands the mask of its
 * lines to one shared routine, which looks the callbacks up in a table that halExtiSetCallback
 * fills. The lines are enabled before the state their handlers use is set up, so interrupts must
 * stay off throughout halInit.
 */
#include "os/hal.h"

#include "arch.h"
#include "os/board_hooks.h"
#include "os/ch.h"
#include "os/serial.h"
#include "stm32g4.h"

using namespace stm32g4;

namespace {

constexpr uint32_t kNvicLines = 104;
constexpr uint32_t kLinesPerWord = 32;
constexpr uint32_t kNvicWords = (kNvicLines + kLinesPerWord - 1) / kLinesPerWord;
constexpr uint32_t kAllLines = 0xFFFFFFFF;
constexpr uint32_t kPriorityBits = 0xFF;

constexpr uint32_t kExtiLines0to4 = 0x001F;
constexpr uint32_t kExtiLines5to9 = 0x03E0;
constexpr uint32_t kExtiLines10to15 = 0xFC00;

extcallback_t exti_callbacks[HAL_EXTI_LINES];

constexpr uint32_t word_of(uint32_t irq) { return 4 * (irq / kLinesPerWord); }
constexpr uint32_t bit_of(uint32_t irq) { return 1u << (irq % kLinesPerWord); }

void set_priority_byte(uint32_t irq, uint32_t byte) {
    // Four lines share a register, one byte each: IRQ 37 is at offset 36, shift 8.
    const uint32_t reg = NVIC_IPR0 + (irq & ~3u);
    const uint32_t shift = 8 * (irq & 3u);
    arch::reg_write(reg, (arch::reg_read(reg) & ~(kPriorityBits << shift)) | (byte << shift));
}

void nvic_init() {
    for (uint32_t w = 0; w < kNvicWords; ++w) {
        arch::reg_write(NVIC_ICER0 + 4 * w, kAllLines);
        arch::reg_write(NVIC_ICPR0 + 4 * w, kAllLines);
    }
    for (uint32_t i = 0; i < HAL_EXTI_LINES_0_4; ++i) nvicEnableVector(HAL_EXTI0_IRQ + i, HAL_EXTI_IRQ_PRIORITY);
    nvicEnableVector(HAL_EXTI9_5_IRQ, HAL_EXTI_IRQ_PRIORITY);
    nvicEnableVector(HAL_EXTI15_10_IRQ, HAL_EXTI_IRQ_PRIORITY);
    nvicEnableVector(ST_TIM2_IRQ, ST_TIM2_IRQ_PRIORITY);
    nvicEnableVector(HAL_USART1_IRQ, HAL_USART1_IRQ_PRIORITY);
}

// Clears only `lines` in EXTI_PR1 (write 1 to clear), so that a handler
// never drops another handler's pending line.
void serve_exti(uint32_t lines) {
    CH_IRQ_PROLOGUE();
    const uint32_t pending = arch::reg_read(EXTI_PR1) & lines;
    // Cleared before the callbacks run, so an edge arriving during one sets the bit again and is
    // not lost.
    arch::reg_write(EXTI_PR1, pending);
    for (uint32_t line = 0; line < HAL_EXTI_LINES; ++line) {
        if ((pending & (1u << line)) && exti_callbacks[line]) exti_callbacks[line](line);
    }
    CH_IRQ_EPILOGUE();
}

}  // namespace

void nvicEnableVector(uint32_t irq, uint32_t prio) {
    // Set before the line is enabled, so it cannot fire at a stale priority. Priority 6 becomes
    // the byte 0x60.
    set_priority_byte(irq, prio << NVIC_PRIO_Pos);
    arch::reg_write(NVIC_ICPR0 + word_of(irq), bit_of(irq));
    arch::reg_write(NVIC_ISER0 + word_of(irq), bit_of(irq));
}

void halExtiSetCallback(uint32_t line, extcallback_t cb) {
    if (line < HAL_EXTI_LINES) exti_callbacks[line] = cb;
}

void halInit() {
    nvic_init();
    // Must precede boardInit, or a callback registered there would be wiped.
    for (extcallback_t& cb : exti_callbacks) cb = nullptr;
    sd_lld_init();
    boardInit();
    st_lld_init();
}

extern "C" {
void Vector58(void) { serve_exti(1u << 0); }
void Vector5C(void) { serve_exti(1u << 1); }
void Vector60(void) { serve_exti(1u << 2); }
void Vector64(void) { serve_exti(1u << 3); }
void Vector68(void) { serve_exti(1u << 4); }
void Vector9C(void) { serve_exti(kExtiLines5to9); }
void VectorE0(void) { serve_exti(kExtiLines10to15); }
}

static_assert((kExtiLines0to4 | kExtiLines5to9 | kExtiLines10to15) == 0xFFFF, "the three handlers cover lines 0 to 15");
