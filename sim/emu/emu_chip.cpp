#include "emu_chip.h"

#include <cstdio>
#include <cstring>

#include "dbgmcu.h"

namespace emu {

namespace {

using sim::bit;

constexpr uint32_t kAppBase = 0x08009000, kFlashEnd = mem::kFlashBase + mem::kFlashSize;
constexpr uint32_t kBlock = 0x400;

// RCC (RM0440 names).
constexpr uint32_t kRccBase = 0x40021000;
constexpr uint32_t CR = 0x00, CFGR = 0x08, PLLCFGR = 0x0C, APB1ENR1 = 0x58, APB2ENR = 0x60, BDCR = 0x90, CSR = 0x94,
                   CRRCR = 0x98;
constexpr uint32_t kEnrFirst = 0x48, kEnrLast = 0x60;
constexpr uint32_t CR_HSION = bit(8), CR_HSIRDY = bit(10), CR_HSEON = bit(16), CR_HSERDY = bit(17);
constexpr uint32_t CR_PLLON = bit(24), CR_PLLRDY = bit(25);
constexpr uint32_t CRRCR_HSI48ON = bit(0), CRRCR_HSI48RDY = bit(1);
constexpr uint32_t BDCR_LSEON = bit(0), BDCR_LSERDY = bit(1), BDCR_BDRST = bit(16);
constexpr uint32_t CSR_LSION = bit(0), CSR_LSIRDY = bit(1), CSR_RMVF = bit(23);
constexpr uint32_t CSR_PINRSTF = bit(26), CSR_BORRSTF = bit(27), CSR_SFTRSTF = bit(28), CSR_IWDGRSTF = bit(29);
constexpr uint32_t kResetFlags = 0xFE000000;
constexpr uint32_t CFGR_SW_MASK = 3, CFGR_SWS_SHIFT = 2, CFGR_SWS_MASK = 3u << CFGR_SWS_SHIFT;
constexpr uint32_t CFGR_HPRE_SHIFT = 4, CFGR_HPRE_MASK = 0xF, CFGR_PPRE1_SHIFT = 8, CFGR_PPRE_MASK = 7;
constexpr uint32_t kSwPll = 3;
constexpr uint32_t kCrReset = CR_HSION | CR_HSIRDY, kCfgrReset = 0x00000005, kPllcfgrReset = 0x00001000;
constexpr uint32_t kApb1enr1Reset = 0x00000400;
constexpr uint32_t APB1ENR1_TIM2EN = bit(0), APB2ENR_USART1EN = bit(14);
constexpr uint32_t PLLCFGR_M_SHIFT = 4, PLLCFGR_M_MASK = 0xF, PLLCFGR_N_SHIFT = 8, PLLCFGR_N_MASK = 0x7F;
constexpr uint32_t PLLCFGR_R_SHIFT = 25, PLLCFGR_R_MASK = 3;
constexpr uint64_t kOscillatorHz = 16000000;  // HSI16 and the board's HSE alike
constexpr uint32_t kHpreFirstDivider = 8;     // HPRE 8 = /2 ... 15 = /512 (no /32)
constexpr uint32_t kPpreFirstDivider = 4;     // PPRE 4 = /2 ... 7 = /16

// Flash wait states in range-1 boost mode: each one covers 34 MHz more.
constexpr uint64_t kHzPerWaitState = 34000000;
constexpr uint32_t kFlashAcrLatency = 0xF;

constexpr uint32_t kPwrBase = 0x40007000, PWR_CR1 = 0x00, PWR_CR3 = 0x08, PWR_CR5 = 0x80;
constexpr uint32_t kPwrCr1Reset = 0x00000200, kPwrCr3Reset = 0x00008000, kPwrCr5Reset = 0x00000100;
constexpr uint32_t kTampBase = 0x40002400, TAMP_BKP0R = 0x100;
constexpr uint32_t kExtiBase = 0x40010400, kSyscfgBase = 0x40010000;

constexpr uint32_t kGpioBase = 0x48000000, kGpioStride = 0x400;
constexpr uint32_t GPIO_MODER = 0x00, GPIO_OSPEEDR = 0x08, GPIO_PUPDR = 0x0C, GPIO_IDR = 0x10, GPIO_ODR = 0x14,
                   GPIO_BSRR = 0x18, GPIO_BRR = 0x28;
constexpr uint32_t kModerResetA = 0xABFFFFFF, kModerResetB = 0xFFFFFEBF, kModerResetOther = 0xFFFFFFFF;
constexpr uint32_t kOspeedrResetA = 0x0C000000, kPupdrResetA = 0x64000000, kPupdrResetB = 0x00000100;
constexpr uint32_t kPinMask = 0xFFFF, kModeOutput = 1, kModeMask = 3;
constexpr unsigned kLedPin = 1;

constexpr uint32_t kUsart1Base = 0x40013800, kUsart1Irq = 37;
constexpr uint32_t USART_CR1 = 0x00, USART_ISR = 0x1C;
constexpr uint32_t CR1_RE = bit(2), CR1_TE = bit(3), CR1_TCIE = bit(6), CR1_TXEIE = bit(7);
constexpr uint32_t ISR_TC = bit(6), ISR_TXE = bit(7), ISR_TEACK = bit(21), ISR_REACK = bit(22);

constexpr uint32_t kTim2Base = 0x40000000, kTim2Size = 0x400;

uint32_t reset_flags(sim::ResetCause cause) {
    switch (cause) {
        case sim::ResetCause::Power: return CSR_BORRSTF | CSR_PINRSTF;
        case sim::ResetCause::Watchdog: return CSR_IWDGRSTF | CSR_PINRSTF;
        case sim::ResetCause::Software: return CSR_SFTRSTF | CSR_PINRSTF;
        case sim::ResetCause::Pin: return CSR_PINRSTF;
    }
    return 0;
}

// A ready flag follows its enable, as if the oscillator started at once.
uint32_t ready(uint32_t v, uint32_t on, uint32_t rdy) { return (v & on) ? v | rdy : v & ~rdy; }

}  // namespace

EmuChip::EmuChip()
    : flash(board, board.flash_memory()),
      tim2(board),
      rcc(board, "rcc", kRccBase, kBlock),
      pwr(board, "pwr", kPwrBase, kBlock),
      usart1(board, "usart1", kUsart1Base, kBlock),
      tamp(board, "tamp", kTampBase, kBlock),
      exti(board, "exti", kExtiBase, kBlock),
      dbgmcu(board, "dbgmcu", sim::dbgmcu::kBase, kBlock),
      syscfg(board, "syscfg", kSyscfgBase, kBlock),
      gpio{{{board, "gpioa", kGpioBase + 0 * kGpioStride, kGpioStride},
            {board, "gpiob", kGpioBase + 1 * kGpioStride, kGpioStride},
            {board, "gpioc", kGpioBase + 2 * kGpioStride, kGpioStride},
            {board, "gpiod", kGpioBase + 3 * kGpioStride, kGpioStride},
            {board, "gpioe", kGpioBase + 4 * kGpioStride, kGpioStride},
            {board, "gpiof", kGpioBase + 5 * kGpioStride, kGpioStride},
            {board, "gpiog", kGpioBase + 6 * kGpioStride, kGpioStride}}},
      iwdg(board) {
    for (sim::Peripheral* p : std::initializer_list<sim::Peripheral*>{&flash, &tim2, &rcc, &pwr, &usart1, &tamp,
                                                                       &exti, &dbgmcu, &syscfg, &iwdg})
        board.attach(p);
    for (RegisterBlock& port : gpio) board.attach(&port);
    pwr.reset_values = {{PWR_CR1, kPwrCr1Reset}, {PWR_CR3, kPwrCr3Reset}, {PWR_CR5, kPwrCr5Reset}};
    tamp.keep_on_system_reset = true;  // the backup domain; a power-on clears it (no battery)
    dbgmcu.keep_on_system_reset = true;
    dbgmcu.reset_values = {{0, sim::dbgmcu::kIdcode}};
    wire_rcc();
    wire_gpio();
    wire_usart();
    board.flash_store = [this](uint32_t addr, uint32_t value, sim::Width w) {
        if (w != sim::Width::Word) return board.end_run(BootEnd::Halted, "flash store narrower than a word (SIZERR)");
        flash.cpu_store(addr, value);
    };
    tim2.set_clock_gate([this] { return (rcc.reg(APB1ENR1) & APB1ENR1_TIM2EN) != 0; });
    board.after_write = [this](uint32_t addr) {
        if (addr >= kRccBase && addr < kRccBase + kBlock) follow_clock_tree();
        check_clock_enable(addr);
    };
    board.set_app_region(kAppBase, kFlashEnd);
}

void EmuChip::wire_rcc() {
    rcc.reset_values = {{CR, kCrReset}, {CFGR, kCfgrReset}, {PLLCFGR, kPllcfgrReset}, {APB1ENR1, kApb1enr1Reset}};
    rcc.view = [](uint32_t offset, uint32_t v) {
        switch (offset) {
            case CR: return ready(ready(ready(v, CR_HSION, CR_HSIRDY), CR_HSEON, CR_HSERDY), CR_PLLON, CR_PLLRDY);
            case CFGR: return (v & ~CFGR_SWS_MASK) | ((v & CFGR_SW_MASK) << CFGR_SWS_SHIFT);
            case CRRCR: return ready(v, CRRCR_HSI48ON, CRRCR_HSI48RDY);
            case BDCR: return ready(v, BDCR_LSEON, BDCR_LSERDY);
            case CSR: return ready(v, CSR_LSION, CSR_LSIRDY);
            default: return v;
        }
    };
    rcc.on_write = [this](uint32_t offset, uint32_t value) {
        if (offset == CSR && (value & CSR_RMVF)) rcc.set_reg(CSR, value & ~(kResetFlags | CSR_RMVF));
        if (offset == CSR && !(value & CSR_RMVF)) rcc.set_reg(CSR, (value & ~kResetFlags) | (rcc.reg(CSR) & kResetFlags));
        if (offset == BDCR && (value & BDCR_BDRST)) tamp.reset(sim::ResetKind::PowerOn);
        if (offset >= kEnrFirst && offset <= kEnrLast) tim2.clock_gate_changed();
    };
}

void EmuChip::wire_gpio() {
    for (size_t i = 0; i < gpio.size(); ++i) {
        RegisterBlock& port = gpio[i];
        const uint32_t moder = i == 0 ? kModerResetA : i == 1 ? kModerResetB : kModerResetOther;
        port.reset_values = {{GPIO_MODER, moder}};
        if (i == 0) port.reset_values.insert({{GPIO_OSPEEDR, kOspeedrResetA}, {GPIO_PUPDR, kPupdrResetA}});
        if (i == 1) port.reset_values.insert({GPIO_PUPDR, kPupdrResetB});
        port.view = [&port](uint32_t offset, uint32_t v) { return offset == GPIO_IDR ? port.reg(GPIO_ODR) : v; };
        port.on_write = [this, &port, i](uint32_t offset, uint32_t v) {
            const uint32_t odr = port.reg(GPIO_ODR);
            if (offset == GPIO_BSRR) port.set_reg(GPIO_ODR, ((odr | (v & kPinMask)) & ~(v >> 16)) & kPinMask);
            if (offset == GPIO_BRR) port.set_reg(GPIO_ODR, odr & ~(v & kPinMask));
            if (i == 0) update_led();
        };
    }
}

void EmuChip::update_led() {
    const uint32_t mode = (gpio[0].reg(GPIO_MODER) >> (2 * kLedPin)) & kModeMask;
    const bool on = mode == kModeOutput && (gpio[0].reg(GPIO_ODR) & bit(kLedPin)) != 0;
    if (on == led_on_) return;
    led_on_ = on;
    board.record("led", {{"on", on ? "true" : "false", false}});
}

void EmuChip::wire_usart() {
    // Transmits at once and never receives: the loader's bring-up and its
    // replies run, no host talks to it.
    usart1.view = [this](uint32_t offset, uint32_t v) {
        if (offset != USART_ISR) return v;
        const uint32_t cr1 = usart1.reg(USART_CR1);
        return ISR_TXE | ISR_TC | ((cr1 & CR1_TE) ? ISR_TEACK : 0) | ((cr1 & CR1_RE) ? ISR_REACK : 0);
    };
    usart1.on_write = [this](uint32_t, uint32_t) { update_usart_irq(); };
}

void EmuChip::update_usart_irq() {
    const uint32_t cr1 = usart1.reg(USART_CR1);
    board.set_irq(kUsart1Irq, (cr1 & (CR1_TXEIE | CR1_TCIE)) != 0);
}

void EmuChip::follow_clock_tree() {
    const uint32_t cfgr = rcc.reg(CFGR), pll = rcc.reg(PLLCFGR);
    uint64_t sysclk = kOscillatorHz;
    if ((cfgr & CFGR_SW_MASK) == kSwPll) {
        const uint64_t m = ((pll >> PLLCFGR_M_SHIFT) & PLLCFGR_M_MASK) + 1;
        const uint64_t n = (pll >> PLLCFGR_N_SHIFT) & PLLCFGR_N_MASK;
        const uint64_t r = 2 * (((pll >> PLLCFGR_R_SHIFT) & PLLCFGR_R_MASK) + 1);
        sysclk = kOscillatorHz / m * n / r;
    }
    const uint32_t hpre = (cfgr >> CFGR_HPRE_SHIFT) & CFGR_HPRE_MASK;
    const uint64_t hclk = hpre < kHpreFirstDivider ? sysclk : sysclk >> (hpre - kHpreFirstDivider + 1);
    const uint32_t ppre1 = (cfgr >> CFGR_PPRE1_SHIFT) & CFGR_PPRE_MASK;
    const uint64_t timer = ppre1 < kPpreFirstDivider ? hclk : 2 * (hclk >> (ppre1 - kPpreFirstDivider + 1));
    tim2.set_clock_hz(timer);
    if (hclk == board.hclk()) return;
    const uint32_t latency = flash.acr() & kFlashAcrLatency;
    const uint64_t needed = (hclk - 1) / kHzPerWaitState;
    if (latency < needed) {
        char text[128];
        std::snprintf(text, sizeof text, "flash wait states before the clock rises: HCLK %llu MHz needs LATENCY %llu, "
                      "FLASH_ACR has %u", static_cast<unsigned long long>(hclk / 1000000),
                      static_cast<unsigned long long>(needed), latency);
        clock_fault(text);
    }
    board.set_hclk(static_cast<uint32_t>(hclk));
}

void EmuChip::check_clock_enable(uint32_t addr) {
    if (addr >= kTim2Base && addr < kTim2Base + kTim2Size && !(rcc.reg(APB1ENR1) & APB1ENR1_TIM2EN))
        clock_fault("peripheral clock enabled before use: TIM2 written while RCC_APB1ENR1.TIM2EN is off");
    if (addr >= kUsart1Base && addr < kUsart1Base + kBlock && !(rcc.reg(APB2ENR) & APB2ENR_USART1EN))
        clock_fault("peripheral clock enabled before use: USART1 written while RCC_APB2ENR.USART1EN is off");
}

void EmuChip::clock_fault(const std::string& rule) { board.record("clock_fault", {{"reason", rule, true}}); }

std::string EmuChip::clock_faults() const {
    std::string all;
    for (const sim::Event& e : board.timeline)
        if (e.name == "clock_fault") all += (all.empty() ? "" : "; ") + e.get("reason");
    return all;
}

bool EmuChip::load(const std::string& elf_path, std::string* why) {
    if (!image_.load(elf_path)) {
        if (why) *why = image_.error();
        return false;
    }
    return board.load(image_, why);
}

void EmuChip::set_backup_register(unsigned n, uint32_t value) { tamp.set_reg(TAMP_BKP0R + 4 * n, value); }

uint32_t EmuChip::backup_register(unsigned n) const { return tamp.reg(TAMP_BKP0R + 4 * n); }

BootEnd EmuChip::boot(sim::ResetCause cause, sim::Time limit) {
    // RCC_CSR's flags and the RTC domain control survive a system reset.
    const bool power = cause == sim::ResetCause::Power;
    const uint32_t flags = power ? 0 : rcc.reg(CSR) & kResetFlags;
    const uint32_t bdcr = power ? 0 : rcc.reg(BDCR);
    if (power) led_on_ = false;
    board.before_boot = [this, flags, bdcr, cause] {
        rcc.set_reg(CSR, flags | reset_flags(cause));
        rcc.set_reg(BDCR, bdcr);
        follow_clock_tree();
        tim2.clock_gate_changed();
        update_usart_irq();
        if (cause != sim::ResetCause::Power) return;
        std::memcpy(board.sysmem() + (sim::dbgmcu::kUidAddress - mem::kSysBase), sim::dbgmcu::kDefaultUid,
                    sizeof sim::dbgmcu::kDefaultUid);
        std::memcpy(board.sysmem() + (sim::dbgmcu::kFlashSizeAddress - mem::kSysBase), &sim::dbgmcu::kFlashSizeKb,
                    sizeof sim::dbgmcu::kFlashSizeKb);
    };
    return board.boot(cause, limit);
}

BootEnd EmuChip::run_boots(sim::ResetCause first, sim::Time limit) {
    BootEnd end = boot(first, limit);
    while (end.kind == BootEnd::ResetRequested) end = boot(sim::ResetCause::Software, limit);
    return end;
}

}  // namespace emu
