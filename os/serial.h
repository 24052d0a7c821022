// Serial driver SD1 on USART1: buffered, interrupt-driven byte streams with
// time-outs, with the RTOS's call names.
//
// The USART1 interrupt (IRQ 37, `VectorD4`) moves bytes between the chip and
// two queues (2048 bytes in, 256 out); the main thread reads and writes the
// queues. The interrupt runs from SRAM, so reception goes on while the flash
// erases or programs; the input queue holds a serial uploader's whole window
// of program blocks while the loader writes them. Waiting
// for the queues is done with WFI against a deadline from the kernel time
// stamp, with a virtual timer armed for that deadline so the core wakes even
// when the line stays quiet. Line errors (framing, overrun) are cleared and
// not reported: the protocol above recovers through its own time-outs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ch.h"

// Port configuration for sdStart. All control words 0 give 8 data bits, no
// parity, 1 stop bit, 16x oversampling. The driver owns the enable bits
// (UE, RE, TE) and the interrupt enables of CR1 and ignores them here.
struct SerialConfig {
    uint32_t speed;  // bit/s
    uint32_t cr1;    // USART_CR1 word length and parity (M0, M1, PCE, PS); always 16x oversampling
    uint32_t cr2;    // USART_CR2 (STOP, ...)
    uint32_t cr3;    // USART_CR3 (ONEBIT, OVRDIS, ...); EIE is owned by the driver
    uint32_t gtpr;   // USART_GTPR
    uint32_t rtor;   // USART_RTOR
};
static_assert(sizeof(SerialConfig) == 24, "the configuration record is six 32-bit words");

constexpr size_t SERIAL_BUFFERS_SIZE = 256;     // the output queue
constexpr size_t SERIAL_IN_BUFFER_SIZE = 2048;  // the input queue

// A byte ring shared by the main thread and the USART interrupt; touched
// only under the kernel lock.
template <size_t N>
struct SerialQueue {
    static_assert(N <= UINT16_MAX, "head and count are 16-bit");
    static constexpr size_t kCapacity = N;
    uint8_t buf[N];
    uint16_t head;   // next byte to take
    uint16_t count;  // bytes held
};

struct SerialDriver {
    enum State : uint8_t { SD_UNINIT = 0, SD_STOP, SD_READY };
    State state;
    uint32_t base;                              // USART register block
    uint32_t clock_hz;                          // kernel clock of the USART
    uint32_t speed;                             // speed in force (0 before the first start)
    SerialQueue<SERIAL_IN_BUFFER_SIZE> iqueue;  // received, not yet read
    SerialQueue<SERIAL_BUFFERS_SIZE> oqueue;    // written, not yet sent
};

extern SerialDriver SD1;

// Object set-up of SD1 (USART1, 168 MHz kernel clock, empty queues, stopped).
// Called once by halInit before any other call here; touches no register.
void sd_lld_init();

// True when `speed` can be produced from the port's kernel clock within 2 %
// (with 16x oversampling and the kernel clock prescaler). False for 0.
bool sd_baud_supported(const SerialDriver* sdp, uint32_t speed);

// Starts the port (clock enable RCC APB2ENR USART1EN, format, speed,
// receiver and transmitter on, receive interrupt on), or re-programs a
// running one: the bytes already handed to the chip first finish at the old
// speed (a busy wait of at most two frames), then the port is disabled and
// re-enabled at the new settings. Bytes queued in either direction stay
// queued. Returns false and changes nothing when the speed cannot be
// produced (sd_baud_supported), so no divisor is ever derived from 0.
// Thread context with the kernel lock released.
bool sdStart(SerialDriver* sdp, const SerialConfig* config);

// Reads up to n bytes into buf. Each time the input queue is empty it waits
// at most `timeout` ticks (µs) for the next byte: the time-out applies to
// each wait, not to the whole read. TIME_IMMEDIATE takes only what is queued;
// TIME_INFINITE waits for ever. Returns the number of bytes read. Thread
// context with the kernel lock released; never called from an interrupt.
size_t chnReadTimeout(SerialDriver* sdp, uint8_t* buf, size_t n, sysinterval_t timeout);

// Queues n bytes from buf for sending. Each time the output queue is full
// it waits at most `timeout` ticks for room. Returns the number queued
// (fewer than n when a wait timed out). A stopped port queues nothing.
// Thread context with the kernel lock released.
size_t chnWriteTimeout(SerialDriver* sdp, const uint8_t* buf, size_t n, sysinterval_t timeout);

extern "C" {
// USART1 interrupt (IRQ 37): moves a received byte into the input queue
// (dropped when the queue is full), feeds the transmitter from the output
// queue, clears line errors.
void VectorD4(void);
}
