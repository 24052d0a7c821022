// One modelled board: a model of each peripheral of the chip and its
// memories, linked as the chip links them in silicon, and the board's own
// wiring around the chip (the status LED on PA1).
//
// A Board is built on one ModelContext and knows its runner only through
// it: several boards can live side by side, each with its own context (the
// host runner has one; an emulator runner or a bus of several nodes builds
// its own). It holds no statics and never unwinds its caller.
//
// Links made here: RCC tells TIM2 and USART1 when their clock enables
// (RCC_APB1ENR1.TIM2EN, RCC_APB2ENR.USART1EN) may have changed and TIM2
// its kernel clock after a clock switch or prescaler change, resets a
// GPIO port on its RCC_AHB2RSTR pulse and TAMP on a backup-domain reset,
// and checks HCLK against the flash interface's LATENCY and the PWR voltage
// range; GPIO and PWR ask RCC for their clock enable, TAMP asks PWR for
// DBP; the flash interface programs the flash memory and is the target of
// CPU stores into flash; DBGMCU writes the identity words into system
// memory; USART1 drives and samples `usart1_line`; FDCAN1 follows
// RCC_APB1ENR1.FDCANEN and its RCC_APB1RSTR1 reset pulse.
//
// The board's observation: "led" {on: true|false} on the context's
// timeline whenever PA1's lit state changes (driven high = lit).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dbgmcu.h"
#include "dwt.h"
#include "exti.h"
#include "fdcan.h"
#include "flash_ctrl.h"
#include "gpio.h"
#include "iwdg.h"
#include "memory.h"
#include "nvic.h"
#include "pwr.h"
#include "rcc.h"
#include "tamp.h"
#include "tim2.h"
#include "uart_line.h"
#include "usart.h"

namespace sim {

namespace mem {
constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 256 * 1024;
constexpr uint32_t kSramBase = 0x20000000, kSramSize = 96 * 1024;
constexpr uint32_t kCcmBase = 0x10000000, kCcmSize = 16 * 1024;
constexpr uint32_t kSysBase = 0x1FFF0000, kSysSize = 0x10000;  // system memory, OTP, UID, option bytes
constexpr uint8_t kErasedByte = 0xFF;
}  // namespace mem

class Board {
public:
    explicit Board(ModelContext& ctx);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    ModelContext& ctx() const { return ctx_; }

    // Every register block of the board, for a runner's bus dispatch (each
    // answers [base, base + size)). The list does not change.
    const std::vector<Peripheral*>& peripherals() const { return peripherals_; }
    // The memories a runner maps: flash, SRAM, CCM SRAM, system memory.
    static constexpr size_t kMemories = 4;
    const std::array<Memory*, kMemories>& memories() const { return memories_; }
    // Where CPU stores into the flash array go (the flash interface).
    FlashStoreSink& flash_store() { return flash_ctrl; }

    // Every model through a reset of `kind`; `cause` is what RCC_CSR's
    // reset flags report for it. A power-on also darkens the LED. Memories
    // keep their contents (see erase_memories).
    void reset(ResetKind kind, ResetCause cause);
    // A fresh board's memories: flash erased, SRAM and CCM cleared.
    void erase_memories();

    // Observers of every pin of every port (on top of the LED's).
    void observe_pins(const PinObserver& observer);
    bool led_on() const { return led_on_; }

    // ---- memories ----
    Memory flash, sram, ccm, sysmem;

    // ---- models ----
    Nvic nvic;
    Rcc rcc;
    Pwr pwr;
    GpioPort gpio[kGpioPorts];
    FlashCtrl flash_ctrl;
    Tim2 tim2;
    UartLine usart1_line;
    Usart usart1;
    Tamp tamp;
    Iwdg iwdg;
    Exti exti;
    Dbgmcu dbgmcu;
    Dwt dwt;
    Fdcan fdcan1;  // joins a CanBus through fdcan1.attach()

private:
    void wire();
    void led_pin_changed(int port, int pin, PinLevel level, bool driven);

    ModelContext& ctx_;
    std::vector<Peripheral*> peripherals_;
    std::array<Memory*, kMemories> memories_;
    bool led_on_ = false;
};

}  // namespace sim
