// What the host board adds to its models: the links between them that the
// chip makes in silicon (the flash interface as the target of CPU stores and
// the source of the wait states RCC checks, the reset cause RCC reports),
// and the board itself, the status LED on PA1 lit while the pin is driven
// high, as timeline events "led" {on: true|false}.
#include "flash_ctrl.h"
#include "gpio.h"
#include "machine.h"
#include "rcc.h"
#include "tim2.h"
#include "usart.h"

namespace sim {

namespace {

constexpr int kLedPort = gpio::A, kLedPin = 1;
constexpr unsigned kTim2En = 0;      // RCC_APB1ENR1.TIM2EN
constexpr unsigned kUsart1En = 14;   // RCC_APB2ENR.USART1EN

bool g_led_on = false;

void led_observer(int port, int pin, PinLevel level, bool driven) {
    if (port != kLedPort || pin != kLedPin) return;
    const bool on = driven && level == PinLevel::High;
    if (on == g_led_on) return;
    g_led_on = on;
    machine().record("led", {{"on", on ? "true" : "false", false}});
}

void wire_once() {
    static bool wired = false;
    if (wired) return;
    wired = true;
    machine().set_flash_sink(&flash_ctrl());
    rcc_set_flash_interface(&flash_ctrl());
    gpio_observe_pins(led_observer);
    tim2().set_clock_gate([] { return rcc_enabled(rcc::APB1ENR1, kTim2En); });
    usart1_set_clock_gate([] { return rcc_enabled(rcc::APB2ENR, kUsart1En); });
    rcc_on_clock_enable_change([] {
        tim2().clock_gate_changed();
        usart1_clock_gate_changed();
    });
}

}  // namespace

void host_board_before_reset(ResetCause cause) {
    wire_once();
    rcc_set_reset_cause(cause);
    if (cause == ResetCause::Power) g_led_on = false;  // a fresh board: the LED was dark before power came
}

}  // namespace sim
