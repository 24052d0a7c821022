#include "board/board.h"

#include "arch.h"
#include "board/watchdog.h"
#include "os/board_hooks.h"
#include "os/ch.h"
#include "os/hal.h"
#include "stm32g4.h"

using namespace stm32g4;

// ---------------------------------------------------------------- pins

const GpioPortConfig gpio_default_config[kGpioPortCount] = {
    // moder       otyper  ospeedr     pupdr       odr     afrl        afrh
    {0x6A800155, 0, 0x6AAAAAAA, 0x24000000, 0x7FE2, 0x00000000, 0x00099000},  // A
    {0x0000A001, 0, 0xAAAAAAAA, 0x00005001, 0xFFFF, 0x77000000, 0x00000000},  // B
    {0x00000000, 0, 0xAAAAAAAA, 0x00000000, 0xFFFF, 0x00000000, 0x00000000},  // C
    {0x00000000, 0, 0xAAAAAAAA, 0x00000000, 0xFFFF, 0x00000000, 0x00000000},  // D
    {0x00000000, 0, 0xAAAAAAAA, 0x00000000, 0xFFFF, 0x00000000, 0x00000000},  // E
    {0x00000000, 0, 0xAAAAAAAA, 0x00000000, 0xFFFF, 0x00000000, 0x00000000},  // F
    {0x00000000, 0, 0xAAAAAAAA, 0x00000000, 0xFFFF, 0x00000000, 0x00000000},  // G
};

namespace {

// GPIOAEN .. GPIOGEN, and the GPIOxRST / GPIOxSMEN bits at the same places.
constexpr uint32_t kGpioAtoG = RCC_AHB2ENR_GPIOAEN | RCC_AHB2ENR_GPIOBEN | RCC_AHB2ENR_GPIOCEN | RCC_AHB2ENR_GPIODEN |
                               RCC_AHB2ENR_GPIOEEN | RCC_AHB2ENR_GPIOFEN | RCC_AHB2ENR_GPIOGEN;
constexpr uint32_t kAllPeripherals = 0xFFFFFFFF;

// PLL: HSE / 2 * 42 = 336 MHz VCO; R /2 = 168 MHz (on), P /7 = 48 MHz (on), Q /8 (off).
constexpr uint32_t kPllcfgr168MHz = 0x01612A13;
// USARTs from SYSCLK, FDCAN from HSE, 48 MHz from HSI48, ADCs from PLL P, the rest from PCLK.
constexpr uint32_t kCcipr = 0x50000155;
constexpr uint32_t kCcipr2 = 0;

// PWR_CR5.R1MODE = 0: range-1 boost, rated to 170 MHz (normal mode stops at 150 MHz).
constexpr uint32_t kPwrCr5Range1Boost = 0;

// FLASH_ACR: 4 wait states, prefetch, instruction and data caches, debug software enable.
constexpr uint32_t kFlashAcr = 0x00040704;

// The AHB /2 step around the switch must last at least 1 us. Each read of
// RCC_CFGR takes at least one HCLK cycle of 84 MHz, so this many last 2 us.
constexpr int kAhbStepReads = 168;

void wait_set(uint32_t addr, uint32_t bits) {
    while ((arch::reg_read(addr) & bits) != bits) {
    }
}

void pulse_reset(uint32_t rstr, uint32_t bits) {
    arch::reg_write(rstr, bits);
    arch::reg_write(rstr, 0);
}

void reset_peripherals() {
    pulse_reset(RCC_AHB1RSTR, kAllPeripherals);
    pulse_reset(RCC_AHB2RSTR, kAllPeripherals & ~kGpioAtoG);
    pulse_reset(RCC_AHB3RSTR, kAllPeripherals);
    pulse_reset(RCC_APB1RSTR1, kAllPeripherals);
    pulse_reset(RCC_APB1RSTR2, kAllPeripherals);
    pulse_reset(RCC_APB2RSTR, kAllPeripherals);
    arch::reg_set(RCC_APB2ENR, RCC_APB2ENR_SYSCFGEN);
    arch::reg_set(RCC_APB2SMENR, RCC_APB2SMENR_SYSCFGSMEN);
    arch::reg_set(RCC_APB1ENR1, RCC_APB1ENR1_PWREN);
    arch::reg_set(RCC_APB1SMENR1, RCC_APB1SMENR1_PWRSMEN);
    (void)arch::reg_read(RCC_APB1ENR1);  // the clock runs two cycles after the enable
}

void init_power() {
    arch::reg_write(PWR_CR1, PWR_CR1_VOS_RANGE1 | PWR_CR1_DBP);
    while (arch::reg_read(PWR_SR2) & PWR_SR2_VOSF) {
    }
    arch::reg_write(PWR_CR2, 0);
    arch::reg_write(PWR_CR3, PWR_CR3_EIWUL);
    arch::reg_write(PWR_CR4, 0);
    for (uint32_t reg = PWR_PUCRA; reg <= PWR_PDCRG; reg += 4) arch::reg_write(reg, 0);
}

// An RTC clock chosen by an application survives every reset but a
// backup-domain one; the loader clears it, with the backup registers.
void init_backup_domain() {
    if (arch::reg_read(RCC_BDCR) & RCC_BDCR_RTCSEL_Msk) {
        arch::reg_write(RCC_BDCR, RCC_BDCR_BDRST);
        arch::reg_write(RCC_BDCR, 0);
    }
    arch::reg_clear(RCC_BDCR, RCC_BDCR_RTCSEL_Msk | RCC_BDCR_LSCOEN | RCC_BDCR_LSCOSEL);
}

void start_oscillators() {
    arch::reg_set(RCC_CR, RCC_CR_HSEON);
    wait_set(RCC_CR, RCC_CR_HSERDY);
    arch::reg_set(RCC_CRRCR, RCC_CRRCR_HSI48ON);
    wait_set(RCC_CRRCR, RCC_CRRCR_HSI48RDY);
    arch::reg_write(RCC_PLLCFGR, kPllcfgr168MHz);
    arch::reg_set(RCC_CR, RCC_CR_PLLON);
    wait_set(RCC_CR, RCC_CR_PLLRDY);
}

// Above 150 MHz the regulator must be in boost mode, and a switch to the
// PLL above 80 MHz goes through AHB /2 for at least 1 us to soften the
// current step: /2 and boost first, then the wait states, the switch, the
// hold, and HCLK back to /1.
void switch_to_pll() {
    arch::reg_write(RCC_CFGR, (arch::reg_read(RCC_CFGR) & ~RCC_CFGR_HPRE_Msk) | RCC_CFGR_HPRE_DIV2);
    arch::reg_write(PWR_CR5, kPwrCr5Range1Boost);
    arch::reg_write(FLASH_ACR, kFlashAcr);
    while ((arch::reg_read(FLASH_ACR) & FLASH_ACR_LATENCY_Msk) != (kFlashAcr & FLASH_ACR_LATENCY_Msk)) {
    }
    arch::reg_write(RCC_CFGR, RCC_CFGR_HPRE_DIV2 | RCC_CFGR_SW_PLL);
    while ((arch::reg_read(RCC_CFGR) & RCC_CFGR_SWS_Msk) != RCC_CFGR_SWS_PLL) {
    }
    for (int i = 0; i < kAhbStepReads; ++i) (void)arch::reg_read(RCC_CFGR);
    arch::reg_write(RCC_CFGR, RCC_CFGR_SW_PLL);
}

}  // namespace

void gpio_init(uint32_t port_base, const GpioPortConfig* config) {
    arch::reg_write(port_base + GPIO_OTYPER, config->otyper);
    arch::reg_write(port_base + GPIO_OSPEEDR, config->ospeedr);
    arch::reg_write(port_base + GPIO_PUPDR, config->pupdr);
    arch::reg_write(port_base + GPIO_ODR, config->odr);
    arch::reg_write(port_base + GPIO_AFRL, config->afrl);
    arch::reg_write(port_base + GPIO_AFRH, config->afrh);
    arch::reg_write(port_base + GPIO_MODER, config->moder);
}

// ---------------------------------------------------------------- clocks

void stm32_clock_init() {
    reset_peripherals();
    init_power();
    init_backup_domain();
    start_oscillators();
    switch_to_pll();
    arch::reg_write(RCC_CCIPR, kCcipr);
    arch::reg_write(RCC_CCIPR2, kCcipr2);
}

// ---------------------------------------------------------------- start-up

void boardInit() {}

extern "C" void __early_init(void) {
    pulse_reset(RCC_AHB2RSTR, kGpioAtoG);
    arch::reg_set(RCC_AHB2ENR, kGpioAtoG);
    arch::reg_set(RCC_AHB2SMENR, kGpioAtoG);
    (void)arch::reg_read(RCC_AHB2ENR);  // the clocks run two cycles after the enable
    for (int port = 0; port < kGpioPortCount; ++port) gpio_init(gpio_port(port), &gpio_default_config[port]);
    stm32_clock_init();
}

extern "C" void __late_init(void) {
    halInit();
    chSysInit();
    stm32_watchdog_save_reason();
}
