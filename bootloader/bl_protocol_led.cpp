// The status LED and the 1 ms step of module bl_protocol.
#include "bl_protocol.h"
#include "support.h"

namespace {

constexpr uint32_t kBlinkFastMs = 50;
constexpr uint32_t kBlinkSlowMs = 1000;

void count_down(uint32_t index) {
    if (timer[index] != 0) timer[index] = timer[index] - 1;
}

// Toggles the LED each time the blink countdown runs out in a blinking state.
void blink(uint32_t period_ms) {
    if (timer[kTimerBlink] != 0) return;
    led_toggle(kStatusLed);
    timer[kTimerBlink] = period_ms;
}

}  // namespace

volatile enum led_state led_state = led_state::blink_fast;
volatile uint32_t timer[kTimerCount] = {};
virtual_timer_t systick_vt = {};

void led_set(enum led_state state) {
    led_state = state;
    switch (state) {
        case led_state::blink_fast:
        case led_state::blink_slow:
            timer[kTimerBlink] = 0;
            break;
        case led_state::steady_on:
            led_on(kStatusLed);
            break;
        case led_state::steady_off:
            led_off(kStatusLed);
            break;
    }
}

void sys_tick_handler(virtual_timer_t*, void*) {
    // Re-armed first, so that the period is 1 ms plus only the latency of
    // this interrupt, not plus the work below.
    chSysLockFromISR();
    if (chVTIsArmedI(&systick_vt)) chVTDoResetI(&systick_vt);
    chVTDoSetI(&systick_vt, kSysTickInterval, sys_tick_handler, nullptr);
    chSysUnlockFromISR();

    count_down(kTimerStayResident);
    count_down(kTimerBlink);
    if (led_state == led_state::blink_fast) blink(kBlinkFastMs);
    if (led_state == led_state::blink_slow) blink(kBlinkSlowMs);
}
