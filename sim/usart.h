// USART1 model (0x40013800), FIFO mode off.
//
// The kernel clock (168 MHz unless set otherwise) divided by PRESC and BRR
// sets the bit time; frames leave TDR through the shift register onto the
// line (uart_line.h) and arrive from it, sampled at the port's own rate.
// TXE is set when TDR moves to the shift register, TC when a frame ends with
// TDR empty; a frame completes on reception at the middle of its stop bit.
// A frame that completes while RXNE is still set sets ORE and is lost (RDR
// keeps the older byte), unless CR3.OVRDIS. Clearing UE stops both
// directions at once and resets every ISR flag. BRR, PRESC and the frame
// format fields of CR1/CR2/CR3 take writes only while UE is 0, as on the
// chip; other writes are ignored and counted. BRR below 16 gives no baud
// clock: nothing moves. Parity is not generated or checked.
//
// IRQ 37 level: RXNE or ORE with RXNEIE, TXE with TXEIE, TC with TCIE, IDLE
// with IDLEIE, FE/ORE with CR3.EIE.
//
// Timeline: "uart_tx" {byte} when a frame starts on the line, "uart_rx"
// {byte} when a frame is received (with "fe" or "lost" when so).
#pragma once

#include <cstdint>
#include <functional>

#include "machine.h"

namespace sim {

namespace usart {
constexpr uint32_t kBase = 0x40013800;
constexpr int kIrq = 37;
constexpr uint32_t CR1 = 0x00, CR2 = 0x04, CR3 = 0x08, BRR = 0x0C, GTPR = 0x10, RTOR = 0x14, RQR = 0x18, ISR = 0x1C,
                   ICR = 0x20, RDR = 0x24, TDR = 0x28, PRESC = 0x2C;
}  // namespace usart

class Usart;
Usart& usart1();

// Observation and fault hooks of the USART1 model for tests.
struct UsartStats {
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;  // completed into RDR
    uint64_t overruns = 0;        // frames lost to a full RDR
    uint64_t framing_errors = 0;
    uint64_t locked_writes = 0;   // config writes ignored because UE was 1
};
const UsartStats& usart1_stats();
// Kernel clock of USART1 in Hz (default 168 MHz; kept across resets).
void usart1_set_kernel_clock(uint64_t hz);
// The line bit rate the registers give now (0 when no baud clock).
uint64_t usart1_baud();
// Turns the "uart_tx"/"uart_rx" timeline events off or on (on by default).
void usart1_record_timeline(bool on);
// The bus clock enable (RCC_APB2ENR.USART1EN) as the board wires it. While
// unclocked, reads return 0, writes do nothing, no frame moves and the
// interrupt line keeps its level; clock_gate_changed() re-reads the enable.
void usart1_set_clock_gate(std::function<bool()> gate);
void usart1_clock_gate_changed();
bool usart1_clocked();

}  // namespace sim
