// can_node: an application for the loader that is a UAVCAN v0 node on the
// board's CAN bus (node.h says what it serves). It runs on the kernel layer
// (os/) with the loader's FDCAN driver, blinks the status LED every 250 ms,
// reloads the watchdog on every pass, and hands over to the loader through
// the application kit when it is told to update.
#include <cstring>

#include "app/app.h"
#include "arch.h"
#include "board/board_config.h"
#include "hal_chibios/CANFDIface.h"
#include "hal_chibios/system.h"
#include "node.h"
#include "os/board_hooks.h"
#include "os/ch.h"
#include "os/hal.h"
#include "stm32g4.h"

using namespace stm32g4;

namespace {

constexpr uint32_t kBitrate = 1000000;
constexpr uint32_t kNoFdDataPhase = 0;
constexpr uint64_t kTxDeadlineUs = 1000000;
constexpr sysinterval_t kPassSleepUs = 1000;
constexpr uint32_t kLedToggleMs = 250;  // 2 Hz: none of the loader's patterns
constexpr uint32_t kUniqueIdWords = 3;

// Pins this application uses, set again whatever the loader left: the LED
// as an output, PA11 (FDCAN1_RX) and PA12 (FDCAN1_TX) on alternate function 9.
constexpr uint32_t kPortA = GPIOA_BASE;
constexpr uint32_t kModerBits = 3, kModerOutput = 1, kModerAlternate = 2;
constexpr uint32_t kAfBits = 0xF, kAfFdcan = 9;
constexpr uint32_t kCanRxPin = 11, kCanTxPin = 12;
constexpr uint32_t kAfrhFirstPin = 8;

ChibiOS::CANIface can_iface;

void set_mode(uint32_t port, uint32_t pin, uint32_t mode) {
    const uint32_t shift = 2 * pin;
    arch::reg_write(port + GPIO_MODER, (arch::reg_read(port + GPIO_MODER) & ~(kModerBits << shift)) | mode << shift);
}

void set_alternate_high(uint32_t port, uint32_t pin, uint32_t af) {
    const uint32_t shift = 4 * (pin - kAfrhFirstPin);
    arch::reg_write(port + GPIO_AFRH, (arch::reg_read(port + GPIO_AFRH) & ~(kAfBits << shift)) | af << shift);
}

void pins_init() {
    arch::reg_set(RCC_AHB2ENR, RCC_AHB2ENR_GPIOAEN);
    (void)arch::reg_read(RCC_AHB2ENR);  // the clock runs two cycles after the enable
    const uint32_t led_port = gpio_base(board_config::kStatusLedPortIndex);
    set_mode(led_port, board_config::kStatusLedPinNumber, kModerOutput);
    set_alternate_high(kPortA, kCanRxPin, kAfFdcan);
    set_alternate_high(kPortA, kCanTxPin, kAfFdcan);
    set_mode(kPortA, kCanRxPin, kModerAlternate);
    set_mode(kPortA, kCanTxPin, kModerAlternate);
}

// The chip's three unique-ID words, least significant byte first, then
// four zero bytes: the layout the loader's node reports.
void read_unique_id(uint8_t out[can_node::kUniqueIdSize]) {
    memset(out, 0, can_node::kUniqueIdSize);
    for (uint32_t i = 0; i < kUniqueIdWords; ++i) {
        const uint32_t word = arch::mem_read32(UID_BASE + 4 * i);
        for (uint32_t b = 0; b < 4; ++b) out[4 * i + b] = uint8_t(word >> (8 * b));
    }
}

void restart() { app::reset(); }

// A refused record (it cannot be: the path fits and the node ID is ours)
// leaves the application running.
void update(uint8_t own_node_id, uint8_t file_server_node_id, const char* path) {
    app::handoff_and_reset(own_node_id, file_server_node_id, path);
}

// Moves queued frames to the controller until it has no free buffer; a
// frame not on the bus a second later is dropped by the driver.
void transmit() {
    CanardInstance& canard = can_node::instance();
    for (const CanardCANFrame* f = canardPeekTxQueue(&canard); f != nullptr; f = canardPeekTxQueue(&canard)) {
        Orvel_HAL::CANFrame frame;
        frame.id = f->id | Orvel_HAL::CANFrame::IdFlagExtended;
        memcpy(frame.payload, f->data, sizeof f->data);
        frame.dlc = f->data_len;
        if (can_iface.send(frame, Orvel_HAL::micros64() + kTxDeadlineUs, 0) <= 0) return;
        canardPopTxQueue(&canard);
    }
}

void receive() {
    for (;;) {
        bool read = true, write = false;
        can_iface.select(read, write, nullptr, 0);
        if (!read) return;
        Orvel_HAL::CANFrame frame;
        uint64_t timestamp_us = 0;
        uint16_t flags = 0;
        if (can_iface.receive(frame, timestamp_us, flags) <= 0) return;
        CanardCANFrame rx = {};
        rx.id = frame.id;
        memcpy(rx.data, frame.payload, sizeof rx.data);
        rx.data_len = frame.dlc;
        can_node::on_frame(rx, timestamp_us);
    }
}

void blink() {
    static uint32_t last_ms = 0;
    const uint32_t now = Orvel_HAL::millis();
    if (now - last_ms < kLedToggleMs) return;
    last_ms = now;
    const uint32_t odr = gpio_base(board_config::kStatusLedPortIndex) + GPIO_ODR;
    arch::reg_write(odr, arch::reg_read(odr) ^ board_config::kStatusLedPin);
}

}  // namespace

// The HAL start's board hook: the pins are set in main.
void boardInit() {}

int main() {
    pins_init();
    halInit();    // every NVIC line the loader left enabled is cleared first
    chSysInit();  // the time base on TIM2; interrupts enabled
    can_iface.init(kBitrate, kNoFdDataPhase, Orvel_HAL::CANIface::ActiveMode);

    can_node::Identity identity{};
    identity.node_id = CAN_NODE_ID;
    identity.version_major = app::version().major;
    identity.version_minor = app::version().minor;
    identity.board_type = board_config::kBoardType;
    read_unique_id(identity.unique_id);
    can_node::init(identity, {restart, update});

    for (;;) {
        app::watchdog_reload();
        receive();
        can_node::tick(Orvel_HAL::micros64());
        transmit();
        blink();
        chThdSleep(kPassSleepUs);
    }
}
