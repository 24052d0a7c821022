// Services the loader's two update paths share: the application-area view of
// flash with its staging buffer and the chip's identity, the serial port, and
// the LED pins. All of them run on the main thread only.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Application-area view of flash
//
// Offsets are byte offsets from the application base (0x08009000); sectors
// are counted from the first page after the loader's reserved area. Nothing
// here ever erases or programs below the application base: the loader's own
// pages and the crash-log area are out of reach of every function.
// ---------------------------------------------------------------------------

// Finds the first page of the application area by summing page sizes until
// the loader's reserved bytes are covered, and takes the page count from the
// flash driver. Call once before any other function of this section; until
// then every sector reads as absent (size 0).
void flash_init();

// Turns the flash driver's keep-unlocked mode on or off for bulk work.
// Forwards to stm32_flash_keep_unlocked; one `false` ends any number of `true`.
void flash_set_keep_unlocked(bool keep);

// The word at application offset `offset` (a multiple of 4 inside the area;
// not checked), read straight from flash: staged words are not seen.
uint32_t flash_func_read_word(uint32_t offset);

// Programs `count` words at application offset `offset` without staging.
// Offset and count*4 must be multiples of 8 or the driver refuses. A range
// that does not lie inside the application area (an offset that would wrap
// round into the loader's pages among them) is refused with nothing
// written. Returns the driver's result: true when every byte holds the data.
bool flash_func_write_words(uint32_t offset, const uint32_t* words, uint8_t count);

// 2048 for sectors inside the application area, 0 past its end (and for
// every sector before flash_init). Callers walk sectors until this is 0.
uint32_t flash_func_sector_size(uint32_t sector);

// True when every word of the sector reads 0xFFFFFFFF; false past the area.
bool flash_func_is_erased(uint32_t sector);

// Erases one sector; true when it reads back blank. Past the area it
// returns false and touches nothing. `force` is accepted and ignored.
bool flash_func_erase_sector(uint32_t sector, bool force);

// This device has no one-time-programmable words to report: always 0.
uint32_t flash_func_read_otp(uint32_t index);

// The unique-device-ID word at byte offset 0, 4 or 8 of the 96-bit ID.
// Any other offset answers 0: a host never gets to read arbitrary memory.
uint32_t flash_func_read_sn(uint32_t offset);

// Stages `count` words for application offset `offset` and programs every
// 32-byte chunk that fills up. Words that do not continue the staged run
// exactly first flush it (even when count is 0). Returns false when a flush
// failed; the staged words, including those of this call, are then gone.
bool flash_write_buffer(uint32_t offset, const uint32_t* words, uint8_t count);

// Programs the partly filled chunk, padded with 0xFFFFFFFF to 32 bytes.
// True when nothing was staged or the write succeeded. The staging buffer
// is empty afterwards either way. A chunk whose first offset is not a
// multiple of 8 is refused by the driver.
bool flash_write_flush();

// Drops the staged words without programming them: what a cut-off upload
// left behind must never reach an area erased for the next image.
void flash_write_discard();

// The whole DBGMCU_IDCODE register: DEV_ID in bits 11:0, REV_ID in 31:16.
uint32_t get_mcu_id();

// Writes the description of this device, then ',' if room is left, into
// `buf` of `max` bytes; never more than max-1 bytes and never a NUL.
// An unknown device gets just ','. Returns the number of bytes written.
uint32_t get_mcu_desc(uint32_t max, uint8_t* buf);

// ---------------------------------------------------------------------------
// LED pins
//
// LEDs are addressed by number. Only number 2, the status LED on PA1 (lit
// when high), has a pin on this board; every operation on any other number
// returns at once and touches no register.
// ---------------------------------------------------------------------------

constexpr uint32_t kStatusLed = 2;

// Lights LED `led` through GPIOA_BSRR (an atomic set: safe from any context).
void led_on(uint32_t led);

// Darkens LED `led` through GPIOA_BSRR (an atomic reset).
void led_off(uint32_t led);

// Inverts LED `led` by a read-modify-write of GPIOA_ODR. Not atomic: of two
// toggles from different contexts that meet, one may be lost.
void led_toggle(uint32_t led);

// ---------------------------------------------------------------------------
// Serial port
//
// Byte and word access to the serial command protocol's port, on top of the
// serial driver (os/serial.h). A table of ports with a lock that ties the
// protocol to the port a host has used; this board has one port, index 0.
// ---------------------------------------------------------------------------

struct SerialDriver;
struct SerialConfig;

// The ports the protocol may use, by index (one entry: SD1).
extern SerialDriver* const uarts[];
// Index of the port of the last complete read; cout and port_setbaud use it.
extern uint8_t last_uart;
// Index of the port the protocol is locked to; 0xFF while unlocked.
extern uint8_t locked_uart;
constexpr uint8_t kNoUartLock = 0xFF;
// The configuration handed to sdStart (speed first, then control words).
extern SerialConfig sercfg;

// Serial speed of the port when the loader stays resident, bit/s.
constexpr uint32_t kDefaultBaud = 57600;

// Starts port 0 at kDefaultBaud, 8-N-1. Called once by main before any read.
void init_uarts();

// Restarts port last_uart at `baud`, 8-N-1; bytes already queued stay. A
// speed the port cannot produce (0 among them) leaves the port as it is:
// check port_baud_supported first to answer the host.
void port_setbaud(uint32_t baud);

// True when the port last_uart can run at `baud`.
bool port_baud_supported(uint32_t baud);

// Locks the protocol to the port of the last complete read. Never unlocked.
void lock_bl_port();

// Reads exactly n bytes into buf from port 0, waiting at most timeout_ms for
// each byte. On success sets last_uart to 0 and returns true. Otherwise (a
// gap longer than the time-out, or the lock names another port) sleeps
// 500 µs and returns false; bytes a partial read took are lost.
bool cin_data(uint8_t* buf, uint8_t n, uint32_t timeout_ms);

// One byte (0 to 255) through cin_data, or -1.
int cin(uint32_t timeout_ms);

// Four bytes through cin_data straight into *word (first byte received is
// the least significant). 0 on success, -1 otherwise (*word then holds
// whatever part of the word arrived).
int cin_word(uint32_t* word, uint32_t timeout_ms);

// Writes len bytes to port last_uart, waiting at most 100 ms each time the
// output queue is full; a shortfall is dropped silently.
void cout(const uint8_t* data, uint32_t len);
