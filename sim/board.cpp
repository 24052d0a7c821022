#include "board.h"

namespace sim {

namespace {

constexpr int kLedPort = gpio::A, kLedPin = 1;
constexpr unsigned kTim2En = 0;     // RCC_APB1ENR1.TIM2EN
constexpr unsigned kUsart1En = 14;  // RCC_APB2ENR.USART1EN
constexpr unsigned kFdcanEn = 25;   // RCC_APB1ENR1.FDCANEN, RCC_APB1RSTR1.FDCANRST

}  // namespace

Board::Board(ModelContext& ctx)
    : flash(mem::kFlashBase, mem::kFlashSize, mem::kErasedByte),
      sram(mem::kSramBase, mem::kSramSize, 0),
      ccm(mem::kCcmBase, mem::kCcmSize, 0),
      sysmem(mem::kSysBase, mem::kSysSize, mem::kErasedByte),
      nvic(ctx),
      rcc(ctx),
      pwr(ctx, &rcc),
      gpio{{ctx, gpio::A, &rcc}, {ctx, gpio::B, &rcc}, {ctx, gpio::C, &rcc}, {ctx, gpio::D, &rcc},
           {ctx, gpio::E, &rcc}, {ctx, gpio::F, &rcc}, {ctx, gpio::G, &rcc}},
      flash_ctrl(ctx, flash),
      tim2(ctx),
      usart1(ctx),
      tamp(ctx, &pwr),
      iwdg(ctx),
      exti(ctx),
      dbgmcu(ctx, sysmem),
      dwt(ctx),
      fdcan1(ctx),
      ctx_(ctx),
      memories_{&flash, &sram, &ccm, &sysmem} {
    peripherals_ = {&nvic, &rcc, &pwr};
    for (GpioPort& port : gpio) peripherals_.push_back(&port);
    for (Peripheral* p : std::initializer_list<Peripheral*>{&flash_ctrl, &tim2, &usart1, &tamp, &iwdg, &exti, &dbgmcu,
                                                            &dwt, &fdcan1.registers(), &fdcan1.message_ram()}) {
        peripherals_.push_back(p);
    }
    wire();
}

void Board::wire() {
    rcc.set_power(&pwr);
    rcc.set_flash_interface(&flash_ctrl);
    rcc.on_backup_domain_reset([this] { tamp.backup_domain_reset(); });
    rcc.on_peripheral_reset([this](uint32_t offset, uint32_t bits) {
        if (offset == rcc::APB1RSTR1 && (bits & bit(kFdcanEn))) fdcan1.peripheral_reset();
        if (offset != rcc::AHB2RSTR) return;
        for (GpioPort& port : gpio) {
            if (bits & bit(unsigned(port.port()))) port.reset_port();
        }
    });
    tim2.set_clock_gate([this] { return rcc.enabled(rcc::APB1ENR1, kTim2En); });
    usart1.set_clock_gate([this] { return rcc.enabled(rcc::APB2ENR, kUsart1En); });
    rcc.on_clock_enable_change([this] {
        tim2.clock_gate_changed();
        usart1.clock_gate_changed();
        fdcan1.set_clocked(rcc.enabled(rcc::APB1ENR1, kFdcanEn));
    });
    // USART1's kernel clock stays the port's own setting (168 MHz unless a
    // test sets another), so driver tests need no clock bring-up.
    rcc.on_clock_change([this] { tim2.set_clock_hz(rcc.apb1_timer_clock()); });
    fdcan1.set_kernel_clock([this] { return rcc.fdcan_kernel_clock(); });
    tim2.set_clock_hz(rcc.apb1_timer_clock());
    usart1.connect(usart1_line);
    gpio[kLedPort].observe(
        [this](int port, int pin, PinLevel level, bool driven) { led_pin_changed(port, pin, level, driven); });
}

void Board::led_pin_changed(int port, int pin, PinLevel level, bool driven) {
    if (port != kLedPort || pin != kLedPin) return;
    // An undriven pin counts as dark even when its level reads high.
    const bool on = driven && level == PinLevel::High;
    if (on == led_on_) return;
    led_on_ = on;
    ctx_.record("led", {{"on", on ? "true" : "false", false}});
}

void Board::reset(ResetKind kind, ResetCause cause) {
    rcc.set_reset_cause(cause);
    // Cleared before the models reset, so a report of a dark pin during that reset matches led_on_
    // and records nothing.
    if (kind == ResetKind::PowerOn) led_on_ = false;  // a fresh board: the LED was dark before power came
    for (Peripheral* p : peripherals_) p->reset(kind);
    fdcan1.set_clocked(rcc.enabled(rcc::APB1ENR1, kFdcanEn));
}

// System memory is left out: it holds the identity words, which this function would not write
// back.
void Board::erase_memories() {
    flash.fill(mem::kErasedByte);
    sram.fill(0);
    ccm.fill(0);
}

void Board::observe_pins(const PinObserver& observer) {
    for (GpioPort& port : gpio) port.observe(observer);
}

}  // namespace sim
