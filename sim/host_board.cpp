// The free accessors onto the host runner's one board (sim::machine()),
// kept for tests and tools that drive the firmware on the host. Models
// never call these: each reaches its neighbours through its Board.
#include "board.h"
#include "dbgmcu.h"
#include "exti.h"
#include "gpio.h"
#include "iwdg.h"
#include "machine.h"
#include "pwr.h"
#include "rcc.h"
#include "scs.h"
#include "tamp.h"
#include "tim2.h"
#include "uart_line.h"
#include "usart.h"

namespace sim {

namespace {

// Forwards free function calls to the models on the one board that machine() owns, looking the
// board up on each call and keeping no state of its own. Most calls go through a model's methods,
// while the SCB calls and some USART ones read or write its fields directly. GPIO calls that take
// a port number check it first and give a neutral answer or do nothing when it is out of range;
// the other index arguments are passed on as they come.
Board& board() { return machine().board(); }

// Ports 0 to 6 pass; -1 and 7 are turned away before they can index the board's gpio array.
bool valid_port(int port) { return port >= 0 && port < kGpioPorts; }

}  // namespace

// ---- RCC
void rcc_on_peripheral_reset(std::function<void(uint32_t, uint32_t)> fn) {
    board().rcc.on_peripheral_reset(std::move(fn));
}
uint32_t rcc_peek(uint32_t offset) { return board().rcc.peek(offset); }
bool rcc_enabled(uint32_t enr_offset, unsigned bit_index) { return board().rcc.enabled(enr_offset, bit_index); }
uint32_t rcc_sysclk_source() { return board().rcc.sws(); }
uint64_t rcc_sysclk_hz() { return board().rcc.sysclk(); }
uint64_t rcc_hclk_hz() { return board().rcc.hclk(); }
uint64_t rcc_pclk1_hz() { return board().rcc.pclk1(); }
uint64_t rcc_pclk2_hz() { return board().rcc.pclk2(); }
uint64_t rcc_apb1_timer_hz() { return board().rcc.apb1_timer_clock(); }
uint32_t rcc_clock_faults() { return board().rcc.clock_faults(); }
const std::vector<RccWrite>& rcc_write_log() { return board().rcc.write_log(); }
void rcc_set_hse_dead(bool dead) { board().rcc.set_hse_dead(dead); }
void rcc_force_bdcr(uint32_t value) { board().rcc.force_bdcr(value); }

// ---- PWR
bool pwr_backup_writable() { return board().pwr.backup_writable(); }
uint32_t pwr_voltage_range() { return board().pwr.voltage_range(); }
bool pwr_voltage_scaling() { return board().pwr.voltage_scaling(); }
bool pwr_range1_boost() { return board().pwr.range1_boost(); }
uint32_t pwr_peek(uint32_t offset) { return board().pwr.peek(offset); }
uint32_t pwr_unclocked_accesses() { return board().pwr.unclocked_accesses(); }

// ---- GPIO
PinLevel gpio_pin_level(int port, int pin) {
    // A bad port reads as Floating, the same answer level() gives for a pin outside 0 to 15.
    return valid_port(port) ? board().gpio[port].level(pin) : PinLevel::Floating;
}
bool gpio_pin_driven(int port, int pin) { return valid_port(port) && board().gpio[port].driven(pin); }
// The 0 for a bad port cannot be told from a register that holds 0.
uint32_t gpio_peek(int port, uint32_t offset) { return valid_port(port) ? board().gpio[port].peek(offset) : 0; }
void gpio_set_input(int port, int pin, bool high) {
    // If the pin's state moves, its observers run inside this call, before it returns.
    if (valid_port(port)) board().gpio[port].set_input(pin, high);
}
void gpio_release_input(int port, int pin) {
    if (valid_port(port)) board().gpio[port].release_input(pin);
}
const std::vector<GpioWrite>& gpio_write_log(int port) {
    // Static, so that the reference returned for a bad port stays valid. For a good port the
    // caller gets the live log, which later writes extend and a reset empties; copy it to keep it.
    static const std::vector<GpioWrite> kNone;
    return valid_port(port) ? board().gpio[port].write_log() : kNone;
}
uint32_t gpio_unclocked_accesses() {
    uint32_t n = 0;
    for (const GpioPort& port : board().gpio) n += port.unclocked_accesses();
    return n;
}
void gpio_observe_pins(PinObserver observer) { board().observe_pins(observer); }

// ---- TAMP
uint32_t tamp_backup(int n) { return board().tamp.backup(n); }
void tamp_set_backup(int n, uint32_t value) { board().tamp.set_backup(n, value); }
uint32_t tamp_backup_writes() { return board().tamp.backup_writes(); }
uint32_t tamp_refused_writes() { return board().tamp.refused_writes(); }

// ---- IWDG
bool iwdg_running() { return board().iwdg.running(); }
uint32_t iwdg_reload() { return board().iwdg.reload_value(); }
uint32_t iwdg_prescaler() { return board().iwdg.prescaler(); }
// Worked out from the current time at each call. It is 0 both when the watchdog is stopped and
// when the count has run out, so check iwdg_running() as well.
uint32_t iwdg_counter() { return board().iwdg.counter(); }
// Gives kNever while the watchdog is not running.
Time iwdg_time_to_expiry() { return board().iwdg.time_to_expiry(); }
uint32_t iwdg_reloads() { return board().iwdg.reloads(); }
// A rate of 0 is ignored, since the model divides by it. The expiry is fixed at each start or
// reload: with PR 0 and RLR 4095 it comes 512 ms later at 32000 Hz, and 1.024 s later if reloaded
// at 16000 Hz.
void iwdg_set_lsi_hz(uint32_t hz) { board().iwdg.set_lsi_hz(hz); }

// ---- EXTI
void exti_raise(int line) { board().exti.raise(line); }
uint32_t exti_pending() { return board().exti.pending(); }

// ---- DBGMCU
uint32_t dbgmcu_reg(unsigned index) { return board().dbgmcu.reg(index); }
void set_unique_id(uint32_t w0, uint32_t w1, uint32_t w2) { board().dbgmcu.set_unique_id(w0, w1, w2); }
void set_idcode(uint32_t value) { board().dbgmcu.set_idcode(value); }

// ---- SCB
uint32_t scb_vtor() { return board().nvic.vtor; }
uint32_t scb_cpacr() { return board().nvic.cpacr; }
uint32_t scb_fpccr() { return board().nvic.fpccr; }
uint32_t scb_demcr() { return board().nvic.demcr; }
void scb_set_fault_address(uint32_t mmfar, uint32_t bfar) {
    // Sets the two address registers only; no fault is raised and no status bit changes here.
    board().nvic.mmfar = mmfar;
    board().nvic.bfar = bfar;
}

// ---- flash interface, TIM2
FlashCtrl& flash_ctrl() { return board().flash_ctrl; }
Tim2& tim2() { return board().tim2; }

// ---- USART1 and the peer on its line
Usart& usart1() { return board().usart1; }
// These are the live counters, so copy the struct to compare before and after.
const UsartStats& usart1_stats() { return board().usart1.stats; }
void usart1_set_kernel_clock(uint64_t hz) { board().usart1.kernel_clock = hz; }
uint64_t usart1_baud() { return board().usart1.baud(); }
void usart1_record_timeline(bool on) { board().usart1.record_timeline = on; }
bool usart1_clocked() { return board().usart1.clocked(); }

// The peer belongs to the machine, not to the board.
UartPeer& uart_peer() { return machine().uart_peer(); }

}  // namespace sim
