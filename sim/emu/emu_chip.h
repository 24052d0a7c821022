// The loader's chip image on the emulator runner, with the board around
// it: the flash interface and TIM2 models, stand-ins for the other blocks
// the loader touches (stand_ins.h), the status LED on PA1 as "led" events,
// and the links the chip makes in silicon (the core clock from RCC, the
// timer clock, the clock gates of TIM2 and USART1, the reset flags in
// RCC_CSR, the backup domain kept over system resets).
//
// Construct one, load() the image (an ELF of the chip build), put an
// application into flash if wanted, then boot(). Everything else a test
// needs is reached through board (memories, timeline, breakpoints).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "emu_board.h"
#include "flash_ctrl.h"
#include "stand_ins.h"
#include "tim2.h"

namespace emu {

class EmuChip {
public:
    EmuChip();
    EmuChip(const EmuChip&) = delete;
    EmuChip& operator=(const EmuChip&) = delete;

    // Copies the image into flash (and keeps it for symbol names). Returns
    // false with a reason if it cannot be read or does not fit.
    bool load(const std::string& elf_path, std::string* why = nullptr);
    const ElfImage& image() const { return image_; }
    // Address of a symbol of the loaded image, 0 if absent.
    uint32_t symbol(const std::string& name) const { return image_.symbol(name); }

    // One boot after a reset of the given cause (limit absolute).
    BootEnd boot(sim::ResetCause cause, sim::Time limit = sim::kNever);
    // Boots until a boot ends other than by a reset request (a watchdog
    // reset is a boot end too), or the limit passes.
    BootEnd run_boots(sim::ResetCause first, sim::Time limit = sim::kNever);

    // RTC backup register n (TAMP_BKPnR), as the application leaves it.
    void set_backup_register(unsigned n, uint32_t value);
    uint32_t backup_register(unsigned n) const;
    // The "clock_fault" events of the timeline so far, joined by "; ".
    std::string clock_faults() const;
    bool led_on() const { return led_on_; }

    EmuBoard board;
    sim::FlashCtrl flash;
    sim::Tim2 tim2;
    RegisterBlock rcc, pwr, usart1, tamp, exti, dbgmcu, syscfg;
    std::array<RegisterBlock, 7> gpio;
    WatchdogStandIn iwdg;

private:
    void wire_rcc();
    void wire_gpio();
    void wire_usart();
    void follow_clock_tree();
    void check_clock_enable(uint32_t addr);
    void clock_fault(const std::string& rule);
    void update_led();
    void update_usart_irq();

    ElfImage image_;
    bool led_on_ = false;
};

}  // namespace emu
