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

#include "peripheral.h"
#include "uart_line.h"

namespace sim {

namespace usart {
constexpr uint32_t kBase = 0x40013800;
constexpr int kIrq = 37;
constexpr uint32_t CR1 = 0x00, CR2 = 0x04, CR3 = 0x08, BRR = 0x0C, GTPR = 0x10, RTOR = 0x14, RQR = 0x18, ISR = 0x1C,
                   ICR = 0x20, RDR = 0x24, TDR = 0x28, PRESC = 0x2C;
}  // namespace usart

// Observation and fault hooks of the USART1 model for tests.
struct UsartStats {
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;  // completed into RDR
    uint64_t overruns = 0;        // frames lost to a full RDR
    uint64_t framing_errors = 0;
    uint64_t locked_writes = 0;  // config writes ignored because UE was 1
};

class Usart : public WordPeripheral {
public:
    explicit Usart(ModelContext& ctx);

    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;
    // RDR reads take the byte; merging a sub-word write must not.
    uint32_t stored(uint32_t offset) override { return offset == usart::RDR ? rdr_ : read_word(offset); }
    void reset(ResetKind kind) override;
    Time next_event() const override;
    void on_time(Time now) override;

    uint64_t bit_ps() const;
    // The line the port drives and samples; until connected, a line of its
    // own that nothing else sees.
    void connect(UartLine& line);
    UartLine& line() { return *line_; }
    // RCC_APB2ENR.USART1EN as the board wires it (clocked when none is).
    // While unclocked, reads return 0, writes do nothing, no frame moves and
    // the interrupt line keeps its level; clock_gate_changed() re-reads it.
    void set_clock_gate(std::function<bool()> gate);
    void clock_gate_changed();
    bool clocked() const { return clocked_; }
    // The line bit rate the registers give now (0 when no baud clock).
    uint64_t baud() const;
    static constexpr uint64_t kDefaultKernelClock = 168000000;
    uint64_t kernel_clock = kDefaultKernelClock;  // kept across resets
    bool record_timeline = true;
    UsartStats stats;

private:
    bool enabled() const;
    uint8_t data_bits() const;
    uint8_t stop_bits() const;
    Time frame_time() const;
    UartWire& tx_wire() { return line_->from_board; }
    UartWire& rx_wire() { return line_->to_board; }
    void write_cr1(uint32_t value);
    void write_locked(uint32_t* reg, uint32_t value, uint32_t locked_mask);
    void disable();
    void retime_receiver();
    void start_frame(Time t);
    void finish_frame(Time t);
    void deliver(const UartSampler::Byte& b);
    void check_idle(Time t);
    void update_irq();
    void note(const char* name, uint32_t value, const char* flag);

    uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0, presc_ = 0;
    uint32_t isr_;
    uint16_t rdr_ = 0, tdr_ = 0;
    bool tdr_full_ = false;
    Time shifter_done_ = kNever;  // end of the frame (or idle preamble) being sent
    Time idle_at_ = kNever;       // when a quiet line after a reception sets IDLE
    UartSampler rx_;
    std::function<bool()> gate_;
    bool clocked_ = true;
    UartLine own_line_;
    UartLine* line_;
};

// ---- the host board's USART1 (sim::machine()), for tests and tools ----
Usart& usart1();
const UsartStats& usart1_stats();
// Kernel clock of USART1 in Hz (default 168 MHz; kept across resets).
void usart1_set_kernel_clock(uint64_t hz);
// The line bit rate the registers give now (0 when no baud clock).
uint64_t usart1_baud();
// Turns the "uart_tx"/"uart_rx" timeline events off or on (on by default).
void usart1_record_timeline(bool on);
bool usart1_clocked();

}  // namespace sim
