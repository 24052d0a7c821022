// Board bring-up: the pin table of this board, the pin and clock set-up
// that runs before the data sections exist, and the board hook of the HAL
// start.
//
// Everything here runs once, single-threaded, with interrupts disabled.
// The early functions use only constants and registers: no static
// variable, no data or zeroed section is read or written.
#pragma once

#include <cstdint>

#include "stm32g4.h"

// The seven register words of one GPIO port, in the order of the port's
// register map. gpio_init writes them in its own order (see there).
struct GpioPortConfig {
    uint32_t moder;    // mode of each pin, 2 bits
    uint32_t otyper;   // output type, 1 bit
    uint32_t ospeedr;  // speed, 2 bits
    uint32_t pupdr;    // pull-up / pull-down, 2 bits
    uint32_t odr;      // initial output level, 1 bit
    uint32_t afrl;     // alternate function of pins 0 to 7, 4 bits each
    uint32_t afrh;     // alternate function of pins 8 to 15
};

constexpr int kGpioPortCount = 7;  // A to G
// Register block of port `index` (A = 0).
constexpr uint32_t gpio_port(int index) { return stm32g4::gpio_base(index); }

// The pins of ports A to G as they are at kernel start: PA1 (LED) driven
// high, PA0, PA2-PA4, PA15 driven low, FDCAN1 on PA11/PA12, SWD on
// PA13/PA14, USART1 on PB6/PB7, PB0 high, the rest inputs without pulls.
extern const GpioPortConfig gpio_default_config[kGpioPortCount];

// Applies `config` to the GPIO port whose register block starts at
// `port_base`: OTYPER, OSPEEDR, PUPDR, ODR, AFRL, AFRH in that order and
// MODER last, so no pin changes mode before its level, type, speed, pull
// and alternate function are in place. The port's clock must be on.
void gpio_init(uint32_t port_base, const GpioPortConfig* config);

// The clock set-up: every AHB/APB peripheral but the GPIO ports pulsed
// through reset, SYSCFG and PWR clocks on, core voltage range 1 with
// backup-domain writes enabled (DBP, left on), the backup domain reset if
// an RTC clock was selected, HSE and HSI48 on, the PLL at 168 MHz from HSE
// as system clock with range-1 boost and 4 flash wait states, all bus
// prescalers /1, the kernel clock selections. Waits without limit for each
// oscillator, the PLL, the regulator, the flash latency and the switch.
void stm32_clock_init();

// boardInit, the board's hook in the HAL start (os/board_hooks.h), is
// defined in board.cpp and has nothing to do.

extern "C" {
// Reset entry's first C step: pulses GPIO ports A to G through reset,
// enables their clocks in run and sleep mode, applies gpio_default_config
// to each with gpio_init, then runs stm32_clock_init.
void __early_init(void);

// Reset entry's step after the data sections: halInit, chSysInit, then
// stm32_watchdog_save_reason to record the cause of this reset.
void __late_init(void);
}
