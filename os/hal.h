// Our HAL start and the interrupt-controller and EXTI services the loader
// uses, with the RTOS's names.
#pragma once

#include <cstdint>

#include "stm32g4.h"

// Interrupt lines the platform start enables (IRQ numbers) and their
// priorities (0 most urgent to 15). The system timer's line is the
// kernel's: ST_TIM2_IRQ and ST_TIM2_IRQ_PRIORITY in os/ch.h.
constexpr uint32_t HAL_EXTI0_IRQ = stm32g4::EXTI0_IRQn;  // EXTI lines 0 to 4: IRQ 6 to 10
constexpr uint32_t HAL_EXTI_LINES_0_4 = 5;
constexpr uint32_t HAL_EXTI9_5_IRQ = stm32g4::EXTI9_5_IRQn;
constexpr uint32_t HAL_EXTI15_10_IRQ = stm32g4::EXTI15_10_IRQn;
constexpr uint32_t HAL_USART1_IRQ = stm32g4::USART1_IRQn;
constexpr uint32_t HAL_EXTI_IRQ_PRIORITY = 6;
constexpr uint32_t HAL_USART1_IRQ_PRIORITY = 12;
constexpr uint32_t HAL_EXTI_LINES = 16;  // the GPIO lines 0 to 15

// Starts the HAL: every NVIC line disabled and its pending flag cleared,
// then the EXTI, TIM2 and USART1 lines enabled at their priorities; the
// EXTI callback slots cleared; the serial driver object initialised
// (sd_lld_init); boardInit; the system timer started (st_lld_init). Call
// once, with interrupts disabled. The CAN driver enables its own lines.
void halInit();

// Sets the priority of interrupt line `irq` (0..103) to `prio` (0..15),
// clears a pending request and enables the line. Never touches other lines.
void nvicEnableVector(uint32_t irq, uint32_t prio);

// A function the EXTI handler calls for its line (0..15), in the handler's
// interrupt context. The loader registers none.
using extcallback_t = void (*)(uint32_t line);
// Registers (or with nullptr, removes) the callback of EXTI `line`.
// Lines above 15 are ignored.
void halExtiSetCallback(uint32_t line, extcallback_t cb);

extern "C" {
// EXTI interrupt handlers: lines 0 to 4 (IRQ 6 to 10), 5 to 9 (IRQ 23) and
// 10 to 15 (IRQ 40). Each reads EXTI_PR1, writes back only its own lines'
// pending bits to clear them and calls the registered callback of each.
void Vector58(void);
void Vector5C(void);
void Vector60(void);
void Vector64(void);
void Vector68(void);
void Vector9C(void);
void VectorE0(void);
}
